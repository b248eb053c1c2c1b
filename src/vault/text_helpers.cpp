/*
 * Stateless helpers: text building with buffers sized once, a check of one UTF-8 sequence,
 * byte-order comparison, and a poll wrapper for a single socket.
 */
#include "vault/text_helpers.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace tamrelsafe {

std::string count_phrase(std::uint64_t count, const char* singular, const char* plural) {
    std::string text = std::to_string(count);
    text += ' ';
    // Example: count 1 gives "1 file", count 0 gives "0 files".
    text += count == 1 ? singular : plural;
    return text;
}

std::string concat_text(const char* head, std::string_view tail) {
    std::string text(head);
    text.append(tail);
    return text;
}

std::string concat_text(std::initializer_list<std::string_view> pieces) {
    std::size_t size = 0;
    for (const std::string_view piece : pieces) size += piece.size();
    std::string text;
    text.reserve(size);
    for (const std::string_view piece : pieces) text.append(piece);
    return text;
}

std::string& push_back_text(std::vector<std::string>& texts, std::string&& text) {
    return texts.emplace_back(std::move(text));
}

std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
    const auto byte_at = [text](std::size_t index) { return static_cast<unsigned char>(text[index]); };
    const unsigned char lead = byte_at(at);
    if (lead < 0x80) return 1;
    const std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                               : lead >= 0xE0 && lead <= 0xEF ? 3
                               : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                              : 0;
    // A lead byte of 0x80-0xC1 or 0xF5 and above, or too few bytes left, gives 0; at must be below
    // text.size(), so the subtraction cannot wrap.
    if (length == 0 || text.size() - at < length) return 0;
    // The allowed range of the second byte shuts out overlong forms, surrogates and code points
    // above U+10FFFF.
    const unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
    // Example: E2 82 AC passes the second-byte range 80-BF and the continuation check and gives 3,
    // while ED A0 80 fails because ED allows only up to 9F.
    if (byte_at(at + 1) < low || byte_at(at + 1) > high) return 0;
    for (std::size_t next = at + 2; next < at + length; ++next) {
        if ((byte_at(next) & 0xC0) != 0x80) return 0;
    }
    return length;
}

int compare_bytes(std::string_view left, std::string_view right) {
    const std::size_t shorter = std::min(left.size(), right.size());
    // An empty view may carry a null data pointer, which memcmp must not receive even for zero
    // bytes.
    if (shorter != 0) {
        if (const int order = std::memcmp(left.data(), right.data(), shorter); order != 0) {
            return order;
        }
    }
    // Example: "ab" against "abc" gives -1; the sizes are widened to long long and clamped, so a
    // huge difference cannot overflow int.
    const long long difference = static_cast<long long>(left.size()) - static_cast<long long>(right.size());
    return static_cast<int>(std::clamp<long long>(difference, INT_MIN, INT_MAX));
}

int compare_text(std::string_view left, std::string_view right) { return compare_bytes(left, right); }

int wait_socket(int socket, unsigned event_mask, int timeout_milliseconds) {
    pollfd descriptor{};
    descriptor.fd = socket;
    if ((event_mask & kSocketReadable) != 0) {
        descriptor.events |= POLLIN | POLLPRI;
    }
    if ((event_mask & kSocketWritable) != 0) {
        descriptor.events |= POLLOUT;  // errors and hang-ups are always reported
    }
    const int ready = ::poll(&descriptor, 1, timeout_milliseconds);
    // poll counts an invalid descriptor as ready with POLLNVAL; that is turned into -1 with EBADF.
    if (ready > 0 && (descriptor.revents & POLLNVAL) != 0) {
        errno = EBADF;  // no open socket: an error, as select reports it
        return -1;
    }
    return ready;
}

}  // namespace tamrelsafe
