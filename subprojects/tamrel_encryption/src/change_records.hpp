#pragma once

// Compromise, rollover and change records. A passphrase change that treats the database as
// compromised writes a compromise record naming the entries it exposed; rollover records later
// declare one entry "rolled over" (its secret replaced) or "leaked" again for one compromise.
// Both are event entries ("TamrelSafe event " and a random id) that are added and removed in
// one operation, so they live only as lines of the edit log. Leak marks are rebuilt from the log
// at every call, following the chain of passphrase changes (the retired-key records) back from
// the current salt, so that only compromises of this database's own history count.
//
// Formats: "TamrelSafe compromise 1" {format, id, at, by, reason, entries} and
// "TamrelSafe rollover 1" {format, compromise, entry, state ("rolled over" or "leaked"), at, by}.

#include "database.hpp"
#include "json.hpp"
#include "time_value.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel_passphrase {

inline constexpr std::string_view kCompromiseFormat = "TamrelSafe compromise 1";
inline constexpr std::string_view kRolloverFormat = "TamrelSafe rollover 1";
inline constexpr std::string_view kRolledOverState = "rolled over";
inline constexpr std::string_view kLeakedState = "leaked";

struct Compromise {
    std::string id;
    std::string at;  // time text
    std::string by;  // device label
    std::string reason;
    std::vector<std::string> entries;
};

struct Rollover {
    std::string compromise;  // id of a compromise record
    std::string entry;
    bool rolled_over = false;
    std::string at;
    std::string by;
};

// One passphrase change read from a retired-key line (raw salts).
struct Change {
    std::string salt;
    std::string new_salt;
    std::string compromise;
    std::string check_salt;
};

// One entry's leak state for one compromise.
struct LeakMark {
    std::string compromise;
    std::string reason;
    std::string at;
    bool rolled_over = false;
    std::int32_t distance = 0;   // passphrase changes between the current salt and the compromise
    bool from_rollover = false;  // made by a "leaked" rollover of a passkey, not by the compromise
};

struct LeakSummary {
    std::int32_t marked = 0;
    std::int32_t rolled_over = 0;
    std::string compromise;
    std::string reason;
    std::string at;
};

// Writing. random_id: 16 hex characters. add_event adds and removes an event entry holding the
// record; it throws the errors of the edits (ClockWrong) and InitializationError.
[[nodiscard]] std::string random_id();
[[nodiscard]] Compromise new_compromise(std::string_view reason, std::string by, std::vector<std::string> entries,
                                        tamrelsafe::TimePoint now);
[[nodiscard]] Rollover rollover_of(std::string_view compromise, std::string_view entry, bool rolled_over,
                                   std::string by, tamrelsafe::TimePoint now);
void add_event(tamrel_data::Database& database, const tamrel_json::Json& record);
void add_compromise(tamrel_data::Database& database, const Compromise& compromise);
void add_rollover(tamrel_data::Database& database, const Rollover& rollover);

// Reading the chain of changes.
[[nodiscard]] std::vector<Change> changes(const tamrel_data::Database& database);
// Every salt that this salt replaced, directly or through later changes (not the salt itself).
[[nodiscard]] std::set<std::string> salts_before(const tamrel_data::Database& database, const std::string& salt);
// The check salt of the nearest earlier change that names one, or empty.
[[nodiscard]] std::string check_salt_before(const tamrel_data::Database& database, const std::string& salt);

// Whether a line's entry holds a readable passkey record. The passkey library's reader can be
// passed; the default accepts a passkey-named entry whose "record" has the passkey format.
using PasskeyRecordTest = std::function<bool(const tamrel_data::DataEntry&)>;

// Leak marks by entry name. With old salts given, only changes from those salts are followed.
[[nodiscard]] std::map<std::string, LeakMark> read_events(const tamrel_data::Database& database,
                                                          const std::string& salt,
                                                          const std::set<std::string>* old_salts,
                                                          const PasskeyRecordTest& is_passkey_record = {});
[[nodiscard]] LeakSummary latest_compromise(const std::map<std::string, LeakMark>& marks);

}  // namespace tamrel_passphrase
