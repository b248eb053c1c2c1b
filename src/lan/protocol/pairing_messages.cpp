/*
 * Builds and reads every pairing payload as fixed byte layouts, and derives the values that tie
 * the later messages to the handshake and to the CPace key. Each to_bytes lays fields end to end
 * with zero padding where a fixed size is needed. Each from_bytes checks the exact length, every
 * range and the zero padding before it builds a value, so a reader accepts only what the matching
 * builder could produce. The derivation helpers run in the pairing's order: cpace_sid for each
 * passphrase attempt, confirmation once the CPace key is known, then rekey_after_challenge on each
 * transport cipher.
 */
#include "keys.hpp"
#include "lan/protocol/pairing_messages.hpp"

#include "lan/protocol/key_schedule.hpp"
#include "lan/protocol/session_messages.hpp"

#include <algorithm>

namespace tamrel_lan {
namespace {

// The listener hello starts with one platform byte, so its name field starts at 1; the joiner
// hello puts the device id first, then its platform byte, then the name field.
constexpr std::size_t kListenerNameOffset = 1;
constexpr std::size_t kJoinerPlatformOffset = kDeviceIdBytes;
constexpr std::size_t kJoinerNameOffset = kDeviceIdBytes + 1;
// Accept carries a salt of either length followed by a 32-byte CPace value, so a valid Accept is
// 48 or 49 bytes.
constexpr std::size_t kShortSaltBytes = 16;
constexpr std::size_t kLongSaltBytes = 17;
// 1 attempt byte + 32-byte CPace value + 32-byte confirmation = 65 bytes.
constexpr std::size_t kPassBytes = 1 + kCpaceValueBytes + kConfirmationBytes;
constexpr std::size_t kPassResultBytes = 1 + kConfirmationBytes;
constexpr std::size_t kCodeAttemptBytes = 1 + kPairingCodeDigits;
constexpr std::size_t kAckBytes = 2 * kDigestBytes;
constexpr std::uint8_t kPassRefused = 1;
constexpr std::uint8_t kPassAccepted = 2;
constexpr std::uint8_t kMostCodeTries = 3;
constexpr std::uint8_t kLastAbortReason = 4;
constexpr std::string_view kConfirmJoinerLabel = "TamrelSafe LAN 2 confirm joiner";
constexpr std::string_view kConfirmListenerLabel = "TamrelSafe LAN 2 confirm listener";
constexpr std::string_view kRekeyLabel = "TamrelSafe LAN 2 rekey ";

// True for an empty view, so a field that ends exactly at the end of its input counts as correctly
// padded.
bool all_zero(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

std::uint8_t byte_at(std::string_view bytes, std::size_t index) { return static_cast<std::uint8_t>(bytes[index]); }

}  // namespace

// Example: "Ann" becomes the byte 3, the three letters and 97 zero bytes, 101 bytes in all.
std::string name_field(std::string_view name) {
    std::string clean = sanitize_text(name);
    std::string field;
    field.reserve(kNameFieldBytes);
    field += static_cast<char>(clean.size());
    field += clean;
    field.resize(kNameFieldBytes, '\0');
    return field;
}

std::optional<std::string> read_name_field(std::string_view field) {
    if (field.size() != kNameFieldBytes) return std::nullopt;
    std::size_t length = byte_at(field, 0);
    // The length byte may not exceed the sanitized maximum, and every byte after the name must be
    // zero, so a field has only one valid encoding.
    if (length > kSanitizedTextMaxBytes || !all_zero(field.substr(1 + length))) return std::nullopt;
    std::string_view name = field.substr(1, length);
    // Rejects any name that sanitize_text would change, so a reader accepts only names a builder
    // could have written.
    if (sanitize_text(name) != name) return std::nullopt;
    return std::string(name);
}

std::string ListenerHello::to_bytes() const {
    std::string bytes(1, static_cast<char>(platform));
    bytes += name_field(name);
    // 1 platform byte + 101 name bytes = 102, padded with 26 zero bytes to the 128-byte payload.
    bytes.resize(kHelloPayloadBytes, '\0');
    return bytes;
}

std::optional<ListenerHello> ListenerHello::from_bytes(std::string_view bytes) {
    constexpr std::size_t kPaddingOffset = kListenerNameOffset + kNameFieldBytes;
    // Checks the zero padding after the name field before it parses any field.
    if (bytes.size() != kHelloPayloadBytes || !all_zero(bytes.substr(kPaddingOffset))) return std::nullopt;
    if (!valid_platform(byte_at(bytes, 0))) return std::nullopt;
    auto name = read_name_field(bytes.substr(kListenerNameOffset, kNameFieldBytes));
    if (!name) return std::nullopt;
    return ListenerHello{byte_at(bytes, 0), std::move(*name)};
}

std::string JoinerHello::to_bytes() const {
    std::string bytes = device_id;
    bytes += static_cast<char>(platform);
    bytes += name_field(name);
    bytes.resize(kHelloPayloadBytes, '\0');
    return bytes;
}

std::optional<JoinerHello> JoinerHello::from_bytes(std::string_view bytes) {
    constexpr std::size_t kPaddingOffset = kJoinerNameOffset + kNameFieldBytes;
    if (bytes.size() != kHelloPayloadBytes || !all_zero(bytes.substr(kPaddingOffset))) return std::nullopt;
    if (!valid_platform(byte_at(bytes, kJoinerPlatformOffset))) return std::nullopt;
    auto name = read_name_field(bytes.substr(kJoinerNameOffset, kNameFieldBytes));
    if (!name) return std::nullopt;
    return JoinerHello{std::string(bytes.substr(0, kDeviceIdBytes)), byte_at(bytes, kJoinerPlatformOffset),
                       std::move(*name)};
}

std::string Accept::to_bytes() const { return salt + ya; }

std::optional<Accept> Accept::from_bytes(std::string_view bytes) {
    if (bytes.size() != kShortSaltBytes + kCpaceValueBytes && bytes.size() != kLongSaltBytes + kCpaceValueBytes) {
        return std::nullopt;
    }
    // The salt is whatever precedes the last 32 bytes, so a 48-byte message gives a 16-byte salt
    // and a 49-byte one a 17-byte salt.
    std::string_view salt = bytes.substr(0, bytes.size() - kCpaceValueBytes);
    if (!tamrel_enc::salt_is_valid(salt)) return std::nullopt;
    return Accept{std::string(salt), std::string(bytes.substr(salt.size()))};
}

std::string Pass::to_bytes() const { return static_cast<char>(attempt) + yb + confirmation; }

std::optional<Pass> Pass::from_bytes(std::string_view bytes) {
    // Attempt 0 is rejected because attempts count from 1.
    if (bytes.size() != kPassBytes || byte_at(bytes, 0) == 0) return std::nullopt;
    return Pass{byte_at(bytes, 0), std::string(bytes.substr(1, kCpaceValueBytes)),
                std::string(bytes.substr(1 + kCpaceValueBytes))};
}

std::string PassResult::to_bytes() const { return static_cast<char>(accepted ? kPassAccepted : kPassRefused) + value; }

std::optional<PassResult> PassResult::from_bytes(std::string_view bytes) {
    if (bytes.size() != kPassResultBytes) return std::nullopt;
    std::uint8_t verdict = byte_at(bytes, 0);
    // The verdict byte must be exactly 1 (refused) or 2 (accepted); any other value fails the
    // read.
    if (verdict != kPassRefused && verdict != kPassAccepted) return std::nullopt;
    return PassResult{verdict == kPassAccepted, std::string(bytes.substr(1))};
}

std::string CodeAttempt::to_bytes() const { return static_cast<char>(attempt) + code; }

std::optional<CodeAttempt> CodeAttempt::from_bytes(std::string_view bytes) {
    if (bytes.size() != kCodeAttemptBytes || byte_at(bytes, 0) == 0) return std::nullopt;
    std::string_view code = bytes.substr(1);
    // Only ASCII '0' to '9' pass, so a code cannot carry a sign or spaces.
    if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    return CodeAttempt{byte_at(bytes, 0), std::string(code)};
}

std::string CodeResult::to_bytes() const { return {static_cast<char>(status), static_cast<char>(tries)}; }

std::optional<CodeResult> CodeResult::from_bytes(std::string_view bytes) {
    if (bytes.size() != 2) return std::nullopt;
    std::uint8_t status = byte_at(bytes, 0);
    std::uint8_t tries = byte_at(bytes, 1);
    // The status must be one of the three CodeStatus values, and the tries count may be at most 3.
    if (status < 1 || status > 3 || tries > kMostCodeTries) return std::nullopt;
    return CodeResult{static_cast<CodeStatus>(status), tries};
}

std::string Welcome::to_bytes() const {
    // The port goes little-endian: port 8080 (0x1F90) is written as 0x90 and then 0x1F.
    std::string bytes{static_cast<char>(port & 0xFF), static_cast<char>(port >> 8)};
    bytes += roster;
    return bytes;
}

std::optional<Welcome> Welcome::from_bytes(std::string_view bytes) {
    // At least three bytes are needed, so the roster text is never empty.
    if (bytes.size() <= 2) return std::nullopt;
    auto port = static_cast<std::uint16_t>(byte_at(bytes, 0) | (byte_at(bytes, 1) << 8));
    if (port == 0) return std::nullopt;
    return Welcome{port, std::string(bytes.substr(2))};
}

std::string Ack::to_bytes() const {
    std::string bytes = digest;
    if (online_device.empty()) {
        // Zero bytes in the second half stand for no online device, and from_bytes turns all-zero
        // bytes back into an empty string.
        bytes.append(kDigestBytes, '\0');
    } else {
        bytes += online_device;
    }
    return bytes;
}

std::optional<Ack> Ack::from_bytes(std::string_view bytes) {
    if (bytes.size() != kAckBytes) return std::nullopt;
    std::string_view online = bytes.substr(kDigestBytes);
    return Ack{std::string(bytes.substr(0, kDigestBytes)), all_zero(online) ? std::string() : std::string(online)};
}

std::optional<std::uint8_t> read_abort_reason(std::string_view bytes) {
    if (bytes.size() != 1 || byte_at(bytes, 0) < 1 || byte_at(bytes, 0) > kLastAbortReason) return std::nullopt;
    return byte_at(bytes, 0);
}

// Appending the attempt byte gives each passphrase attempt its own session id within one
// handshake.
std::string cpace_sid(std::string_view handshake_hash, std::uint8_t attempt) {
    std::string sid(handshake_hash);
    sid += static_cast<char>(attempt);
    return sid;
}

Secret confirmation(std::string_view isk, std::string_view handshake_hash, PairingSide side) {
    // Each side has its own label, so the joiner's tag and the listener's tag differ even though
    // both use the same key and handshake hash.
    std::string message(side == PairingSide::joiner ? kConfirmJoinerLabel : kConfirmListenerLabel);
    message += handshake_hash;
    return subkey(isk, message);
}

void rekey_after_challenge(CipherState& cipher, std::string_view isk, PairingDirection direction) {
    // Held in a Secret because it contains the current cipher key.
    Secret message(kRekeyLabel.size() + 2 + cipher.key().size());
    // The direction label makes the two ciphers' new keys different even if their current keys
    // were equal.
    std::string_view direction_label = direction == PairingDirection::joiner_to_listener ? "JL" : "LJ";
    auto* out = message.bytes();
    out = std::copy(kRekeyLabel.begin(), kRekeyLabel.end(), out);
    out = std::copy(direction_label.begin(), direction_label.end(), out);
    std::copy(cipher.key().bytes(), cipher.key().bytes() + cipher.key().size(), out);
    // The new key depends on both the CPace key and the handshake-derived current key, so knowing
    // only one of them does not give the key.
    cipher.set_key(subkey(isk, message.view()));
}

}  // namespace tamrel_lan
