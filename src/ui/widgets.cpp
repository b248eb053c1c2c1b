/*
 * Draws the project's widgets on top of Dear ImGui: buttons, list rows, text layouts,
 * secret-holding text fields, tooltips, notes, cards and a spinner, sized through ui_scale and
 * coloured from style.hpp. Widgets report their rectangle to an optional item observer and their
 * text to an optional text observer; both are set with set_item_observer and set_text_observer.
 * Animated widgets call note_animation so the main loop keeps drawing. Text fields edit a
 * SecretString's buffer in place and grow it through secret_input_callback.
 * wipe_imgui_text_buffers zeroes the copies of typed text that ImGui and this file keep.
 * File-scope state is shared across calls on the UI thread.
 */
#include "ui/widgets.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <numbers>

#include <imgui_internal.h>
#include <sodium.h>

#include "ui/style.hpp"

namespace tamrelsafe {
namespace {

// How long an item must stay hovered before ui_tooltip shows anything.
constexpr float kHoverDelaySeconds = 0.5f;
// Time for a list row's highlight level to travel the whole way from 0 to 1 or back.
constexpr float kRowFadeSeconds = 0.2f;
// ui_primary_button runs one full pulse every half second.
constexpr double kPulsePeriodSeconds = 0.5;
constexpr float kTooltipWrapWidth = 240.0f;
// Alpha of the topmost shadow row under a card; lower rows fade from it.
constexpr float kShadowOpacity = 0.3f;

// Card origin, saved by ui_begin_card for ui_end_card.
struct CardFrame {
    ImVec2 origin{0, 0};
    float width = 0;
};
// Holds only one card: calling ui_begin_card again before ui_end_card overwrites the saved origin
// and width.
CardFrame card;

// The project's own hover timer: how long the item that ui_tooltip last saw hovered has been
// hovered without a break.
struct HoverTimer {
    ImGuiID item = 0;
    int last_frame = -1;
    float seconds = 0;
};
// Shared by every tooltip; only one item is timed at a time.
HoverTimer hover_timer;

// The word-wrapped copy of a read-only multi-line field's text; wiped with ImGui's buffers.
SecretString wrapped_display_text;

void hand_cursor_when_hovered() {
    if (ImGui::IsItemHovered()) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    }
}

// Null means nothing is reported; set_item_observer replaces it.
ItemObserver item_observer = nullptr;

// Tells the observer, if any, where the last item landed.
void note_item(const char* label) {
    if (item_observer != nullptr) {
        item_observer(label, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    }
}

TextObserver text_observer = nullptr;

void note_text(std::string_view text) {
    if (text_observer != nullptr) {
        text_observer(text);
    }
}

// Hovered, or keyboard-focused while the navigation highlight is shown.
bool highlighted(bool hovered) { return hovered || (ImGui::IsItemFocused() && !GImGui->NavDisableHighlight); }

// Gives ImGui an end pointer, so the text need not be null-terminated.
const char* end_of(std::string_view text) { return text.data() + text.size(); }

float line_height() { return ImGui::GetTextLineHeight(); }

// Draws one line and cuts it with an ellipsis at right. The text colour is pushed because
// RenderTextEllipsis takes it from the style.
void draw_text_with_ellipsis(ImDrawList* draw_list, const ImVec2& position, float right, std::string_view text,
                             ImU32 colour) {
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    ImGui::RenderTextEllipsis(draw_list, position, ImVec2(right, position.y + line_height()), right, right, text.data(),
                              end_of(text), nullptr);
    ImGui::PopStyleColor();
}

// Mixes each channel, alpha included, linearly: amount 0 gives from, 1 gives to, and 0.5 the
// midpoint.
ImU32 mix_colours(ImU32 from, ImU32 to, float amount) {
    const ImVec4 start = ImGui::ColorConvertU32ToFloat4(from);
    const ImVec4 end = ImGui::ColorConvertU32ToFloat4(to);
    return ImGui::ColorConvertFloat4ToU32(
        ImVec4(start.x + (end.x - start.x) * amount, start.y + (end.y - start.y) * amount,
               start.z + (end.z - start.z) * amount, start.w + (end.w - start.w) * amount));
}

// Length in bytes of the UTF-8 character at text (at least 1).
int character_bytes(const char* text, const char* text_end) {
    unsigned int character = 0;
    // The max keeps a zero count from stalling callers that advance by this length.
    return std::max(1, ImTextCharFromUtf8(&character, text, text_end));
}

// End of the line that starts at `position`: the word-wrap position for the width, never past
// a line break (ImGui's wrap search runs on across them), and at least one character unless
// the line is empty.
const char* wrapped_line_end(const ImFont& font, float scale, const char* position, const char* text_end, float width) {
    // Finds the first line break from position; a null result means the text has none.
    const auto* line_break =
        static_cast<const char*>(std::memchr(position, '\n', static_cast<std::size_t>(text_end - position)));
    const char* limit = line_break != nullptr ? line_break : text_end;
    // An empty line ends where it starts; the caller then steps over the break.
    if (position == limit) {
        return position;
    }
    const char* wrap = font.CalcWordWrapPositionA(scale, position, limit, width);
    // When the wrap search returns position itself, one whole UTF-8 character is taken instead, so
    // every line advances.
    return wrap == position ? position + character_bytes(position, limit) : wrap;
}

// The characters trimmed from line ends and skipped between lines by ui_text_centered.
bool is_line_gap(char character) { return character == ' ' || character == '\n'; }

// Places the next tooltip for the item just drawn.
void place_tooltip(TooltipPlacement placement) {
    // Must follow the item it belongs to. The pivot chooses the tooltip corner placed at the
    // point. For above_left, pivot (0, 1) puts the bottom-left corner gap pixels above the item's
    // top-left.
    const ImVec2 item_min = ImGui::GetItemRectMin();
    const ImVec2 item_max = ImGui::GetItemRectMax();
    const float gap = ui_scale(15);
    switch (placement) {
        case TooltipPlacement::above_left:
            ImGui::SetNextWindowPos(ImVec2(item_min.x, item_min.y - gap), ImGuiCond_Always, ImVec2(0, 1));
            break;
        case TooltipPlacement::below_left:
            ImGui::SetNextWindowPos(ImVec2(item_min.x, item_max.y + gap), ImGuiCond_Always, ImVec2(0, 0));
            break;
        case TooltipPlacement::above_right:
            ImGui::SetNextWindowPos(ImVec2(item_max.x, item_min.y - gap), ImGuiCond_Always, ImVec2(1, 1));
            break;
        case TooltipPlacement::anywhere:
            break;
    }
}

// Must run while the tooltip window is current, since it reads that window's position. The
// triangle goes on the foreground list because it lies outside the tooltip's rectangle. Example at
// scale 1: for below_left with the tooltip at x 100, the base spans 120 to 140 on the top edge and
// the tip is at 130, 10 px above.
void draw_tooltip_pointer(TooltipPlacement placement) {
    const ImVec2 position = ImGui::GetWindowPos();
    const ImVec2 size = ImGui::GetWindowSize();
    const float x = position.x;
    const float y = position.y;
    const float bottom = y + size.y;
    const float right = x + size.x;
    ImDrawList* draw_list = ImGui::GetForegroundDrawList();
    switch (placement) {
        case TooltipPlacement::below_left:
            draw_list->AddTriangleFilled(ImVec2(x + ui_scale(20), y), ImVec2(x + ui_scale(30), y - ui_scale(10)),
                                         ImVec2(x + ui_scale(40), y), kColourAccent);
            break;
        case TooltipPlacement::above_left:
            draw_list->AddTriangleFilled(ImVec2(x + ui_scale(20), bottom), ImVec2(x + ui_scale(40), bottom),
                                         ImVec2(x + ui_scale(30), bottom + ui_scale(10)), kColourAccent);
            break;
        case TooltipPlacement::above_right:
            draw_list->AddTriangleFilled(ImVec2(right - ui_scale(27), bottom), ImVec2(right - ui_scale(7), bottom),
                                         ImVec2(right - ui_scale(17), bottom + ui_scale(10)), kColourAccent);
            break;
        case TooltipPlacement::anywhere:
            break;
    }
}

// Advances the hover timer for the item just drawn; true once it has been hovered long enough.
bool hovered_long_enough() {
    // Not hovered: the timer is left alone, and a later hover restarts it because last_frame then
    // lags.
    if (!ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
        return false;
    }
    const ImGuiContext& context = *GImGui;
    ImGuiID item = ImGui::GetItemID();
    if (item == 0) {  // text and other items without an id: tell them apart by their place
        const ImRect rect = context.LastItemData.Rect;
        // Two id-less items with the same rectangle share one timer.
        item = ImHashData(&rect, sizeof rect);
    }
    const int frame = context.FrameCount;
    // A different item, or a gap of more than one frame, restarts at zero. If last seen in frame
    // 10 and now is frame 12, the timer restarts.
    if (item != hover_timer.item || hover_timer.last_frame < frame - 1) {
        hover_timer = HoverTimer{item, frame, 0};
    } else if (hover_timer.last_frame != frame) {
        hover_timer.seconds += context.IO.DeltaTime;
        hover_timer.last_frame = frame;
    }
    // At a steady 0.02 s per frame, the first hovered frame starts at 0 and the threshold is
    // reached after about 26 frames.
    return hover_timer.seconds >= kHoverDelaySeconds;
}

// Writes the text into wrapped_display_text with a line break at every wrap position for the
// width, in the current font.
void wrap_into_display_text(std::string_view text, float wrap_width) {
    ImFont* font = ImGui::GetFont();
    // CalcWordWrapPositionA takes a scale relative to the font's baked size, not a pixel size.
    const float scale = ImGui::GetFontSize() / font->FontSize;
    // Each wrap adds at most one byte (a space becomes the break, or a break is inserted).
    wrapped_display_text.reserve(text.size() * 2 + 1);
    // Writes straight into the SecretString's buffer rather than appending.
    char* out = wrapped_display_text.data();
    const char* position = text.data();
    const char* text_end = end_of(text);
    while (position < text_end) {
        const char* wrap = wrapped_line_end(*font, scale, position, text_end, wrap_width);
        std::copy(position, wrap, out);
        out += wrap - position;
        position = wrap;
        // Breaks go only between lines, so no trailing newline is added.
        if (position < text_end) {
            if (*position == ' ' || *position == '\n') {
                ++position;  // the break takes the place of the gap
            }
            *out++ = '\n';
        }
    }
    // Zero-fills the rest of the capacity. This terminates the string and clears what longer
    // earlier text left behind.
    std::fill(out, wrapped_display_text.data() + wrapped_display_text.capacity(), '\0');
}

// An ImVector with no storage has null Data.
void wipe_vector_bytes(void* data, std::size_t bytes) {
    if (data != nullptr) {
        sodium_memzero(data, bytes);
    }
}

template <typename Element>
void wipe_and_release(ImVector<Element>& vector) {
    // Wipes the whole capacity, not just Size, because slots past Size may still hold earlier
    // text. clear then releases the storage.
    wipe_vector_bytes(vector.Data, static_cast<std::size_t>(vector.Capacity) * sizeof(Element));
    vector.clear();
}

}  // namespace

void set_item_observer(ItemObserver observer) { item_observer = observer; }

void set_text_observer(TextObserver observer) { text_observer = observer; }

namespace {

// White on blue, square, hand cursor.
bool plain_button(const char* label, const ImVec2& size, const ImVec2& padding) {
    // Three style vars and one colour are pushed; the pops after Button must match those counts.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, padding);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
    ImGui::PushStyleColor(ImGuiCol_Text, kColourWhite);
    const bool clicked = ImGui::Button(label, size);
    // Called straight after Button, so the item rectangle is this button's.
    note_item(label);
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(3);
    hand_cursor_when_hovered();
    return clicked;
}

}  // namespace

bool ui_button(const char* label, const ImVec2& size, float horizontal_padding) {
    // Vertical padding is fixed at 10 logical px; only the horizontal padding varies.
    return plain_button(label, size, ImVec2(ui_scale(horizontal_padding), ui_scale(10)));
}

bool ui_large_button(const char* label, float width) {
    return plain_button(label, ImVec2(width, 0), ImVec2(ui_scale(20), ui_scale(20)));
}

bool ui_primary_button(const char* label, const ImVec2& size, double time_seconds) {
    // Called every frame because the pulse never stops changing.
    note_animation();
    // phase runs from 0 up to 1 in each half second. pulse is the smoothstep 3p²−2p³: at t = 1.125
    // s, fmod gives 0.125, phase 0.25 and pulse 0.15625.
    const auto phase = static_cast<float>(std::fmod(time_seconds, kPulsePeriodSeconds) * 2.0);
    const float pulse = (3.0f - 2.0f * phase) * phase * phase;
    ImGui::PushStyleColor(ImGuiCol_Button, mix_colours(kColourAccent, kColourAccentDark, pulse));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, kColourAccentDark);
    const bool clicked = ui_button(label, size, 20);
    ImGui::PopStyleColor(2);
    const float glow = pulse * ui_scale(5);
    // Below half a pixel no glow is drawn. The rectangle grows by half the stroke so the stroke's
    // inner edge sits at the button.
    if (glow > 0.5f) {
        const ImVec2 item_min = ImGui::GetItemRectMin();
        const ImVec2 item_max = ImGui::GetItemRectMax();
        const float half = glow / 2;
        ImGui::GetWindowDrawList()->AddRect(ImVec2(item_min.x - half, item_min.y - half),
                                            ImVec2(item_max.x + half, item_max.y + half), kColourAccentLight, 0.0f, 0,
                                            glow);
    }
    return clicked;
}

