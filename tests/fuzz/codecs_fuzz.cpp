// The text codecs of outside input: strict and canonical base64 (and base64url), hex, base32 and the one-time
// password text (a base32 secret or an otpauth URI). What decodes encodes back to text that
// decodes to the same bytes.
#include "base64.hpp"
#include "fuzz_support.hpp"
#include "totp.hpp"

#include <optional>
#include <string>
#include <vector>

namespace {

// Turns the decoder's exception into an empty optional, so a failed decode compares unequal to any
// decoded bytes in the round-trip checks below.
std::optional<std::string> base64_decode(std::string_view text) {
    try {
        return tamrel_base_64::decode(text);
    } catch (const tamrel_base_64::Base64DecodeError&) {
        return std::nullopt;
    }
}

// Like base64_decode, but for the base32 decoder; it gives an empty optional in place of
// InvalidSecretError.
std::optional<std::vector<unsigned char>> base32_decode(std::string_view text) {
    try {
        return tamrel_totp::base32_decode(text);
    } catch (const tamrel_totp::InvalidSecretError&) {
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = tamrel_fuzz::text_of(data, size);

    if (const std::optional<std::string> bytes = base64_decode(input)) {
        // Both sides are optionals, so a re-encoding that no longer decodes fails the check, just
        // as different bytes do.
        tamrel_fuzz::check(base64_decode(tamrel_base_64::encode(*bytes)) == bytes, "base64 decodes what it writes");
    }
    if (const std::optional<std::string> bytes = tamrelsafe::from_hex(input)) {
        tamrel_fuzz::check(tamrelsafe::from_hex(tamrelsafe::to_hex(*bytes)) == bytes, "hex decodes what it writes");
        // Two digits a byte means from_hex accepts only inputs of even length with no other
        // characters; for example "0aff" decodes to 2 bytes and writes back as 4 digits.
        tamrel_fuzz::check(tamrelsafe::to_hex(*bytes).size() == input.size(), "hex has two digits a byte");
    }
    // Here encoding must give back the exact input, so decode_canonical has to reject any text
    // that has another spelling of the same bytes.
    for (const auto variant : {tamrel_base_64::Variant::standard, tamrel_base_64::Variant::url_unpadded}) {
        if (const std::optional<std::string> bytes = tamrel_base_64::decode_canonical(input, variant)) {
            tamrel_fuzz::check(tamrel_base_64::encode(*bytes, variant) == input,
                               "canonical base64 writes what it read");
        }
    }
    // Decoded once and kept, since the validity check below compares against the same result.
    const std::optional<std::vector<unsigned char>> secret = base32_decode(input);
    if (secret) {
        tamrel_fuzz::check(base32_decode(tamrel_totp::base32_encode(*secret)) == secret,
                           "base32 decodes what it writes");
    }
    // A secret is valid only when it decodes and gives at least one byte; text that decodes to no
    // bytes is not valid.
    tamrel_fuzz::check(tamrel_totp::secret_is_valid(input) == (secret && !secret->empty()),
                       "a valid secret is one that decodes to bytes");

    if (const std::optional<tamrel_totp::TOTPParameters> parameters = tamrel_totp::parse(input)) {
        tamrel_fuzz::check(parameters->digits == 6 || parameters->digits == 8, "six or eight digits");
        tamrel_fuzz::check(parameters->period <= tamrel_totp::kMaximumPeriodSeconds, "a period of a day at most");
        tamrel_fuzz::check(tamrel_totp::secret_is_valid(parameters->secret), "the secret is valid base32");
        // A fixed time keeps every run of an input reproducible.
        const std::string code = tamrel_totp::generate(parameters->secret, 1'765'000'000, parameters->period,
                                                       parameters->digits, parameters->algorithm);
        // The code keeps exactly its digit count, so short values must come out zero-padded.
        tamrel_fuzz::check(code.size() == static_cast<std::size_t>(parameters->digits), "a code of its digits");
    }
    return 0;
}
