#pragma once
// The files kept next to a database file. Each is named by the database path with a suffix
// appended (nothing of the database file name is replaced). The five key-encrypted state
// files are "TSDB" containers under the vault key holding one JSON object; they are always
// written whole through the atomic owner-only write, so a reader sees the old or the new file.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace tamrel_enc {
class Key;
}

namespace tamrelsafe {

// Suffixes after the database path.
inline constexpr const char* kSyncAccountSuffix = ".native-sync";
inline constexpr const char* kLanStateSuffix = ".lan";
inline constexpr const char* kProcessSuffix = ".process";
inline constexpr const char* kDeviceSuffix = ".device";
inline constexpr const char* kReviewSuffix = ".review";
inline constexpr const char* kLanLogSuffix = ".lan-log";
inline constexpr const char* kDownloadedSuffix = ".downloaded";
inline constexpr const char* kOnlineCopySuffix = ".online-copy-";
inline constexpr const char* kDamagedSuffix = ".damaged-";
// A file kept beside the one it stood for: the unlocked database where the database file could
// not take it, or a file that stood in a key change's way.
inline constexpr const char* kKeptSuffix = ".kept-";
inline constexpr const char* kNewCompanionSuffix = ".new";
inline constexpr const char* kReplacedSuffix = ".replaced";  // a database file replaced by a new key
inline constexpr const char* kInstanceLockSuffix = ".native-lock";

// How much of each state file is read before it counts as absent (a size equal to the
// limit is read).
inline constexpr std::size_t kSyncAccountReadLimit = 65536;
inline constexpr std::size_t kLanStateReadLimit = 1048576;
inline constexpr std::size_t kProcessReadLimit = 1048576;
inline constexpr std::size_t kDeviceReadLimit = 1048576;
inline constexpr std::size_t kReviewReadLimit = 16777216;
inline constexpr std::size_t kNewCompanionReadLimit = 16777216;
inline constexpr std::size_t kOnlineCopyReadLimit = 67108864;

// The text followed by the suffix; also used for texts that are no path.
[[nodiscard]] std::string sidecar_path(const std::string& text, const char* suffix);

// The file system path of a UTF-8 path text (paths stay UTF-8 bytes).
[[nodiscard]] std::filesystem::path to_path(const std::string& utf8_path);

// Writes the JSON text as a key-encrypted state file, replacing the old one atomically (without
// replace, the write fails when anything stands at the path). The caller's text is overwritten
// with zeros on every path. False when the write failed; the previous file is then unchanged.
[[nodiscard]] bool write_sidecar(const std::string& path, std::string& json_text, const tamrel_enc::Key& key,
                                 bool replace = true);

// The decrypted JSON text of a key-encrypted state file, or nothing when the path is no
// regular file, is larger than the limit, or does not open with the key. The caller owns
// the text and wipes it after parsing.
[[nodiscard]] std::optional<std::string> read_sidecar(const std::string& path, const tamrel_enc::Key& key,
                                                      std::size_t size_limit);

// Removals that ignore every error, a missing file included.
void remove_file_quietly(const std::string& path);
void delete_lan_state(const std::string& database_path);
void delete_process_record(const std::string& database_path);

}  // namespace tamrelsafe
