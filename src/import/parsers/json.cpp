/*
 * Parses JSON text in one pass into a flat array of nodes in preorder, where each container is
 * followed by every value nested in it and records how many there are, so lookups can step over
 * whole subtrees. The Reader drives a state machine over a stack of frames, one per open array or
 * object. Strings without escapes are kept as offsets into the input, and the others are decoded
 * into a text buffer that is wiped when replaced or destroyed. An array member whose name matches
 * the listed name is not stored node by node: only its element boundaries are recorded, so
 * read_element can later parse one element at a time into another Document.
 */
#include "import/parsers/json.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <limits>

#include <sodium.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "import/parsers/text.hpp"

namespace tamrel_import::parsers::json {

namespace {

// Bytes copied as they stand inside a string: all but the double quote, the backslash and
// the control bytes 0x00 to 0x1F.
constexpr std::array<bool, 256> kPlainStringBytes = [] {
    // Value-initialised to false, so the control bytes 0x00 to 0x1F below the loop's start stay
    // non-plain.
    std::array<bool, 256> plain{};
    for (std::size_t byte = 0x20; byte < 256; ++byte) plain[byte] = byte != '"' && byte != '\\';
    return plain;
}();

#ifdef __SSE2__
__m128i equal_bytes(__m128i bytes, char byte) { return _mm_cmpeq_epi8(bytes, _mm_set1_epi8(byte)); }

// The bits of the 16 bytes at `at` that end a plain run in a string.
int string_stops(const char* at) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    // Unsigned min with 0x1F equals the byte only when the byte is at most 0x1F. For example, 0x0A
    // gives min 0x0A, which is equal (control), while 0x41 gives 0x1F, which is not.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1F)), bytes);
    // Bit i of the mask is set when byte i is a quote, a backslash or a control byte.
    return _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(equal_bytes(bytes, '"'), equal_bytes(bytes, '\\')), control));
}

// The bits of the 16 bytes at `at` that are whitespace.
int blank_bytes(const char* at) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    // A result of 0xFFFF means all sixteen bytes are blank.
    return _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(equal_bytes(bytes, ' '), equal_bytes(bytes, '\n')),
                                          _mm_or_si128(equal_bytes(bytes, '\t'), equal_bytes(bytes, '\r'))));
}
#endif

// The position of the first byte from `from` on that is not copied as it stands in a string
// (or the end of the input).
std::size_t plain_run_end(std::string_view input, std::size_t from) {
#ifdef __SSE2__
    // The vector loop runs only while sixteen bytes remain, so the unaligned load never reads past
    // the input; the tail is scanned a byte at a time.
    while (input.size() - from >= 16) {
        if (const int stops = string_stops(input.data() + from); stops != 0) {
            // The lowest set bit is the first stop in memory order.
            return from + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(stops)));
        }
        from += 16;
    }
#endif
    while (from < input.size() && kPlainStringBytes[static_cast<unsigned char>(input[from])]) ++from;
    return from;
}

