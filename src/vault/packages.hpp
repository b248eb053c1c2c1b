#pragma once
// Merging packages (a whole database of another copy in a "TSPK" container) into the open
// vault, and replacing the vault's key together with every state file. The vault calls are
// Vault::merge_package, Vault::merge_package_for_process and Vault::install_new_key
// (vault.hpp); UI thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database.hpp"
#include "keys.hpp"
#include "lan/protocol/cluster_records.hpp"

namespace tamrelsafe {

// Result of a package merge: the code in bits 0 to 31; with codes done and write_failed,
// bits 32 to 39 hold 1 when this device holds lines that the package lacks (the caller then
// uploads or sends its own copy).
using MergeResult = std::uint64_t;
namespace merge_code {
inline constexpr std::uint32_t done = 0;
inline constexpr std::uint32_t other_passphrase = 1;   // no key given, the package has another salt
inline constexpr std::uint32_t wrong_key = 2;
inline constexpr std::uint32_t not_a_replacement = 3;  // require_replacement and the key replaced nothing here
inline constexpr std::uint32_t retired_passphrase = 4; // made under a passphrase this vault replaced
inline constexpr std::uint32_t typed_is_current = 5;   // the package replaced the passphrase that was typed
inline constexpr std::uint32_t damaged = 6;
inline constexpr std::uint32_t file_other_salt = 7;    // the database file took another passphrase
inline constexpr std::uint32_t unavailable = 8;        // locked, or the file did not read
inline constexpr std::uint32_t write_failed = 9;       // state files, held changes or the database not written
inline constexpr std::uint32_t wrong_times = 10;       // kept as the refused sync
inline constexpr std::uint32_t clock_wrong = 11;
inline constexpr std::uint32_t review_full = 12;       // the lines to hold do not fit in the review file
}  // namespace merge_code
// What the user is told for merge_code::review_full: nothing was merged, and reviewing the held
// changes makes room.
inline constexpr const char* kReviewFullMessage =
    "Too many changes wait for review, so this copy was not merged. Review the held changes in Menu > Changes "
    "to Review, then synchronize again.";
[[nodiscard]] constexpr std::uint32_t merge_code_of(MergeResult result) {
    return static_cast<std::uint32_t>(result & 0xffffffffU);
}
[[nodiscard]] constexpr bool has_local_changes(MergeResult result) { return ((result >> 32) & 0xffU) != 0; }

// Origins of packages, shown in held changes and on the wrong-times screen.
inline constexpr const char* kOnlineCopyOrigin = "the online copy";
inline constexpr const char* kKeptOnlineCopyOrigin = "the kept online copy";
inline constexpr const char* kLanDeviceOrigin = "a device of the local network";

// Whether a package under another key is taken only when its change records show that its
// key replaced this vault's key (the local network session's rule).
enum class Replacement { optional, required };

// What the passphrase change process hands over with the new key.
struct KeyReplacement {
    std::string by;  // names this device in the written records
    std::optional<tamrel_lan::SecretRecord> lan_secret;
    std::optional<std::string> compromise_reason;  // present: the database counts as compromised
    std::vector<tamrel_data::DataEntry> entries;   // added, or replacing the entry of that name
    std::optional<tamrel_enc::Key> check_key;      // the old passphrase under the check salt
};

// Result of Vault::install_new_key.
namespace key_result {
inline constexpr int installed = 0;
inline constexpr int salt_in_use = 1;      // the current salt or a retired one
inline constexpr int file_other_salt = 2;
inline constexpr int unavailable = 3;      // locked, or reading the file failed
inline constexpr int write_failed = 4;     // a record, the device file, a ".new" file or the database
inline constexpr int clock_wrong = 5;
}  // namespace key_result

}  // namespace tamrelsafe
