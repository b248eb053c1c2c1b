// Changes with wrong times: the lines of the open database, or of a copy the vault refused,
// whose times this device rejects; checked again or dated by the user.
#include "app/wrong_times_screen.hpp"

#include <imgui.h>

#include <string>
#include <string_view>

#include "app/app.hpp"
#include "app/review_screen.hpp"
#include "ui/style.hpp"
#include "ui/widgets.hpp"
#include "vault/display_texts.hpp"

namespace tamrelsafe {
namespace {

// Serves as the placeholder of the time field and as the example in the refusal message when no
// list is held.
constexpr const char* kExampleTime = "2026-11-08T12:00:00Z";
// Only the first 19 bytes of a stored time are kept, so anything after the seconds (a fraction or
// an offset) is dropped.
constexpr std::size_t kSecondsOfTimeText = 19;  // "2026-11-08T12:00:00"

// The check time to the second, as a time the user may enter.
std::string time_to_the_second(const std::string& stored_time) {
    // A stored time of "2026-11-08T12:00:00.5Z" gives "2026-11-08T12:00:00Z". A text shorter than
    // 19 bytes is kept whole, because substr stops at the end, and then gets "Z".
    return stored_time.substr(0, kSecondsOfTimeText) + "Z";
}

}  // namespace

std::string rejected_change_key(const RejectedChange& change) {
    if (!change.id.empty()) return change.id;
    std::string key(1, '#');
    key += std::to_string(change.line);
    return key;
}

// True for a copy the vault refused or for wrong-time changes of the open database. False while no
// database is open.
bool WrongTimesScreen::has_wrong_times() const {
    const Vault& vault = app_.vault();
    return vault.is_open() && (vault.has_refused_sync() || vault.has_wrong_time_changes());
}

// Closing the time field first means no field or error from an earlier visit shows. It navigates
// only when another screen is current.
void WrongTimesScreen::open() {
    close_dating();
    refresh();
    if (app_.route().screen != screen::wrong_times) app_.navigate(screen::wrong_times, {});
}

void WrongTimesScreen::refresh() {
    Vault& vault = app_.vault();
    // A refused copy takes precedence over the open database's own changes. Recording the
    // generation stops draw and check_refused_sync from retaking the list until the vault reports
    // a new refusal.
    listed_ = vault.has_refused_sync() ? vault.refused_sync_changes() : vault.rejected_changes();
    seen_refusal_generation_ = vault.refused_sync_generation();
}

// The refusals that a database brings with it count as seen, so check_refused_sync does not jump
// to this screen for them.
void WrongTimesScreen::note_opened() { seen_refusal_generation_ = app_.vault().refused_sync_generation(); }

void WrongTimesScreen::check_refused_sync() {
    Vault& vault = app_.vault();
    if (!vault.is_open() || vault.refused_sync_generation() == seen_refusal_generation_) return;
    // The generation moved but no refusal is held any more, so it is only recorded and nothing
    // opens.
    if (!vault.has_refused_sync()) {
        seen_refusal_generation_ = vault.refused_sync_generation();
        return;
    }
    // On this screen the list is just retaken. On the listed screens the generation stays unseen,
    // so each later frame tries again.
    switch (app_.route().screen) {
        case screen::wrong_times:
            refresh();
            return;
        case screen::edit_entry:
        case screen::new_entry:
        case screen::onboarding:
        case screen::join:
        case screen::passphrase_process:
            return;  // not in the middle of that; a later frame opens it
        default:
            break;
    }
    // A running task also defers the switch, with the generation left unseen.
    if (app_.task() != App::kNoTask) return;
    close_dating();
    refresh();
    app_.navigate(screen::wrong_times, {});
}

void WrongTimesScreen::date(DatingMode mode, const RejectedChange* change) {
    Vault& vault = app_.vault();
    dating_error_.clear();
    // Only entered_time passes the field's text; the bulk modes pass an empty view.
    const std::string_view entered = mode == DatingMode::entered_time ? dating_time_.view() : std::string_view();
    // With no change given, the id is empty and the line is 0, so the bulk modes date every listed
    // change. The refused copy is dated whenever one is held.
    const DatingResult result =
        vault.date_rejected_changes(vault.has_refused_sync(), mode, change != nullptr ? change->id : std::string(),
                                    change != nullptr ? change->line : 0, entered);
    switch (result.code) {
        case DatingCode::dated:
            close_dating();
            refresh();
            return;
        // Every change now has an accepted time, so the screen closes and the local change is
        // shared.
        case DatingCode::all_dated:
            close_dating();
            listed_.reset();
            app_.go_back();
            app_.set_notice("The changes are dated. TamrelSafe synchronizes again.");
            app_.share_local_change();
            return;
        case DatingCode::time_refused:
            // The example is the last check time cut to the second, a time this device accepted,
            // so the user can start from it.
            dating_error_ = std::string("Enter a time from 2021-01-01 to 5 minutes from now, in UTC, e.g. ") +
                            (listed_ ? time_to_the_second(listed_->checked_at) : kExampleTime) + ".";
            return;
        case DatingCode::not_stored:
            app_.report_vault_result(result.failure, {});
            refresh();
            return;
        case DatingCode::nothing_to_date:
            refresh();
            return;
    }
}

void WrongTimesScreen::recheck() {
    Vault& vault = app_.vault();
    dating_key_.clear();
    dating_error_.clear();
    // A refusal whose list has become empty is dismissed first, so the refresh falls back to the
    // database's own changes.
    if (vault.has_refused_sync() && vault.refused_sync_changes().changes.empty()) vault.dismiss_refused_sync();
    refresh();
    // refresh always sets listed_, so the dereference holds.
    if (!listed_->changes.empty()) return;
    listed_.reset();
    app_.go_back();
    app_.set_notice("No change has a wrong time now. TamrelSafe synchronizes again.");
    app_.share_local_change();
}

void WrongTimesScreen::draw() {
    Vault& vault = app_.vault();
    const bool refused = vault.has_refused_sync();
    // The list is retaken when none is held, when a new refusal arrived, or when its origin no
    // longer matches. An empty origin marks the database's own changes, and a non-empty one marks
    // the refused copy.
    if (!listed_ || vault.refused_sync_generation() != seen_refusal_generation_ || listed_->origin.empty() == refused) {
        refresh();
    }
    // Taking a copy keeps dated_change valid: date and recheck replace listed_ before it is used.
    const RejectedChanges listed = *listed_;

    app_.begin_content(footer_height(), footer_height());
    const float width = content_column_width();
    vertical_gap(20);
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
    if (listed.changes.empty()) {
        // When the user leaves from the empty-list view, the screen goes back.
        if (draw_nothing_listed("No change has a wrong time now.")) app_.go_back();
        return;
    }
    const std::string count = change_count_text(listed.changes.size());
    if (!listed.origin.empty()) {
        ui_text_colored("Synchronizing with " + listed.origin + " was refused: it would take in " + count +
                            " of a time this device rejects. Nothing was written or sent, and it is refused again "
                            "until the times are right.",
                        kColourBlack);
    } else {
        ui_text_colored("This database has " + count +
                            " of a time this device rejects. You can use it as usual, but it synchronizes nothing "
                            "until the times are right.",
                        kColourBlack);
    }
    vertical_gap(10);
    ui_text_colored("This device's clock says " + format_utc_date_time(listed.checked_at) +
                        ". If a clock is wrong, of this device or of the one that wrote them, fix it, then Check "
                        "again. Or date them: as the latest changes, they win over the other changes of their "
                        "entries; as the oldest, the others win.",
                    kColourBlack);

    // At most one action per frame, carried out after the column is closed.
    enum class Chosen { nothing, date_one, latest, oldest, check_again, cancel };
    Chosen chosen = Chosen::nothing;
    const RejectedChange* dated_change = nullptr;
    // The loop stops at the first chosen action, so dated_change points at the row that asked.
    for (std::size_t index = 0; index < listed.changes.size() && chosen == Chosen::nothing; ++index) {
        const RejectedChange& change = listed.changes[index];
        // The row index scopes the widget ids, so the same buttons on each row do not clash.
        ImGui::PushID(static_cast<int>(index));
        vertical_gap(15);
        ImGui::PushFont(ui_font(UiFont::heading));
        ui_text_colored(change.action + " " + change.title, kColourBlack);
        ImGui::PopFont();
        ui_text_colored(
            "Time " + change.time + ": " + wrong_time_reason(change.reason) + ". From " + change.origin + ".",
            kColourGrey);
        const std::string key = rejected_change_key(change);
        // Only the row whose key equals dating_key_ shows the field. Opening a row closes any
        // other and fills the field with the check time.
        if (dating_key_ != key) {
            if (ui_button("Set date...", ImVec2(0, 0), 20)) {
                dating_key_ = key;
                dating_error_.clear();
                dating_time_.assign(time_to_the_second(listed.checked_at));
            }
        } else {
            // Pressing Enter in the field acts as Set.
            const bool entered = ui_secret_input("##dating_time", dating_time_, 0.6f * width,
                                                 ImGuiInputTextFlags_EnterReturnsTrue, kExampleTime);
            ImGui::SameLine();
            const bool set = ui_button("Set", ImVec2(0, 0), 20);
            ImGui::SameLine();
            if (ui_button("Cancel##date", ImVec2(0, 0), 20)) {
                dating_key_.clear();
                dating_error_.clear();
            }
            if (!dating_error_.empty()) ui_text_colored(dating_error_, kColourRed);
            if (entered || set) {
                chosen = Chosen::date_one;
                dated_change = &change;
            }
        }
        ImGui::PopID();
    }
    // The bulk buttons are drawn only when no row chose an action this frame.
    if (chosen == Chosen::nothing) {
        vertical_gap(20);
        if (ui_button("Make them the latest changes", ImVec2(0, 0), 20)) chosen = Chosen::latest;
        if (ui_button("Make them the oldest changes", ImVec2(0, 0), 20)) chosen = Chosen::oldest;
        vertical_gap(10);
        if (ui_button("Check again", ImVec2(0, 0), 20)) chosen = Chosen::check_again;
        ImGui::SameLine();
        if (ui_button("Cancel", ImVec2(0, 0), 20)) chosen = Chosen::cancel;
    }
    ImGui::PopTextWrapPos();
    end_content();

    switch (chosen) {
        case Chosen::date_one:
            date(DatingMode::entered_time, dated_change);
            return;
        case Chosen::latest:
            date(DatingMode::after_latest, nullptr);
            return;
        case Chosen::oldest:
            // Making the changes the oldest maps to the in_2021 mode, and making them the latest
            // maps to after_latest.
            date(DatingMode::in_2021, nullptr);
            return;
        case Chosen::check_again:
            recheck();
            return;
        case Chosen::cancel:
            // Cancel empties the field but keeps listed_, so coming back shows the same list
            // without retaking it.
            dating_key_.clear();
            dating_time_.clear();
            app_.go_back();
            return;
        case Chosen::nothing:
            return;
    }
}

}  // namespace tamrelsafe
