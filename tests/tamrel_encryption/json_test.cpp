/*
 * Exercises a JSON value type, its text writer and its parser, each test either checking exact
 * written text or reading text back and comparing. The writer orders object keys bytewise,
 * separates with ", " and ": ", prints numbers with up to 17 significant digits, and leaves bytes
 * that are not valid UTF-8 as they are. The parser is checked on hand-picked texts, on malformed
 * and truncated ones, at its depth limit, and against nlohmann::json on random documents. Later
 * tests cover copying, moving, wiping secrets, and streamed members, where callbacks consume parts
 * of the text in place of the tree.
 */
#include "json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

using tamrel_json::Json;

namespace {

// Records a non-fatal failure when the parse reports an error, so a test still gets the returned
// value and goes on with its remaining cases.
Json parse_ok(std::string_view text) {
    std::string error;
    Json value = Json::parse(text, error);
    EXPECT_EQ(error, "") << "text: " << text;
    return value;
}

// A failed parse must return null; the message is returned so callers can require it to be
// non-empty or to match exactly.
std::string parse_error(std::string_view text) {
    std::string error;
    const Json value = Json::parse(text, error);
    EXPECT_TRUE(value.is_null());
    return error;
}

TEST(JsonDump, DatabaseLineTextByteForByte) {
    const Json line = Json::object{
        {"entry_name", "Mail"},
        {"created", "2024-05-01T10:00:00.000000Z"},
        {"action", "ADD"},
        {"entry",
         Json::object{
             {"name", "Mail"}, {"properties", Json::object{{"username", "me"}}}, {"edited", "1714557600000000"}}},
    };
    const std::string expected =
        R"({"action": "ADD", "created": "2024-05-01T10:00:00.000000Z", "entry": {"edited": "1714557600000000", )"
        R"("name": "Mail", "properties": {"username": "me"}}, "entry_name": "Mail"})";
    EXPECT_EQ(line.dump(), expected);
    // Reading the expected text and writing it again must give the same bytes, so this form is a
    // fixed point of parse followed by dump.
    EXPECT_EQ(parse_ok(expected).dump(), expected);
}

TEST(JsonDump, FormsOfEveryType) {
    struct Case {
        Json value;
        std::string text;
    };
    // Integral doubles drop ".0" (5.0 gives "5"), 0.1 shows all 17 digits, negative zero keeps its
    // sign, and infinity and NaN are written as null because JSON has no form for them.
    const std::vector<Case> cases = {
        {Json(), "null"},
        {Json(true), "true"},
        {Json(false), "false"},
        {Json(0), "0"},
        {Json(-2147483647 - 1), "-2147483648"},
        {Json(0.1), "0.10000000000000001"},
        {Json(5.0), "5"},
        {Json(1e300), "1.0000000000000001e+300"},
        {Json(-0.0), "-0"},
        {Json(HUGE_VAL), "null"},
        {Json(std::nan("")), "null"},
        {Json(Json::array{}), "[]"},
        {Json(Json::object{}), "{}"},
        {Json(Json::array{1, "a", Json(), Json::array{}}), R"([1, "a", null, []])"},
        // Keys in bytewise order: upper case before lower case, "entry" before "entry_name".
        {Json(Json::object{{"entry_name", 1}, {"entry", 2}, {"b", 3}, {"B", 4}}),
         R"({"B": 4, "b": 3, "entry": 2, "entry_name": 1})"},
    };
    for (const Case& test : cases) EXPECT_EQ(test.value.dump(), test.text);
}

TEST(JsonDump, StringEscapes) {
    struct Case {
        std::string text;
        std::string quoted;
    };
    const std::vector<Case> cases = {
        {"plain", "\"plain\""},
        {"a\"b\\c/", R"("a\"b\\c/")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
        {"\xe2\x80\xaa", "\"\xe2\x80\xaa\""},                          // U+202A stays raw
        {"\xe2\x80", "\"\xe2\x80\""},                                  // cut short at the end
        {"\xff\xc0\x80\xed\xa0\x80", "\"\xff\xc0\x80\xed\xa0\x80\""},  // invalid UTF-8 unchanged
        {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(Json(test.text).dump(), test.quoted);
        // Reading the quoted form gives back the raw bytes, including the invalid ones, so
        // escaping loses nothing.
        EXPECT_EQ(parse_ok(test.quoted).string_value(), test.text);
    }
    // Each case inside plain text at every position around the writer's blocks of sixteen
    // bytes, twice: escapes found in a block, in the bytes after it and across its end.
    for (const Case& test : cases) {
        // Strips the surrounding quotes so the escaped form can sit inside a longer expected
        // string.
        const std::string inner = test.quoted.substr(1, test.quoted.size() - 2);
        // The padding always totals 40 bytes: with before = 15 the case begins at offset 15, and
        // its second copy begins at 15 + size + 25, so every alignment of both copies is tried.
        for (std::size_t before = 0; before <= 40; ++before) {
            const std::string plain_before(before, 'p');
            const std::string plain_after(40 - before, 'q');
            const std::string text = plain_before + test.text + plain_after + test.text + "r";
            const std::string quoted = "\"" + plain_before + inner + plain_after + inner + "r\"";
            std::string written;
            tamrel_json::append_quoted(written, text);
            EXPECT_EQ(written, quoted) << before;
            // quoted_size must agree exactly with what append_quoted writes, at every offset.
            EXPECT_EQ(tamrel_json::quoted_size(text), quoted.size()) << before;
        }
    }
}

TEST(JsonRoundTrip, EveryByteValueAndInvalidUtf8) {
    std::string all_bytes;
    // All 256 byte values in one string, so every control byte, every ASCII byte and every high
    // byte passes through key and value writing.
    for (int byte = 0; byte < 256; ++byte) all_bytes.push_back(static_cast<char>(byte));
    const std::vector<std::string> texts = {
        all_bytes,          "\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xa8", "\xe2\xe2\x80\xa8", "\x80\x80\xbf",
        "\xf4\x90\x80\x80",  // beyond U+10FFFF
    };
    for (const std::string& text : texts) {
        // Each text is used as both key and value, so key writing and value writing are both
        // round-tripped.
        const Json original = Json::object{{text, text}};
        const std::string dumped = original.dump();
        const Json parsed = parse_ok(dumped);
        EXPECT_EQ(parsed, original);
        EXPECT_EQ(parsed.dump(), dumped);
    }
}

TEST(JsonParse, UnicodeEscapes) {
    struct Case {
        std::string text;
        std::string value;
    };
    // A valid surrogate pair joins into one four-byte sequence, hex digits may be either case, and
    // a lone or misordered half is kept as the three-byte encoding of that code unit, not
    // rejected.
    const std::vector<Case> cases = {
        {R"("\u00e9")", "\xc3\xa9"},
        {R"("\u2028")", "\xe2\x80\xa8"},
        {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
        {R"("\uD83D\uDE00")", "\xf0\x9f\x98\x80"},
        {R"("\ud800")", "\xed\xa0\x80"},                    // a lone half is written as it is
        {R"("\ude00\ud83d")", "\xed\xb8\x80\xed\xa0\xbd"},  // halves in the wrong order
        {R"("\ud83dx")", "\xed\xa0\xbdx"},
        {R"("\u0000")", std::string(1, '\0')},
        {R"("a\/b")", "a/b"},
    };
    for (const Case& test : cases) EXPECT_EQ(parse_ok(test.text).string_value(), test.value) << test.text;
}

TEST(JsonNumbers, WrittenFormAfterReading) {
    struct Case {
        std::string text;
        std::string dumped;
    };
    // Numbers are held as doubles: "-0" reads as zero while "-0.0" keeps its sign,
    // 9007199254740993 rounds to the nearest double 9007199254740992, large integers switch to
    // exponent form, overflow writes null and underflow writes 0.
    const std::vector<Case> cases = {
        {"0", "0"},
        {"-0", "0"},
        {"123456789", "123456789"},
        {"-12345678", "-12345678"},
        {"-123456789", "-123456789"},
        {"1234567890", "1234567890"},
        {"12345678901234567890", "1.2345678901234567e+19"},
        {"9007199254740993", "9007199254740992"},
        {"1.0", "1"},
        {"-0.0", "-0"},
        {"0.1", "0.10000000000000001"},
        {"1.5e300", "1.5000000000000001e+300"},
        {"2E-3", "0.002"},
        {"1e400", "null"},
        {"-1e400", "null"},
        {"1e-400", "0"},
        {"4.9406564584124654e-324", "4.9406564584124654e-324"},
    };
    for (const Case& test : cases) {
        const Json value = parse_ok(test.text);
        ASSERT_TRUE(value.is_number()) << test.text;
        EXPECT_EQ(value.dump(), test.dumped) << test.text;
    }
    // The fixed seed makes the 2000 bit patterns repeatable; non-finite patterns are skipped
    // because they would be written as null.
    std::mt19937_64 random(7);
    for (int i = 0; i < 2000; ++i) {
        const std::uint64_t bits = random();
        double value = 0;
        std::memcpy(&value, &bits, sizeof value);
        if (!std::isfinite(value)) continue;
        char printed[40];
        std::snprintf(printed, sizeof printed, "%.17g", value);
        ASSERT_EQ(Json(value).dump(), printed);
        // The parsed value must be exactly the same double, so each finite double survives a write
        // followed by a read.
        ASSERT_EQ(parse_ok(printed).number_value(), value) << printed;
    }
}

TEST(JsonNumbers, IntegerInRangeRefusesWhatDoesNotFit) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::string text;
        std::int64_t low, high;
        std::optional<std::int64_t> expected;
    };
    // integer_in yields a value only for an integral number within the inclusive range; the int64
    // maximum reads as the double 2^63 and is refused, kMin is exact and accepted, and 1e-400
    // underflows to 0 and is accepted.
    const std::vector<Case> cases = {
        {"5", 0, 10, 5},
        {"0", 0, 10, 0},
        {"10", 0, 10, 10},
        {"11", 0, 10, std::nullopt},
        {"-1", 0, 10, std::nullopt},
        {"5.0", 0, 10, 5},
        {"5.5", 0, 10, std::nullopt},
        {"1e19", kMin, kMax, std::nullopt},
        {"-1e19", kMin, kMax, std::nullopt},
        {"9223372036854775807", kMin, kMax, std::nullopt},  // reads as 2^63, one past the largest
        {"-9223372036854775808", kMin, kMax, kMin},
        {"4294967296", 0, 4294967295, std::nullopt},
        {"4294967295", 0, 4294967295, 4294967295},
        {"1e400", kMin, kMax, std::nullopt},
        {"-1e400", kMin, kMax, std::nullopt},
        {"1e-400", kMin, kMax, 0},
        {"\"5\"", kMin, kMax, std::nullopt},
        {"true", kMin, kMax, std::nullopt},
        {"null", kMin, kMax, std::nullopt},
        {"[5]", kMin, kMax, std::nullopt},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(parse_ok(test.text).integer_in(test.low, test.high), test.expected) << test.text;
    }
    EXPECT_EQ(Json(std::nan("")).integer_in(kMin, kMax), std::nullopt);
}

TEST(JsonParse, ReadingRules) {
    // A repeated key keeps the last value, and the writer still places it in sorted key order.
    EXPECT_EQ(parse_ok(R"({"a": 1, "b": 2, "a": 3})").dump(), R"({"a": 3, "b": 2})");
    EXPECT_EQ(parse_ok(" \t\r\n[ 1 ,\n2 ] \n").dump(), "[1, 2]");
    EXPECT_EQ(parse_ok(R"({"z": {}, "y": []})")["z"].dump(), "{}");
    const Json value = parse_ok(R"({"s": "x", "n": 5})");
    // Indexing a missing key gives null, string_value on a non-string gives "", and indexing a
    // string by position gives null instead of failing.
    EXPECT_EQ(value["missing"].string_value(), "");
    EXPECT_EQ(value["n"].string_value(), "");
    EXPECT_TRUE(value["s"][0].is_null());
    EXPECT_EQ(value["n"].int_value(), 5);
}

TEST(JsonParse, MalformedTextsGiveErrors) {
    // Covers trailing commas, single quotes, leading zeros, incomplete fractions and exponents,
    // comments, NaN and Infinity, a NUL after a value, and non-string keys.
    const std::vector<std::string> texts = {
        "",
        " ",
        "[1,]",
        "{\"a\" 1}",
        "{\"a\": 1,}",
        "{'a': 1}",
        "[01]",
        "[1.]",
        "[1e]",
        "[-]",
        "[+1]",
        "[.5]",
        "tru",
        "nul",
        "[true false]",
        "\"abc",
        "\"a\x01\"",
        "\"\\x\"",
        "\"\\u12g4\"",
        "\"\\u12\"",
        "[1] x",
        "/* comment */ 1",
        "1 // comment",
        std::string("1\0", 2),
        "[NaN]",
        "[Infinity]",
        "{1: 2}",
    };
    for (const std::string& text : texts) EXPECT_NE(parse_error(text), "") << text;
    // The message quotes the offending character and then gives its code in decimal: 'x' is 120.
    EXPECT_EQ(parse_error("[1] x"), "unexpected trailing 'x' (120)");
}

TEST(JsonParse, DepthAndSizeLimits) {
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // One level more than kMaxParseDepth is still read; two more is refused.
    EXPECT_TRUE(parse_ok(nested(tamrel_json::kMaxParseDepth + 1)).is_array());
    EXPECT_EQ(parse_error(nested(tamrel_json::kMaxParseDepth + 2)), "exceeded maximum nesting depth");
    // A million open brackets end with the depth message rather than an end-of-text message.
    EXPECT_EQ(parse_error(std::string(1000000, '[')), "exceeded maximum nesting depth");
    // An object needs a string key first, so the second '{' fails at once, long before the depth
    // limit.
    EXPECT_EQ(parse_error(std::string(1000000, '{')), "expected '\"' in object, got '{' (123)");

    // Every cut of a document is refused without reading past its end.
    const std::string document =
        R"({"a": [1, -2.5e3, "x\u00e9\ud83d\ude00\n", true, false, null], "b": {"c": {}}, "d": "\u2028"})";
    // Every proper prefix, down to the empty text, leaves the outer object unclosed and must be
    // refused.
    for (std::size_t length = 0; length < document.size(); ++length) {
        const std::string cut = document.substr(0, length);  // its own buffer, so ASan sees overreads
        EXPECT_NE(parse_error(cut), "") << cut;
    }

    // Large values are ordinary values.
    const std::string long_text(8 << 20, 'x');
    EXPECT_EQ(parse_ok("\"" + long_text + "\"").string_value().size(), long_text.size());
    // "1" followed by 100000 zeros overflows to infinity and is written as null; the next text
    // underflows to 0. Neither is an error.
    EXPECT_EQ(parse_ok(std::string("1").append(100000, '0')).dump(), "null");
    EXPECT_EQ(parse_ok(std::string("0.").append(100000, '0').append("1")).dump(), "0");
}

// Random documents of valid UTF-8, read by both parsers.
class DocumentMaker {
public:
    explicit DocumentMaker(unsigned seed) : random_(seed) {}