bool ui_link_button(const char* label) {
    const ImVec2 position = ImGui::GetCursorScreenPos();
    const ImVec2 text_size = ImGui::CalcTextSize(label, nullptr, true);
    // The hit area is 10 logical px taller than the text, and the text is drawn 5 px down so it
    // sits in the middle.
    const bool clicked = ImGui::InvisibleButton(label, ImVec2(text_size.x, text_size.y + ui_scale(10)));
    note_item(label);
    const ImU32 colour = highlighted(ImGui::IsItemHovered()) ? kColourAccentDark : kColourAccent;
    ImGui::GetWindowDrawList()->AddText(ImVec2(position.x, position.y + ui_scale(5)), colour, label,
                                        ImGui::FindRenderedTextEnd(label));
    hand_cursor_when_hovered();
    return clicked;
}

bool ui_list_row(const char* id, std::string_view text, float width, bool rule_above, bool rule_below) {
    const ImVec2 position = ImGui::GetCursorScreenPos();
    const ImVec2 size(width, ui_scale(40) + line_height());
    const bool clicked = ImGui::InvisibleButton(id, size);
    note_item(id);
    note_text(text);
    if (!ImGui::IsItemVisible()) {
        // Clicks still count while the row is scrolled away; only the drawing is skipped.
        return clicked;  // scrolled out of view: nothing to draw
    }
    const bool lit = highlighted(ImGui::IsItemHovered());

    // The highlight level is kept per row id in the window's storage and starts at 0. Each frame
    // it moves toward the target by DeltaTime/0.2, so at 0.05 s per frame it takes four frames
    // from 0 to 1.
    float& level = *ImGui::GetStateStorage()->GetFloatRef(ImGui::GetItemID(), 0.0f);
    const float target = lit ? 1.0f : 0.0f;
    const float step = ImGui::GetIO().DeltaTime / kRowFadeSeconds;
    level = level < target ? std::min(target, level + step) : std::max(target, level - step);
    if (level != target) {
        note_animation();
    }

    ImDrawList* draw_list = ImGui::GetWindowDrawList();
    const ImVec2 bottom_right(position.x + size.x, position.y + size.y);
    // The blue fill switches at once; only the text offset fades.
    if (lit) {
        draw_list->AddRectFilled(position, bottom_right, kColourAccent);
    }
    const float rule = ui_scale(1);
    if (rule_above) {
        draw_list->AddRectFilled(position, ImVec2(bottom_right.x, position.y + rule), kColourAccent);
    }
    if (rule_below) {
        draw_list->AddRectFilled(ImVec2(position.x, bottom_right.y - rule), bottom_right, kColourAccent);
    }
    // The text slides right by up to 20 logical px as the level goes from 0 to 1.
    draw_text_with_ellipsis(draw_list, ImVec2(position.x + level * ui_scale(20), position.y + ui_scale(20)),
                            bottom_right.x, text, lit ? kColourWhite : kColourBlack);
    hand_cursor_when_hovered();
    return clicked;
}

