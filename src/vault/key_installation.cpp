// Replacing the vault's key: the records of the replacement, and the database written under the
// new key either at once (install_new_key) or sealed off the UI thread (PreparedKeyReplacement).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "atomic_file.hpp"
#include "change_records.hpp"
#include "container.hpp"
#include "errors.hpp"
#include "passkey/passkey.hpp"
#include "repeated_edits.hpp"
#include "retired_keys.hpp"
#include "time_value.hpp"
#include "wiped_string.hpp"
#include "lan/protocol/cluster_records.hpp"
#include "vault/file_reading.hpp"
#include "vault/opened_vault.hpp"
#include "vault/state_files.hpp"
#include "vault/vault.hpp"
#include "vault/vault_internal.hpp"

namespace tamrelsafe {
namespace {

// Names of the entries a compromise marks as leaked: regular entries and passkeys, in map order.
std::vector<std::string> compromised_entry_names(const tamrel_data::Database& database) {
    std::vector<std::string> names;
    for (const auto& [name, entry] : database.entries) {
        if (!is_reserved_record_name(name) || tamrel_passkey::is_passkey_entry_name(name)) {
            names.push_back(name);
        }
    }
    return names;
}

// The records of a key replacement, written into the copy in their log order.
void write_replacement_records(tamrel_data::Database& copy, const tamrel_enc::Key& current_key,
                               const std::string& new_salt, const KeyReplacement& replacement) {
    const TimePoint now = time_point_now();
    for (const tamrel_data::DataEntry& entry : replacement.entries) {
        if (copy.entries.contains(entry.name)) {
            copy.update_entry(entry);
        } else {
            copy.add_entry(entry);
        }
    }
    std::optional<tamrel_passphrase::Compromise> compromise;
    if (replacement.compromise_reason) {
        compromise = tamrel_passphrase::new_compromise(*replacement.compromise_reason, replacement.by,
                                                       compromised_entry_names(copy), now);
    }
    const tamrel_enc::Key* check_key = replacement.check_key ? &*replacement.check_key : nullptr;
    tamrel_passphrase::add_retired_key(
        copy, tamrel_passphrase::make_retired_key(current_key, new_salt, replacement.by, now,
                                                  compromise ? compromise->id : std::string(), check_key));
    if (replacement.lan_secret) {
        tamrel_data::DataEntry secret = tamrel_lan::secret_entry(*replacement.lan_secret);
        ScopedWipe wipe_secret(secret);
        copy.add_entry(secret);
    }
    if (compromise) {
        tamrel_passphrase::add_compromise(copy, *compromise);
    }
}

// The renames in the folder of the path reach the disk.
void flush_folder_of(const std::string& path) {
    const std::string folder = to_path(path).parent_path().string();
    const int descriptor = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor >= 0) {
        (void)::fsync(descriptor);
        ::close(descriptor);
    }
}

}  // namespace

KeyResult Vault::install_new_key(const tamrel_enc::Key& new_key, const KeyReplacement& replacement) {
    if (!key_) {
        return KeyResult::unavailable;
    }
    const std::set<std::string> retired = retired_salts();
    if (new_key.salt == key_->salt || retired.contains(new_key.salt)) {
        return KeyResult::salt_in_use;
    }
    // A file put at the path while the save wrote stands there again afterwards: the change
    // starts over as if that file had stood there when it looked (kSaveAttempts in all).
    for (int attempt = 1;; ++attempt) {
        tamrel_data::Database copy = database_;
        ScopedWipe wipe_copy(copy);
        bool moved_aside = false;
        std::string read_mark;  // what the save takes the place of
        switch (reload(copy, moved_aside, nullptr, &read_mark)) {
            case DatabaseFileStatus::merged:
                break;
            case DatabaseFileStatus::other_salt:
                return KeyResult::file_other_salt;
            case DatabaseFileStatus::clock_wrong:
                return KeyResult::clock_wrong;
            case DatabaseFileStatus::undecryptable:
            case DatabaseFileStatus::unreadable:
            case DatabaseFileStatus::rewrite_failed:
            case DatabaseFileStatus::too_large:  // not from a reading
                return KeyResult::unavailable;
        }
        WriteBackOnExit write_back(*this, moved_aside);
        try {
            write_replacement_records(copy, *key_, new_key.salt, replacement);
        } catch (const tamrel_data::ClockWrong&) {
            return KeyResult::clock_wrong;
        } catch (const tamrel_data::EncryptedDBError&) {
            return KeyResult::write_failed;
        }
        // The device file and the state files under the new key are written before the database: a
        // database too large for its file is refused before any of them.
        if (!fits_database_file(copy, new_key)) {
            return KeyResult::too_large;
        }
        std::set<std::string> new_retired_salts;
        std::string new_check_salt;
        const auto new_files = new_files_lock();  // until the companions are moved in or removed
        if (!write_state_for_key(new_key, replacement, new_retired_salts, new_check_salt)) {
            return KeyResult::write_failed;
        }
        // The file replaced keeps a second name during the save, as in finish_key_replacement: a
        // stop just after the save's exchange leaves it at the save's temporary name, which the
        // next unlock then knows for the replaced file's (remove_leftovers).
        // Only that name goes afterwards: a file put in its place meanwhile stays.
        const std::string replaced = sidecar_path(database_path_, kReplacedSuffix);
        const std::string replaced_identity =
            ::link(database_path_.c_str(), replaced.c_str()) == 0 ? file_identity(replaced) : std::string();
        SavedFile saved = save_in_place(
            read_mark, [&](const tamrel_storage::WriteTarget& target) { return save_database(copy, target, new_key); });
        if (!replaced_identity.empty() && file_identity(replaced) == replaced_identity) {
            remove_file_quietly(replaced);
        }
        if (!saved.mark) {
            remove_new_files();
            if (saved.newcomer && attempt < kSaveAttempts) {
                write_back.written();  // a file stands at the path again: the next attempt reads it
                continue;
            }
            return saved.too_large ? KeyResult::too_large : KeyResult::write_failed;
        }
        write_back.written();
        take_new_key(new_key, std::move(new_retired_salts), std::move(new_check_salt));
        install_database(std::move(copy));
        saved_file_mark_ = std::move(saved.mark);
        return KeyResult::installed;
    }
}

