// Reading a message of many records releases no block that still holds its decrypted bytes:
// not while its payload grows, not when the message breaks off or is left unfinished.
#include "lan/protocol/frames.hpp"

#include <gtest/gtest.h>

#include "../../support/marked_frees_allocator.hpp"
#include "wiped_string.hpp"

namespace tamrel_lan {
namespace {

std::vector<std::string> records_of(std::size_t payload_bytes) {
    std::string payload;
    while (payload.size() < payload_bytes) payload += marked_frees::kMarker;
    payload.resize(payload_bytes);
    CipherState send(Secret(std::string(32, '\x42')));
    std::optional<std::vector<std::string>> records = seal_message(send, 3, payload);
    EXPECT_TRUE(records);
    tamrelsafe::wipe(payload);
    return records.value_or(std::vector<std::string>{});
}

TEST(FramesWipe, NoDecryptedByteIsReleasedUnwiped) {
    // Enough records for the payload to outgrow its first storage several times.
    const std::vector<std::string> records = records_of(40 * kMaximumBodyBytes);
    ASSERT_EQ(records.size(), 40u);
    struct Case {
        const char* name;
        std::size_t records_read;
        bool damaged_next;  // a damaged record follows
    };
    const Case cases[] = {
        {"whole message, taken and wiped by its reader", records.size(), false},
        {"broken off by a damaged record", 30, true},
        {"left unfinished", 30, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const int marked = marked_frees::marked_blocks_freed_by([&] {
            CipherState receive(Secret(std::string(32, '\x42')));
            FrameReader reader;
            for (std::size_t index = 0; index < test.records_read; ++index) {
                const FrameResult expected =
                    index + 1 == records.size() ? FrameResult::complete : FrameResult::more_needed;
                EXPECT_EQ(open_frame(reader, receive, records[index]), expected);
            }
            if (test.damaged_next) {
                std::string damaged = records[test.records_read];
                damaged[100] = static_cast<char>(damaged[100] ^ 1);
                EXPECT_EQ(open_frame(reader, receive, damaged), FrameResult::broken);
            }
            if (test.records_read == records.size()) {
                Message message = take_message(reader);
                EXPECT_EQ(message.payload.size(), 40 * kMaximumBodyBytes);
                tamrelsafe::wipe(message.payload);
            }
        });
        EXPECT_EQ(marked, 0);
    }
}

}  // namespace
}  // namespace tamrel_lan
