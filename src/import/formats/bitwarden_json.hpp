// Bitwarden's JSON export (File format 0), not encrypted: logins with their addresses and
// passkeys, secure notes, cards, identities and SSH keys, their custom fields and password
// history, read with the strict JSON reader.
#pragma once

#include <string_view>

#include "import/parsers/json.hpp"
#include "import/records.hpp"

namespace tamrel_import::formats {

// Fills the File of `parsed` from the export text (leading blanks included), or sets its status
// and detail. The key check goes to the passkey check of every exported passkey.
void bitwarden_json(std::string_view text, const KeyCheck& key_check, Parsed& parsed);

// The member's value when it is a number written as 1 to 6 decimal digits; -1 otherwise.
[[nodiscard]] int json_small_int(const parsers::json::Document& document, const parsers::json::Node& object,
                                 std::string_view member_name);

}  // namespace tamrel_import::formats
