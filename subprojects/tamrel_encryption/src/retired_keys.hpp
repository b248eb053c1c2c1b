#pragma once

// Retired keys: when a passphrase is replaced, a hidden entry remembers the old salt with a
// keyed digest of the old key (the verifier), so that any device holding the database can tell
// that a typed passphrase, a package or a peer still uses a replaced passphrase, and which change
// replaced it. A device's own check salt lets it test a passphrase against every record with one
// key derivation instead of one per retired salt.
//
// Record format "TamrelSafe retired key 1", in the property "record" of the entry named
// "TamrelSafe retired key " followed by the lower-case hex of the salt:
//   "format", "salt", "retired at", "retired by", "verifier" (always);
//   "new salt", "compromise" (when not empty); "check salt" with "check" (when both are set).
// Salts, verifiers and checks are raw bytes in memory and lower-case hex in the record.

#include "database.hpp"
#include "json.hpp"
#include "keys.hpp"
#include "time_value.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamrel_passphrase {

inline constexpr std::string_view kRetiredKeyFormat = "TamrelSafe retired key 1";
inline constexpr std::string_view kVerifierLabel = "TamrelSafe retired key verifier 1";
inline constexpr std::string_view kCheckLabel = "TamrelSafe retired key check 1";
inline constexpr std::size_t kDigestBytes = 32;  // verifier and check
// Phase 2 of find_retired_key derives under at most this many of the newest retired salts.
inline constexpr std::size_t kMaxRetiredSaltsDerived = 3;

struct RetiredKey {
    std::string salt;        // the retired salt
    std::string retired_at;  // time text, as written
    std::string retired_by;  // device label
    std::string verifier;    // 32 bytes, or empty
    std::string new_salt;    // the salt that replaced it, or empty
    std::string compromise;  // id of the compromise record written with the change, or empty
    std::string check_salt;  // or empty
    std::string check;       // 32 bytes, or empty
    // Every distinct valid verifier and (check salt, check) pair read for this salt, oldest first.
    std::vector<std::string> verifiers;
    std::vector<std::pair<std::string, std::string>> checks;
};

using RetiredKeys = std::map<std::string, RetiredKey>;  // by raw salt

// BLAKE2b-256 keyed with the key's 32 bytes over the label. Throws InitializationError, and
// InvalidKeyError for a key that is not 32 bytes.
[[nodiscard]] std::string keyed_hash(const tamrel_enc::Key& key, std::string_view label);
[[nodiscard]] std::string verifier(const tamrel_enc::Key& key);
[[nodiscard]] std::string check(const tamrel_enc::Key& key);

// Writing. The check key is the current passphrase's key under the device's check salt, or null.
[[nodiscard]] RetiredKey make_retired_key(const tamrel_enc::Key& old_key, const std::string& new_salt,
                                          const std::string& retired_by, tamrelsafe::TimePoint now,
                                          const std::string& compromise, const tamrel_enc::Key* check_key);
[[nodiscard]] tamrel_data::DataEntry retired_key_entry(const RetiredKey& retired_key);
// Adds the entry, or updates it when one of that name exists. Throws the errors of the edits.
void add_retired_key(tamrel_data::Database& database, const RetiredKey& retired_key);

// Reading. Every line of the log counts, also of entries removed since.
// An ADD or UPDATE line of a retired-key entry (REMOVE lines do not forget a salt).
[[nodiscard]] bool is_retired_key_line(const tamrel_data::LogLine& line);
[[nodiscard]] tamrel_json::Json record_of(const tamrel_data::LogLine& line);  // null unless an object
[[nodiscard]] bool has_string(const tamrel_json::Json& record, std::string_view member);
[[nodiscard]] std::optional<std::string> read_retired_salt(const tamrel_data::LogLine& line,
                                                           const tamrel_json::Json& record);
[[nodiscard]] RetiredKeys read_retired_keys(const tamrel_data::Database& database);
[[nodiscard]] std::set<std::string> retired_salts(const tamrel_data::Database& database);

// Recognition. Derivations are Argon2id runs; the derived keys are wiped.
[[nodiscard]] tamrel_enc::Key retired_key_for_salt(std::string_view passphrase, const std::string& salt);
[[nodiscard]] bool verifier_matches(const RetiredKey& retired_key, const tamrel_enc::Key& key);
// The record that the passphrase opens: one derivation under the check salt (when known), then
// at most kMaxRetiredSaltsDerived under the most recently retired salts without a check.
[[nodiscard]] std::optional<RetiredKey> find_retired_key(const RetiredKeys& retired_keys, std::string_view check_salt,
                                                         std::string_view passphrase);

// Hex: lower-case out; strict in (either case, even length, nothing skipped).
[[nodiscard]] std::string to_hex(std::string_view bytes);
[[nodiscard]] std::optional<std::string> hex_exact(std::string_view hex, std::size_t byte_count);
[[nodiscard]] std::optional<std::string> hex_salt(std::string_view hex);

// Hidden names: retired keys and events; and those together with local network and autofill
// records (passkeys are not internal).
[[nodiscard]] bool is_reserved_record(std::string_view name);
[[nodiscard]] bool is_internal_entry(std::string_view name);

}  // namespace tamrel_passphrase
