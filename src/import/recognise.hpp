// Recognising an export file from its bytes alone: KeePass databases are refused by their
// signature, size and encoding are checked, and the first byte that is not blank (or the CSV
// header) chooses the reader of the format. Every refusal is a status of the result.
#pragma once

#include <string>
#include <string_view>

#include "import/records.hpp"

namespace tamrel_import {

// Recognises the export and reads it with its format's reader. On a refusal the result's lists
// are empty; format, source and detail keep what was set. The bytes stay the caller's to wipe.
[[nodiscard]] Parsed parse(std::string_view bytes, const KeyCheck& key_check);

// Well-formed UTF-8 (RFC 3629): no overlong forms, surrogates or values above U+10FFFF.
[[nodiscard]] bool is_utf8(std::string_view bytes);

}  // namespace tamrel_import
