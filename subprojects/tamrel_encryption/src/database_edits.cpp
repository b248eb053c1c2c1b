// Edits of a database and the rules of line times.
#include "database.hpp"

#include "errors.hpp"
#include "line_text.hpp"
#include "wiped_string.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace tamrel_data {

// Returns proposed when every readable line is earlier, otherwise one past the latest readable
// time. time only grows, so a line compared before a raise stays below the result. Example:
// proposed 100 with times 90, 105, 100 gives 106. Unreadable times are ignored.
TimeValue next_line_time(const std::vector<LogLine>& log, TimeValue proposed) {
    if (proposed < kEarliestLineTime) throw ClockWrong();
    TimeValue time = proposed;
    for (const LogLine& line : log) {
        if (!line.time_unreadable && line.time >= time) time = tamrelsafe::time_add(line.time, 1);
    }
    return time;
}

// Each line is reported at most once, with the first reason that applies, checked in the order
// unreadable, before kEarliestLineTime, then later than now plus kToleratedClockLeadMicroseconds.
// Results come in ascending index order.
std::vector<RejectedLine> find_rejected_lines(const std::vector<LogLine>& log, TimeValue now) {
    const TimeValue limit = tamrelsafe::time_add(now, kToleratedClockLeadMicroseconds);
    std::vector<RejectedLine> rejected;
    for (std::size_t index = 0; index < log.size(); ++index) {
        const LogLine& line = log[index];
        if (line.time_unreadable) {
            rejected.push_back({index, RejectedLine::Reason::unreadable});
        } else if (line.time < kEarliestLineTime) {
            rejected.push_back({index, RejectedLine::Reason::before_2021});
        } else if (line.time > limit) {
            rejected.push_back({index, RejectedLine::Reason::ahead_of_clock});
        }
    }
    return rejected;
}

// Indices past the log's end are dropped and the rest are sorted and made unique, so callers can
// index log directly. With a 5-line log, {4, 1, 9, 1} gives {1, 4}.
std::vector<std::size_t> chosen_line_indices(const std::vector<LogLine>& log, const std::vector<std::size_t>& indices) {
    std::vector<std::size_t> chosen;
    chosen.reserve(indices.size());
    for (const std::size_t index : indices) {
        if (index < log.size()) chosen.push_back(index);
    }
    std::sort(chosen.begin(), chosen.end());
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    return chosen;
}

namespace {

using Entries = std::map<std::string, DataEntry, std::less<>>;

// Takes the found entry out of the entries: into the change that records its removal, or wiped.
template <class Change>
void take_out(Entries& entries, Entries::iterator found, Change* change) {
    // extract detaches the node, so its key and value can move whole into the undo change. With no
    // change they are wiped, and the node is freed at scope end.
    auto node = entries.extract(found);
    if (change != nullptr) {
        change->removed = std::move(node);
        change->kind = Change::Kind::removed;
    } else {
        tamrelsafe::wipe(node.key());
        wipe(node.mapped());
    }
}

}  // namespace

// The new line's parent is the id of the last line, or empty for the first line. With no latest,
// the time is checked against the whole log. With latest, it is checked only against the caller's
// running value, which is advanced so a series of edits stays in order without rescanning.
void Database::append_line(Action action, const std::string& entry_name, DataEntry content, TimeValue* latest) {
    LogLine line(log.empty() ? std::string() : log.back().id, action, entry_name, std::move(content));
    // A clock before kEarliestLineTime stops the edit with nothing appended.
    if (line.time < kEarliestLineTime) {
        wipe(line);  // the content it was given
        throw ClockWrong();
    }
    if (latest == nullptr) {
        line.time = next_line_time(log, line.time);
    } else {
        // What next_line_time gives: the proposed time, or 1 after the latest when that is not earlier.
        if (*latest >= line.time) line.time = tamrelsafe::time_add(*latest, 1);
        *latest = line.time;
    }
    keep_written_text(line);
    log.push_back(std::move(line));
    edited = tamrelsafe::time_point_now();
}

