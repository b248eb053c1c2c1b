/*
 * Tests the record layer. seal_message splits a payload into fixed-size encrypted records, each a
 * frame of kind, flags, a two-byte little-endian body length and a zero-padded body. open_frame
 * feeds records one at a time into a FrameReader until take_message yields the reassembled
 * message. Sender and receiver CipherStates share one key, and each record uses one nonce on each
 * side, so records open only in the order they were sealed. sealed_frame builds frames by hand to
 * reach layout checks that seal_message never triggers, and any refused record leaves the reader
 * broken for good.
 */
#include "lan/protocol/frames.hpp"

#include <gtest/gtest.h>

namespace tamrel_lan {
namespace {

// The two ends of one direction: the sender's and the receiver's cipher state.
struct Direction {
    // The same 32-byte key on both ends makes the sender's nth record decrypt under the receiver's
    // nth nonce.
    CipherState send{Secret(std::string(32, '\x42'))};
    CipherState receive{Secret(std::string(32, '\x42'))};
};

// A frame sealed as a sender would, with any header and body.
std::string sealed_frame(CipherState& cipher, std::uint8_t kind, std::uint8_t flags, std::size_t length,
                         std::string_view body = {}) {
    std::string frame(kFrameBytes, '\0');
    frame[0] = static_cast<char>(kind);
    frame[1] = static_cast<char>(flags);
    // The length is stored low byte first, and only its low 16 bits are kept.
    frame[2] = static_cast<char>(length & 0xFF);
    frame[3] = static_cast<char>(length >> 8);
    // The body goes right after the header; the rest of the frame stays zero, which is the padding
    // the reader checks.
    frame.replace(kFrameHeaderBytes, body.size(), body);
    return *cipher.encrypt_with_ad({}, frame);
}

std::string payload_of(std::size_t size) {
    std::string payload(size, '\0');
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 31 + 7);
    return payload;
}

TEST(Frames, EmptyPayloadIsOneRecordWithABareHeader) {
    Direction direction;
    auto records = seal_message(direction.send, 9, "");
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ((*records)[0].size(), kRecordBytes);
    // A fresh CipherState with the same key starts at nonce zero, so it can decrypt the first
    // record and expose its plaintext header: kind 9, flags 0, length 0.
    CipherState inspect(Secret(std::string(32, '\x42')));
    auto frame = inspect.decrypt_with_ad({}, (*records)[0]);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->view().substr(0, 4), std::string_view("\x09\x00\x00\x00", 4));

    FrameReader reader;
    EXPECT_EQ(open_frame(reader, direction.receive, (*records)[0]), FrameResult::complete);
    auto message = take_message(reader);
    EXPECT_EQ(message.kind, 9);
    EXPECT_EQ(message.payload, "");
}

TEST(Frames, MessagesSplitAtTheBodyLimitAndReassemble) {
    struct Case {
        std::size_t size;
        std::size_t records;
    } cases[] = {{1, 1}, {16380, 1}, {16381, 2}, {3 * 16380, 3}, {3 * 16380 + 1, 4}};
    for (const auto& test : cases) {
        Direction direction;
        std::string payload = payload_of(test.size);
        auto records = seal_message(direction.send, 3, payload);
        ASSERT_TRUE(records);
        EXPECT_EQ(records->size(), test.records) << test.size;
        EXPECT_EQ(direction.send.nonce(), test.records) << "one counter value per record";
        FrameReader reader;
        for (std::size_t i = 0; i < records->size(); ++i) {
            // Every record but the last returns more_needed.
            auto expected = i + 1 == records->size() ? FrameResult::complete : FrameResult::more_needed;
            EXPECT_EQ(open_frame(reader, direction.receive, (*records)[i]), expected) << test.size << " record " << i;
        }
        auto message = take_message(reader);
        EXPECT_EQ(message.kind, 3);
        EXPECT_EQ(message.payload, payload) << test.size;
        // Taking a message empties the reader, so a second take returns an empty payload.
        EXPECT_EQ(take_message(reader).payload, "") << "taken once";
    }
}

TEST(Frames, LargestMessageTakes1345Records) {
    Direction direction;
    std::string payload = payload_of(kMaximumPayloadBytes);
    auto records = seal_message(direction.send, 3, payload);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 1345u);
    FrameReader reader;
    for (std::size_t i = 0; i + 1 < records->size(); ++i) {
        ASSERT_EQ(open_frame(reader, direction.receive, (*records)[i]), FrameResult::more_needed);
    }
    ASSERT_EQ(open_frame(reader, direction.receive, records->back()), FrameResult::complete);
    EXPECT_EQ(take_message(reader).payload, payload);
    // 1344 full bodies of 16380 bytes make 22014720, and the last body carries 5376, for a limit
    // of 22020096 bytes.
    EXPECT_EQ(kMaximumPayloadBytes - 1344 * kMaximumBodyBytes, 5376u) << "the last body";

    payload.push_back('x');
    auto before = direction.send.nonce();
    // One byte over the limit is refused as a whole, and the unchanged nonce shows that no record
    // was sealed first.
    EXPECT_FALSE(seal_message(direction.send, 3, payload));
    EXPECT_EQ(direction.send.nonce(), before) << "nothing sealed";
}

