// The import's strict JSON reader (RFC 8259 and nothing beyond it).
//
// Every value of the text becomes one Node in a flat store, in document order (a container
// before the values inside it, the root at index 0): a container's first value follows it, and
// the next value of a container follows the last of the values nested in the one before. Strings
// and member names without escapes, and the text of every number (kept exactly as written, never
// converted), are views of the input, which must outlive the document's use; strings and names
// that needed decoding lie one after another in one text buffer, which is wiped before every
// parse and when the document is destroyed. Parsing is one pass with an explicit stack: only
// the depth limit bounds the nesting, and a text may hold at most 2,000,000 values.
//
// A parse may be given the member name of long lists that are read one element at a time: an
// array that stands in an object under that name is checked like any value, but the values in
// it are not stored. Its node is an empty array flagged `listed`, and the document keeps where
// each of its elements begins in the input; `read_element` reads one of them into a document of
// its own. A list of hundreds of thousands of small elements so takes four bytes each.
//
// Faults end the parse with "line N: message", N being 1 plus the line feeds before the
// position where reading stopped. Bytes are not checked as UTF-8: the caller has done that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel_import::parsers::json {

inline constexpr std::uint32_t kNone = 0xFFFFFFFF;
inline constexpr std::size_t kMaxValues = 2'000'000;

struct Node {
    enum Kind : std::uint8_t { null = 0, boolean_value = 1, number = 2, string = 3, array = 4, object = 5 };

    enum Flag : std::uint8_t { text_in_input = 1, name_in_input = 2, last_value = 4, listed = 8 };

    std::uint8_t kind = null;
    std::uint8_t boolean = 0;
    std::uint8_t flags = 0;         // Flag bits: which offsets are in the input, whether a container's last value
    std::uint32_t text_offset = 0;  // listed arrays: where their elements are in the document's list
    union {
        std::uint32_t text_length = 0;  // strings and numbers
        std::uint32_t inner_values;     // arrays and objects: the values inside, nested ones included
    };
    std::uint32_t name_offset = 0;
    std::uint32_t name_length = 0;

    [[nodiscard]] bool is_container() const { return kind == array || kind == object; }
    // The values after this one in the store that lie inside it.
    [[nodiscard]] std::uint32_t nested() const { return is_container() ? inner_values : 0; }
};

class Document {
public:
    Document() = default;
    ~Document();
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    // Reads the text into the document, replacing what it held. On failure returns false and
    // sets `error`; `too_deep` is true only when the failure was "nested too deeply" (opening
    // an array or object while `max_depth` are open). On success `error` is left as it was.
    // Arrays that are the member `listed_name` of an object are listed (none when it is empty).
    [[nodiscard]] bool parse(std::string_view input, std::size_t max_depth, std::string& error, bool& too_deep,
                             std::string_view listed_name = {});

    // Accessors, for a document whose last parse succeeded and whose input is still there.
    // Views point into the document or the input.
    [[nodiscard]] const Node& root() const { return nodes_.front(); }
    [[nodiscard]] const Node& node(std::uint32_t index) const { return nodes_[index]; }
    [[nodiscard]] std::size_t size() const { return nodes_.size(); }
    // The first member of an object with exactly this name (duplicates: the first wins); null
    // when there is none or the node is no object.
    [[nodiscard]] const Node* member(const Node& object, std::string_view name) const;
    // The member's text when it is a string; empty when absent or of another kind.
    [[nodiscard]] std::string_view member_string(const Node& object, std::string_view name) const;
    // A string's decoded text or a number's text as written; empty for other kinds.
    [[nodiscard]] std::string_view text(const Node& value) const;
    // The member name of a value that stands directly in an object; empty otherwise.
    [[nodiscard]] std::string_view name(const Node& value) const;
    // The values inside an array or object in file order; empty for other kinds.
    [[nodiscard]] std::vector<const Node*> children(const Node& container) const;
    // Calls visit(const Node&) for each value inside an array or object, in file order.
    template <typename Visit>
    void for_each_child(const Node& container, Visit visit) const {
        if (!container.is_container()) return;
        const Node* end = &container + 1 + container.inner_values;
        for (const Node* child = &container + 1; child != end; child += 1 + child->nested()) visit(*child);
    }
    // Indices in the store: the first value inside a container, the value after this one in its
    // container; kNone when there is none.
    [[nodiscard]] std::uint32_t first_child(const Node& container) const;
    [[nodiscard]] std::uint32_t next_sibling(const Node& value) const;

    // The number of elements of a listed array; 0 for any other value.
    [[nodiscard]] std::size_t element_count(const Node& array) const;
    // Reads element `index` (below element_count) of a listed array into `element`, replacing
    // what it held; its root is that element. Its views point into this document's input or into
    // `element`, and last until `element` is read into again.
    void read_element(const Node& array, std::size_t index, Document& element) const;

private:
    void wipe_text();
    [[nodiscard]] const char* base(const Node& value, Node::Flag place) const {
        return (value.flags & place) != 0 ? input_.data() : text_.data();
    }

    std::vector<Node> nodes_;
    std::string_view input_;
    std::string text_;
    // Per listed array, from its node's text_offset on: the number of its elements, the offset
    // in the input where each begins, then the offset of its closing bracket.
    std::vector<std::uint32_t> elements_;
};

}  // namespace tamrel_import::parsers::json
