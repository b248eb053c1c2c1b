// What travels in a pairing: the two hello payloads of the handshake, every
// transport message with its builder (to_bytes) and reader (from_bytes), and
// the derivations that bind the conversation to the handshake and to the
// proven passphrase: the CPace session id of an attempt, the key
// confirmation tags and the rekey of both transport ciphers.
//
// Readers accept exactly the stated layout and return nothing on any
// deviation, without logging. Integers are little-endian.
#pragma once

#include "lan/protocol/cipher_state.hpp"
#include "lan/protocol/secret.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamrel_lan {

// Message kinds of a pairing, by their byte in a message.
enum class PairingKind : std::uint8_t {
    welcome = 16,
    ack = 17,
    done = 18,
    accept = 32,
    pass = 33,
    pass_result = 34,
    code_attempt = 35,
    code_result = 36,
    abort = 37,
};
[[nodiscard]] constexpr std::uint8_t kind_byte(PairingKind kind) { return static_cast<std::uint8_t>(kind); }

inline constexpr std::size_t kHelloPayloadBytes = 128;
inline constexpr std::size_t kNameFieldBytes = 101;
inline constexpr std::size_t kCpaceValueBytes = 32;
inline constexpr std::size_t kConfirmationBytes = 32;

// The 101-byte name field: length, cleaned name, zero bytes.
[[nodiscard]] std::string name_field(std::string_view name);
[[nodiscard]] std::optional<std::string> read_name_field(std::string_view field);

// Payload of handshake message 2 (listener to joiner).
struct ListenerHello {
    std::uint8_t platform = 0;
    std::string name;
    [[nodiscard]] std::string to_bytes() const;
    [[nodiscard]] static std::optional<ListenerHello> from_bytes(std::string_view bytes);
};

// Payload of handshake message 3 (joiner to listener).
struct JoinerHello {
    std::string device_id;  // 16 bytes
    std::uint8_t platform = 0;
    std::string name;
    [[nodiscard]] std::string to_bytes() const;
    [[nodiscard]] static std::optional<JoinerHello> from_bytes(std::string_view bytes);
};

struct Accept {
    std::string salt;  // the listener's vault key salt, 16 or 17 bytes
    std::string ya;    // the listener's CPace value
    [[nodiscard]] std::string to_bytes() const;
    [[nodiscard]] static std::optional<Accept> from_bytes(std::string_view bytes);
};

struct Pass {
    std::uint8_t attempt = 0;  // from 1
    std::string yb;
    std::string confirmation;
    [[nodiscard]] std::string to_bytes() const;
    [[nodiscard]] static std::optional<Pass> from_bytes(std::string_view bytes);
};

struct PassResult {
    bool accepted = false;
    // The listener's confirmation when accepted, its next CPace value when refused.
    std::string value;
    [[nodiscard]] std::string to_bytes() const;
    [[nodiscard]] static std::optional<PassResult> from_bytes(std::string_view bytes);
};

struct CodeAttempt {
    std::uint8_t attempt = 0;  // from 1
    std::string code;          // six ASCII digits
    [[nodiscard]] std::string to_bytes() const;
    [[nodiscard]] static std::optional<CodeAttempt> from_bytes(std::string_view bytes);
};

enum class CodeStatus : std::uint8_t { wrong = 1, renewed = 2, accepted = 3 };

struct CodeResult {
    CodeStatus status = CodeStatus::wrong;
    std::uint8_t tries = 0;  // 0 to 3
    [[nodiscard]] std::string to_bytes() const;
    [[nodiscard]] static std::optional<CodeResult> from_bytes(std::string_view bytes);
};

struct Welcome {
    std::uint16_t port = 0;  // the listener's session port, not 0
    std::string roster;      // JSON array text, at least one byte
    [[nodiscard]] std::string to_bytes() const;
    [[nodiscard]] static std::optional<Welcome> from_bytes(std::string_view bytes);
};

struct Ack {
    std::string digest;         // roster_digest of the Welcome's roster text as received
    std::string online_device;  // 16 bytes, or empty for none
    [[nodiscard]] std::string to_bytes() const;
    [[nodiscard]] static std::optional<Ack> from_bytes(std::string_view bytes);
};

// One byte from 1 to 4 (the abort payload is byte_message(reason)).
[[nodiscard]] std::optional<std::uint8_t> read_abort_reason(std::string_view bytes);

// The CPace session id of a passphrase attempt: the handshake hash, then the
// attempt number as one byte.
[[nodiscard]] std::string cpace_sid(std::string_view handshake_hash, std::uint8_t attempt);

enum class PairingSide { joiner, listener };
// Key confirmation tag of one side: BLAKE2b-256 keyed with the CPace shared
// key over the side's label and the handshake hash.
[[nodiscard]] Secret confirmation(std::string_view isk, std::string_view handshake_hash, PairingSide side);

enum class PairingDirection { joiner_to_listener, listener_to_joiner };
// Replaces the cipher's key with one derived from the CPace shared key, the
// direction and the current key; the nonce goes back to 0.
void rekey_after_challenge(CipherState& cipher, std::string_view isk, PairingDirection direction);

}  // namespace tamrel_lan
