/*
 * Parses one HTTP/1.1 response as its bytes arrive. ResponseReader keeps the received bytes in one
 * buffer: add first parses the header block for status and framing, then tracks completion by
 * Content-Length or by walking chunks, compacting chunk data to the buffer's front. finish, called
 * after the last add, cuts the body out in place, zeroes the rest and moves the buffer into the
 * caller's string. Growth goes through helpers that wipe the old storage before releasing it.
 */
#include "sync/http_response.hpp"

#include <algorithm>
#include <cstring>

#include "wiped_string.hpp"

namespace tamrelsafe {
namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kHeaderEnd = "\r\n\r\n";

// Appends; when the buffer must grow, the old storage is wiped before it is released.
void append_wiping(std::string& buffer, std::string_view bytes) {
    // Growth is done by hand, at least doubling, so the old storage is wiped: size 10, capacity 16
    // plus 10 bytes reserves max(20, 32) = 32.
    if (buffer.capacity() - buffer.size() < bytes.size()) {
        std::string larger;
        larger.reserve(std::max(buffer.size() + bytes.size(), buffer.capacity() * 2));
        larger.append(buffer);
        tamrelsafe::wipe(buffer);
        buffer.swap(larger);
    }
    buffer.append(bytes);
}

void reserve_wiping(std::string& buffer, std::size_t capacity) {
    if (buffer.capacity() >= capacity) return;
    std::string larger;
    larger.reserve(capacity);
    larger.append(buffer);
    tamrelsafe::wipe(buffer);
    buffer.swap(larger);
}

// Only text is folded to ASCII lower case, so lower must already be lower case.
bool equals_ignoring_case(std::string_view text, std::string_view lower) {
    return text.size() == lower.size() && std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
}

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // 99 exceeds both bases used, 10 and 16, so any other character fails.
    return 99;
}

}  // namespace

bool parse_http_number(std::string_view text, int base, std::uint64_t& value) {
    // At most 16 digits keep the result within 64 bits in either base, so the loop never
    // overflows; "1a" gives 26 in base 16 and fails in base 10.
    if (text.empty() || text.size() > 16) return false;
    std::uint64_t result = 0;
    for (const char c : text) {
        const int digit = digit_value(c);
        if (digit >= base) return false;
        result = result * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    }
    value = result;
    return true;
}

std::string_view trim_header_value(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    const std::size_t last = text.find_last_not_of(" \t\r");
    if (first == std::string_view::npos || last == std::string_view::npos || last < first) return {};
    return text.substr(first, last - first + 1);
}

ResponseReader::ResponseReader(std::size_t cap) : cap_(cap) { buffer_.reserve(kMaxHeaderBlockBytes); }

ResponseReader::~ResponseReader() { tamrelsafe::wipe(buffer_); }

bool ResponseReader::wants_more() const { return fault_ == ResponseFault::none && !complete_; }

bool ResponseReader::add(std::string_view bytes) {
    if (!wants_more()) return false;
    append_wiping(buffer_, bytes);
    // Only as many bytes as a response within the limits can take are looked at, so that the
    // verdict does not depend on how the bytes arrived.
    const std::size_t limit = cap_ + kMaxHeaderBlockBytes + kHeaderEnd.size();
    const std::size_t usable = std::min(buffer_.size(), limit);
    if (header_end_ == 0 && !read_header_block(usable)) return wants_more();
    if (framing_ == Framing::content_length) {
        complete_ = usable - header_end_ >= content_length_;
    } else if (framing_ == Framing::chunked) {
        scan_chunks(usable);
    }
    // A complete response followed by surplus bytes is not faulted; only one still waiting with
    // more than the limit buffered is too large.
    if (wants_more() && buffer_.size() > limit) fault_ = ResponseFault::too_large;
    return wants_more();
}