    // Past depth 4 only the four scalar kinds can be picked, which bounds nesting; containers hold
    // 0 to 3 items, with separators that put whitespace in unusual places.
    std::string text(int depth) {
        switch (pick(depth > 4 ? 4 : 6)) {
            case 0:
                return "null";
            case 1:
                return pick(2) ? "true" : "false";
            case 2:
                return number();
            case 3:
                return quoted();
            case 4: {
                std::string out = "[";
                for (int count = pick(4), i = 0; i < count; ++i) out += (i ? " ," : "") + text(depth + 1);
                return out + "]";
            }
            default: {
                std::string out = "{ ";
                for (int count = pick(4), i = 0; i < count; ++i)
                    out += (i ? ",\n" : "") + quoted() + ":" + text(depth + 1);
                return out + "}";
            }
        }
    }

private:
    // Returns 0 to count - 1; count must be positive or the modulo divides by zero.
    int pick(int count) { return static_cast<int>(random_() % static_cast<unsigned>(count)); }

    std::string number() {
        static const std::vector<std::string> forms = {
            "0", "-7", "42", "123456789", "-123456789", "9876543210", "3.25", "-0.5e-3", "6.02E23", "1e21", "0.1"};
        return forms[pick(static_cast<int>(forms.size()))];
    }