std::unique_ptr<PreparedKeyReplacement> Vault::prepare_key_replacement(const tamrel_enc::Key& new_key,
                                                                       const KeyReplacement& replacement) {
    if (!key_ || new_key.salt == key_->salt || retired_salts().contains(new_key.salt) || !file_is_last_save()) {
        return nullptr;
    }
    std::unique_ptr<PreparedKeyReplacement> prepared(new PreparedKeyReplacement());
    {
        // The records are made here, where the database is, and taken back at once: sealing
        // writes them into the text of the file, and finishing makes them again in memory.
        tamrel_data::EditUndo undo(database_);
        const std::size_t first_line = database_.log.size();
        try {
            write_replacement_records(database_, *key_, new_key.salt, replacement);
        } catch (const tamrel_data::EncryptedDBError&) {
            return nullptr;  // install_new_key meets the same error and answers it
        }
        prepared->records_ = tamrel_data::recorded_edits(database_, first_line);
    }
    {
        // What stands at the names the replacement writes is not its own: it is kept aside first,
        // and a folder or a link there stops the replacement before anything is written.
        const auto new_files = new_files_lock();
        if (!make_way_for_new_file(sidecar_path(database_path_, kNewCompanionSuffix)) || !clear_new_files()) {
            prepared->sealed_ = KeyResult::write_failed;
            return prepared;
        }
    }
    prepared->database_path_ = database_path_;
    prepared->sealed_path_ = sidecar_path(database_path_, kNewCompanionSuffix);
    prepared->replaced_path_ = sidecar_path(database_path_, kReplacedSuffix);
    prepared->current_key_ = *key_;
    prepared->new_key_ = new_key;
    prepared->replacement_ = replacement;
    prepared->source_mark_ = *saved_file_mark_;
    salts_after_key_change(replacement, prepared->retired_salts_, prepared->check_salt_);
    return prepared;
}

void PreparedKeyReplacement::seal() {
    if (sealed_ == KeyResult::write_failed) {
        return;  // refused when prepared
    }
    std::string file;
    std::string text;
    ScopedWipe wipe_text(text);
    const std::size_t room_before = tamrel_storage::container_room_before(new_key_);
    if (struct stat status{}; ::stat(database_path_.c_str(), &status) == 0 && status.st_size > 0 &&
                              static_cast<std::size_t>(status.st_size) <= kDatabaseFileReadLimit) {
        // The file's storage takes the text under the new key afterwards.
        const auto size = static_cast<std::size_t>(status.st_size);
        reserve_with_huge_pages(file,
                                std::max(size, tamrel_data::repeated_text_bound(size, records_, room_before,
                                                                                tamrel_storage::kContainerRoomAfter)));
        reserve_with_huge_pages(text, size);
    }
    if (read_file_bounded(database_path_, kDatabaseFileReadLimit, file) != BoundedRead::read ||
        tamrel_storage::seal_mark(tamrel_storage::kDatabaseMagic, file) != source_mark_ ||
        !tamrel_storage::open_container(tamrel_storage::kDatabaseMagic, file, current_key_, text)) {
        sealed_ = KeyResult::changed;  // finishing finds the cause, or prepares again
        return;
    }
    // Only the records are written into the text as it stands; a text that is not in the writer's
    // form is read and written whole.
    if (!tamrel_data::repeat_edits_in_text(text, records_, file, room_before, tamrel_storage::kContainerRoomAfter)) {
        try {
            tamrel_data::Database database = load_database(text);
            ScopedWipe wipe_database(database);
            tamrel_data::RecordedEdits records = records_;
            tamrel_data::repeat_edits(database, records);
            database.to_json_text(file, room_before, tamrel_storage::kContainerRoomAfter);
        } catch (const tamrel_data::ClockWrong&) {
            sealed_ = KeyResult::clock_wrong;
            return;
        } catch (const tamrel_data::EncryptedDBError&) {
            sealed_ = KeyResult::changed;
            return;
        }
    }
    tamrelsafe::wipe(text);
    tamrel_storage::WriteTarget target(sealed_path_);
    target.replace = false;
    SavedFile saved = write_database_text(file, target, new_key_);
    if (saved.too_large) {
        sealed_ = KeyResult::too_large;  // nothing was written
        return;
    }
    if (!saved.mark) {
        // Nothing of this replacement stands at the name. Something that appeared there since the
        // preparation stays as it is, and preparing again keeps it aside.
        struct stat status {};
        sealed_ = ::lstat(sealed_path_.c_str(), &status) == 0 ? KeyResult::changed : KeyResult::write_failed;
        return;
    }
    sealed_mark_ = std::move(*saved.mark);
    write_state_files();  // when that fails, finishing writes them on the UI thread
    sealed_ = KeyResult::installed;
}