// 0 when the log is empty or every line's time is unreadable.
TimeValue Database::latest_line_time() const {
    TimeValue latest = 0;
    for (const LogLine& line : log) {
        if (!line.time_unreadable) latest = std::max(latest, line.time);
    }
    return latest;
}

// The overloads without latest scan the log for each line. With latest, ordering rests on the
// caller's value being no earlier than the log's latest readable time, as latest_line_time gives.
void Database::add_entry(const DataEntry& entry) { add_entry_at(entry, nullptr); }
void Database::add_entry(const DataEntry& entry, TimeValue& latest) { add_entry_at(entry, &latest); }
void Database::update_entry(const DataEntry& entry) { update_entry_at(entry, nullptr); }
void Database::update_entry(const DataEntry& entry, TimeValue& latest) { update_entry_at(entry, &latest); }

// The duplicate check runs before anything is recorded or logged. kind is set to added only after
// the line and the entry exist, so a throw from append_line leaves no entry of that name for
// take_back to act on.
void Database::add_entry_at(const DataEntry& entry, TimeValue* latest) {
    if (entries.contains(entry.name)) throw EntryAlreadyExists(entry.name, name);
    EditUndo::Change* change = undo.undo == nullptr ? nullptr : &undo.undo->record(entry.name);
    append_line(Action::add, entry.name, entry, latest);
    entries.emplace(entry.name, entry);
    if (change != nullptr) change->kind = EditUndo::Change::Kind::added;
}

// The first version is logged as an add and each later one as an update, skipping a version equal
// to the line just appended. The caller's versions are moved from. Example: versions A, A, B give
// an add of A and an update to B. The name is copied first because moving contents[0] empties it.
void Database::add_entry_with_versions(std::vector<DataEntry>& contents, TimeValue& latest) {
    if (contents.empty()) return;
    std::string entry_name = contents.front().name;
    tamrelsafe::ScopedWipe wipe_name(entry_name);
    if (entries.contains(entry_name)) throw EntryAlreadyExists(entry_name, name);
    EditUndo::Change* change = undo.undo == nullptr ? nullptr : &undo.undo->record(entry_name);
    const std::size_t lines_before = log.size();
    const TimeValue latest_before = latest;
    const TimePoint edited_before = edited;
    // On any failure, the lines appended here are wiped and removed, and latest and edited are
    // restored before rethrowing. entries is untouched until the loop ends.
    try {
        for (std::size_t index = 0; index < contents.size(); ++index) {
            // Index 0 always appends or throws, so for later versions log.back() is a line of this
            // entry.
            if (index > 0 && contents[index] == log.back().entry()) continue;
            append_line(index == 0 ? Action::add : Action::update, entry_name, std::move(contents[index]), &latest);
        }
    } catch (...) {
        while (log.size() > lines_before) {
            wipe(log.back());
            log.pop_back();
        }
        latest = latest_before;
        edited = edited_before;
        throw;
    }
    entries.emplace(entry_name, log.back().entry());
    if (change != nullptr) change->kind = EditUndo::Change::Kind::added;
}

void Database::remove_entry(const std::string& entry_name) {
    const auto found = entries.find(entry_name);
    if (found == entries.end()) throw EntryDoesNotExist(entry_name, name);
    EditUndo::Change* change = undo.undo == nullptr ? nullptr : &undo.undo->record(entry_name);
    // The remove line carries the entry's current content, and its time is checked against the
    // whole log.
    append_line(Action::remove, entry_name, found->second, nullptr);
    take_out(entries, found, change);
}

