/*
 * Records compromises and rollovers as log events and works out which entries they leave marked as
 * leaked. changes turns retired-key log lines into salt changes; walk_back follows them from a
 * salt back through older ones, level by level. read_events gives each compromise tied to that
 * history its level, then replays database.log in order through EventReader, so a mark depends on
 * which events, adds and removes came before it. latest_compromise reduces the chosen marks to one
 * summary.
 */
#include "change_records.hpp"

#include "base64.hpp"
#include "keys.hpp"
#include "record_names.hpp"
#include "retired_keys.hpp"

#include <sodium.h>

#include <utility>

namespace tamrel_passphrase {

using tamrel_json::Json;

namespace {

// 8 random bytes give a 16-character hex id.
constexpr std::size_t kRandomIdBytes = 8;
constexpr std::string_view kPasskeyFormat = "TamrelSafe passkey 1";

// Calls visit(change, level) for every change reached walking back from the salt: level 0 for
// the changes that made the salt, 1 for those that made their old salts, and so on. Each salt is
// expanded once, so cycles in the records end the walk.
template <typename Visit>
void walk_back(const std::vector<Change>& all_changes, const std::string& salt, const std::set<std::string>* old_salts,
               Visit visit) {
    // Breadth first: each salt enters the frontier at most once, so each change is visited at most
    // once. Example: changes A to B and B to C, walking from C: level 0 visits B to C and queues
    // B, level 1 visits A to B and queues A, and level 2 finds nothing.
    std::set<std::string> frontier{salt};
    std::set<std::string> visited{salt};
    for (std::int32_t level = 0; !frontier.empty(); ++level) {
        std::set<std::string> next;
        for (const Change& change : all_changes) {
            if (!frontier.contains(change.new_salt)) continue;
            // With old_salts, a change is followed only when its old salt is in that set.
            if (old_salts != nullptr && !old_salts->contains(change.salt)) continue;
            visit(change, level);
            if (visited.insert(change.salt).second) next.insert(change.salt);
        }
        frontier = std::move(next);
    }
}

// Times when both read, else the texts bytewise (a proper prefix first).
int compare_at(const std::string& first, const std::string& second) {
    // A text that does not read as a time makes the pair compare as plain text, even when the
    // other one reads.
    const auto first_time = tamrelsafe::time_from_text(first);
    const auto second_time = tamrelsafe::time_from_text(second);
    if (first_time && second_time) return *first_time < *second_time ? -1 : (*first_time > *second_time ? 1 : 0);
    return first.compare(second) < 0 ? -1 : (first == second ? 0 : 1);
}

// The mark an entry shows among its compromises: nearest change, not rolled over, latest, then
// the larger id.
bool is_better_mark(const LeakMark& candidate, const LeakMark& current) {
    // The distance is the walk level of the compromise's change: a smaller value is nearer the
    // current salt and wins first.
    if (candidate.distance != current.distance) return candidate.distance < current.distance;
    if (candidate.rolled_over != current.rolled_over) return !candidate.rolled_over;
    if (const int order = compare_at(candidate.at, current.at); order != 0) return order > 0;
    return candidate.compromise > current.compromise;
}

// The same order as is_better_mark without the rolled-over step, so a summary can name a
// compromise whose entries were all rolled over.
bool is_later_summary_mark(const LeakMark& candidate, const LeakMark& current) {
    if (candidate.distance != current.distance) return candidate.distance < current.distance;
    if (const int order = compare_at(candidate.at, current.at); order != 0) return order > 0;
    return candidate.compromise > current.compromise;
}

bool is_passkey_format_record(const tamrel_data::DataEntry& entry) {
    if (!tamrel_data::is_passkey_record_name(entry.name)) return false;
    const auto property = entry.properties.find(tamrel_data::kRecordProperty);
    if (property == entry.properties.end()) return false;
    std::string error;
    // The parse error is not looked at: only a record whose format is the passkey text passes.
    Json record = Json::parse(property->second, error);
    const tamrelsafe::ScopedWipe wipe_record(record);  // it holds the passkey's private key
    return record["format"].is_string() && record["format"].string_value() == kPasskeyFormat;
}

// An event counts only when its "at" reads and is not after the line that carries it.
bool event_time_counts(const tamrel_data::LogLine& line, const Json& record) {
    const auto at = tamrelsafe::time_from_text(record["at"].string_value());
    if (!at) return false;
    // An event dated up to the line's own time counts; one dated later counts only up to the time
    // the line's created() reads as.
    if (*at <= line.time) return true;
    const auto created = tamrelsafe::time_from_text(line.created());
    return created && *at <= *created;
}

using MarksByCompromise = std::map<std::string, LeakMark>;

class EventReader {
public:
    // is_passkey_record_ is kept by reference, so the test must outlive the reader; read_events
    // declares its default before the reader for this.
    EventReader(std::map<std::string, std::int32_t> levels, const PasskeyRecordTest& is_passkey_record)
        : levels_(std::move(levels)), is_passkey_record_(is_passkey_record) {}

