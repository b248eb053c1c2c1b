// Text codecs for binary values: strict base64 with exact error messages, and lower-case hex
// and base64 through libsodium. None of them wipes its output: callers that pass secrets keep
// the results in wiped strings.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tamrel_base_64 {

// Thrown by decode with one of its six messages.
class Base64DecodeError : public std::runtime_error {
public:
    explicit Base64DecodeError(const std::string& message);
};

// Standard base64 ("A-Z a-z 0-9 + /") with '=' padding; empty in, empty out.
[[nodiscard]] std::string encode(std::string_view bytes);

// Strict decoding: no white space or other characters, no data after the padding. Stray '='
// after a complete group of four is accepted. Throws Base64DecodeError; nothing partial is
// returned.
[[nodiscard]] std::string decode(std::string_view text);

}  // namespace tamrel_base_64

namespace tamrelsafe {

// Two lower-case hex digits per byte.
[[nodiscard]] std::string to_hex(std::string_view bytes);
// Hex digits of either case, an even count, nothing else; the empty text gives empty bytes.
[[nodiscard]] std::optional<std::string> from_hex(std::string_view text);
// The same text as tamrel_base_64::encode.
[[nodiscard]] std::string to_base64(std::string_view bytes);

}  // namespace tamrelsafe
