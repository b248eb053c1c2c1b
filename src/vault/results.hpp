#pragma once
// The results at the vault's boundary. The core below throws; the vault turns each error
// class into one of these codes, and the application words them. The numbers are fixed:
// keep each enumerator's value when adding or moving one.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tamrelsafe {

// Result of every writing operation of the vault.
enum class VaultEditResult : std::int32_t {
    done = 0,  // saved and installed, or nothing to write
    name_taken = 1,
    reserved_name = 2,  // a hidden record's name
    entry_missing = 3,
    other_passphrase = 4,  // the file took another passphrase
    undecryptable = 5,     // never returned by an edit; show like locked_or_unreadable
    locked_or_unreadable = 6,
    save_failed = 7,
    domain_refused = 8,
    clock_wrong = 9,
    too_large = 10,  // the database file would be larger than the reader takes: nothing saved
};

// Result of reading the database file into memory (Vault::read_into and the reloads).
enum class DatabaseFileStatus : std::int32_t {
    merged = 0,          // read and merged, no file, or moved aside
    other_salt = 4,      // the file took another passphrase
    undecryptable = 5,   // only from Vault::read_into
    unreadable = 6,      // unreadable, no container, does not load, not movable
    rewrite_failed = 7,  // writing memory back failed (owed_write_failure says why)
    clock_wrong = 9,
    too_large = 10,  // the union with the file would be larger than the reader takes: not merged
};

// An edit that stopped at re-reading the file ends with the reading's status, each status
// becoming the edit result that carries the same meaning (and the same number).
[[nodiscard]] constexpr VaultEditResult edit_result_of(DatabaseFileStatus status) {
    switch (status) {
        case DatabaseFileStatus::merged:
            return VaultEditResult::done;
        case DatabaseFileStatus::other_salt:
            return VaultEditResult::other_passphrase;
        case DatabaseFileStatus::undecryptable:
            return VaultEditResult::undecryptable;
        case DatabaseFileStatus::unreadable:
            return VaultEditResult::locked_or_unreadable;
        case DatabaseFileStatus::rewrite_failed:
            return VaultEditResult::save_failed;
        case DatabaseFileStatus::clock_wrong:
            return VaultEditResult::clock_wrong;
        case DatabaseFileStatus::too_large:
            return VaultEditResult::too_large;
    }
    return VaultEditResult::locked_or_unreadable;
}

// Status of OpenedVault, the result of opening or creating on a worker.
enum class OpenStatus : std::int32_t {
    opened = 0,
    missing = 1,
    already_exists = 2,    // create only
    wrong_passphrase = 3,  // or, with a key, another salt
    unreadable = 4,        // no container, damaged content, failed existence check
    write_failed = 5,      // create only
    newer_version = 7,     // salt of key-derivation parameters this version lacks
    derivation_failed = 8,
    clock_wrong = 9,
    link_to_missing_file = 10,  // create only: the path is a symbolic link to nothing
};

// A write of the database that failed: where, and the system's error number (errno; 0 when none
// is known).
struct WriteFailure {
    std::string path;
    int error_number = 0;
};

// A copy of the unlocked database sealed under its key, kept where the database file could not
// take it; a database file of its own (tamrelsafe --database opens it with the same passphrase).
struct KeptCopy {
    enum class Why {
        other_passphrase,  // the file at the path is sealed under another salt; it stays as it is
        not_a_file,        // a folder, a link or anything but a regular file stands at the path
        not_merged,        // the file opens under the key but does not load (the clock before 2021)
        not_written,       // writing the database file failed, and no user was there to refuse the lock
        folder_gone,       // the database file's folder is gone (a drive removed): not made again
        too_large,         // the union with the file would be larger than the reader takes
    };
    std::string path;
    Why why = Why::other_passphrase;
};

// What locking did with the unlocked database before wiping it. Held by the database file
// unless a kept copy is named; with neither, failure says what could not be written.
struct LockOutcome {
    bool locked = true;  // false: a lock that may be refused found nothing that could hold memory
    std::optional<KeptCopy> kept_copy;
    std::optional<WriteFailure> failure;  // the first write that failed

    // An end that could not be refused wiped memory that nothing else holds in full.
    [[nodiscard]] bool lost() const { return locked && !kept_copy && failure.has_value(); }
};

// Where a lock may keep the unlocked database when its own folder cannot take it.
struct KeepingFolders {
    std::string data;                 // the program's data folder, made when missing; empty: none
    std::vector<std::string> others;  // private folders on other paths, used only as they stand
};

// Who is there when a lock runs: where memory may go, and whether the lock may be refused.
enum class LockAttendance {
    // Ctrl+L, the menu, the window's close: refused when the database file cannot be written,
    // so that the user reads why and mends it; a copy beside it only for what may not be replaced.
    user,
    // The idle lock, the pairing lockout: when the database file cannot be written, a copy beside
    // it, else in the keeping folders; refused only when nothing could be written anywhere.
    unattended,
    // A signal, the display gone, the program's end: the same places, and memory is wiped
    // whatever happened.
    end,
};

}  // namespace tamrelsafe