// False while the header block is not yet complete or when it failed.
bool ResponseReader::read_header_block(std::size_t usable) {
    const std::string_view bytes(buffer_.data(), std::min(usable, kMaxHeaderBlockBytes + kHeaderEnd.size()));
    const std::size_t end = bytes.find(kHeaderEnd, header_searched_);
    if (end == std::string_view::npos) {
        // Backs up three bytes so a terminator split across arrivals is still found: after 100
        // bytes without it, the next search starts at 97.
        header_searched_ = bytes.size() - std::min(bytes.size(), kHeaderEnd.size() - 1);  // resume there
        // A block within the limit would have ended by now: the stream is treated as ended.
        if (bytes.size() == kMaxHeaderBlockBytes + kHeaderEnd.size()) fault_ = ResponseFault::invalid;
        return false;
    }
    if (!parse_header_block(bytes.substr(0, end))) {
        fault_ = ResponseFault::invalid;
        return false;
    }
    header_end_ = end + kHeaderEnd.size();
    scan_at_ = header_end_;
    if (framing_ == Framing::content_length) {
        // An over-cap declared length fails before any body byte is kept.
        if (content_length_ > cap_) {
            fault_ = ResponseFault::too_large;
            return false;
        }
        reserve_wiping(buffer_, header_end_ + content_length_);  // within the cap: one allocation
    }
    return true;
}

bool ResponseReader::parse_header_block(std::string_view block) {
    if (block.size() < 2 || block.size() > kMaxHeaderBlockBytes) return false;
    const std::size_t status_end = block.find(kLineEnd);
    const std::string_view status_line = block.substr(0, status_end);
    // In "HTTP/1.1 200 OK" index 8 is a space, 9 to 11 the code and 12 the space before the
    // reason; a bare 12-byte "HTTP/1.1 200" passes too.
    if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.") || status_line[8] != ' ' ||
        (status_line.size() > 12 && status_line[12] != ' ')) {
        return false;
    }
    std::uint64_t status = 0;
    if (!parse_http_number(status_line.substr(9, 3), 10, status) || status < 100 || status > 599) return false;

    bool has_length = false;
    bool chunked = false;
    // at starts on the previous line's CRLF and skips it; with no CRLF after the status line, at
    // is npos and no fields are read.
    for (std::size_t at = status_end; at != std::string_view::npos;) {
        at += kLineEnd.size();
        const std::size_t next = block.find(kLineEnd, at);
        const std::string_view line = block.substr(at, next == std::string_view::npos ? next : next - at);
        at = next;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = trim_header_value(line.substr(0, colon));
        const std::string_view value = trim_header_value(line.substr(colon + 1));
        if (equals_ignoring_case(name, "content-length")) {
            std::uint64_t length = 0;
            // Repeated Content-Length lines are accepted only with equal values.
            if (!parse_http_number(value, 10, length) || (has_length && length != content_length_)) return false;
            has_length = true;
            content_length_ = length;
        } else if (equals_ignoring_case(name, "transfer-encoding")) {
            // Only one plain "chunked" encoding is accepted; any other value is invalid.
            if (chunked || !equals_ignoring_case(value, "chunked")) return false;
            chunked = true;
        }
    }
    if (has_length && chunked) return false;
    status_ = static_cast<int>(status);
    framing_ = has_length ? Framing::content_length : chunked ? Framing::chunked : Framing::none;
    return true;
}

