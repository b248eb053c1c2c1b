/*
 * Tests the fixed-size session payloads and the small helpers of the session protocol. Time labels
 * from tai64n must sort as bytes in the same order as their times. SessionOpen and the session
 * reply must read back what they wrote and refuse any change outside their fields, and Hello must
 * keep its name within a length and character rule. The short codes, uuid text, windows and
 * pairing codes have their edge cases checked last.
 */
#include "lan/protocol/session_messages.hpp"

#include <gtest/gtest.h>
#include <random>

namespace tamrel_lan {
namespace {

// Each int is cast to char, so values from 0x80 to 0xFF give the matching byte.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int value : values) out += static_cast<char>(value);
    return out;
}

TEST(Tai64n, LabelsAreBigEndianAndOrderedLikeTheirTimes) {
    EXPECT_EQ(tai64n(0), bytes({0x40, 0, 0, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0}));
    EXPECT_EQ(tai64n(-1), bytes({0x40, 0, 0, 0, 0, 0, 0, 0x09, 0x3B, 0x9A, 0xC9, 0xFF}));
    EXPECT_EQ(tai64n(1'500'000'001), bytes({0x40, 0, 0, 0, 0, 0, 0, 0x0B, 0x1D, 0xCD, 0x65, 0x01}));
    std::mt19937_64 random(7);
    for (int i = 0; i < 2000; ++i) {
        // Dividing by 4 keeps a well inside the int64 range, so adding up to about 2 billion for b
        // cannot overflow.
        auto a = static_cast<std::int64_t>(random()) / 4;
        // b falls anywhere from 1 billion below a to just under 2 billion above it, so both
        // orders, and times close together, are tried.
        auto b = a + static_cast<std::int64_t>(random() % 3'000'000'000) - 1'000'000'000;
        // Labels compare as plain strings, so byte order must agree with time order.
        EXPECT_EQ(a < b, tai64n(a) < tai64n(b)) << a << " " << b;
    }
}

TEST(SessionPayloads, OpenAndReplyRoundTripAndRefuseDeviations) {
    std::string label = tai64n(1'700'000'000'123'456'789);
    for (std::string salt : {std::string(16, '\x05'), std::string(16, '\x05') + '\x01'}) {
        SessionOpen open{label, salt};
        std::string payload = open.to_bytes();
        ASSERT_EQ(payload.size(), kSessionPayloadBytes);
        // Byte 28 follows the 12-byte label and 16 salt bytes. It holds 1 when the salt has a 17th
        // byte of 1, and 0 otherwise.
        EXPECT_EQ(payload[28], salt.size() == 17 ? '\x01' : '\0');
        auto read = SessionOpen::from_bytes(payload);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->time, label);
        EXPECT_EQ(read->salt, salt);
        // Every byte from 29 to 63 must be zero; a 1 in any of them makes the payload refused.
        for (std::size_t i = 29; i < 64; ++i) {
            std::string altered = payload;
            altered[i] = 1;
            EXPECT_FALSE(SessionOpen::from_bytes(altered)) << i;
        }
        // One byte too many, or one too few, is refused.
        EXPECT_FALSE(SessionOpen::from_bytes(payload + '\0'));
        EXPECT_FALSE(SessionOpen::from_bytes(payload.substr(0, 63)));
    }
    std::string reply = session_reply_bytes(label);
    EXPECT_EQ(session_reply_time(reply), std::optional<std::string>(label));
    // The reply carries only the 12-byte label, and every byte after it must be zero.
    for (std::size_t i = 12; i < 64; ++i) {
        std::string altered = reply;
        altered[i] = 1;
        EXPECT_FALSE(session_reply_time(altered)) << i;
    }
    EXPECT_FALSE(session_reply_time(reply.substr(1)));
}

TEST(SessionPayloads, HelloNamesMustBeClean) {
    Hello hello{std::string(16, 'i'), std::string(16, 'd'), 2, "Kitchen laptop"};
    auto read = Hello::from_bytes(hello.to_bytes());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->device_id, hello.device_id);
    EXPECT_EQ(read->digest, hello.digest);
    EXPECT_EQ(read->platform, 2);
    EXPECT_EQ(read->name, "Kitchen laptop");

    // Builds a Hello payload by hand, so a test can write fields the writer never would: 16 bytes
    // of id, 16 of digest, a platform byte, a length byte, then the name.
    auto with_name = [](std::string_view name, int platform = 1) {
        std::string out = std::string(16, 'i') + std::string(16, 'd');
        out += static_cast<char>(platform);
        out += static_cast<char>(name.size());
        out += name;
        return out;
    };
    // 100 bytes is the longest name that is read, and an empty name is allowed.
    EXPECT_TRUE(Hello::from_bytes(with_name(std::string(100, 'n'))));
    EXPECT_TRUE(Hello::from_bytes(with_name("")));
    struct Case {
        const char* what;
        std::string payload;
    } refused[] = {
        {"L = 101", with_name(std::string(101, 'n'))},
        {"one byte short", with_name("name").substr(0, 37)},
        {"one byte more", with_name("name") + "x"},
        {"trailing space", with_name("name ")},
        {"control character", with_name("na\x01me")},
        {"invalid UTF-8", with_name("na\xC0\xAFme")},
        {"platform 0", with_name("name", 0)},
        {"platform 4", with_name("name", 4)},
        {"shorter than the header", std::string(33, '\0')},
    };
    // Each refused case must read as nothing, not as a trimmed or repaired Hello.
    for (const auto& test : refused) EXPECT_FALSE(Hello::from_bytes(test.payload)) << test.what;

    Hello long_name{std::string(16, 'i'), std::string(16, 'd'), 2, std::string(150, 'q')};
    auto sent = long_name.to_bytes();
    // The writer cuts a 150-byte name to 100, so 34 header bytes plus 100 give 134, and the length
    // byte at index 33 reads 100.
    EXPECT_EQ(sent.size(), 134u);
    EXPECT_EQ(static_cast<unsigned char>(sent[33]), 100);
}

TEST(SessionPayloads, DigestAndByteMessages) {
    EXPECT_EQ(read_digest(digest_message(std::string(16, 'x'))), std::optional<std::string>(std::string(16, 'x')));
    EXPECT_FALSE(read_digest(std::string(15, 'x')));
    EXPECT_FALSE(read_digest(std::string(17, 'x')));
    EXPECT_EQ(byte_message(kRefusalByte), std::string(1, '\x02'));
}

TEST(SmallCodes, ShortCodeUuidAndWindows) {
    // short_code uses only the first three bytes, so extra bytes do not change it and two bytes
    // give empty text.
    EXPECT_EQ(short_code(bytes({0x08, 0x42, 0x10})), "1111");
    EXPECT_EQ(short_code(bytes({0xFF, 0xFF, 0xFF})), "ZZZZ");
    EXPECT_EQ(short_code(bytes({0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13})), "ZZZZ");
    EXPECT_EQ(short_code(bytes({0xFF, 0xFF})), "");

    const std::string text = "0123abcd-4567-89ef-0a1b-2c3d4e5f6a7b";
    auto decoded = uuid_bytes(text);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->size(), 16u);
    EXPECT_EQ(uuid_text(*decoded), text);
    // These are refused: upper-case hex, braces, one digit short, one digit extra, a moved hyphen
    // and a letter that is not hex.
    for (const char* bad : {"0123ABCD-4567-89ef-0a1b-2c3d4e5f6a7b", "{0123abcd-4567-89ef-0a1b-2c3d4e5f6a7}",
                            "0123abcd-4567-89ef-0a1b-2c3d4e5f6a7", "0123abcd-4567-89ef-0a1b-2c3d4e5f6a7bb",
                            "0123abcd4-567-89ef-0a1b-2c3d4e5f6a7b", "0123abcd-4567-89ef-0a1b-2c3d4e5f6a7g"}) {
        EXPECT_FALSE(uuid_bytes(bad)) << bad;
    }
    // A 15-byte input gives empty text rather than a partial uuid.
    EXPECT_EQ(uuid_text(std::string(15, 'x')), "");

    // The window changes between 599 and 600, so window 1 begins at 600.
    EXPECT_EQ(window_of(599), 0u);
    EXPECT_EQ(window_of(600), 1u);
}

TEST(SmallCodes, PairingCodesAreSixDigitsComparedWhole) {
    bool saw_leading_zero = false;
    for (int i = 0; i < 200; ++i) {
        std::string code = pairing_code();
        ASSERT_EQ(code.size(), 6u);
        for (char c : code) ASSERT_TRUE(c >= '0' && c <= '9') << code;
        saw_leading_zero = saw_leading_zero || code[0] == '0';
    }
    EXPECT_TRUE(saw_leading_zero) << "codes below 100000 keep their leading zeros";
    EXPECT_TRUE(codes_equal("004217", "004217"));
    EXPECT_FALSE(codes_equal("004218", "004217"));
    // A code that is a prefix of another, or one with an extra digit, is not equal, so length
    // counts in the comparison.
    EXPECT_FALSE(codes_equal("00421", "004217"));
    EXPECT_FALSE(codes_equal("0042170", "004217"));
    EXPECT_EQ(new_onboarding_id().size(), 16u);
    // Two draws of 16 random bytes are expected to differ.
    EXPECT_NE(random_bytes(16), random_bytes(16));
    EXPECT_TRUE(valid_platform(1) && valid_platform(3));
    // Platforms 1 to 3 are valid, which matches the Hello cases that refuse platforms 0 and 4.
    EXPECT_FALSE(valid_platform(0) || valid_platform(4));
}

}  // namespace
}  // namespace tamrel_lan
