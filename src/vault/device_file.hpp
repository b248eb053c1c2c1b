#pragma once
// The ".device" state file: what this device knows of the salts of the database's keys
// (its own salts, its retired salts, its check salt, the salt of the key that a key change of
// the vault moves to) and the compromise whose warning the user dismissed. Writers read the
// object first and write every other member back unchanged.

#include <map>
#include <set>
#include <string>

#include "json.hpp"
#include "vault/process_record.hpp"

namespace tamrel_enc {
class Key;
}

namespace tamrelsafe {

inline constexpr const char* kOwnSaltsMember = "own salts";
inline constexpr const char* kRetiredSaltsMember = "retired salts";
inline constexpr const char* kCheckSaltMember = "check salt";
inline constexpr const char* kDismissedCompromiseMember = "dismissed compromise";

// The members of the device file's object; empty when there is none or it does not read.
[[nodiscard]] tamrel_json::Json::object read_device_file(const std::string& database_path, const tamrel_enc::Key& key);

// The device file's JSON text with these salts (own salts and the new key's salt only when given)
// and every other member as the file holds it under the key.
[[nodiscard]] std::string device_file_text(const std::string& database_path, const tamrel_enc::Key& key,
                                           const std::set<std::string>& retired_salts, const std::string& check_salt,
                                           const std::set<std::string>* own_salts, const std::string& new_salt = {});

// The ".process" file's JSON text of a progress record.
[[nodiscard]] std::string process_record_text(const ProcessRecord& record);

}  // namespace tamrelsafe
