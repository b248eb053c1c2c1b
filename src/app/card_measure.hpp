// Heights of the labelled lines of the history and edit log cards, computed without laying
// the lines out, so that a long list lays out only the cards in sight and still knows where
// every other card starts.
#pragma once

#include <imgui.h>

#include <algorithm>
#include <string_view>

namespace tamrelsafe {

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
        const bool one_line = value.find('\n') == std::string_view::npos &&
                              static_cast<float>(value.size()) * advance_ <= wrap_width;
        if (one_line) return line_;
        return std::max(line_, ImGui::CalcTextSize(value.data(), value.data() + value.size(), false, wrap_width).y);
    }

private:
    float line_;
    float spacing_;
    float advance_;
};

}  // namespace tamrelsafe
