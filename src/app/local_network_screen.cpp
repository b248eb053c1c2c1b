// The local network screen (route 12) and the entry list's status line of local network sync.
#include "app/local_network_screen.hpp"

#include <imgui.h>

#include <algorithm>
#include <cstddef>

#include "app/app.hpp"
#include "app/local_network.hpp"
#include "app/screen_layout.hpp"
#include "lan/device_names.hpp"
#include "ui/style.hpp"
#include "ui/widgets.hpp"
#include "vault/display_texts.hpp"

namespace tamrelsafe {
namespace {

constexpr ImU32 kColourGreen = 0xff3b7f1b;
constexpr ImU32 kColourOrange = 0xff0062a8;
// At most this many of the newest alerts and log records are listed.
constexpr std::size_t kListedRecords = 30;

constexpr const char* kIntroduction =
    "Local network sync synchronizes this database directly with your other devices on the same network, without "
    "the online sync. Devices join by onboarding: the passphrase, a code shown on the other device and comparing "
    "both devices' keys.";

// Maps the member's platform number to a name; any other value gives an empty name, so the key
// line then starts with ", key".
const char* platform_name(std::uint8_t platform) {
    switch (platform) {
        case 1:
            return "Linux";
        case 2:
            return "Windows";
        case 3:
            return "Android";
        default:
            return "";
    }
}

// The colour of another device's status sentence.
ImU32 status_colour(const lan::MemberStatus& member) {
    // Grey for a device off the network; green only when the digest state is "same" and no session
    // is under way; orange otherwise.
    if (!member.on_network) return kColourGrey;
    return member.digest_state == "same" && !member.in_session ? kColourGreen : kColourOrange;
}

// What the passphrase check or a version problem says about a member, and in which colour.
struct CheckLine {
    std::string text;
    ImU32 colour = kColourBlack;
};
// Matched against the status text; "replaced" and "newer_version" show the member's own message.
// Any other status, the empty one included, gives an empty line that draw_member skips.
CheckLine check_line(const lan::MemberStatus& member) {
    const std::string& check = member.status;
    if (check == "checking") return {"Checking the passphrase with it...", kColourBlack};
    if (check == "replaced" || check == "newer_version") return {member.message, kColourRed};
    if (check == "adopted") return {"This database uses the new passphrase now.", kColourBlack};
    if (check == "not_newer") {
        return {"Its database does not replace this database's passphrase. Nothing was taken over.", kColourRed};
    }
    if (check == "wrong") return {"That is not the passphrase it uses.", kColourRed};
    if (check == "unreachable") return {"Could not reach it, try again when it is on the network.", kColourRed};
    return {};
}

// The last records at most, the newest first.
template <typename Draw>
void newest_first(const std::vector<lan::LogItem>& items, Draw draw) {
    // E.g. 45 items: 30 are shown, from items[44] down to items[15]; an empty list draws nothing.
    const std::size_t shown = std::min(items.size(), kListedRecords);
    for (std::size_t index = 0; index < shown; ++index) draw(items[items.size() - 1 - index]);
}

}  // namespace

std::string lan_log_line(const lan::LogItem& item) {
    std::string line = format_local_date_time(item.time) + "  " + item.event;
    if (!item.peer.empty()) line += "  " + item.peer;
    // A count of 1 or less adds nothing; 3 adds ", 3 times".
    if (item.count > 1) line += ", " + std::to_string(item.count) + " times";
    return line;
}

// Opens the content area either way: when running it stays open for the caller to fill and close;
// otherwise the off text is shown and the area closed here, and false tells the caller to draw
// nothing more.
bool begin_pairing_screen(App& app, bool running) {
    app.begin_content(footer_height(), 0);
    vertical_gap(15);
    if (running) return true;
    wrapped_text("Local network sync is off.", content_column_width(), kColourBlack);
    end_content();
    return false;
}

void lan_heading(const std::string& text) {
    vertical_gap(15);
    heading_text(text.c_str());
    vertical_gap(5);
}

void dimmed_text(const std::string& text) { ui_text_colored(text, ImGui::GetColorU32(ImGuiCol_TextDisabled)); }

// Singular only for exactly 1; 0 gives "0 alerts".
std::string alert_count(std::int32_t count) { return std::to_string(count) + (count == 1 ? " alert" : " alerts"); }

void LocalNetworkScreen::draw() {
    LocalNetwork& network = app_.local_network();
    app_.begin_content(footer_height(), 0);
    const float width = content_column_width();
    vertical_gap(15);
    // Checked before the view: running_task also collects a finished task, and while a leave or
    // turn-off runs no actions are drawn that could reach the stopping service.
    const LocalNetwork::Task task = network.running_task();
    if (task != LocalNetwork::Task::none) {
        wrapped_text(task == LocalNetwork::Task::leaving
                         ? "Leaving: telling the devices on the network that this device leaves..."
                         : "Turning off local network sync...",
                     width, kColourBlack);
    } else if (const std::optional<lan::LanService::View> view = network.view()) {
        draw_running(*view, width);
    } else {
        wrapped_text(kIntroduction, width, kColourBlack);
        vertical_gap(15);
        // A refusal to start becomes the App's error message inside start.
        if (ui_button("Turn on local network sync", ImVec2(0, 0), 20)) network.start();
    }
    end_content();
}

void LocalNetworkScreen::draw_running(const lan::LanService::View& view, float width) {
    ui_value_row("This device", view.own_name.empty() ? "-" : view.own_name, width, kColourBlack);
    ui_value_block("This device's key", view.fingerprint, width);
    // Only these four phases add a line; any other phase adds nothing here.
    switch (view.phase) {
        case lan::LanService::kPhaseEnabled:
            ui_value_row("Cluster", "No other devices yet", width, kColourBlack);
            break;
        case lan::LanService::kPhaseMember:
            ui_value_row("Cluster", std::to_string(view.members.size()) + " devices", width, kColourBlack);
            break;
        case lan::LanService::kPhaseStranger:
            vertical_gap(5);
            wrapped_text(
                "This database belongs to devices this one is not onboarded with. Join one of them to synchronize "
                "over the local network.",
                width, kColourBlack);
            break;
        case lan::LanService::kPhaseRemoved:
            vertical_gap(5);
            wrapped_text("This device was removed from your local network devices.", width, kColourRed);
            break;
        default:
            break;
    }
    // Unseen alerts are announced near the top as well as in the Alerts section further down.
    if (view.unseen_alerts > 0) {
        vertical_gap(10);
        wrapped_text(
            alert_count(view.unseen_alerts) + " of local network sync you have not seen yet, see Alerts below.", width,
            kColourRed);
    }
    if (view.lockout) {
        vertical_gap(10);
        wrapped_text("Onboarding mode was ended and TamrelSafe locked after too many failed attempts: " +
                         view.lockout_summary + " Onboarding mode cannot be started until you acknowledge this.",
                     width, kColourRed);
        // Acknowledging goes to the service; this block shows for as long as the view reports a
        // lockout.
        if (ui_button("Acknowledge", ImVec2(0, 0), 20)) app_.local_network().service()->acknowledge_lockout();
    }
    vertical_gap(15);
    draw_actions(view);
    if (!view.service_text.empty()) wrapped_text(view.service_text, width, kColourRed);
    if (!view.members.empty()) {
        lan_heading("Devices");
        // The summary comes from the service and is left out when empty.
        const std::string summary = lan::LanService::summary_text(view);
        if (!summary.empty()) {
            wrapped_text(summary, width, kColourBlack);
            vertical_gap(10);
        }
        for (const lan::MemberStatus& member : view.members) draw_member(member, width);
    }
    if (!view.removed.empty()) {
        lan_heading("Removed devices");
        for (const lan::RemovedDevice& removed : view.removed) {
            ui_value_row(lan::quote_name(removed.name).c_str(), "Removed " + format_local_date(removed.removed_at),
                         width, kColourBlack);
        }
    }
    draw_events(view, width);
    vertical_gap(20);
    draw_leave_and_turn_off(view, width);
}

void LocalNetworkScreen::draw_actions(const lan::LanService::View& view) {
    lan::LanService& service = *app_.local_network().service();
    const bool member = view.phase == lan::LanService::kPhaseMember;
    bool first = true;
    // Puts every button after the first on the same row, so only the offered buttons share one
    // row.
    const auto next_button = [&first](const char* label) {
        if (!first) ImGui::SameLine();
        first = false;
        return ui_button(label, ImVec2(0, 0), 20);
    };
    // Add a device needs no lockout and a phase of enabled or member; returning after navigating
    // keeps later buttons from being drawn this frame.
    if (!view.lockout && (view.phase == lan::LanService::kPhaseEnabled || member) && next_button("Add a device")) {
        service.start_onboarding();
        app_.navigate(screen::onboarding, {});  // also after a refusal: the onboarding screen says why
        return;
    }
    // Joining is offered when enabled without other devices or a stranger to the database's
    // devices; the search starts before the join screen opens.
    if ((view.phase == lan::LanService::kPhaseEnabled || view.phase == lan::LanService::kPhaseStranger) &&
        next_button("Join a device")) {
        service.search_listeners();
        app_.navigate(screen::join, {});
        return;
    }
    if (member && next_button("Sync now")) service.request_beacon();
}

void LocalNetworkScreen::draw_member(const lan::MemberStatus& member, float width) {
    // Scopes widget ids by member id, so the links and input fields of different members do not
    // collide.
    ImGui::PushID(member.id.c_str());
    const std::string label = lan::quote_name(member.name) + (member.is_self ? " (this device)" : "");
    ui_value_row(label.c_str(), member.is_self ? "" : (member.on_network ? "On the network" : "Not seen"), width,
                 kColourBlack);
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
    if (!member.is_self) ui_text_colored(lan::LanService::peer_status_text(member), status_colour(member));
    dimmed_text(std::string(platform_name(member.platform)) + ", key " + member.fingerprint);
    // The adder is named only when its label is known.
    if (!member.added_at.empty()) {
        const std::string by = member.added_by_label.empty() ? std::string() : " by " + member.added_by_label;
        dimmed_text("Added " + format_local_date_time(member.added_at) + by);
    }
    if (!member.last_sync.empty()) dimmed_text("Last synchronized " + format_local_date_time(member.last_sync));
    if (member.other_passphrase) {
        ui_text_colored(
            "Uses another passphrase. If the passphrase of the database was changed on it, enter the new one: this "
            "device takes over its database if that is so.",
            kColourRed);
    }
    if (!member.clock_text.empty()) ui_text_colored(member.clock_text, kColourRed);
    if (const CheckLine check = check_line(member); !check.text.empty()) ui_text_colored(check.text, check.colour);
    ImGui::PopTextWrapPos();
    // The passphrase form is hidden while a check for this member is under way.
    if (member.other_passphrase && member.status != "checking") draw_member_passphrase(member, width);
    draw_member_links(member, width);
    vertical_gap(5);
    ImGui::PopID();
}

// One form at a time, keyed by member id: opening it for another member clears the typed text.
// Enter or Check sends only a non-empty passphrase; an empty one keeps the form open. After
// sending or Cancel the text is cleared and wipe_imgui_text_buffers is called.
void LocalNetworkScreen::draw_member_passphrase(const lan::MemberStatus& member, float width) {
    LanForms& forms = app_.local_network().forms();
    if (forms.member_passphrase_for != member.id) {
        if (ui_link_button("Enter its passphrase")) {
            forms.member_passphrase.clear();
            forms.member_passphrase_for = member.id;
        }
        return;
    }
    const bool entered =
        ui_secret_input("##member_passphrase", forms.member_passphrase, width, kPassphraseFieldFlags, nullptr);
    const FormButton button = confirm_and_cancel_buttons("Check", "Cancel##member_passphrase", false);
    const bool checked = (entered || button == FormButton::confirm) && !forms.member_passphrase.empty();
    if (checked) app_.local_network().service()->enter_member_passphrase(member.id, forms.member_passphrase);
    if (checked || button == FormButton::cancel) {
        forms.member_passphrase.clear();
        forms.member_passphrase_for.clear();
        wipe_imgui_text_buffers();
    }
}

// The rename form is also keyed by member id and starts with the current name; this device gets
// only Rename. Cancel closes without sending; Enter or Save sends the text and closes.
void LocalNetworkScreen::draw_member_links(const lan::MemberStatus& member, float width) {
    LanForms& forms = app_.local_network().forms();
    lan::LanService& service = *app_.local_network().service();
    if (forms.rename_for != member.id) {
        if (ui_link_button("Rename")) {
            forms.rename_for = member.id;
            forms.rename_text.assign(member.name);
        }
        if (member.is_self) return;
        ImGui::SameLine();
        // Remove acts at once, without a confirmation; Lost... opens its own screen with the
        // member's name and id.
        if (ui_link_button("Remove")) service.remove_device(member.id);
        ImGui::SameLine();
        if (ui_link_button("Lost...")) app_.open_lost_device(member.name, member.id, {});
        return;
    }
    const bool entered =
        ui_secret_input("##rename", forms.rename_text, width, ImGuiInputTextFlags_EnterReturnsTrue, nullptr);
    const FormButton button = confirm_and_cancel_buttons("Save name", "Cancel", false);
    if (button == FormButton::cancel) {
        forms.rename_for.clear();
        forms.rename_text.clear();
        return;
    }
    if (entered || button == FormButton::confirm) {
        // The service cleans and checks the name.
        service.rename_device(member.id, std::string(forms.rename_text.view()));
        forms.rename_for.clear();
        forms.rename_text.clear();
    }
}

void LocalNetworkScreen::draw_events(const lan::LanService::View& view, float width) {
    if (!view.roster_changes.empty()) {
        lan_heading("Changes");
        // Reverse order, so the last change in the list comes first.
        for (auto change = view.roster_changes.rbegin(); change != view.roster_changes.rend(); ++change) {
            wrapped_text(*change, width, kColourBlack);
        }
    }
    if (!view.alerts.empty()) {
        lan_heading("Alerts");
        if (view.unseen_alerts > 0) {
            wrapped_text(alert_count(view.unseen_alerts) + " you have not seen yet, the newest first:", width,
                         kColourRed);
        }
        newest_first(view.alerts,
                     [width](const lan::LogItem& item) { wrapped_text(lan_log_line(item), width, kColourRed); });
        // Offered only while unseen alerts remain.
        if (view.unseen_alerts > 0 && ui_button("Mark as seen", ImVec2(0, 0), 20)) {
            app_.local_network().service()->mark_alerts_seen();
        }
    }
    if (!view.events.empty()) {
        lan_heading("Log");
        newest_first(view.events, [width](const lan::LogItem& item) {
            // Records marked as incidents are red in the log.
            wrapped_text(lan_log_line(item), width, item.incident ? kColourRed : kColourBlack);
        });
    }
}

// Leaving takes two steps: the link opens a confirmation, either button closes it, and only Leave
// starts the background leave, which launch_leave skips while another task runs. Turning off asks
// for no confirmation.
void LocalNetworkScreen::draw_leave_and_turn_off(const lan::LanService::View& view, float width) {
    LocalNetwork& network = app_.local_network();
    LanForms& forms = network.forms();
    // A removed device leaves too: it forgets its key, and can then join again as a new device.
    if (view.phase == lan::LanService::kPhaseMember || view.phase == lan::LanService::kPhaseRemoved) {
        if (forms.leave_confirm) {
            wrapped_text("This device stops synchronizing over the local network and forgets its key.", width,
                         kColourBlack);
            const FormButton button = confirm_and_cancel_buttons("Leave", "Cancel", false);
            if (button != FormButton::none) forms.leave_confirm = false;
            if (button == FormButton::confirm) network.launch_leave();
        } else if (ui_link_button("Leave the local network devices")) {
            forms.leave_confirm = true;
        }
    }
    if (ui_link_button("Turn off local network sync")) network.launch_turn_off();
}

void LocalNetworkScreen::draw_status_line(float width) {
    // The text is empty while no service runs, so nothing and no gap is drawn; it is rebuilt at
    // most once a second.
    const std::string& text = app_.local_network().status_text(app_.now());
    if (text.empty()) return;
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
    const std::string label = "Local network: " + text;
    // The whole line is a link to the local network screen.
    if (ui_link_button(label.c_str())) app_.navigate(screen::local_network, {});
    ImGui::PopTextWrapPos();
    vertical_gap(10);
}

}  // namespace tamrelsafe
