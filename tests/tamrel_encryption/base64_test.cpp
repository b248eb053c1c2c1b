/*
 * Tests the tamrel_base_64 encoders and decoders and the hex helpers. Encoding is checked against
 * fixed texts and against libsodium's encoder for every length up to 299. On random bytes, the
 * scalar and SSSE3 implementations are checked against each other. decode accepts stray padding
 * after a complete group and throws Base64DecodeError with exact messages. decode_canonical and
 * is_canonical accept only the exact text that encode would produce for some bytes.
 */
#include "base64.hpp"
#include "base64_encoders.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using tamrel_base_64::Encoder;
using tamrel_base_64::Variant;

// The implementations this processor runs; the vector one is missing only on other processors.
std::vector<Encoder> encoders_here() {
    // Scalar is always listed, and SSSE3 is added only when runs_here reports it, so the loops
    // never call an implementation the processor lacks.
    std::vector<Encoder> encoders = {Encoder::scalar};
    if (tamrel_base_64::runs_here(Encoder::ssse3)) {
        encoders.push_back(Encoder::ssse3);
    }
    return encoders;
}

// Starts from an empty text, so the result is exactly what encode_append_with appends.
std::string encode_with(Encoder encoder, std::string_view bytes, Variant variant) {
    std::string text;
    tamrel_base_64::encode_append_with(encoder, text, bytes, variant);
    return text;
}

TEST(Base64, EncodesInBothVariants) {
    struct Case {
        std::string bytes;
        const char* standard;
        const char* url_unpadded;
    };
    // Standard pads to a multiple of four with '='. url_unpadded uses '-' and '_' in place of '+'
    // and '/' and drops the padding: "a" becomes "YQ==" or "YQ".
    const std::vector<Case> cases = {
        {"", "", ""},
        {"a", "YQ==", "YQ"},
        {"ab", "YWI=", "YWI"},
        {"abc", "YWJj", "YWJj"},
        {std::string("\0\xff\xfe\x80", 4), "AP/+gA==", "AP_-gA"},
        {"\xfb\xff", "+/8=", "-_8"},
    };
    for (const Case& encode_case : cases) {
        EXPECT_EQ(tamrel_base_64::encode(encode_case.bytes), encode_case.standard);
        EXPECT_EQ(tamrel_base_64::encode(encode_case.bytes, Variant::url_unpadded), encode_case.url_unpadded);
    }
    // 16 bytes are 128 bits, which is 21 full characters plus one for the last 2 bits, so 22. 32
    // bytes are 256 bits, which gives 43 characters.
    EXPECT_EQ(tamrel_base_64::encode(std::string(16, '\xff'), Variant::url_unpadded).size(), 22u);
    EXPECT_EQ(tamrel_base_64::encode(std::string(32, '\xff'), Variant::url_unpadded).size(), 43u);
}

// Every length and every byte value, against libsodium's encoder.
TEST(Base64, EncodesAsTheReferenceDoes) {
    std::string bytes;
    for (int length = 0; length < 300; ++length) {
        for (const auto& [variant, sodium] :
             {std::pair{Variant::standard, sodium_base64_VARIANT_ORIGINAL},
              std::pair{Variant::url_unpadded, sodium_base64_VARIANT_URLSAFE_NO_PADDING}}) {
            // sodium_base64_ENCODED_LEN counts the terminating zero, so the buffer is one longer
            // than the text; the resize cuts at that zero.
            std::string expected(sodium_base64_ENCODED_LEN(bytes.size(), sodium), '\0');
            sodium_bin2base64(expected.data(), expected.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                              bytes.size(), sodium);
            expected.resize(expected.find('\0'));
            EXPECT_EQ(tamrel_base_64::encode(bytes, variant), expected) << length;
        }
        // 97 is odd, so lengths 0 to 255 each append a different byte and together cover every
        // byte value.
        bytes += static_cast<char>(length * 97 + 5);
    }
}

// The vectors of RFC 4648, and the whole alphabet in a text long enough for the vector
// implementation to write every character itself (it leaves the last group of under sixteen
// bytes to the scalar one).
TEST(Base64, EachImplementationGivesTheKnownVectors) {
    const std::string alphabet_bytes = *tamrelsafe::from_hex(
        "00108310518720928b30d38f41149351559761969b71d79f8218a39259a7a29aabb2dbafc31cb3d35db7e39ebbf3dfbf"
        "000000000000");
    struct Case {
        std::string bytes;
        Variant variant;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"", Variant::standard, ""},
        {"f", Variant::standard, "Zg=="},
        {"fo", Variant::standard, "Zm8="},
        {"foo", Variant::standard, "Zm9v"},
        {"foob", Variant::standard, "Zm9vYg=="},
        {"fooba", Variant::standard, "Zm9vYmE="},
        {"foobar", Variant::standard, "Zm9vYmFy"},
        {alphabet_bytes, Variant::standard, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/AAAAAAAA"},
        {alphabet_bytes, Variant::url_unpadded,
         "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_AAAAAAAA"},
    };
    // Every case runs through each implementation present, and the encoder's number is printed on
    // failure.
    for (const Encoder encoder : encoders_here()) {
        for (const Case& vector : cases) {
            EXPECT_EQ(encode_with(encoder, vector.bytes, vector.variant), vector.text)
                << "encoder " << static_cast<int>(encoder) << ": " << vector.text;
        }
    }
}

