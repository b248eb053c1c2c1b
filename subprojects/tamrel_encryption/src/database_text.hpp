#pragma once

// The fixed parts of the database text (Database::to_json_text) around its edit time, entries,
// log and name, for the writers that make it whole or splice edits into it. Internal to the
// database model.

#include "database.hpp"

#include <string>
#include <string_view>

namespace tamrel_data {

// {"edited": "<microseconds>", "entries": {<entries>}, "log": [<lines>], "name": <name>}
inline constexpr std::string_view kEditedStart = "{\"edited\": ";
inline constexpr std::string_view kEntriesStart = ", \"entries\": {";
inline constexpr std::string_view kLogStart = ", \"log\": [";  // after the entries' '}'
inline constexpr std::string_view kNameStart = "], \"name\": ";
inline constexpr std::string_view kSeparator = ", ";

// The text up to the first entry: the edit time and the opening of the entries.
void append_text_head(std::string& out, TimePoint edited);

}  // namespace tamrel_data
