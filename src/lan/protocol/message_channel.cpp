/*
 * Moves whole messages over a Connection: send_message hands seal_records a writer that puts each
 * sealed record on the connection, and receive_message reads record-sized chunks into one
 * FrameReader until open_frame reports a complete message or a broken channel. receive_in_session
 * turns those outcomes into a Message or a SessionResult, logging and closing on failure, and
 * report_malformed logs and closes for a message the caller rejects.
 */
#include "lan/protocol/message_channel.hpp"

namespace tamrelsafe::lan {

bool send_message(Connection& connection, tamrel_lan::CipherState& send, std::uint8_t kind, std::string_view payload,
                  std::int64_t deadline) {
    // Each record goes out as soon as it is sealed: the peer opens one while the next is sealed.
    return tamrel_lan::seal_records(send, kind, payload,
                                    [&](std::string_view record) { return connection.write(record, deadline); });
}

ReceivedMessage receive_message(Connection& connection, tamrel_lan::CipherState& receive, std::int64_t deadline) {
    // A fresh reader on each call: no framing state carries over, so one call must see a message
    // from its first record to its last.
    tamrel_lan::FrameReader reader;
    for (;;) {
        auto record = connection.read(tamrel_lan::kRecordBytes, deadline);
        // A failed or timed-out read returns the default ReceivedMessage, whose status is nothing.
        if (!record) return {};
        switch (tamrel_lan::open_frame(reader, receive, *record)) {
            case tamrel_lan::FrameResult::more_needed:
                continue;
            case tamrel_lan::FrameResult::complete: {
                auto message = tamrel_lan::take_message(reader);
                return {ReceiveStatus::message, message.kind, std::move(message.payload)};
            }
            case tamrel_lan::FrameResult::broken:
                return {ReceiveStatus::channel_broken, 0, {}};
        }
    }
}

SessionReceive receive_in_session(Connection& connection, tamrel_lan::CipherState& receive,
                                  const std::int64_t& deadline, SessionControl& control, const std::string& peer_id) {
    auto received = receive_message(connection, receive, deadline);
    if (received.status == ReceiveStatus::message) {
        return {tamrel_lan::Message{received.kind, std::move(received.payload)}};
    }
    if (received.status == ReceiveStatus::channel_broken) {
        control.log(peer_id, "session_decryption_failure", true);
        connection.close();
        return {std::nullopt, SessionResult::refused};
    }
    connection.close();
    return {std::nullopt, SessionResult::ended};
}

void report_malformed(SessionControl& control, const std::string& peer_id, Connection& connection) {
    control.log(peer_id, "session_malformed", true);
    connection.close();
}

}  // namespace tamrelsafe::lan
