// The import's JSON reader: any text is read or refused with "line N: message"; what is read
// has a consistent store, and written back as JSON reads back to the same values. Read with its
// arrays named "h" listed, the text gives the same refusal or the same values.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "import/parsers/json.hpp"

namespace json = tamrel_import::parsers::json;
using json::Node;

namespace {

void write_string(std::string& out, std::string_view text) {
    out += '"';
    for (const char byte : text) {
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += byte;
        } else if (static_cast<unsigned char>(byte) < 0x20) {
            // Eight bytes fit the six characters of the escape plus the terminating zero from
            // snprintf.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(byte));
            out += escaped;
        } else {
            out += byte;
        }
    }
    out += '"';
}

// The document as JSON text, without recursion: a stack of the containers being written.
std::string written(const json::Document& document) {
    std::string out;
    // One entry per container still being written: the container, and the index of its next child
    // to write, which is json::kNone once every child is done.
    struct Open {
        const Node* container;
        std::uint32_t next;
    };
    std::vector<Open> open;
    // Scalars are written at once. A container gets only its opening bracket and a stack entry
    // here; the loop below writes its children and its closing bracket.
    const auto value = [&](const Node& node, bool named) {
        // Only object members are written with their names, which come from document.name.
        if (named) {
            write_string(out, document.name(node));
            out += ':';
        }
        switch (node.kind) {
            case Node::null:
                out += "null";
                break;
            case Node::boolean_value:
                out += node.boolean ? "true" : "false";
                break;
            case Node::number:
                // Numbers are copied as their source text, so the written document holds the same
                // digits the input had.
                out += document.text(node);
                break;
            case Node::string:
                write_string(out, document.text(node));
                break;
            default:
                out += node.kind == Node::array ? '[' : '{';
                open.push_back({&node, document.first_child(node)});
                // For a container marked listed, each element is read into the scratch document
                // `element` and written by a nested call of written, separated by commas.
                if ((node.flags & Node::listed) == 0) break;
                json::Document element;
                for (std::size_t index = 0; index < document.element_count(node); ++index) {
                    document.read_element(node, index, element);
                    out += (index == 0 ? "" : ",") + written(element);
                }
        }
    };
    // The root has no name and opens the first stack entry when it is a container.
    value(document.root(), false);
    // When the top container's next is kNone, its closing bracket is written and it is popped;
    // otherwise one child is written and the loop comes back to the container.
    while (!open.empty()) {
        Open& top = open.back();
        if (top.next == json::kNone) {
            out += top.container->kind == Node::array ? ']' : '}';
            open.pop_back();
            continue;
        }
        const Node& child = document.node(top.next);
        // A comma goes before every child except the container's first.
        if (top.next != document.first_child(*top.container)) out += ',';
        // next is moved on before value is called, because value may push a new entry and so
        // invalidate the `top` reference into the vector.
        top.next = document.next_sibling(child);
        value(child, top.container->kind == Node::object);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = tamrel_fuzz::text_of(data, size);
    constexpr std::size_t kDepth = 256;
    json::Document document;
    std::string error;
    bool too_deep = false;
    json::Document listed;
    std::string listed_error;
    bool listed_too_deep = false;
    // The same input is also parsed with the arrays named "h" listed, so that the two readings can
    // be compared for refusal and for values.
    const bool listed_read = listed.parse(input, kDepth, listed_error, listed_too_deep, "h");
    if (!document.parse(input, kDepth, error, too_deep)) {
        tamrel_fuzz::check(error.starts_with("line "), "a refusal names its line");
        tamrel_fuzz::check(too_deep == error.ends_with(": nested too deeply"), "too deep only for the depth");
        // With listing, the refusal must be the same: same message and same depth flag.
        tamrel_fuzz::check(!listed_read && listed_error == error && listed_too_deep == too_deep,
                           "listing refuses the same");
        return 0;
    }
    tamrel_fuzz::check(listed_read, "listing reads what is read whole");
    tamrel_fuzz::check(document.size() >= 1 && document.size() <= json::kMaxValues, "1 to 2,000,000 values");
    // The store is laid out in reading order: a container's first value sits at the next index,
    // everything nested in a node lies before the end of the store, and a next sibling always has
    // a larger index. For the last node, nested() must therefore be 0.
    for (std::uint32_t index = 0; index < document.size(); ++index) {
        const Node& node = document.node(index);
        tamrel_fuzz::check(document.first_child(node) == json::kNone || document.first_child(node) == index + 1,
                           "a container's first value follows it");
        tamrel_fuzz::check(node.nested() < document.size() - index, "a container's values lie within the store");
        const std::uint32_t next = document.next_sibling(node);
        tamrel_fuzz::check(next == json::kNone || (next > index && next < document.size()), "siblings follow in order");
    }
    const std::string text = written(document);
    // Writing the listed document, with its elements read one by one, must give the same text as
    // the whole document.
    tamrel_fuzz::check(written(listed) == text, "listed arrays read element by element give the same values");
    json::Document again;
    // The read-back reuses the same depth limit and the same error variables as the first parse.
    tamrel_fuzz::check(again.parse(text, kDepth, error, too_deep), "the written text reads back");
    tamrel_fuzz::check(written(again) == text, "the written text reads back the same");
    return 0;
}
