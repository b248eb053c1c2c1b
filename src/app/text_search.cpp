/*
 * Finds a needle inside a text without regard to case. It decodes both strings as UTF-8 one code
 * point at a time and folds each code point before comparing. fold_code_point is the only decoder;
 * it advances the caller's position. On malformed input it returns the lead byte and moves one
 * byte on, so matching never stops on bad bytes.
 */
#include "app/text_search.hpp"

#include <unicode/uchar.h>

namespace tamrelsafe {
namespace {

constexpr std::uint32_t kLastSingleUnit = 0xFFFF;
constexpr std::uint32_t kLastCodePoint = 0x10FFFF;

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

std::uint32_t fold_ascii(std::uint32_t value) { return value >= 'A' && value <= 'Z' ? value + ('a' - 'A') : value; }

// Folding must keep the UTF-16 form's length; a mapping that would not is left out.
std::uint32_t fold_non_ascii(std::uint32_t value) {
    if (value > kLastCodePoint) return value;
    const auto folded = static_cast<std::uint32_t>(u_foldCase(static_cast<UChar32>(value), U_FOLD_CASE_DEFAULT));
    // For example, a character below 0x10000 whose fold lies above 0xFFFF, or the reverse, keeps
    // its unfolded value.
    return (folded > kLastSingleUnit) == (value > kLastSingleUnit) ? folded : value;
}

}  // namespace

// Requires position < text.size(). For example, the bytes C3 89 decode to 0xC9, which folds to
// 0xE9, and position moves by 2.
std::uint32_t fold_code_point(std::string_view text, std::size_t& position) {
    const auto lead = static_cast<unsigned char>(text[position]);
    if (lead < 0x80) {
        ++position;
        return fold_ascii(lead);
    }
    std::size_t length = 0;
    std::uint32_t value = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0Fu;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07u;
    } else {
        ++position;  // a stray continuation byte, or 0xF8 to 0xFF
        return lead;
    }
    // A sequence cut off at the end of the text is treated like a stray byte.
    if (text.size() - position < length) {
        ++position;
        return lead;
    }
    for (std::size_t index = 1; index < length; ++index) {
        const auto byte = static_cast<unsigned char>(text[position + index]);
        if (!is_continuation(byte)) {
            ++position;
            return lead;
        }
        value = (value << 6) | (byte & 0x3Fu);
    }
    position += length;
    return value < 0x80 ? fold_ascii(value) : fold_non_ascii(value);
}

bool contains_ignoring_case(std::string_view text, std::string_view needle) {
    std::size_t start = 0;
    while (true) {
        std::size_t in_text = start;
        std::size_t in_needle = 0;
        bool differs = false;
        while (in_needle < needle.size()) {
            // An empty needle matches at once. A text that ends before the needle does fails here.
            if (in_text >= text.size() || fold_code_point(text, in_text) != fold_code_point(needle, in_needle)) {
                differs = true;
                break;
            }
        }
        if (!differs) return true;
        // Advancing start by one code point keeps every attempt on a character boundary.
        if (start >= text.size()) return false;
        (void)fold_code_point(text, start);
    }
}

}  // namespace tamrelsafe