bool ui_checkbox(const char* label, bool* value) {
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ui_scale(3), ui_scale(3)));
    const bool changed = ImGui::Checkbox(label, value);
    note_item(label);
    ImGui::PopStyleVar();
    hand_cursor_when_hovered();
    return changed;
}

bool ui_radio_button(const char* label, bool active) {
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ui_scale(3), ui_scale(3)));
    const bool clicked = ImGui::RadioButton(label, active);
    note_item(label);
    ImGui::PopStyleVar();
    hand_cursor_when_hovered();
    return clicked;
}

void ui_text(const char* text) {
    ImGui::TextUnformatted(text);
    note_text(text);
}

void ui_text_colored(std::string_view text, ImU32 colour) {
    note_text(text);
    // A negative wrap position means none is set. Only then is wrapping at the window's right edge
    // pushed, so a caller's own wrap position is kept.
    const bool wrap_here = GImGui->CurrentWindow->DC.TextWrapPos < 0.0f;
    if (wrap_here) {
        ImGui::PushTextWrapPos(0.0f);
    }
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    ImGui::TextUnformatted(text.data(), end_of(text));
    ImGui::PopStyleColor();
    if (wrap_here) {
        ImGui::PopTextWrapPos();
    }
}

void ui_error_list(const std::vector<std::string>& errors) {
    for (const std::string& error : errors) {
        ui_text_colored(error, kColourRed);
    }
}

