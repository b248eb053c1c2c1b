/*
 * Draws the Devices section of the online sync screen. It asks OnlineSync for the device list when
 * none was requested yet, no job runs and a server is set. It lists every device except the
 * current one with a sign-out link, plus a "Lost..." link for devices that are not website
 * sessions, then lists the account's pending sign-outs. While OnlineSync's sign_out_target names a
 * device, a password form replaces that device's links. The width and busy flag are stored at each
 * draw so the form helpers can use them.
 */
#include "app/online_devices_section.hpp"

#include <imgui.h>

#include "app/app.hpp"
#include "lan/device_names.hpp"
#include "sync/device_texts.hpp"
#include "ui/style.hpp"
#include "ui/widgets.hpp"

namespace tamrelsafe {
void OnlineDevicesSection::draw(float width, bool busy) {
    OnlineSync& sync = app_.online_sync();
    width_ = width;
    busy_ = busy;
    // The list is requested once; a later request needs devices_requested to turn false again.
    if (!sync.devices_requested() && !busy && sync.server()) sync.start_list_devices();
    vertical_gap(15);
    heading_text("Devices");
    vertical_gap(5);
    if (!sync.devices_error().empty()) wrapped_text(sync.devices_error(), width, kColourRed);
    if (!sync.devices_notice().empty()) wrapped_text(sync.devices_notice(), width, kColourRed);
    const ImU32 grey = ImGui::GetColorU32(ImGuiCol_TextDisabled);
    for (const OnlineDevice& device : sync.devices()) {
        if (device.current) continue;  // this device is the screen's "This device" row
        ImGui::PushID(device.id.c_str());
        ui_value_row(device_kind_label(device).c_str(), device.name.empty() ? "-" : lan::quote_name(device.name), width,
                     kColourBlack);
        wrapped_text(device_line_text(device, sync.devices()), width, grey);
        // Website sessions get no "Lost..." link.
        draw_device_actions(device.id, "Sign out", device.website ? nullptr : &device);
        vertical_gap(5);
        ImGui::PopID();
    }
    if (!sync.account()) return;
    const std::vector<std::string> pending = sync.account()->pending_sign_outs;  // a sign-out may change it
    for (const std::string& id : pending) {
        ImGui::PushID(id.c_str());
        wrapped_text("Pending: signing out " + sync.device_text(id, false) + ", it was lost.", width, kColourRed);
        draw_device_actions(id, "Sign out now", nullptr);
        ImGui::PopID();
    }
}

void OnlineDevicesSection::draw_device_actions(const std::string& device_id, const char* sign_out_label,
                                               const OnlineDevice* offered_as_lost) {
    OnlineSync& sync = app_.online_sync();
    // OnlineSync keeps a single target, so at most one sign-out form is open at a time.
    if (sync.sign_out_target() == device_id) {
        draw_sign_out_form(device_id);
        return;
    }
    if (ui_link_button(sign_out_label)) sync.open_sign_out_form(device_id);
    if (offered_as_lost == nullptr) return;
    ImGui::SameLine();
    // Opens the lost-device form with the device's name and online id; the empty braces leave the
    // middle argument empty.
    if (ui_link_button("Lost...")) app_.open_lost_device(offered_as_lost->name, {}, offered_as_lost->id);
}

void OnlineDevicesSection::draw_sign_out_form(const std::string& device_id) {
    OnlineSync& sync = app_.online_sync();
    // Without an account the sentence shows an empty email.
    wrapped_text("The password of the account " + (sync.account() ? sync.account()->email : std::string()) + ":",
                 width_, kColourBlack);
    bool submitted =
        ui_secret_input("##sign_out_password", sync.sign_out_password(), width_, kPassphraseFieldFlags, nullptr);
    if (!sync.sign_out_error().empty()) ui_error_list({sync.sign_out_error()});
    // The confirm step is passed the busy flag stored at this frame's draw.
    const FormButton clicked = confirm_and_cancel_buttons("Sign out", "Cancel##sign_out", busy_);
    if (clicked == FormButton::cancel) {
        sync.close_sign_out_form();
    } else if (clicked == FormButton::confirm || (submitted && !busy_)) {
        sync.start_sign_out(device_id);  // an empty password does nothing
    }
}

}  // namespace tamrelsafe
