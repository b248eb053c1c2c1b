// The onboarding screen (route 13).
#include "app/onboarding_screen.hpp"

#include <imgui.h>

#include "app/app.hpp"
#include "app/local_network.hpp"
#include "app/local_network_screen.hpp"
#include "app/screen_layout.hpp"
#include "lan/device_names.hpp"
#include "ui/style.hpp"
#include "ui/widgets.hpp"
#include "vault/display_texts.hpp"

namespace tamrelsafe {
namespace {

// Puts the separator only between items: {"a", "b"} with ", " gives "a, b", and an empty list
// gives "".
std::string joined(const std::vector<std::string>& texts, const char* separator) {
    std::string result;
    for (const std::string& text : texts) {
        if (!result.empty()) result += separator;
        result += text;
    }
    return result;
}

}  // namespace

// The seconds are always written with two digits: 65 gives minutes 1 and rest 5, so "1:" + "0" +
// "5" makes "1:05".
std::string minutes_and_seconds(std::int32_t seconds) {
    const std::int32_t minutes = seconds / 60;
    const std::int32_t rest = seconds % 60;
    return std::to_string(minutes) + (rest < 10 ? ":0" : ":") + std::to_string(rest);
}

void OnboardingScreen::draw() {
    // One copy of the service's state per frame. When begin_pairing_screen returns false, nothing
    // is drawn and end_content is not called either.
    const std::optional<lan::LanService::View> view = app_.local_network().view();
    if (!begin_pairing_screen(app_, view.has_value())) return;
    const float width = content_column_width();
    // Every state other than off goes to draw_on.
    if (view->onboarding_state == lan::OnboardingState::off) {
        draw_off(*view, width);
    } else {
        draw_on(*view, width);
    }
    end_content();
}

void OnboardingScreen::draw_off(const lan::LanService::View& view, float width) {
    // Shows a generic line when the service gave no end text.
    wrapped_text(view.onboarding_end_text.empty() ? "Onboarding mode is off." : view.onboarding_end_text, width,
                 kColourBlack);
    if (!view.service_text.empty()) wrapped_text(view.service_text, width, kColourRed);
    vertical_gap(15);
    // The start button is hidden entirely during a lockout.
    if (!view.lockout && ui_button("Start onboarding mode", ImVec2(0, 0), 20)) {
        app_.local_network().service()->start_onboarding();
    }
}

// The key, label and countdown show in every non-off state. Below them come the offer list while
// onboarding is on, or otherwise the accepted offer if there is one.
void OnboardingScreen::draw_on(const lan::LanService::View& view, float width) {
    lan::LanService& service = *app_.local_network().service();
    ui_value_block("This device's key", view.fingerprint, width);
    ui_value_row("Label", view.onboarding_label, width, kColourBlack);
    ui_value_row("Time left", minutes_and_seconds(view.onboarding_seconds_left), width, kColourBlack);
    if (view.onboarding_state == lan::OnboardingState::on) {
        draw_waiting(view, width);
    } else if (view.accepted_offer) {
        draw_adding(view, *view.accepted_offer, width);
    }
    // The warning stays until Dismiss clears it in the service.
    if (view.abuse_warning) {
        vertical_gap(10);
        wrapped_text(std::to_string(view.attempt_count) + " devices tried to connect within a minute.", width,
                     kColourRed);
        wrapped_text(kHostileNetworkWarning, width, kColourRed);
        if (ui_button("Dismiss", ImVec2(0, 0), 20)) service.clear_abuse_warning();
    }
    vertical_gap(20);
    if (ui_button("End onboarding mode", ImVec2(0, 0), 20)) service.end_onboarding();
}

void OnboardingScreen::draw_waiting(const lan::LanService::View& view, float width) {
    lan::LanService& service = *app_.local_network().service();
    lan_heading("Waiting for a device");
    wrapped_text("On the other device, choose Join a device and pick the label " + view.onboarding_label +
                     ". Accept its key only when it matches the key that device shows.",
                 width, kColourBlack);
    // The wording follows the address count: one address reads "this device's address", more read
    // "one of this device's addresses".
    if (!view.onboarding_addresses.empty()) {
        vertical_gap(5);
        wrapped_text(std::string(view.onboarding_addresses.size() == 1
                                     ? "If the label is not listed there, enter this device's address instead: "
                                     : "If the label is not listed there, enter one of this device's addresses "
                                       "instead: ") +
                         joined(view.onboarding_addresses, ", "),
                     width, kColourBlack);
    }
    for (const lan::OfferStatus& offer : view.offers) {
        // The offer id scopes the Accept and Reject buttons, so each offer's buttons have distinct
        // ImGui ids.
        ImGui::PushID(offer.id.c_str());
        vertical_gap(10);
        // A closed offer stays listed but greyed, showing "Connection closed" in place of its
        // address.
        ImGui::BeginDisabled(offer.gone);
        ui_value_row(offer.name.empty() ? "A device" : lan::quote_name(offer.name).c_str(),
                     offer.gone ? "Connection closed" : offer.address, width, kColourBlack);
        ui_value_block("Its key", offer.fingerprint, width);
        const bool accept = ui_button("Accept", ImVec2(0, 0), 20);
        ImGui::SameLine();
        const bool reject = ui_button("Reject", ImVec2(0, 0), 20);
        ImGui::EndDisabled();
        // A closed offer's buttons do nothing, also when a click reaches them.
        if (!offer.gone && (accept || reject)) service.decide_offer(offer.id, accept);
        ImGui::PopID();
    }
}

void OnboardingScreen::draw_adding(const lan::LanService::View& view, const lan::OfferStatus& accepted, float width) {
    lan_heading("Adding " + lan::quote_name(accepted.name));
    ui_value_block("Its key", accepted.fingerprint, width);
    // The code shows with its tries left once the service has one; until then the screen waits for
    // the other device.
    if (!view.pairing_code.empty()) {
        wrapped_text("Enter this code on the other device:", width, kColourBlack);
        ImGui::PushFont(ui_font(UiFont::code));
        // The code is shown in the code font so its characters are told apart.
        ui_text_colored(view.pairing_code.view(), ImGui::GetColorU32(ImGuiCol_Text));
        ImGui::PopFont();
        dimmed_text(std::to_string(view.pairing_code_tries) + " attempts left with this code");
    } else {
        wrapped_text("Waiting for the passphrase on the other device...", width, kColourBlack);
    }
    // Earlier attempts are listed only when there are any.
    if (view.other_offers.empty()) return;
    lan_heading("Other connection attempts");
    for (const lan::OfferStatus& other : view.other_offers) {
        dimmed_text(format_local_time(other.offered_at) + "  " + lan::quote_name(other.name) + "  " + other.address);
    }
    // Ignored attempts are only counted, not listed.
    if (view.refused_count > 0) dimmed_text(std::to_string(view.refused_count) + " more ignored");
}

}  // namespace tamrelsafe