    void read(const tamrel_data::LogLine& line) {
        const std::string& name = line.entry_name();
        // Of the reserved records, only added event records are read; their later removal lines
        // are skipped.
        if (is_reserved_record(name)) {
            if (line.action() == tamrel_data::Action::add && name.starts_with(tamrel_data::kEventRecordPrefix)) {
                read_event(line);
            }
        } else if (tamrel_data::is_passkey_record_name(name)) {
            // A passkey record only joins the seen set here; it is never taken out again.
            if (is_passkey_record_(line.entry())) passkeys_seen_.insert(name);
        } else if (line.action() == tamrel_data::Action::remove) {
            // Removing an ordinary entry drops every mark it gathered, so an entry added again
            // carries only marks from compromises logged after that.
            marks_.erase(name);
        }
    }

    std::map<std::string, LeakMark> result(const tamrel_data::Database& database) const {
        std::map<std::string, LeakMark> chosen;
        for (const auto& [name, by_compromise] : marks_) {
            // A passkey name counts as present once it has been seen in the log, other names only
            // when they are still in the database's entries.
            const bool present = tamrel_data::is_passkey_record_name(name) ? passkeys_seen_.contains(name)
                                                                           : database.entries.contains(name);
            if (!present || by_compromise.empty()) continue;
            const LeakMark* best = nullptr;
            for (const auto& [id, mark] : by_compromise) {
                if (best == nullptr || is_better_mark(mark, *best)) best = &mark;
            }
            chosen.emplace(name, *best);
        }
        return chosen;
    }

private:
    void read_event(const tamrel_data::LogLine& line) {
        // Events whose time does not count, or whose format is neither compromise nor rollover,
        // are ignored.
        const Json record = record_of(line);
        if (!event_time_counts(line, record)) return;
        const std::string& format = record["format"].string_value();
        if (format == kCompromiseFormat) {
            read_compromise(record);
        } else if (format == kRolloverFormat) {
            read_rollover(record);
        }
    }

    void read_compromise(const Json& record) {
        if (!has_string(record, "id") || !record["entries"].is_array()) return;
        const std::string& id = record["id"].string_value();
        const auto level = levels_.find(id);
        // Only compromises that some change on this salt's walk names are read; the level from the
        // walk becomes the mark's distance.
        if (level == levels_.end()) return;  // not a change of this salt's history
        const LeakMark mark{id,   record["reason"].string_value(), record["at"].string_value(), false, level->second,
                            false};
        // Kept by id so that a later rollover can mark a passkey with this compromise.
        compromises_read_.insert_or_assign(id, mark);
        for (const Json& entry : record["entries"].array_items()) {
            // Non-string items in the list are skipped; a compromise logged twice under one id
            // replaces its earlier mark.
            if (entry.is_string()) marks_[entry.string_value()].insert_or_assign(id, mark);
        }
        // Passkeys are not listed among the entries: each one seen before this event is marked
        // too.
        for (const std::string& passkey : passkeys_seen_) marks_[passkey].insert_or_assign(id, mark);
    }

    void read_rollover(const Json& record) {
        if (!has_string(record, "compromise") || !has_string(record, "entry")) return;
        const std::string& compromise = record["compromise"].string_value();
        const std::string& entry = record["entry"].string_value();
        const std::string& state = record["state"].string_value();
        const auto read_compromise_mark = compromises_read_.find(compromise);
        // A leaked state for a passkey of a compromise already read marks that passkey with a copy
        // of the compromise's mark, even if it was not marked before; from_rollover is set on the
        // copy.
        if (tamrel_data::is_passkey_record_name(entry) && read_compromise_mark != compromises_read_.end() &&
            state == kLeakedState) {
            LeakMark mark = read_compromise_mark->second;
            mark.from_rollover = true;
            marks_[entry].insert_or_assign(compromise, std::move(mark));
            return;
        }
        // Other rollovers only change an existing mark of that entry and compromise; one logged
        // before its compromise finds nothing and is lost.
        const auto marked = marks_.find(entry);
        if (marked == marks_.end()) return;
        const auto mark = marked->second.find(compromise);
        if (mark == marked->second.end()) return;
        if (state == kRolledOverState) {
            mark->second.rolled_over = true;
        } else if (state == kLeakedState) {
            mark->second.rolled_over = false;
        }
    }

