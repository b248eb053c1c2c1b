// Opening and creating database files, and the key and salt helpers around them.

#include "vault/opened_vault.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "atomic_file.hpp"
#include "container.hpp"
#include "errors.hpp"
#include "wiped_string.hpp"
#include "vault/file_reading.hpp"
#include "vault/replayed_names.hpp"
#include "vault/state_files.hpp"
#include "vault/vault_internal.hpp"

namespace tamrelsafe {
namespace {

constexpr std::size_t kSecretCopyMinimumCapacity = 32;
constexpr int kMostLinksFollowed = 40;  // as many as the kernel follows in one path

// The name that a chain of symbolic links starting at the path ends at when nothing is there,
// made absolute; empty when the path is no link, the chain ends at something that exists, or it
// cannot be followed (a loop, an unreadable link or folder).
std::string missing_link_target(const std::string& path) {
    namespace fs = std::filesystem;
    fs::path current(path);
    std::error_code error;
    for (int followed = 0; followed <= kMostLinksFollowed; ++followed) {
        const fs::file_status status = fs::symlink_status(current, error);
        if (status.type() == fs::file_type::not_found) {
            if (followed == 0) return {};
            const fs::path shown = fs::weakly_canonical(current, error);
            return error ? current.string() : shown.string();
        }
        if (error || status.type() != fs::file_type::symlink) return {};
        const fs::path target = fs::read_symlink(current, error);
        if (error) return {};
        current = current.parent_path() / target;  // an absolute target replaces the folder
    }
    return {};
}

// A create that finds the path taken. A symbolic link whose chain ends at nothing is no database
// to unlock: the result names the missing file instead.
void refuse_taken_path(const std::string& database_path, OpenedVault& result) {
    result.missing_target = missing_link_target(database_path);
    result.status = result.missing_target.empty() ? OpenStatus::already_exists : OpenStatus::link_to_missing_file;
}

// The database file to open; false, with the status set, when it is missing or unreadable.
bool file_to_open(const std::string& database_path, DatabaseFileBytes& file, OpenedVault& result) {
    switch (read_database_file(database_path, file)) {
        case DatabaseFileRead::missing:
            result.status = OpenStatus::missing;
            return false;
        case DatabaseFileRead::unreadable:
            result.status = OpenStatus::unreadable;
            return false;
        case DatabaseFileRead::read:
            break;
    }
    return true;
}

// Opens the file's bytes under the key into the result: its database, and the decrypted text
// and the file's mark, which the vault takes as its last save.
void open_into(DatabaseFileBytes& file, const tamrel_enc::Key& key, OpenedVault& result) {
    ScopedWipe wipe_bytes(file.bytes);  // what is left of them when they do not open
    if (!tamrel_storage::open_in_place(tamrel_storage::kDatabaseMagic, file.bytes, key)) {
        throw tamrel_enc::DecryptionError();
    }
    // The buffer moves as it is (no copy of the text is made), and is wiped with its last holder.
    auto text = std::make_shared<tamrel_data::SharedText>(std::move(file.bytes));
    result.database = load_database(text);
    result.text = std::move(text);
    result.file_mark = std::move(file.mark);
}

// A failing existence check counts as existing.
bool sync_account_file_may_exist(const std::string& database_path) {
    struct stat status {};
    return ::lstat(sidecar_path(database_path, kSyncAccountSuffix).c_str(), &status) == 0 || errno != ENOENT;
}

// Runs the opening and turns the errors of the encryption and database layers into a status.
template <class Open>
void open_guarded(OpenedVault& result, Open&& open) {
    try {
        open();
        result.status = OpenStatus::opened;
    } catch (const tamrel_enc::DecryptionError&) {
        result.status = OpenStatus::wrong_passphrase;
    } catch (const tamrel_enc::UnsupportedSaltError&) {
        result.status = OpenStatus::newer_version;
    } catch (const tamrel_enc::KeyDerivationError&) {
        result.status = OpenStatus::derivation_failed;
    } catch (const tamrel_enc::EncryptionError&) {
        result.status = OpenStatus::unreadable;
    } catch (const tamrel_data::ClockWrong&) {
        result.status = OpenStatus::clock_wrong;
    } catch (const tamrel_data::EncryptedDBError&) {
        result.status = OpenStatus::unreadable;
    }
}

// Whether replaying the log (as append_lines does: a line whose id was seen before is skipped)
// produces an entry of every stored name. Only the names are followed, so no line is copied.
bool replay_has_every_entry(const tamrel_data::Database& stored) {
    TextMarks replayed = replayed_names(stored.log);
    for (const auto& [name, entry] : stored.entries) {
        if (!replayed.marked(name)) {
            return false;
        }
    }
    return true;
}

}  // namespace

OpenedVault::~OpenedVault() { tamrel_data::wipe(database); }

DatabaseFileRead read_database_file(const std::string& database_path, DatabaseFileBytes& file) {
    wipe(file.bytes);
    file.salt.clear();
    file.mark.clear();
    // One buffer for the file, which becomes its text: a fresh buffer of a whole database would
    // otherwise take a page fault for every 4 KiB page as it is first written.
    struct stat status {};
    if (::stat(database_path.c_str(), &status) == 0 && status.st_size > 0 &&
        static_cast<std::size_t>(status.st_size) <= kDatabaseFileReadLimit) {
        reserve_with_huge_pages(file.bytes, saved_text_room(static_cast<std::size_t>(status.st_size)));
    }
    switch (read_file_bounded(database_path, kDatabaseFileReadLimit, file.bytes)) {
        case BoundedRead::missing:
            return DatabaseFileRead::missing;
        case BoundedRead::too_large:
        case BoundedRead::failed:
            return DatabaseFileRead::unreadable;
        case BoundedRead::read:
            break;
    }
    file.salt = tamrel_storage::container_salt(tamrel_storage::kDatabaseMagic, file.bytes);
    if (file.salt.empty()) {
        return DatabaseFileRead::unreadable;
    }
    file.mark = tamrel_storage::seal_mark(tamrel_storage::kDatabaseMagic, file.bytes);
    return DatabaseFileRead::read;
}

tamrel_data::Database open_database_bytes(std::string& bytes, const tamrel_enc::Key& key) {
    if (!tamrel_storage::open_in_place(tamrel_storage::kDatabaseMagic, bytes, key)) {
        throw tamrel_enc::DecryptionError();
    }
    return load_database(bytes);
}

namespace {

tamrel_data::Database replayed_where_needed(tamrel_data::Database stored) {
    ScopedWipe wipe_stored(stored);
    if (replay_has_every_entry(stored)) {
        return stored;  // its stored entries stand, even where the replay differs
    }
    tamrel_data::Database replay;
    ScopedWipe wipe_replay(replay);
    replay.append_lines(stored.log);
    for (const auto& [name, entry] : stored.entries) {
        if (!replay.entries.contains(name)) {
            replay.add_entry(entry);
        }
    }
    replay.name = stored.name;
    return replay;
}

}  // namespace

tamrel_data::Database load_database(std::string_view decrypted_text) {
    return replayed_where_needed(tamrel_data::Database::from_json_text(decrypted_text));
}

tamrel_data::Database load_database(const std::shared_ptr<tamrel_data::SharedText>& decrypted_text) {
    return replayed_where_needed(tamrel_data::Database::from_shared_text(decrypted_text));
}

OpenedVault open_vault(std::string database_path, SecretString passphrase) {
    OpenedVault result;
    DatabaseFileBytes file;
    if (file_to_open(database_path, file, result)) {
        open_guarded(result, [&] {
            tamrel_enc::Key key = tamrel_enc::Key::derive(copy_secret_text(passphrase.view()), file.salt);
            open_into(file, key, result);
            result.key = std::move(key);
        });
    }
    if (result.status == OpenStatus::opened && !sync_account_file_may_exist(database_path)) {
        result.login = read_previous_client_login(database_path, passphrase);
    }
    return result;
}

OpenedVault open_vault_with_key(std::string database_path, tamrel_enc::Key key) {
    OpenedVault result;
    DatabaseFileBytes file;
    if (!file_to_open(database_path, file, result)) {
        return result;
    }
    if (file.salt != key.salt) {
        result.status = OpenStatus::wrong_passphrase;
    } else {
        open_guarded(result, [&] {
            open_into(file, key, result);
            result.key = std::move(key);
        });
    }
    return result;
}

OpenedVault create_vault(std::string database_path, SecretString passphrase) {
    OpenedVault result;
    struct stat status {};
    if (::stat(database_path.c_str(), &status) != 0 && errno != ENOENT) {
        return result;
    }
    // Something is there, or a link that leads nowhere (stat follows it, lstat does not).
    if (::lstat(database_path.c_str(), &status) == 0) {
        refuse_taken_path(database_path, result);
        return result;
    }
    try {
        tamrel_enc::Key key = tamrel_enc::Key::derive(copy_secret_text(passphrase.view()), tamrel_enc::new_salt());
        tamrel_storage::WriteTarget target(database_path);
        target.replace = false;
        tamrel_data::Database empty;
        empty.save(target, key);
        result.database = std::move(empty);
        result.key = std::move(key);
        result.status = OpenStatus::opened;
    } catch (const tamrel_storage::StorageExistsError&) {
        refuse_taken_path(database_path, result);
    } catch (const std::exception&) {
        result.status = OpenStatus::write_failed;
    } catch (const tamrel_enc::KeyDerivationError&) {
        result.status = OpenStatus::derivation_failed;
    } catch (const tamrel_enc::EncryptionError&) {
        result.status = OpenStatus::write_failed;
    }
    return result;
}

OpenedVault create_vault_from_package(std::string database_path, std::string_view package, tamrel_enc::Key key) {
    OpenedVault result;
    if (!tamrel_storage::is_package(package) || tamrel_storage::package_salt(package) != key.salt) {
        result.status = OpenStatus::wrong_passphrase;
        return result;
    }
    // Opened and written where the package lies: its sealed bytes are never copied.
    open_guarded(result, [&] {
        std::string plaintext;
        ScopedWipe wipe_plaintext(plaintext);
        if (!tamrel_storage::open_container(tamrel_storage::kPackageMagic, package, key, plaintext)) {
            throw tamrel_enc::DecryptionError();
        }
        result.database = load_database(plaintext);
    });
    if (result.status != OpenStatus::opened) {
        return result;
    }
    try {
        tamrel_storage::WriteTarget target(database_path);
        target.replace = false;
        tamrel_storage::write_package_as_database(target, package);
        result.key = std::move(key);
    } catch (const tamrel_storage::StorageExistsError&) {
        result.status = OpenStatus::already_exists;
    } catch (const std::exception&) {
        result.status = OpenStatus::write_failed;
    }
    if (result.status != OpenStatus::opened) {
        result.database = tamrel_data::Database{};
    }
    return result;
}

std::optional<tamrel_enc::Key> derive_key(const SecretString& passphrase, const std::string& salt) {
    try {
        return tamrel_enc::Key::derive(copy_secret_text(passphrase.view()),
                                       salt.empty() ? tamrel_enc::new_salt() : salt);
    } catch (const tamrel_enc::EncryptionError&) {
        return std::nullopt;
    }
}

std::optional<tamrel_enc::Key> derive_package_key(std::string_view package_bytes, const SecretString& passphrase) {
    if (!tamrel_storage::is_package(package_bytes)) {
        return std::nullopt;
    }
    return derive_key(passphrase, tamrel_storage::package_salt(package_bytes));
}

bool is_package(std::string_view bytes) { return tamrel_storage::is_package(bytes); }

std::string package_salt(std::string_view bytes) { return tamrel_storage::package_salt(bytes); }

bool salt_needs_newer_version(std::string_view salt) {
    return tamrel_enc::salt_is_valid(salt) && !tamrel_enc::kdf_parameters(salt).has_value();
}

std::string clock_wrong_message() { return tamrel_data::ClockWrong().message; }

std::string copy_secret_text(std::string_view text) {
    std::string copy;
    copy.reserve(std::max(text.size(), kSecretCopyMinimumCapacity));
    copy.assign(text);
    return copy;
}

}  // namespace tamrelsafe
