// The import's XML reader against expat on the same texts: generated well-formed documents
// must be accepted by both with the same elements, attributes and character data, and where
// the reader differs on purpose the test says how.
#include "import/parsers/xml.hpp"

#include <gtest/gtest.h>

#include <expat.h>

#include <random>
#include <string>
#include <vector>

namespace {

namespace xml = tamrel_import::parsers::xml;

// The depth bound passed to the reader in every test here; the generator's nesting stays far below
// it.
constexpr std::size_t kExportDepth = 256;

// A read as lines: "<name", " attribute=value" for each attribute in order, ">", "</name>" and
// the character data between markup, adjacent pieces joined (comments and instructions
// produce nothing). Empty when the reader refused the text.
using Events = std::vector<std::string>;
// The attributes of each element in document order: (name, decoded value) pairs.
using Attributes = std::vector<std::vector<std::pair<std::string, std::string>>>;

// Events gathered from either reader. Character data is held in pending_text until the next markup
// or the end, so text delivered in several pieces compares equal to one piece.
struct Collected {
    Events events;
    std::string pending_text;

    // Emits the held text as one "text:" event and clears it; empty text emits nothing, so
    // comments between pieces leave no trace.
    void flush() {
        if (!pending_text.empty()) events.push_back("text:" + pending_text);
        pending_text.clear();
    }
};

// Pulls events from the reader until document_end, or returns nullopt on any other result, which
// covers failure.
std::optional<Events> read_ours(std::string_view text) {
    xml::Document document(text, kExportDepth);
    Collected collected;
    for (;;) {
        // Each parse call advances to the next event; name and text describe the event just
        // returned.
        switch (document.parse()) {
            case xml::element_start:
                collected.flush();
                collected.events.push_back(std::string("<").append(document.name()));
                break;
            case xml::element_end:
                collected.flush();
                collected.events.push_back("</" + std::string(document.name()) + ">");
                break;
            case xml::character_data:
                collected.pending_text += document.text();
                break;
            case xml::document_end:
                collected.flush();
                return collected.events;
            default:
                return std::nullopt;
        }
    }
}

// Expat hands the attributes over with the start; they are collected apart from the events.
std::optional<Events> read_expat(const std::string& text, Attributes* attributes) {
    // The reader is created for UTF-8 input and freed after one complete parse.
    XML_Parser parser = XML_ParserCreate("UTF-8");
    Collected collected;
    // The handlers are captureless lambdas, so they reach the collected events and attribute list
    // through this context passed as user data.
    struct Context {
        Collected* collected;
        Attributes* attributes;
    } context{&collected, attributes};
    XML_SetUserData(parser, &context);
    XML_SetElementHandler(
        parser,
        [](void* data, const XML_Char* name, const XML_Char** pairs) {
            auto* state = static_cast<Context*>(data);
            state->collected->flush();
            state->collected->events.push_back(std::string("<") + name);
            std::vector<std::pair<std::string, std::string>> element;
            // Expat passes attributes as a null-terminated array of alternating name and value
            // strings, in the order they were written.
            for (; *pairs != nullptr; pairs += 2) element.emplace_back(pairs[0], pairs[1]);
            // attributes is null when only acceptance matters, as in expat_accepts.
            if (state->attributes != nullptr) state->attributes->push_back(element);
        },
        [](void* data, const XML_Char* name) {
            auto* state = static_cast<Context*>(data);
            state->collected->flush();
            state->collected->events.push_back(std::string("</") + name + ">");
        });
    XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* chars, int length) {
        static_cast<Context*>(data)->collected->pending_text.append(chars, static_cast<std::size_t>(length));
    });
    // The whole text is given in one call marked final, so expat reports any unclosed construct
    // now. The length is narrowed to int, the type this call takes.
    const bool parsed = XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
    // The parser is freed before the result is examined so that neither return path leaks it.
    XML_ParserFree(parser);
    if (!parsed) return std::nullopt;
    // Text after the last event is flushed so that a trailing run is not lost.
    collected.flush();
    return collected.events;
}

// Only whether expat parses the text, with attributes discarded.
bool expat_accepts(const std::string& text) { return read_expat(text, nullptr).has_value(); }

// Random well-formed documents: nesting, names with non-ASCII letters and colons, attributes
// with entities and character references, text with every byte class (raw UTF-8 of one to
// four bytes, tab, LF, CR LF, references to any XML character), CDATA sections, comments,
// processing instructions and an optional XML declaration.
class Generator {
public:
    // A fixed seed makes each generated document reproducible from its seed number.
    explicit Generator(std::uint32_t seed) : random_(seed) {}

    std::string document() {
        std::string text;
        // Half the documents start with a declaration naming UTF-8.
        if (pick(2) == 0) text += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
        misc(text);
        element(text, 0);
        misc(text);
        return text;
    }

    // What the attributes must decode to.
    Attributes attributes;

private:
    // Uniform over 0 to count - 1.
    int pick(int count) { return std::uniform_int_distribution<int>(0, count - 1)(random_); }