// Each wrapped line is centred within width and floored to a whole pixel. For width 300 and a
// 121-pixel line, the offset is floor(89.5) = 89. The Dummy reserves the height drawn, which is
// zero for empty text.
void ui_text_centered(std::string_view text, float width, ImU32 colour) {
    note_text(text);
    ImFont* font = ImGui::GetFont();
    const float font_size = ImGui::GetFontSize();
    const float scale = font_size / font->FontSize;
    ImDrawList* draw_list = ImGui::GetWindowDrawList();
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    float y = origin.y;
    const char* position = text.data();
    const char* text_end = end_of(text);
    while (position < text_end) {
        const char* wrap = wrapped_line_end(*font, scale, position, text_end, width);
        const char* line_end = wrap;
        while (line_end > position && is_line_gap(line_end[-1])) {
            --line_end;  // blanks before the wrap do not count towards the centring
        }
        const float line_width = font->CalcTextSizeA(font_size, FLT_MAX, 0.0f, position, line_end).x;
        draw_list->AddText(font, font_size, ImVec2(origin.x + std::floor((width - line_width) / 2), y), colour,
                           position, line_end);
        y += line_height();
        position = wrap;
        // Skips every space and line break after the wrap, so "a\n\nb" gives two lines with no
        // blank line between them.
        while (position < text_end && is_line_gap(*position)) {
            ++position;
        }
    }
    ImGui::Dummy(ImVec2(width, y - origin.y));
}

