/*
 * Tests the byte layouts of the pairing messages. Each reader is given valid bytes and bytes with
 * one altered position, and must return the decoded fields or refuse. The hellos' padded name
 * field is covered, then the fixed-size messages, then a table of malformed inputs that must all
 * read as empty. The last test checks that the confirmations, the rekey and the CPace session id
 * change whenever any of their inputs changes.
 */
#include "lan/protocol/pairing_messages.hpp"

#include "lan/protocol/session_messages.hpp"

#include <gtest/gtest.h>

namespace tamrel_lan {
namespace {

// Takes the bytes by value and returns the altered copy, so one valid payload can be corrupted at
// many positions without being rebuilt.
std::string with_byte(std::string bytes, std::size_t index, char value) {
    bytes[index] = value;
    return bytes;
}

TEST(PairingMessages, HellosCarryACleanNameField) {
    // A 100-character name is used so that the name ends well inside the payload, leaving trailing
    // positions that must stay zero.
    ListenerHello listener{2, std::string(100, 'L')};
    auto payload = listener.to_bytes();
    ASSERT_EQ(payload.size(), kHelloPayloadBytes);
    auto read = ListenerHello::from_bytes(payload);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->name, listener.name);
    // Every position from 102 to 127 is set to 1 in turn, and each result must be refused. A stray
    // non-zero byte past the name is never ignored.
    for (std::size_t i = 102; i < 128; ++i) EXPECT_FALSE(ListenerHello::from_bytes(with_byte(payload, i, 1))) << i;

    // The field holds "abcde" followed by zero padding. Byte 7 lies inside that padding, so
    // writing 'x' there must make the read fail.
    std::string field = name_field("abcde");
    EXPECT_EQ(read_name_field(field), std::optional<std::string>("abcde"));
    EXPECT_FALSE(read_name_field(with_byte(field, 7, 'x'))) << "byte after the name";
    // An all-zero field is accepted and reads as the empty name, not as a missing one.
    EXPECT_EQ(read_name_field(std::string(kNameFieldBytes, '\0')), std::optional<std::string>(""));
    // This field has no zero byte at all, and it is refused.
    EXPECT_FALSE(read_name_field(with_byte(std::string(kNameFieldBytes, 'a'), 0, 101)));
    EXPECT_FALSE(read_name_field(with_byte(name_field("abcde"), 5, ' '))) << "trailing blank";

    JoinerHello joiner{std::string(16, '\x33'), 3, "Phone"};
    payload = joiner.to_bytes();
    auto joined = JoinerHello::from_bytes(payload);
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->device_id, joiner.device_id);
    EXPECT_EQ(joined->platform, 3);
    EXPECT_EQ(joined->name, "Phone");
    // Corrupting one padding position of the joiner hello is refused, as it is for the listener
    // hello.
    EXPECT_FALSE(JoinerHello::from_bytes(with_byte(payload, 118, 1)));
    // Byte 16 is the first byte after the 16-byte device id. Writing zero there is refused.
    EXPECT_FALSE(JoinerHello::from_bytes(with_byte(payload, 16, 0)));
    EXPECT_FALSE(ListenerHello::from_bytes(with_byte(listener.to_bytes(), 0, 4)));
    // Dropping the first byte leaves a payload one byte short, and it is refused instead of being
    // read shifted.
    EXPECT_FALSE(JoinerHello::from_bytes(payload.substr(1)));
}

