#pragma once

// Edits made to one database, made again on an equal copy of it or on the text that copy was
// written as, so that the copy takes the same lines (same ids, times and parents) without being
// read and written whole.

#include "database.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel_data {

// The lines that a database's add_entry, update_entry and remove_entry appended, and its edit
// time after them.
struct RecordedEdits {
    std::vector<LogLine> lines;
    TimePoint edited = 0;
};

// The edits of the database since its log held first_line lines.
[[nodiscard]] RecordedEdits recorded_edits(const Database& database, std::size_t first_line);

// Makes them again on a database equal to the edited one before them, as the edits did: each
// line is appended as it stands and sets or removes its entry. The lines are moved out.
void repeat_edits(Database& database, RecordedEdits& edits);

// The text Database::to_json_text writes for the database of `text` with the edits made again,
// from a text that to_json_text wrote: the entries the lines change and the lines are written,
// everything else is copied as it stands. Written into out as to_json_text(out, room_before,
// room_after) does. False, out wiped, for a text of any other form (the caller then reads it).
[[nodiscard]] bool repeat_edits_in_text(std::string_view text, const RecordedEdits& edits, std::string& out,
                                        std::size_t room_before, std::size_t room_after);
// The same for lines that stand where they were appended (the end of the edited database's log,
// from the length it had when `text` was written) with its edit time after them: nothing is copied.
[[nodiscard]] bool repeat_edits_in_text(std::string_view text, std::span<const LogLine> lines, TimePoint edited,
                                        std::string& out, std::size_t room_before, std::size_t room_after);

// The same made in the text's own buffer, where it lies: the runs of the text move and the entries
// and lines written anew fill the gaps (what the text held past its new end is wiped). False,
// the text unchanged, for a text of any other form or a buffer without the room.
[[nodiscard]] bool repeat_edits_in_place(std::string& text, std::span<const LogLine> lines, TimePoint edited);

// A database text split around the lines of its log, so that lines that keep views into a text
// they were read from can keep them while the edits are made again around those lines: the front
// (the text through the opening of the log), then log_begin to log_end of the text the lines were
// read from (not held here), then the back (the lines appended since, and the rest of the text).
struct TextAroundLog {
    std::string front;
    std::size_t log_begin = 0;
    std::size_t log_end = 0;
    std::string back;
};

// repeat_edits_in_text written around the log of the text: its lines are not copied. Front and
// back are given the capacity capacity_for gives for what they are written with, so that the
// edits made in them later find room. False, both wiped, for a text of any other form.
[[nodiscard]] bool repeat_edits_around_log(std::string_view text, std::span<const LogLine> lines, TimePoint edited,
                                           TextAroundLog& out, std::size_t (*capacity_for)(std::size_t bytes));
// The edits to entries and the edit time made again in the front where it lies, as
// repeat_edits_in_place does (the lines are written by append_lines_before_name).
[[nodiscard]] bool repeat_edits_in_front(std::string& front, std::span<const LogLine> lines, TimePoint edited);
// The lines written into the back before the name, each after a separator unless it is the
// log's first (after_lines: the log has lines before the back); a back without the room moves to
// a larger buffer, the old one wiped. False for a back that does not hold the name.
[[nodiscard]] bool append_lines_before_name(std::string& back, bool after_lines, std::span<const LogLine> lines);

// The capacity repeat_edits_in_text needs in out for a text of text_size bytes: given that much
// beforehand, it writes into out's storage as it is.
[[nodiscard]] std::size_t repeated_text_bound(std::size_t text_size, const RecordedEdits& edits,
                                              std::size_t room_before, std::size_t room_after);

void wipe(RecordedEdits& edits) noexcept;

}  // namespace tamrel_data
