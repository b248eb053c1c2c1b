// Opening and creating database files, and the key and salt helpers around them.

#include "vault/opened_vault.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <unordered_set>

#include "atomic_file.hpp"
#include "container.hpp"
#include "errors.hpp"
#include "wiped_string.hpp"
#include "vault/file_reading.hpp"
#include "vault/state_files.hpp"
#include "vault/vault_internal.hpp"

namespace tamrelsafe {
namespace {

constexpr std::size_t kSecretCopyMinimumCapacity = 32;

// Decrypts the file's sealed body with the key and loads the database from it.
tamrel_data::Database decrypt_database(const tamrel_storage::EncryptedFile& file, const tamrel_enc::Key& key) {
    std::string plaintext = tamrel_enc::decrypt(file.sealed, key);
    ScopedWipe wipe_plaintext(plaintext);
    return load_database(plaintext);
}

// The database file to open; nothing, with the status set, when it is missing or unreadable.
std::optional<tamrel_storage::EncryptedFile> file_to_open(const std::string& database_path, OpenedVault& result) {
    std::optional<tamrel_storage::EncryptedFile> file;
    std::string mark;
    switch (read_database_file(database_path, file, &mark)) {
        case DatabaseFileRead::missing:
            result.status = OpenStatus::missing;
            break;
        case DatabaseFileRead::unreadable:
            result.status = OpenStatus::unreadable;
            break;
        case DatabaseFileRead::read:
            result.file_mark = std::move(mark);
            return file;
    }
    return std::nullopt;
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
    std::unordered_set<std::string_view> seen_ids;
    seen_ids.reserve(stored.log.size());
    std::unordered_set<std::string_view> replayed_names;
    replayed_names.reserve(stored.entries.size());
    for (const tamrel_data::LogLine& line : stored.log) {
        if (!line.id.empty() && !seen_ids.insert(line.id).second) {
            continue;
        }
        switch (line.action()) {
            case tamrel_data::Action::add:
            case tamrel_data::Action::update:
                replayed_names.insert(line.entry_name());
                break;
            case tamrel_data::Action::remove:
                replayed_names.erase(line.entry_name());
                break;
        }
    }
    for (const auto& [name, entry] : stored.entries) {
        if (!replayed_names.contains(name)) {
            return false;
        }
    }
    return true;
}

}  // namespace

OpenedVault::~OpenedVault() { tamrel_data::wipe(database); }

DatabaseFileRead read_database_file(const std::string& database_path,
                                    std::optional<tamrel_storage::EncryptedFile>& file, std::string* mark) {
    std::string bytes;
    switch (read_file_bounded(database_path, kDatabaseFileReadLimit, bytes)) {
        case BoundedRead::missing:
            return DatabaseFileRead::missing;
        case BoundedRead::too_large:
        case BoundedRead::failed:
            return DatabaseFileRead::unreadable;
        case BoundedRead::read:
            break;
    }
    file = tamrel_storage::EncryptedFile::parse_database(bytes);
    if (file && mark != nullptr) {
        *mark = tamrel_storage::seal_mark(tamrel_storage::kDatabaseMagic, bytes);
    }
    return file ? DatabaseFileRead::read : DatabaseFileRead::unreadable;
}

tamrel_data::Database load_database(const std::string& decrypted_text) {
    tamrel_data::Database stored = tamrel_data::Database::from_json_text(decrypted_text);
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

OpenedVault open_vault(std::string database_path, SecretString passphrase) {
    OpenedVault result;
    const std::optional<tamrel_storage::EncryptedFile> file = file_to_open(database_path, result);
    if (file) {
        open_guarded(result, [&] {
            tamrel_enc::Key key = tamrel_enc::Key::derive(copy_secret_text(passphrase.view()), file->salt);
            result.database = decrypt_database(*file, key);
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
    const std::optional<tamrel_storage::EncryptedFile> file = file_to_open(database_path, result);
    if (file && file->salt != key.salt) {
        result.status = OpenStatus::wrong_passphrase;
    } else if (file) {
        open_guarded(result, [&] {
            result.database = decrypt_database(*file, key);
            result.key = std::move(key);
        });
    }
    return result;
}

OpenedVault create_vault(std::string database_path, SecretString passphrase) {
    OpenedVault result;
    struct stat status {};
    if (::stat(database_path.c_str(), &status) == 0) {
        result.status = OpenStatus::already_exists;
        return result;
    }
    if (errno != ENOENT) {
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
        result.status = OpenStatus::already_exists;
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