    std::map<std::string, std::int32_t> levels_;  // compromise id -> distance
    const PasskeyRecordTest& is_passkey_record_;
    std::map<std::string, LeakMark> compromises_read_;
    std::set<std::string> passkeys_seen_;
    // Entry name to that entry's marks, keyed by compromise id.
    std::map<std::string, MarksByCompromise> marks_;
};

}  // namespace

std::string random_id() {
    // ensure_sodium comes before the random bytes are drawn.
    tamrel_enc::ensure_sodium();
    unsigned char bytes[kRandomIdBytes];
    randombytes_buf(bytes, sizeof bytes);
    return tamrelsafe::to_hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

Compromise new_compromise(std::string_view reason, std::string by, std::vector<std::string> entries,
                          tamrelsafe::TimePoint now) {
    return {random_id(), tamrelsafe::time_point_to_text(now), std::move(by), std::string(reason), std::move(entries)};
}

Rollover rollover_of(std::string_view compromise, std::string_view entry, bool rolled_over, std::string by,
                     tamrelsafe::TimePoint now) {
    return {std::string(compromise), std::string(entry), rolled_over, tamrelsafe::time_point_to_text(now),
            std::move(by)};
}

void add_event(tamrel_data::Database& database, const Json& record) {
    tamrel_data::DataEntry entry;
    // Random ids keep event names apart from each other.
    entry.name = std::string(tamrel_data::kEventRecordPrefix) + random_id();
    entry.properties.emplace(tamrel_data::kRecordProperty, record.dump());
    entry.touch();
    // The add leaves a line in the log, and that add line is what EventReader reads; the remove
    // then keeps the event out of the entries.
    database.add_entry(entry);
    database.remove_entry(entry.name);
}

void add_compromise(tamrel_data::Database& database, const Compromise& compromise) {
    Json::array entries(compromise.entries.begin(), compromise.entries.end());
    add_event(database, Json::object{
                            {"format", kCompromiseFormat},
                            {"id", compromise.id},
                            {"at", compromise.at},
                            {"by", compromise.by},
                            {"reason", compromise.reason},
                            {"entries", std::move(entries)},
                        });
}

void add_rollover(tamrel_data::Database& database, const Rollover& rollover) {
    add_event(database, Json::object{
                            {"format", kRolloverFormat},
                            {"compromise", rollover.compromise},
                            {"entry", rollover.entry},
                            {"state", rollover.rolled_over ? kRolledOverState : kLeakedState},
                            {"at", rollover.at},
                            {"by", rollover.by},
                        });
}

std::vector<Change> changes(const tamrel_data::Database& database) {
    std::vector<Change> found;
    for (const tamrel_data::LogLine& line : database.log) {
        if (!is_retired_key_line(line)) continue;
        const Json record = record_of(line);
        std::optional<std::string> salt = read_retired_salt(line, record);
        std::optional<std::string> new_salt = hex_salt(record["new salt"].string_value());
        // A line whose old or new salt does not read is skipped, as is one that changes a salt to
        // itself.
        if (!salt || !new_salt || *salt == *new_salt) continue;
        found.push_back({std::move(*salt), std::move(*new_salt), record["compromise"].string_value(),
                         hex_salt(record["check salt"].string_value()).value_or(std::string())});
    }
    return found;
}

std::set<std::string> salts_before(const tamrel_data::Database& database, const std::string& salt) {
    std::set<std::string> salts;
    walk_back(changes(database), salt, nullptr,
              [&salts](const Change& change, std::int32_t) { salts.insert(change.salt); });
    // A cycle in the records can lead back to the starting salt, so it is removed.
    salts.erase(salt);
    return salts;
}

std::string check_salt_before(const tamrel_data::Database& database, const std::string& salt) {
    std::string found;
    std::int32_t found_level = -1;
    walk_back(changes(database), salt, nullptr, [&](const Change& change, std::int32_t level) {
        // Only the first non-empty check salt counts: the one at the lowest level, and within that
        // level the first in log order.
        if (found_level < 0 && !change.check_salt.empty()) {
            found = change.check_salt;
            found_level = level;
        }
    });
    return found;
}

std::map<std::string, LeakMark> read_events(const tamrel_data::Database& database, const std::string& salt,
                                            const std::set<std::string>* old_salts,
                                            const PasskeyRecordTest& is_passkey_record) {
    std::map<std::string, std::int32_t> levels;
    walk_back(changes(database), salt, old_salts, [&levels](const Change& change, std::int32_t level) {
        // emplace keeps the first level found, which is the nearest because the walk goes level by
        // level.
        if (!change.compromise.empty()) levels.emplace(change.compromise, level);
    });
    // An empty test is replaced by the check for the passkey format text.
    const PasskeyRecordTest default_test = is_passkey_format_record;
    EventReader reader(std::move(levels), is_passkey_record ? is_passkey_record : default_test);
    for (const tamrel_data::LogLine& line : database.log) reader.read(line);
    return reader.result(database);
}

LeakSummary latest_compromise(const std::map<std::string, LeakMark>& marks) {
    LeakSummary summary;
    const LeakMark* chosen = nullptr;
    for (const auto& [name, mark] : marks) {
        ++summary.marked;
        if (mark.rolled_over) ++summary.rolled_over;
        // The summary counts every marked entry, but it names only the nearest and then latest
        // compromise; with no marks it keeps its defaults.
        if (chosen == nullptr || is_later_summary_mark(mark, *chosen)) chosen = &mark;
    }
    if (chosen != nullptr) {
        summary.compromise = chosen->compromise;
        summary.reason = chosen->reason;
        summary.at = chosen->at;
    }
    return summary;
}

}  // namespace tamrel_passphrase
