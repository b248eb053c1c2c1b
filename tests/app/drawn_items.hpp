// The clickable items and fields of the frame being drawn, by label in drawing order, as the
// widgets report them (ui/widgets.hpp): what the tests click instead of fixed points, so that
// a change of layout moves the click with the item.
#pragma once

#include <imgui.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/widgets.hpp"
#include "wiped_string.hpp"

namespace tamrelsafe::testing {

struct DrawnItem {
    std::string label;  // as the widget got it, "##" part included
    ImVec2 min, max;    // screen pixels
};

inline std::vector<DrawnItem> drawn_items;
// The texts of the frame, in drawing order (text widgets only; a value row gives its label, then its value). They
// include entry names and shown values, so they are wiped with each frame like the program's own copies.
inline std::vector<std::string> drawn_texts;

// Starts collecting; call before each frame, which forgets the items and texts of the frame before.
inline void collect_drawn_items() {
    drawn_items.clear();
    tamrelsafe::wipe(drawn_texts);
    drawn_texts.reserve(1024);  // a growing list would leave short texts behind in the blocks it gives up
    set_item_observer([](const char* label, const ImVec2& min, const ImVec2& max) {
        drawn_items.push_back(DrawnItem{label, min, max});
    });
    set_text_observer([](std::string_view text) { drawn_texts.emplace_back(text); });
}

// Whether the last frame drew a text that holds the part.
inline bool text_drawn(std::string_view part) {
    for (const std::string& text : drawn_texts) {
        if (text.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The centre of the occurrence-th item of the label drawn (0 the first), or nothing.
inline std::optional<ImVec2> drawn_item_centre(std::string_view label, int occurrence = 0) {
    for (const DrawnItem& item : drawn_items) {
        if (item.label == label && occurrence-- == 0) {
            return ImVec2((item.min.x + item.max.x) / 2, (item.min.y + item.max.y) / 2);
        }
    }
    return std::nullopt;
}

}  // namespace tamrelsafe::testing