    // Zero to two items from kMisc, all of which are allowed before and after the root.
    void misc(std::string& text) {
        for (int count = pick(3); count > 0; --count) {
            static const char* const kMisc[] = {"\n", " \t", "<!-- note -->", "<?pi data?>", "\r\n"};
            text += kMisc[pick(5)];
        }
    }

    // Names are built from a first part that may hold a colon or multibyte letters and a rest that
    // may add digits, dashes, dots or more letters; any pair is a well-formed name.
    std::string name() {
        static const char* const kFirst[] = {"a", "Entry", "_x", "k:v", "\xC3\xA9t\xC3\xA9", "\xE4\xB8\xAD"};
        static const char* const kRest[] = {"", "1", "-b", ".c", "_d", "\xC3\xA9"};
        return std::string(kFirst[pick(6)]) + kRest[pick(6)];
    }

    void element(std::string& text, int depth) {
        const std::string tag = name();
        text += "<" + tag;
        // Attribute names are at0, at1 and so on, so no start tag repeats one.
        std::vector<std::pair<std::string, std::string>> element_attributes;
        for (int index = 0, count = pick(4); index < count; ++index) {
            const std::string attribute = "at" + std::to_string(index);
            const char quote = pick(2) == 0 ? '"' : '\'';
            std::string raw;
            std::string value;
            attribute_value(raw, value, quote);
            // Attribute separators vary between blank, line feed plus blank, and spaces around the
            // equals sign. raw goes into the text between the chosen quotes, value is what both
            // readers must decode.
            text += (pick(3) == 0 ? "\n " : " ") + attribute + (pick(4) == 0 ? " = " : "=") + quote + raw + quote;
            element_attributes.emplace_back(attribute, value);
        }
        // The attribute lists are recorded as each start tag is written, which is document order,
        // the same order in which both readers report starts.
        attributes.push_back(element_attributes);
        // One element in four closes as an empty-element tag, with or without a blank before the
        // slash.
        if (pick(4) == 0) {
            text += pick(2) == 0 ? "/>" : " />";
            return;
        }
        text += ">";
        // Below depth 11 an element gets up to four children; deeper ones get none, which bounds
        // the output size.
        for (int count = depth > 10 ? 0 : pick(5); count > 0; --count) {
            switch (pick(5)) {
                case 0:
                    element(text, depth + 1);
                    break;
                case 1:
                    // The optional prefix puts markup characters and a "]]" that is not followed
                    // directly by ">" inside the section, so it must not end there.
                    text += "<![CDATA[" + std::string(pick(2) == 0 ? "x < & y ]] >" : "") + "\n\xC3\xA9]]>";
                    break;
                case 2:
                    text += "<!-- a - comment -->";
                    break;
                default:
                    character_data(text);
            }
        }
        // One end tag in four has a blank before ">", which is allowed in end tags.
        text += "</" + tag + (pick(4) == 0 ? " >" : ">");
    }

    // A reference to an XML character or an entity; returns its decoded bytes.
    std::string reference(std::string& raw) {
        // One in four picks a predefined entity; otherwise a numeric character reference is
        // written.
        switch (pick(4)) {
            case 0: {
                static const char* const kEntities[][2] = {
                    {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}, {"&quot;", "\""}, {"&apos;", "'"}};
                const auto& entity = kEntities[pick(5)];
                raw += entity[0];
                return entity[1];
            }
            default: {
                static const std::uint32_t kCodePoints[] = {0x9,    0xA,    0xD,    0x20,   0x41,    0x7F,    0xE9,
                                                            0x20AC, 0xD7FF, 0xE000, 0xFFFD, 0x10000, 0x1F600, 0x10FFFF};
                const std::uint32_t code_point = kCodePoints[pick(14)];
                char hex[16];
                // Hex references use upper- or lower-case digits, but always a lower-case x; in
                // the other half of cases a decimal reference is written instead.
                std::snprintf(hex, sizeof hex, pick(2) == 0 ? "&#x%X;" : "&#x%x;", code_point);
                raw += pick(2) == 0 ? std::string(hex) : "&#" + std::to_string(code_point) + ";";
                std::string decoded;
                // UTF-8 encoding by hand: continuation bytes take six bits each from the low end,
                // and the rest goes into the lead byte. For 0xE9, two bytes: the last is 0x80 |
                // 0x29 = 0xA9, and the remaining 3 gives a lead of 0xC0 | 3 = 0xC3.
                const auto add = [&](std::uint32_t value, int bytes) {
                    static const unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
                    std::string encoded(static_cast<std::size_t>(bytes), '\0');
                    for (int index = bytes - 1; index > 0; --index) {
                        encoded[static_cast<std::size_t>(index)] = static_cast<char>(0x80 | (value & 0x3F));
                        value >>= 6;
                    }
                    encoded[0] = static_cast<char>(bytes == 1 ? value : (kLead[bytes] | value));
                    decoded = encoded;
                };
                add(code_point, code_point < 0x80 ? 1 : code_point < 0x800 ? 2 : code_point < 0x10000 ? 3 : 4);
                return decoded;
            }
        }
    }

