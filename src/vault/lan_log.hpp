#pragma once
// The encrypted local network event log file ("<database>.lan-log"): "TSDB001", then frames
// of zlib-compressed JSON lines sealed with XChaCha20-Poly1305 under the log key. The vault
// writes its own events here and carries the file across key changes; the local network
// service reads and appends through the same calls.
//
// One process-wide lock (log_file_lock) orders every access to every log file; the three
// file operations take it themselves, so it is never held around them (it is not recursive).

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrelsafe::lan {

// One record of the log.
struct LogItem {
    std::string time;   // time text
    std::string event;  // e.g. "sidecars_recovered"
    std::string peer;   // whom it concerns; "database" for the vault's own events
    bool incident = false;
    std::uint32_t count = 1;

    // One JSON object and "\n"; "count" only when not 1.
    [[nodiscard]] std::string to_json_line() const;
    // Nothing when the line is no JSON object.
    [[nodiscard]] static std::optional<LogItem> from_json_line(std::string_view line);
};

// True for the 13 alert kinds, the events the screens point out and compaction keeps apart.
[[nodiscard]] bool is_alert_event(const LogItem& item);

struct LogLimits {
    std::uint64_t file_limit = 4194304;   // appends extend the file in place up to this size
    std::uint64_t text_limit = 16777216;  // the most record text one frame carries
};

// Holds the process-wide lock of the log files until destroyed; throws std::system_error.
[[nodiscard]] std::unique_lock<std::mutex> log_file_lock();

// Every record that opens with the 32-byte key, in file order; empty when nothing reads.
[[nodiscard]] std::vector<LogItem> read_log_file(const std::string& path, std::string_view key,
                                                 const LogLimits& limits);
// Whether the regular file at the path is a log with at least one frame and nothing after its
// last complete frame, whatever key its frames are under (none is opened).
[[nodiscard]] bool is_whole_log_file(const std::string& path, const LogLimits& limits);
// The same for a caller that holds log_file_lock; with a key, also a record opens with it.
[[nodiscard]] bool is_whole_log_file_held(const std::string& path, std::optional<std::string_view> key,
                                          const LogLimits& limits);
// Appends the records as new frames; true when nothing was to be written or the records are
// stored. A file that is no log, or too large to read, is first moved aside (".damaged-" and
// a stamp) and a new one started; false when that move or an append in place fails. Past the
// file limit the file is rewritten as one frame of the records of the last 90 days, newest
// first, within half the file limit (alerts kept longest). The atomic writer's error is thrown.
[[nodiscard]] bool append_log_file(const std::string& path, std::string_view key, const std::vector<LogItem>& items,
                                   const LogLimits& limits);
// Writes every record of the source that opens with the old key into the target under the
// new key, compacted as an append past the file limit would; never over anything that stands at
// the target (the writer's error is thrown). True also when the source does not exist (nothing is
// written then).
[[nodiscard]] bool copy_log_file(const std::string& source_path, std::string_view old_key, std::string_view new_key,
                                 const std::string& target_path);

}  // namespace tamrelsafe::lan
