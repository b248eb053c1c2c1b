#pragma once
// Helpers shared by the vault's source files; not part of its interface.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "atomic_file.hpp"
#include "database.hpp"
#include "keys.hpp"
#include "passkey/passkey.hpp"

namespace tamrelsafe {

// The test the leak marks use to tell a passkey record from other entries.
[[nodiscard]] inline bool reads_as_passkey(const tamrel_data::DataEntry& entry) {
    return tamrel_passkey::read_passkey_public(entry).has_value();
}

// The ".new" companions of the state files are written, moved in and removed by the key changes
// of the UI thread (a key adoption, a key installation) and by the sealing worker of a passphrase
// change (PreparedKeyReplacement). Each holds this process-wide lock from writing its companions
// until they are moved in or removed, so that none removes, overwrites or moves in another's.
// The worker holds it only while it writes or removes its own, which bounds the UI thread's
// wait. Taken before lan::log_file_lock, never while that is held.
[[nodiscard]] std::unique_lock<std::mutex> new_files_lock();

// What a save of the database file gives: the seal mark of the file written (container.hpp), by
// which the vault recognises the file as its own last save; or no mark when nothing was written,
// too_large then telling a database whose file would be larger than the reader takes
// (tamrel_storage::DatabaseTooLargeError: refused before anything was created) from any other
// failure of the write or the encryption, and newcomer a file put at the path while the save
// wrote, which stands there again in the save's place (Vault::save_in_place).
struct SavedFile {
    std::optional<std::string> mark;
    bool too_large = false;
    bool newcomer = false;
};

// How often an edit starts again when a file is put at the path while it saves.
inline constexpr int kSaveAttempts = 3;

// Saves the database to the target under the key, replacing the file, and stamps its saved time.
[[nodiscard]] SavedFile save_database(tamrel_data::Database& database, const tamrel_storage::WriteTarget& target,
                                      const tamrel_enc::Key& key);
// The same in the given buffer, whose storage is reused; it holds the sealed file afterwards.
[[nodiscard]] SavedFile save_database(tamrel_data::Database& database, const tamrel_storage::WriteTarget& target,
                                      const tamrel_enc::Key& key, std::string& buffer);
// The second half of that: the database text in the buffer, after container_room_before(key)
// bytes, sealed where it lies and written to the target. No plaintext is left in the buffer
// either way.
[[nodiscard]] SavedFile write_database_text(std::string& buffer, const tamrel_storage::WriteTarget& target,
                                            const tamrel_enc::Key& key);

// Whether the database's file under the key stays within the reader's limit. For the operations
// that write other files before the database (a key change, a merge that takes another key or
// holds lines for review), so that they refuse a database that will not fit before any of them,
// and for the import's preview; it writes the database's text piece by piece to count it.
[[nodiscard]] bool fits_database_file(const tamrel_data::Database& database, const tamrel_enc::Key& key);

}  // namespace tamrelsafe

#include "errors.hpp"
#include "vault/vault.hpp"

