// Replacing the vault's key: the records of the replacement, and the database written under the
// new key either at once (install_new_key) or sealed off the UI thread (PreparedKeyReplacement).

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "change_records.hpp"
#include "container.hpp"
#include "errors.hpp"
#include "passkey/passkey.hpp"
#include "retired_keys.hpp"
#include "time_value.hpp"
#include "wiped_string.hpp"
#include "lan/protocol/cluster_records.hpp"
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
    tamrel_data::Database copy = database_;
    ScopedWipe wipe_copy(copy);
    bool moved_aside = false;
    switch (reload(copy, moved_aside)) {
        case DatabaseFileStatus::merged:
            break;
        case DatabaseFileStatus::other_salt:
            return KeyResult::file_other_salt;
        case DatabaseFileStatus::clock_wrong:
            return KeyResult::clock_wrong;
        case DatabaseFileStatus::undecryptable:
        case DatabaseFileStatus::unreadable:
        case DatabaseFileStatus::rewrite_failed:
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
    std::set<std::string> new_retired_salts;
    std::string new_check_salt;
    if (!write_state_for_key(new_key, replacement, new_retired_salts, new_check_salt)) {
        return KeyResult::write_failed;
    }
    std::optional<std::string> mark = save_database(copy, database_path_, new_key);
    if (!mark) {
        remove_new_files();
        return KeyResult::write_failed;
    }
    write_back.written();
    std::vector<std::string> names;
    regular_entry_names(copy, names);
    take_new_key(new_key, std::move(new_retired_salts), std::move(new_check_salt), copy, names, std::move(*mark));
    tamrelsafe::wipe(names);
    return KeyResult::installed;
}

std::unique_ptr<PreparedKeyReplacement> Vault::prepare_key_replacement(const tamrel_enc::Key& new_key,
                                                                       const KeyReplacement& replacement) {
    if (!key_ || new_key.salt == key_->salt || retired_salts().contains(new_key.salt) || !file_is_last_save()) {
        return nullptr;
    }
    std::unique_ptr<PreparedKeyReplacement> prepared(new PreparedKeyReplacement());
    prepared->database_path_ = database_path_;
    prepared->sealed_path_ = sidecar_path(database_path_, kNewCompanionSuffix);
    prepared->current_key_ = *key_;
    prepared->new_key_ = new_key;
    prepared->replacement_ = replacement;
    prepared->source_mark_ = *saved_file_mark_;
    salts_after_key_change(replacement, prepared->retired_salts_, prepared->check_salt_);
    return prepared;
}

void PreparedKeyReplacement::seal() {
    OpenedVault opened = open_vault_with_key(database_path_, current_key_);
    if (opened.status == OpenStatus::clock_wrong) {
        sealed_ = KeyResult::clock_wrong;
        return;
    }
    if (opened.status != OpenStatus::opened || opened.file_mark != source_mark_) {
        sealed_ = KeyResult::changed;  // finishing finds the cause, or prepares again
        return;
    }
    database_ = std::move(opened.database);
    try {
        write_replacement_records(database_, current_key_, new_key_.salt, replacement_);
    } catch (const tamrel_data::ClockWrong&) {
        sealed_ = KeyResult::clock_wrong;
        return;
    } catch (const tamrel_data::EncryptedDBError&) {
        sealed_ = KeyResult::write_failed;
        return;
    }
    std::optional<std::string> mark = save_database(database_, sealed_path_, new_key_);
    if (!mark) {
        remove_file_quietly(sealed_path_);
        sealed_ = KeyResult::write_failed;
        return;
    }
    sealed_mark_ = std::move(*mark);
    Vault::regular_entry_names(database_, entry_names_);
    write_state_files();  // when that fails, finishing writes them on the UI thread
    sealed_ = KeyResult::installed;
}

PreparedKeyReplacement::~PreparedKeyReplacement() {
    if (moved_in_) {
        flush_folder_of(database_path_);
    } else if (sealed_ == KeyResult::installed) {
        remove_file_quietly(sealed_path_);
        remove_state_files();
    }
    tamrel_data::wipe(database_);
    tamrelsafe::wipe(entry_names_);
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
    if (!prepared.state_files_current() &&
        !write_state_for_key(prepared.new_key_, prepared.replacement_, new_retired_salts, new_check_salt)) {
        return KeyResult::write_failed;
    }
    // Every file moved in was flushed when written. The renames are flushed by the caller's
    // thread afterwards (the destructor): they reach the disk in the order made.
    if (std::rename(prepared.sealed_path_.c_str(), database_path_.c_str()) != 0) {
        remove_new_files();
        return KeyResult::write_failed;
    }
    prepared.moved_in_ = true;
    // The previous database and names go back to the caller's thread to be wiped and freed.
    take_new_key(prepared.new_key_, std::move(new_retired_salts), std::move(new_check_salt), prepared.database_,
                 prepared.entry_names_, std::string(prepared.sealed_mark_));
    return KeyResult::installed;
}

}  // namespace tamrelsafe
