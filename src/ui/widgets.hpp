#pragma once
// The program's widgets on top of Dear ImGui, and the wipe of ImGui's text copies.
// Call inside a frame on the UI thread. Lengths are logical pixels, scaled with ui_scale
// inside; sizes passed in (widths, diameters, ImVec2 sizes) are already scaled by the caller.
// Colours are ImGui's packed form (see style.hpp). "Hand cursor" widgets ask for the hand
// cursor while hovered.

#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "secret_string.hpp"

namespace tamrelsafe {

// Flags of a passphrase field: hidden text, Enter returns true.
inline constexpr ImGuiInputTextFlags kPassphraseFieldFlags =
    ImGuiInputTextFlags_Password | ImGuiInputTextFlags_EnterReturnsTrue;

// Flags of a field that takes the ASCII digits 0 to 9 only (typed or pasted).
inline constexpr ImGuiInputTextFlags kDigitsOnlyFieldFlags =
    ImGuiInputTextFlags_CharsDecimal | ImGuiInputTextFlags_CallbackCharFilter;
// Where ui_tooltip puts its bubble.
enum class TooltipPlacement {
    above_left,   // above the item, left-aligned, pointer down
    below_left,   // below the item, left-aligned, pointer up
    above_right,  // above the item, right-aligned, pointer down at the right
    anywhere,     // where ImGui puts tooltips, no pointer
};

// Where the clickable widgets and the fields land, for tests that click them by their label:
// once installed, the observer is told each one's label (as passed, "##" part included) and
// screen rectangle as it is drawn. The shipped program installs none.
using ItemObserver = void (*)(const char* label, const ImVec2& min, const ImVec2& max);
void set_item_observer(ItemObserver observer);
// In the same way, the texts that the text widgets draw (value rows and blocks: label, then value).
using TextObserver = void (*)(std::string_view text);
void set_text_observer(TextObserver observer);

// Buttons. Each returns true when clicked.
bool ui_button(const char* label, const ImVec2& size, float horizontal_padding);  // white on blue, hand cursor
bool ui_large_button(const char* label, float width);  // as ui_button, 20 px padding all round
bool ui_primary_button(const char* label, const ImVec2& size, double time_seconds);  // pulsing call to action
bool ui_link_button(const char* label);                                              // text-only link
bool ui_round_button(const char* id, float diameter);                                // circular "+"
bool ui_menu_button(const char* id, float size);                                     // square with three bars
// A full-width selectable row whose highlight fades in over 0.2 s, the text sliding right.
bool ui_list_row(const char* id, std::string_view text, float width, bool rule_above, bool rule_below);
bool ui_checkbox(const char* label, bool* value);
bool ui_radio_button(const char* label, bool active);

// Text.
void ui_text(const char* text);
// Wrapped at the window's right edge unless a wrap position is already pushed.
void ui_text_colored(std::string_view text, ImU32 colour);
void ui_error_list(const std::vector<std::string>& errors);  // red, one per line
// Word-wrapped lines, each centred in the width; reserves (width, height of the lines).
void ui_text_centered(std::string_view text, float width, ImU32 colour);
// One line at a screen position, shortened with an ellipsis to the width; the cursor stays.
void ui_text_clipped(const ImVec2& position, float width, std::string_view text, ImU32 colour);
// Label left and value right on one line over a blue rule.
void ui_value_row(const char* label, std::string_view value, float width, ImU32 value_colour);
// Label line, then the value wrapped below it at 16 px, over a blue rule.
void ui_value_block(const char* label, std::string_view value, float width);

// The resize hook of a text field editing a SecretString in place: pass data(), capacity(),
// ImGuiInputTextFlags_CallbackResize, this hook and the string as user data. On a resize event
// it grows the string to the requested size and hands the new buffer and capacity back to the
// field. With kDigitsOnlyFieldFlags it also refuses every character but the digits 0 to 9
// (ImGui's decimal filter alone lets ". + - * /" through). It returns 0 but for a refused one.
int secret_input_callback(ImGuiInputTextCallbackData* callback_data);

// Text fields that edit a SecretString in place: its guarded buffer is the field's buffer and
// grows through secret_input_callback, so ImGui holds no copy of its own beyond the
// editing state that wipe_imgui_text_buffers clears. Flags are ImGui's named flags.
bool ui_secret_input(const char* label, SecretString& secret, float width, ImGuiInputTextFlags flags, const char* hint);
// Multi-line. Read-only fields (ImGuiInputTextFlags_ReadOnly) show the text word-wrapped to
// the field's width; editable ones scroll horizontally.
bool ui_secret_multiline(const char* label, SecretString& secret, const ImVec2& size, ImGuiInputTextFlags flags);
// True when the active item is `id` and this frame the user typed, pressed Backspace or
// Delete (with repeat), Ctrl+V or Ctrl+X. Call before drawing that (read-only) field.
[[nodiscard]] bool ui_edit_attempted(ImGuiID id);

// A help bubble for the item just drawn, once it has been hovered for 0.5 s (also when it is
// disabled).
void ui_tooltip(const char* text, TooltipPlacement placement);
// A bordered note under the rectangle (min, max), shown every frame it is called.
void ui_note_below(const char* window_id, std::string_view text, const ImVec2& min, const ImVec2& max);

// A white card with a soft shadow around the items drawn between the two calls. Cards do not
// nest.
void ui_begin_card(float width);
void ui_end_card();

// A quarter arc that turns once per second around `centre`.
void ui_spinner(const ImVec2& centre, float radius, double time_seconds);

// Overwrites with zeros every copy of typed text ImGui holds (the text field's working,
// revert and callback buffers, its undo record, the scratch text buffer, ImGui's own
// clipboard copy, the queue of typed characters) and ends any text editing: afterwards no
// field is active until one is clicked again. Call on lock, on every route change, when a
// task that takes a passphrase starts, and after sending a password.
void wipe_imgui_text_buffers();

}  // namespace tamrelsafe
