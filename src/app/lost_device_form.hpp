// The choices of the lost-device form: which device of the online sync account is the lost
// one, so that the process signs it out, and which other local network devices are removed
// with it. Every choice is written at once into the form's plan or into this object; the
// process gets them when it starts. UI thread only.
#pragma once

#include <string>
#include <vector>

#include "passphrase/lost_device.hpp"
#include "passphrase/process_plan.hpp"

namespace tamrelsafe {

class App;

// Whether the form asks for the online sync account's password: a device is to be signed out
// and there is an account to sign it out of.
[[nodiscard]] bool form_asks_account_password(const ProcessPlan& form, bool has_account);
// Whether the form may start: not while the account's device list is still loading, unless
// the form was restored from an interrupted process.
[[nodiscard]] bool form_may_start(bool resumed, bool has_account, bool devices_loaded);

class LostDeviceForm {
public:
    explicit LostDeviceForm(App& app) : app_(app) {}

    // Fills the choices for a new form whose plan holds the lost device's name and ids.
    void open(const ProcessPlan& form);
    // A new device list arrived: proposes the online device that is the lost one.
    void refresh_online_choice(ProcessPlan& form);
    // Copies the choices into the plan of a process that starts from a new form.
    void complete_plan(ProcessPlan& plan) const;
    void draw(ProcessPlan& form, float width);

    [[nodiscard]] bool lost_by_lan() const { return lost_by_lan_; }
    [[nodiscard]] std::vector<LostMemberChoice>& choices() { return choices_; }
    [[nodiscard]] const std::string& online_choice_note() const { return online_choice_note_; }
    [[nodiscard]] const std::string& member_note() const { return member_note_; }

private:
    void draw_online_part(ProcessPlan& form, float width);
    void draw_local_network_part(const ProcessPlan& form, float width);

    App& app_;
    bool lost_by_lan_ = false;  // the lost device was picked in the local network list
    std::vector<LostMemberChoice> choices_;
    bool online_choice_made_ = false;
    std::string online_choice_note_;
    std::string member_note_;
};

}  // namespace tamrelsafe
