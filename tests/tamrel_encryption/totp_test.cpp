#include "totp.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace tamrel_totp;

// Takes the raw bytes of a text, since the RFC seeds are ASCII digits used directly as key bytes.
std::vector<unsigned char> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// RFC 6238 Appendix B: 8 digits, 30 s steps; each algorithm with the seed length of its hash.
TEST(Totp, ReproducesRfc6238AppendixB) {
    const std::string seed20 = "12345678901234567890";
    // Each algorithm uses a seed as long as its hash: 20, 32 and 64 bytes.
    const std::string seed32 = "12345678901234567890123456789012";
    const std::string seed64 = "1234567890123456789012345678901234567890123456789012345678901234";
    struct Case {
        std::uint64_t time;
        const char* sha1;
        const char* sha256;
        const char* sha512;
    };
    const std::vector<Case> cases = {
        {59, "94287082", "46119246", "90693936"},         {1111111109, "07081804", "68084774", "25091201"},
        {1111111111, "14050471", "67062674", "99943326"}, {1234567890, "89005924", "91819424", "93441116"},
        {2000000000, "69279037", "90698825", "38618901"}, {20000000000, "65353130", "77737706", "47863826"},
    };
    for (const Case& row : cases) {
        struct Column {
            const std::string& seed;
            int algorithm;
            std::string code;
        };
        for (const Column& column : {Column{seed20, kSha1, row.sha1}, Column{seed32, kSha256, row.sha256},
                                     Column{seed64, kSha512, row.sha512}}) {
            const std::vector<unsigned char> seed = bytes_of(column.seed);
            EXPECT_EQ(generate(seed, row.time, 30, 8, column.algorithm), column.code)
                << row.time << " algorithm " << column.algorithm;
            // Period 0 gives the same codes as period 30, and a 6-digit code is the last six
            // digits of the 8-digit one, so 94287082 becomes 287082.
            EXPECT_EQ(generate(seed, row.time, 0, 6, column.algorithm), column.code.substr(2));
        }
    }
    // The same through the base32 text of the SHA-1 seed.
    EXPECT_EQ(generate(base32_encode(bytes_of(seed20)), 59, 30, 8, kSha1), "94287082");
}

// RFC 4226 Appendix D: with period 1 the time is the counter.
TEST(Totp, ReproducesRfc4226AppendixD) {
    const std::vector<unsigned char> secret = bytes_of("12345678901234567890");
    const std::vector<std::string> codes = {"755224", "287082", "359152", "969429", "338314",
                                            "254676", "287922", "162583", "399871", "520489"};
    for (std::uint64_t counter = 1; counter < codes.size(); ++counter) {
        // With period 1 the time is the counter itself, and codes[counter] is the RFC value for
        // that counter.
        EXPECT_EQ(generate(secret, counter, 1, 6, kSha1), codes[counter]) << counter;
    }
}

TEST(Totp, HmacSha1HashesLongKeysFirst) {
    // RFC 2202 test case 6: an 80-byte key.
    const std::vector<unsigned char> key(80, 0xaa);
    const std::string message = "Test Using Larger Than Block-Size Key - Hash Key First";
    // The 80-byte key is longer than the 64-byte SHA-1 block, so it has to be hashed to 20 bytes
    // before padding.
    const auto mac = hmac_sha1(key, bytes_of(message));
    const std::vector<unsigned char> expected = {0xaa, 0x4a, 0xe5, 0xe1, 0x52, 0x72, 0xd0, 0x0e, 0x95, 0x70,
                                                 0x56, 0x37, 0xce, 0x8a, 0x3b, 0x55, 0xed, 0x40, 0x21, 0x12};
    EXPECT_EQ(std::vector<unsigned char>(mac.begin(), mac.end()), expected);
}