void ui_text_clipped(const ImVec2& position, float width, std::string_view text, ImU32 colour) {
    draw_text_with_ellipsis(ImGui::GetWindowDrawList(), position, position.x + width, text, colour);
}

void ui_value_row(const char* label, std::string_view value, float width, ImU32 value_colour) {
    note_text(label);
    note_text(value);
    const ImVec2 position = ImGui::GetCursorScreenPos();
    // Layout: 10 px margins at both ends and a 20 px gap between label and value. available is
    // width minus 40 logical px.
    const float inner_width = width - ui_scale(20);
    const float available = inner_width - ui_scale(20);
    const float value_width = ImGui::CalcTextSize(value.data(), end_of(value)).x;
    // When room is short, the value keeps at most half the inner width, and the label gets the
    // rest. At scale 1 and width 400, a 250-pixel value leaves label_room 360 − 190 = 170.
    const float label_room = std::max(0.0f, available - std::min(inner_width / 2, value_width));
    const float label_width = std::min(label_room, ImGui::CalcTextSize(label).x);
    ImDrawList* draw_list = ImGui::GetWindowDrawList();
    const float text_y = position.y + ui_scale(10);
    const float label_x = position.x + ui_scale(10);
    draw_text_with_ellipsis(draw_list, ImVec2(label_x, text_y), label_x + label_room, label, kColourBlack);

    // The value then takes what the label did not use. With the example above and a 100-pixel
    // label, the value fits whole and starts at 390 − 250 = 140.
    const float value_room = std::max(0.0f, available - label_width);
    const float value_right = position.x + width - ui_scale(10);
    const float value_x = value_right - std::min(value_width, value_room);
    draw_text_with_ellipsis(draw_list, ImVec2(value_x, text_y), value_right, value, value_colour);

    const float height = ui_scale(20) + line_height();
    draw_list->AddRectFilled(ImVec2(position.x, position.y + height - ui_scale(1)),
                             ImVec2(position.x + width, position.y + height), kColourAccent);
    ImGui::Dummy(ImVec2(width, height));
}

