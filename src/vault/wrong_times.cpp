// Changes with wrong times: the refused sync, the listing of rejected lines and their dating.

#include "vault/wrong_times.hpp"

#include <algorithm>

#include "errors.hpp"
#include "merge.hpp"
#include "time_value.hpp"
#include "vault/display_texts.hpp"
#include "vault/vault.hpp"
#include "vault/vault_internal.hpp"

namespace tamrelsafe {
namespace {

// The failure defaults to done; callers pass an edit result only together with the code it
// explains.
constexpr DatingResult dating(DatingCode code, VaultEditResult failure = VaultEditResult::done) {
    return {code, failure};
}

// The raw stored value of an unreadable time as the screen shows it.
std::string unreadable_time_text(const tamrel_data::LogLine& line) {
    // A string raw_time is shown as it is; otherwise raw_t is shown as its string, or else as its
    // dumped text.
    if (line.raw_time.is_string()) {
        return line.raw_time.string_value();
    }
    return line.raw_t.is_string() ? line.raw_t.string_value() : line.raw_t.dump();
}

// Dates lines of one database; the dating code.
DatingCode date_lines(tamrel_data::Database& database, DatingMode mode, const std::string& id, std::uint64_t line_index,
                      TimeValue entered, TimeValue now) {
    // One line is targeted. With an id, it is the first log line carrying that id. Without one,
    // only a line at line_index whose own id is empty is taken, so an index cannot reach a line
    // that has an id.
    if (mode == DatingMode::entered_time) {
        std::optional<std::size_t> position;
        if (!id.empty()) {
            const auto found = std::find_if(database.log.begin(), database.log.end(),
                                            [&id](const tamrel_data::LogLine& line) { return line.id == id; });
            if (found != database.log.end()) {
                position = static_cast<std::size_t>(found - database.log.begin());
            }
        } else if (line_index < database.log.size() && database.log[line_index].id.empty()) {
            position = static_cast<std::size_t>(line_index);
        }
        if (!position) {
            return DatingCode::nothing_to_date;
        }
        return database.set_line_time(*position, entered, now) ? DatingCode::dated : DatingCode::time_refused;
    }
    // The other modes retime every line that find_rejected_lines judges wrong at `now`, all
    // together, in log order.
    std::vector<std::size_t> positions;
    for (const tamrel_data::RejectedLine& rejected : tamrel_data::find_rejected_lines(database.log, now)) {
        positions.push_back(static_cast<std::size_t>(rejected.line));
    }
    if (positions.empty()) {
        return DatingCode::nothing_to_date;
    }
    if (mode == DatingMode::after_latest) {
        database.retime_lines_after_latest(positions, now);
    } else {
        database.retime_lines_to_2021(positions);
    }
    return DatingCode::dated;
}

bool holds_rejected_line(const tamrel_data::Database& database) {
    // The line is judged against the clock at the moment of the call, so a line dated ahead may
    // stop counting as time passes.
    return !tamrel_data::find_rejected_lines(database.log, time_now()).empty();
}

}  // namespace

std::string wrong_time_reason(tamrel_data::RejectedLine::Reason reason) {
    using Reason = tamrel_data::RejectedLine::Reason;
    switch (reason) {
        case Reason::unreadable:
            return "its time is unreadable";
        case Reason::before_2021:
            return "it is dated before 2021";
        case Reason::ahead_of_clock:
            return "it is dated more than 5 minutes ahead of this device's clock";
    }
    return "its time is wrong";  // a number no line was judged with
}

std::vector<std::string> rejected_line_ids(const tamrel_data::Database& database) {
    std::vector<std::string> ids;
    for (const tamrel_data::RejectedLine& rejected : tamrel_data::find_rejected_lines(database.log, time_now())) {
        const std::string& id = database.log[rejected.line].id;
        ids.push_back(id.empty() ? std::to_string(rejected.line) : id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

RejectedChanges build_rejected_changes(const tamrel_data::Database& database, const std::set<std::string>* local_ids,
                                       const std::string& origin) {
    RejectedChanges result;
    // All lines are judged at one moment, which is also recorded as checked_at, so the list and
    // its stamp agree.
    const TimeValue now = time_now();
    result.checked_at = time_to_text(now);
    for (const tamrel_data::RejectedLine& rejected : tamrel_data::find_rejected_lines(database.log, now)) {
        const tamrel_data::LogLine& line = database.log[rejected.line];
        RejectedChange change;
        change.id = line.id;
        change.line = rejected.line;
        change.reason = rejected.reason;
        const std::optional<RecordDescription> description = describe_record(line);
        // A line that describe_record can read shows that record's title; any other shows its
        // entry name.
        change.title = description ? description->title : line.entry_name();
        change.action = tamrel_data::action_to_text(line.action());
        change.time = line.time_unreadable ? unreadable_time_text(line) : time_to_text(line.time);
        // Without local ids, every line belongs to this database. With them, a line with an empty
        // id never counts as local and takes the given origin.
        const bool local = local_ids == nullptr || (!line.id.empty() && local_ids->contains(line.id));
        change.origin = local ? kThisDatabaseOrigin : origin;
        result.changes.push_back(std::move(change));
    }
    return result;
}

void Vault::keep_refused_sync(tamrel_data::Database&& merged, const tamrel_data::Database& own_copy,
                              const std::string& origin) {
    // With a refused copy already held from the same origin, the new copy is merged with it so it
    // keeps that copy's lines. The generation is bumped when the origin differs or the sorted
    // rejected ids changed, so a repeat of the same refusal keeps its number.
    bool same = refused_sync_ && refused_sync_->origin == origin;
    if (same) {
        tamrel_data::Database combined = tamrel_data::merge(merged, refused_sync_->database);
        // The old text is wiped before the move-assignment frees it, so record contents do not
        // stay in released memory.
        tamrel_data::wipe(merged);
        merged = std::move(combined);
        same = rejected_line_ids(merged) == rejected_line_ids(refused_sync_->database);
    }
    std::set<std::string> local_ids;
    // These are the ids this device already held; the refused list marks those lines as "this
    // database" and all others with the origin.
    for (const tamrel_data::LogLine& line : own_copy.log) {
        if (!line.id.empty()) {
            local_ids.insert(line.id);
        }
    }
    // The previous copy is wiped and dropped before the new one takes its place; its lines were
    // already merged in above when the origin matched.
    dismiss_refused_sync();
    refused_sync_.emplace(RefusedSync{std::move(merged), origin, std::move(local_ids)});
    if (!same) {
        ++refused_sync_generation_;
    }
}

RejectedChanges Vault::rejected_changes() const {
    if (!key_) {
        return {};
    }
    return build_rejected_changes(database_, nullptr, std::string());
}

RejectedChanges Vault::refused_sync_changes() const {
    if (!refused_sync_) {
        return {};
    }
    // The origin is copied onto the result as well; the open database's list leaves it empty.
    RejectedChanges changes =
        build_rejected_changes(refused_sync_->database, &refused_sync_->local_ids, refused_sync_->origin);
    changes.origin = refused_sync_->origin;
    return changes;
}

bool Vault::has_wrong_time_changes() const { return key_ && holds_rejected_line(database_); }

void Vault::dismiss_refused_sync() {
    if (refused_sync_) {
        tamrel_data::wipe(refused_sync_->database);
        refused_sync_.reset();
    }
}

DatingResult Vault::date_rejected_changes(bool of_refused, DatingMode mode, const std::string& id,
                                          std::uint64_t line_index, std::string_view entered_time) {
    // The clock is read once, so judging lines and retiming them use the same moment.
    const TimeValue now = time_now();
    if (!key_ || (of_refused && !refused_sync_)) {
        return dating(DatingCode::nothing_to_date);
    }
    // The entered text is parsed only for entered_time; text that is no time returns time_refused
    // before anything changes.
    TimeValue entered = 0;
    if (mode == DatingMode::entered_time) {
        const std::optional<TimeValue> parsed = time_from_text(entered_time);
        if (!parsed) {
            return dating(DatingCode::time_refused);
        }
        entered = *parsed;
    }
    if (of_refused) {
        // The held copy is dated in memory. While rejected lines remain in it, dated is returned
        // and nothing is stored.
        const DatingCode code = date_lines(refused_sync_->database, mode, id, line_index, entered, now);
        if (code != DatingCode::dated) {
            return dating(code);
        }
        if (holds_rejected_line(refused_sync_->database)) {
            return dating(DatingCode::dated);
        }
        // Once no line of the copy is rejected, it is merged into the file through edit. The copy
        // is dropped only when that edit succeeds, so a failed save keeps it for another try.
        tamrel_data::Database dated = refused_sync_->database;
        ScopedWipe wipe_dated(dated);
        const VaultEditResult result = edit([&dated](tamrel_data::Database& copy) {
            tamrel_data::Database merged = tamrel_data::merge(copy, dated);
            tamrel_data::wipe(copy);
            copy = std::move(merged);
        });
        if (result != VaultEditResult::done) {
            return dating(DatingCode::not_stored, result);
        }
        dismiss_refused_sync();
    } else {
        DatingCode code = DatingCode::dated;
        // The throw makes run_operation return entry_missing, so edit skips the save; `code` still
        // carries the real reason. `code` stays dated when edit fails before running the
        // operation.
        const VaultEditResult result = edit([&](tamrel_data::Database& copy) {
            code = date_lines(copy, mode, id, line_index, entered, now);
            if (code != DatingCode::dated) {
                // Nothing dated: the copy stays as re-read (and is written only when the file
                // was moved aside as damaged).
                throw tamrel_data::EntryDoesNotExist(std::string(), std::string());
            }
        });
        // The dating code is returned rather than entry_missing; `result` travels along but is
        // read only with not_stored.
        if (code != DatingCode::dated) {
            return dating(code, result);
        }
        if (result != VaultEditResult::done) {
            // A failed save could not store the dating; a failed re-read left nothing to date.
            return dating(result == VaultEditResult::save_failed ? DatingCode::not_stored : DatingCode::nothing_to_date,
                          result);
        }
    }
    // The open database is judged again, even after merging a refused copy: any rejected line left
    // gives dated, none gives all_dated.
    return dating(holds_rejected_line(database_) ? DatingCode::dated : DatingCode::all_dated);
}

}  // namespace tamrelsafe
