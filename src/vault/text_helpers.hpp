#pragma once
// Small text, comparison and socket helpers that the vault shares with the import,
// the sync client and the local network code. None keeps state; any thread may call them.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tamrelsafe {

// "<count> <singular>" when count is 1, else "<count> <plural>".
[[nodiscard]] std::string count_phrase(std::uint64_t count, const char* singular, const char* plural);

// The C string followed by the view's bytes.
[[nodiscard]] std::string concat_text(const char* head, std::string_view tail);
// The pieces one after another, in one buffer sized for them all: a text made so that holds a
// secret leaves no shorter copy of it behind in freed memory, as growing a string would.
[[nodiscard]] std::string concat_text(std::initializer_list<std::string_view> pieces);

// Appends the text (moved) and returns the new last element.
std::string& push_back_text(std::vector<std::string>& texts, std::string&& text);

// The length of the well-formed UTF-8 sequence that starts at `at` (before the end of the
// text), 0 when none does: overlong forms, surrogates, code points above U+10FFFF, stray
// continuation bytes and cut-off sequences are not well formed.
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

// memcmp over the shorter length; when equal there, the length difference clamped to int.
[[nodiscard]] int compare_bytes(std::string_view left, std::string_view right);
[[nodiscard]] int compare_text(std::string_view left, std::string_view right);

// Readiness bits of wait_socket's event mask.
inline constexpr unsigned kSocketReadable = 0x300;  // normal and priority data
inline constexpr unsigned kSocketWritable = 0x10;

// Waits until the socket is ready for what the mask asks, or the time-out passes.
// Returns the count of ready descriptors: 0 on time-out, negative on error.
[[nodiscard]] int wait_socket(int socket, unsigned event_mask, int timeout_milliseconds);

}  // namespace tamrelsafe
