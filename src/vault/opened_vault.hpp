#pragma once
// Opening and creating database files on a worker thread. These free functions take copies
// of the path and the secrets, touch no Vault, and hand back an OpenedVault that
// Vault::adopt takes over on the UI thread.

#include <optional>
#include <string>
#include <string_view>

#include "container.hpp"
#include "database.hpp"
#include "keys.hpp"
#include "secret_string.hpp"
#include "vault/previous_client.hpp"
#include "vault/results.hpp"

namespace tamrelsafe {

// The largest database file that is read (exactly this size is accepted): 64 MiB, the size
// beyond which no database file is written either.
inline constexpr std::size_t kDatabaseFileReadLimit = tamrel_storage::kMaximumDatabaseFileBytes;

// The result of open_vault, open_vault_with_key or create_vault. The key is present only
// with status 0; the database is wiped when the object is destroyed.
struct OpenedVault {
    OpenStatus status = OpenStatus::unreadable;
    std::optional<tamrel_enc::Key> key;
    tamrel_data::Database database;
    std::optional<PreviousClientLogin> login;
    // Seal mark of the file the database was opened from (status 0 of an open), so that the
    // vault takes that file as its own last save and its first edit need not read it again.
    std::optional<std::string> file_mark;
    // The file's decrypted text, where it was opened (status 0 of an open), which the database's
    // lines keep views into: the vault keeps it as the text of its last save when the database
    // writes exactly this text. Wiped when its last holder lets it go.
    std::shared_ptr<const tamrel_data::SharedText> text;
    // Of a create refused as link_to_missing_file: the absolute name of the file that the
    // symbolic link at the database path leads to and that does not exist.
    std::string missing_target;

    OpenedVault() = default;
    OpenedVault(OpenedVault&&) = default;
    OpenedVault& operator=(OpenedVault&&) = default;
    OpenedVault(const OpenedVault&) = delete;
    OpenedVault& operator=(const OpenedVault&) = delete;
    ~OpenedVault();
};

// open_vault also reads the previous client's login when the database has no sync account file.
// Status codes of open_vault, open_vault_with_key and create_vault: open_status in results.hpp.
[[nodiscard]] OpenedVault open_vault(std::string database_path, SecretString passphrase);
[[nodiscard]] OpenedVault open_vault_with_key(std::string database_path, tamrel_enc::Key key);
[[nodiscard]] OpenedVault create_vault(std::string database_path, SecretString passphrase);
// A database received whole from another device (a package) becomes the file at the path, only
// when no file is there and the package opens under the key into a readable database; the
// database opened as create_vault would open it. Nothing is written for any other package.
[[nodiscard]] OpenedVault create_vault_from_package(std::string database_path, std::string_view package,
                                                    tamrel_enc::Key key);

// Reading the database file into memory: its bytes when they form a "TSDB" container, with
// their salt and seal mark (container.hpp). The bytes are read with room to spare, so that once
// opened where they lie (open_database_bytes) they can serve as the text of the vault's saves.
enum class DatabaseFileRead { read = 0, missing = 1, unreadable = 2 };
struct DatabaseFileBytes {
    std::string bytes;
    std::string salt;
    std::string mark;
};
[[nodiscard]] DatabaseFileRead read_database_file(const std::string& database_path, DatabaseFileBytes& file);

// Opens the bytes of a database container where they lie under the key and loads the database:
// the bytes then hold the decrypted text, which the caller wipes. Throws
// tamrel_enc::DecryptionError for bytes that do not open, and the errors of load_database.
[[nodiscard]] tamrel_data::Database open_database_bytes(std::string& bytes, const tamrel_enc::Key& key);

// The database of a decrypted file text. Entries that no log line produces get an ADD line,
// so the log and the entries agree. Throws the database errors (ClockWrong among them).
[[nodiscard]] tamrel_data::Database load_database(std::string_view decrypted_text);
// The same from a text the lines then keep views into (Database::from_shared_text).
[[nodiscard]] tamrel_data::Database load_database(const std::shared_ptr<tamrel_data::SharedText>& decrypted_text);

// Keys and salts for the application's package handling and the passphrase change process.
// An empty salt derives under a new one. Nothing when the library refuses the derivation.
[[nodiscard]] std::optional<tamrel_enc::Key> derive_key(const SecretString& passphrase, const std::string& salt);
[[nodiscard]] std::optional<tamrel_enc::Key> derive_package_key(std::string_view package_bytes,
                                                                const SecretString& passphrase);
[[nodiscard]] bool is_package(std::string_view bytes);
[[nodiscard]] std::string package_salt(std::string_view bytes);  // "" when no package
// A well-formed salt whose key-derivation parameters only a newer version knows.
[[nodiscard]] bool salt_needs_newer_version(std::string_view salt);

// "The clock of this device is before 2021: set its date and time first."
[[nodiscard]] std::string clock_wrong_message();

// The same bytes in a buffer with room for at least 32 bytes; the caller wipes it.
[[nodiscard]] std::string copy_secret_text(std::string_view text);

}  // namespace tamrelsafe
