// The edit log.
#include "app/edit_log_screen.hpp"

#include <imgui.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "app/card_measure.hpp"
#include "ui/style.hpp"
#include "ui/widgets.hpp"
#include "vault/display_texts.hpp"

namespace tamrelsafe {

// Lays the cards out by hand from top to bottom, keeping top in screen coordinates. A card out of
// view moves top by its estimated height and is not drawn.
void EditLogScreen::draw() {
    app_.begin_content(footer_height(), footer_height());
    vertical_gap(10);
    const std::vector<tamrel_data::LogLine>& log = app_.vault().log();
    // An empty log ends the content here, with no heading or password toggle.
    if (log.empty()) {
        ui_text_colored("No Edits Yet.", kColourBlack);
        end_content();
        return;
    }
    const float width = content_column_width();
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const Vault::LogDescriptions& descriptions = app_.vault().log_descriptions();
    ImDrawList* draw_list = ImGui::GetWindowDrawList();
    const std::string heading = "Found " + std::to_string(descriptions.listed) + " changes";
    if (draw_card_list_heading(draw_list, origin, width, heading, app_.passwords_shown())) {
        app_.toggle_passwords_shown();
    }
    // The first card starts below the heading. The heading is drawn 20 scaled units down, and its
    // height is taken as 20/14 of the current font size, plus a gap of 10.
    float top = origin.y + 2 * ui_scale(20) + ImGui::GetFontSize() * 20 / 14 + ui_scale(10);
    // The wrap edge sits 10 scaled units inside the column, the same right edge the measure uses
    // below, so estimated and drawn text wrap at the same width.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width - ui_scale(10));
    ImGui::PushFont(ui_font(UiFont::value));
    // The value font is pushed only to read its size for the title height, then popped at once.
    const float title_height = ImGui::GetFontSize();
    ImGui::PopFont();
    const float group_left = origin.x + ui_scale(10);
    const float wrap_right = origin.x + width - ui_scale(10);
    const CardTextMeasure measure;
    const float detail_wrap = wrap_right - group_left;
    // Each value follows its label on the same line, so its wrap width is the detail width minus
    // the label's width.
    const float username_wrap = detail_wrap - CardTextMeasure::label_width(kUsernameLabel);
    const float password_wrap = detail_wrap - CardTextMeasure::label_width(kPasswordLabel);
    const float notes_wrap = detail_wrap - CardTextMeasure::label_width(kNotesLabel);
    for (std::size_t index = 0; index < log.size(); ++index) {
        const tamrel_data::LogLine& line = log[index];
        // descriptions.lines is indexed in step with the log. A description that is not listed
        // hides its line. A line with no description gets a card built from its entry's username,
        // password and notes.
        const std::optional<RecordDescription>& description = descriptions.lines[index];
        if (description && !description->listed) continue;
        const std::string& password = property_or_empty(line.entry(), kPasswordProperty);
        // An empty password is shown empty rather than masked, so a card without a password does
        // not look as if it had one.
        const std::string_view shown_password =
            !app_.passwords_shown() && !password.empty() ? kMaskedPassword : std::string_view(password);
        const float group_top = top + ui_scale(25) + title_height;
        // A card out of sight is only measured: a long-used database logs thousands of
        // changes, of which a screen shows a few.
        const float estimated_bottom =
            group_top +
            (description ? measure.value_height(description->detail, detail_wrap)
                         : measure.group_height(
                               measure.value_height(property_or_empty(line.entry(), kUsernameProperty), username_wrap) +
                                   measure.value_height(shown_password, password_wrap) +
                                   measure.value_height(property_or_empty(line.entry(), kNotesProperty), notes_wrap),
                               3));
        // The test rectangle runs from the card's top to its estimated bottom plus the gap and the
        // one-unit rule. This is the same amount a skipped card adds to top, so later cards keep
        // their estimated places.
        if (!ImGui::IsRectVisible(ImVec2(origin.x, top),
                                  ImVec2(origin.x + width, estimated_bottom + ui_scale(10) + ui_scale(1)))) {
            top = estimated_bottom + ui_scale(10) + ui_scale(1) + ui_scale(10);
            continue;
        }
        // The log index is pushed as the ID so that widgets with the same labels in different
        // cards stay distinct.
        ImGui::PushID(static_cast<int>(index));
        draw_card_title(
            draw_list, origin.x, width, top, title_height,
            description ? description->title : tamrel_data::action_to_text(line.action()) + ": " + line.entry_name());
        ImGui::SetCursorScreenPos(ImVec2(group_left, group_top));
        ImGui::BeginGroup();
        if (description) {
            ui_text_colored(description->detail, kColourBlack);
        } else {
            labelled_value(kUsernameLabel, property_or_empty(line.entry(), kUsernameProperty));
            labelled_value(kPasswordLabel, shown_password);
            labelled_value(kNotesLabel, property_or_empty(line.entry(), kNotesProperty));
        }
        ImGui::EndGroup();
        // For a drawn card, the next top comes from the real bottom of its group, not from the
        // estimate.
        top = draw_card_rule(draw_list, origin.x, width, ImGui::GetItemRectMax().y + ui_scale(10));
        ImGui::PopID();
    }
    // top now holds the bottom of the last card, whether measured or drawn.
    end_card_list(origin.x, top);
}

}  // namespace tamrelsafe
