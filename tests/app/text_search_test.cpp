#include "app/text_search.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tamrelsafe {
namespace {

TEST(TextSearch, FindsNamesRegardlessOfCase) {
    struct Case {
        std::string text, needle;
        bool found;
    };
    const Case cases[] = {
        {"Facebook", "", true},
        {"", "", true},
        {"", "a", false},
        {"Facebook", "FACE", true},
        {"interface", "FACE", true},
        {"Facebook", "book", true},
        {"Facebook", "books", false},
        {"caf\xC3\xA9", "CAF\xC3\x89", true},  // U+00E9 against U+00C9
        {"CAF\xC3\x89", "caf\xC3\xA9", true},
        {"\xC3\x9Cmlaut Bank", "\xC3\xBCmlaut", true},           // Ü and ü
        {"\xCE\xA3\xCE\x95\xCE\xA1", "\xCF\x83\xCE\xB5", true},  // Greek capitals and small letters
        {"\xD0\x9C\xD0\x9E\xD0\xA1\xD0\x9A\xD0\x92\xD0\x90", "\xD0\xBC\xD0\xBE\xD1\x81", true},  // Cyrillic
        {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", true},  // Deseret U+10400 and U+10428: a surrogate pair each
        {"x\xC3"
         "y",
         "\xC3"
         "Y",
         true},  // a broken sequence compares by its raw byte
        {"x\xC3"
         "y",
         "\xC3\xA9", false},
        {"\xE2\x82\xAC", "\x82", false},  // never from the middle of a sequence
        {"ab\x80"
         "c",
         "\x80"
         "C",
         true},  // a stray continuation byte stands for itself
        {"Zeta", "ETA", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(contains_ignoring_case(c.text, c.needle), c.found) << c.text << " / " << c.needle;
    }
}

TEST(TextSearch, FoldsOneCodePointAndSteps) {
    struct Case {
        std::string text;
        std::uint32_t folded;
        std::size_t next;
    };
    const Case cases[] = {
        {"A", 'a', 1},         {"\xC3\x89", 0xE9, 2},
        {"\xC0\x81", 0x01, 2},                                     // an overlong form is decoded, not refused
        {"\xC1\x81", 'a', 2},                                      // an overlong 'A' folds like ASCII
        {"\xE2\x82", 0xE2, 1},                                     // cut short: the lead byte alone, unfolded
        {"\xF8", 0xF8, 1},     {"\xF7\xBF\xBF\xBF", 0x1FFFFF, 4},  // beyond U+10FFFF: unchanged
    };
    for (const Case& c : cases) {
        std::size_t position = 0;
        EXPECT_EQ(fold_code_point(c.text, position), c.folded) << c.text;
        EXPECT_EQ(position, c.next) << c.text;
    }
}

}  // namespace
}  // namespace tamrelsafe