TEST(Frames, ReorderedRepeatedOrAlteredRecordsBreakTheReaderForGood) {
    // 40000 bytes exceed two bodies (32760) but fit in three, so each case gets three records.
    auto three_records = [](Direction& direction) { return *seal_message(direction.send, 5, payload_of(40000)); };
    {
        Direction direction;
        auto records = three_records(direction);
        FrameReader reader;
        // The receiver expects the first nonce, so the second record fails to authenticate.
        EXPECT_EQ(open_frame(reader, direction.receive, records[1]), FrameResult::broken) << "out of order";
        EXPECT_EQ(open_frame(reader, direction.receive, records[0]), FrameResult::broken) << "broken stays broken";
    }
    {
        Direction direction;
        auto records = three_records(direction);
        FrameReader reader;
        EXPECT_EQ(open_frame(reader, direction.receive, records[0]), FrameResult::more_needed);
        // A repeated record is tried under the next nonce and fails.
        EXPECT_EQ(open_frame(reader, direction.receive, records[0]), FrameResult::broken) << "replayed";
    }
    {
        Direction direction;
        auto records = three_records(direction);
        records[0][100] ^= 0x01;
        FrameReader reader;
        EXPECT_EQ(open_frame(reader, direction.receive, records[0]), FrameResult::broken) << "flipped bit";
        // Restoring the flipped bit does not help, since the reader stays broken and its nonce has
        // already moved on.
        records[0][100] ^= 0x01;
        EXPECT_EQ(open_frame(reader, direction.receive, records[0]), FrameResult::broken)
            << "correct record, broken reader";
    }
    for (std::size_t length : {kRecordBytes - 1, kRecordBytes + 1, std::size_t{0}}) {
        Direction direction;
        auto records = three_records(direction);
        records[0].resize(length, '\0');
        FrameReader reader;
        EXPECT_EQ(open_frame(reader, direction.receive, records[0]), FrameResult::broken) << length;
        // A record of the wrong size is refused before any decryption, so the receiving nonce is
        // unchanged.
        EXPECT_EQ(direction.receive.nonce(), 0u) << "no decryption for a record of " << length << " bytes";
    }
}

TEST(Frames, SealedFramesThatBreakTheLayoutAreRefused) {
    struct Case {
        const char* name;
        std::uint8_t flags;
        std::size_t length;
        std::string body;
    } cases[] = {
        {"flags 0x02", 0x02, 0, ""},
        {"body length 16381", 0x00, 16381, ""},
        {"non-zero padding", 0x00, 2, std::string("ab\x01", 3)},
    };
    for (const auto& test : cases) {
        Direction direction;
        FrameReader reader;
        auto record = sealed_frame(direction.send, 1, test.flags, test.length, test.body);
        EXPECT_EQ(open_frame(reader, direction.receive, record), FrameResult::broken) << test.name;
    }
    Direction direction;
    FrameReader reader;
    // Flag 0x01 marks a record that more records follow; the next record must keep the same kind.
    EXPECT_EQ(open_frame(reader, direction.receive, sealed_frame(direction.send, 1, 0x01, 1, "a")),
              FrameResult::more_needed);
    EXPECT_EQ(open_frame(reader, direction.receive, sealed_frame(direction.send, 2, 0x00, 1, "b")), FrameResult::broken)
        << "kind changed inside a message";
}

TEST(Frames, AssembledPayloadMayNotPassTheLimit) {
    Direction direction;
    FrameReader reader;
    std::string full(kMaximumBodyBytes, 'z');
    for (int i = 0; i < 1344; ++i) {
        ASSERT_EQ(open_frame(reader, direction.receive, sealed_frame(direction.send, 3, 0x01, full.size(), full)),
                  FrameResult::more_needed);
    }
    // 1344 full bodies plus 5377 bytes is one byte over the payload limit, so the reader breaks on
    // the last record.
    std::string over(5377, 'z');
    EXPECT_EQ(open_frame(reader, direction.receive, sealed_frame(direction.send, 3, 0x00, over.size(), over)),
              FrameResult::broken);
}

}  // namespace
}  // namespace tamrel_lan
