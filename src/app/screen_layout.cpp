/*
 * Places each screen's content in a horizontally centred column and supplies the small drawing
 * helpers the screens share: gaps, focus, headings, wrapped text, spinners, form buttons, and the
 * title band and rule of card lists. Widths come from the main viewport and are scaled with
 * ui_scale. end_content and end_card_list close a column that must already be open.
 */
#include "app/screen_layout.hpp"

#include <algorithm>
#include <cmath>

#include "ui/style.hpp"
#include "ui/widgets.hpp"

namespace tamrelsafe {
namespace {

constexpr float kMaximumColumnWidth = 900;
constexpr float kColumnShareOfWidth = 0.8f;

}  // namespace

float content_column_width() {
    const float width = ImGui::GetMainViewport()->Size.x;
    // The column takes 80% of the viewport, capped at the scaled 900. At scale 1, a 1000 px
    // viewport gives 800 and a 1600 px viewport gives 900.
    return std::floor(std::min(kColumnShareOfWidth * width, ui_scale(kMaximumColumnWidth)));
}

// Half of the width left over: a 1000 px viewport with an 800 px column gives 100.
float content_column_left() { return std::floor((ImGui::GetMainViewport()->Size.x - content_column_width()) / 2); }

float footer_height() { return ImGui::GetFontSize() + ui_scale(20); }

void end_content() {
    ImGui::EndGroup();
    vertical_gap(20);
    ImGui::EndChild();
}

void draw_card_title(ImDrawList* draw_list, float left, float width, float top, float title_height,
                     std::string_view title) {
    // The band is inset 10 px from the sides and the top, and it ends title_height plus 20 px
    // below the card's top. The title inside is placed 15 px in and clipped to the width minus 30.
    draw_list->AddRectFilled(ImVec2(left + ui_scale(10), top + ui_scale(10)),
                             ImVec2(left + width - ui_scale(10), top + ui_scale(20) + title_height),
                             kColourAccentLight);
    ImGui::PushFont(ui_font(UiFont::value));
    ui_text_clipped(ImVec2(left + ui_scale(15), top + ui_scale(15)), width - ui_scale(30), title, kColourWhite);
    ImGui::PopFont();
}

float draw_card_rule(ImDrawList* draw_list, float left, float width, float rule_top) {
    draw_list->AddRectFilled(ImVec2(left, rule_top), ImVec2(left + width, rule_top + ui_scale(1)), kColourAccent);
    // The next card starts 11 scaled pixels below the rule's top: the rule's 1 px height plus a 10
    // px gap.
    return rule_top + ui_scale(1) + ui_scale(10);
}

void end_card_list(float left, float top) {
    ImGui::PopTextWrapPos();
    ImGui::SetCursorScreenPos(ImVec2(left, top));
    // This empty item makes the window's content reach the list's end, so scrolling covers the
    // last card.
    ImGui::Dummy(ImVec2(0, 0));
    end_content();
}

void vertical_gap(float logical_pixels) { ImGui::Dummy(ImVec2(0, ui_scale(logical_pixels))); }

bool take_focus(bool& flag) {
    if (!flag) return false;
    ImGui::SetKeyboardFocusHere();
    flag = false;
    return true;
}

float text_width(const char* text) { return ImGui::CalcTextSize(text).x; }

FormButton confirm_and_cancel_buttons(const char* confirm, const char* cancel, bool busy) {
    ImGui::BeginDisabled(busy);
    const bool confirmed = ui_button(confirm, ImVec2(0, 0), 20);
    ImGui::EndDisabled();
    ImGui::SameLine();
    if (ui_button(cancel, ImVec2(0, 0), 20)) return FormButton::cancel;
    // Cancel is returned even while busy. A confirm click counts only when not busy, which also
    // guards the frame in which busy changes.
    return confirmed && !busy ? FormButton::confirm : FormButton::none;
}

void heading_text(const char* text) {
    ImGui::PushFont(ui_font(UiFont::heading));
    ui_text(text);
    ImGui::PopFont();
}

void wrapped_text(std::string_view text, float width, ImU32 colour) {
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
    ui_text_colored(text, colour);
    ImGui::PopTextWrapPos();
}

void spinner_line(const char* text, double time_seconds) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ui_spinner(ImVec2(at.x + ui_scale(8), at.y + ImGui::GetFontSize() / 2), ui_scale(6), time_seconds);
    ImGui::SetCursorScreenPos(ImVec2(at.x + ui_scale(25), at.y));
    ui_text(text);
}

}  // namespace tamrelsafe
