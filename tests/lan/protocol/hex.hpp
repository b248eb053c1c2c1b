// Hex helpers shared by the protocol tests.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace tamrel_lan_test {

inline std::string unhex(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size() / 2);
    // Two characters are parsed per byte with sscanf; the loop bound ignores a trailing odd
    // character.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        unsigned value = 0;
        std::sscanf(std::string(text.substr(i, 2)).c_str(), "%2x", &value);
        bytes.push_back(static_cast<char>(value));
    }
    return bytes;
}

inline std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    // Output is lowercase, high nibble first: byte 0xa5 becomes "a5".
    for (unsigned char byte : bytes) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 15]);
    }
    return text;
}

}  // namespace tamrel_lan_test