    // Builds a string of 0 to 5 pieces that mix escapes with raw UTF-8, so both parsers have to
    // decode to the same bytes.
    std::string quoted() {
        static const std::vector<std::string> pieces = {"a",
                                                        "Z",
                                                        " ",
                                                        "\\\"",
                                                        "\\\\",
                                                        "\\n",
                                                        "\\t",
                                                        "\\u0001",
                                                        "\\u2028",
                                                        "\xc3\xa9",
                                                        "\xe2\x80\xa9",
                                                        "\xf0\x9f\x98\x80",
                                                        "\\ud83d\\ude00",
                                                        "\\/",
                                                        "key"};
        std::string out = "\"";
        for (int count = pick(6), i = 0; i < count; ++i) out += pieces[pick(static_cast<int>(pieces.size()))];
        return out + "\"";
    }

    std::mt19937 random_;
};

// Compares recursively and compares numbers as doubles. For objects, equal sizes plus every one of
// our keys being present in the reference means both hold the same key set.
bool same_as_reference(const Json& ours, const nlohmann::json& reference) {
    switch (ours.type()) {
        case Json::Type::null:
            return reference.is_null();
        case Json::Type::boolean:
            return reference.is_boolean() && reference.get<bool>() == ours.bool_value();
        case Json::Type::number:
            return reference.is_number() && reference.get<double>() == ours.number_value();
        case Json::Type::string:
            return reference.is_string() && reference.get<std::string>() == ours.string_value();
        case Json::Type::array: {
            if (!reference.is_array() || reference.size() != ours.array_items().size()) return false;
            for (std::size_t i = 0; i < reference.size(); ++i) {
                if (!same_as_reference(ours[i], reference[i])) return false;
            }
            return true;
        }
        case Json::Type::object: {
            if (!reference.is_object() || reference.size() != ours.object_items().size()) return false;
            for (const auto& [key, member] : ours.object_items()) {
                if (!reference.contains(key) || !same_as_reference(member, reference[key])) return false;
            }
            return true;
        }
    }
    // Reached only for a type value outside the cases handled above.
    return false;
}

// Seed 2024 and 3000 documents: each must match the reference, and our written form must read the
// same in both parsers and be a fixed point of dump.
TEST(JsonParse, AgreesWithReferenceParserOnValidDocuments) {
    DocumentMaker maker(2024);
    for (int i = 0; i < 3000; ++i) {
        const std::string text = maker.text(0);
        const nlohmann::json reference = nlohmann::json::parse(text);
        const Json ours = parse_ok(text);
        ASSERT_TRUE(same_as_reference(ours, reference)) << text;
        // What we write reads back the same in both parsers.
        const std::string dumped = ours.dump();
        ASSERT_TRUE(same_as_reference(parse_ok(dumped), nlohmann::json::parse(dumped))) << dumped;
        ASSERT_EQ(parse_ok(dumped).dump(), dumped);
    }
}

// A copy shares nothing with its source, a moved-from value is null, and 1 equals 1.0 because both
// are one number type, while a number never equals a boolean.
TEST(JsonValue, CopiesAreDeepAndMovesLeaveNull) {
    Json original = Json::object{{"list", Json::array{"a", 1}}};
    Json copy = original;
    Json moved = std::move(original);
    EXPECT_TRUE(original.is_null());  // NOLINT(bugprone-use-after-move): a moved-from value is null
    EXPECT_EQ(copy, moved);
    // Reassigning the copy leaves the moved value untouched, which shows the nested array was not
    // shared.
    copy = Json("other");
    EXPECT_EQ(moved.dump(), R"({"list": ["a", 1]})");
    EXPECT_EQ(Json(1), Json(1.0));
    EXPECT_FALSE(Json(1) == Json(true));
}

TEST(JsonValue, WipeAndTakeLeaveNoSecretBehind) {
    Json record = parse_ok(R"({"token": "secret-token-0123456789abcdef", "list": [{"pin": "1234"}]})");
    {
        // Values stay readable while the guard lives; when the scope ends the whole record is
        // null.
        tamrelsafe::ScopedWipe guard(record);
        EXPECT_EQ(record["list"][0]["pin"].string_value(), "1234");
    }
    EXPECT_TRUE(record.is_null());

    Json short_value = Json(std::string("pin"));
    // take_string hands over the content and leaves a string value that is empty, without changing
    // its type.
    EXPECT_EQ(short_value.take_string(), "pin");
    EXPECT_TRUE(short_value.is_string());
    EXPECT_EQ(short_value.string_value(), "");

    std::string text = "0123456789abcdefghijklmnopqrstuvwxyz";
    // Shrinking to 3 characters keeps the larger buffer; wipe must clear the string in place and
    // zero every byte up to the capacity, which is checked through the old pointer.
    text.resize(3);
    const char* buffer = text.data();
    const std::size_t capacity = text.capacity();
    tamrelsafe::wipe(text);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(text.data(), buffer);
    EXPECT_EQ(std::string(buffer, capacity), std::string(capacity, '\0'));  // also past the old length
}

}  // namespace