bool is_blank(char byte) { return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r'; }

bool is_digit(unsigned char byte) { return byte >= '0' && byte <= '9'; }

int hex_value(unsigned char byte) {
    if (byte >= '0' && byte <= '9') return byte - '0';
    if (byte >= 'a' && byte <= 'f') return byte - 'a' + 10;
    if (byte >= 'A' && byte <= 'F') return byte - 'A' + 10;
    return -1;
}

// What the next non-blank byte may be: expect_value_or_close and expect_name_or_close hold right
// after '[' or '{', where an empty container may close at once; done follows the root value.
enum class State { expect_value, expect_value_or_close, expect_name_or_close, expect_name, after_value, done };

// One open array or object.
struct Frame {
    std::uint32_t node;  // kNone when it is not stored
    std::uint32_t last_child;
    bool object;
    // True only for the array whose elements are located, not stored.
    bool listed;
};

// Where a listed array's elements are kept, and the member name that lists an array.
struct Listing {
    std::string_view name;
    std::vector<std::uint32_t>* elements = nullptr;
};

// One pass over the text; on failure `position` is where reading stopped and `message` why.
class Reader {
public:
    Reader(std::string_view input, std::size_t max_depth, std::vector<Node>& nodes, std::string& text,
           Listing listing = {})
        : input_(input), max_depth_(max_depth), nodes_(nodes), text_(text), listing_(listing) {
        // Capped so a huge max_depth does not allocate up front; frames_ still grows past the cap
        // if needed.
        frames_.reserve(std::min<std::size_t>(max_depth, 64));
    }

    // Reads the one value that begins at `from` and stops after it: the text was read whole before.
    bool run_value_at(std::size_t from) {
        position_ = from;
        // Makes run return as soon as the first value completes, without looking at what follows
        // it.
        stop_after_value_ = true;
        return run();
    }

    bool run() {
        State state = State::expect_value;
        for (;;) {
            // Checked before whitespace is skipped, so bytes after the value are never examined.
            if (state == State::done && stop_after_value_) return true;
            skip_whitespace();
            if (position_ == input_.size()) {
                if (state == State::done) return true;
                // An empty nodes_ means no value began, because the root is always stored.
                return fail(nodes_.empty() ? "no value" : "the text ends inside a value");
            }
            const auto byte = static_cast<unsigned char>(input_[position_]);
            switch (state) {
                case State::done:
                    return fail("text after the end");
                case State::expect_value_or_close:
                    if (byte == ']') {
                        ++position_;
                        state = close_container();
                        break;
                    }
                    // No ']' here, so this falls through to read the first element.
                    [[fallthrough]];
                case State::expect_value:
                    if (!read_value(byte, state)) return false;
                    break;
                case State::expect_name_or_close:
                    if (byte == '}') {
                        ++position_;
                        state = close_container();
                        break;
                    }
                    [[fallthrough]];
                case State::expect_name:
                    if (byte != '"') return fail("expected a name in quotes");
                    if (!read_string(name_offset_, name_length_, name_in_input_)) return false;
                    // A decoded name in a value that is not stored is never needed, since
                    // lists_array and store both require storing(), so its bytes are wiped at
                    // once.
                    if (!name_in_input_ && !storing()) drop_decoded(name_offset_);
                    skip_whitespace();
                    if (position_ == input_.size() || input_[position_] != ':') return fail("expected ':'");
                    ++position_;
                    state = State::expect_value;
                    break;
                case State::after_value: {
                    // frames_ is never empty here, because after_stored yields done for the root
                    // instead of after_value.
                    const bool in_object = frames_.back().object;
                    if (byte == ',') {
                        ++position_;
                        state = in_object ? State::expect_name : State::expect_value;
                    } else if (byte == (in_object ? '}' : ']')) {
                        ++position_;
                        state = close_container();
                    } else {
                        return fail(in_object ? "expected ',' or '}'" : "expected ',' or ']'");
                    }
                    break;
                }
            }
        }
    }

    std::size_t position() const { return position_; }

    // Wipes and drops the decoded text from `offset` on: it belongs to a value that is not stored.
    void drop_decoded(std::size_t offset) {
        sodium_memzero(text_.data() + offset, text_.size() - offset);
        text_.resize(offset);
    }

    const char* message() const { return message_; }
    bool too_deep() const { return too_deep_; }

private:
    void skip_whitespace() {
        if (position_ == input_.size() || !is_blank(input_[position_])) return;
        ++position_;
#ifdef __SSE2__
        // Indentation, sixteen bytes at a time.
        while (input_.size() - position_ >= 16) {
            const int blanks = blank_bytes(input_.data() + position_);
            if (blanks != 0xFFFF) {
                position_ += static_cast<std::size_t>(__builtin_ctz(~static_cast<unsigned>(blanks)));
                return;
            }
            position_ += 16;
        }
#endif
        while (position_ < input_.size() && is_blank(input_[position_])) ++position_;
    }

    bool fail(const char* message) {
        message_ = message;
        return false;
    }

    State after_stored() const { return frames_.empty() ? State::done : State::after_value; }

    // The position is after the closing bracket.
    State close_container() {
        const Frame& closed = frames_.back();
        if (closed.node != kNone) {
            // Counts every node appended since the container's own, which is its whole subtree.
            // For {"a":[1,2]}, the array at 1 gets 2 and the object at 0 gets 3.
            nodes_[closed.node].inner_values = static_cast<std::uint32_t>(nodes_.size() - closed.node - 1);
            // Marks the last direct child so next_sibling stops there; an empty container has none
            // to mark.
            if (closed.last_child != kNone) nodes_[closed.last_child].flags |= Node::last_value;
        }
        if (closed.listed) {
            std::vector<std::uint32_t>& elements = *listing_.elements;
            const std::uint32_t first = nodes_[closed.node].text_offset;
            // The slot reserved at opening gets the number of element starts pushed since. For '['
            // at 10 with "[1, 22]", starts 11 and 14 were pushed, so the count is 2.
            elements[first] = static_cast<std::uint32_t>(elements.size() - first - 1);
            // The closing bracket's position ends the last element, so each element's extent is
            // the next entry minus its own.
            elements.push_back(static_cast<std::uint32_t>(position_ - 1));
        }
        frames_.pop_back();
        return after_stored();
    }

    // Every value counts against kMaxValues, stored or not. fail returns false, so the `||` yields
    // the failure.
    bool may_store() { return values_ < kMaxValues || fail("too many values"); }

    // Values inside a listed array are read but not stored.
    [[nodiscard]] bool storing() const {
        // True at the root or when the innermost container is stored and not listed. Everything
        // inside a listed array, at any depth, is therefore skipped.
        return frames_.empty() || (frames_.back().node != kNone && !frames_.back().listed);
    }

    // Whether the array that opens here is listed: it is the member of the given name of a
    // stored object.
    [[nodiscard]] bool lists_array() const {
        // Only an array opening directly as a member of a stored object can be listed.
        if (listing_.name.empty() || frames_.empty() || !frames_.back().object || !storing()) return false;
        // The current name lies either in the input or in the decoded text, depending on how
        // read_string returned it.
        const std::string_view name_text = name_in_input_ ? input_ : std::string_view(text_);
        return name_text.substr(name_offset_, name_length_) == listing_.name;
    }

    // Appends a node, named when it stands in an object, as the last value of its container so
    // far; inside a listed array, only counts the value.
    void store(Node::Kind kind, std::uint32_t text_offset = 0, std::uint32_t text_length = 0, std::uint8_t boolean = 0,
               bool text_in_input = false) {
        ++values_;
        // Not stored, but still counted above toward the value limit.
        if (!storing()) return;
        const auto index = static_cast<std::uint32_t>(nodes_.size());
        Node& node = nodes_.emplace_back();
        node.kind = kind;
        node.boolean = boolean;
        node.text_offset = text_offset;
        node.text_length = text_length;
        // Assigns rather than ORs, so the fresh node's flags start from this bit or zero.
        if (text_in_input) node.flags = Node::text_in_input;
        if (frames_.empty()) {
            node.flags |= Node::last_value;  // the root
            return;
        }
        Frame& top = frames_.back();
        // Only members of objects carry the name read last; array elements keep empty names.
        if (nodes_[top.node].kind == Node::object) {
            node.name_offset = name_offset_;
            node.name_length = name_length_;
            if (name_in_input_) node.flags |= Node::name_in_input;
        }
        // Overwritten for each new child, so at closing it holds the last one.
        top.last_child = index;
    }

    bool read_value(unsigned char byte, State& state) {
        if (!frames_.empty() && frames_.back().listed) {
            // Recorded before the value is read, so each direct element's start, container or not,
            // lands in elements_.
            listing_.elements->push_back(static_cast<std::uint32_t>(position_));
        }
        if (byte == '{' || byte == '[') {
            if (!may_store()) return false;
            // Depth is the number of open frames. With max_depth 2, the third nested bracket
            // fails.
            if (frames_.size() >= max_depth_) {
                too_deep_ = true;
                return fail("nested too deeply");
            }
            // Decided before store appends, because the new node's index is nodes_.size() - 1 only
            // when store actually appended one.
            const bool stored = storing();
            const bool listed = byte == '[' && lists_array();
            store(byte == '{' ? Node::object : Node::array);
            const std::uint32_t node = stored ? static_cast<std::uint32_t>(nodes_.size() - 1) : kNone;
            if (listed) {
                nodes_[node].flags |= Node::listed;
                // A listed array's text_offset is reused to index its count slot in elements_.
                nodes_[node].text_offset = static_cast<std::uint32_t>(listing_.elements->size());
                listing_.elements->push_back(0);  // the count, set when the array closes
            }
            frames_.push_back(Frame{node, kNone, byte == '{', listed});
            ++position_;
            state = byte == '{' ? State::expect_name_or_close : State::expect_value_or_close;
            return true;
        }
        if (byte == '"') {
            std::uint32_t offset = 0;
            std::uint32_t length = 0;
            bool in_input = false;
            if (!may_store() || !read_string(offset, length, in_input)) return false;
            // A decoded string that will not be stored is wiped right away; a string in the input
            // needs no cleanup.
            if (!in_input && !storing()) drop_decoded(offset);
            store(Node::string, offset, length, 0, in_input);
        } else if (const Literal literal = literal_here(); literal.length != 0) {
            if (!may_store()) return false;
            store(literal.kind, 0, 0, literal.value);
            position_ += literal.length;
        } else if (!read_number()) {
            return false;
        }
        state = after_stored();
        return true;
    }

    struct Literal {
        std::size_t length = 0;  // 0: no literal stands here
        Node::Kind kind = Node::null;
        std::uint8_t value = 0;
    };

    // true, false or null at the position.
    Literal literal_here() const {
        const std::size_t remaining = input_.size() - position_;
        const char* at = input_.data() + position_;
        // Fewer than four bytes cannot hold any of the three literals.
        if (remaining < 4) return {};
        if (std::memcmp(at, "true", 4) == 0) return {4, Node::boolean_value, 1};
        if (remaining >= 5 && std::memcmp(at, "false", 5) == 0) return {5, Node::boolean_value, 0};
        if (std::memcmp(at, "null", 4) == 0) return {4, Node::null, 0};
        return {};
    }

    bool read_number() {
        const std::size_t start = position_;
        const auto digit_here = [this] {
            return position_ < input_.size() && is_digit(static_cast<unsigned char>(input_[position_]));
        };
        const auto skip_digits = [&] {
            while (digit_here()) ++position_;
        };
        const char first = input_[position_];
        // This check comes before may_store, so a byte that starts no value reports "expected a
        // value" rather than a count failure.
        if (first != '-' && !is_digit(static_cast<unsigned char>(first))) return fail("expected a value");
        if (!may_store()) return false;
        if (first == '-') ++position_;
        if (!digit_here()) return fail("an invalid number");
        // A leading zero takes no further digits: in "01" the number ends after 0 and the 1 then
        // fails in after_value.
        if (input_[position_] == '0') {
            ++position_;
        } else {
            skip_digits();
        }
        if (position_ < input_.size() && input_[position_] == '.') {
            ++position_;
            if (!digit_here()) return fail("an invalid number");
            skip_digits();
        }
        if (position_ < input_.size() && (input_[position_] == 'e' || input_[position_] == 'E')) {
            ++position_;
            if (position_ < input_.size() && (input_[position_] == '+' || input_[position_] == '-')) ++position_;
            if (!digit_here()) return fail("an invalid number");
            skip_digits();
        }
        // Numbers are not converted; the node refers to their exact text in the input.
        store(Node::number, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(position_ - start), 0, true);
        return true;
    }

    // Four hexadecimal digits at the position; on failure the position is on the first byte
    // that is not one (or at the end of the text).
    bool read_hex4(std::uint32_t& value) {
        value = 0;
        for (int digit = 0; digit < 4; ++digit) {
            if (position_ == input_.size()) return false;
            const int nibble = hex_value(static_cast<unsigned char>(input_[position_]));
            if (nibble < 0) return false;
            // Accumulates big-endian nibbles, for example "00e9" gives 0xE9.
            value = value * 16 + static_cast<std::uint32_t>(nibble);
            ++position_;
        }
        return true;
    }

    // The position is after "\u".
    bool read_unicode_escape() {
        std::uint32_t code_point = 0;
        if (!read_hex4(code_point)) return fail("an invalid \\u escape");
        // A low surrogate may only follow a high one.
        if (code_point >= 0xDC00 && code_point <= 0xDFFF) return fail("a lone surrogate in a \\u escape");
        if (code_point >= 0xD800 && code_point <= 0xDBFF) {
            if (input_.size() - position_ < 2 || input_[position_] != '\\' || input_[position_ + 1] != 'u') {
                return fail("a lone surrogate in a \\u escape");
            }
            position_ += 2;
            std::uint32_t low = 0;
            if (!read_hex4(low) || low < 0xDC00 || low > 0xDFFF) return fail("a lone surrogate in a \\u escape");
            // Combines the pair into one code point. For example, high 0xD83D and low 0xDE00 give
            // 0x10000 + 0x3D * 1024 + 0x200, which is 0x1F600.
            code_point = 0x10000 + (code_point - 0xD800) * 1024 + (low - 0xDC00);
        }
        append_utf8(text_, code_point);
        return true;
    }

    // Decodes the string whose opening quote is at the position into the text storage.
    // A string without escapes, as most are, stays where it is in the input (`in_input`); any
    // other is decoded into the text buffer.
    bool read_string(std::uint32_t& offset, std::uint32_t& length, bool& in_input) {
        ++position_;
        const std::size_t plain_end = plain_run_end(input_, position_);
        // Fast path: a closing quote ends the first plain run, so nothing needs decoding or
        // copying.
        if (plain_end < input_.size() && input_[plain_end] == '"') {
            offset = static_cast<std::uint32_t>(position_);
            length = static_cast<std::uint32_t>(plain_end - position_);
            in_input = true;
            position_ = plain_end + 1;
            return true;
        }
        in_input = false;
        const std::size_t start = text_.size();
        for (;;) {
            const std::size_t run_end = plain_run_end(input_, position_);
            // Escaped strings are built run by run, copying each stretch of plain bytes in one
            // append.
            text_.append(input_.data() + position_, run_end - position_);
            position_ = run_end;
            if (position_ == input_.size()) return fail("a string is not closed");
            const char byte = input_[position_];
            if (byte == '"') break;
            // plain_run_end stops only at a quote, a backslash or a control byte, so anything else
            // here is a control byte.
            if (byte != '\\') return fail("a control character in a string");
            if (position_ + 1 == input_.size()) {
                position_ = input_.size();
                return fail("a string is not closed");
            }
            const char escaped = input_[position_ + 1];
            position_ += 2;
            switch (escaped) {
                case '"':
                    text_.push_back('"');
                    break;
                case '\\':
                    text_.push_back('\\');
                    break;
                case '/':
                    text_.push_back('/');
                    break;
                case 'b':
                    text_.push_back('\b');
                    break;
                case 'f':
                    text_.push_back('\f');
                    break;
                case 'n':
                    text_.push_back('\n');
                    break;
                case 'r':
                    text_.push_back('\r');
                    break;
                case 't':
                    text_.push_back('\t');
                    break;
                case 'u':
                    if (!read_unicode_escape()) return false;
                    break;
                default:
                    // Steps back onto the escape letter so the error position points at it.
                    --position_;
                    return fail("an invalid escape in a string");
            }
        }
        ++position_;
        offset = static_cast<std::uint32_t>(start);
        length = static_cast<std::uint32_t>(text_.size() - start);
        return true;
    }

    std::string_view input_;
    std::size_t max_depth_;
    std::vector<Node>& nodes_;
    std::string& text_;
    Listing listing_;
    std::vector<Frame> frames_;
    // Compared with kMaxValues by may_store.
    std::size_t values_ = 0;  // stored or not
    std::size_t position_ = 0;
    bool stop_after_value_ = false;
    std::uint32_t name_offset_ = 0;
    std::uint32_t name_length_ = 0;
    bool name_in_input_ = false;
    const char* message_ = "";
    bool too_deep_ = false;
};

}  // namespace

