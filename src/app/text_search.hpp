// The entry search: texts compared without regard to letter case, code point by code point
// over UTF-8. Broken UTF-8 bytes compare by their raw values. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tamrelsafe {

// Decodes the code point at byte `position` (below the text's size), advances past it and
// returns it folded: ASCII inline, other code points by the simple case folding of Unicode
// when that keeps the UTF-16 length (one unit stays one unit, a pair stays a pair). A lead
// byte without its continuation bytes, a stray continuation byte and 0xF8 to 0xFF are one
// byte each, returned unfolded.
[[nodiscard]] std::uint32_t fold_code_point(std::string_view text, std::size_t& position);

// True when the needle occurs in the text ignoring case; an empty needle is in every text.
[[nodiscard]] bool contains_ignoring_case(std::string_view text, std::string_view needle);

}  // namespace tamrelsafe
