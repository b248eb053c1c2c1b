/*
 * Tests the import's pull-based XML reader. xml::Document takes the text and a depth bound, and
 * each parse call returns the next event: element start, element end, character data, document end
 * or failure. name, text, attribute, error and too_deep describe the current event. events_of
 * turns a whole read into lines, so each case compares the full event sequence, including any text
 * handed out before a fault and the line-numbered message. Other tests cover attribute decoding,
 * duplicate attributes among many, the depth bound and that the end and failure results repeat
 * once reached.
 */
#include "import/parsers/xml.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace xml = tamrel_import::parsers::xml;

// The depth bound used unless a test passes its own.
constexpr std::size_t kExportDepth = 256;

// The events of a whole read as one line each: "<name a=v>", "</name>", "text", "end", or
// "error: ..." with "(too deep)" when the flag is set.
std::vector<std::string> events_of(std::string_view input, std::size_t depth = kExportDepth,
                                   std::vector<std::string_view> attributes = {}) {
    // The reader keeps a view of input, which outlives it here.
    xml::Document document(input, depth);
    std::vector<std::string> events;
    for (;;) {
        switch (document.parse()) {
            case xml::element_start: {
                std::string event = std::string("<").append(document.name());
                // Only the requested attributes are shown, in the order they were requested, and
                // absent ones are skipped.
                for (const std::string_view name : attributes) {
                    if (const auto value = document.attribute(name))
                        event.append(" ").append(name).append("=").append(*value);
                }
                events.push_back(event + ">");
                break;
            }
            case xml::element_end:
                events.push_back("</" + std::string(document.name()) + ">");
                break;
            case xml::character_data:
                events.emplace_back(document.text());
                break;
            case xml::document_end:
                events.emplace_back("end");
                return events;
            default:
                // A failure ends the read: its message and, if set, the depth marker become the
                // last line.
                events.push_back("error: " + document.error() + (document.too_deep() ? " (too deep)" : ""));
                return events;
        }
    }
}

using Events = std::vector<std::string>;

struct Case {
    const char* what;
    std::string input;
    Events events;
};

