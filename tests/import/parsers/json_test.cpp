/*
 * Exercises the import's JSON reader through json::Document. Its parse takes the text, a depth
 * bound, an error string and a too-deep flag, plus an optional member name whose arrays are listed
 * rather than stored, and returns whether the text was accepted. Accepted values sit in a flat
 * store that is read back by index (node, size), by tree links (first_child, next_sibling,
 * children, member) and by source text (text, name). The tests pin the exact line-numbered
 * messages, the store's document order, the depth and value-count bounds, and that listed arrays
 * read one element at a time give the same values and faults as a whole read.
 */
#include "import/parsers/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace json = tamrel_import::parsers::json;
using json::Node;

// The depth bound passed to nearly every parse here; BoundsTheDepthByItsArgument shows 256 nested
// arrays pass and 257 are refused.
constexpr std::size_t kExportDepth = 256;

// One refused text and the exact message parse must put in its error string, line prefix included.
struct Refusal {
    std::string text;
    std::string error;
};

TEST(JsonReader, RefusesEveryFaultWithItsMessageAndLine) {
    const std::vector<Refusal> cases = {
        {"", "line 1: no value"},
        {" \r\n\t", "line 2: no value"},
        {"[1,]", "line 1: expected a value"},
        {"{\"a\":1,}", "line 1: expected a name in quotes"},
        {"{'a':1}", "line 1: expected a name in quotes"},
        {"{,}", "line 1: expected a name in quotes"},
        {"[1 2]", "line 1: expected ',' or ']'"},
        {"[1}", "line 1: expected ',' or ']'"},
        {"{\"a\":1]", "line 1: expected ',' or '}'"},
        {"{}{}", "line 1: text after the end"},
        {"01", "line 1: text after the end"},
        {"truex", "line 1: text after the end"},
        {"[truex]", "line 1: expected ',' or ']'"},
        {"-", "line 1: an invalid number"},
        {"1.", "line 1: an invalid number"},
        {"1e+", "line 1: an invalid number"},
        {"-a", "line 1: an invalid number"},
        {".5", "line 1: expected a value"},
        {"+1", "line 1: expected a value"},
        {"tru", "line 1: expected a value"},
        {"True", "line 1: expected a value"},
        {"nul", "line 1: expected a value"},
        {"\"\\uDE00\"", "line 1: a lone surrogate in a \\u escape"},
        {"\"\\uD83Dx\"", "line 1: a lone surrogate in a \\u escape"},
        {"\"\\uD83D\\u0041\"", "line 1: a lone surrogate in a \\u escape"},
        {"\"\\uD83D\\u00", "line 1: a lone surrogate in a \\u escape"},
        {"\"\\u12\"", "line 1: an invalid \\u escape"},
        {"\"\\u12", "line 1: an invalid \\u escape"},
        {"\"\\x\"", "line 1: an invalid escape in a string"},
        {"\"a\tb\"", "line 1: a control character in a string"},
        {"\"a\nb\"", "line 1: a control character in a string"},
        {"\"abc\\", "line 1: a string is not closed"},
        {"\"abc", "line 1: a string is not closed"},
        {"[", "line 1: the text ends inside a value"},
        {"{\"a\":", "line 1: the text ends inside a value"},
        {"{\"a\" ", "line 1: expected ':'"},
        {"{\"a\" 1}", "line 1: expected ':'"},
        {"\xEF\xBB\xBF{}", "line 1: expected a value"},
        {"[\n1,\n]", "line 3: expected a value"},
        {"[\r1,\r]", "line 1: expected a value"},
        {"[\"a\n", "line 1: a control character in a string"},
        {"[1,\n\n\"\\q\"]", "line 3: an invalid escape in a string"},
        {"\n\n[1,2,3\n", "line 4: the text ends inside a value"},
    };
    for (const Refusal& test : cases) {
        json::Document document;
        std::string error;
        // Starts as true so that each case also proves a refusal for any cause other than depth
        // writes false back.
        bool too_deep = true;
        EXPECT_FALSE(document.parse(test.text, kExportDepth, error, too_deep)) << test.text;
        EXPECT_EQ(error, test.error) << test.text;
        EXPECT_FALSE(too_deep) << test.text;
    }
}

