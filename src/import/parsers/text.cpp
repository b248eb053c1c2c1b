/*
 * Encodes code points as UTF-8 and grows or empties byte buffers so that every superseded copy of
 * their content is zeroed with libsodium before its memory is given back. GatheredText keeps a
 * view of a lasting piece until a second or short-lived piece arrives. Then buffer() copies the
 * text so far into buffer_, and the caller appends to it and calls settle() to point the view at
 * the buffer. advise_huge_pages and line_message are independent helpers for large buffers and
 * error texts.
 */
#include "import/parsers/text.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include <sodium.h>

namespace tamrel_import::parsers {

namespace {

// Picks the byte count from the code point's range and spreads its bits over a lead byte and
// six-bit continuation bytes: 0xE9 gives 0xC3 0xA9, and 0x20AC gives 0xE2 0x82 0xAC.
std::size_t write_utf8(char* out, std::uint32_t code_point) {
    if (code_point < 0x80) {
        out[0] = static_cast<char>(code_point);
        return 1;
    }
    if (code_point < 0x800) {
        out[0] = static_cast<char>(0xC0 | (code_point >> 6));
        out[1] = static_cast<char>(0x80 | (code_point & 0x3F));
        return 2;
    }
    if (code_point < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (code_point >> 12));
        out[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (code_point & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (code_point >> 18));
    out[1] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 4;
}

}  // namespace

void append_utf8(std::string& text, std::uint32_t code_point) {
    char bytes[4];
    text.append(bytes, write_utf8(bytes, code_point));
}

void wipe_bytes(std::string& text) {
    if (!text.empty()) sodium_memzero(text.data(), text.size());
}

void reserve_wiped(std::string& text, std::size_t extra) {
    const std::size_t needed = text.size() + extra;
    if (needed <= text.capacity()) return;
    std::string larger;
    // Growing to at least twice the old capacity keeps a series of small appends from copying, and
    // so wiping, the whole text each time.
    larger.reserve(std::max(needed, 2 * text.capacity()));
    larger.append(text);
    // The old buffer is first sized to its full capacity so that zeroing covers every byte of its
    // allocation, including bytes past the size that may hold earlier content; the swap then
    // leaves that wiped buffer in `larger`, which releases it.
    text.resize(text.capacity());
    sodium_memzero(text.data(), text.size());
    text.swap(larger);
}

void reserve_one_more(std::vector<std::string>& strings) {
    if (strings.size() < strings.capacity()) return;
    std::vector<std::string> larger;
    larger.reserve(std::max<std::size_t>(8, 2 * strings.capacity()));
    for (std::string& text : strings) {
        larger.push_back(std::move(text));
        // A moved-from string can keep its bytes (a short string's are copied, not handed over),
        // so each one is filled out to its capacity and zeroed before the old vector is released.
        text.resize(text.capacity());
        sodium_memzero(text.data(), text.size());
    }
    strings.swap(larger);
}

void GatheredText::add_copy(std::string_view piece) {
    buffer(piece.size()).append(piece);
    settle();
}

std::string& GatheredText::buffer(std::size_t extra) {
    if (buffered_) {
        reserve_wiped(buffer_, extra);
    } else {
        // On the first copy, text_ is still a view of a piece outside buffer_, so room is made for
        // its bytes plus the extra and they are copied in before any append.
        reserve_wiped(buffer_, text_.size() + extra);
        buffer_.assign(text_);
        buffered_ = true;
    }
    return buffer_;
}

void GatheredText::clear_buffer() {
    wipe_bytes(buffer_);
    buffer_.clear();
    buffered_ = false;
}

void advise_huge_pages(const void* data, std::size_t bytes) {
    constexpr std::uintptr_t kHugePageBytes = std::uintptr_t{2} << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    // Rounds the start up and the end down to 2 MiB boundaries. For example, a 4 MiB buffer
    // starting at 1 MiB ends at 5 MiB and gets advice only for [2 MiB, 4 MiB); a span holding no
    // whole huge page gets none.
    const std::uintptr_t first = (start + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    const std::uintptr_t last = (start + bytes) / kHugePageBytes * kHugePageBytes;
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

std::string line_message(std::string_view text, std::size_t position, std::string_view message) {
    // A position past the text is clamped, so the count stops at its end.
    const std::size_t end = std::min(position, text.size());
    const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(end), '\n');
    std::string error = "line " + std::to_string(line) + ": ";
    error.append(message);
    return error;
}

}  // namespace tamrel_import::parsers
