// The Vault's lifecycle, the reading of its file while open, damaged copies and the common
// order of every edit.

#include "vault/vault.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <filesystem>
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
#include "vault/display_texts.hpp"
#include "vault/file_reading.hpp"
#include "vault/state_files.hpp"
#include "vault/vault_internal.hpp"

namespace tamrelsafe {
namespace {

constexpr const char* kDatabasePeer = "database";
constexpr const char* kRetiredKeyOfCurrentSaltIgnored = "retired_key_of_current_salt_ignored";
// How often a lock looks at the path again when a file appears there just as it writes one.
constexpr int kLockWriteAttempts = 3;

// Whether two paths name one folder: the same text, or the same folder on disk.
bool same_folder(const std::string& one, const std::string& other) {
    const auto normal = [](const std::string& path) {
        std::filesystem::path folder = std::filesystem::path(path.empty() ? "." : path).lexically_normal();
        return folder.has_filename() ? folder : folder.parent_path();  // without a trailing separator
    };
    if (normal(one) == normal(other)) {
        return true;
    }
    struct stat first {};
    struct stat second {};
    return ::stat(one.c_str(), &first) == 0 && ::stat(other.empty() ? "." : other.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Whether the folder that holds the path is there (links followed).
bool folder_of_stands(const std::string& path) {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    struct stat status {};
    return ::stat(folder.empty() ? "." : folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

bool is_reserved_record_name(std::string_view name) {
    return tamrel_data::is_local_network_record_name(name) || tamrel_passphrase::is_reserved_record(name) ||
           tamrel_autofill::is_use_entry_name(name) || tamrel_passkey::is_passkey_entry_name(name);
}

SavedFile save_database(tamrel_data::Database& database, const tamrel_storage::WriteTarget& target,
                        const tamrel_enc::Key& key) {
    std::string buffer;
    return save_database(database, target, key, buffer);
}

SavedFile save_database(tamrel_data::Database& database, const tamrel_storage::WriteTarget& target,
                        const tamrel_enc::Key& key, std::string& file) {
    try {
        database.to_json_text(file, tamrel_storage::container_room_before(key), tamrel_storage::kContainerRoomAfter);
    } catch (const std::exception&) {
        return {};
    } catch (const tamrel_enc::EncryptionError&) {
        return {};
    }
    SavedFile saved = write_database_text(file, target, key);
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

Vault::~Vault() {
    const LockOutcome outcome = lock_at_end();
    if (const std::string report = lock_at_end_report(outcome, database_path_); !report.empty()) {
        std::fprintf(stderr, "tamrelsafe: %s\n", report.c_str());
    }
}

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
    if (database_file_owed_) {
        return std::nullopt;  // the notice says the file was written again
    }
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
    (void)lock_at_end();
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

LockOutcome Vault::lock(LockAttendance attendance) {
    LockOutcome outcome = keep_memory(attendance);
    if (outcome.locked) {
        wipe_memory();
    }
    return outcome;
}

LockOutcome Vault::keep_for_lock(LockAttendance attendance) { return keep_memory(attendance); }

std::optional<std::string> Vault::kept_copy_path() const {
    return kept_copy_current_ && kept_copy_ ? std::optional<std::string>(kept_copy_->path) : std::nullopt;
}

std::optional<WriteFailure> Vault::owed_write_failure() const {
    return key_ && database_file_owed_ ? std::optional<WriteFailure>(WriteFailure{database_path_, last_write_error_})
                                       : std::nullopt;
}

void Vault::wipe_memory() {
    if (database_file_owed_) {
        damaged_copy_path_.reset();  // its notice would say that the file was written again
    }
    database_file_owed_ = false;
    kept_copy_current_ = false;
    kept_copy_failure_.reset();
    too_large_union_stamp_.reset();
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

LockOutcome Vault::keep_memory(LockAttendance attendance) {
    LockOutcome outcome;
    if (!key_) {
        return outcome;
    }
    if (before_lock_looks != nullptr) {
        before_lock_looks();
    }
    const FileKeeping keeping = keep_database_file();
    KeptCopy::Why why = keeping.why;
    switch (keeping.result) {
        case FileKeeping::Result::held:
            return outcome;
        case FileKeeping::Result::keep_elsewhere:
            break;
        case FileKeeping::Result::failed:
            outcome.failure = keeping.failure;
            if (attendance == LockAttendance::user) {
                outcome.locked = false;  // the user mends what failed: nothing is kept elsewhere
                return outcome;
            }
            why = KeptCopy::Why::not_written;
            break;
    }
    std::optional<std::string> kept = keep_copy(why, attendance);
    if (!kept) {
        if (!outcome.failure) {
            outcome.failure = kept_copy_failure_;
        }
        outcome.locked = attendance == LockAttendance::end;
        return outcome;
    }
    outcome.kept_copy = KeptCopy{std::move(*kept), why};
    return outcome;
}

Vault::FileKeeping Vault::keep_database_file() {
    using Result = FileKeeping::Result;
    const auto failed = [](std::string path, int error_number) {
        return FileKeeping{Result::failed, {}, WriteFailure{std::move(path), error_number}};
    };
    const auto elsewhere = [](KeptCopy::Why why) { return FileKeeping{Result::keep_elsewhere, why, {}}; };
    if (file_is_last_save()) {
        return {};
    }
    bool set_aside = false;
    for (int attempt = 0; attempt < kLockWriteAttempts; ++attempt) {
        struct stat status {};
        if (::lstat(database_path_.c_str(), &status) != 0) {
            if ((errno == ENOENT || errno == ENOTDIR) && !folder_of_stands(database_path_)) {
                return elsewhere(KeptCopy::Why::folder_gone);
            }
            if (errno != ENOENT) {
                return failed(database_path_, errno);
            }
            switch (write_back_database()) {
                case WriteBack::written:
                    missing_file_written_ = missing_file_written_ || !set_aside;
                    return {};
                case WriteBack::not_ours:
                    continue;  // a file appeared meanwhile: it is looked at like any other
                case WriteBack::failed:
                    return failed(database_path_, last_write_error_);
            }
        }
        tamrel_data::Database copy = database_;
        ScopedWipe wipe_copy(copy);
        FileLines lines = FileLines::none_read;
        const std::int64_t stamp = file_stamp();
        std::string read_mark;
        const DatabaseFileStatus read = read_into(copy, &lines, &read_mark);
        if (!S_ISREG(status.st_mode)) {
            // A folder or a link stays as it is, unless what it leads to holds every line already.
            if (read == DatabaseFileStatus::merged && lines == FileLines::all_held) {
                return {};
            }
            return elsewhere(KeptCopy::Why::not_a_file);
        }
        switch (read) {
            case DatabaseFileStatus::merged:
                if (lines == FileLines::all_held) {
                    return {};
                }
                if (lines == FileLines::none_read) {
                    continue;  // gone meanwhile
                }
                if (!fits_database_file(copy, *key_)) {
                    return elsewhere(KeptCopy::Why::too_large);  // memory as it is fits: it is kept
                }
                // Memory holds the union from here on: the periodic check need not read this file again.
                stored_file_stamp_ = stamp;
                install_database(std::move(copy));
                switch (write_back_database(read_mark)) {
                    case WriteBack::written:
                        return {};
                    case WriteBack::not_ours:
                        continue;
                    case WriteBack::failed:
                        return failed(database_path_, last_write_error_);
                }
                break;
            case DatabaseFileStatus::other_salt:
                return elsewhere(KeptCopy::Why::other_passphrase);
            case DatabaseFileStatus::clock_wrong:
                return elsewhere(KeptCopy::Why::not_merged);
            case DatabaseFileStatus::too_large:  // not from a reading
                return elsewhere(KeptCopy::Why::too_large);
            case DatabaseFileStatus::undecryptable:
            case DatabaseFileStatus::unreadable:
            case DatabaseFileStatus::rewrite_failed: {
                // A regular file that is no readable container of this database: set aside, never
                // deleted, and the database written in its place.
                std::optional<std::string> damaged = move_aside_as_damaged();
                if (!damaged) {
                    return failed(database_path_, errno);
                }
                damaged_copy_path_ = std::move(damaged);
                set_aside = true;
                break;
            }
        }
    }
    return failed(database_path_, EEXIST);  // something kept putting a file there
}

std::vector<Vault::KeepingPlace> Vault::keeping_places(KeptCopy::Why why, LockAttendance attendance) const {
    const std::filesystem::path database = to_path(database_path_);
    const std::string name = sidecar_path(database.filename().string(), kKeptSuffix) + damaged_stamp();
    std::vector<KeepingPlace> places;
    // A folder of its own, apart from the database's folder: a copy there survives what befell that one.
    const auto add_folder = [&](const std::string& folder, bool create_folders) {
        if (folder.empty() || same_folder(folder, database.parent_path().string())) return;
        const std::string first_name = (to_path(folder) / name).string();
        if (std::none_of(places.begin(), places.end(),
                         [&](const KeepingPlace& place) { return place.first_name == first_name; })) {
            places.push_back({first_name, create_folders});
        }
    };
    // Sealed under a key the file at the path no longer uses, which may have been replaced because it
    // leaked: a copy beside the file would travel with it wherever a sync client carries that folder.
    if (why == KeptCopy::Why::other_passphrase) {
        add_folder(keeping_folders_.data, true);
    }
    if (why != KeptCopy::Why::folder_gone) {
        places.push_back({(to_path(database_path_).parent_path() / name).string(), false});
    }
    if (why == KeptCopy::Why::folder_gone || attendance != LockAttendance::user) {
        add_folder(keeping_folders_.data, true);
        for (const std::string& folder : keeping_folders_.others) {
            add_folder(folder, false);
        }
    }
    return places;
}

bool Vault::write_kept_copy(const KeepingPlace& place) {
    std::string mark;
    const std::optional<std::string> written =
        place_at_free_name(place.first_name, [this, &place, &mark](const std::string& candidate) {
            tamrel_storage::WriteTarget target(candidate);
            target.replace = false;
            target.create_folders = place.create_folders;
            if (std::optional<std::string> saved = save_keeping_text(database_, std::nullopt, target).mark) {
                saved_text_current_ = true;  // the text written is memory's
                mark = std::move(*saved);
                return Placing::placed;
            }
            return last_write_error_ == EEXIST ? Placing::taken : Placing::failed;
        });
    struct stat status {};
    if (!written || ::lstat(written->c_str(), &status) != 0) {
        return false;
    }
    kept_copy_ = KeptCopyFile{*written, std::move(mark), static_cast<std::uint64_t>(status.st_dev),
                              static_cast<std::uint64_t>(status.st_ino)};
    return true;
}

bool Vault::kept_copy_stands() const {
    struct stat status {};
    return kept_copy_ && ::lstat(kept_copy_->path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           static_cast<std::uint64_t>(status.st_dev) == kept_copy_->device &&
           static_cast<std::uint64_t>(status.st_ino) == kept_copy_->inode &&
           tamrel_storage::read_seal_mark(tamrel_storage::kDatabaseMagic, kept_copy_->path) == kept_copy_->mark;
}

std::optional<std::string> Vault::keep_copy(KeptCopy::Why why, LockAttendance attendance) {
    // A copy that was deleted or replaced since (by the user, or a sync client carrying a
    // deletion) holds nothing any more: memory is written again.
    if (kept_copy_current_ && kept_copy_stands()) {
        return kept_copy_->path;
    }
    kept_copy_current_ = false;
    std::optional<WriteFailure> first_failure;
    for (const KeepingPlace& place : keeping_places(why, attendance)) {
        if (write_kept_copy(place)) {
            kept_copy_current_ = true;
            kept_copy_failure_.reset();
            return kept_copy_->path;
        }
        if (!first_failure) {
            first_failure = WriteFailure{place.first_name, last_write_error_};
        }
    }
    // No place at all: the database's folder is gone and there is no data folder.
    kept_copy_failure_ = first_failure.value_or(WriteFailure{database_path_, ENOENT});
    return std::nullopt;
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
    // The same lines again (a union with a file that brought nothing new): a copy kept of memory
    // still holds all of it, and a file that flips between another's and this vault's own makes
    // no copy after the first.
    const bool kept_copy_current = kept_copy_current_ && !logs_differ(database_.log, database.log);
    std::swap(database_, database);
    std::swap(entry_names_, names);
    database_changed();
    kept_copy_current_ = kept_copy_current;
}

void Vault::database_changed() {
    saved_file_mark_.reset();     // the caller that saved this database sets it again
    saved_text_current_ = false;  // and the caller that kept its text
    kept_copy_current_ = false;
    kept_copy_failure_.reset();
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
        // Unchanged since it was read: what memory owes it (a write back that failed) is tried again,
        // over the file as it was merged.
        if (database_file_owed_ &&
            write_back_database(tamrel_storage::read_seal_mark(tamrel_storage::kDatabaseMagic, database_path_)) ==
                WriteBack::failed) {
            return DatabaseFileStatus::rewrite_failed;
        }
        return DatabaseFileStatus::merged;
    }
    if (too_large_union_stamp_ == stamp) {
        return DatabaseFileStatus::too_large;
    }
    too_large_union_stamp_.reset();
    tamrel_data::Database copy = database_;
    ScopedWipe wipe_copy(copy);
    bool moved_aside = false;
    FileLines lines = FileLines::none_read;
    std::string read_mark;
    if (const DatabaseFileStatus status = reload(copy, moved_aside, &lines, &read_mark);
        status != DatabaseFileStatus::merged) {
        return status;
    }
    // Nothing was merged from a file moved aside or missing: memory is what to write back.
    if (moved_aside || (database_file_owed_ && !database_exists())) {
        return write_back_database() == WriteBack::written ? DatabaseFileStatus::merged
                                                           : DatabaseFileStatus::rewrite_failed;
    }
    // A union that no file may hold never replaces memory, which fits: memory is kept as a copy,
    // the file stays as it is, and the check does not merge it again while it stands.
    if (lines == FileLines::some_lacking && !fits_database_file(copy, *key_)) {
        too_large_union_stamp_ = stamp;
        (void)keep_copy(KeptCopy::Why::too_large, LockAttendance::user);
        return DatabaseFileStatus::too_large;
    }
    stored_file_stamp_ = stamp;
    install_database(std::move(copy));
    // A copy put over the file (an older one, another device's) lacks lines that memory holds:
    // the union goes back. Where something else than a regular file stands, the lock sees to it.
    if (lines == FileLines::some_lacking && write_back_database(read_mark) == WriteBack::failed) {
        return DatabaseFileStatus::rewrite_failed;
    }
    return DatabaseFileStatus::merged;
}

Vault::WriteBack Vault::write_back_database(std::string_view expected) {
    struct stat status {};
    const bool missing = ::lstat(database_path_.c_str(), &status) != 0;
    if (!missing && !S_ISREG(status.st_mode)) {
        return WriteBack::not_ours;
    }
    std::optional<std::string> mark;
    if (missing && errno != ENOENT) {
        last_write_error_ = errno;
    } else if (missing) {
        tamrel_storage::WriteTarget target(database_path_);
        target.replace = false;  // where nothing was, a file that appears meanwhile is not replaced
        target.create_folders = false;
        if (before_missing_file_written != nullptr) {
            before_missing_file_written();
        }
        mark = save_keeping_text(database_, std::nullopt, target).mark;
        if (!mark && last_write_error_ == EEXIST) {
            return WriteBack::not_ours;
        }
    } else {
        SavedFile saved = save_over(expected, database_, std::nullopt);
        if (saved.newcomer) {
            return WriteBack::not_ours;  // put at the path while the save wrote: it stands there again
        }
        mark = std::move(saved.mark);
    }
    database_file_owed_ = !mark;
    if (!mark) {
        return WriteBack::failed;
    }
    stored_file_stamp_ = file_stamp();
    saved_file_mark_ = std::move(mark);
    saved_text_current_ = true;
    return WriteBack::written;
}

SavedFile Vault::save_over(std::string_view expected, tamrel_data::Database& database,
                           std::optional<std::size_t> first_line) {
    return save_in_place(expected, [&](const tamrel_storage::WriteTarget& target) {
        return save_keeping_text(database, first_line, target);
    });
}

SavedFile Vault::save_in_place(std::string_view expected,
                               const std::function<SavedFile(const tamrel_storage::WriteTarget&)>& write) {
    std::string swapped_out;
    tamrel_storage::WriteTarget target(database_path_);
    target.swapped_out = &swapped_out;
    target.create_folders = false;  // a folder that went away (a drive removed) is not made again
    SavedFile saved = write(target);
    if (saved.mark && !settle_swapped_out(swapped_out, expected, *saved.mark)) {
        last_write_error_ = EEXIST;
        save_met_newcomer_ = true;
        return SavedFile{std::nullopt, false, true};
    }
    return saved;
}

bool Vault::settle_swapped_out(const std::string& swapped_out, std::string_view expected, const std::string& own_mark) {
    const auto is_regular_file = [](const std::string& path) {
        struct stat status {};
        return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
    };
    const auto mark_of = [](const std::string& path) {
        return tamrel_storage::read_seal_mark(tamrel_storage::kDatabaseMagic, path);
    };
    if (swapped_out.empty() || !is_regular_file(swapped_out)) {
        return true;  // nothing came out, or nothing of the program's: it stays where it is
    }
    if (!expected.empty() && mark_of(swapped_out) == expected) {
        (void)::unlink(swapped_out.c_str());  // the file the save was made from
        return true;
    }
    // Another file was put at the path while the save wrote. It goes back there, where it would
    // stand had it come a moment later; what comes out in its place is the save's own file,
    // unless yet another file was put there meanwhile.
    const char* from = swapped_out.c_str();
    const char* to = database_path_.c_str();
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE) == 0) {
        if (is_regular_file(swapped_out) && mark_of(swapped_out) == own_mark) {
            (void)::unlink(from);
        } else {
            keep_arrived_file(swapped_out);
        }
        return false;
    }
    const bool save_gone = errno == ENOENT;  // from the path: the newcomer goes there if it still may
    if (save_gone && ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) {
        return false;
    }
    keep_arrived_file(swapped_out);
    return !save_gone;  // the save's file stands at the path, the newcomer is kept beside it
}

void Vault::keep_arrived_file(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return;
    }
    if (std::optional<std::string> kept =
            move_to_free_name(path, sidecar_path(database_path_, kKeptSuffix) + damaged_stamp())) {
        set_aside_files_.push_back({database_path_, std::move(*kept), SetAsideFile::Why::arrived_while_saving});
    }
}

SavedFile Vault::save_keeping_text(tamrel_data::Database& database, std::optional<std::size_t> first_line,
                                   const tamrel_storage::WriteTarget& target) {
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
        std::string mark = tamrel_storage::seal_and_write_database(target, pieces, *key_);
        database.saved = time_point_now();
        return {std::move(mark)};
    } catch (const tamrel_storage::DatabaseTooLargeError&) {
        too_large = true;
        last_write_error_ = EFBIG;
    } catch (const tamrel_storage::StorageWriteError& error) {
        last_write_error_ = error.error_number();
    } catch (const std::filesystem::filesystem_error& error) {
        last_write_error_ = error.code().value();  // its folder could not be made
    } catch (const std::exception&) {
        last_write_error_ = 0;
    } catch (const tamrel_enc::EncryptionError&) {
        last_write_error_ = 0;
    }
    saved_text_.wipe();
    return {std::nullopt, too_large};
}

DatabaseFileStatus Vault::read_into(tamrel_data::Database& database, FileLines* lines, std::string* mark) {
    return read_file_into(database_path_, database, lines, mark);
}

DatabaseFileStatus Vault::read_file_into(const std::string& path, tamrel_data::Database& database, FileLines* lines,
                                         std::string* mark) {
    if (lines != nullptr) {
        *lines = FileLines::none_read;
    }
    if (mark != nullptr) {
        mark->clear();
    }
    if (!key_) {
        return DatabaseFileStatus::unreadable;
    }
    DatabaseFileBytes file;
    ScopedWipe wipe_text(file.bytes);  // the decrypted text once opened
    switch (read_database_file(path, file)) {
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
    tamrel_data::Database merged;
    if (lines == nullptr) {
        merged = tamrel_data::merge_taking(database, from_file, true);
    } else {
        // The file's lines stay where they are (copies share their content), to be compared.
        merged = tamrel_data::merge(database, from_file);
        *lines = logs_differ(merged.log, from_file.log) ? FileLines::some_lacking : FileLines::all_held;
    }
    tamrel_data::wipe(database);  // what the merge left in it
    database = std::move(merged);
    if (mark != nullptr) {
        *mark = std::move(file.mark);
    }
    return DatabaseFileStatus::merged;
}

DatabaseFileStatus Vault::reload(tamrel_data::Database& database, bool& moved_aside, FileLines* lines,
                                 std::string* mark) {
    moved_aside = false;
    const DatabaseFileStatus status = read_into(database, lines, mark);
    if (status == DatabaseFileStatus::other_salt) {
        // The file stays as it is: memory must not be the only copy.
        (void)keep_copy(KeptCopy::Why::other_passphrase, LockAttendance::user);
    }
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
    struct stat status {};
    if (::lstat(database_path_.c_str(), &status) != 0) {
        return std::nullopt;
    }
    if (!S_ISREG(status.st_mode)) {
        errno = EISDIR;  // only a regular file is certainly a database file set aside
        return std::nullopt;
    }
    return move_to_free_name(database_path_, sidecar_path(database_path_, kDamagedSuffix) + damaged_stamp());
}

}  // namespace tamrelsafe