// Numbers stay as their source text, so an integer too wide for any machine type and an exponent
// with a capital E come back unchanged. Strings are decoded, including a surrogate pair, an
// escaped NUL and a raw DEL, which is not a control character to this reader.
TEST(JsonReader, KeepsNumbersAsWrittenAndDecodesStrings) {
    json::Document document;
    // A successful parse must leave the error string as it found it.
    std::string error = "untouched";
    bool too_deep = true;
    const std::string text =
        "{\"n\": -0.5E-3, \"big\": 123456789012345678901234567890, \"s\": "
        "\"\\ud83d\\ude00\\u0000\x7f\\/\\b\\f\\n\\r\\t\","
        " \"t\": true, \"f\": false, \"z\": null, \"e\": {}, \"a\": [], \"\": \"empty name\"}";
    ASSERT_TRUE(document.parse(text, kExportDepth, error, too_deep));
    EXPECT_EQ(error, "untouched");
    EXPECT_FALSE(too_deep);
    const Node& root = document.root();
    EXPECT_EQ(root.kind, Node::object);
    EXPECT_EQ(document.text(*document.member(root, "n")), "-0.5E-3");
    EXPECT_EQ(document.member(root, "n")->kind, Node::number);
    EXPECT_EQ(document.text(*document.member(root, "big")), "123456789012345678901234567890");
    // The explicit length of 12 is needed because the expected bytes contain a NUL, which would
    // otherwise end the literal early: 4 bytes for the pair, then NUL, DEL, and the six
    // single-character escapes.
    EXPECT_EQ(document.member_string(root, "s"), std::string("\xF0\x9F\x98\x80\0\x7f/\b\f\n\r\t", 12));
    EXPECT_EQ(document.member(root, "t")->boolean, 1);
    EXPECT_EQ(document.member(root, "f")->kind, Node::boolean_value);
    EXPECT_EQ(document.member(root, "f")->boolean, 0);
    EXPECT_EQ(document.member(root, "z")->kind, Node::null);
    EXPECT_EQ(document.member_string(root, ""), "empty name");
    // member_string is empty for every kind but strings, and for absent members.
    for (const char* name : {"n", "t", "z", "e", "a", "absent"})
        EXPECT_EQ(document.member_string(root, name), "") << name;
    // member on an array or on a number finds nothing rather than failing, even for the empty
    // name.
    EXPECT_TRUE(document.children(*document.member(root, "e")).empty());
    EXPECT_EQ(document.member(*document.member(root, "a"), "x"), nullptr);
    EXPECT_EQ(document.member(*document.member(root, "n"), ""), nullptr);
    std::vector<std::string> names;
    // children lists the object's members in document order, and name gives each one's decoded
    // key, including the empty key.
    for (const Node* member : document.children(root)) names.emplace_back(document.name(*member));
    EXPECT_EQ(names, (std::vector<std::string>{"n", "big", "s", "t", "f", "z", "e", "a", ""}));
}

// Strings and blanks are scanned many bytes at a time: a byte that ends a run must be found at
// every offset, and bytes above 0x7F and DEL never end one.
TEST(JsonReader, FindsTheEndOfEveryRunAtEveryOffset) {
    // Offsets 0 to 39 put the end of each run at every position within whatever block size the
    // scanner reads at once.
    for (std::size_t offset = 0; offset < 40; ++offset) {
        SCOPED_TRACE(offset);
        const std::string plain = std::string(offset, 'a') + "\xC3\xA9\x7F";
        std::string blanks;
        // Blanks cycle through space, tab, CR and LF, so a run of length offset holds offset / 4
        // line feeds.
        for (std::size_t index = 0; index < offset; ++index) blanks += " \t\r\n"[index % 4];
        const std::size_t line_feeds = offset / 4;
        struct Case {
            std::string text;
            // value is what the single string element must decode to; error is empty when the text
            // is expected to pass.
            std::string value;  // "" when refused
            std::string error;
        };
        // The first case surrounds the array and its string with blank runs, and the second splits
        // the string with an escape. The third ends the plain run with a control byte, the fourth
        // cuts the string off unclosed, and the fifth places the bad byte after two blank runs.
        const Case cases[] = {
            {blanks + "[" + blanks + "\"" + plain + "\"" + blanks + "]" + blanks, plain, ""},
            {"[\"" + plain + "\\n" + plain + "\"]", plain + "\n" + plain, ""},
            {"[\"" + std::string(offset, 'a') + "\x1F" + plain + "\"]", "", "line 1: a control character in a string"},
            {"[\"" + plain, "", "line 1: a string is not closed"},
            {blanks + "[" + blanks + "x", "", "line " + std::to_string(1 + 2 * line_feeds) + ": expected a value"},
        };
        for (const Case& test : cases) {
            json::Document document;
            std::string error;
            bool too_deep = false;
            const bool read = document.parse(test.text, kExportDepth, error, too_deep);
            EXPECT_EQ(read, test.error.empty()) << error;
            if (read) {
                // An accepted text holds the array at index 0 and its one string at index 1,
                // whatever blanks surround them.
                ASSERT_EQ(document.size(), 2u);
                EXPECT_EQ(document.text(document.node(1)), test.value);
            } else {
                EXPECT_EQ(error, test.error);
            }
        }
    }
}