PreparedKeyReplacement::~PreparedKeyReplacement() {
    if (kept_replaced_) {
        remove_file_quietly(replaced_path_);
    }
    if (moved_in_) {
        flush_folder_of(database_path_);
    } else if (sealed_ == KeyResult::installed) {
        // Only the file sealed here: another put in its place meanwhile stays.
        struct stat status {};
        if (::lstat(sealed_path_.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
            tamrel_storage::read_seal_mark(tamrel_storage::kDatabaseMagic, sealed_path_) == sealed_mark_) {
            remove_file_quietly(sealed_path_);
        }
        remove_state_files();
    }
    tamrel_data::wipe(records_);
    for (tamrel_data::DataEntry& entry : replacement_.entries) {
        tamrel_data::wipe(entry);
    }
}

KeyResult Vault::finish_key_replacement(PreparedKeyReplacement& prepared) {
    if (!key_) {
        return KeyResult::unavailable;
    }
    if (prepared.sealed_ != KeyResult::installed) {
        return prepared.sealed_;
    }
    // Nothing was saved or merged since the preparation: memory and the file are still what
    // the sealed database was made from, and the sealed file is the one sealed.
    if (!key_matches(prepared.current_key_) || saved_file_mark_ != prepared.source_mark_ || !file_is_last_save() ||
        tamrel_storage::read_seal_mark(tamrel_storage::kDatabaseMagic, prepared.sealed_path_) !=
            prepared.sealed_mark_) {
        return KeyResult::changed;
    }
    std::set<std::string> new_retired_salts = prepared.retired_salts_;
    std::string new_check_salt = prepared.check_salt_;
    const auto new_files = new_files_lock();  // until the companions are moved in or removed
    if (!prepared.state_files_current() &&
        !write_state_for_key(prepared.new_key_, prepared.replacement_, new_retired_salts, new_check_salt)) {
        return KeyResult::write_failed;
    }
    // Every file moved in was flushed when written. The renames are flushed by the caller's
    // thread afterwards (the destructor): they reach the disk in the order made. The file
    // replaced keeps a second name until then, so that the move does not free its pages here.
    // The sealed file changes names with the file at the path where the file system can: a file
    // put there since the look above goes back, and the change is made again on it.
    prepared.kept_replaced_ = ::link(database_path_.c_str(), prepared.replaced_path_.c_str()) == 0;
    std::string swapped_out;
    tamrel_storage::WriteTarget target(database_path_);
    target.swapped_out = &swapped_out;
    try {
        tamrel_storage::move_into_place(prepared.sealed_path_, target);
    } catch (const tamrel_storage::StorageWriteError&) {
        remove_new_files();
        return KeyResult::write_failed;
    }
    if (!settle_swapped_out(swapped_out, prepared.source_mark_, prepared.sealed_mark_)) {
        remove_new_files();
        return KeyResult::changed;
    }
    prepared.moved_in_ = true;
    take_new_key(prepared.new_key_, std::move(new_retired_salts), std::move(new_check_salt));
    const bool names_change = std::any_of(prepared.records_.lines.begin(), prepared.records_.lines.end(),
                                          [](const auto& line) { return !is_reserved_record_name(line.entry_name()); });
    tamrel_data::repeat_edits(database_, prepared.records_);
    if (names_change) {
        regular_entry_names(database_, entry_names_);
    }
    database_changed();
    saved_file_mark_ = prepared.sealed_mark_;
    return KeyResult::installed;
}

}  // namespace tamrelsafe