TEST(PairingMessages, FixedLayoutsRoundTrip) {
    std::string value(32, '\x5A');
    // The 17-byte salt ends in 2 and reads back at its full length. A salt ending in 0 is refused
    // in the table below.
    auto accept = Accept::from_bytes(Accept{std::string(16, 's') + '\x02', value}.to_bytes());
    ASSERT_TRUE(accept);
    EXPECT_EQ(accept->salt.size(), 17u);
    EXPECT_EQ(accept->ya, value);
    auto pass = Pass::from_bytes(Pass{2, value, std::string(32, 'c')}.to_bytes());
    ASSERT_TRUE(pass);
    EXPECT_EQ(pass->attempt, 2);
    EXPECT_EQ(pass->confirmation, std::string(32, 'c'));
    auto result = PassResult::from_bytes(PassResult{true, value}.to_bytes());
    ASSERT_TRUE(result && result->accepted);
    // A refusal also round-trips: the reader accepts the bytes and reports accepted as false.
    EXPECT_FALSE(PassResult::from_bytes(PassResult{false, value}.to_bytes())->accepted);
    auto attempt = CodeAttempt::from_bytes(CodeAttempt{1, "000000"}.to_bytes());
    ASSERT_TRUE(attempt);
    EXPECT_EQ(attempt->code, "000000");
    // Only the status and tries pairs listed here are read back. {4,0}, {1,4} and {0,1} are
    // refused in the table below.
    for (auto [status, tries] : {std::pair{3, 0}, std::pair{1, 3}, std::pair{2, 3}}) {
        auto code_result = CodeResult::from_bytes(
            CodeResult{static_cast<CodeStatus>(status), static_cast<std::uint8_t>(tries)}.to_bytes());
        ASSERT_TRUE(code_result) << status << "/" << tries;
        EXPECT_EQ(static_cast<int>(code_result->status), status);
        EXPECT_EQ(code_result->tries, tries);
    }
    auto welcome = Welcome::from_bytes(Welcome{47000, "[]"}.to_bytes());
    ASSERT_TRUE(welcome);
    EXPECT_EQ(welcome->port, 47000);
    EXPECT_EQ(welcome->roster, "[]");
    Ack none{std::string(16, 'd'), ""};
    // An empty online device is written as 16 zero bytes after the 16-byte device id. It reads
    // back as "" rather than as sixteen NULs.
    EXPECT_EQ(none.to_bytes().substr(16), std::string(16, '\0'));
    auto ack = Ack::from_bytes(none.to_bytes());
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->online_device, "");
    EXPECT_EQ(Ack::from_bytes(Ack{std::string(16, 'd'), std::string(16, 'o')}.to_bytes())->online_device,
              std::string(16, 'o'));
    // Reason 4 round-trips, while reasons 0 and 5 and a 2-byte message are refused below.
    EXPECT_EQ(read_abort_reason(byte_message(4)), std::optional<std::uint8_t>(4));
}

TEST(PairingMessages, ReadersRefuseEveryDeviation) {
    std::string value(32, '\x5A');
    // Every reader runs while the table is built, and only whether it produced a value is kept.
    // Each entry differs from a valid message by one length, range or character rule.
    struct Case {
        const char* what;
        bool read;
    } cases[] = {
        {"Accept, 17-byte salt ending in 0", bool(Accept::from_bytes(std::string(16, 's') + '\0' + value))},
        {"Accept of 47 bytes", bool(Accept::from_bytes(std::string(47, 's')))},
        {"Accept of 50 bytes", bool(Accept::from_bytes(std::string(50, 's')))},
        {"Pass, attempt 0", bool(Pass::from_bytes(Pass{0, value, value}.to_bytes()))},
        {"Pass of 64 bytes", bool(Pass::from_bytes(std::string(64, '\x01')))},
        {"PassResult byte 0", bool(PassResult::from_bytes('\0' + value))},
        {"PassResult byte 3", bool(PassResult::from_bytes('\x03' + value))},
        {"PassResult of 34 bytes", bool(PassResult::from_bytes('\x02' + value + 'x'))},
        {"CodeAttempt 12345a", bool(CodeAttempt::from_bytes(CodeAttempt{1, "12345a"}.to_bytes()))},
        {"CodeAttempt 12.345", bool(CodeAttempt::from_bytes(CodeAttempt{1, "12.345"}.to_bytes()))},
        {"CodeAttempt +12345", bool(CodeAttempt::from_bytes(CodeAttempt{1, "+12345"}.to_bytes()))},
        {"CodeAttempt, attempt 0", bool(CodeAttempt::from_bytes(CodeAttempt{0, "123456"}.to_bytes()))},
        {"CodeAttempt of 5 digits", bool(CodeAttempt::from_bytes(CodeAttempt{1, "12345"}.to_bytes()))},
        {"CodeResult {4, 0}", bool(CodeResult::from_bytes(std::string("\x04\x00", 2)))},
        {"CodeResult {1, 4}", bool(CodeResult::from_bytes(std::string("\x01\x04", 2)))},
        {"CodeResult {0, 1}", bool(CodeResult::from_bytes(std::string("\x00\x01", 2)))},
        {"Welcome of 2 bytes", bool(Welcome::from_bytes(std::string("\x01\x02", 2)))},
        {"Welcome with port 0", bool(Welcome::from_bytes(std::string("\x00\x00[]", 4)))},
        {"Ack of 31 bytes", bool(Ack::from_bytes(std::string(31, 'a')))},
        {"abort reason 0", bool(read_abort_reason(byte_message(0)))},
        {"abort reason 5", bool(read_abort_reason(byte_message(5)))},
        {"abort of 2 bytes", bool(read_abort_reason("\x01\x01"))},
    };
    // The label is streamed into the failure message, so a failing line names the exact deviation.
    for (const auto& test : cases) EXPECT_FALSE(test.read) << test.what;
}

