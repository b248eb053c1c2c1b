/*
 * Builds the set of characters a password may use from four on/off classes, draws a password from
 * that set, and turns the typed length into a number. generate_password builds the set with
 * password_alphabet. It rejects an empty set, or a length outside the limits, before drawing
 * anything. The plain copy it draws is wiped once it has been copied into the returned secret.
 */
#include "app/password_generator.hpp"

#include <string>
#include <string_view>

#include "keys.hpp"
#include "wiped_string.hpp"

namespace tamrelsafe {
namespace {

constexpr std::string_view kLowercase = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kUppercase = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kDigits = "1234567890";
constexpr std::string_view kSymbols = "!@#$%^&*()_-=+{}|[]\\<>,./";
// Five digits reach at most 99999, so the parsed value always fits in an int. Anything over 2048
// is still rejected later, by generate_password.
constexpr std::size_t kMaximumLengthDigits = 5;

}  // namespace

std::vector<char> password_alphabet(const PasswordOptions& options) {
    std::vector<char> alphabet;
    alphabet.reserve(kLowercase.size() + kUppercase.size() + kDigits.size() + kSymbols.size());
    const auto add = [&alphabet](bool on, std::string_view characters) {
        if (!on) return;
        for (const char character : characters) alphabet.push_back(character);
    };
    add(options.lowercase, kLowercase);
    add(options.uppercase, kUppercase);
    add(options.digits, kDigits);
    add(options.symbols, kSymbols);
    return alphabet;
}

SecretString generate_password(const PasswordOptions& options) {
    const std::vector<char> alphabet = password_alphabet(options);
    if (alphabet.empty() || options.length < kMinimumPasswordLength || options.length > kMaximumPasswordLength) {
        return {};
    }
    std::string drawn = tamrel_enc::random_string(static_cast<unsigned>(options.length), alphabet);
    const ScopedWipe wipe(drawn);
    return SecretString(drawn);
}

int password_length_from_text(std::string_view text) {
    if (text.empty() || text.size() > kMaximumLengthDigits) return 0;
    int length = 0;
    for (const char character : text) {
        if (character < '0' || character > '9') return 0;
        // Leading zeros are accepted: "00032" gives 32.
        length = length * 10 + (character - '0');
    }
    return length;
}

}  // namespace tamrelsafe
