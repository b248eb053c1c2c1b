// Text codecs for binary values: base64 in the variants the stored formats use, and lower-case
// hex. None of them wipes its output: callers that pass secrets keep the results in wiped
// strings. Encoding computes each character without a table (with SSSE3 where the processor has
// it, else byte by byte), and canonical decoding goes through libsodium: both take the same time
// for every byte, so key material may pass through them.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tamrel_base_64 {

enum class Variant : unsigned char {
    standard,      // "A-Z a-z 0-9 + /" with '=' padding
    url_unpadded,  // "A-Z a-z 0-9 - _" without padding
};

// Thrown by decode with one of its six messages.
class Base64DecodeError : public std::runtime_error {
public:
    explicit Base64DecodeError(const std::string& message);
};

// Empty in, empty out.
[[nodiscard]] std::string encode(std::string_view bytes, Variant variant = Variant::standard);
// Appends what encode gives to `text`, so that a larger text (a request body) gets the characters
// written in place. Growing `text` releases its old storage unwiped: reserve
// text.size() + encoded_size(...) first when `text` already holds a secret.
void encode_append(std::string& text, std::string_view bytes, Variant variant = Variant::standard);
// The length of encode's result for `byte_count` bytes.
[[nodiscard]] std::size_t encoded_size(std::size_t byte_count, Variant variant = Variant::standard);

// Strict decoding of the standard variant: no white space or other characters, no data after
// the padding. Stray '=' after a complete group of four is accepted. Throws Base64DecodeError;
// nothing partial is returned.
[[nodiscard]] std::string decode(std::string_view text);

// The bytes whose encoding is exactly `text` (so no white space, no missing or extra padding, no
// stray bits in the last character); none for any other text. Nothing partial is kept: the
// caller owns and wipes only what is returned.
[[nodiscard]] std::optional<std::string> decode_canonical(std::string_view text, Variant variant);
// Whether decode_canonical would give bytes, checked without decoding them.
[[nodiscard]] bool is_canonical(std::string_view text, Variant variant);

}  // namespace tamrel_base_64

namespace tamrelsafe {

// Two lower-case hex digits per byte.
[[nodiscard]] std::string to_hex(std::string_view bytes);
// Hex digits of either case, an even count, nothing else; the empty text gives empty bytes.
[[nodiscard]] std::optional<std::string> from_hex(std::string_view text);

}  // namespace tamrelsafe
