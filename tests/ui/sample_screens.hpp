/*
 * Draws two fixed sample screens from the widget kit so tests can render and compare them: an
 * unlock card with a passphrase field, an error, a checkbox and buttons, and an entry list with
 * buttons, a spinner, generated rows and value rows. draw_sample_screen picks one by the
 * SampleScreen value. Every function emits widgets and reads the display size, so it must run
 * between the start and end of an ImGui frame. The unlock screen keeps its passphrase and checkbox
 * in function-local statics, so their state lasts across frames and across tests in one process.
 */
#pragma once
// Two screens built from the widget kit, in the shape of the program's own: the unlock card
// and the entry list. Drawn inside HeadlessUi::frame; sizes follow the display.

#include <cstdio>

#include <imgui.h>

#include "secret_string.hpp"
#include "ui/style.hpp"
#include "ui/widgets.hpp"

namespace tamrelsafe::test {

enum class SampleScreen { unlock, entry_list };

inline void draw_unlock_screen(double time_seconds) {
    // Static, so text typed in one frame is still there in the next; it is never cleared here.
    static SecretString passphrase;
    static bool show_passphrase = true;
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    // The card leaves a 20-unit margin each side but is capped at 400 units: a 320-wide display at
    // scale 1 gives min(280, 400) = 280, placed at x = floor(40 / 2) = 20.
    const float card_width = std::min(display.x - ui_scale(40), ui_scale(400));
    ImGui::SetCursorScreenPos(ImVec2(std::floor((display.x - card_width) / 2), ui_scale(12)));
    ui_begin_card(card_width);
    ImGui::PushFont(ui_font(UiFont::heading));
    ui_text_centered("Unlock", ImGui::CalcItemWidth(), kColourBlack);
    ImGui::PopFont();
    ui_secret_input("##passphrase", passphrase, ImGui::CalcItemWidth(), kPassphraseFieldFlags, "Passphrase");
    ui_error_list({"Wrong passphrase."});
    ui_checkbox("Show passphrase", &show_passphrase);
    ui_primary_button("Unlock", ImVec2(ImGui::CalcItemWidth(), 0), time_seconds);
    ui_link_button("Create a new database");
    ui_end_card();
}

inline void draw_entry_list_screen(double time_seconds, int rows) {
    const float width = ImGui::GetIO().DisplaySize.x;
    ui_menu_button("##menu", ui_scale(40));
    ImGui::SameLine();
    ui_round_button("##add", ui_scale(40));
    ui_spinner(ImVec2(ui_scale(130), ui_scale(20)), ui_scale(12), time_seconds);
    const char* names[] = {"bank.example", "mail.example.org", "Ωmega forum", "Почта",
                           "a name far too long to fit the row of a narrow window"};
    char name[96];
    for (int row = 0; row < rows; ++row) {
        // All rows share the label "##row", so the pushed row index is what keeps their IDs apart.
        ImGui::PushID(row);
        // The first five rows show the names as they are; later rows reuse them in turn with the
        // row number added, so row 7 reads "Ωmega forum 7". Names longer than the 96-byte buffer
        // are cut.
        std::snprintf(name, sizeof name, row < 5 ? "%s" : "%s %d", names[row % 5], row);
        ui_list_row("##row", name, width, row == 0, true);
        ImGui::PopID();
    }
    ui_value_row("Username", "alice@example.org", width, kColourAccentDark);
    ui_value_block("Notes", "Two lines of notes that wrap in the block below the label.", width);
}

inline void draw_sample_screen(SampleScreen screen, double time_seconds, int list_rows) {
    if (screen == SampleScreen::unlock) {
        draw_unlock_screen(time_seconds);
    } else {
        draw_entry_list_screen(time_seconds, list_rows);
    }
}

}  // namespace tamrelsafe::test