// Walks the chunks from where it stopped. The data of each complete chunk is moved to the
// front of the buffer (over bytes already read), so the body needs no second buffer.
void ResponseReader::scan_chunks(std::size_t usable) {
    const std::string_view bytes(buffer_.data(), usable);
    // Phases run size_line then data per chunk, until a zero size leads to trailers and an empty
    // trailer line to done.
    while (fault_ == ResponseFault::none && chunk_phase_ != ChunkPhase::done) {
        const std::size_t available = usable - scan_at_;
        if (chunk_phase_ == ChunkPhase::data) {
            if (available < chunk_left_ + kLineEnd.size()) return;
            if (bytes.substr(scan_at_ + chunk_left_, kLineEnd.size()) != kLineEnd) {
                fault_ = ResponseFault::incomplete;
                return;
            }
            // With a 50-byte header and "5\r\nhello\r\n", the data at 53 goes to 0, chunk_data_
            // becomes 5 and scan_at_ 60.
            std::memmove(buffer_.data() + chunk_data_, buffer_.data() + scan_at_, chunk_left_);
            chunk_data_ += chunk_left_;
            scan_at_ += chunk_left_ + kLineEnd.size();
            chunk_phase_ = ChunkPhase::size_line;
            continue;
        }
        // A size line or a trailer line: wait for its CRLF while the line can still be short enough.
        const std::size_t longest =
            chunk_phase_ == ChunkPhase::size_line ? kMaxChunkSizeLineBytes : kMaxTrailerLineBytes;
        const std::size_t window_end = std::min(usable, scan_at_ + longest + kLineEnd.size());
        const std::size_t search_from = std::max(scan_at_, line_searched_);
        const std::size_t found = bytes.substr(search_from, window_end - search_from).find(kLineEnd);
        if (found == std::string_view::npos) {
            // Only when bytes for the longest line have arrived without a CRLF is this a fault.
            if (available >= longest + kLineEnd.size()) fault_ = ResponseFault::incomplete;
            line_searched_ = std::max(scan_at_, window_end - 1);  // a CR at the end may still get its LF
            return;
        }
        const std::size_t end = search_from + found;
        const std::string_view line = bytes.substr(scan_at_, end - scan_at_);
        scan_at_ = end + kLineEnd.size();
        if (chunk_phase_ == ChunkPhase::trailers) {
            if (line.empty()) {
                chunk_phase_ = ChunkPhase::done;
                complete_ = true;
            }
            continue;  // trailer fields are read and ignored
        }
        const std::string_view trimmed = trim_header_value(line);
        const std::string_view size_text = trim_header_value(trimmed.substr(0, trimmed.find(';')));  // no extensions
        std::uint64_t size = 0;
        // A chunk that would take the gathered body past cap_ is reported incomplete; each
        // accepted size keeps chunk_data_ within cap_.
        if (!parse_http_number(size_text, 16, size) || size > cap_ - chunk_data_) {
            fault_ = ResponseFault::incomplete;
            return;
        }
        chunk_left_ = size;
        chunk_phase_ = size == 0 ? ChunkPhase::trailers : ChunkPhase::data;
    }
}

ResponseFault ResponseReader::finish(int& status, std::string& body) {
    if (fault_ != ResponseFault::none) return fault_;
    if (header_end_ == 0) return ResponseFault::invalid;
    std::size_t body_start = 0;
    std::size_t body_size = 0;
    switch (framing_) {
        case Framing::content_length:
            if (buffer_.size() - header_end_ < content_length_) return ResponseFault::incomplete;
            body_start = header_end_;
            body_size = static_cast<std::size_t>(content_length_);
            break;
        case Framing::chunked:
            if (chunk_phase_ != ChunkPhase::done) return ResponseFault::incomplete;
            body_size = chunk_data_;  // already gathered at the front
            break;
        case Framing::none:
            // Without framing only an empty body is accepted, except 204 and 304, whose extra
            // bytes are dropped.
            if (status_ != 204 && status_ != 304 && buffer_.size() != header_end_) return ResponseFault::incomplete;
            break;
    }
    if (body_start != 0) std::memmove(buffer_.data(), buffer_.data() + body_start, body_size);
    // Header text, size lines and trailers after the body are zeroed before the resize, so the
    // spare capacity keeps none of them.
    std::memset(buffer_.data() + body_size, 0, buffer_.size() - body_size);
    buffer_.resize(body_size);
    WipedString::move_assign(body, buffer_);
    status = status_;
    return ResponseFault::none;
}

}  // namespace tamrelsafe
