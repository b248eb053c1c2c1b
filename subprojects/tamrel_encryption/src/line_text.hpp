#pragma once

// The JSON text of a log line under a given id, for code that ranks lines under the ids they
// are about to carry (the merge) without copying them. Internal to the database model.

#include "database.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tamrel_data {

enum class ParentMember { include, leave_out };

// The line form of the database text, written with id in place of the line's own.
void append_line_text(std::string& out, const LogLine& line, std::string_view id, ParentMember parent);

// The line's kept text is its whole text under the id: the id, parent and time are still what
// the text was written for.
[[nodiscard]] bool kept_place_fits(const LogLine& line, std::string_view id);

// The two parts of that form: from '{' through the entry name (the line's kept change text when
// it has one), and the rest.
void append_change_text(std::string& out, const LogLine& line);
void append_line_text_after_change(std::string& out, const LogLine& line, std::string_view id, ParentMember parent);

// At least the length of the line's text, and of the text of its change alone (action, entry
// name and entry), for writers that reserve their buffer once.
[[nodiscard]] std::size_t line_text_bound(const LogLine& line);
[[nodiscard]] std::size_t change_text_bound(const LogLine& line);

// LogLine::compare of the two lines as if they carried the given ids.
[[nodiscard]] int compare_lines(const LogLine& first, std::string_view first_id, const LogLine& second,
                                std::string_view second_id);

// Gives a line the text the writer writes for it now, kept as a line read from a text keeps its
// own (for a line just made, which then is copied at every save instead of written anew).
void keep_written_text(LogLine& line);

// Both lines keep the text of their change and the texts are equal: the same change, made at the
// same moment with the same edit time (most lines of two copies of one log are this).
[[nodiscard]] bool same_kept_change(const LogLine& first, const LogLine& second);

// A hash of what LogLine::same_change compares: lines with the same change have equal hashes.
[[nodiscard]] std::size_t change_hash(const LogLine& line);
// The same hash from a content, and from the kept text of a change (none when the text holds an
// escape in a string the hash covers, or is not in the writer's form).
[[nodiscard]] std::size_t hash_of_change(const LineContent& content);
[[nodiscard]] std::optional<std::size_t> hash_of_written_change(std::string_view change_text);

// Readers of an entry's or a line's text in exactly the writer's form (a line then keeps its
// change text: a view into the shared text when the text lies in it, else a copy) from the start
// of the text: the bytes read, or 0, leaving the value empty, for any other text, which the
// general reader then reads.
// A line whose entry's properties equal those `stored` gives for the entry's name shares them
// instead of holding a copy.
using StoredProperties = std::function<const Properties*(std::string_view name)>;
[[nodiscard]] std::size_t read_written_entry(std::string_view text, DataEntry& entry);
[[nodiscard]] std::size_t read_written_line(std::string_view text, LogLine& line,
                                            const std::shared_ptr<SharedText>* shared = nullptr,
                                            const StoredProperties* stored = nullptr);

}  // namespace tamrel_data