TEST(XmlReader, ReadsEventsAndRefusesFaultsWithTheirLine) {
    const std::vector<Case> cases = {
        {"empty input", "", {"error: line 1: no element"}},
        {"only whitespace, comments and instructions",
         "<?xml version=\"1.0\"?>\n<!-- c -->\n \n",
         {"error: line 4: no element"}},
        {"empty-element tag", "<a/>", {"<a>", "</a>", "end"}},
        {"comment splits text", "<a>x<!--c-->y</a>", {"<a>", "x", "y", "</a>", "end"}},
        {"CDATA joins text", "<a>x<![CDATA[&lt;]]>y</a>", {"<a>", "x&lt;y", "</a>", "end"}},
        {"references", "<a>a&#x41;&#66;&amp;&lt;&gt;&quot;&apos;</a>", {"<a>", "aAB&<>\"'", "</a>", "end"}},
        {"references to control characters are taken", "<a>&#1;&#x7F;</a>", {"<a>", "\x01\x7F", "</a>", "end"}},
        {"largest code point",
         "<a>&#x10FFFF;&#1114111;</a>",
         {"<a>", "\xF4\x8F\xBF\xBF\xF4\x8F\xBF\xBF", "</a>", "end"}},
        {"eight digits", "<a>&#x0000004A;</a>", {"<a>", "J", "</a>", "end"}},
        {"CR LF and CR become LF, not in CDATA",
         "<a>1\r\n2\r3<![CDATA[\r\n]]></a>",
         {"<a>", "1\n2\n3\r\n", "</a>", "end"}},
        {"whitespace inside the root is text", "<a>\n <b/>\n</a>", {"<a>", "\n ", "<b>", "</b>", "\n", "</a>", "end"}},
        {"text and CDATA left at the end",
         "<a>x<![CDATA[y]]>",
         {"<a>", "xy", "error: line 1: the element a is not closed"}},
        {"XML declaration naming UTF-16 is skipped",
         "<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>",
         {"<a>", "</a>", "end"}},
        {"whitespace and comment after the root", "<a/> \n<!-- x -->\n", {"<a>", "</a>", "end"}},
        {"names take every byte but the stop bytes",
         "<x:\xC3\xA9-1.\x01/>",
         {"<x:\xC3\xA9-1.\x01>", "</x:\xC3\xA9-1.\x01>", "end"}},
        {"comment not ended by its own dashes", "<a><!-->x</a>", {"<a>", "error: line 1: a comment is not closed"}},
        {"instruction not ended by its own question mark",
         "<?>",
         {"error: line 1: a processing instruction is not closed"}},
        {"CDATA not closed, found before the text ahead of it is handed out",
         "<a>\n<![CDATA[x",
         {"<a>", "error: line 2: a CDATA section is not closed"}},
        {"document type declaration",
         "<!DOCTYPE a><a/>",
         {"error: line 1: a document type declaration is not accepted"}},
        {"document type declaration inside",
         "<a>\n<!ENTITY x 'y'>",
         {"<a>", "\n", "error: line 2: a document type declaration is not accepted"}},
        {"text after the root names the start of its run",
         "<a/>\nx",
         {"<a>", "</a>", "error: line 1: text outside the root element"}},
        {"text before the root", "x<a/>", {"error: line 1: text outside the root element"}},
        {"empty CDATA outside the root",
         "<a/><![CDATA[]]>",
         {"<a>", "</a>", "error: line 1: text outside the root element"}},
        {"end tag does not match", "<a>\n</b>", {"<a>", "\n", "error: line 2: the end tag b does not match"}},
        {"end tag before any start", "</a>", {"error: line 1: the end tag a does not match"}},
        {"end tag without a name", "<a></ >", {"<a>", "error: line 1: an end tag without a name"}},
        {"end tag not closed", "<a></a x>", {"<a>", "error: line 1: an end tag is not closed"}},
        {"end tag with whitespace before >", "<a></a \n>", {"<a>", "</a>", "end"}},
        {"tag without a name", "<a>< b/>", {"<a>", "error: line 1: a tag without a name"}},
        {"start tag left open on the third line",
         "<a>\n<b>\n<c",
         {"<a>", "\n", "<b>", "\n", "error: line 3: a tag is not closed"}},
        {"slash not before >", "<a/ >", {"error: line 1: a tag is not closed"}},
        {"invalid attribute", "<a =\"1\"/>", {"error: line 1: an invalid attribute"}},
        {"attribute without a value", "<a b/>", {"error: line 1: an attribute without a value"}},
        {"attribute value not in quotes", "<a b=1/>", {"error: line 1: an attribute value not in quotes"}},
        {"attribute value not closed", "<a b=\"1/>", {"error: line 1: an attribute value is not closed"}},
        {"< in an attribute value", "<a b=\"<\"/>", {"error: line 1: '<' in an attribute value"}},
        {"attribute twice", "<a b='1' b='2'/>", {"error: line 1: an attribute twice"}},
        {"second root", "<a/>\n<b/>", {"<a>", "</a>", "error: line 2: a second root element"}},
        {"unclosed root", "<a><b></b>", {"<a>", "<b>", "</b>", "error: line 1: the element a is not closed"}},
        {"code point 0", "<a>&#0;</a>", {"<a>", "error: line 1: an invalid or unknown entity reference"}},
        {"surrogate", "<a>&#xD800;</a>", {"<a>", "error: line 1: an invalid or unknown entity reference"}},
        {"above the last code point",
         "<a>&#x110000;</a>",
         {"<a>", "error: line 1: an invalid or unknown entity reference"}},
        {"#x without digits", "<a>&#x;</a>", {"<a>", "error: line 1: an invalid or unknown entity reference"}},
        {"nine digits", "<a>&#000000065;</a>", {"<a>", "error: line 1: an invalid or unknown entity reference"}},
        {"unknown name", "<a>&nbsp;</a>", {"<a>", "error: line 1: an invalid or unknown entity reference"}},
        {"upper-case X", "<a>&#X41;</a>", {"<a>", "error: line 1: an invalid or unknown entity reference"}},
        {"more than 11 bytes to the semicolon",
         "<a>&#x0000000041;</a>",
         {"<a>", "error: line 1: an invalid or unknown entity reference"}},
        {"no semicolon", "<a>&amp</a>", {"<a>", "error: line 1: an invalid or unknown entity reference"}},
        {"reference fault names the start of its run",
         "<a>x\n\n&bad;</a>",
         {"<a>", "error: line 1: an invalid or unknown entity reference"}},
        {"line feeds only count", "<a>\r\r<</a>", {"<a>", "\n\n", "error: line 1: a tag without a name"}},
        {"reference and CR far into a long run",
         "<a>" + std::string(70, 'x') + "&amp;\r\ny</a>",
         {"<a>", std::string(70, 'x') + "&\ny", "</a>", "end"}},
        {"end tag longer than the open name", "<a></ab>", {"<a>", "error: line 1: the end tag ab does not match"}},
        {"end tag shorter than the open name", "<ab></a>", {"<ab>", "error: line 1: the end tag a does not match"}},
    };
    for (const Case& test : cases) EXPECT_EQ(events_of(test.input), test.events) << test.what;
}

