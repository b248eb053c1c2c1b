// The join screen (route 14).
#include "app/join_screen.hpp"

#include <imgui.h>

#include <algorithm>
#include <string>

#include "app/app.hpp"
#include "app/local_network.hpp"
#include "app/local_network_screen.hpp"
#include "app/screen_layout.hpp"
#include "lan/device_names.hpp"
#include "ui/style.hpp"
#include "ui/widgets.hpp"

namespace tamrelsafe {
namespace {

using lan::JoinState;

// A pairing code has exactly this many digits.
constexpr std::size_t kPairingCodeDigits = 6;

// The code field takes ASCII digits only (and the code is handed over only at six of them).
constexpr ImGuiInputTextFlags kCodeFieldFlags = ImGuiInputTextFlags_EnterReturnsTrue | kDigitsOnlyFieldFlags;

}  // namespace

// True only for exactly six ASCII digits: "012345" passes; "12345", "12 345" and "1234567" fail.
bool is_pairing_code(std::string_view typed) {
    return typed.size() == kPairingCodeDigits &&
           std::all_of(typed.begin(), typed.end(), [](char digit) { return digit >= '0' && digit <= '9'; });
}

void JoinScreen::draw() {
    // One look at the service decides the frame: it stops, and starts again as a member, while the
    // database it received is put in place.
    const std::optional<lan::LanService::View> view = app_.local_network().view_also_stopped();
    // A stopped service whose join failed or is receiving the database gets its own page. Any
    // other stopped state goes on to begin_pairing_screen with running false.
    if (view && !view->running && draw_stopped_join(view->join)) return;
    // When begin_pairing_screen returns false, nothing more is drawn this frame and end_content is
    // not called here.
    if (!begin_pairing_screen(app_, view && view->running)) return;
    draw_state(*view, content_column_width());
    // Back appears only without an open database and outside receiving. It stops the service
    // before switching to the welcome route.
    if (!app_.vault().is_open() && view->join.state != JoinState::receiving_database) {
        vertical_gap(20);
        if (ui_link_button("Back")) {
            app_.local_network().stop();
            app_.switch_route(screen::welcome, {});
        }
    }
    end_content();
}

bool JoinScreen::draw_stopped_join(const lan::JoinStatus& join) {
    // False for every other state lets draw go on. True means this page was the whole frame.
    if (join.state != JoinState::failed && join.state != JoinState::receiving_database) return false;
    app_.begin_content(footer_height(), 0);
    vertical_gap(15);
    if (join.state == JoinState::receiving_database) {
        // The database arrived and the service starts again as a member: the frames that takes.
        draw_receiving(join, content_column_width());
    } else {
        // The database arrived, but the service could not start as a member: the join's last word.
        wrapped_text(join.failure_text, content_column_width(), kColourRed);
        vertical_gap(10);
        // Done leads to the local network screen, where the service's state can be seen.
        if (ui_button("Done", ImVec2(0, 0), 20)) app_.switch_route(screen::local_network, {});
    }
    end_content();
    return true;
}

void JoinScreen::draw_receiving(const lan::JoinStatus& join, float width) {
    wrapped_text("Receiving the database from " + lan::quote_name(join.listener.name) + "...", width, kColourBlack);
}

void JoinScreen::draw_state(const lan::LanService::View& view, float width) {
    // Each state draws its own page and returns. Only the states that wait on the user or the peer
    // offer Cancel; passphrase_given, code_given, receiving and joined do not.
    lan::LanService& service = *app_.local_network().service();
    const std::string peer = lan::quote_name(view.join.listener.name);
    switch (view.join.state) {
        case JoinState::idle:
            wrapped_text("Look for a device in onboarding mode on this network.", width, kColourBlack);
            // The search starts only on this click, moving the state on to searching.
            if (ui_button("Look for devices", ImVec2(0, 0), 20)) service.search_listeners();
            return;
        case JoinState::searching:
            draw_search(view, width);
            return;
        case JoinState::connecting:
            wrapped_text("Connecting...", width, kColourBlack);
            cancel_button();
            return;
        case JoinState::listener_shown:
            wrapped_text("Connected to " + peer + ". Compare both keys with its screen.", width, kColourBlack);
            vertical_gap(10);
            ui_value_block("Their key", view.join.listener.fingerprint, width);
            ui_value_block("This device's key", view.fingerprint, width);
            wrapped_text("Accept this device's key on the other device if it matches.", width, kColourBlack);
            vertical_gap(10);
            // The user's verdict on the two keys goes straight to the service; the state it moves
            // to decides the next frame.
            if (ui_button("The keys match", ImVec2(0, 0), 20)) service.decide_listener(lan::JoinerDecision::keys_match);
            ImGui::SameLine();
            if (ui_button("They do not match", ImVec2(0, 0), 20)) {
                service.decide_listener(lan::JoinerDecision::keys_differ);
            }
            cancel_button();
            return;
        case JoinState::key_confirmed:
            wrapped_text("Waiting for " + peer + " to accept this device's key...", width, kColourBlack);
            ui_value_block("This device's key", view.fingerprint, width);
            cancel_button();
            return;
        case JoinState::waiting_for_passphrase:
            draw_passphrase(view, width);
            return;
        case JoinState::passphrase_given:
            wrapped_text("Checking the passphrase...", width, kColourBlack);
            return;
        case JoinState::waiting_for_code:
            draw_code(view, width);
            return;
        case JoinState::code_given:
            wrapped_text("Joining...", width, kColourBlack);
            return;
        case JoinState::receiving_database:
            draw_receiving(view.join, width);
            return;
        case JoinState::joined:
            draw_joined(view, width);
            return;
        case JoinState::failed:
            draw_failed(view, width);
            return;
    }
}

void JoinScreen::draw_search(const lan::LanService::View& view, float width) {
    lan::LanService& service = *app_.local_network().service();
    LanForms& forms = app_.local_network().forms();
    wrapped_text("On the other device, choose Menu > Local Network > Add a device. Pick the label it shows:", width,
                 kColourBlack);
    vertical_gap(10);
    // A spinner beside "Looking for devices..." appears only while nothing has been found yet.
    if (view.join.found_listeners.empty()) {
        const ImVec2 start = ImGui::GetCursorScreenPos();
        ui_spinner(ImVec2(start.x + ui_scale(8), start.y + ImGui::GetTextLineHeight() / 2), ui_scale(6),
                   app_.frame_time());
        // The text starts right of the spinner, on the same line.
        ImGui::SetCursorScreenPos(ImVec2(start.x + ui_scale(25), start.y));
        ui_text("Looking for devices...");
    }
    for (const lan::ListenerFound& found : view.join.found_listeners) {
        const bool stale = found.not_heard_any_more;
        // A listener not heard any more stays listed but disabled, and the !stale test keeps a
        // click on it from joining.
        ImGui::BeginDisabled(stale);
        const std::string text = found.label + "   " + found.address + (stale ? "   not heard any more" : "");
        // The address serves as the row's ImGui ID label.
        const bool clicked = ui_list_row(found.address.c_str(), text, width, false, true);
        ImGui::EndDisabled();
        if (clicked && !stale) service.join(found.address, 0);
    }
    if (view.join.too_many_offering) {
        vertical_gap(10);
        wrapped_text(
            "More devices are offering to add this one than can be shown. Someone on this network may be "
            "interfering. If your device is not listed, enter the address it shows below.",
            width, kColourRed);
    }
    vertical_gap(15);
    ui_text("Can't see it? Enter its address");
    const bool entered = ui_secret_input("##lan_address", forms.join_address, width,
                                         ImGuiInputTextFlags_EnterReturnsTrue, "e.g. 192.168.1.20");
    // The service's complaint about a typed address is shown under the field.
    if (!view.join.address_error.empty()) wrapped_text(view.join.address_error, width, kColourRed);
    const bool join = ui_button("Join", ImVec2(0, 0), 20);
    ImGui::SameLine();
    cancel_button();
    // The field keeps its text, so that a refused address can be mended.
    if ((entered || join) && !forms.join_address.empty()) service.join_address(std::string(forms.join_address.view()));
}

void JoinScreen::draw_passphrase(const lan::LanService::View& view, float width) {
    LanForms& forms = app_.local_network().forms();
    wrapped_text("Enter the passphrase of your database.", width, kColourBlack);
    if (view.join.passphrase_refused) {
        wrapped_text("The other device refused that passphrase.", width, kColourRed);
    }
    const bool entered =
        ui_secret_input("##lan_passphrase", forms.join_passphrase, width, kPassphraseFieldFlags, nullptr);
    const bool confirmed = ui_button("Continue", ImVec2(0, 0), 20);
    ImGui::SameLine();
    cancel_button();
    // An empty passphrase is not handed over. Once it is given, the field and ImGui's own buffers
    // are cleared, so the passphrase does not stay in either.
    if ((entered || confirmed) && !forms.join_passphrase.empty()) {
        app_.local_network().service()->give_join_passphrase(forms.join_passphrase);
        forms.join_passphrase.clear();
        wipe_imgui_text_buffers();
    }
}

void JoinScreen::draw_code(const lan::LanService::View& view, float width) {
    LanForms& forms = app_.local_network().forms();
    const std::string peer = lan::quote_name(view.join.listener.name);
    wrapped_text("Enter the code " + peer + " shows.", width, kColourBlack);
    // new_code is tested first, so when both flags are set only the new-code sentence is shown.
    if (view.join.new_code) {
        wrapped_text("That code was wrong, " + peer + " shows a new one.", width, kColourRed);
    } else if (view.join.code_wrong) {
        wrapped_text("That code was wrong.", width, kColourRed);
    }
    const bool entered = ui_secret_input("##lan_code", forms.join_code, width, kCodeFieldFlags, nullptr);
    const bool confirmed = ui_button("Continue", ImVec2(0, 0), 20);
    ImGui::SameLine();
    cancel_button();
    // Anything but six digits stays in the field, handed over nowhere.
    if ((entered || confirmed) && is_pairing_code(forms.join_code.view())) {
        app_.local_network().service()->give_join_code(forms.join_code.view());
        // As with the passphrase, the code is cleared from the field and from ImGui's buffers as
        // soon as it is handed over.
        forms.join_code.clear();
        wipe_imgui_text_buffers();
    }
}

void JoinScreen::draw_joined(const lan::LanService::View& view, float width) {
    const std::string peer = lan::quote_name(view.join.listener.name);
    // A device that received the database goes to the entry list; one that only joined goes back
    // to the local network screen.
    if (view.join.database_received) {
        wrapped_text("This device joined the local network devices of " + peer + " and received your database.", width,
                     kColourBlack);
        if (ui_button("Done", ImVec2(0, 0), 20)) app_.switch_route(screen::entry_list, {});
        return;
    }
    wrapped_text("This device joined the local network devices of " + peer + ". They synchronize now.", width,
                 kColourBlack);
    if (ui_button("Done", ImVec2(0, 0), 20)) app_.switch_route(screen::local_network, {});
}

void JoinScreen::draw_failed(const lan::LanService::View& view, float width) {
    wrapped_text(view.join.failure_text, width, kColourRed);
    // The hostile-network warning is added only when the join's warning flag is set.
    if (view.join.warning) wrapped_text(kHostileNetworkWarning, width, kColourRed);
    vertical_gap(10);
    // Try again starts a new search rather than retrying the same listener.
    if (ui_button("Try again", ImVec2(0, 0), 20)) app_.local_network().service()->search_listeners();
}

// Cancel ends the join and clears both secret fields and ImGui's text buffers, so a half-typed
// passphrase or code does not survive it.
void JoinScreen::cancel_button() {
    if (!ui_button("Cancel", ImVec2(0, 0), 20)) return;
    LocalNetwork& network = app_.local_network();
    network.service()->cancel_join();
    network.forms().join_passphrase.clear();
    network.forms().join_code.clear();
    wipe_imgui_text_buffers();
}

}  // namespace tamrelsafe
