// The lost-device form's choices: the online device to sign out and the local network devices
// to remove with the lost one.
#include "app/lost_device_form.hpp"

#include <imgui.h>

#include <optional>

#include "app/app.hpp"
#include "base64.hpp"
#include "lan/device_names.hpp"
#include "lan/protocol/key_schedule.hpp"
#include "sync/device_texts.hpp"
#include "ui/style.hpp"
#include "ui/widgets.hpp"
#include "vault/display_texts.hpp"

namespace tamrelsafe {
namespace {

// This device's local network id, or "" without a local network state.
std::string own_lan_id(const Vault& vault) {
    // The id is the hex of the device id derived from the local network state's public device key.
    const std::optional<LanState> state = vault.lan_state();
    return state ? to_hex(tamrel_lan::device_id(state->device_key.public_key)) : std::string();
}

std::string date_or_dash(const std::string& stored_time) {
    return stored_time.empty() ? "-" : format_local_date(stored_time);
}

std::string quoted_or_dash(const std::string& name) { return name.empty() ? "-" : lan::quote_name(name); }

}  // namespace

// A password is asked only when an online device is chosen and an account exists; an account alone
// is not enough.
bool form_asks_account_password(const ProcessPlan& form, bool has_account) {
    return !form.online_id.empty() && has_account;
}

// With an account, a fresh form waits for the device list. A resumed form, or one made without an
// account, may start at once.
bool form_may_start(bool resumed, bool has_account, bool devices_loaded) {
    return resumed || !has_account || devices_loaded;
}

void LostDeviceForm::open(const ProcessPlan& form) {
    // The form counts as lost on the local network exactly when it names a local network id.
    // Opening resets the online choice state and rebuilds the member choices, with notes going to
    // member_note_.
    lost_by_lan_ = !form.lan_id.empty();
    online_choice_note_.clear();
    online_choice_made_ = false;
    const Vault& vault = app_.vault();
    choices_ = lost_member_choices(vault.roster(), own_lan_id(vault), form.lan_id, form.online_id, member_note_);
    if (app_.online_sync().account()) app_.online_sync().ask_devices_again();
}

// After a device list error, only a form lost on the local network drops its online id. Otherwise
// the device is chosen again while an id is set or no choice was made yet. Once "None of these"
// empties the id after a choice, later refreshes keep it empty.
void LostDeviceForm::refresh_online_choice(ProcessPlan& form) {
    const OnlineSync& sync = app_.online_sync();
    if (!sync.devices_error().empty()) {
        if (lost_by_lan_) form.online_id.clear();
    } else if (!form.online_id.empty() || !online_choice_made_) {
        form.online_id =
            choose_lost_online_device(app_.vault().roster(), form.lost_name, lost_by_lan_ ? form.lan_id : std::string(),
                                      form.online_id, sync.devices(), online_choice_note_);
    }
    online_choice_made_ = true;
}

void LostDeviceForm::complete_plan(ProcessPlan& plan) const {
    // Rebuilds the plan from the form's state: the shown ids in list order and the marked subset.
    // The lost id is kept only for a form lost on the local network.
    if (!lost_by_lan_) plan.lan_id.clear();
    plan.other_lan_ids.clear();
    plan.shown_lan_ids.clear();
    plan.members_listed = true;
    for (const LostMemberChoice& choice : choices_) {
        plan.shown_lan_ids.push_back(choice.id);
        if (choice.marked) plan.other_lan_ids.push_back(choice.id);
    }
    plan.online_name.clear();
    for (const OnlineDevice& device : app_.online_sync().devices()) {
        // The loop keeps no early exit, so when ids repeat, the last matching device's name wins.
        if (device.id == plan.online_id) plan.online_name = device.name;
    }
    // Without an account, no online device can be signed out.
    if (!app_.online_sync().account()) plan.online_id.clear();
}

void LostDeviceForm::draw(ProcessPlan& form, float width) {
    if (app_.online_sync().account()) draw_online_part(form, width);
    // The local network part is shown for a device lost there, or when other members can be
    // marked.
    if (lost_by_lan_ || !choices_.empty()) draw_local_network_part(form, width);
    vertical_gap(10);
}

void LostDeviceForm::draw_online_part(ProcessPlan& form, float width) {
    OnlineSync& sync = app_.online_sync();
    const std::string lost = lan::quote_name(form.lost_name);
    vertical_gap(10);
    heading_text("Online sync");
    vertical_gap(5);
    // The listing is started only once: when it was not requested yet, no job runs and a server is
    // known.
    if (!sync.devices_requested() && sync.running_job() == SyncJob::none && sync.server()) sync.start_list_devices();
    // While the list loads, only a spinner is drawn and the rest of the part waits.
    if (!sync.devices_loaded()) {
        spinner_line("Listing the account's devices...", app_.frame_time());
        return;
    }
    wrapped_text("Which of the account's devices is " + lost +
                     "? Check when it was added, which its name cannot change, and when it was last seen. It is "
                     "signed out with the account's password.",
                 width, kColourBlack);
    if (!sync.devices_error().empty()) {
        wrapped_text(sync.devices_error(), width, kColourRed);
        if (ui_link_button("List them again")) sync.start_list_devices();
    }
    vertical_gap(5);
    bool listed = false;
    for (const OnlineDevice& device : sync.devices()) {
        ImGui::PushID(device.id.c_str());
        const std::string label =
            device_kind_label(device) + " " + (device.name.empty() ? "-" : lan::quote_name(device.name));
        listed = listed || device.id == form.online_id;
        // Devices that cannot be the lost one are listed as disabled, unchecked choices.
        if (can_be_lost_device(device)) {
            if (ui_radio_button(label.c_str(), form.online_id == device.id)) {
                form.online_id = device.id;
                online_choice_note_.clear();
            }
        } else {
            ImGui::BeginDisabled();
            (void)ui_radio_button(label.c_str(), false);
            ImGui::EndDisabled();
        }
        ImGui::Indent(ui_scale(25));
        ImGui::TextDisabled("%s", device_line_text(device, sync.devices()).c_str());
        ImGui::Unindent(ui_scale(25));
        ImGui::PopID();
    }
    // A chosen id that is not in the list is still shown, as a checked entry.
    if (!form.online_id.empty() && !listed) {
        (void)ui_radio_button((lost + " (chosen in the Online Sync list)").c_str(), true);
    }
    if (ui_radio_button("None of these", form.online_id.empty())) {
        form.online_id.clear();
        online_choice_note_.clear();
    }
    if (!online_choice_note_.empty()) wrapped_text(online_choice_note_, width, kColourOrange);
    if (form.online_id.empty()) {
        wrapped_text("No device is signed out. If " + lost +
                         " is signed in to the online sync, sign it out in Menu > Online Sync once you know which it "
                         "is.",
                     width, kColourOrange);
    }
}

void LostDeviceForm::draw_local_network_part(const ProcessPlan& form, float width) {
    const std::string lost = lan::quote_name(form.lost_name);
    vertical_gap(10);
    heading_text("Local network devices");
    vertical_gap(5);
    wrapped_text("Mark every device you do not recognize: it is removed with " + lost +
                     ", and the cluster gets a new secret only the others learn.",
                 width, kColourBlack);
    vertical_gap(5);
    // The lost device is shown ticked and disabled, since it is always removed. Its "added" line
    // appears only when the roster holds its record.
    if (lost_by_lan_) {
        const tamrel_lan::Roster roster = app_.vault().roster();
        const tamrel_lan::DeviceRecord* record = roster.device(form.lan_id);
        bool ticked = true;
        ImGui::BeginDisabled();
        (void)ui_checkbox((lost + " (lost)##lost_member").c_str(), &ticked);
        ImGui::EndDisabled();
        if (record != nullptr) {
            ImGui::SameLine();
            ImGui::TextDisabled("added %s by %s", date_or_dash(record->added_at).c_str(),
                                quoted_or_dash(lan_device_display_name(roster, record->added_by)).c_str());
        }
    }
    for (LostMemberChoice& choice : choices_) {
        ImGui::PushID(choice.id.c_str());
        (void)ui_checkbox((lan::quote_name(choice.name) + "##remove").c_str(), &choice.marked);
        ImGui::SameLine();
        ImGui::TextDisabled("added %s by %s", date_or_dash(choice.added_at).c_str(),
                            quoted_or_dash(choice.added_by).c_str());
        ImGui::PopID();
    }
    if (!member_note_.empty()) wrapped_text(member_note_, width, kColourOrange);
}

}  // namespace tamrelsafe
