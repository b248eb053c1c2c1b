// Byte-text helpers shared by the import's readers: UTF-8 encoding of a code point and growth
// of buffers that hold exported values, so that no copy of their bytes is left unwiped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel_import::parsers {

// Appends the code point (at most 0x10FFFF) in UTF-8: one byte below 0x80, two below 0x800,
// three up to 0xFFFF, four above. Surrogate values are encoded like any other.
void append_utf8(std::string& text, std::uint32_t code_point);

// Overwrites the bytes [0, size) of the text with zeros; size and capacity stay.
void wipe_bytes(std::string& text);

// Makes room for `extra` more bytes after the text's size. When the buffer must grow, the
// content is copied into a larger buffer and the old one is wiped before it is released.
void reserve_wiped(std::string& text, std::size_t extra);

// Adds room for one more string to a list of strings that hold exported values: when the list
// is full its capacity doubles, and the strings left behind by the move are wiped (a short
// string's bytes are copied, not handed over).
void reserve_one_more(std::vector<std::string>& strings);

// Text gathered from pieces without copying where it can: while it is a single piece that
// outlives it, the text is a view of that piece; from the second piece on, or for a piece that
// does not live long enough, the text is copied into a buffer that is wiped when the text is
// cleared and when the object is destroyed.
class GatheredText {
public:
    GatheredText() = default;
    GatheredText(const GatheredText&) = delete;
    GatheredText& operator=(const GatheredText&) = delete;
    ~GatheredText() { wipe_bytes(buffer_); }

    [[nodiscard]] std::string_view view() const { return text_; }
    [[nodiscard]] bool empty() const { return text_.empty(); }
    // Whether the text is a view of a piece rather than a copy.
    [[nodiscard]] bool is_view() const { return !buffered_; }

    // A piece that stays valid as long as the text is used.
    void add_lasting(std::string_view piece) {
        if (!buffered_ && text_.empty()) {
            text_ = piece;
        } else {
            add_copy(piece);
        }
    }
    // A piece that the text must copy.
    void add_copy(std::string_view piece);
    // The buffer, holding the text so far, with room for `extra` more bytes; after appending
    // to it the caller calls settle().
    std::string& buffer(std::size_t extra);
    void settle() { text_ = buffer_; }
    // Empties the text, wiping the buffer when it was used.
    void clear() {
        if (buffered_) clear_buffer();
        text_ = {};
    }

private:
    void clear_buffer();

    std::string_view text_;
    std::string buffer_;
    bool buffered_ = false;
};

// Advises huge pages for the whole 2 MiB pages inside the buffer, so that filling a large fresh
// buffer costs a few page faults instead of one per 4 KiB page. Only advice: nothing changes
// without huge pages.
void advise_huge_pages(const void* data, std::size_t bytes);

// Lines for error texts: "line " + (1 + line feeds in text[0, min(position, size))) + ": " + message.
[[nodiscard]] std::string line_message(std::string_view text, std::size_t position, std::string_view message);

}  // namespace tamrel_import::parsers
