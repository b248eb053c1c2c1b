#include "totp.hpp"

#include "time_value.hpp"
#include "wiped_string.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <memory>

namespace tamrel_totp {

namespace {

constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kUriScheme = "otpauth://";
constexpr std::string_view kTotpKind = "totp/";
constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
constexpr std::size_t kSha1BlockBytes = 64;
constexpr std::size_t kCounterBytes = 8;
// A query number longer than six digits is refused before conversion, so a parsed value never
// exceeds 999999.
constexpr std::size_t kMaximumNumberDigits = 6;

char to_lower(char character) {
    return character >= 'A' && character <= 'Z' ? static_cast<char>(character - 'A' + 'a') : character;
}

char to_upper(char character) {
    return character >= 'a' && character <= 'z' ? static_cast<char>(character - 'a' + 'A') : character;
}

// Only the text side is case-folded, so the second argument must already be lower case.
bool equals_ignoring_case(std::string_view text, std::string_view lower_case) {
    return text.size() == lower_case.size() &&
           std::equal(text.begin(), text.end(), lower_case.begin(), [](char a, char b) { return to_lower(a) == b; });
}

// If a non-space character exists, find_last_not_of finds one too, so the length is at least 1.
// Text made only of white space gives an empty view.
std::string_view trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

int hex_value(char character) {
    if (character >= '0' && character <= '9') return character - '0';
    if (character >= 'a' && character <= 'f') return character - 'a' + 10;
    if (character >= 'A' && character <= 'F') return character - 'A' + 10;
    return -1;
}

// Percent-decoding of a query value; none for a '%' without two hex digits.
std::optional<std::string> percent_decode(std::string_view value) {
    // Builds the result byte by byte. A '+' is kept as it is, not turned into a space. Example:
    // '%3D' gives 3*16 + 13 = 61, which is '='.
    std::string decoded;
    decoded.reserve(value.size());
    for (std::size_t index = 0; index < value.size(); ++index) {
        if (value[index] != '%') {
            decoded += value[index];
            continue;
        }
        // True only when two characters follow the '%', so a '%4' at the end is refused instead of
        // read past the end. The partial result may hold secret bytes, so it is wiped before
        // refusing.
        const bool complete = index + 2 < value.size();
        const int high = complete ? hex_value(value[index + 1]) : -1;
        const int low = complete ? hex_value(value[index + 2]) : -1;
        if (high < 0 || low < 0) {
            tamrelsafe::wipe(decoded);
            return std::nullopt;
        }
        decoded += static_cast<char>(high * 16 + low);
        index += 2;
    }
    return decoded;
}

// 1 to 6 ASCII digits, or none.
std::optional<std::uint64_t> small_number(std::string_view text) {
    if (text.empty() || text.size() > kMaximumNumberDigits) {
        return std::nullopt;
    }
    std::uint64_t number = 0;
    for (const char character : text) {
        if (character < '0' || character > '9') {
            return std::nullopt;
        }
        number = number * 10 + static_cast<std::uint64_t>(character - '0');
    }
    return number;
}

// Applies one "key=value" part of the query; false refuses the whole text.
bool apply_query_part(std::string_view part, TOTPParameters& parameters, bool& secret_seen) {
    // A part with no '=', such as the empty part between '&&', is ignored rather than refusing the
    // URI; unknown keys below are ignored the same way.
    const std::size_t equals = part.find('=');
    if (part.empty() || equals == std::string_view::npos) {
        return true;
    }
    std::string key(part.substr(0, equals));
    // Keys match in any case. Values are compared as given, except the algorithm name, which is
    // lower-cased below.
    std::transform(key.begin(), key.end(), key.begin(), to_lower);
    std::optional<std::string> value = percent_decode(part.substr(equals + 1));
    if (!value) {
        return false;
    }
    // Wipes the decoded value on every return path, including after its contents have been moved
    // into the secret.
    tamrelsafe::ScopedWipe wipe_value(*value);
    // A key given twice keeps its last value.
    if (key == "secret") {
        tamrelsafe::WipedString::move_assign(parameters.secret, *value);
        secret_seen = true;
    } else if (key == "digits") {
        const std::optional<std::uint64_t> digits = small_number(*value);
        // Only 6 and 8 digits are accepted, the same choice generate enforces.
        if (!digits || (*digits != 6 && *digits != 8)) {
            return false;
        }
        parameters.digits = static_cast<int>(*digits);
    } else if (key == "period") {
        const std::optional<std::uint64_t> period = small_number(*value);
        if (!period || *period < 1 || *period > kMaximumPeriodSeconds) {
            return false;
        }
        parameters.period = *period;
    } else if (key == "algorithm") {
        std::transform(value->begin(), value->end(), value->begin(), to_lower);
        if (*value == "sha1") {
            parameters.algorithm = kSha1;
        } else if (*value == "sha256") {
            parameters.algorithm = kSha256;
        } else if (*value == "sha512") {
            parameters.algorithm = kSha512;
        } else {
            return false;
        }
    }
    return true;
}

std::optional<TOTPParameters> parse_uri(std::string_view uri) {
    // parse has already matched the scheme; here the five bytes after it must be 'totp/' in any
    // case. The label that follows is not read.
    if (uri.size() < kUriScheme.size() + kTotpKind.size() ||
        !equals_ignoring_case(uri.substr(kUriScheme.size(), kTotpKind.size()), kTotpKind)) {
        return std::nullopt;
    }
    // The search starts after the scheme. A missing query or a bare trailing '?' refuses the URI,
    // since the secret is required.
    const std::size_t question_mark = uri.find('?', kUriScheme.size());
    if (question_mark == std::string_view::npos || question_mark + 1 == uri.size()) {
        return std::nullopt;
    }
    std::string_view query = uri.substr(question_mark + 1);
    // Anything after '#' is a fragment and is dropped.
    query = query.substr(0, query.find('#'));
    if (query.empty()) {
        return std::nullopt;
    }
    TOTPParameters parameters;
    bool secret_seen = false;
    // Splits on '&'. The last part is found with ampersand equal to npos, so substr takes the rest
    // of the text, and then the loop stops.
    while (true) {
        const std::size_t ampersand = query.find('&');
        if (!apply_query_part(query.substr(0, ampersand), parameters, secret_seen)) {
            return std::nullopt;
        }
        if (ampersand == std::string_view::npos) {
            break;
        }
        query.remove_prefix(ampersand + 1);
    }
    // A URI without a secret, or with one that decodes to no bytes, is refused.
    if (!secret_seen || !secret_is_valid(parameters.secret)) {
        return std::nullopt;
    }
    return parameters;
}

// kBytes must match the digest size of the context's hash, because the length it reports is not
// checked.
template <std::size_t kBytes>
std::array<unsigned char, kBytes> finish_digest(EVP_MD_CTX* context) {
    std::array<unsigned char, kBytes> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest.data(), &length);
    return digest;
}

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Hashes the two spans as one text, so the HMAC can hash its padded block and message without
// copying them together. A failure to create or start the context is reported as std::bad_alloc.
// The unique_ptr frees the context on every path.
std::array<unsigned char, 20> sha1_of_two(std::span<const unsigned char> first, std::span<const unsigned char> second) {
    DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) != 1) {
        throw std::bad_alloc();
    }
    EVP_DigestUpdate(context.get(), first.data(), first.size());
    EVP_DigestUpdate(context.get(), second.data(), second.size());
    return finish_digest<20>(context.get());
}