// Values are stored depth-first in the order they appear, so for this text index 0 is the root, 1
// to 5 are a, b and b's contents, and 6 is the second a.
TEST(JsonReader, StoresValuesInDocumentOrderWithTheFirstDuplicateWinning) {
    json::Document document;
    std::string error;
    bool too_deep = false;
    ASSERT_TRUE(document.parse("{\"a\": 1, \"b\": [true, {\"c\": \"x\"}], \"a\": 2}", kExportDepth, error, too_deep));
    ASSERT_EQ(document.size(), 7u);
    const std::vector<Node::Kind> kinds = {Node::object, Node::number, Node::array, Node::boolean_value,
                                           Node::object, Node::string, Node::number};
    // Each stored kind is checked against the expected depth-first order of the seven values.
    for (std::uint32_t index = 0; index < kinds.size(); ++index) EXPECT_EQ(document.node(index).kind, kinds[index]);
    // member returns the first of two equal names, yet the later one is still stored and listed.
    EXPECT_EQ(document.text(*document.member(document.root(), "a")), "1");
    EXPECT_EQ(document.next_sibling(document.node(0)), json::kNone);
    EXPECT_EQ(document.first_child(document.node(2)), 3u);
    // next_sibling skips over every value nested inside node 2, indices 3 to 5, and lands on the
    // second a.
    EXPECT_EQ(document.next_sibling(document.node(2)), 6u);  // after the values nested in it
    EXPECT_EQ(document.next_sibling(document.node(3)), 4u);
    EXPECT_EQ(document.next_sibling(document.node(4)), json::kNone);
    EXPECT_EQ(document.first_child(document.node(1)), json::kNone);
    EXPECT_EQ(document.name(document.node(3)), "");  // array elements have no name
    const std::vector<const Node*> members = document.children(document.root());
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(document.text(*members[2]), "2");
}

// Depth counts open containers: 256 brackets fit the bound of 256, the 257th sets too_deep
// alongside the message.
TEST(JsonReader, BoundsTheDepthByItsArgument) {
    json::Document document;
    std::string error;
    bool too_deep = true;
    EXPECT_TRUE(document.parse(std::string(256, '[') + std::string(256, ']'), kExportDepth, error, too_deep)) << error;
    EXPECT_FALSE(too_deep);
    EXPECT_FALSE(document.parse(std::string(257, '[') + std::string(257, ']'), kExportDepth, error, too_deep));
    EXPECT_EQ(error, "line 1: nested too deeply");
    EXPECT_TRUE(too_deep);
    // Deep input far beyond the limit fails the same way, without recursion.
    EXPECT_FALSE(document.parse(std::string(10'000'000, '{'), kExportDepth, error, too_deep));
    EXPECT_EQ(error, "line 1: expected a name in quotes");
    EXPECT_FALSE(too_deep);
    // With a bound of 3 the fourth bracket is refused, long before the input ends.
    EXPECT_FALSE(document.parse(std::string(10'000'000, '['), 3, error, too_deep));
    EXPECT_EQ(error, "line 1: nested too deeply");
    EXPECT_TRUE(too_deep);
}

TEST(JsonReader, StoresAtMostTwoMillionValues) {
    // One array plus 1,999,999 zeros makes exactly 2,000,000 stored values, the most the store
    // takes.
    std::string text = "[0";
    for (std::size_t index = 1; index < 1'999'999; ++index) text += ",0";
    text += "]";
    json::Document document;
    std::string error;
    bool too_deep = false;
    ASSERT_TRUE(document.parse(text, kExportDepth, error, too_deep)) << error;
    EXPECT_EQ(document.size(), json::kMaxValues);
    text.insert(text.size() - 1, ",\n[]");
    EXPECT_FALSE(document.parse(text, kExportDepth, error, too_deep));
    EXPECT_EQ(error, "line 2: too many values");
    EXPECT_FALSE(too_deep);
    // Values of listed arrays count though they are not stored.
    const std::string in_object = "{\"h\":" + text + "}";
    std::string listed_error;
    EXPECT_FALSE(document.parse(in_object, kExportDepth, error, too_deep));
    // The same text with h's arrays listed must fail in the same place, because listed elements
    // still count toward the limit.
    EXPECT_FALSE(document.parse(in_object, kExportDepth, listed_error, too_deep, "h"));
    EXPECT_EQ(error, "line 1: too many values");
    EXPECT_EQ(listed_error, error);
}

