// The passkeys of a database in memory: listed in their order, found, removed, stored
// per account, and the title of a passkey entry. Writing the database to its file is
// the caller's business. Errors of the database's edits (tamrel_data::ClockWrong)
// propagate; callers that must not keep a partial change work on a copy.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database.hpp"
#include "passkey/passkey.hpp"

namespace tamrel_passkey {

// Passkey order: by `rp`, then `user_name`, then `id`, each as unsigned bytes.
[[nodiscard]] bool comes_before(const Passkey& left, const Passkey& right);

// Every passkey entry that reads, in passkey order; entries that do not read are
// skipped.
[[nodiscard]] std::vector<Passkey> list_passkeys(const tamrel_data::Database& database, Secrets secrets);
[[nodiscard]] std::vector<Passkey> list_passkeys_with_secrets(const tamrel_data::Database& database);
[[nodiscard]] std::vector<Passkey> list_passkeys_public(const tamrel_data::Database& database);

// The stored passkey of a credential id (16 to 64 bytes), read with its secrets.
[[nodiscard]] std::optional<Passkey> find_passkey(const tamrel_data::Database& database, std::string_view id);

// Removes the entry of a credential id (16 to 64 bytes), whether or not its record
// reads; false when there is none.
[[nodiscard]] bool remove_passkey(tamrel_data::Database& database, std::string_view id);

// Stores a valid passkey whose credential id is not stored yet, after removing the
// passkeys of the same account (equal `rp` and `user`): their REMOVE lines come before
// the ADD line. False, with nothing changed, for an invalid passkey or a taken name.
[[nodiscard]] bool store_passkey(tamrel_data::Database& database, const Passkey& passkey);

// "Passkey for <rp>", followed by " (<name>)" with the user name, or the display name
// when that is empty, cleaned for display; "Passkey" for an entry that does not read.
[[nodiscard]] std::string passkey_title(const tamrel_data::DataEntry& entry);

}  // namespace tamrel_passkey
