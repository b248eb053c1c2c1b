// The clickable items and fields of the frame being drawn, by label in drawing order, as the
// widgets report them (ui/widgets.hpp): what the tests click instead of fixed points, so that
// a change of layout moves the click with the item.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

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
    bool disabled;      // drawn between BeginDisabled(true) and EndDisabled(): it takes no input
};

inline std::vector<DrawnItem> drawn_items;
// The texts of the frame, in drawing order (text widgets only; a value row gives its label, then its value). They
// include entry names and shown values, so they are wiped with each frame like the program's own copies.
inline std::vector<std::string> drawn_texts;
// Where each of drawn_texts starts: the top left of its first line, in screen pixels.
inline std::vector<ImVec2> drawn_text_origins;

// Starts collecting; call before each frame, which forgets the items and texts of the frame before.
inline void collect_drawn_items() {
    drawn_items.clear();
    tamrelsafe::wipe(drawn_texts);
    drawn_texts.reserve(1024);  // a growing list would leave short texts behind in the blocks it gives up
    drawn_text_origins.clear();
    set_item_observer([](const char* label, const ImVec2& min, const ImVec2& max) {
        drawn_items.push_back(DrawnItem{label, min, max, (ImGui::GetItemFlags() & ImGuiItemFlags_Disabled) != 0});
    });
    set_text_observer([](std::string_view text) {
        drawn_texts.emplace_back(text);
        // Where the library puts a text item: the cursor, lowered to the line's text baseline.
        const ImGuiWindow* window = ImGui::GetCurrentWindow();
        drawn_text_origins.push_back(
            ImVec2(window->DC.CursorPos.x, window->DC.CursorPos.y + window->DC.CurrLineTextBaseOffset));
    });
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

// Where the first text drawn that holds the part starts, or nothing.
inline std::optional<ImVec2> drawn_text_origin(std::string_view part) {
    for (std::size_t index = 0; index < drawn_texts.size(); ++index) {
        if (drawn_texts[index].find(part) != std::string::npos) {
            return drawn_text_origins[index];
        }
    }
    return std::nullopt;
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

// Whether the occurrence-th item of the label drawn (0 the first) was drawn disabled; false when there is none.
inline bool drawn_item_disabled(std::string_view label, int occurrence = 0) {
    for (const DrawnItem& item : drawn_items) {
        if (item.label == label && occurrence-- == 0) {
            return item.disabled;
        }
    }
    return false;
}

}  // namespace tamrelsafe::testing