namespace {

// A streamed value's own reader is offered the text at each element or member value; what it
// reads is skipped, the rest is parsed and taken.
TEST(JsonStreamed, TheOwnReaderTakesWhatItReadsAndLeavesTheRest) {
    std::vector<std::string> read;
    std::vector<std::pair<std::string, Json>> taken;
    tamrel_json::StreamedMembers streamed;
    streamed.starts = [](std::string_view member) {
        if (member == "list") return tamrel_json::StreamedMembers::Kind::array;
        if (member == "map") return tamrel_json::StreamedMembers::Kind::object;
        return tamrel_json::StreamedMembers::Kind::none;
    };
    // Returns how many bytes it consumed, or 0 to decline; a declined element is parsed and passed
    // to take. Array elements come with an empty key.
    streamed.read = [&read](std::string& key, std::string_view rest) -> std::size_t {
        if (!rest.starts_with("[1]")) return 0;
        read.push_back(key);
        return 3;
    };
    streamed.take = [&taken](std::string& key, Json& value) { taken.emplace_back(key, std::move(value)); };
    std::string error;
    const Json rest =
        Json::parse(R"({"list": [ [1] , 7 ,[1]], "other": [1], "map": {"k" :	[1] , "m":{}}})", error, streamed);
    ASSERT_EQ(error, "");
    EXPECT_EQ(read, (std::vector<std::string>{"", "", "k"}));
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].second, Json(7));
    EXPECT_EQ(taken[1].first, "m");
    // Streamed containers stay in the tree as empty containers.
    EXPECT_EQ(rest.dump(), R"({"list": [], "map": {}, "other": [1]})");
    // After the reader consumes "[1]" the parser resumes at " x", which is invalid, so the whole
    // parse fails and yields null.
    EXPECT_EQ(Json::parse(R"({"list": [[1] x]})", error, streamed), Json());
    EXPECT_NE(error, "");
}

