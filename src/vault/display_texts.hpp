#pragma once
// Display texts of stored times, of edit-log lines whose entry is a hidden record, and of where
// a lock put the unlocked database. Pure functions (apart from reading the local time zone); any
// thread may call them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault/results.hpp"

namespace tamrel_data {
struct LogLine;
}

namespace tamrelsafe {

// A stored time text shown in local time ("%Y-%m-%d", "%Y-%m-%d %H:%M:%S", "%H:%M:%S") or in
// UTC ("%Y-%m-%d %H:%M:%S UTC"). A text that is no time comes back unchanged.
[[nodiscard]] std::string format_local_date(std::string_view stored_time);
[[nodiscard]] std::string format_local_date_time(std::string_view stored_time);
[[nodiscard]] std::string format_local_time(std::string_view stored_time);
[[nodiscard]] std::string format_utc_date_time(std::string_view stored_time);

// How the edit log shows one line of a hidden record.
struct RecordDescription {
    bool listed = false;  // the edit log draws the line as a change
    std::string title;
    std::string detail;
};

// The description of a line whose entry is a hidden record; nothing for a regular entry,
// which the caller describes itself.
[[nodiscard]] std::optional<RecordDescription> describe_record(const tamrel_data::LogLine& line);

// True when the logs differ in length, or a pair of lines at one position differs in id,
// action, entry name, entry, time or the unreadable-time flag (parents and created texts
// are not compared).
[[nodiscard]] bool logs_differ(const std::vector<tamrel_data::LogLine>& left,
                               const std::vector<tamrel_data::LogLine>& right);

// Why a write failed, to follow "because": "the disk is full", "its folder cannot be written",
// or the system's own text of the error number.
[[nodiscard]] std::string write_failure_reason(int error_number);

// Why a copy was kept, as a sentence: "The database file was replaced by one under another
// passphrase and was left as it is." For Why::not_written, failure names the write that failed.
[[nodiscard]] std::string kept_copy_reason(KeptCopy::Why why, const std::string& database_path,
                                           const std::optional<WriteFailure>& failure);
// That sentence, then where the copy is and how to open it: "The unlocked database was kept
// beside it: open it with "tamrelsafe --database PATH" and the passphrase you unlocked it with."
[[nodiscard]] std::string kept_copy_text(const KeptCopy& copy, const std::string& database_path,
                                         const std::optional<WriteFailure>& failure);

// What standard error says when an end that cannot be refused locked: where the database went,
// or that nothing could hold it. Empty when the database file holds every line.
[[nodiscard]] std::string lock_at_end_report(const LockOutcome& outcome, const std::string& database_path);

}  // namespace tamrelsafe
