#pragma once

// The JSON text of a log line under a given id, for code that ranks lines under the ids they
// are about to carry (the merge) without copying them. Internal to the database model.

#include "database.hpp"

#include <string>
#include <string_view>

namespace tamrel_data {

enum class ParentMember { include, leave_out };

// The line form of the database text, written with id in place of the line's own.
void append_line_text(std::string& out, const LogLine& line, std::string_view id, ParentMember parent);

// At least the length of the line's text, and of the text of its change alone (action, entry
// name and entry), for writers that reserve their buffer once.
[[nodiscard]] std::size_t line_text_bound(const LogLine& line);
[[nodiscard]] std::size_t change_text_bound(const LogLine& line);

// LogLine::compare of the two lines as if they carried the given ids.
[[nodiscard]] int compare_lines(const LogLine& first, std::string_view first_id, const LogLine& second,
                                std::string_view second_id);

}  // namespace tamrel_data
