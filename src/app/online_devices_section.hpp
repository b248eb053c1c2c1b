// The "Devices" section of the online sync account screen: the other devices and website
// sessions of the account, each signed out with the account's password, and the sign-outs
// that wait because a device was lost. Reads its list from OnlineSync and reads it again after
// every event that makes it stale.
#pragma once

#include <string>

namespace tamrelsafe {

class App;
struct OnlineDevice;

class OnlineDevicesSection {
public:
    explicit OnlineDevicesSection(App& app) : app_(app) {}

    // The section at the width; its buttons do nothing while a sync job runs.
    void draw(float width, bool busy);

private:
    // "Lost..." is offered for the device given, which may be none.
    void draw_device_actions(const std::string& device_id, const char* sign_out_label,
                             const OnlineDevice* offered_as_lost);
    void draw_sign_out_form(const std::string& device_id);

    App& app_;
    float width_ = 0;
    bool busy_ = false;
};

}  // namespace tamrelsafe
