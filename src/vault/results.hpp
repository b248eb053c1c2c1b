#pragma once
// The integer results at the vault's boundary. The core below throws; the vault turns
// each error class into one of these codes, and the application words them.

#include <cstdint>

namespace tamrelsafe {

// Result of every writing operation of the vault.
using VaultEditResult = std::int32_t;
namespace edit_result {
inline constexpr VaultEditResult done = 0;              // saved and installed, or nothing to write
inline constexpr VaultEditResult name_taken = 1;
inline constexpr VaultEditResult reserved_name = 2;     // a hidden record's name
inline constexpr VaultEditResult entry_missing = 3;
inline constexpr VaultEditResult other_passphrase = 4;  // the file took another passphrase
inline constexpr VaultEditResult undecryptable = 5;     // never returned by an edit; show like 6
inline constexpr VaultEditResult locked_or_unreadable = 6;
inline constexpr VaultEditResult save_failed = 7;
inline constexpr VaultEditResult domain_refused = 8;
inline constexpr VaultEditResult clock_wrong = 9;
}  // namespace edit_result

// Result of reading the database file into memory (Vault::read_into and the reloads).
using DatabaseFileStatus = int;
namespace file_status {
inline constexpr DatabaseFileStatus merged = 0;            // read and merged, no file, or moved aside
inline constexpr DatabaseFileStatus other_salt = 4;        // the file took another passphrase
inline constexpr DatabaseFileStatus undecryptable = 5;     // only from Vault::read_into
inline constexpr DatabaseFileStatus unreadable = 6;        // unreadable, no container, does not load, not movable
inline constexpr DatabaseFileStatus rewrite_failed = 7;    // writing back after a move aside failed
inline constexpr DatabaseFileStatus clock_wrong = 9;
}  // namespace file_status

// Status of OpenedVault, the result of opening or creating on a worker.
namespace open_status {
inline constexpr int opened = 0;
inline constexpr int missing = 1;
inline constexpr int already_exists = 2;        // create only
inline constexpr int wrong_passphrase = 3;      // or, with a key, another salt
inline constexpr int unreadable = 4;            // no container, damaged content, failed existence check
inline constexpr int write_failed = 5;          // create only
inline constexpr int newer_version = 7;         // salt of key-derivation parameters this version lacks
inline constexpr int derivation_failed = 8;
inline constexpr int clock_wrong = 9;
}  // namespace open_status

}  // namespace tamrelsafe