void ui_value_block(const char* label, std::string_view value, float width) {
    note_text(label);
    note_text(value);
    const ImVec2 position = ImGui::GetCursorScreenPos();
    ImDrawList* draw_list = ImGui::GetWindowDrawList();
    draw_text_with_ellipsis(draw_list, ImVec2(position.x + ui_scale(10), position.y + ui_scale(10)),
                            position.x + width - ui_scale(10), label, kColourBlack);

    ImFont* value_font = ui_font(UiFont::value);
    const float wrap_width = width - ui_scale(20);
    // Measured with the same wrap width as AddText below, so the reserved height matches the
    // wrapped lines.
    const float value_height =
        value_font->CalcTextSizeA(value_font->FontSize, FLT_MAX, wrap_width, value.data(), end_of(value)).y;
    draw_list->AddText(value_font, value_font->FontSize,
                       ImVec2(position.x + ui_scale(10), position.y + ui_scale(10) + line_height() + ui_scale(5)),
                       kColourBlack, value.data(), end_of(value), wrap_width);

    // 10 px above the label, 5 px between label and value, 10 px below, with the 1 px rule in the
    // last pixel row.
    const float height = ui_scale(5) + ui_scale(10) + line_height() + value_height + ui_scale(10);
    draw_list->AddRectFilled(ImVec2(position.x, position.y + height - ui_scale(1)),
                             ImVec2(position.x + width, position.y + height), kColourAccent);
    ImGui::Dummy(ImVec2(width, height));
}

// On resize, ImGui asks for BufSize bytes. The SecretString is grown to at least that, and its
// real buffer and capacity are handed back. With CharsDecimal set, a character-filter event keeps
// only 0 to 9, and returning 1 drops the character.
int secret_input_callback(ImGuiInputTextCallbackData* callback_data) {
    if (callback_data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
        auto* secret = static_cast<SecretString*>(callback_data->UserData);
        secret->reserve(static_cast<std::size_t>(callback_data->BufSize));
        callback_data->Buf = secret->data();
        callback_data->BufSize = static_cast<int>(secret->capacity());
    }
    if (callback_data->EventFlag == ImGuiInputTextFlags_CallbackCharFilter &&
        (callback_data->Flags & ImGuiInputTextFlags_CharsDecimal) != 0) {
        const ImWchar typed = callback_data->EventChar;
        return typed >= '0' && typed <= '9' ? 0 : 1;
    }
    return 0;
}

bool ui_secret_input(const char* label, SecretString& secret, float width, ImGuiInputTextFlags flags,
                     const char* hint) {
    ImGui::SetNextItemWidth(width);
    // ImGui edits this buffer in place and gets the full capacity, not just the text length.
    char* buffer = secret.data();
    const std::size_t capacity = secret.capacity();
    const bool entered =
        ImGui::InputTextWithHint(label, hint != nullptr ? hint : "", buffer, capacity,
                                 flags | ImGuiInputTextFlags_CallbackResize, &secret_input_callback, &secret);
    note_item(label);
    return entered;
}

bool ui_secret_multiline(const char* label, SecretString& secret, const ImVec2& size, ImGuiInputTextFlags flags) {
    if ((flags & ImGuiInputTextFlags_ReadOnly) == 0) {
        char* buffer = secret.data();
        const std::size_t capacity = secret.capacity();
        const bool edited = ImGui::InputTextMultiline(
            label, buffer, capacity, size, flags | ImGuiInputTextFlags_CallbackResize, &secret_input_callback, &secret);
        note_item(label);
        return edited;
    }
    // ImGui has no word wrap in text fields: show a copy with the line breaks put in.
    const ImGuiStyle& style = ImGui::GetStyle();
    const float field_width = ImGui::CalcItemSize(size, ImGui::CalcItemWidth(), 0.0f).x;
    // The wrap width leaves out both frame paddings and the scrollbar, so the wrapped lines fit
    // the visible area.
    wrap_into_display_text(secret.view(), field_width - style.FramePadding.x * 2 - style.ScrollbarSize);
    const bool edited =
        ImGui::InputTextMultiline(label, wrapped_display_text.data(), wrapped_display_text.capacity(), size, flags);
    note_item(label);
    return edited;
}

// True only for the active item with a nonzero id when this frame has typed characters, Backspace
// or Delete (including repeats), or Ctrl+V or Ctrl+X.
bool ui_edit_attempted(ImGuiID id) {
    if (ImGui::GetActiveID() != id || id == 0) {
        return false;
    }
    const ImGuiIO& io = ImGui::GetIO();
    const auto pressed = [](ImGuiKey key) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), true); };
    return !io.InputQueueCharacters.empty() || pressed(ImGuiKey_Backspace) || pressed(ImGuiKey_Delete) ||
           (io.KeyCtrl && (pressed(ImGuiKey_V) || pressed(ImGuiKey_X)));
}

