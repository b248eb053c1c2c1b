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

namespace tamrelsafe::testing {

struct DrawnItem {
    std::string label;  // as the widget got it, "##" part included
    ImVec2 min, max;    // screen pixels
};

inline std::vector<DrawnItem> drawn_items;

// Starts collecting; call before each frame, which forgets the items of the frame before.
inline void collect_drawn_items() {
    drawn_items.clear();
    set_item_observer([](const char* label, const ImVec2& min, const ImVec2& max) {
        drawn_items.push_back(DrawnItem{label, min, max});
    });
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