// The decoded text can hold passwords, so it is wiped, not just freed.
Document::~Document() { wipe_text(); }

void Document::wipe_text() {
    wipe_bytes(text_);
    text_.clear();
}

bool Document::parse(std::string_view input, std::size_t max_depth, std::string& error, bool& too_deep,
                     std::string_view listed_name) {
    nodes_.clear();
    elements_.clear();
    // Reuse of a Document wipes the previous decoded text before reading.
    wipe_text();
    too_deep = false;
    // Offsets are 32-bit; exports are at most 64 MiB.
    if (input.size() > std::numeric_limits<std::uint32_t>::max()) {
        // No position is meaningful yet, so the message names the start of the text.
        error = line_message(input, 0, "the text is too long");
        return false;
    }
    // Every decoded text is no longer than its source, so the storage never moves while reading.
    text_.reserve(input.size());
    // Every value takes a byte of its own and one more to separate it from the next.
    nodes_.reserve(std::min(kMaxValues, input.size() / 2 + 1));
    advise_huge_pages(nodes_.data(), nodes_.capacity() * sizeof(Node));
    // Nodes flagged as lying in the input refer into this text, so it must stay alive and
    // unchanged while the Document is read.
    input_ = input;
    Reader reader(input, max_depth, nodes_, text_, Listing{listed_name, &elements_});
    if (reader.run()) return true;
    // The message locates the fault from the position where the Reader stopped.
    error = line_message(input, reader.position(), reader.message());
    too_deep = reader.too_deep();
    return false;
}