void Database::update_entry_at(const DataEntry& entry, TimeValue* latest) {
    const auto found = entries.find(entry.name);
    if (found == entries.end()) throw EntryDoesNotExist(entry.name, name);
    // Unchanged content logs nothing and records no change.
    if (found->second == entry) return;
    EditUndo::Change* change = undo.undo == nullptr ? nullptr : &undo.undo->record(entry.name);
    append_line(Action::update, entry.name, entry, latest);
    // The old value moves into the change for take_back, or is wiped when no undo is active.
    if (change != nullptr) {
        change->before = std::move(found->second);
        change->kind = EditUndo::Change::Kind::updated;
    } else {
        wipe(found->second);
    }
    found->second = entry;
}

// A line is skipped when its non-empty id is already in the log or earlier in this batch; lines
// with no id are always kept. Each kept line is relinked to the line before it, and replay is then
// called.
void Database::append_lines(std::vector<LogLine> lines) {
    // Reserved first, so the views of the ids stay valid while lines are appended.
    log.reserve(log.size() + lines.size());
    std::unordered_set<std::string_view> ids;
    ids.reserve(log.size() + lines.size());
    for (const LogLine& line : log) {
        if (!line.id.empty()) ids.insert(line.id);
    }
    for (LogLine& line : lines) {
        if (!line.id.empty() && ids.contains(line.id)) continue;
        line.parent_id = log.empty() ? std::string() : log.back().id;
        log.push_back(std::move(line));
        // The view is taken of the id now held in log, not of the moved-from line.
        if (!log.back().id.empty()) ids.insert(log.back().id);
    }
    replay();
}

// Unlike append_lines, ids are neither checked nor relinked. Each line's action is applied to
// entries as it is appended: add or update creates a missing name or replaces an existing value,
// and remove of a missing name is ignored. The span's lines are moved from.
void Database::append_replayed(std::span<LogLine> lines) {
    if (lines.empty()) return;
    log.reserve(log.size() + lines.size());
    for (LogLine& line : lines) {
        log.push_back(std::move(line));
        const LogLine& added = log.back();
        const Action action = added.action();
        if (action != Action::add && action != Action::update && action != Action::remove) continue;
        const auto found = entries.find(added.entry_name());
        if (action == Action::remove && found == entries.end()) continue;
        EditUndo::Change* change = undo.undo == nullptr ? nullptr : &undo.undo->record(added.entry_name());
        if (action == Action::remove) {
            take_out(entries, found, change);
        } else if (found == entries.end()) {
            entries.emplace(added.entry_name(), added.entry());
            if (change != nullptr) change->kind = EditUndo::Change::Kind::added;
        } else {
            if (change != nullptr) {
                change->before = std::move(found->second);
                change->kind = EditUndo::Change::Kind::updated;
            } else {
                wipe(found->second);
            }
            found->second = added.entry();
        }
    }
    // edited follows the last appended line's time, not the clock.
    edited = tamrelsafe::time_to_time_point(log.back().time);
}

void Database::sort_log() {
    std::vector<LogLine> lines = std::move(log);
    // A moved-from vector is valid but unspecified, so it is cleared before append_lines refills
    // it, relinks parents and drops repeated ids.
    log.clear();
    std::sort(lines.begin(), lines.end(), log_line_less);
    append_lines(std::move(lines));
}

// Remembers the log length and edit time to return to, and registers itself so edits record their
// changes here.
EditUndo::EditUndo(Database& database) noexcept
    : database_(database), lines_(database.log.size()), edited_(database.edited) {
    database_.undo.undo = this;
}

// Unless keep or take_back ran first, destruction takes the edits back.
EditUndo::~EditUndo() { finish(true); }

EditUndo::Change& EditUndo::record(const std::string& name) {
    Change& change = changes_.emplace_back();
    change.name = name;
    return change;
}

void EditUndo::keep() noexcept { finish(false); }

void EditUndo::take_back() noexcept { finish(true); }

