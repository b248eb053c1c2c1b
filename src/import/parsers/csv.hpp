// The import's strict reader of comma-separated text.
//
// Fields are separated by commas and records by LF, CR LF or a CR that ends the text. A field
// that starts with a double quote is quoted: it runs to the next lone double quote, a doubled
// one inside stands for one, and commas and line ends inside are content. Blank records (one
// empty field) are dropped. The reader works on bytes, decodes nothing and stops at the first
// fault with "line N: message", N counting the line feeds read so far.
//
// Fields hold passwords: on failure the reader wipes the record it was reading; the caller
// wipes every field of the output list before releasing it, after a failure too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel_import::parsers::csv {

using Record = std::vector<std::string>;

inline constexpr std::size_t kMaxFields = 256;
inline constexpr std::size_t kFirstRecordFields = 32;

// Reads the text and appends its records to `records`. Returns true when the whole text was
// read. On the first fault returns false and sets `error` to "line N: " and one of
// "a quoted field is not closed", "text after a closing quote", "too many fields" or
// "too many records"; records stored before it stay in the list. `too_many` is cleared at the
// start and set only when a complete record finds the list holding `record_limit` records.
[[nodiscard]] bool parse(std::string_view text, std::uint64_t record_limit, std::vector<Record>& records,
                         std::string& error, bool& too_many);

}  // namespace tamrel_import::parsers::csv