const Node* Document::member(const Node& object, std::string_view wanted) const {
    if (object.kind != Node::object) return nullptr;
    const Node* end = &object + 1 + object.inner_values;
    // Steps from one direct child to the next by skipping each child's nested values; the first
    // matching name wins when names repeat.
    for (const Node* value = &object + 1; value != end; value += 1 + value->nested()) {
        if (value->name_length == wanted.size() &&
            std::memcmp(base(*value, Node::name_in_input) + value->name_offset, wanted.data(), wanted.size()) == 0) {
            return value;
        }
    }
    return nullptr;
}

std::string_view Document::member_string(const Node& object, std::string_view wanted) const {
    const Node* value = member(object, wanted);
    // Empty both when the member is absent and when it is not a string.
    return value != nullptr && value->kind == Node::string ? text(*value) : std::string_view();
}

std::string_view Document::text(const Node& value) const {
    // Only strings and numbers carry text; containers and literals give an empty view.
    if (value.kind != Node::string && value.kind != Node::number) return {};
    return {base(value, Node::text_in_input) + value.text_offset, value.text_length};
}

std::string_view Document::name(const Node& value) const {
    return {base(value, Node::name_in_input) + value.name_offset, value.name_length};
}

std::vector<const Node*> Document::children(const Node& container) const {
    std::vector<const Node*> values;
    for_each_child(container, [&values](const Node& value) { values.push_back(&value); });
    return values;
}