TEST(PairingMessages, ConfirmationsAndRekeyBindToTheirInputs) {
    std::string isk(64, '\x11');
    std::string hash(64, '\x22');
    // The same key and hash are used for both sides, so any difference between the two results
    // comes from PairingSide alone.
    Secret joiner = confirmation(isk, hash, PairingSide::joiner);
    Secret listener = confirmation(isk, hash, PairingSide::listener);
    EXPECT_EQ(joiner.size(), kConfirmationBytes);
    EXPECT_NE(joiner.view(), listener.view());
    std::string other_hash = hash;
    // Flipping a single bit in the hash, and at 124 in the last key byte, must each change the
    // confirmation.
    other_hash[5] ^= 1;
    std::string other_isk = isk;
    other_isk[63] ^= 1;
    EXPECT_NE(confirmation(isk, other_hash, PairingSide::joiner).view(), joiner.view());
    EXPECT_NE(confirmation(other_isk, hash, PairingSide::listener).view(), listener.view());

    CipherState old_sender(Secret(std::string(32, '\x44')));
    CipherState joiner_to_listener(Secret(std::string(32, '\x44')));
    CipherState listener_to_joiner(Secret(std::string(32, '\x44')));
    (void)joiner_to_listener.encrypt_with_ad({}, "advance the counter");
    // Before this rekey, one message was encrypted with this state to move its nonce off zero.
    // That makes the reset to 0 checked at 135 meaningful.
    rekey_after_challenge(joiner_to_listener, isk, PairingDirection::joiner_to_listener);
    rekey_after_challenge(listener_to_joiner, isk, PairingDirection::listener_to_joiner);
    // Both states started from the same key, so the two directions derive different keys after the
    // rekey.
    EXPECT_NE(joiner_to_listener.key().view(), listener_to_joiner.key().view());
    EXPECT_EQ(joiner_to_listener.nonce(), 0u);
    EXPECT_EQ(listener_to_joiner.nonce(), 0u);
    auto sealed = old_sender.encrypt_with_ad({}, "under the old key");
    // A message sealed with the original key fails to open after the rekey.
    EXPECT_FALSE(joiner_to_listener.decrypt_with_ad({}, *sealed));

    std::string first = cpace_sid(hash, 1);
    std::string second = cpace_sid(hash, 2);
    EXPECT_EQ(first.size(), 65u);
    // Changing the attempt number leaves the first 64 bytes equal and changes only the final byte
    // of the 65-byte id.
    EXPECT_EQ(first.substr(0, 64), second.substr(0, 64));
    EXPECT_NE(first.back(), second.back());
}

}  // namespace
}  // namespace tamrel_lan
