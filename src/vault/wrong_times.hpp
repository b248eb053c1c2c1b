#pragma once
// Changes with wrong times: edit-log lines whose time this device rejects (unreadable, before
// 2021, more than 5 minutes ahead of its clock), in the open database or in a merged copy that
// the vault refused (the refused sync). The vault calls are Vault::rejected_changes,
// Vault::refused_sync_changes, Vault::date_rejected_changes and their neighbours (vault.hpp);
// UI thread only.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "database.hpp"
#include "vault/results.hpp"

namespace tamrelsafe {

// One line whose time this device rejects.
struct RejectedChange {
    std::string id;          // as stored, may be empty
    std::uint64_t line = 0;  // position in its database's log
    std::string title;       // the hidden record's title, or the entry name
    std::string action;      // "ADD", "REMOVE" or "UPDATE"
    std::string time;        // the time text, or the raw stored value of an unreadable time
    tamrel_data::RejectedLine::Reason reason = tamrel_data::RejectedLine::Reason::unreadable;
    std::string origin;  // "this database" or the refused copy's origin
};

struct RejectedChanges {
    std::string origin;                   // the refused copy's origin; empty for the open database
    std::string checked_at;               // time text of the moment the lines were judged
    std::vector<RejectedChange> changes;  // in log order
};

inline constexpr const char* kThisDatabaseOrigin = "this database";

// How Vault::date_rejected_changes dates lines.
enum class DatingMode : int {
    after_latest = 0,  // consecutive times after the latest readable line, ending now
    in_2021 = 1,       // 2021-01-01T00:00:00Z plus 0, 1, 2... microseconds
    entered_time = 2,  // one line gets the time the user entered
};

// How Vault::date_rejected_changes ended.
enum class DatingCode : std::uint32_t {
    dated = 0,         // rejected lines remain in the open database
    all_dated = 1,     // no rejected line left (a refused copy: merged)
    time_refused = 2,  // the entered time is no time, or out of range
    nothing_to_date = 3,
    not_stored = 4,
};

// Result of Vault::date_rejected_changes: the failure is read only with DatingCode::not_stored.
struct DatingResult {
    DatingCode code = DatingCode::nothing_to_date;
    VaultEditResult failure = VaultEditResult::done;
};

// "its time is unreadable", "it is dated before 2021", "it is dated more than 5 minutes
// ahead of this device's clock", else "its time is wrong".
[[nodiscard]] std::string wrong_time_reason(tamrel_data::RejectedLine::Reason reason);

// Ids of the database's rejected lines now (the position in decimal for a line without id), sorted.
[[nodiscard]] std::vector<std::string> rejected_line_ids(const tamrel_data::Database& database);

// The rejected lines of the database. Without local ids every origin is "this database";
// with them a line whose id is among them is "this database", any other the given origin.
[[nodiscard]] RejectedChanges build_rejected_changes(const tamrel_data::Database& database,
                                                     const std::set<std::string>* local_ids, const std::string& origin);

}  // namespace tamrelsafe