std::uint32_t Document::first_child(const Node& container) const {
    const auto index = static_cast<std::uint32_t>(&container - nodes_.data());
    // kNone for an empty container.
    return container.nested() != 0 ? index + 1 : kNone;
}

std::uint32_t Document::next_sibling(const Node& value) const {
    const auto index = static_cast<std::uint32_t>(&value - nodes_.data());
    return (value.flags & Node::last_value) != 0 ? kNone : index + 1 + value.nested();
}

std::size_t Document::element_count(const Node& array) const {
    // Unlisted arrays report zero, since their elements are stored as nodes instead.
    return (array.flags & Node::listed) != 0 ? elements_[array.text_offset] : 0;
}

void Document::read_element(const Node& array, std::size_t index, Document& element) const {
    assert(index < element_count(array));
    // Skips the count slot; entry `at` is this element's start and `at + 1` the next start or the
    // closing bracket.
    const std::size_t at = array.text_offset + 1 + index;
    const std::size_t bytes = elements_[at + 1] - elements_[at];
    element.nodes_.clear();
    element.elements_.clear();
    element.wipe_text();
    element.text_.reserve(bytes);  // as in parse: the storage never moves while reading
    // The same bound as in parse: each value takes at least two bytes of the slice.
    element.nodes_.reserve(bytes / 2 + 1);
    element.input_ = input_;
    // No depth limit and no listing: the depth was already checked when the whole text was read,
    // and the element is stored in full with its root at index 0.
    Reader reader(input_, std::numeric_limits<std::size_t>::max(), element.nodes_, element.text_);
    [[maybe_unused]] const bool read = reader.run_value_at(elements_[at]);
    assert(read);  // the whole text was read without fault
}

}  // namespace tamrel_import::parsers::json
