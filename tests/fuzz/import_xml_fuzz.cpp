// The import's XML reader: any text gives events that nest and end in the end of the document
// or a final error with "line N: message"; what is read, written back as XML with its text and
// attributes escaped, reads back to the same events.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "import/parsers/xml.hpp"

namespace xml = tamrel_import::parsers::xml;

namespace {

constexpr std::size_t kDepth = 256;

void escaped(std::string& out, std::string_view text) {
    for (const char byte : text) {
        switch (byte) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\r':
                out += "&#13;";
                break;
            default:
                out += byte;
        }
    }
}

struct Read {
    bool whole = false;
    std::vector<std::string> events;  // as XML: "<name>", "</name>", escaped text
};

// Reads the input; the attributes named in `names` (all attributes of the written text) are
// written with their start tags.
Read read(std::string_view input) {
    xml::Document document(input, kDepth);
    Read result;
    std::vector<std::string> open;
    for (;;) {
        const int event = document.parse();
        switch (event) {
            case xml::element_start: {
                open.emplace_back(document.name());
                tamrel_fuzz::check(open.size() <= kDepth, "at most the depth limit is open");
                std::string tag = std::string("<").append(document.name());
                for (int index = 0;; ++index) {
                    const auto value = document.attribute(std::string("a").append(std::to_string(index)));
                    if (!value) break;
                    tag += " a" + std::to_string(index) + "=\"";
                    escaped(tag, *value);
                    tag += '"';
                }
                result.events.push_back(tag + ">");
                break;
            }
            case xml::element_end:
                tamrel_fuzz::check(!open.empty() && open.back() == document.name(), "ends match their starts");
                open.pop_back();
                result.events.push_back("</" + std::string(document.name()) + ">");
                break;
            case xml::character_data:
                tamrel_fuzz::check(!open.empty() && !document.text().empty(), "text only inside the root");
                result.events.emplace_back();
                escaped(result.events.back(), document.text());
                break;
            case xml::document_end:
                tamrel_fuzz::check(open.empty(), "the document ends with every element ended");
                tamrel_fuzz::check(document.parse() == xml::document_end, "the end is final");
                result.whole = true;
                return result;
            default: {
                tamrel_fuzz::check(event == xml::failure, "only the five events");
                const std::string error = document.error();
                tamrel_fuzz::check(error.starts_with("line "), "an error names its line");
                tamrel_fuzz::check(document.too_deep() == error.ends_with(": nested too deeply"),
                                   "too deep for the depth only");
                tamrel_fuzz::check(document.parse() == xml::failure && document.error() == error, "an error is final");
                return result;
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Read first = read(tamrel_fuzz::text_of(data, size));
    if (!first.whole) return 0;
    std::string written;
    for (const std::string& event : first.events) written += event;
    const Read again = read(written);
    tamrel_fuzz::check(again.whole, "the written document reads back");
    // Adjacent text events of the input (split by comments) join into one when written.
    std::vector<std::string> joined;
    for (const std::string& event : first.events) {
        if (!joined.empty() && event.front() != '<' && joined.back().front() != '<') {
            joined.back() += event;
        } else {
            joined.push_back(event);
        }
    }
    tamrel_fuzz::check(again.events == joined, "the written document reads back the same");
    return 0;
}