// The vector implementation reads sixteen bytes to use twelve: the bytes sit in a buffer of
// their exact length, so that the address sanitizer sees a read past the end. Appending keeps
// what the text held before.
TEST(Base64, VectorAndScalarImplementationsAgreeOnEveryLengthAndRandomBytes) {
    // Skips rather than passing silently, so a machine without SSSE3 reports that the test did not
    // run.
    if (!tamrel_base_64::runs_here(Encoder::ssse3)) {
        GTEST_SKIP() << "this processor has no SSSE3";
    }
    std::mt19937 random(20261214);
    std::uniform_int_distribution<int> byte(0, 255);
    const auto compare = [&](std::size_t length) {
        // A vector of exactly length bytes, with no terminator after the last byte for a read past
        // the end to land in.
        std::vector<char> bytes(length);
        for (char& value : bytes) {
            value = static_cast<char>(byte(random));
        }
        const std::string_view view(bytes.data(), bytes.size());
        for (const Variant variant : {Variant::standard, Variant::url_unpadded}) {
            // Both texts start with the same 7-character prefix. The size check adds it back as 7
            // + encoded_size, which shows that appending kept it.
            std::string vector_text = "prefix ";
            tamrel_base_64::encode_append_with(Encoder::ssse3, vector_text, view, variant);
            std::string scalar_text = "prefix ";
            tamrel_base_64::encode_append_with(Encoder::scalar, scalar_text, view, variant);
            EXPECT_EQ(vector_text, scalar_text) << "length " << length;
            EXPECT_EQ(vector_text.size(), 7 + tamrel_base_64::encoded_size(length, variant)) << "length " << length;
        }
    };
    // Every length from 0 to 100 covers each remainder against the group sizes; random lengths up
    // to 5000 follow.
    for (std::size_t length = 0; length <= 100; ++length) {
        compare(length);
    }
    std::uniform_int_distribution<std::size_t> long_length(101, 5000);
    for (int round = 0; round < 50; ++round) {
        compare(long_length(random));
    }
}

// Stored keys and ids are read only in the exact form they are written: decode_canonical and
// is_canonical accept a text exactly when it is the encoding of some bytes.
TEST(Base64, CanonicalDecodingTakesOnlyTheEncodingOfSomeBytes) {
    struct Case {
        std::string text;
        Variant variant;
        std::optional<std::string> bytes;
    };
    // Canonical means exactly what encode gives: full '=' padding for standard, none for
    // url_unpadded, zero unused bits, and nothing else anywhere. "QQ==" is "A" because Q is 16,
    // while R is 17 and leaves a 1 in the discarded bits.
    const std::vector<Case> cases = {
        {"", Variant::standard, std::string()},
        {"QQ==", Variant::standard, std::string("A")},
        {"QUI=", Variant::standard, std::string("AB")},
        {"QUJD", Variant::standard, std::string("ABC")},
        {"+/+/", Variant::standard, std::string("\xfb\xff\xbf")},
        {"QQ", Variant::standard, std::nullopt},        // no padding
        {"QQ=", Variant::standard, std::nullopt},       // short padding
        {"QUJD====", Variant::standard, std::nullopt},  // padding after a full group
        {"QR==", Variant::standard, std::nullopt},      // non-zero trailing bits
        {"QUJ=", Variant::standard, std::nullopt},      // non-zero trailing bits
        {" QQ==", Variant::standard, std::nullopt},
        {"QQ==\n", Variant::standard, std::nullopt},
        {"QQ==QQ==", Variant::standard, std::nullopt},  // data after padding
        {"Q===", Variant::standard, std::nullopt},
        {"====", Variant::standard, std::nullopt},
        {"-_8=", Variant::standard, std::nullopt},  // the URL-safe alphabet
        {std::string("QUJD\0", 5), Variant::standard, std::nullopt},
        {"", Variant::url_unpadded, std::string()},
        {"-_8", Variant::url_unpadded, std::string("\xfb\xff")},
        {"AAECAwQFBgcICQoLDA0ODw", Variant::url_unpadded,
         std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16)},
        {"A", Variant::url_unpadded, std::nullopt},
        {"AAECAwQFBgcICQoLDA0ODw==", Variant::url_unpadded, std::nullopt},  // padding
        {"+/8", Variant::url_unpadded, std::nullopt},                       // the standard alphabet
        {"AAEC AwQF", Variant::url_unpadded, std::nullopt},
        {"AAECAwQF\n", Variant::url_unpadded, std::nullopt},
        {"AAECAwQFBgcICQoLDA0ODx", Variant::url_unpadded, std::nullopt},  // non-zero trailing bits
        {"-_9", Variant::url_unpadded, std::nullopt},                     // non-zero trailing bits
    };
    for (const Case& decode_case : cases) {
        // Both functions run on every case, so is_canonical must agree with whether
        // decode_canonical returns bytes.
        EXPECT_EQ(tamrel_base_64::decode_canonical(decode_case.text, decode_case.variant), decode_case.bytes)
            << decode_case.text;
        EXPECT_EQ(tamrel_base_64::is_canonical(decode_case.text, decode_case.variant), decode_case.bytes.has_value())
            << decode_case.text;
    }
}

