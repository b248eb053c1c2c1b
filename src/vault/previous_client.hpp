#pragma once
// The online sync login that an earlier client of the program kept in "local.db" next to the
// database. The open worker reads it when the database has no sync account file yet.

#include <optional>
#include <string>

#include "secret_string.hpp"

namespace tamrelsafe {

inline constexpr std::size_t kPreviousClientReadLimit = 65536;

struct PreviousClientLogin {
    std::string email;
    SecretString token;
};

// "<prefix>local.db" for a database file named "<prefix>secrets.db" (prefix not empty), else
// "local.db" in the database's folder.
[[nodiscard]] std::string previous_client_db_path(const std::string& database_path);

// The login of the old file, opened with the database's passphrase; nothing when the file is
// missing, larger than 64 KiB, does not open, or holds no valid login.
[[nodiscard]] std::optional<PreviousClientLogin> read_previous_client_login(const std::string& database_path,
                                                                            const SecretString& passphrase);

// Renames the old file to its name + ".imported" once its login was taken over, so that it is
// offered only once. An earlier ".imported" file is kept: the next free name "-2", "-3", ...
// is taken instead. Errors are ignored (the login is then offered again).
void mark_previous_client_imported(const std::string& database_path);

// Overwrites the old file with zeros and deletes it, once its login was taken over: the token
// it holds lives on in the sync account file only. False when that failed (nothing follows
// through a link; only a regular file is written).
bool erase_previous_client_file(const std::string& database_path);

}  // namespace tamrelsafe