// A large string member is offered to the reader from its opening quote; a string the reader
// takes stays empty in the tree, one it leaves (or a value of another type) is parsed as usual,
// and a later member of the name replaces an earlier one either way.
TEST(JsonStreamed, AStringMemberIsReadWhereItLies) {
    std::vector<std::string> read;
    tamrel_json::StreamedMembers streamed;
    streamed.starts = [](std::string_view member) {
        return member == "big" ? tamrel_json::StreamedMembers::Kind::string : tamrel_json::StreamedMembers::Kind::none;
    };
    // rest begins at the opening quote; the reader takes the text up to the next quote and
    // declines whenever a backslash comes first, so an escaped quote is never mistaken for the
    // end.
    streamed.read = [&read](std::string& key, std::string_view rest) -> std::size_t {
        EXPECT_EQ(key, "big");
        const std::size_t end = rest.find('"', 1);
        if (rest.substr(0, end).find('\\') != std::string_view::npos) return 0;  // escapes: left to the parser
        read.emplace_back(rest.substr(1, end - 1));
        return end + 1;
    };
    // The fourth case reads "first" and then parses the escaped second value, which replaces it.
    // The fifth parses the first value and then reads "second", so the member ends as "". A "big"
    // nested in another object is never offered.
    const struct {
        const char* text;
        std::vector<std::string> read;
        const char* tree;
    } cases[] = {
        {R"({"big": "abc", "small": "abc"})", {"abc"}, R"({"big": "", "small": "abc"})"},
        {R"({"big" :  "a\/b"})", {}, R"({"big": "a/b"})"},
        {R"({"big": 12, "x": {"big": "nested"}})", {}, R"({"big": 12, "x": {"big": "nested"}})"},
        {R"({"big": "first", "big": "a\"b"})", {"first"}, R"({"big": "a\"b"})"},
        {R"({"big": "a\"b", "big": "second"})", {"second"}, R"({"big": ""})"},
        {R"(["big", {"big": []}])", {}, R"(["big", {"big": []}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        read.clear();
        std::string error;
        const Json tree = Json::parse(c.text, error, streamed);
        EXPECT_EQ(error, "");
        EXPECT_EQ(read, c.read);
        EXPECT_EQ(tree.dump(), c.tree);
    }
    std::string error;
    // The reader consumes "abc" and then " x" fails, so the result is null.
    EXPECT_EQ(Json::parse(R"({"big": "abc" x})", error, streamed), Json());
    EXPECT_NE(error, "") << "what follows the read string is parsed as usual";
}

}  // namespace