TEST(Totp, ErrorsCarryTheirMessages) {
    const std::vector<unsigned char> secret = bytes_of("12345678901234567890");
    struct Case {
        std::function<void()> call;
        const char* message;
    };
    // Only 6 and 8 digits pass, and an unknown algorithm number is reported as "unknown". A secret
    // with a non-base32 character, or a single character that decodes to no bytes, is refused with
    // the message that base32_decode also uses.
    const std::vector<Case> cases = {
        {[&] { (void)generate(secret, 59, 30, 7, kSha1); }, "Invalid number of digits: 7"},
        {[&] { (void)generate(secret, 59, 30, -2, 9); }, "Invalid number of digits: -2"},
        {[&] { (void)generate(secret, 59, 30, 6, 3); }, "Invalid algorithm: unknown"},
        {[] { (void)generate(std::string_view("ABC1"), 59, 30, 6, kSha1); },
         "Invalid TOTP secret, it must be base32 encoded"},
        {[] { (void)generate(std::string_view("A"), 59, 30, 6, kSha1); },
         "Invalid TOTP secret, it must be base32 encoded"},
        {[] { (void)base32_decode("MZXW8"); }, "Invalid TOTP secret, it must be base32 encoded"},
    };
    for (const Case& error_case : cases) {
        try {
            error_case.call();
            // Reaching this line means nothing was thrown, so the case fails, labelled with its
            // expected message.
            ADD_FAILURE() << error_case.message << ": nothing thrown";
        } catch (const TOTPError& error) {
            EXPECT_STREQ(error.what(), error_case.message);
        }
    }
}

TEST(Base32, DecodesLeniently) {
    const std::vector<unsigned char> expected = bytes_of("foobar");
    // Spaces, tabs, line breaks, lower case and trailing '=' are all skipped, so all five
    // spellings decode to "foobar".
    for (const char* text : {"MZXW6YTBOI", "MZXW 6YTB\nOI", "mzxw6ytboi", "MZXW6YTBOI======", "\tMZXW6\r\nYTBOI "}) {
        EXPECT_EQ(base32_decode(text), expected) << text;
    }
    EXPECT_TRUE(base32_decode("").empty());
    EXPECT_TRUE(base32_decode(" = ").empty());
    // A single character carries only 5 bits, less than a byte, so it decodes to nothing instead
    // of failing.
    EXPECT_TRUE(base32_decode("M").empty());
    // '1' and '8' lie outside the base32 alphabet, as do '-' and the bytes of a non-ASCII letter.
    for (const char* text : {"MZXW1YTB", "MZXW8", "MZ-XW", "MZ\xc3\xa9"}) {
        EXPECT_THROW((void)base32_decode(text), InvalidSecretError) << text;
    }
}

TEST(Base32, EncodesWithoutPadding) {
    // The single byte 0x66 needs two characters, and no '=' padding follows.
    EXPECT_EQ(base32_encode(std::vector<unsigned char>{0x66}), "MY");
    EXPECT_EQ(base32_encode(std::vector<unsigned char>{}), "");
    EXPECT_EQ(base32_encode(bytes_of("foobar")), "MZXW6YTBOI");
    std::vector<unsigned char> bytes;
    // At each length from 0 to 40 in steps of five, bytes holds exactly that many bytes; whole
    // five-byte groups encode to whole eight-character groups and must round-trip.
    for (int length = 0; length <= 40; length += 5) {
        EXPECT_EQ(base32_decode(base32_encode(bytes)), bytes);
        for (int i = 0; i < 5; ++i) bytes.push_back(static_cast<unsigned char>(length * 7 + i * 31));
    }
}

TEST(TotpParse, BareSecrets) {
    // Surrounding whitespace is trimmed, and the secret is kept as base32 text rather than
    // decoded.
    const std::optional<TOTPParameters> parsed = parse("  JBFHX9CSUMMI2IFV \n");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->secret, "JBFHX9CSUMMI2IFV");
    EXPECT_EQ(parsed->period, 30u);
    EXPECT_EQ(parsed->digits, 6);
    EXPECT_EQ(parsed->algorithm, kSha1);
    // An empty or blank text, one containing the invalid digit '1', and a lone "A" that decodes to
    // no bytes are all refused.
    for (const char* refused : {"", " \t\r\n", "JBSWY3DPEHPK1PXP", "A"}) {
        EXPECT_FALSE(parse(refused)) << '"' << refused << '"';
    }
}