void ui_tooltip(const char* text, TooltipPlacement placement) {
    // Must be called right after the item it describes, because the hover timer and placement read
    // the last item.
    if (!hovered_long_enough()) {
        return;
    }
    place_tooltip(placement);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(ui_scale(15), ui_scale(15)));
    ImGui::PushStyleColor(ImGuiCol_Border, kColourAccent);
    ImGui::BeginTooltip();
    // Wraps 240 logical px to the right of the tooltip's text start.
    ImGui::PushTextWrapPos(ImGui::GetCursorPos().x + ui_scale(kTooltipWrapWidth));
    ImGui::TextUnformatted(text);
    ImGui::PopTextWrapPos();
    // Drawn before EndTooltip while the tooltip window is still current.
    draw_tooltip_pointer(placement);
    ImGui::EndTooltip();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
}

void ui_note_below(const char* window_id, std::string_view text, const ImVec2& min, const ImVec2& max) {
    constexpr ImGuiWindowFlags kNoteFlags =
        ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
        ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
        ImGuiWindowFlags_NoMouseInputs | ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav;
    // Puts the note 15 logical px below the given rectangle, left-aligned with it. The flags keep
    // it out of mouse input, focus and navigation.
    ImGui::SetNextWindowPos(ImVec2(min.x, max.y + ui_scale(15)), ImGuiCond_Always, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(ui_scale(15), ui_scale(15)));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, ui_scale(10));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, ui_scale(1));
    ImGui::PushStyleColor(ImGuiCol_Border, kColourAccent);
    if (ImGui::Begin(window_id, nullptr, kNoteFlags)) {
        // The wrap width is the rectangle's width, but never less than 200 logical px.
        ImGui::PushTextWrapPos(ImGui::GetCursorPos().x + std::max(max.x - min.x, ui_scale(200)));
        ImGui::TextUnformatted(text.data(), end_of(text));
        ImGui::PopTextWrapPos();
    }
    // ImGui requires End whether or not Begin returned true.
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(3);
}

bool ui_round_button(const char* id, float diameter) {
    const ImVec2 position = ImGui::GetCursorScreenPos();
    const bool clicked = ImGui::InvisibleButton(id, ImVec2(diameter, diameter));
    note_item(id);
    const ImU32 fill = highlighted(ImGui::IsItemHovered()) ? kColourAccentDark : kColourAccent;
    const float radius = diameter / 2;
    const ImVec2 centre(position.x + radius, position.y + radius);
    ImDrawList* draw_list = ImGui::GetWindowDrawList();
    draw_list->AddCircleFilled(centre, radius, fill);
    // The outline is inset by half a pixel so its 1 px stroke stays inside the filled circle.
    draw_list->AddCircle(centre, radius - ui_scale(0.5f), kColourWhite, 0, ui_scale(1));
    ImFont* plus_font = ui_font(UiFont::plus_sign);
    const ImVec2 plus_size = plus_font->CalcTextSizeA(plus_font->FontSize, FLT_MAX, 0.0f, "+");
    // The plus is centred on the circle and floored to whole pixels so it renders sharply.
    draw_list->AddText(plus_font, plus_font->FontSize,
                       ImVec2(std::floor(centre.x - plus_size.x / 2), std::floor(centre.y - plus_size.y / 2)),
                       kColourWhite, "+");
    hand_cursor_when_hovered();
    return clicked;
}

bool ui_menu_button(const char* id, float size) {
    const ImVec2 position = ImGui::GetCursorScreenPos();
    const bool clicked = ImGui::InvisibleButton(id, ImVec2(size, size));
    note_item(id);
    const ImU32 fill = highlighted(ImGui::IsItemHovered()) ? kColourAccentDark : kColourAccent;
    ImDrawList* draw_list = ImGui::GetWindowDrawList();
    draw_list->AddRectFilled(position, ImVec2(position.x + size, position.y + size), fill);
    const ImVec2 centre(position.x + size / 2, position.y + size / 2);
    // Three white bars 20 logical px wide and 2 tall, centred at −7, 0 and +7 px from the middle.
    for (int bar = -1; bar <= 1; ++bar) {
        const float top = std::floor(centre.y + ui_scale(7) * static_cast<float>(bar) - ui_scale(1));
        draw_list->AddRectFilled(ImVec2(std::floor(centre.x - ui_scale(10)), top),
                                 ImVec2(std::floor(centre.x + ui_scale(10)), top + ui_scale(2)), kColourWhite);
    }
    hand_cursor_when_hovered();
    return clicked;
}

