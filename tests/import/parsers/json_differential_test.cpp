// The import's JSON reader against nlohmann-json on the same texts: generated valid documents
// must be accepted by both with the same values, mutated ones accepted or refused alike, and
// where the reader differs on purpose the test says how.
#include "import/parsers/json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>
#include <string>

namespace {

namespace json = tamrel_import::parsers::json;
using json::Node;

constexpr std::size_t kExportDepth = 256;

// The reference's value of a number text, converted the reference's way.
nlohmann::json reference_number(std::string_view text) { return nlohmann::json::parse(text); }

// Our document as a reference value. Objects keep the first of duplicate names, as ours does.
nlohmann::json as_reference(const json::Document& document, const Node& node) {
    switch (node.kind) {
        case Node::null:
            return nullptr;
        case Node::boolean_value:
            return node.boolean == 1;
        case Node::number:
            return reference_number(document.text(node));
        case Node::string:
            return std::string(document.text(node));
        case Node::array: {
            nlohmann::json array = nlohmann::json::array();
            for (const Node* child : document.children(node)) array.push_back(as_reference(document, *child));
            return array;
        }
        default: {
            nlohmann::json object = nlohmann::json::object();
            for (const Node* child : document.children(node)) {
                object.emplace(std::string(document.name(*child)), as_reference(document, *child));
            }
            return object;
        }
    }
}

// Random valid JSON text: nesting, whitespace, numbers of every form, strings with every
// escape, surrogate pairs, raw UTF-8 of one to four bytes and DEL.
class Generator {
public:
    explicit Generator(std::uint32_t seed, bool ascii_only = false) : random_(seed), ascii_only_(ascii_only) {}

    std::string document() {
        std::string text = space();
        value(text, 0);
        return text + space();
    }

private:
    int pick(int count) { return std::uniform_int_distribution<int>(0, count - 1)(random_); }

    std::string space() {
        static const char* const kSpaces[] = {"", "", " ", "\n", "\r\n", "\t ", " \n\t\r"};
        return kSpaces[pick(7)];
    }

    void value(std::string& text, int depth) {
        const int kind = depth > 12 ? 2 + pick(4) : pick(6);
        switch (kind) {
            case 0: {
                text.append("[").append(space());
                const int count = pick(5);
                for (int index = 0; index < count; ++index) {
                    if (index > 0) text += space() + "," + space();
                    value(text, depth + 1);
                }
                text += space() + "]";
                return;
            }
            case 1: {
                text.append("{").append(space());
                const int count = pick(5);
                for (int index = 0; index < count; ++index) {
                    if (index > 0) text += space() + "," + space();
                    // Distinct decoded names: a random text and the member's index.
                    text += "\"";
                    string_content(text);
                    text.append("#")
                        .append(std::to_string(index))
                        .append("\"")
                        .append(space())
                        .append(":")
                        .append(space());
                    value(text, depth + 1);
                }
                text += space() + "}";
                return;
            }
            case 2:
                text += "\"";
                string_content(text);
                text += "\"";
                return;
            case 3:
                number(text);
                return;
            default: {
                static const char* const kLiterals[] = {"true", "false", "null"};
                text += kLiterals[pick(3)];
            }
        }
    }

    void number(std::string& text) {
        if (pick(2) == 0) text += "-";
        if (pick(4) == 0) {
            text += "0";
        } else {
            text += static_cast<char>('1' + pick(9));
            for (int digits = pick(25); digits > 0; --digits) text += static_cast<char>('0' + pick(10));
        }
        if (pick(2) == 0) {
            text += ".";
            for (int digits = 1 + pick(8); digits > 0; --digits) text += static_cast<char>('0' + pick(10));
        }
        if (pick(3) == 0) {
            text += "eE"[pick(2)];
            if (const int sign = pick(3); sign < 2) text += "+-"[sign];
            for (int digits = 1 + pick(2); digits > 0; --digits) text += static_cast<char>('0' + pick(10));
        }
    }

    void hex4(std::string& text, unsigned value) {
        static const char* const kDigits[] = {"0123456789abcdef", "0123456789ABCDEF"};
        const char* digits = kDigits[pick(2)];
        for (int shift = 12; shift >= 0; shift -= 4) text += digits[(value >> shift) & 0xF];
    }

    void string_content(std::string& text) {
        for (int count = pick(12); count > 0; --count) {
            switch (pick(ascii_only_ ? 4 : 8)) {
                case 0:
                    text += static_cast<char>(0x20 + pick(0x5F));  // printable ASCII
                    if (text.back() == '"' || text.back() == '\\') text.back() = 'q';
                    break;
                case 1: {
                    static const char* const kEscapes[] = {"\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t"};
                    text += kEscapes[pick(8)];
                    break;
                }
                case 2: {
                    text += "\\u";
                    unsigned code = static_cast<unsigned>(pick(0xD800));
                    hex4(text, code);
                    break;
                }
                case 3:
                    text += "\\u";
                    hex4(text, 0xD800 + static_cast<unsigned>(pick(0x400)));
                    text += "\\u";
                    hex4(text, 0xDC00 + static_cast<unsigned>(pick(0x400)));
                    break;
                case 4:
                    text += "\x7F";
                    break;
                case 5:
                    text += "\xC3\xA9";  // two bytes
                    break;
                case 6:
                    text += "\xE2\x82\xAC";  // three bytes
                    break;
                default:
                    text += "\xF0\x9F\x98\x80";  // four bytes
            }
        }
    }