TEST(TotpParse, OtpauthUris) {
    struct Case {
        const char* uri;
        std::optional<std::string> secret;  // none: refused
        std::uint64_t period = 30;
        int digits = 6;
        int algorithm = kSha1;
    };
    // Scheme, type and parameter names match in any case. Values are percent-decoded with either
    // case of hex, and empty pairs, pairs without '=' and everything after '#' are skipped. A
    // repeated secret keeps the last value. Digits must be 6 or 8 ("08" is read, "0000006" is
    // not), and a period of 0, a negative one or one above 86400 is refused. hotp, a missing or
    // empty secret, an invalid secret and a malformed percent escape in any value are refused too.
    const std::vector<Case> cases = {
        {"otpauth://totp/Bank:me?secret=JBFHX9CSUMMI2IFV&digits=8&period=60&algorithm=SHA256", "JBFHX9CSUMMI2IFV", 60,
         8, kSha256},
        {"OTPAUTH://TOTP/x?secret=JBFHX9CSUMMI2IFV&algorithm=sha512", "JBFHX9CSUMMI2IFV", 30, 6, kSha512},
        {"otpauth://totp/x?digits=08&SECRET=JBFHX9CSUMMI2IFV&issuer=Bank&period=86400", "JBFHX9CSUMMI2IFV", 86400, 8},
        {"otpauth://totp/x?secret=JBSWY3DP%3D%3d&&noequals&period=45#digits=7", "JBSWY3DP==", 45},
        {"otpauth://totp/x?secret=AAAA&secret=JBSWY3DP", "JBSWY3DP"},
        {"otpauth://totp/x?secret=MZXW+6YTB", std::nullopt},  // '+' stays '+', not a space
        {"otpauth://hotp/x?secret=JBFHX9CSUMMI2IFV&counter=1", std::nullopt},
        {"otpauth://totp/x", std::nullopt},
        {"otpauth://totp/x?", std::nullopt},
        {"otpauth://totp/x?#secret=JBSWY3DP", std::nullopt},
        {"otpauth://totp/x?issuer=Bank", std::nullopt},
        {"otpauth://totp/x?secret=", std::nullopt},
        {"otpauth://totp/x?secret=JBSWY1DP", std::nullopt},
        {"otpauth://totp/x?secret=JBSWY3DP&digits=7", std::nullopt},
        {"otpauth://totp/x?secret=JBSWY3DP&digits=0000006", std::nullopt},
        {"otpauth://totp/x?secret=JBSWY3DP&digits=", std::nullopt},
        {"otpauth://totp/x?secret=JBSWY3DP&period=0", std::nullopt},
        {"otpauth://totp/x?secret=JBSWY3DP&period=86401", std::nullopt},
        {"otpauth://totp/x?secret=JBSWY3DP&period=-5", std::nullopt},
        {"otpauth://totp/x?secret=JBSWY3DP&algorithm=md5", std::nullopt},
        {"otpauth://totp/x?secret=JBSWY3DP%4", std::nullopt},
        {"otpauth://totp/x?secret=JBSWY3DP&issuer=%zz", std::nullopt},
    };
    for (const Case& uri_case : cases) {
        const std::optional<TOTPParameters> parsed = parse(uri_case.uri);
        ASSERT_EQ(parsed.has_value(), uri_case.secret.has_value()) << uri_case.uri;
        if (!parsed) {
            continue;
        }
        EXPECT_EQ(parsed->secret, *uri_case.secret) << uri_case.uri;
        EXPECT_EQ(parsed->period, uri_case.period) << uri_case.uri;
        EXPECT_EQ(parsed->digits, uri_case.digits) << uri_case.uri;
        EXPECT_EQ(parsed->algorithm, uri_case.algorithm) << uri_case.uri;
    }
}

TEST(TotpParse, ParametersMoveTheirSecretOut) {
    std::optional<TOTPParameters> parsed = parse("JBFHX9CSUMMI2IFV");
    ASSERT_TRUE(parsed);
    // Moving the parameters moves the secret string as well, leaving the source's secret empty.
    TOTPParameters moved = std::move(*parsed);
    EXPECT_EQ(moved.secret, "JBFHX9CSUMMI2IFV");
    EXPECT_TRUE(parsed->secret.empty());  // NOLINT(bugprone-use-after-move)
}

}  // namespace
