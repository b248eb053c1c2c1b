#pragma once
// A key-encrypted state file read as one JSON value, its decrypted text and parsed value wiped
// on every path; not part of the vault's interface.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "json.hpp"
#include "wiped_string.hpp"
#include "vault/state_files.hpp"

namespace tamrelsafe {

// What read makes of the decrypted text of a state file parsed as JSON (read returns an
// optional), or nothing when it is no valid JSON. The text and the value are wiped once read has
// returned.
template <typename Read>
auto read_json_text(std::string& text, Read read) -> decltype(read(std::declval<const tamrel_json::Json&>())) {
    ScopedWipe wipe_text(text);
    std::string error;
    tamrel_json::Json value = tamrel_json::Json::parse(text, error);
    tamrelsafe::ScopedWipe wipe_value(value);
    if (!error.empty()) {
        return std::nullopt;
    }
    return read(value);
}

// read_json_text of the state file, or nothing when the file does not read.
template <typename Read>
auto read_json_sidecar(const std::string& path, const tamrel_enc::Key& key, std::size_t size_limit, Read read)
    -> decltype(read(std::declval<const tamrel_json::Json&>())) {
    std::optional<std::string> text = read_sidecar(path, key, size_limit);
    if (!text) {
        return std::nullopt;
    }
    return read_json_text(*text, read);
}

}  // namespace tamrelsafe