    std::mt19937 random_;
    bool ascii_only_;
};

bool reference_accepts(const std::string& text) { return nlohmann::json::accept(text); }

// The reference refuses numbers beyond the range of a double; the import keeps their text.
bool reference_overflows(const std::string& text) {
    try {
        const nlohmann::json parsed = nlohmann::json::parse(text);
        return false;
    } catch (const nlohmann::json::out_of_range& error) {
        return std::string(error.what()).find("number overflow") != std::string::npos;
    } catch (const nlohmann::json::exception&) {
    }
    return false;
}

TEST(JsonReaderAgainstReference, AgreesOnGeneratedDocuments) {
    for (std::uint32_t seed = 1; seed <= 3000; ++seed) {
        const std::string text = Generator(seed).document();
        json::Document document;
        std::string error;
        bool too_deep = false;
        ASSERT_TRUE(document.parse(text, kExportDepth, error, too_deep)) << error << "\n" << text;
        ASSERT_EQ(as_reference(document, document.root()), nlohmann::json::parse(text)) << text;
    }
}

// Mutated documents: a byte deleted, replaced or inserted. Both readers must accept or refuse
// each one alike (ASCII only, so that no mutation makes the UTF-8 the reference checks invalid).
TEST(JsonReaderAgainstReference, AcceptsAndRefusesMutatedDocumentsAlike) {
    static const std::string kBytes = "{}[]\",:\\/ \n0123456789-+.eEtrufalsn\x01\tbu";
    std::mt19937 random(7);
    int refused = 0;
    for (std::uint32_t seed = 1; seed <= 5000; ++seed) {
        std::string text = Generator(seed, true).document();
        const auto at = std::uniform_int_distribution<std::size_t>(0, text.size() - 1)(random);
        const char byte = kBytes[std::uniform_int_distribution<std::size_t>(0, kBytes.size() - 1)(random)];
        switch (random() % 3) {
            case 0:
                text.erase(at, 1);
                break;
            case 1:
                text[at] = byte;
                break;
            default:
                text.insert(at, 1, byte);
        }
        json::Document document;
        std::string error;
        bool too_deep = false;
        const bool ours = document.parse(text, kExportDepth, error, too_deep);
        if (ours && reference_overflows(text)) continue;
        ASSERT_EQ(ours, reference_accepts(text)) << error << "\n" << text;
        if (ours) {
            ASSERT_EQ(as_reference(document, document.root()), nlohmann::json::parse(text)) << text;
        } else {
            ++refused;
        }
    }
    EXPECT_GT(refused, 1000);  // the mutations do reach the refusals
}

TEST(JsonReaderAgainstReference, DiffersWhereTheImportAsksForIt) {
    json::Document document;
    std::string error;
    bool too_deep = false;

    // Duplicate names: the first wins here, the last in the reference.
    const std::string duplicates = "{\"a\": 1, \"a\": 2}";
    ASSERT_TRUE(document.parse(duplicates, kExportDepth, error, too_deep));
    EXPECT_EQ(document.text(*document.member(document.root(), "a")), "1");
    EXPECT_EQ(nlohmann::json::parse(duplicates)["a"], 2);

    // Numbers are kept as written; the reference converts them.
    const std::string big = "[12345678901234567890123, 1.000000000000000000001]";
    ASSERT_TRUE(document.parse(big, kExportDepth, error, too_deep));
    EXPECT_EQ(document.text(document.node(1)), "12345678901234567890123");
    EXPECT_EQ(document.text(document.node(2)), "1.000000000000000000001");
    EXPECT_EQ(nlohmann::json::parse(big)[1].dump(), "1.0");

    // Numbers beyond a double's range are refused by the reference.
    const std::string huge = "[1e400]";
    ASSERT_TRUE(document.parse(huge, kExportDepth, error, too_deep));
    EXPECT_EQ(document.text(document.node(1)), "1e400");
    EXPECT_TRUE(reference_overflows(huge));

    // A byte-order mark is refused here (the import strips it first); the reference skips it.
    const std::string marked = "\xEF\xBB\xBF[]";
    EXPECT_FALSE(document.parse(marked, kExportDepth, error, too_deep));
    EXPECT_TRUE(reference_accepts(marked));

    // Bytes are not checked as UTF-8 here (the import checks the whole file first).
    const std::string invalid_utf8 = "[\"\xC3\x28\", \"\xFF\"]";
    ASSERT_TRUE(document.parse(invalid_utf8, kExportDepth, error, too_deep));
    EXPECT_EQ(document.text(document.node(2)), "\xFF");
    EXPECT_FALSE(reference_accepts(invalid_utf8));

    // Nesting stops at the depth limit; the reference reads deeper.
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    EXPECT_FALSE(document.parse(deep, kExportDepth, error, too_deep));
    EXPECT_TRUE(too_deep);
    EXPECT_TRUE(reference_accepts(deep));
}

}  // namespace
