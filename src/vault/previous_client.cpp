/*
 * Finds the file that an earlier client kept beside the database and reads the sync login from it
 * with the database's passphrase. Once that login is taken over, the file is either renamed or
 * overwritten and deleted. previous_client_db_path gives the one path that reading, renaming and
 * erasing all use. Reading limits the file's size, parses its container, derives a key from the
 * file's own salt, decrypts it and checks the JSON. Every failure gives nothing rather than an
 * error.
 */
#include "vault/previous_client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <filesystem>

#include "container.hpp"
#include "errors.hpp"
#include "json.hpp"
#include "keys.hpp"
#include "wiped_string.hpp"
#include "vault/file_reading.hpp"
#include "vault/opened_vault.hpp"
#include "vault/sync_account.hpp"

namespace tamrelsafe {
namespace {

constexpr std::string_view kCurrentDatabaseName = "secrets.db";
constexpr const char* kPreviousClientFileName = "local.db";
constexpr const char* kImportedSuffix = ".imported";

}  // namespace

std::string previous_client_db_path(const std::string& database_path) {
    const std::string file_name = std::filesystem::path(database_path).filename().string();
    // For example, "/data/worksecrets.db" gives "/data/worklocal.db". A file named just
    // "secrets.db" fails the longer-than test and takes the folder branch, which also gives
    // "/data/local.db".
    if (file_name.size() > kCurrentDatabaseName.size() && file_name.ends_with(kCurrentDatabaseName)) {
        return database_path.substr(0, database_path.size() - kCurrentDatabaseName.size()) + kPreviousClientFileName;
    }
    return (std::filesystem::path(database_path).parent_path() / kPreviousClientFileName).string();
}

std::optional<PreviousClientLogin> read_previous_client_login(const std::string& database_path,
                                                              const SecretString& passphrase) {
    std::string bytes;
    if (read_file_bounded(previous_client_db_path(database_path), kPreviousClientReadLimit, bytes) !=
        BoundedRead::read) {
        return std::nullopt;
    }
    const std::optional<tamrel_storage::EncryptedFile> file = tamrel_storage::EncryptedFile::parse_database(bytes);
    if (!file) {
        return std::nullopt;
    }
    std::string text;
    // The decrypted text is wiped on every exit from here, the early returns included.
    ScopedWipe wipe_text(text);
    try {
        const tamrel_enc::Key key = tamrel_enc::Key::derive(copy_secret_text(passphrase.view()), file->salt);
        text = tamrel_enc::decrypt(file->sealed, key);
    } catch (const tamrel_enc::EncryptionError&) {
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    std::string error;
    tamrel_json::Json value = tamrel_json::Json::parse(text, error);
    tamrelsafe::ScopedWipe wipe_value(value);
    const tamrel_json::Json& token = value["auth_token"];
    const tamrel_json::Json& email = value["email"];
    // A parse error, a logged_in that is not true, or a token or email of the wrong form each
    // gives nothing.
    if (!error.empty() || !value["logged_in"].bool_value() || !token.is_string() ||
        !is_valid_auth_token(token.string_value()) || !email.is_string()) {
        return std::nullopt;
    }
    PreviousClientLogin login;
    login.email = email.string_value();
    login.token.assign(token.string_value());
    return login;
}

void mark_previous_client_imported(const std::string& database_path) {
    const std::string path = previous_client_db_path(database_path);
    (void)move_to_free_name(path, path + kImportedSuffix);
}

bool erase_previous_client_file(const std::string& database_path) {
    const std::string path = previous_client_db_path(database_path);
    // Never waits: a named pipe at the path has no reader, and is refused at once.
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) return false;
    struct stat status {};
    // Only a regular file is overwritten. For anything else overwritten is false, so the
    // descriptor is closed but nothing is unlinked.
    bool overwritten = ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
    const std::vector<char> zeros(4096, 0);
    // Zeros are written in pieces of at most 4096 bytes, so a 10000-byte file takes 4096, 4096 and
    // 1808. A write that returns zero or fails ends the loop as a failure.
    for (off_t done = 0; overwritten && done < status.st_size;) {
        const std::size_t piece = static_cast<std::size_t>(std::min<off_t>(status.st_size - done, 4096));
        const ssize_t written = ::write(descriptor, zeros.data(), piece);
        overwritten = written > 0;
        if (overwritten) done += written;
    }
    overwritten = overwritten && ::fsync(descriptor) == 0;
    // The close runs even after a failed write, so the descriptor is never left open, and a failed
    // close also counts as failure.
    overwritten = ::close(descriptor) == 0 && overwritten;
    // The file is deleted only after the zeros were synced to disk.
    return overwritten && ::unlink(path.c_str()) == 0;
}

}  // namespace tamrelsafe
