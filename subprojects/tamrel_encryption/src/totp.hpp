// Time-based one-time password codes (RFC 6238 over RFC 4226) from an entry's "totp" text:
// either a bare base32 secret or an "otpauth://totp/" URI. Stateless; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel_totp {

inline constexpr int kSha1 = 0;
inline constexpr int kSha256 = 1;
inline constexpr int kSha512 = 2;
inline constexpr std::uint64_t kDefaultPeriodSeconds = 30;
inline constexpr std::uint64_t kMaximumPeriodSeconds = 86400;
inline constexpr int kDefaultDigits = 6;

struct TOTPParameters {
    std::string secret;  // the base32 text as found; wiped when the parameters die
    std::uint64_t period = kDefaultPeriodSeconds;
    int digits = kDefaultDigits;  // 6 or 8
    int algorithm = kSha1;        // kSha1, kSha256 or kSha512

    TOTPParameters() = default;
    TOTPParameters(const TOTPParameters& other) = default;
    TOTPParameters(TOTPParameters&& other) noexcept;
    TOTPParameters& operator=(const TOTPParameters& other);
    TOTPParameters& operator=(TOTPParameters&& other) noexcept;
    ~TOTPParameters();
};

class TOTPError : public std::runtime_error {
public:
    explicit TOTPError(const std::string& message);
};

// "Invalid number of digits: " and the number.
class InvalidDigitsError : public TOTPError {
public:
    explicit InvalidDigitsError(int digits);
};

// "Invalid TOTP secret, it must be base32 encoded"
class InvalidSecretError : public TOTPError {
public:
    InvalidSecretError();
};

// "Invalid algorithm: " and the name.
class InvalidAlgorithmError : public TOTPError {
public:
    explicit InvalidAlgorithmError(const std::string& name);
};

// The parameters of a property text, or none when it is not acceptable. Never throws for bad
// input.
[[nodiscard]] std::optional<TOTPParameters> parse(std::string_view text);

// True when the text decodes as base32 to at least one byte.
[[nodiscard]] bool secret_is_valid(std::string_view secret);

// RFC 4648 base32; white space and '=' are ignored, letters of either case. Throws
// InvalidSecretError. The caller wipes the result.
[[nodiscard]] std::vector<unsigned char> base32_decode(std::string_view secret);
// Without '=' padding.
[[nodiscard]] std::string base32_encode(std::span<const unsigned char> bytes);

// The code at `time` (seconds since 1970, 0 = now) for `period` seconds (0 = 30), `digits`
// 6 or 8 and an algorithm. Throws InvalidDigitsError, InvalidAlgorithmError, and for the text
// form InvalidSecretError; the decoded secret is wiped on every path.
[[nodiscard]] std::string generate(std::span<const unsigned char> secret, std::uint64_t time, std::uint64_t period,
                                   int digits, int algorithm);
[[nodiscard]] std::string generate(std::string_view secret, std::uint64_t time, std::uint64_t period, int digits,
                                   int algorithm);

[[nodiscard]] std::array<unsigned char, 20> sha1(std::span<const unsigned char> bytes);
[[nodiscard]] std::array<unsigned char, 20> hmac_sha1(std::span<const unsigned char> key,
                                                      std::span<const unsigned char> message);
[[nodiscard]] std::array<unsigned char, 32> hmac_sha256(std::span<const unsigned char> key,
                                                        std::span<const unsigned char> message);
[[nodiscard]] std::array<unsigned char, 64> hmac_sha512(std::span<const unsigned char> key,
                                                        std::span<const unsigned char> message);

}  // namespace tamrel_totp
