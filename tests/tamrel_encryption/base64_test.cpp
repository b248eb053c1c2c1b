#include "base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(Base64, EncodesWithPadding) {
    struct Case {
        std::string bytes;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {std::string("\0\xff\xfe\x80", 4), "AP/+gA=="},
    };
    for (const Case& encode_case : cases) {
        EXPECT_EQ(tamrel_base_64::encode(encode_case.bytes), encode_case.text);
        EXPECT_EQ(tamrelsafe::to_base64(encode_case.bytes), encode_case.text);
    }
}

TEST(Base64, DecodesStrictlyAndAcceptsStrayPaddingAfterAGroup) {
    struct Case {
        const char* text;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"", ""},         {"YWJj", "abc"}, {"YWI=", "ab"},  {"YQ==", "a"},
        {"YWJj=", "abc"}, {"YWJj==", "abc"}, {"AP/+gA==", std::string("\0\xff\xfe\x80", 4)},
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
            ADD_FAILURE() << refused.text << ": decoded";
        } catch (const tamrel_base_64::Base64DecodeError& error) {
            EXPECT_EQ(error.what(), refused.message) << refused.text;
        }
    }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
    std::string bytes;
    for (int length = 0; length < 300; ++length) {
        EXPECT_EQ(tamrel_base_64::decode(tamrel_base_64::encode(bytes)), bytes);
        bytes += static_cast<char>(length * 37 + 11);
    }
}

TEST(Hex, LowerCaseOutAndEitherCaseIn) {
    EXPECT_EQ(tamrelsafe::to_hex(std::string("\x00\xab\xcd\xff", 4)), "00abcdff");
    EXPECT_EQ(tamrelsafe::to_hex(""), "");
    struct Case {
        const char* text;
        std::optional<std::string> bytes;
    };
    const std::vector<Case> cases = {
        {"abcd", std::string("\xab\xcd")}, {"ABCD", std::string("\xab\xcd")}, {"", std::string()},
        {"abc", std::nullopt},            {"zz", std::nullopt},              {"ab d", std::nullopt},
        {"ab:cd", std::nullopt},          {"0g", std::nullopt},
    };
    for (const Case& hex_case : cases) {
        EXPECT_EQ(tamrelsafe::from_hex(hex_case.text), hex_case.bytes) << hex_case.text;
    }
}

}  // namespace
