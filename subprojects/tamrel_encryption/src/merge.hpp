#pragma once

// Joins two copies of one database by joining their edit logs; the entries follow from the
// joined log. Every distinct change survives once. When one id carries different changes, the
// best of them keeps the id and each other survives under its copy id, which every device
// computes alike, so later merges find the copy instead of adding it again.

#include "database.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel_data {

// The merged database under the first one's name, its log sorted by log_line_less and relinked.
// Throws tamrel_enc::InitializationError (digests) and InvalidActionType; the inputs never change.
[[nodiscard]] Database merge(const Database& first, const Database& second);

// The same merge, moving the lines it keeps out of `second`, and out of `first` too when
// take_first, instead of copying them. What is left in an input taken from still holds secrets:
// the caller wipes it (and reads nothing else from its log).
[[nodiscard]] Database merge_taking(Database& first, Database& second, bool take_first = false);

// The log of merge(first, second), sorted and relinked, without the entries replayed from it: for
// a caller that applies part of it to a database in place.
[[nodiscard]] std::vector<LogLine> merge_logs(const Database& first, const Database& second);

// Where the lines of second's log that merge_logs(first, second) appends to first's log begin,
// when that merge is first's log followed by those lines, each linked to the one before: second's
// log begins with first's lines themselves (copies of their contents, under their ids and times),
// first's log is linked, and every line of the two has an id of its own, a readable time and a
// change of its own, in log order (by time, then id). Nothing, when that is not sure (merge_logs
// then decides).
[[nodiscard]] std::optional<std::size_t> appended_lines_start(const Database& first, const Database& second);

// 32 hex characters: the id under which a change other than the kept one of the id survives.
// It covers the id, the action, the entry name and the entry's name and properties.
[[nodiscard]] std::string copy_id(std::string_view id, const LogLine& line);

}  // namespace tamrel_data
