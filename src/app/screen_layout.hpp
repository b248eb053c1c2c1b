// Layout shared by every screen: a centred column at most 900 px wide between the navigation
// bar and the bottom bars, and the small pieces the screens place their items with.
#pragma once

#include <imgui.h>

#include <string_view>

namespace tamrelsafe {

[[nodiscard]] float content_column_width();
[[nodiscard]] float content_column_left();
[[nodiscard]] float footer_height();  // the navigation bar's height and the bottom bars' margin
// Closes the content column that App::begin_content opened.
void end_content();
// Vertical space of some logical pixels.
void vertical_gap(float logical_pixels);
// Moves the keyboard focus to the next item when the flag is set, and clears it; true then.
bool take_focus(bool& flag);
[[nodiscard]] float text_width(const char* text);
// Which of a form's two buttons was clicked.
enum class FormButton { none, confirm, cancel };
// A button that confirms, disabled while busy, and on the same line one that cancels.
[[nodiscard]] FormButton confirm_and_cancel_buttons(const char* confirm, const char* cancel, bool busy);
// A heading in the 20 px font size.
void heading_text(const char* text);
// The text in the colour, wrapped at the width from the cursor.
void wrapped_text(std::string_view text, float width, ImU32 colour);
// A small turning spinner at the cursor, then the text on the same line.
void spinner_line(const char* text, double time_seconds);

// A card of the card lists (the edit log, an entry's history): the title band at the card's top,
// and the 1 px accent rule at rule_top under its content, which answers the next card's top.
void draw_card_title(ImDrawList* draw_list, float left, float width, float top, float title_height,
                     std::string_view title);
[[nodiscard]] float draw_card_rule(ImDrawList* draw_list, float left, float width, float rule_top);
// After the last card: the list's end at top, the wrap width of the list and the content column closed.
void end_card_list(float left, float top);

// The height of the notes fields, logical pixels.
inline constexpr float kNotesFieldHeight = 200;
// The window of a bar fixed over the content (the search row, the save bar).
inline constexpr ImGuiWindowFlags kBarWindowFlags =
    ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
    ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
    ImGuiWindowFlags_NoFocusOnAppearing;

}  // namespace tamrelsafe
