// The leak marks of the entry list and the entry view.
#include "app/leak_marks.hpp"

#include <imgui.h>

#include "app/app.hpp"
#include "ui/style.hpp"
#include "ui/widgets.hpp"
#include "vault/display_texts.hpp"

namespace tamrelsafe {
namespace {

constexpr const char* kBadgeText = "Leaked";

}  // namespace

// Lays the badge out from right to left: the word ends at point.x, a gap of ui_scale(6) follows,
// then a filled triangle whose side is 0.8 of the font size, apex up, centred on point.y.
// Highlighted rows get a white word and triangle with an accent "!"; others get orange with a
// white "!".
void draw_leaked_badge(ImVec2 point, bool highlighted) {
    ImDrawList* draw_list = ImGui::GetWindowDrawList();
    const ImU32 main = highlighted ? kColourWhite : kColourOrange;
    const ImU32 mark = highlighted ? kColourAccent : kColourWhite;
    const ImVec2 text = ImGui::CalcTextSize(kBadgeText);
    const float side = 0.8f * ImGui::GetFontSize();
    draw_list->AddText(ImVec2(point.x - text.x, point.y - text.y / 2), main, kBadgeText);
    const float left = point.x - text.x - ui_scale(6) - side;
    draw_list->AddTriangleFilled(ImVec2(left, point.y + side / 2), ImVec2(left + side, point.y + side / 2),
                                 ImVec2(left + side / 2, point.y - side / 2), main);
    const ImVec2 exclamation = ImGui::CalcTextSize("!");
    // Centres the "!" across the triangle's side and lowers it by a tenth of the side, toward the
    // wider base.
    draw_list->AddText(ImVec2(left + (side - exclamation.x) * 0.5f, point.y - exclamation.y / 2 + side * 0.1f), mark,
                       "!");
}

// Refreshes first, so the map matches the current log; the reference stays valid until a later
// refresh replaces the map.
const std::map<std::string, tamrel_passphrase::LeakMark>& LeakMarks::entries() {
    refresh();
    return entries_;
}

const std::map<std::string, LeakedPasskey>& LeakMarks::passkeys() {
    refresh();
    return passkeys_;
}

// Rolled-over entries keep their mark in the map but do not count as leaked here.
bool LeakMarks::entry_leaked(const std::string& name) {
    const auto& marks = entries();
    const auto mark = marks.find(name);
    return mark != marks.end() && !mark->second.rolled_over;
}

// Clearing valid_ forces the next read; log_size_ and last_line_id_ are left as they are but no
// longer matter.
void LeakMarks::forget() {
    valid_ = false;
    entries_.clear();
    passkeys_.clear();
    dismissed_compromise_.clear();
    summary_ = LeakNotice{};
    leaked_only_ = false;
}

// Reads the vault again only when the view is invalid or the log differs in length or in its last
// line's id, e.g. a log growing from 12 to 13 lines; a repeated frame costs one comparison.
void LeakMarks::refresh() {
    const Vault& vault = app_.vault();
    const std::vector<tamrel_data::LogLine>& log = vault.log();
    const std::string_view last_id = log.empty() ? std::string_view() : std::string_view(log.back().id);
    if (valid_ && log_size_ == log.size() && last_line_id_ == last_id) return;
    entries_ = vault.leaked_entries();
    passkeys_ = vault.leaked_passkeys();
    log_size_ = log.size();
    last_line_id_ = last_id;
    valid_ = true;
    // The summary depends on both maps and the dismissed compromise, so it is rebuilt with every
    // read.
    dismissed_compromise_ = vault.dismissed_compromise();
    summary_ = leaked_passkey_summary(entries_, passkeys_, dismissed_compromise_);
}

void LeakMarks::draw_notice(float width) {
    refresh();
    if (!summary_.show) return;
    const LeakNotice& notice = summary_;
    const std::string heading = notice.reason + " on " + format_local_date(notice.at);
    vertical_gap(10);
    const std::int32_t entries_left = notice.entries_marked - notice.entries_rolled_over;
    const std::int32_t passkeys_left = notice.passkeys_leaked - notice.passkeys_deleted;
    // Everything done: one black sentence, e.g. 3 entries and no passkeys give "All 3 entries
    // rolled over after: <reason> on <date>.", with a Dismiss link.
    if (notice.all_rolled_over) {
        std::string text = "All ";
        if (notice.entries_marked > 0) text += std::to_string(notice.entries_marked) + " entries rolled over";
        if (notice.passkeys_leaked > 0) {
            if (notice.entries_marked > 0) text += " and ";
            text += std::to_string(notice.passkeys_leaked) + " passkeys deleted at their websites";
        }
        wrapped_text(text + " after: " + heading + ".", width, kColourBlack);
        // The vault's result is ignored; the local copy is set and the summary rebuilt so the
        // notice changes in this frame, and the filter is switched off.
        if (ui_link_button("Dismiss")) {
            (void)app_.vault().dismiss_compromise(notice.compromise);
            dismissed_compromise_ = notice.compromise;
            leaked_only_ = false;
            summary_ = leaked_passkey_summary(entries_, passkeys_, dismissed_compromise_);
        }
        vertical_gap(10);
        return;
    }
    // Progress form, e.g. "<heading>: 2 of 5 entries rolled over, 3 left; 1 of 2 passkeys deleted
    // at their websites, 1 left."
    std::string text = heading + ":";
    if (notice.entries_marked > 0) {
        text += " " + std::to_string(notice.entries_rolled_over) + " of " + std::to_string(notice.entries_marked) +
                " entries rolled over, " + std::to_string(entries_left) + " left";
    }
    if (notice.passkeys_leaked > 0) {
        if (notice.entries_marked > 0) text += ";";
        text += " " + std::to_string(notice.passkeys_deleted) + " of " + std::to_string(notice.passkeys_leaked) +
                " passkeys deleted at their websites, " + std::to_string(passkeys_left) + " left";
    }
    wrapped_text(text + ".", width, kColourOrange);
    const ImVec2 corner = ImGui::GetCursorScreenPos();
    const float height = ui_scale(6);
    // The bar fills done/total of the width: 3 done of 7 fills 3/7 of it with the accent colour
    // over the grey track.
    const float done = static_cast<float>(notice.passkeys_deleted + notice.entries_rolled_over);
    const float total = static_cast<float>(notice.passkeys_leaked + notice.entries_marked);
    ImDrawList* draw_list = ImGui::GetWindowDrawList();
    draw_list->AddRectFilled(corner, ImVec2(corner.x + width, corner.y + height), kColourLightGrey);
    draw_list->AddRectFilled(corner, ImVec2(corner.x + done * width / total, corner.y + height), kColourAccent);
    // Drawing on the draw list does not move the cursor, so this reserves the bar's height plus a
    // gap.
    ImGui::Dummy(ImVec2(width, height + ui_scale(5)));
    // While leaked entries remain the link toggles the filter; once none remain, a filter still on
    // keeps a way back to all entries.
    if (entries_left >= 1) {
        if (ui_link_button(leaked_only_ ? "Show all entries" : "Show leaked entries")) toggle_leaked_only();
    } else if (leaked_only_ && ui_link_button("Show all entries")) {
        toggle_leaked_only();
    }
    if (passkeys_left >= 1 && ui_link_button("Show leaked passkeys")) app_.open_passkeys();
    vertical_gap(10);
}

// No mark shows nothing; a rolled-over mark offers only turning it back to leaked; an open mark
// shows why and since when, with the rolled-over button.
void LeakMarks::draw_entry_section(const std::string& name, float width) {
    const auto& marks = entries();
    const auto found = marks.find(name);
    if (found == marks.end()) return;
    const tamrel_passphrase::LeakMark& mark = found->second;
    if (mark.rolled_over) {
        if (ui_link_button("Mark as leaked")) set_entry_state(name, LeakState::leaked);
        vertical_gap(10);
        return;
    }
    wrapped_text("Considered leaked since " + format_local_date(mark.at) + ": " + mark.reason +
                     ". Change its password, and any other secret it holds, at its service, save the new one here, "
                     "then mark it rolled over.",
                 width, kColourOrange);
    vertical_gap(5);
    if (ui_button("Mark as rolled over", ImVec2(0, 0), 20)) set_entry_state(name, LeakState::rolled_over);
    vertical_gap(15);
}

// Any result other than done is reported with the entry's name; the local change is noted in both
// cases.
void LeakMarks::set_entry_state(const std::string& name, LeakState state) {
    const VaultEditResult result = app_.vault().set_entry_leak_state(name, state, app_.device_label());
    if (result != VaultEditResult::done) app_.report_vault_result(result, name);
    app_.note_local_change();
}

}  // namespace tamrelsafe
