// The entry history: one card per state of the entry, rebuilt from the edit log every frame.
#include "app/history_screen.hpp"

#include <imgui.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "app/card_measure.hpp"
#include "app/entry_history.hpp"
#include "ui/style.hpp"
#include "ui/widgets.hpp"
#include "vault/display_texts.hpp"

namespace tamrelsafe {
namespace {

// Followed by the card's index, giving copy notice keys such as "history_3" that stay apart from
// the entry view's keys.
constexpr std::string_view kCopyNoticePrefix = "history_";

// The fields whose changes a version names, in the order the names are listed.
struct ComparedField {
    const char* property;
    std::string_view word;
};
// Defines which fields a change text can name, and their order in it.
constexpr std::array<ComparedField, 3> kComparedFields{{
    {kUsernameProperty, "user name"},
    {kPasswordProperty, "password"},
    {kNotesProperty, "notes"},
}};

// "User name, password and notes changed"; empty when none of the fields differs.
std::string change_text(const tamrel_data::DataEntry& before, const tamrel_data::DataEntry& after) {
    // At most three names fit, one per compared field.
    std::array<std::string_view, kComparedFields.size()> changed{};
    std::size_t count = 0;
    for (const ComparedField& field : kComparedFields) {
        if (property_or_empty(before, field.property) != property_or_empty(after, field.property)) {
            changed[count++] = field.word;
        }
    }
    if (count == 0) return {};
    std::string text;
    for (std::size_t index = 0; index < count; ++index) {
        // Three names join as "a, b and c"; two names as "a and b".
        if (index > 0) text += index + 1 == count ? " and " : ", ";
        text += changed[index];
    }
    text += " changed";
    // Only an ASCII lowercase first letter is raised: "user name and notes changed" becomes "User
    // name and notes changed".
    if (text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text;
}

// The height of a card's lines and Copy button as ImGui lays them out, without laying them
// out. Measures with the current font (the card's body font).
class CardMeasure {
public:
    // The button height is the font size plus 10 scaled pixels above and below. Each wrap width is
    // what is left beside its label.
    CardMeasure(float group_left, float wrap_right)
        : button_(ImGui::GetFontSize() + 2 * ui_scale(10)),
          username_wrap_(wrap_right - group_left - CardTextMeasure::label_width(kUsernameLabel)),
          password_wrap_(wrap_right - group_left - CardTextMeasure::label_width(kPasswordLabel)),
          notes_wrap_(wrap_right - group_left - CardTextMeasure::label_width(kNotesLabel)) {}

    // Adds the same lines, in the same order and under the same conditions, as the drawing loop in
    // EntryHistoryScreen::draw. A change to either one must be made in both, or off-screen cards
    // are skipped by a wrong height.
    [[nodiscard]] float content_height(const EntryVersion& version, std::string_view shown_password) const {
        float height = 0;
        int lines = 0;
        const auto add = [&](float line_height) {
            height += line_height;
            ++lines;
        };
        float password_top = 0;
        if (!version.deleted) {
            add(text_.value_height(property_or_empty(version.line->entry(), kUsernameProperty), username_wrap_));
            // Matches where the drawing loop reads the cursor before drawing the password line.
            password_top = height + text_.spacing();
            add(text_.value_height(shown_password, password_wrap_));
            const std::string& notes = property_or_empty(version.line->entry(), kNotesProperty);
            if (!notes.empty()) add(text_.value_height(notes, notes_wrap_));
        }
        if (!version.line->created().empty()) add(text_.line());
        height = text_.group_height(height, lines);
        if (!version.deleted && !property_or_empty(version.line->entry(), kPasswordProperty).empty()) {
            // The Copy button starts 4 scaled pixels above the password line and can reach below
            // the text group.
            height = std::max(height, password_top - ui_scale(4) + button_);
        }
        return height;
    }

private:
    CardTextMeasure text_;
    float button_;
    float username_wrap_;
    float password_wrap_;
    float notes_wrap_;
};

}  // namespace

// Walks the log in its order, keeping only lines of this entry, then reverses the list so the
// newest state comes first.
std::vector<EntryVersion> entry_versions(const std::vector<tamrel_data::LogLine>& log, std::string_view entry_name) {
    std::vector<EntryVersion> versions;
    bool deleted_before = false;
    const tamrel_data::LogLine* previous = nullptr;
    for (const tamrel_data::LogLine& line : log) {
        if (line.entry_name() != entry_name) continue;
        switch (line.action()) {
            case tamrel_data::Action::remove:
                versions.push_back(EntryVersion{"Deleted", &line, true, false});
                deleted_before = true;
                // Cleared, so an update that follows a removal without an add is labelled
                // "Changed" rather than compared.
                previous = nullptr;
                break;
            case tamrel_data::Action::add:
                versions.push_back(EntryVersion{deleted_before ? "Created again" : "Created", &line, false, false});
                previous = &line;
                break;
            case tamrel_data::Action::update:
                if (previous == nullptr) {
                    versions.push_back(EntryVersion{"Changed", &line, false, false});
                } else if (std::string text = change_text(previous->entry(), line.entry()); !text.empty()) {
                    versions.push_back(EntryVersion{std::move(text), &line, false, false});
                }
                previous = &line;
                break;
            default:
                break;  // no other action changes an entry
        }
    }
    // Marks the newest state as current only if the entry's last line is not a removal.
    if (!versions.empty() && previous != nullptr) versions.back().current = true;
    std::reverse(versions.begin(), versions.end());
    return versions;
}

void EntryHistoryScreen::draw() {
    app_.begin_content(footer_height(), 0);
    vertical_gap(10);
    const std::vector<EntryVersion> versions = entry_versions(app_.vault().log(), app_.route().argument);
    if (versions.empty()) {
        ui_text_colored("The edit log has no change of this entry.", kColourBlack);
        end_content();
        return;
    }
    const float width = content_column_width();
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    ImDrawList* draw_list = ImGui::GetWindowDrawList();

    // For example, "1 state" or "12 states".
    const std::string heading = versions.size() == 1 ? "1 state" : std::to_string(versions.size()) + " states";
    if (draw_card_list_heading(draw_list, origin, width, heading, app_.passwords_shown())) {
        app_.toggle_passwords_shown();
    }

    // Cards start below the heading: with a 14-pixel font at scale 1, that is 40 + 20 + 10 = 70
    // pixels below the origin.
    float top = origin.y + 2 * ui_scale(20) + ImGui::GetFontSize() * 20 / 14 + ui_scale(10);
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width - ui_scale(100));
    ImGui::PushFont(ui_font(UiFont::value));
    const float title_height = ImGui::GetFontSize();
    ImGui::PopFont();
    const CardMeasure measure(origin.x + ui_scale(10), origin.x + width - ui_scale(100));
    std::string notice_key(kCopyNoticePrefix);
    for (std::size_t index = 0; index < versions.size(); ++index) {
        const EntryVersion& version = versions[index];
        const tamrel_data::DataEntry& entry = version.line->entry();
        const std::string& password = property_or_empty(entry, kPasswordProperty);
        const std::string_view shown_password =
            !app_.passwords_shown() && !password.empty() ? kMaskedPassword : std::string_view(password);
        const float group_top = top + ui_scale(25) + title_height;
        // A card out of sight is only measured: the history of a long-lived entry has
        // thousands of states, of which a screen shows a few.
        const float estimated_bottom = group_top + measure.content_height(version, shown_password);
        // The visibility test uses the measured height, so cards are skipped without ImGui laying
        // out their text.
        if (!ImGui::IsRectVisible(ImVec2(origin.x, top), ImVec2(origin.x + width, estimated_bottom + ui_scale(10)))) {
            top = estimated_bottom + ui_scale(20);
            continue;
        }
        // The index keeps the same widget IDs distinct across cards.
        ImGui::PushID(static_cast<int>(index));

        ImGui::SetCursorScreenPos(ImVec2(origin.x + ui_scale(10), group_top));
        ImGui::BeginGroup();
        float password_top = 0;
        if (!version.deleted) {
            labelled_value(kUsernameLabel, property_or_empty(entry, kUsernameProperty));
            password_top = ImGui::GetCursorScreenPos().y;
            labelled_value(kPasswordLabel, shown_password);
            const std::string& notes = property_or_empty(entry, kNotesProperty);
            if (!notes.empty()) labelled_value(kNotesLabel, notes);
        }
        if (!version.line->created().empty()) {
            ui_text_colored(format_local_date_time(version.line->created()), kColourGrey);
        }
        ImGui::EndGroup();
        // The card's bottom starts at the text group and grows if the Copy button reaches lower.
        float bottom = ImGui::GetItemRectMax().y;

        if (!version.deleted && !password.empty()) {
            // The key string is reused across cards: it is cut back to the prefix, then the index
            // is appended.
            notice_key.resize(kCopyNoticePrefix.size());
            notice_key += std::to_string(index);
            ImGui::SetCursorScreenPos(ImVec2(origin.x + width - ui_scale(90), password_top - ui_scale(4)));
            // Copies the stored password, not the masked text shown.
            if (ui_button("Copy", ImVec2(ui_scale(80), 0), 20)) app_.copy_to_clipboard(password, notice_key);
            const ImVec2 button_min = ImGui::GetItemRectMin();
            const ImVec2 button_max = ImGui::GetItemRectMax();
            bottom = std::max(bottom, button_max.y);
            if (const auto notice = app_.field_notices().find(notice_key); notice != app_.field_notices().end()) {
                ui_note_below("##copied", notice->second.text, button_min, button_max);
            }
        }

        // The band and the title go on top of nothing drawn so far, so they follow the group.
        draw_card_title(draw_list, origin.x, width, top, title_height,
                        version.current ? version.text + " (as it is now)" : version.text);
        // The returned value becomes the top of the next card.
        top = draw_card_rule(draw_list, origin.x, width, bottom + ui_scale(10) - ui_scale(1));
        ImGui::PopID();
    }
    // Receives the bottom of the last card, drawn or only measured.
    end_card_list(origin.x, top);
}

}  // namespace tamrelsafe
