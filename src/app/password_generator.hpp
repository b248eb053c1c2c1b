// The password generator of the entry editor: characters drawn uniformly from chosen classes.
#pragma once

#include <string_view>
#include <vector>

#include "secret_string.hpp"

namespace tamrelsafe {

inline constexpr int kDefaultPasswordLength = 32;
inline constexpr int kMinimumPasswordLength = 1;
inline constexpr int kMaximumPasswordLength = 2048;

struct PasswordOptions {
    int length = kDefaultPasswordLength;
    bool lowercase = true;
    bool uppercase = true;
    bool digits = true;
    bool symbols = false;
};

// The characters the options allow, in class order: a-z, A-Z, 1234567890, then the 25 symbols.
[[nodiscard]] std::vector<char> password_alphabet(const PasswordOptions& options);

// Each character drawn independently and uniformly from the alphabet; empty when the options
// allow no character or the length is outside 1 to 2048.
[[nodiscard]] SecretString generate_password(const PasswordOptions& options);

// The length field's text as a number: 1 to 5 ASCII digits; any other text, the empty one
// included, is 0.
[[nodiscard]] int password_length_from_text(std::string_view text);

}  // namespace tamrelsafe
