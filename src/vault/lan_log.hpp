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

struct LogLimits {
    std::uint64_t file_limit = 4194304;   // appends extend the file in place up to this size
    std::uint64_t text_limit = 16777216;  // the most record text one frame carries
};

// Holds the process-wide lock of the log files until destroyed; throws std::system_error.
[[nodiscard]] std::unique_lock<std::mutex> log_file_lock();

// Every record that opens with the 32-byte key, in file order; empty when nothing reads.
[[nodiscard]] std::vector<LogItem> read_log_file(const std::string& path, std::string_view key,
                                                 const LogLimits& limits);
// Appends the records as new frames (creating the file when it is missing or no log);
// true when nothing was to be written or the records are stored.
[[nodiscard]] bool append_log_file(const std::string& path, std::string_view key, const std::vector<LogItem>& items,
                                   const LogLimits& limits);
// Writes every record of the source that opens with the old key into the target under the
// new key. True also when the source does not exist (nothing is written then).
[[nodiscard]] bool copy_log_file(const std::string& source_path, std::string_view old_key, std::string_view new_key,
                                 const std::string& target_path);

}  // namespace tamrelsafe::lan