    // Raw white space in attribute values is only the blank: expat normalises tab and line ends
    // there to blanks (see DiffersWhereTheImportAsksForIt).
    void attribute_value(std::string& raw, std::string& value, char quote) {
        for (int count = pick(6); count > 0; --count) {
            switch (pick(5)) {
                case 0:
                    value += reference(raw);
                    break;
                case 1:
                    // The quote not used as the delimiter may appear raw inside the value and
                    // decodes to itself.
                    raw += quote == '"' ? "'" : "\"";
                    value += raw.back();
                    break;
                case 2:
                    raw += " \xE2\x82\xAC";
                    value += " \xE2\x82\xAC";
                    break;
                default:
                    // A raw ">" is allowed in attribute values.
                    raw += "v>";
                    value += "v>";
            }
        }
    }

    void character_data(std::string& text) {
        // One to six pieces of text per run.
        for (int count = 1 + pick(6); count > 0; --count) {
            switch (pick(7)) {
                case 0:
                    // The decoded bytes are not kept here, since character data is checked only
                    // against expat's output.
                    reference(text);
                    break;
                case 1:
                    text += "\t";
                    break;
                case 2:
                    text += "\r\n";
                    break;
                case 3:
                    text += "\n";
                    break;
                case 4:
                    text += "\xF0\x9F\x98\x80\xE4\xB8\xAD\xC3\xA9\x7F";
                    break;
                case 5:
                    // Brackets, ">" and quotes that never form "]]>" together, so they stay plain
                    // text.
                    text += "] > \" '";
                    break;
                default:
                    text += "plain text";
            }
        }
    }

    std::mt19937 random_;
};

// For 3000 seeds both readers must accept the document and produce the same events, and expat's
// decoded attributes must equal the generator's record.
TEST(XmlReaderAgainstReference, AgreesOnGeneratedDocuments) {
    for (std::uint32_t seed = 1; seed <= 3000; ++seed) {
        Generator generator(seed);
        const std::string text = generator.document();
        Attributes expat_attributes;
        const std::optional<Events> reference = read_expat(text, &expat_attributes);
        ASSERT_TRUE(reference) << text;
        const std::optional<Events> ours = read_ours(text);
        ASSERT_TRUE(ours) << text;
        ASSERT_EQ(*ours, *reference) << text;
        ASSERT_EQ(expat_attributes, generator.attributes) << text;

        // Our attribute values, element by element.
        xml::Document document(text, kExportDepth);
        // The element count indexes generator.attributes; both follow start tags in document
        // order.
        std::size_t element = 0;
        for (int event = document.parse(); event != xml::document_end; event = document.parse()) {
            ASSERT_NE(event, xml::failure) << document.error();
            if (event != xml::element_start) continue;
            // Each expected attribute is looked up by name while its start event is current.
            for (const auto& [name, value] : generator.attributes[element]) {
                ASSERT_EQ(document.attribute(name), std::optional<std::string_view>(value)) << text;
            }
            ++element;
        }
    }
}

TEST(XmlReaderAgainstReference, DiffersWhereTheImportAsksForIt) {
    struct Difference {
        const char* what;
        std::string text;
        bool ours;
        bool expat;
    };
    const std::vector<Difference> differences = {
        {"references to control characters are taken", "<a>&#1;</a>", true, false},
        {"raw control bytes are taken", "<a>\x01</a>", true, false},
        {"document type declarations are refused", "<!DOCTYPE a><a/>", false, true},
        {"names are not checked", "<1a/>", true, false},
        {"]]> in text is not checked", "<a>]]></a>", true, false},
        {"bytes are not checked as UTF-8 (the import has)", "<a>\xFF</a>", true, false},
        {"-- inside a comment is taken", "<a><!-- a -- b --></a>", true, false},
    };
    // Each listed text checks both readers' acceptance against the documented difference.
    for (const Difference& difference : differences) {
        EXPECT_EQ(read_ours(difference.text).has_value(), difference.ours) << difference.what;
        EXPECT_EQ(expat_accepts(difference.text), difference.expat) << difference.what;
    }

    // Raw tab and line ends in attribute values stay (CR LF as LF); expat makes them blanks.
    const std::string attribute = "<a b='1\t2\r\n3'/>";
    xml::Document document(attribute, kExportDepth);
    ASSERT_EQ(document.parse(), xml::element_start);
    EXPECT_EQ(document.attribute("b"), "1\t2\n3");
    Attributes expat_attributes;
    ASSERT_TRUE(read_expat(attribute, &expat_attributes));
    EXPECT_EQ(expat_attributes.at(0).at(0).second, "1 2 3");

    // Line ends inside CDATA sections stay as written; expat turns CR LF into LF there too.
    const std::string cdata = "<a><![CDATA[1\r\n2]]></a>";
    EXPECT_EQ(read_ours(cdata), (Events{"<a", "text:1\r\n2", "</a>"}));
    EXPECT_EQ(read_expat(cdata, nullptr), (Events{"<a", "text:1\n2", "</a>"}));
}

}  // namespace