// Writes the lowest digits from the right, with zeros on the left. Example: code 42 with 6 digits
// gives '000042'.
std::string code_text(std::uint32_t code, int digits) {
    std::string text(static_cast<std::size_t>(digits), '0');
    for (auto position = text.rbegin(); position != text.rend(); ++position) {
        *position = static_cast<char>('0' + code % 10);
        code /= 10;
    }
    return text;
}

// The low four bits of the last MAC byte pick an offset from 0 to 15. The four bytes from that
// offset form a big-endian number with the top bit cleared, and for a 20-byte MAC the furthest
// read is index 18. Example: a last byte of 0x5A gives offset 10, so bytes 10 to 13 are read.
template <std::size_t kBytes>
std::uint32_t truncate(const std::array<unsigned char, kBytes>& mac) {
    const std::size_t offset = mac.back() & 0x0F;
    return static_cast<std::uint32_t>(mac[offset] & 0x7F) << 24 | static_cast<std::uint32_t>(mac[offset + 1]) << 16 |
           static_cast<std::uint32_t>(mac[offset + 2]) << 8 | mac[offset + 3];
}

// Takes the MAC by value so that this copy is wiped once the 31-bit value has been taken.
template <std::size_t kBytes>
std::uint32_t truncated_mac(std::array<unsigned char, kBytes> mac) {
    const tamrelsafe::ScopedWipe wipe_mac(mac);
    return truncate(mac);
}

}  // namespace

// move_construct takes over the secret from other; the scalar fields are plain copies.
TOTPParameters::TOTPParameters(TOTPParameters&& other) noexcept
    : secret(tamrelsafe::WipedString::move_construct(other.secret)),
      period(other.period),
      digits(other.digits),
      algorithm(other.algorithm) {}

TOTPParameters& TOTPParameters::operator=(const TOTPParameters& other) {
    tamrelsafe::WipedString::copy_assign(secret, other.secret);
    period = other.period;
    digits = other.digits;
    algorithm = other.algorithm;
    return *this;
}

