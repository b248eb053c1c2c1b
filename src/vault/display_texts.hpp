#pragma once
// Display texts of stored times and of edit-log lines whose entry is a hidden record.
// Pure functions (apart from reading the local time zone); any thread may call them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace tamrelsafe
