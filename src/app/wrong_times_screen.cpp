// Changes with wrong times: the lines of the open database, or of a copy the vault refused,
// whose times this device rejects; checked again or dated by the user.
#include <imgui.h>

#include <string>
#include <string_view>

#include "app/app.hpp"
#include "app/review_screens.hpp"
#include "ui/style.hpp"
#include "ui/widgets.hpp"
#include "vault/display_texts.hpp"

namespace tamrelsafe {
namespace {

constexpr const char* kExampleTime = "2026-11-08T12:00:00Z";
constexpr std::size_t kSecondsOfTimeText = 19;  // "2026-11-08T12:00:00"

// The check time to the second, as a time the user may enter.
std::string time_to_the_second(const std::string& stored_time) {
    return stored_time.substr(0, kSecondsOfTimeText) + "Z";
}

}  // namespace

std::string rejected_change_key(const RejectedChange& change) {
    if (!change.id.empty()) return change.id;
    std::string key(1, '#');
    key += std::to_string(change.line);
    return key;
}

bool App::has_wrong_times() const {
    return vault_.is_open() && (vault_.has_refused_sync() || vault_.has_wrong_time_changes());
}

void App::open_wrong_times() {
    review_screens_.close_dating();
    refresh_wrong_times();
    if (route_.screen != screen::wrong_times) navigate(screen::wrong_times, {});
}

void App::refresh_wrong_times() {
    review_screens_.wrong_times = vault_.has_refused_sync() ? vault_.refused_sync_changes() : vault_.rejected_changes();
    review_screens_.seen_refusal_generation = vault_.refused_sync_generation();
}

void App::check_refused_sync() {
    ReviewScreensState& state = review_screens_;
    if (!vault_.is_open() || vault_.refused_sync_generation() == state.seen_refusal_generation) return;
    if (!vault_.has_refused_sync()) {
        state.seen_refusal_generation = vault_.refused_sync_generation();
        return;
    }
    switch (route_.screen) {
        case screen::wrong_times: refresh_wrong_times(); return;
        case screen::edit_entry:
        case screen::new_entry:
        case screen::onboarding:
        case screen::join:
        case screen::passphrase_process: return;  // not in the middle of that; a later frame opens it
        default: break;
    }
    if (task_ != kNoTask) return;
    state.close_dating();
    refresh_wrong_times();
    navigate(screen::wrong_times, {});
}

void App::date_wrong_times(DatingMode mode, const RejectedChange* change) {
    ReviewScreensState& state = review_screens_;
    state.dating_error.clear();
    const std::string_view entered = mode == DatingMode::entered_time ? state.dating_time.view() : std::string_view();
    const DatingResult result = vault_.date_rejected_changes(vault_.has_refused_sync(), mode,
                                                             change != nullptr ? change->id : std::string(),
                                                             change != nullptr ? change->line : 0, entered);
    switch (result.code) {
        case DatingCode::dated:
            state.close_dating();
            refresh_wrong_times();
            return;
        case DatingCode::all_dated:
            state.close_dating();
            state.wrong_times.reset();
            go_back();
            notice_text_ = "The changes are dated. TamrelSafe synchronizes again.";
            note_local_change();
            return;
        case DatingCode::time_refused:
            state.dating_error = std::string("Enter a time from 2021-01-01 to 5 minutes from now, in UTC, e.g. ") +
                                 (state.wrong_times ? time_to_the_second(state.wrong_times->checked_at) : kExampleTime) +
                                 ".";
            return;
        case DatingCode::not_stored:
            report_vault_result(result.failure, {});
            refresh_wrong_times();
            return;
        case DatingCode::nothing_to_date:
            refresh_wrong_times();
            return;
    }
}

void App::recheck_wrong_times() {
    ReviewScreensState& state = review_screens_;
    state.dating_key.clear();
    state.dating_error.clear();
    if (vault_.has_refused_sync() && vault_.refused_sync_changes().changes.empty()) vault_.dismiss_refused_sync();
    refresh_wrong_times();
    if (!state.wrong_times->changes.empty()) return;
    state.wrong_times.reset();
    go_back();
    notice_text_ = "No change has a wrong time now. TamrelSafe synchronizes again.";
    note_local_change();
}

void App::draw_wrong_times() {
    ReviewScreensState& state = review_screens_;
    const bool refused = vault_.has_refused_sync();
    if (!state.wrong_times || vault_.refused_sync_generation() != state.seen_refusal_generation ||
        state.wrong_times->origin.empty() == refused) {
        refresh_wrong_times();
    }
    const RejectedChanges listed = *state.wrong_times;

    begin_content(footer_height(), footer_height());
    const float width = content_column_width();
    vertical_gap(20);
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
    if (listed.changes.empty()) {
        draw_nothing_listed("No change has a wrong time now.");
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
    for (std::size_t index = 0; index < listed.changes.size() && chosen == Chosen::nothing; ++index) {
        const RejectedChange& change = listed.changes[index];
        ImGui::PushID(static_cast<int>(index));
        vertical_gap(15);
        ImGui::PushFont(ui_font(UiFont::heading));
        ui_text_colored(change.action + " " + change.title, kColourBlack);
        ImGui::PopFont();
        ui_text_colored("Time " + change.time + ": " + wrong_time_reason(change.reason) + ". From " + change.origin +
                            ".",
                        kColourGrey);
        const std::string key = rejected_change_key(change);
        if (state.dating_key != key) {
            if (ui_button("Set date...", ImVec2(0, 0), 20)) {
                state.dating_key = key;
                state.dating_error.clear();
                state.dating_time.assign(time_to_the_second(listed.checked_at));
            }
        } else {
            const bool entered = ui_secret_input("##dating_time", state.dating_time, 0.6f * width,
                                                 ImGuiInputTextFlags_EnterReturnsTrue, kExampleTime);
            ImGui::SameLine();
            const bool set = ui_button("Set", ImVec2(0, 0), 20);
            ImGui::SameLine();
            if (ui_button("Cancel##date", ImVec2(0, 0), 20)) {
                state.dating_key.clear();
                state.dating_error.clear();
            }
            if (!state.dating_error.empty()) ui_text_colored(state.dating_error, kColourRed);
            if (entered || set) {
                chosen = Chosen::date_one;
                dated_change = &change;
            }
        }
        ImGui::PopID();
    }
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
        case Chosen::date_one: date_wrong_times(DatingMode::entered_time, dated_change); return;
        case Chosen::latest: date_wrong_times(DatingMode::after_latest, nullptr); return;
        case Chosen::oldest: date_wrong_times(DatingMode::in_2021, nullptr); return;
        case Chosen::check_again: recheck_wrong_times(); return;
        case Chosen::cancel:
            state.dating_key.clear();
            state.dating_time.clear();
            go_back();
            return;
        case Chosen::nothing: return;
    }
}

}  // namespace tamrelsafe