TOTPParameters& TOTPParameters::operator=(TOTPParameters&& other) noexcept {
    tamrelsafe::WipedString::move_assign(secret, other.secret);
    period = other.period;
    digits = other.digits;
    algorithm = other.algorithm;
    return *this;
}

TOTPParameters::~TOTPParameters() { tamrelsafe::wipe(secret); }

TOTPError::TOTPError(const std::string& message) : std::runtime_error(message) {}
InvalidDigitsError::InvalidDigitsError(int digits) : TOTPError("Invalid number of digits: " + std::to_string(digits)) {}
InvalidSecretError::InvalidSecretError() : TOTPError("Invalid TOTP secret, it must be base32 encoded") {}
InvalidAlgorithmError::InvalidAlgorithmError(const std::string& name) : TOTPError("Invalid algorithm: " + name) {}

std::optional<TOTPParameters> parse(std::string_view text) {
    // White space around the text is dropped first, so a pasted URI or secret with a trailing
    // newline is still accepted.
    const std::string_view trimmed = trim(text);
    if (trimmed.size() >= kUriScheme.size() && equals_ignoring_case(trimmed.substr(0, kUriScheme.size()), kUriScheme)) {
        return parse_uri(trimmed);
    }
    // Any text that does not start with the scheme is taken as a bare base32 secret. It is stored
    // in the given form, spaces and padding included, and decoded here only to check it.
    if (!secret_is_valid(trimmed)) {
        return std::nullopt;
    }
    TOTPParameters parameters;
    parameters.secret.assign(trimmed);
    return parameters;
}

bool secret_is_valid(std::string_view secret) {
    try {
        // Decoding is the test. An invalid character throws, and text that decodes to no bytes
        // (one character, or only spaces and '=') is also refused.
        std::vector<unsigned char> bytes = base32_decode(secret);
        const tamrelsafe::ScopedWipe wipe_bytes(bytes);
        return !bytes.empty();
    } catch (const InvalidSecretError&) {
        return false;
    }
}

std::vector<unsigned char> base32_decode(std::string_view secret) {
    std::string characters;
    tamrelsafe::ScopedWipe wipe_characters(characters);
    characters.reserve(secret.size());
    for (const char character : secret) {
        // White space and '=' are skipped anywhere in the text, and letters are upper-cased, so
        // 'my' and 'M Y==' decode like 'MY'.
        if (character != '\t' && character != '\n' && character != '\r' && character != ' ' && character != '=') {
            characters += to_upper(character);
        }
    }
    // Each character carries 5 bits, and only whole bytes are kept, so a trailing partial byte is
    // dropped. Example: 8 characters give 5 bytes.
    std::vector<unsigned char> bytes(characters.size() * 5 / 8);
    std::size_t filled = 0;
    std::uint32_t bits = 0;
    int bit_count = 0;
    for (const char character : characters) {
        const std::size_t value = kBase32Alphabet.find(character);
        if (value == std::string_view::npos) {
            // The bytes decoded so far are wiped before throwing; the upper-cased copy is wiped by
            // its ScopedWipe.
            tamrelsafe::wipe(bytes);
            throw InvalidSecretError();
        }
        // Thirteen bits are enough, since at most 7 bits remain from earlier characters plus the 5
        // new ones. Example 'MY': M is 12 and Y is 24, so bits become 12 << 5 | 24 = 408 with 10
        // bits held, and the byte is 408 >> 2 = 102, 'f'.
        bits = (bits << 5 | static_cast<std::uint32_t>(value)) & 0x1FFF;
        bit_count += 5;
        if (bit_count >= 8) {
            bit_count -= 8;
            if (filled < bytes.size()) {
                bytes[filled++] = static_cast<unsigned char>(bits >> bit_count);
            }
        }
    }
    return bytes;
}

std::string base32_encode(std::span<const unsigned char> bytes) {
    std::string text;
    text.reserve((bytes.size() * 8 + 4) / 5);
    std::uint32_t bits = 0;
    int bit_count = 0;
    for (const unsigned char byte : bytes) {
        // Twelve bits hold at most 4 left-over bits plus the new byte. No '=' padding is written.
        bits = (bits << 8 | byte) & 0xFFF;
        bit_count += 8;
        while (bit_count >= 5) {
            bit_count -= 5;
            text += kBase32Alphabet[(bits >> bit_count) & 0x1F];
        }
    }
    // The final partial group is shifted left to fill five bits. Example: for 'f' (102), the top
    // five bits give 'M', then (102 << 2) & 31 = 24 gives 'Y'.
    if (bit_count > 0) {
        text += kBase32Alphabet[(bits << (5 - bit_count)) & 0x1F];
    }
    return text;
}

