// The Vault's lifecycle, the reading of its file while open, damaged copies and the common
// order of every edit.

#include "vault/vault.hpp"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <span>
#include <utility>

#include "container.hpp"
#include "errors.hpp"
#include "merge.hpp"
#include "passkey/autofill_use.hpp"
#include "passkey/passkey.hpp"
#include "record_names.hpp"
#include "repeated_edits.hpp"
#include "retired_keys.hpp"
#include "time_value.hpp"
#include "wiped_string.hpp"
#include "vault/file_reading.hpp"
#include "vault/state_files.hpp"
#include "vault/vault_internal.hpp"

namespace tamrelsafe {
namespace {

constexpr const char* kDatabasePeer = "database";
constexpr const char* kRetiredKeyOfCurrentSaltIgnored = "retired_key_of_current_salt_ignored";

}  // namespace

bool is_reserved_record_name(std::string_view name) {
    return tamrel_data::is_local_network_record_name(name) || tamrel_passphrase::is_reserved_record(name) ||
           tamrel_autofill::is_use_entry_name(name) || tamrel_passkey::is_passkey_entry_name(name);
}

SavedFile save_database(tamrel_data::Database& database, const std::string& path, const tamrel_enc::Key& key) {
    std::string buffer;
    return save_database(database, path, key, buffer);
}

SavedFile save_database(tamrel_data::Database& database, const std::string& path, const tamrel_enc::Key& key,
                        std::string& file) {
    try {
        database.to_json_text(file, tamrel_storage::container_room_before(key), tamrel_storage::kContainerRoomAfter);
    } catch (const std::exception&) {
        return {};
    } catch (const tamrel_enc::EncryptionError&) {
        return {};
    }
    SavedFile saved = write_database_text(file, path, key);
    if (saved.mark) {
        database.saved = time_point_now();
    }
    return saved;
}

SavedFile write_database_text(std::string& file, const tamrel_storage::WriteTarget& target,
                              const tamrel_enc::Key& key) {
    SavedFile saved;
    try {
        tamrel_storage::seal_in_place(tamrel_storage::kDatabaseMagic, file, key);  // no plaintext left
        tamrel_storage::write_database_container(target, file);
        saved.mark = tamrel_storage::seal_mark(tamrel_storage::kDatabaseMagic, file);
    } catch (const tamrel_storage::DatabaseTooLargeError&) {
        saved.too_large = true;
    } catch (const std::exception&) {
    } catch (const tamrel_enc::EncryptionError&) {
    }
    return saved;
}

bool fits_database_file(const tamrel_data::Database& database, const tamrel_enc::Key& key) {
    return tamrel_storage::database_file_bytes(database.text_size(), key) <= kDatabaseFileReadLimit;
}

Vault::Vault(std::string database_path) : database_path_(std::move(database_path)) {}

Vault::~Vault() { lock(); }

const std::vector<tamrel_data::LogLine>& Vault::log() const { return database_.log; }

const Vault::LogDescriptions& Vault::log_descriptions() {
    if (log_descriptions_cache_) return *log_descriptions_cache_;
    LogDescriptions& descriptions = log_descriptions_cache_.emplace();
    descriptions.lines.reserve(database_.log.size());
    for (const tamrel_data::LogLine& line : database_.log) {
        descriptions.lines.push_back(describe_record(line));
        if (!descriptions.lines.back() || descriptions.lines.back()->listed) ++descriptions.listed;
    }
    return descriptions;
}

std::string Vault::current_salt() const { return key_ ? key_->salt : std::string(); }

std::string Vault::check_salt() const { return key_ ? check_salt_ : std::string(); }

bool Vault::key_matches(const tamrel_enc::Key& key) const {
    return key_ && key_->salt == key.salt && key_->key.size() == key.key.size() &&
           sodium_memcmp(key_->key.data(), key.key.data(), key.key.size()) == 0;
}

bool Vault::database_exists() const {
    struct stat status {};
    return ::stat(database_path_.c_str(), &status) == 0;
}

std::int64_t Vault::file_stamp() const {
    struct stat status {};
    if (::stat(database_path_.c_str(), &status) != 0) {
        return LLONG_MIN;
    }
    return static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
}

std::optional<std::string> Vault::take_damaged_copy_path() {
    std::optional<std::string> path = std::move(damaged_copy_path_);
    damaged_copy_path_.reset();
    return path;
}

bool Vault::take_missing_file_written() { return std::exchange(missing_file_written_, false); }

std::vector<Vault::SetAsideFile> Vault::take_set_aside_files() {
    std::vector<SetAsideFile> files = std::move(set_aside_files_);
    set_aside_files_.clear();
    return files;
}

void Vault::adopt(OpenedVault&& opened) {
    lock();
    if (opened.key) {
        key_ = std::move(*opened.key);
        opened.key.reset();
    }
    stored_file_stamp_ = file_stamp();
    install_database(std::move(opened.database));
    if (key_) {
        saved_file_mark_ = std::move(opened.file_mark);  // memory is what that file holds
        // The text of the last save is there from the start, so that even the first edit writes
        // only its own part of it: the file's own text where memory writes exactly that (no second
        // text is made), else written here once.
        try {
            if (opened.text && database_.writes_text(opened.text->text())) {
                saved_text_.keep(std::move(opened.text));
            } else {
                saved_text_.write(database_, opened.text ? opened.text->text().size() : 0);
            }
            saved_text_current_ = true;
        } catch (const std::exception&) {
        } catch (const tamrel_enc::EncryptionError&) {
        }
        if (!saved_text_current_) {
            saved_text_.wipe();  // a text cut short is of no use to the next save
        }
    }
    opened.text.reset();  // wiped unless the lines read from it still hold it
    recover_sidecars();
    load_device_salts();
    remove_leftovers();
}

void Vault::lock() {
    keep_database_file();
    database_file_owed_ = false;
    tamrel_data::wipe(database_);
    database_ = tamrel_data::Database();
    regular_entry_names(database_, entry_names_);
    key_.reset();
    last_ignored_retired_salt_.clear();
    check_salt_.clear();
    retired_salts_.clear();
    own_salts_.clear();
    dismiss_refused_sync();
    forget_held_changes();
    log_descriptions_cache_.reset();
    log_digest_cache_.clear();
    use_reader_.clear();
    save_buffer_ = std::string();
    saved_text_current_ = false;
    saved_text_.wipe();
}

void Vault::keep_database_file() {
    if (!key_ || file_is_last_save()) {
        return;
    }
    struct stat status {};
    const bool missing = ::lstat(database_path_.c_str(), &status) != 0 && errno == ENOENT;
    if (!missing) {
        tamrel_data::Database from_file;
        ScopedWipe wipe_from_file(from_file);
        switch (read_into(from_file)) {
            case DatabaseFileStatus::unreadable:
            case DatabaseFileStatus::undecryptable:
                break;
            case DatabaseFileStatus::merged:
                if (database_exists()) {
                    return;  // it opens under this key: whatever it holds stays as it is
                }
                break;  // a link to nothing
            default:
                return;  // another salt (a key change elsewhere) or a clock before 2021
        }
        std::optional<std::string> kept = move_aside_as_damaged();
        if (!kept) {
            return;
        }
        damaged_copy_path_ = std::move(kept);
    }
    if (write_back_database() && missing) {
        missing_file_written_ = true;
    }
}

void Vault::install_database(tamrel_data::Database&& database) {
    std::vector<std::string> names;
    regular_entry_names(database, names);
    swap_in_database(database, names);
    tamrel_data::wipe(database);
    database = tamrel_data::Database();
    tamrelsafe::wipe(names);
}

void Vault::swap_in_database(tamrel_data::Database& database, std::vector<std::string>& names) {
    std::swap(database_, database);
    std::swap(entry_names_, names);
    database_changed();
}

void Vault::database_changed() {
    saved_file_mark_.reset();     // the caller that saved this database sets it again
    saved_text_current_ = false;  // and the caller that kept its text
    forget_held_changes();
    log_descriptions_cache_.reset();
    for (auto& [name, progress] : log_digest_cache_) {
        progress.digest.clear();  // the next asks go on from the lines still in place
    }
    if (!key_ || last_ignored_retired_salt_ == key_->salt) {
        return;
    }
    const auto retired_keys = tamrel_passphrase::read_retired_keys(database_);
    if (retired_keys.contains(key_->salt)) {
        last_ignored_retired_salt_ = key_->salt;
        log_event(kRetiredKeyOfCurrentSaltIgnored, kDatabasePeer);
    }
}

void Vault::regular_entry_names(const tamrel_data::Database& database, std::vector<std::string>& names) {
    // Most edits change no name: comparing costs far less than building every name again.
    auto held = names.begin();
    bool same = true;
    for (const auto& [name, entry] : database.entries) {
        if (is_reserved_record_name(name)) {
            continue;
        }
        if (held == names.end() || *held != name) {
            same = false;
            break;
        }
        ++held;
    }
    if (same && held == names.end()) {
        return;
    }
    tamrelsafe::wipe(names);
    // Room for every name at once: growing would leave the names held inside their strings
    // behind in the released storage, unwiped.
    names.reserve(database.entries.size());
    for (const auto& [name, entry] : database.entries) {
        if (!is_reserved_record_name(name)) {
            names.push_back(name);
        }
    }
}

DatabaseFileStatus Vault::reload_if_changed() {
    if (!key_) {
        return DatabaseFileStatus::merged;
    }
    const std::int64_t stamp = file_stamp();
    if (stamp == stored_file_stamp_) {
        return DatabaseFileStatus::merged;
    }
    tamrel_data::Database copy = database_;
    ScopedWipe wipe_copy(copy);
    bool moved_aside = false;
    if (const DatabaseFileStatus status = reload(copy, moved_aside); status != DatabaseFileStatus::merged) {
        return status;
    }
    // Nothing was merged from a file moved aside or missing: memory is what to write back.
    if (moved_aside || (database_file_owed_ && !database_exists())) {
        return write_back_database() ? DatabaseFileStatus::merged : DatabaseFileStatus::rewrite_failed;
    }
    stored_file_stamp_ = stamp;
    install_database(std::move(copy));
    return DatabaseFileStatus::merged;
}

bool Vault::write_back_database() {
    std::optional<std::string> mark = save_keeping_text(database_, std::nullopt).mark;
    database_file_owed_ = !mark;
    if (!mark) {
        return false;
    }
    stored_file_stamp_ = file_stamp();
    saved_file_mark_ = std::move(mark);
    saved_text_current_ = true;
    return true;
}

SavedFile Vault::save_keeping_text(tamrel_data::Database& database, std::optional<std::size_t> first_line) {
    const bool splice = first_line && saved_text_current_ && *first_line <= database.log.size();
    saved_text_current_ = false;
    bool too_large = false;
    // One text of the database: the edits are made in the text of the last save where it lies, or
    // the whole text is written into its buffer, and the file is sealed from it a block at a time.
    try {
        if (!splice || !saved_text_.repeat_edits(std::span(database.log).subspan(*first_line), database.edited)) {
            saved_text_.write(database, saved_text_.size());
        }
        const std::array<std::string_view, 3> pieces = saved_text_.pieces();
        std::string mark =
            tamrel_storage::seal_and_write_database(tamrel_storage::WriteTarget(database_path_), pieces, *key_);
        database.saved = time_point_now();
        return {std::move(mark)};
    } catch (const tamrel_storage::DatabaseTooLargeError&) {
        too_large = true;
    } catch (const std::exception&) {
    } catch (const tamrel_enc::EncryptionError&) {
    }
    saved_text_.wipe();
    return {std::nullopt, too_large};
}

DatabaseFileStatus Vault::read_into(tamrel_data::Database& database) {
    if (!key_) {
        return DatabaseFileStatus::unreadable;
    }
    DatabaseFileBytes file;
    ScopedWipe wipe_text(file.bytes);  // the decrypted text once opened
    switch (read_database_file(database_path_, file)) {
        case DatabaseFileRead::missing:
            return DatabaseFileStatus::merged;
        case DatabaseFileRead::unreadable:
            return DatabaseFileStatus::unreadable;
        case DatabaseFileRead::read:
            break;
    }
    if (file.salt != key_->salt) {
        return DatabaseFileStatus::other_salt;
    }
    tamrel_data::Database from_file;
    ScopedWipe wipe_from_file(from_file);
    try {
        from_file = open_database_bytes(file.bytes, *key_);
    } catch (const tamrel_enc::EncryptionError&) {
        return DatabaseFileStatus::undecryptable;
    } catch (const tamrel_data::ClockWrong&) {
        return DatabaseFileStatus::clock_wrong;
    } catch (const tamrel_data::EncryptedDBError&) {
        return DatabaseFileStatus::unreadable;
    }
    // The file's text goes before the merge, so that it is not held beside the merged database.
    tamrelsafe::wipe(file.bytes);
    file.bytes = std::string();
    tamrel_data::Database merged = tamrel_data::merge_taking(database, from_file, true);
    tamrel_data::wipe(database);  // what the merge left in it
    database = std::move(merged);
    return DatabaseFileStatus::merged;
}

DatabaseFileStatus Vault::reload(tamrel_data::Database& database, bool& moved_aside) {
    moved_aside = false;
    const DatabaseFileStatus status = read_into(database);
    if (status != DatabaseFileStatus::undecryptable) {
        return status;
    }
    std::optional<std::string> damaged_path = move_aside_as_damaged();
    if (!damaged_path) {
        return DatabaseFileStatus::unreadable;
    }
    damaged_copy_path_ = std::move(damaged_path);
    moved_aside = true;
    return DatabaseFileStatus::merged;
}

bool Vault::file_is_last_save() const {
    // With the log in merge order, merging the saved file back would change nothing.
    if (!saved_file_mark_ || !std::is_sorted(database_.log.begin(), database_.log.end(), tamrel_data::log_line_less)) {
        return false;
    }
    return tamrel_storage::read_seal_mark(tamrel_storage::kDatabaseMagic, database_path_) == *saved_file_mark_;
}

std::string Vault::last_save_mark() const { return key_ && file_is_last_save() ? *saved_file_mark_ : std::string(); }

std::optional<std::string> Vault::move_aside_as_damaged() {
    return move_to_free_name(database_path_, sidecar_path(database_path_, kDamagedSuffix) + damaged_stamp());
}

}  // namespace tamrelsafe
