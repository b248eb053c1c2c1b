// Pairing admits a new device (the joiner) into a cluster through a member in
// onboarding mode (the listener), over one connection to the onboarding port:
//
//   -> e                                      (32 bytes)
//   <- e, ee, e1, s, es + ListenerHello       (1424 bytes)
//   -> ekem1, s, se + JoinerHello             (1296 bytes)
//   users compare key fingerprints; <- Accept {salt, Ya}
//   -> Pass {n, Yb, confirmation} / <- PassResult   CPace over the pairing subkey
//   both transport ciphers rekeyed with the CPace key
//   -> CodeAttempt {m, six digits} / <- CodeResult  the code shown on the listener
//   <- Welcome {session port, roster}; -> Ack {roster digest, online device}
//   listener commits the device; <- done
//
// Each engine blocks until the pairing ends, closes the connection on every
// return, reaches the service only through its control, and never throws for
// peer data.
#pragma once

#include "lan/protocol/cipher_state.hpp"
#include "lan/protocol/connection.hpp"
#include "lan/protocol/controls.hpp"
#include "lan/protocol/key_schedule.hpp"

#include <cstdint>
#include <string>

namespace tamrelsafe::lan {

// The pairing block of the service's settings, in milliseconds.
struct PairingTimes {
    std::int64_t message_ms = 30000;  // each handshake step and message
    std::int64_t user_ms = 300000;    // the users' decisions and typing
    std::int64_t poll_ms = 50;        // between looks at a pending decision
};

struct ListenerIdentity {
    tamrel_lan::DeviceKey key;
    std::uint8_t platform = 0;
    std::string name;
    tamrel_lan::Secret pairing_key;  // pairing subkey of the open vault's key
    std::string salt;                // salt of that key
};

struct JoinerIdentity {
    tamrel_lan::DeviceKey key;
    std::string device_id;  // 16 bytes
    std::uint8_t platform = 0;
    std::string name;
};

enum class AbortReason : std::uint8_t { key_rejected = 1, no_decision = 2, stopping = 3, locked_out = 4 };

enum class ListenerResult : int {
    added = 0,
    key_rejected = 1,
    protocol_failure = 2,
    offer_refused = 3,
    no_decision = 4,
    stopping = 5,
    locked_out = 6,
    connection_failure = 7,
};

enum class JoinOutcome : int {
    joined = 0,
    cancelled = 1,
    key_rejected = 2,
    passphrase_refused = 3,
    key_mismatch = 4,
    listener_failure = 5,
    timed_out = 6,
    locked_out = 7,
    closed = 8,
    unconfirmed = 9,
    passphrase_replaced = 10,
    newer_version = 11,
};

// The database key reaches the service only through store_welcome.
struct JoinResult {
    JoinOutcome outcome = JoinOutcome::closed;
    std::string text;  // only with passphrase_replaced
};

// The other device as the handshake proved it.
[[nodiscard]] PeerDevice make_peer_device(const std::string& public_key, std::string name, std::uint8_t platform,
                                          std::string address);

[[nodiscard]] ListenerResult pair_as_listener(Connection& connection, const ListenerIdentity& identity,
                                              ListenerControl& control, const PairingTimes& times);
[[nodiscard]] JoinResult pair_as_joiner(Connection& connection, const JoinerIdentity& identity, JoinerControl& control,
                                        const PairingTimes& times);

// Sends an abort with the reason (whether it arrives does not matter), then closes.
void send_abort(Connection& connection, tamrel_lan::CipherState& send, AbortReason reason, std::int64_t message_ms);

}  // namespace tamrelsafe::lan