// Attributes may follow a closing quote without a blank. In values, CR LF becomes LF, tab stays,
// and references decode; e is absent and is not shown.
TEST(XmlReader, DecodesAttributesInOrder) {
    const Events events = events_of("<a b='x&amp;\"'c=\"1\r\n2\t3\" d='&#x41;'/>", kExportDepth, {"b", "c", "d", "e"});
    EXPECT_EQ(events, (Events{"<a b=x&\" c=1\n2\t3 d=A>", "</a>", "end"}));
    EXPECT_EQ(events_of("<a b='&bad;'/>"), (Events{"error: line 1: an invalid or unknown entity reference"}));
}

// A duplicate placed after 5000 distinct attributes must still be found.
TEST(XmlReader, FindsATwiceGivenAttributeAmongMany) {
    std::string tag = "<a";
    for (int index = 0; index < 5000; ++index) tag += " n" + std::to_string(index) + "=''";
    EXPECT_EQ(events_of(tag + "/>"), (Events{"<a>", "</a>", "end"}));
    EXPECT_EQ(events_of(tag + " n4321=''/>"), (Events{"error: line 1: an attribute twice"}));
}

// 256 nested elements fit a bound of 256.
TEST(XmlReader, BoundsTheDepthByItsArgument) {
    std::string nested;
    for (int index = 0; index < 256; ++index) nested += "<e>";
    for (int index = 0; index < 256; ++index) nested += "</e>";
    EXPECT_EQ(events_of(nested).back(), "end");
    // With one more level, 256 starts are reported and the 257th start fails instead, making 257
    // events with the error last.
    const Events too_deep = events_of("<f>" + nested + "</f>");
    EXPECT_EQ(too_deep.size(), 257u);
    EXPECT_EQ(too_deep.back(), "error: line 1: nested too deeply (too deep)");
    std::string very_deep;
    for (int index = 0; index < 1'000'000; ++index) very_deep += "<e>";
    // A bound of 4 stops a million opening tags at the fifth.
    EXPECT_EQ(events_of(very_deep, 4).back(), "error: line 1: nested too deeply (too deep)");
}

// Once document_end or failure is returned, further parse calls return it again.
TEST(XmlReader, EndAndErrorAreFinal) {
    xml::Document finished("<a/>", kExportDepth);
    EXPECT_EQ(finished.parse(), xml::element_start);
    EXPECT_EQ(finished.parse(), xml::element_end);
    EXPECT_EQ(finished.parse(), xml::document_end);
    EXPECT_EQ(finished.parse(), xml::document_end);

    xml::Document failed("<a>\n<b", kExportDepth);
    EXPECT_EQ(failed.parse(), xml::element_start);
    EXPECT_EQ(failed.parse(), xml::character_data);
    EXPECT_EQ(failed.parse(), xml::failure);
    EXPECT_EQ(failed.parse(), xml::failure);
    // The error and too_deep values stay readable after the repeated failure.
    EXPECT_EQ(failed.error(), "line 2: a tag is not closed");
    EXPECT_FALSE(failed.too_deep());
}

}  // namespace