// Splits the draw list so content goes on channel 1 while ui_end_card later draws the card
// background on channel 0. The white rectangle then lies under content whose height is known only
// at the end. Must be paired with ui_end_card. Items are 40 px narrower for 20 px padding on each
// side.
void ui_begin_card(float width) {
    card = CardFrame{ImGui::GetCursorScreenPos(), width};
    ImDrawList* draw_list = ImGui::GetWindowDrawList();
    draw_list->ChannelsSplit(2);
    draw_list->ChannelsSetCurrent(1);
    ImGui::SetCursorScreenPos(ImVec2(card.origin.x + ui_scale(20), card.origin.y + ui_scale(20)));
    ImGui::BeginGroup();
    ImGui::PushItemWidth(width - ui_scale(40));
}

void ui_end_card() {
    ImGui::PopItemWidth();
    ImGui::EndGroup();
    // The card ends 20 logical px below the group's last content.
    const float bottom = ImGui::GetItemRectMax().y + ui_scale(20);
    ImDrawList* draw_list = ImGui::GetWindowDrawList();
    draw_list->ChannelsSetCurrent(0);
    // There are int(8 × scale) shadow rows, each with alpha 0.3 × fade². At scale 1, row 0 is 0.3,
    // row 4 is 0.075 and row 7 about 0.005, inset 2 px from each side.
    const int shadow_rows = static_cast<int>(ui_scale(8));
    for (int row = 0; row < shadow_rows; ++row) {
        const float fade = 1.0f - static_cast<float>(row) / static_cast<float>(shadow_rows);
        const ImU32 colour = ImGui::ColorConvertFloat4ToU32(ImVec4(0, 0, 0, kShadowOpacity * fade * fade));
        const float y = bottom + static_cast<float>(row);
        draw_list->AddRectFilled(ImVec2(card.origin.x + ui_scale(2), y),
                                 ImVec2(card.origin.x + card.width - ui_scale(2), y + 1), colour);
    }
    draw_list->AddRectFilled(card.origin, ImVec2(card.origin.x + card.width, bottom), kColourWhite);
    // Merging puts channel 0, with the shadow and card background, beneath the content.
    draw_list->ChannelsMerge();
    ImGui::SetCursorScreenPos(ImVec2(card.origin.x, bottom));
    // The 10 px spacer leaves the gap below the card where the shadow is drawn.
    ImGui::Dummy(ImVec2(card.width, ui_scale(10)));
}

void ui_spinner(const ImVec2& centre, float radius, double time_seconds) {
    note_animation();
    ImDrawList* draw_list = ImGui::GetWindowDrawList();
    const float thickness = ui_scale(4);
    draw_list->AddCircle(centre, radius, kColourAccentLight, 0, thickness);
    // The arc turns once per second: the start angle is the fraction of the current second times
    // 2π, and the arc covers a quarter turn.
    const auto start = static_cast<float>(std::fmod(time_seconds, 1.0) * 2.0 * std::numbers::pi);
    draw_list->PathArcTo(centre, radius, start, start + std::numbers::pi_v<float> / 2);
    draw_list->PathStroke(kColourAccent, 0, thickness);
}

void wipe_imgui_text_buffers() {
    ImGuiContext* context = ImGui::GetCurrentContext();
    // Without a context there is nothing to wipe.
    if (context == nullptr) {
        return;
    }
    ImGuiInputTextState& field = context->InputTextState;
    wipe_and_release(field.TextW);
    wipe_and_release(field.TextA);
    wipe_and_release(field.InitialTextA);
    // The Stb state holds the undo record, including deleted text, so it is zeroed bytewise.
    sodium_memzero(&field.Stb, sizeof field.Stb);  // undo record (deleted text) and cursor
    // Clearing the id and lengths keeps any field from picking up the emptied state as its own.
    field.ID = 0;
    field.CurLenW = 0;
    field.CurLenA = 0;
    field.TextAIsValid = false;

    // Zeroes the clipboard copy's storage but leaves its vector in place.
    wipe_vector_bytes(context->ClipboardHandlerData.Data,
                      static_cast<std::size_t>(context->ClipboardHandlerData.Capacity));
    sodium_memzero(context->TempBuffer, sizeof context->TempBuffer);
    wipe_and_release(context->IO.InputQueueCharacters);
    wrapped_display_text.clear();
    // Drops the active item, so no field stays active on the wiped state.
    ImGui::ClearActiveID();
}

}  // namespace tamrelsafe
