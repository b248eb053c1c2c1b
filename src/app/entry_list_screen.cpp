// The entry list: the entries whose names hold the search text, the search row, the menu button
// and the button that creates an entry.
#include "app/entry_list_screen.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "app/review_screen.hpp"
#include "app/text_search.hpp"
#include "ui/style.hpp"
#include "ui/widgets.hpp"

namespace tamrelsafe {

// Lays the list out under a search band: the search row is drawn later at footer_height() with
// height row_band, and the same sum goes to begin_content so the list starts where the row ends.
void EntryListScreen::draw() {
    const float line = ImGui::GetTextLineHeight();
    // The band is two 20-unit gaps, the taller of the 50-unit menu button and the label-plus-input
    // group, and the 1-unit bottom rule; with a 16-unit line and 20-unit frame at scale one,
    // 16+5+20=41 loses to 50, giving 20+20+50+1=91.
    const float row_band = ui_scale(20) + ui_scale(20) +
                           std::max(ui_scale(50), line + ui_scale(5) + ImGui::GetFrameHeight()) + ui_scale(1);
    app_.begin_content(footer_height() + row_band, 0);
    const float width = content_column_width();
    draw_held_changes_banner(app_, width);
    LeakMarks& leaks = app_.leak_marks();
    leaks.draw_notice(width);
    app_.draw_lan_status(width);
    const std::vector<std::string>& names = app_.vault().entry_names();
    // A click is only recorded inside the list and acted on after the clipper loop, once the ID
    // and style stacks are popped.
    std::optional<std::string> clicked;
    if (names.empty()) {
        vertical_gap(40);
        if (ui_large_button("Click here to create your first password entry!", width)) {
            app_.navigate(screen::new_entry, {});
        }
    } else {
        const std::string_view needle = search_text_.view();
        const bool leaked_only = leaks.leaked_only();
        // Cleared, not reallocated, each frame; it holds pointers into the vault's name list, so
        // it is only good for this frame.
        filtered_names_.clear();
        for (const std::string& name : names) {
            // A name shows when it contains the search text regardless of case and, while the leak
            // notice restricts the list, only when it is also marked leaked.
            if (contains_ignoring_case(name, needle) && (!leaked_only || leaks.entry_leaked(name))) {
                filtered_names_.push_back(&name);
            }
        }
        // With zero item spacing every row is exactly the height given to the clipper, which it
        // uses to work out which rows are visible.
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
        ImGuiListClipper clipper;
        clipper.Begin(static_cast<int>(filtered_names_.size()), line + ui_scale(40));
        while (clipper.Step()) {
            for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
                const std::string& name = *filtered_names_[static_cast<std::size_t>(row)];
                // Scopes the row's fixed "##entry" label by the entry name so each row gets its
                // own ImGui ID.
                ImGui::PushID(name.data(), name.data() + name.size());
                if (ui_list_row("##entry", name, width, row > 0, false)) clicked = name;
                if (leaks.entry_leaked(name)) {
                    const ImVec2 top_right(ImGui::GetItemRectMax().x, ImGui::GetItemRectMin().y);
                    // The badge is centred vertically on the row, 20 units in from its right edge,
                    // and is told whether the row is hovered.
                    draw_leaked_badge(ImVec2(top_right.x - ui_scale(20), top_right.y + ImGui::GetItemRectSize().y / 2),
                                      ImGui::IsItemHovered());
                }
                ImGui::PopID();
            }
        }
        ImGui::PopStyleVar();
        vertical_gap(80);
    }
    // The name was copied out of the vault's list, so navigate gets its own string.
    if (clicked) app_.navigate(screen::entry_view, std::move(*clicked));
    end_content();
    // Drawn after end_content as its own window, so it sits over the band reserved above the list.
    draw_search_row(footer_height(), row_band);

    // With no entries the large button in the list already creates one, so the floating button is
    // skipped.
    if (names.empty()) return;
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const float button = ui_scale(60);
    // The button sits 40 units from the right edge; its bottom margin is the larger of the bottom
    // area plus 10 and 40, e.g. 40 with no bottom area, 60 when it is 50 tall.
    ImGui::SetNextWindowPos(ImVec2(viewport->Pos.x + viewport->Size.x - ui_scale(40) - button,
                                   viewport->Pos.y + viewport->Size.y -
                                       std::max(app_.bottom_area_height() + ui_scale(10), ui_scale(40)) - button));
    ImGui::SetNextWindowSize(ImVec2(button, button));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin("create_button", nullptr,
                 ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                     ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing);
    if (ui_round_button("##create_entry", button)) app_.navigate(screen::new_entry, {});
    ui_tooltip("Click this button to create a password entry", TooltipPlacement::above_right);
    ImGui::End();
    ImGui::PopStyleVar();
}

void EntryListScreen::draw_search_row(float top, float height) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const float width = content_column_width();
    ImGui::SetNextWindowPos(ImVec2(viewport->Pos.x + content_column_left(), viewport->Pos.y + top));
    ImGui::SetNextWindowSize(ImVec2(width, height));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, kColourWhite);
    ImGui::Begin("filter_row", nullptr, kBarWindowFlags);
    ImGui::PopStyleColor();
    const float line = ImGui::GetTextLineHeight();
    // Places the label-and-input group so its bottom is 21 units above the row's bottom: the
    // 20-unit gap plus the 1-unit rule.
    ImGui::SetCursorPos(ImVec2(ui_scale(20), height - ui_scale(21) - (line + ui_scale(5) + ImGui::GetFrameHeight())));
    ImGui::BeginGroup();
    ui_text("Password Search");
    const std::vector<std::string>& names = app_.vault().entry_names();
    // The input takes 70% of the width left after two 20-unit margins; its hint is the first entry
    // name, or empty when there are none.
    ui_secret_input("##filter", search_text_, std::floor(0.7f * (width - ui_scale(40))), 0,
                    names.empty() ? "" : names.front().c_str());
    ui_tooltip("Use this field to search your passwords.", TooltipPlacement::below_left);
    ImGui::EndGroup();
    // The 50-unit menu button ends 20 units from the right and 21 from the bottom, matching the
    // group's margins.
    ImGui::SetCursorPos(ImVec2(width - ui_scale(70), height - ui_scale(71)));
    if (ui_menu_button("##menu", ui_scale(50))) app_.navigate(screen::menu, {});
    const ImVec2 corner = ImGui::GetWindowPos();
    // A 1-unit black rule along the bottom edge separates the row from the list under it.
    ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(corner.x, corner.y + height - ui_scale(1)),
                                              ImVec2(corner.x + width, corner.y + height), kColourBlack);
    ImGui::End();
}

}  // namespace tamrelsafe
