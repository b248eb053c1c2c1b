// Whole messages over a connection: send_message seals a message into
// records and writes them, receive_message reads records until one message
// is complete. Both work against one absolute deadline (monotonic clock,
// nanoseconds). A failed send or receive leaves the channel out of step:
// the caller closes the connection.
#pragma once

#include "lan/protocol/cipher_state.hpp"
#include "lan/protocol/connection.hpp"
#include "lan/protocol/controls.hpp"
#include "lan/protocol/frames.hpp"
#include "lan/protocol/session_result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamrelsafe::lan {

enum class ReceiveStatus : int {
    message = 0,
    nothing = 1,         // deadline, end of stream or failure
    channel_broken = 2,  // a record did not open or broke the framing rules
};

struct ReceivedMessage {
    ReceiveStatus status = ReceiveStatus::nothing;
    std::uint8_t kind = 0;
    std::string payload;
};

// True when every record was written before the deadline. Nothing is
// written when the payload is too long or the cipher's counter ran out.
[[nodiscard]] bool send_message(Connection& connection, tamrel_lan::CipherState& send, std::uint8_t kind,
                                std::string_view payload, std::int64_t deadline);
[[nodiscard]] ReceivedMessage receive_message(Connection& connection, tamrel_lan::CipherState& receive,
                                              std::int64_t deadline);

// A session's receive: a message, or the result that ends the session
// (ended when nothing came, refused with "session_decryption_failure" logged
// when the channel broke); the connection is closed in both cases. The deadline is
// read through the reference, so a renewed deadline applies.
struct SessionReceive {
    std::optional<tamrel_lan::Message> message;
    SessionResult result = SessionResult::ended;  // only without a message
};
[[nodiscard]] SessionReceive receive_in_session(Connection& connection, tamrel_lan::CipherState& receive,
                                                const std::int64_t& deadline, SessionControl& control,
                                                const std::string& peer_id);

// Logs "session_malformed" as an incident and closes the connection.
void report_malformed(SessionControl& control, const std::string& peer_id, Connection& connection);

}  // namespace tamrelsafe::lan