namespace tamrelsafe {

// After a reload moved a damaged database file aside, the file is missing until something
// writes it. Every way out of an operation that did not save the database file itself writes
// the in-memory database back (it equals the re-read copy and holds every line of this device).
class Vault::WriteBackOnExit {
public:
    WriteBackOnExit(Vault& vault, bool moved_aside) noexcept : vault_(vault), owed_(moved_aside) {}
    WriteBackOnExit(const WriteBackOnExit&) = delete;
    WriteBackOnExit& operator=(const WriteBackOnExit&) = delete;
    ~WriteBackOnExit() { (void)write_now(); }
    // The operation saved the database file itself.
    void written() noexcept { owed_ = false; }
    // Writes back at once when owed; false only when that write failed.
    bool write_now() noexcept {
        if (!owed_) {
            return true;
        }
        owed_ = false;
        try {
            return vault_.write_back_database() == WriteBack::written;
        } catch (...) {
            return false;
        }
    }

private:
    Vault& vault_;
    bool owed_;
};

// Runs an edit's operation on the database; its entry and clock errors become result codes.
// The entry errors' messages name the entry, so they are wiped before the errors are freed.
template <class Operation>
VaultEditResult run_operation(Operation& operation, tamrel_data::Database& database) {
    try {
        operation(database);
    } catch (tamrel_data::EntryAlreadyExists& error) {
        wipe(error.message);
        return VaultEditResult::name_taken;
    } catch (tamrel_data::EntryDoesNotExist& error) {
        wipe(error.message);
        return VaultEditResult::entry_missing;
    } catch (const tamrel_data::ClockWrong&) {
        return VaultEditResult::clock_wrong;
    }
    return VaultEditResult::done;
}

// The common order of every edit: refuse when locked; copy; re-read the file into the copy;
// the operation; save; install. The operation's entry and clock errors become result codes.
// When the re-read moved a damaged file aside and the operation failed, the database is
// written back from memory (so the database file exists again) and the failure is returned.
// A file put at the path while the save wrote stands there again afterwards: the edit starts
// over as if that file had stood there when it looked (kSaveAttempts in all).
template <class Operation>
VaultEditResult Vault::edit(Operation&& operation) {
    if (!key_) {
        return VaultEditResult::locked_or_unreadable;
    }
    for (int attempt = 1;; ++attempt) {
        tamrel_data::Database copy = database_;
        ScopedWipe wipe_copy(copy);
        bool moved_aside = false;
        // A file that is still exactly this vault's last save holds nothing the copy lacks, and
        // merging it would give the copy back; any other file is re-read and merged. Either is
        // the file that the save may take the place of.
        std::string read_mark;
        if (file_is_last_save()) {
            read_mark = *saved_file_mark_;
        } else if (const DatabaseFileStatus status = reload(copy, moved_aside, nullptr, &read_mark);
                   status != DatabaseFileStatus::merged) {
            return edit_result_of(status);
        }
        WriteBackOnExit write_back(*this, moved_aside);
        const VaultEditResult result = run_operation(operation, copy);
        if (result != VaultEditResult::done) {
            return write_back.write_now() ? result : VaultEditResult::save_failed;
        }
        SavedFile saved = save_over(read_mark, copy, std::nullopt);
        if (saved.newcomer && attempt < kSaveAttempts) {
            write_back.written();  // a file stands at the path again: the next attempt reads it
            continue;
        }
        if (!saved.mark) {
            return saved.too_large ? VaultEditResult::too_large : VaultEditResult::save_failed;
        }
        write_back.written();
        stored_file_stamp_ = file_stamp();
        install_database(std::move(copy));
        saved_file_mark_ = std::move(saved.mark);
        saved_text_current_ = true;
        return result;
    }
}

template <class Operation>
VaultEditResult Vault::edit_entries(Operation&& operation) {
    if (!key_ || !file_is_last_save()) {
        return edit(std::forward<Operation>(operation));
    }
    {
        tamrel_data::EditUndo undo(database_);  // takes the edits back on every way out but keep()
        const std::size_t first_line = database_.log.size();
        const VaultEditResult result = run_operation(operation, database_);
        if (result != VaultEditResult::done) {
            return result;
        }
        const std::string last_save = *saved_file_mark_;
        SavedFile saved = save_over(last_save, database_, first_line);
        if (!saved.mark && !saved.newcomer) {
            return saved.too_large ? VaultEditResult::too_large : VaultEditResult::save_failed;
        }
        if (saved.mark) {
            undo.keep();
            stored_file_stamp_ = file_stamp();
            regular_entry_names(database_, entry_names_);
            database_changed();
            saved_file_mark_ = std::move(saved.mark);
            saved_text_current_ = true;
            return result;
        }
    }
    // A file put at the path while the save wrote stands there again: the edit is made on it,
    // as on any file that is not the last save.
    return edit(std::forward<Operation>(operation));
}

}  // namespace tamrelsafe