std::string generate(std::span<const unsigned char> secret, std::uint64_t time, std::uint64_t period, int digits,
                     int algorithm) {
    // digits is checked before any hashing.
    if (digits != 6 && digits != 8) {
        throw InvalidDigitsError(digits);
    }
    // A time of 0 means now, in whole seconds of the wall clock, and a period of 0 means the
    // default period.
    if (time == 0) {
        time = static_cast<std::uint64_t>(tamrelsafe::time_point_now() / 1000000000);
    }
    std::uint64_t counter = time / (period == 0 ? kDefaultPeriodSeconds : period);
    // The counter is written big-endian into 8 bytes. Example: time 59 with period 30 gives
    // counter 1 and the message 00 00 00 00 00 00 00 01.
    std::array<unsigned char, kCounterBytes> message{};
    for (auto position = message.rbegin(); position != message.rend(); ++position) {
        *position = static_cast<unsigned char>(counter & 0xFF);
        counter >>= 8;
    }
    std::uint32_t value = 0;
    switch (algorithm) {
        case kSha1:
            value = truncated_mac(hmac_sha1(secret, message));
            break;
        case kSha256:
            value = truncated_mac(hmac_sha256(secret, message));
            break;
        case kSha512:
            value = truncated_mac(hmac_sha512(secret, message));
            break;
        default:
            throw InvalidAlgorithmError("unknown");
    }
    // The value is reduced modulo 10 to the power of digits and padded with zeros to that width.
    return code_text(value % (digits == 6 ? 1000000u : 100000000u), digits);
}

std::string generate(std::string_view secret, std::uint64_t time, std::uint64_t period, int digits, int algorithm) {
    std::vector<unsigned char> bytes = base32_decode(secret);
    const tamrelsafe::ScopedWipe wipe_bytes(bytes);
    // A secret that decodes to no bytes is refused here. Invalid characters have already thrown in
    // base32_decode.
    if (bytes.empty()) {
        throw InvalidSecretError();
    }
    return generate(std::span<const unsigned char>(bytes), time, period, digits, algorithm);
}

std::array<unsigned char, 20> sha1(std::span<const unsigned char> bytes) { return sha1_of_two(bytes, {}); }

std::array<unsigned char, 20> hmac_sha1(std::span<const unsigned char> key, std::span<const unsigned char> message) {
    std::array<unsigned char, kSha1BlockBytes> key_block{};
    std::array<unsigned char, kSha1BlockBytes> padded{};
    std::array<unsigned char, 20> inner{};
    const tamrelsafe::ScopedWipe wipe_key(key_block);
    const tamrelsafe::ScopedWipe wipe_padded(padded);
    const tamrelsafe::ScopedWipe wipe_inner(inner);
    // A key longer than the 64-byte block is replaced by its SHA-1 digest. A shorter key is padded
    // with zeros, because key_block starts zeroed.
    if (key.size() > kSha1BlockBytes) {
        const std::array<unsigned char, 20> key_digest = sha1(key);
        std::copy(key_digest.begin(), key_digest.end(), key_block.begin());
    } else {
        std::copy(key.begin(), key.end(), key_block.begin());
    }
    // The inner hash covers the key block XOR 0x36 followed by the message, and the outer hash
    // covers the key block XOR 0x5C followed by the inner digest. The three ScopedWipe objects
    // clear the key block, padded block and inner digest on return.
    std::transform(key_block.begin(), key_block.end(), padded.begin(), [](unsigned char b) { return b ^ 0x36; });
    inner = sha1_of_two(padded, message);
    std::transform(key_block.begin(), key_block.end(), padded.begin(), [](unsigned char b) { return b ^ 0x5C; });
    return sha1_of_two(padded, inner);
}

std::array<unsigned char, 32> hmac_sha256(std::span<const unsigned char> key, std::span<const unsigned char> message) {
    crypto_auth_hmacsha256_state state;
    std::array<unsigned char, 32> mac{};
    // libsodium's streaming HMAC accepts a key of any length. The state holds key material, so it
    // is zeroed after the final step.
    crypto_auth_hmacsha256_init(&state, key.data(), key.size());
    crypto_auth_hmacsha256_update(&state, message.data(), message.size());
    crypto_auth_hmacsha256_final(&state, mac.data());
    sodium_memzero(&state, sizeof state);
    return mac;
}

std::array<unsigned char, 64> hmac_sha512(std::span<const unsigned char> key, std::span<const unsigned char> message) {
    crypto_auth_hmacsha512_state state;
    std::array<unsigned char, 64> mac{};
    // Follows the same steps as hmac_sha256 and yields a 64-byte MAC.
    crypto_auth_hmacsha512_init(&state, key.data(), key.size());
    crypto_auth_hmacsha512_update(&state, message.data(), message.size());
    crypto_auth_hmacsha512_final(&state, mac.data());
    sodium_memzero(&state, sizeof state);
    return mac;
}

}  // namespace tamrel_totp
