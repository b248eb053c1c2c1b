#pragma once
// Packages made from the database file, online copies kept on this device before the online
// sync replaced them ("<database>.online-copy-<name>"), and a database stored from a download
// with its ".downloaded" marker. The vault calls are Vault::upload_package,
// Vault::keep_online_copy, Vault::kept_copies, Vault::kept_copy_package and
// Vault::delete_kept_copy (vault.hpp); UI thread only.

#include <cstdint>
#include <string>
#include <string_view>

namespace tamrelsafe {

// One kept copy as the user interface lists it.
struct KeptPackage {
    std::string name;   // the copy name: "%Y%m%dT%H%M%SZ" of its keeping, then "-2" ... "-99"
    std::string label;  // the keeping time as "YYYY-MM-DDThh:mm:ssZ"
};

inline constexpr int kMaximumKeptCopiesPerSecond = 99;

// 16 to 24 bytes (not 17) of the stamp form, "-" and digits after the 16th byte.
[[nodiscard]] bool is_valid_copy_name(std::string_view name);
// The stamp of a copy name (at least 15 bytes) as "YYYY-MM-DDThh:mm:ssZ".
[[nodiscard]] std::string kept_copy_label(std::string_view name);
// The kept-copy order: stamp, then name length, then name.
[[nodiscard]] bool kept_package_less(const KeptPackage& first, const KeptPackage& second);

// 64 lower-case hex digits of SHA-256 of the file, or "" when it does not read.
[[nodiscard]] std::string database_file_digest(const std::string& database_path);
// The ".downloaded" marker exists and names the database file's digest.
[[nodiscard]] bool downloaded_database_unopened(const std::string& database_path);
// The regular file at the path holds a whole marker of a downloaded database, of whatever digest.
[[nodiscard]] bool is_downloaded_marker(const std::string& path);
// Removes a downloaded database that was never opened, and its marker.
[[nodiscard]] bool delete_downloaded_database(const std::string& database_path);

// Results of store_downloaded_database.
enum class StoreResult : std::int32_t {
    stored = 0,
    exists = 2,
    unusable = 4,  // existence unknown, or the bytes are no package
    write_failed = 5,
};
// Writes the package as the database file (never replacing a file) and the marker.
[[nodiscard]] StoreResult store_downloaded_database(const std::string& database_path, std::string_view package_bytes);

}  // namespace tamrelsafe
