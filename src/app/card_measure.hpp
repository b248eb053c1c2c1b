// Heights of the labelled lines of the history and edit log cards, computed without laying
// the lines out, so that a long list lays out only the cards in sight and still knows where
// every other card starts; and the labels and heading the two lists share.
#pragma once

#include <imgui.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "ui/style.hpp"
#include "ui/widgets.hpp"

namespace tamrelsafe {

// The labelled lines of a card, and what stands for a password until the passwords are shown.
inline constexpr std::string_view kMaskedPassword = "********";
inline constexpr std::string_view kUsernameLabel = "Username: ";
inline constexpr std::string_view kPasswordLabel = "Password: ";
inline constexpr std::string_view kNotesLabel = "Notes: ";

// A label and its value on one line, without a joined copy of the value.
inline void labelled_value(std::string_view label, std::string_view value) {
    ui_text_colored(label, kColourBlack);
    ImGui::SameLine(0, 0);
    ui_text_colored(value, kColourBlack);
}

// Measures with the font current at construction (the card's body font). A value on one
// line of the monospace font is a line high; anything else is measured the way ImGui wraps it.
class CardTextMeasure {
public:
    CardTextMeasure()
        : line_(ImGui::GetFontSize()),
          spacing_(ImGui::GetStyle().ItemSpacing.y),
          advance_(ImGui::GetFont()->GetCharAdvance('x')) {}

    [[nodiscard]] float line() const { return line_; }
    [[nodiscard]] float spacing() const { return spacing_; }

    // The height of the group of `lines` lines of the given total height.
    [[nodiscard]] float group_height(float lines_height, int lines) const {
        return lines > 1 ? lines_height + static_cast<float>(lines - 1) * spacing_ : lines_height;
    }

    static float label_width(std::string_view label) {
        return ImGui::CalcTextSize(label.data(), label.data() + label.size()).x;
    }

    // The height of `value` wrapped at `wrap_width` from where it starts.
    [[nodiscard]] float value_height(std::string_view value, float wrap_width) const {
        const bool one_line =
            value.find('\n') == std::string_view::npos && static_cast<float>(value.size()) * advance_ <= wrap_width;
        if (one_line) return line_;
        return std::max(line_, ImGui::CalcTextSize(value.data(), value.data() + value.size(), false, wrap_width).y);
    }

private:
    float line_;
    float spacing_;
    float advance_;
};

// The heading of a card list at the top left of the column, and the toggle that shows or hides
// the passwords at its top right; true when the toggle was pressed.
inline bool draw_card_list_heading(ImDrawList* draw_list, ImVec2 origin, float width, const std::string& heading,
                                   bool show_passwords) {
    ImGui::PushFont(ui_font(UiFont::heading));
    draw_list->AddText(ImVec2(origin.x + ui_scale(20), origin.y + ui_scale(20)), kColourBlack, heading.c_str());
    ImGui::PopFont();
    const float toggle_width = ImGui::CalcTextSize("Hide passwords").x + ui_scale(40);
    ImGui::SetCursorScreenPos(ImVec2(origin.x + width - toggle_width, origin.y + ui_scale(15)));
    return ui_button(show_passwords ? "Hide passwords" : "Show passwords", ImVec2(toggle_width, 0), 20);
}

}  // namespace tamrelsafe
