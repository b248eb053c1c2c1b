// A database session between two members of a cluster, over one TCP
// connection. The connecting device (initiator) knows the other's static key
// from the roster; the pre-shared key is the passphrase subkey of the
// database key, so only devices holding the same key complete the handshake.
//
//   -> e, es, e1, s, ss   + SessionOpen {TAI64N time, salt}      (1360 bytes)
//   <- e, ee, ekem1, se, psk + reply {TAI64N time}               (1216 bytes)
//
// The loop that follows compares edit-log digests (Hello) and, when they
// differ, moves packages one or both ways. Every end closes the connection.
// Nothing is thrown for peer data; the result says how the session ended.
#pragma once

#include "lan/protocol/cipher_state.hpp"
#include "lan/protocol/connection.hpp"
#include "lan/protocol/controls.hpp"
#include "lan/protocol/key_schedule.hpp"
#include "lan/protocol/session_result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamrelsafe::lan {

// What a session knows about this device.
struct SessionIdentity {
    tamrel_lan::DeviceKey key;
    tamrel_lan::Secret psk;  // passphrase subkey of the key the session runs with
    std::string salt;        // salt of that key
    std::uint8_t platform = 0;
    std::string name;
};

// The session block of the service's settings, in milliseconds (rate in bytes per second).
struct SessionTimes {
    std::int64_t message_ms = 30000;
    std::int64_t first_step_ms = 10000;
    std::int64_t session_min_ms = 120000;
    std::int64_t rate = 16384;
};

enum class SessionRole { initiator, responder };

inline constexpr std::size_t kSessionFirstMessageBytes = 1360;
inline constexpr std::size_t kSessionReplyBytes = 1216;
// Labels more than this far from the responder's clock are refused.
inline constexpr std::int64_t kSessionClockWindowNs = 300'000'000'000;

// Initiator. `removal_notice` is the JSON of a removal record naming the peer.
[[nodiscard]] SessionResult open_session(Connection& connection, const SessionIdentity& identity,
                                         const std::string& peer_key, SessionControl& control,
                                         const SessionTimes& times, const std::optional<std::string>& removal_notice);
// Responder, on a connection accepted on the session port.
[[nodiscard]] SessionResult accept_session(Connection& connection, const SessionIdentity& identity,
                                           SessionControl& control, const SessionTimes& times);

// This device's Hello; an empty digest asks the control for the log digest.
// The digest is padded with zeros or cut to 16 bytes.
[[nodiscard]] std::string make_hello(const SessionIdentity& identity, SessionControl& control, std::string_view digest);

// The conversation after the handshake.
[[nodiscard]] SessionResult run_session(Connection& connection, tamrel_lan::CipherState& send,
                                        tamrel_lan::CipherState& receive, const SessionIdentity& identity,
                                        const std::string& peer_id, const std::string& peer_key, SessionRole role,
                                        SessionControl& control, const SessionTimes& times,
                                        const std::optional<std::string>& removal_notice);

}  // namespace tamrelsafe::lan
