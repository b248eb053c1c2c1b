/*
 * Checks the message layer over loopback TCP. send_message seals a kind byte and a payload under a
 * CipherState and writes the records, and receive_message reads and opens them into a result whose
 * status is message, nothing or channel_broken. Each case builds a fresh Channel whose two cipher
 * states start from the same secret, so what the client's send state seals, the server's receive
 * state opens. The later cases drive receive_in_session and report_malformed, which turn the same
 * outcomes into SessionResult values and events logged on a FakeSessionControl.
 */
#include "lan/protocol/message_channel.hpp"

#include "loopback.hpp"
#include "session_double.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace tamrelsafe::lan {
namespace {

using test_support::in_ms;
using test_support::LoggedEvent;

// Both ends of one direction of a channel over loopback TCP.
struct Channel {
    test_support::LoopbackPair pair;
    // Both states come from the same 32-byte secret and start at the same nonce, so they stay in
    // step only while every sealed record is read in order.
    tamrel_lan::CipherState send{tamrel_lan::Secret(std::string(32, '\x17'))};
    tamrel_lan::CipherState receive{tamrel_lan::Secret(std::string(32, '\x17'))};
};

TEST(MessageChannel, EmptyAndLargestMessagesCross) {
    Channel channel;
    ASSERT_TRUE(channel.pair.connected());
    // An empty payload is still a full message, and its kind must come back unchanged.
    ASSERT_TRUE(send_message(*channel.pair.client, channel.send, 4, "", in_ms(2000)));
    auto received = receive_message(*channel.pair.server, channel.receive, in_ms(2000));
    EXPECT_EQ(received.status, ReceiveStatus::message);
    EXPECT_EQ(received.kind, 4);
    EXPECT_EQ(received.payload, "");

    std::string largest(tamrel_lan::kMaximumPayloadBytes, '\0');
    // Marks every 4096th byte with its block number truncated to a char (i = 8192 gives 2), so a
    // lost, repeated or reordered stretch makes the comparison fail.
    for (std::size_t i = 0; i < largest.size(); i += 4096) largest[i] = static_cast<char>(i >> 12);
    bool sent = false;
    // The sender runs on its own thread because a payload this large cannot sit in the socket
    // buffers. A single thread would block in the write, waiting for a reader that never runs.
    std::thread sender([&] { sent = send_message(*channel.pair.client, channel.send, 3, largest, in_ms(30000)); });
    received = receive_message(*channel.pair.server, channel.receive, in_ms(30000));
    sender.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(received.status, ReceiveStatus::message);
    EXPECT_TRUE(received.payload == largest);
    // One nonce step for the empty message plus 1345 for the largest one; the nonce is the count
    // of what the send state has sealed so far.
    EXPECT_EQ(channel.send.nonce(), 1u + 1345u);

    // One byte over kMaximumPayloadBytes must be refused before anything is sealed or written.
    largest.push_back('!');
    auto nonce = channel.send.nonce();
    EXPECT_FALSE(send_message(*channel.pair.client, channel.send, 3, largest, in_ms(2000)));
    // An unchanged nonce shows that no record was sealed for the refused payload, so the two
    // states are still in step.
    EXPECT_EQ(channel.send.nonce(), nonce);
    EXPECT_FALSE(channel.pair.server->has_data()) << "nothing was written";
}

TEST(MessageChannel, EndedStreamIsNothingAndAlteredRecordIsBroken) {
    {
        Channel channel;
        ASSERT_TRUE(channel.pair.connected());
        // A 40000-byte payload spans several records, and only the first is written before the
        // close, so the stream ends partway through a message.
        auto records = *tamrel_lan::seal_message(channel.send, 3, std::string(40000, 'a'));
        ASSERT_TRUE(channel.pair.client->write(records[0], in_ms(1000)));
        channel.pair.client->close();
        EXPECT_EQ(receive_message(*channel.pair.server, channel.receive, in_ms(2000)).status, ReceiveStatus::nothing)
            << "peer gone in the middle of a message";
    }
    {
        Channel channel;
        ASSERT_TRUE(channel.pair.connected());
        auto records = *tamrel_lan::seal_message(channel.send, 3, "abc");
        // Flips one bit inside the first sealed record, so opening it fails authentication.
        records[0][7] ^= 0x20;
        ASSERT_TRUE(channel.pair.client->write(records[0], in_ms(1000)));
        auto received = receive_message(*channel.pair.server, channel.receive, in_ms(2000));
        EXPECT_EQ(received.status, ReceiveStatus::channel_broken);
        // A broken channel reports kind 0 rather than whatever the damaged record claimed.
        EXPECT_EQ(received.kind, 0);
    }
    {
        Channel channel;
        ASSERT_TRUE(channel.pair.connected());
        auto records = *tamrel_lan::seal_message(channel.send, 3, std::string(40000, 'a'));
        ASSERT_TRUE(channel.pair.client->write(records[0], in_ms(1000)));
        // The deadline is 200 ms, but only the first of several records ever arrives.
        auto started = monotonic_now_ns();
        EXPECT_EQ(receive_message(*channel.pair.server, channel.receive, in_ms(200)).status, ReceiveStatus::nothing)
            << "deadline passed while the message was still arriving";
        // The call must give up at its deadline; three seconds is a loose bound that still catches
        // a receive that waited for data forever.
        EXPECT_LT(monotonic_now_ns() - started, 3000 * test_support::kMillisecond);
    }
}

TEST(MessageChannel, SessionReceiveTurnsFailuresIntoResults) {
    {
        Channel channel;
        ASSERT_TRUE(channel.pair.connected());
        test_support::FakeSessionControl control;
        // The peer closes before sending anything, so the session receive sees a clean end of
        // stream.
        channel.pair.client->close();
        std::int64_t deadline = in_ms(2000);
        auto result = receive_in_session(*channel.pair.server, channel.receive, deadline, control, "peer");
        EXPECT_FALSE(result.message);
        EXPECT_EQ(result.result, SessionResult::ended);
        EXPECT_TRUE(control.events.empty());
        // A plain end is not an incident, so no event is logged, but the server end must still be
        // closed.
        EXPECT_TRUE(channel.pair.server->peer_gone()) << "closed";
    }
    {
        Channel channel;
        ASSERT_TRUE(channel.pair.connected());
        test_support::FakeSessionControl control;
        // One record-sized block of 'x' bytes cannot open under the receive state.
        ASSERT_TRUE(channel.pair.client->write(std::string(tamrel_lan::kRecordBytes, 'x'), in_ms(1000)));
        std::int64_t deadline = in_ms(2000);
        auto result = receive_in_session(*channel.pair.server, channel.receive, deadline, control, "peer");
        EXPECT_EQ(result.result, SessionResult::refused);
        // A record that fails to open becomes refused, and one session_decryption_failure event
        // marked as an incident names the peer.
        EXPECT_EQ(control.events, (std::vector<LoggedEvent>{{"peer", "session_decryption_failure", true}}));
    }
    {
        Channel channel;
        ASSERT_TRUE(channel.pair.connected());
        test_support::FakeSessionControl control;
        ASSERT_TRUE(send_message(*channel.pair.client, channel.send, 1, "hello", in_ms(1000)));
        std::int64_t deadline = in_ms(2000);
        auto result = receive_in_session(*channel.pair.server, channel.receive, deadline, control, "peer");
        ASSERT_TRUE(result.message);
        EXPECT_EQ(result.message->kind, 1);
        EXPECT_EQ(result.message->payload, "hello");
        // A well-formed message whose content the caller rejects is reported through
        // report_malformed, which logs an incident and closes the connection.
        report_malformed(control, "peer", *channel.pair.server);
        EXPECT_EQ(control.events, (std::vector<LoggedEvent>{{"peer", "session_malformed", true}}));
        EXPECT_TRUE(channel.pair.server->peer_gone());
    }
}

}  // namespace
}  // namespace tamrelsafe::lan