// Only the first call acts and unregisters. Taking back drops the lines appended since
// construction, undoes the changes and restores edited. Either way, the recorded names and values
// are wiped afterwards. Example: for an entry added then updated, the update is undone to its
// first value, then the add removes it.
void EditUndo::finish(bool take_back) noexcept {
    if (done_) return;
    done_ = true;
    database_.undo.undo = nullptr;
    if (take_back) {
        while (database_.log.size() > lines_) {
            wipe(database_.log.back());
            database_.log.pop_back();
        }
        // Latest first, so that an entry changed twice ends with its value from before both.
        for (auto change = changes_.rbegin(); change != changes_.rend(); ++change) {
            using Kind = Change::Kind;
            if (change->kind == Kind::removed) {
                database_.entries.insert(std::move(change->removed));
                continue;
            }
            const auto found = database_.entries.find(change->name);
            // A change never marked, or whose entry is already gone, is skipped.
            if (change->kind == Kind::none || found == database_.entries.end()) continue;
            if (change->kind == Kind::updated) {
                wipe(found->second);
                found->second = std::move(*change->before);
                // Emptied so the wiping loop below skips it.
                change->before.reset();
            } else {
                auto node = database_.entries.extract(found);  // an added entry
                tamrelsafe::wipe(node.key());
                wipe(node.mapped());
            }
        }
        database_.edited = edited_;
    }
    for (Change& change : changes_) {
        tamrelsafe::wipe(change.name);
        if (change.before) wipe(*change.before);
        // A removed node that was taken back is emptied by its reinsertion, so only kept removals
        // are wiped here.
        if (!change.removed.empty()) {
            tamrelsafe::wipe(change.removed.key());
            wipe(change.removed.mapped());
        }
    }
    changes_.clear();
}

// Fails without change when the index is out of range or the time falls outside kEarliestLineTime
// to now plus the tolerated lead. On success the log is re-sorted, so index may then name another
// line.
bool Database::set_line_time(std::size_t index, TimeValue new_time, TimeValue now) {
    if (index >= log.size() || new_time < kEarliestLineTime ||
        new_time > tamrelsafe::time_add(now, kToleratedClockLeadMicroseconds)) {
        return false;
    }
    log[index].set_time(new_time);
    sort_log();
    return true;
}

void Database::retime_lines_to_2021(const std::vector<std::size_t>& indices) {
    const std::vector<std::size_t> chosen = chosen_line_indices(log, indices);
    if (chosen.empty()) return;
    for (std::size_t order = 0; order < chosen.size(); ++order) {
        log[chosen[order]].set_time(kEarliestLineTime + static_cast<TimeValue>(order));
    }
    sort_log();
}

void Database::retime_lines_after_latest(const std::vector<std::size_t>& indices, TimeValue now) {
    const std::vector<std::size_t> chosen = chosen_line_indices(log, indices);
    if (chosen.empty()) return;
    std::vector<bool> is_chosen(log.size(), false);
    for (const std::size_t index : chosen) is_chosen[index] = true;
    // floor ends one past the latest readable time among the lines not chosen, or stays
    // kEarliestLineTime when there are none.
    TimeValue floor = kEarliestLineTime;
    for (std::size_t index = 0; index < log.size(); ++index) {
        const LogLine& line = log[index];
        if (!is_chosen[index] && !line.time_unreadable && line.time >= floor)
            floor = tamrelsafe::time_add(line.time, 1);
    }
    const auto count = static_cast<std::int64_t>(chosen.size());
    // start puts the last chosen line at now when that stays at or after floor, otherwise at
    // floor. With 3 lines and now 1000, floor 500 gives 998, 999, 1000, and floor 1200 gives 1200,
    // 1201, 1202.
    const TimeValue start = std::max(floor, tamrelsafe::time_sub(now, count - 1));
    for (std::size_t order = 0; order < chosen.size(); ++order) {
        log[chosen[order]].set_time(tamrelsafe::time_add(start, static_cast<std::int64_t>(order)));
    }
    sort_log();
}

}  // namespace tamrel_data
