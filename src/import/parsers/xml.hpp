// The import's strict XML reader: one event at a time, no tree, no recursion.
//
// It reads what an export holds: one root element, nested elements, attributes in quotes,
// character data with the five predefined entities and numeric character references, CDATA
// sections, comments and processing instructions (the XML declaration among them, none of them
// examined). Document type declarations are refused. Names are every run of bytes without
// whitespace, quotes, '&', '/', '<', '=' and '>'; there is no namespace processing. Line ends in
// character data and attribute values become LF (not inside CDATA sections).
//
// The reader works on the caller's text in place; the caller keeps it alive while the reader
// lives. Character data is handed out as a view of the input wherever it needs no decoding, so
// most values are never copied; decoded character data and attribute values are wiped before
// they are discarded and when the reader is destroyed. Errors are final: "line N: message", N being 1 plus the line
// feeds before the position where reading stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "import/parsers/text.hpp"

namespace tamrel_import::parsers::xml {

// What parse() returns.
enum Event : int {
    element_start = 0,   // name() and attribute() hold the element's
    element_end = 1,     // name() holds the element's
    character_data = 2,  // text(): the character data since the last markup, CDATA sections joined in
    document_end = 3,    // returned again by every later call
    failure = 4,         // error() and too_deep(); returned again by every later call
};

class Document {
public:
    Document(std::string_view input, std::size_t depth_limit);
    ~Document();
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    // The next event. The views below stay valid until the next call.
    [[nodiscard]] int parse();

    [[nodiscard]] std::string_view name() const { return name_; }
    // The decoded value of the current start event's attribute with exactly this name.
    [[nodiscard]] std::optional<std::string_view> attribute(std::string_view attribute_name) const;
    [[nodiscard]] std::string_view text() const { return text_.view(); }
    // Whether text() is a view of the input itself (character data that needed no decoding,
    // or one CDATA section), which stays valid as long as the input, not only until the next call.
    [[nodiscard]] bool text_is_input() const { return text_.is_view(); }
    [[nodiscard]] const std::string& error() const { return error_; }
    // Set when the error was "nested too deeply" (a start tag with `depth_limit` elements open).
    [[nodiscard]] bool too_deep() const { return too_deep_; }

private:
    struct Attribute {
        std::string_view name;
        std::size_t value_offset;  // in values_
        std::size_t value_length;
    };

    int fail(std::string_view message);
    // Adds a run of character data to the text, decoded unless it is plain (holds no reference
    // and no CR); false on a faulty reference.
    bool add_character_data(std::string_view raw, bool plain);
    bool refuse(std::string_view message);
    void discard_text_and_attributes();
    void skip_whitespace();
    std::string_view read_name();
    int read_end_tag();
    int read_start_tag();
    // Reads one attribute at the position; false after a failure.
    bool read_attribute();
    bool has_attribute(std::string_view attribute_name) const;
    void index_attribute(std::uint32_t index);

    std::string_view input_;
    std::size_t position_ = 0;
    std::size_t depth_limit_;
    std::vector<std::string_view> open_elements_;
    std::string_view name_;
    std::vector<Attribute> attributes_;
    // The decoded values of the current start tag's attributes, one after another.
    std::string values_;
    // Attribute indices by name hash, built only for tags with many attributes.
    std::vector<std::uint32_t> attribute_slots_;
    // The character data since the last markup.
    GatheredText text_;
    std::string error_;
    bool too_deep_ = false;
    bool pending_end_ = false;
    bool root_seen_ = false;
    bool failed_ = false;
};

}  // namespace tamrel_import::parsers::xml