// The value as compact JSON, the elements of listed arrays read one by one.
std::string dumped(const json::Document& document, const Node& value) {
    // Scalars are written from their stored text; strings are quoted but not re-escaped, which is
    // enough to compare two reads of the same input.
    switch (value.kind) {
        case Node::null:
            return "null";
        case Node::boolean_value:
            return value.boolean != 0 ? "true" : "false";
        case Node::number:
            return std::string(document.text(value));
        case Node::string:
            return "\"" + std::string(document.text(value)) + "\"";
        default:
            break;
    }
    // Containers open with their bracket; add puts a comma before every piece after the first by
    // checking whether anything follows the bracket.
    std::string out(1, value.kind == Node::array ? '[' : '{');
    const auto add = [&](const std::string& text) { out += (out.size() > 1 ? "," : "") + text; };
    // A listed array stores no nested values, so its elements are parsed one at a time into a
    // separate Document and dumped from that Document's root. They come before any children that
    // for_each_child yields.
    if ((value.flags & Node::listed) != 0) {
        EXPECT_EQ(value.nested(), 0u) << "nothing of a listed array is stored";
        json::Document element;
        for (std::size_t index = 0; index < document.element_count(value); ++index) {
            document.read_element(value, index, element);
            add(dumped(element, element.root()));
        }
    }
    // Object members are written with their decoded names and array elements without, each dumped
    // recursively against the same document.
    document.for_each_child(value, [&](const Node& child) {
        add((value.kind == Node::object ? "\"" + std::string(document.name(child)) + "\":" : "") +
            dumped(document, child));
    });
    return out + (value.kind == Node::array ? ']' : '}');
}

// The texts place h arrays at the root, inside listed elements, inside other containers, as an
// empty array and as a non-array. Each read with h listed must dump to the same text as a whole
// read while storing fewer values.
TEST(JsonReader, ListedArraysReadElementByElementAsTheWholeText) {
    const std::vector<std::string> texts = {
        "{\"h\":[], \"g\": [{\"h\": [1]}]}",
        "{\"h\":[1, \"a\\u0041\", {\"p\": \"x\", \"h\": [2]}, [], {}, null, true], \"k\": {\"h\": [ ]}}",
        "{\"h\": [\"\\n\\t\", {\"\\u0061\": \"\\u0062\"}], \"after\": \"\\r\", \"\\u0068\": [\"\\\"\"]}",
        "[{\"h\": [{\"h\": [1]}, -2.5e3]}, [1, 2], {\"h\": \"not an array\"}]",
        "{\"a\": {\"h\": [[[[]]], {\"x\": [{}]}]}, \"h\": 7}",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        json::Document whole;
        json::Document listed;
        std::string error;
        bool too_deep = false;
        ASSERT_TRUE(whole.parse(text, kExportDepth, error, too_deep)) << error;
        ASSERT_TRUE(listed.parse(text, kExportDepth, error, too_deep, "h")) << error;
        EXPECT_EQ(dumped(listed, listed.root()), dumped(whole, whole.root()));
        EXPECT_LT(listed.size(), whole.size());
    }
}

// With a bound of 6, the sixth text nests an object and six brackets, seven levels, so the depth
// fault must also be found inside a listed array and set too_deep the same way.
TEST(JsonReader, ListedArraysAreCheckedAsAnyValue) {
    const std::vector<std::string> texts = {
        "{\"h\": [1,]}",   "{\"h\": [{\"a\" 1}]}",  "{\"h\": [\"\\uDE00\"]}",
        "{\"h\": [1, 2\n", "{\"h\": [[[[[[]]]]]]}", "{\"h\": [\"\\n\"]} x",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        json::Document document;
        std::string whole_error;
        std::string listed_error;
        bool whole_too_deep = false;
        bool listed_too_deep = false;
        // One Document serves both reads, since each parse starts over.
        EXPECT_FALSE(document.parse(text, 6, whole_error, whole_too_deep));
        EXPECT_FALSE(document.parse(text, 6, listed_error, listed_too_deep, "h"));
        EXPECT_EQ(listed_error, whole_error);
        EXPECT_EQ(listed_too_deep, whole_too_deep);
    }
}

// A second parse on the same Document must drop every value of the first: only the new single
// string is left.
TEST(JsonReader, ParsingAgainStartsFromAnEmptyStore) {
    json::Document document;
    std::string error;
    bool too_deep = false;
    ASSERT_TRUE(document.parse("[\"a long first value\", \"b\"]", kExportDepth, error, too_deep));
    ASSERT_TRUE(document.parse("\"x\"", kExportDepth, error, too_deep));
    EXPECT_EQ(document.size(), 1u);
    EXPECT_EQ(document.text(document.root()), "x");
}

}  // namespace