TEST(Base64, DecodesStrictlyAndAcceptsStrayPaddingAfterAGroup) {
    struct Case {
        const char* text;
        std::string bytes;
    };
    // decode is looser than decode_canonical: one or two '=' after a complete group of four are
    // ignored, so "YWJj==" still gives "abc".
    const std::vector<Case> cases = {
        {"", ""},
        {"YWJj", "abc"},
        {"YWI=", "ab"},
        {"YQ==", "a"},
        {"YWJj=", "abc"},
        {"YWJj==", "abc"},
        {"AP/+gA==", std::string("\0\xff\xfe\x80", 4)},
    };
    for (const Case& decode_case : cases) {
        EXPECT_EQ(tamrel_base_64::decode(decode_case.text), decode_case.bytes) << decode_case.text;
    }
}

TEST(Base64, RefusesWithExactMessages) {
    const std::string only_base64 = "Only base64 data is allowed";
    struct Case {
        const char* text;
        std::string message;
    };
    // Each text breaks one rule and expects that rule's message. A data count one more than a
    // multiple of four states the count: "YWJjY" has 5, and "Y=" counts only its 1 data character.
    const std::vector<Case> cases = {
        {"=YWJj", "Leading padding not allowed"},
        {"YW", "Incorrect padding"},
        {"YWJ", "Incorrect padding"},
        {"YW=", "Incorrect padding"},
        {"YW==Y", "Excess data after padding"},
        {"YWI=Y", "Excess data after padding"},
        {"YW=J", "Discontinuous padding not allowed"},
        {"YWJj=Y", "Discontinuous padding not allowed"},
        {"YW Jj", only_base64},
        {"YWJj\n", only_base64},
        {"YW-j", only_base64},
        {"YW_j", only_base64},
        {"YW\xc3\xa9j", only_base64},
        {"Y", "Invalid base64-encoded string: number of data characters (1) cannot be 1 more than a multiple of 4"},
        {"Y=", "Invalid base64-encoded string: number of data characters (1) cannot be 1 more than a multiple of 4"},
        {"YWJjY", "Invalid base64-encoded string: number of data characters (5) cannot be 1 more than a multiple of 4"},
        {"YWJjYWJjY",
         "Invalid base64-encoded string: number of data characters (9) cannot be 1 more than a multiple of 4"},
    };
    for (const Case& refused : cases) {
        try {
            (void)tamrel_base_64::decode(refused.text);
            // Reached only if decode returned, which counts as a failure; any other exception type
            // escapes the catch and fails the test.
            ADD_FAILURE() << refused.text << ": decoded";
        } catch (const tamrel_base_64::Base64DecodeError& error) {
            EXPECT_EQ(error.what(), refused.message) << refused.text;
        }
    }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
    std::string bytes;
    for (int length = 0; length < 300; ++length) {
        // decode with no variant must invert encode with no variant for every length.
        EXPECT_EQ(tamrel_base_64::decode(tamrel_base_64::encode(bytes)), bytes);
        for (const Variant variant : {Variant::standard, Variant::url_unpadded}) {
            const std::string text = tamrel_base_64::encode(bytes, variant);
            EXPECT_EQ(tamrel_base_64::decode_canonical(text, variant), bytes) << text;
            EXPECT_TRUE(tamrel_base_64::is_canonical(text, variant)) << text;
        }
        // 37 is odd, so lengths 0 to 255 append every byte value exactly once.
        bytes += static_cast<char>(length * 37 + 11);
    }
}

TEST(Hex, LowerCaseOutAndEitherCaseIn) {
    // Output uses lowercase, two digits per byte, and empty input gives empty text.
    EXPECT_EQ(tamrelsafe::to_hex(std::string("\x00\xab\xcd\xff", 4)), "00abcdff");
    EXPECT_EQ(tamrelsafe::to_hex(""), "");
    struct Case {
        const char* text;
        std::optional<std::string> bytes;
    };
    // Either case decodes. An odd length, a non-hex character or any separator gives nullopt, and
    // empty text gives empty bytes.
    const std::vector<Case> cases = {
        {"abcd", std::string("\xab\xcd")},
        {"ABCD", std::string("\xab\xcd")},
        {"", std::string()},
        {"abc", std::nullopt},
        {"zz", std::nullopt},
        {"ab d", std::nullopt},
        {"ab:cd", std::nullopt},
        {"0g", std::nullopt},
    };
    for (const Case& hex_case : cases) {
        EXPECT_EQ(tamrelsafe::from_hex(hex_case.text), hex_case.bytes) << hex_case.text;
    }
}

}  // namespace
