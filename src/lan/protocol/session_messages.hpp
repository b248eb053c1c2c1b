// Payloads of a database session and the small codes several parts of the
// local network protocol share: random identifiers, the six-digit pairing
// code, the ten-minute window number, the four-character short code, the
// UUID text of an online device id and the platform byte.
//
// Readers accept exactly one layout and return nothing on any deviation;
// they never throw and never log. Builders write what they are given.
// Integers are little-endian, except the TAI64N label, which is big-endian so
// that labels compare bytewise in time order.
#pragma once

#include "lan/protocol/key_schedule.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamrel_lan {

// Carried in hellos and device records.
enum class Platform : std::uint8_t { linux_desktop = 1, windows = 2, android = 3 };
// What this program sends: it runs on Linux.
inline constexpr Platform kThisPlatform = Platform::linux_desktop;
[[nodiscard]] constexpr bool valid_platform(unsigned value) { return value >= 1 && value <= 3; }

// Message kinds of a session, by their byte in a message.
enum class SessionKind : std::uint8_t {
    hello = 1,
    package = 3,
    digest = 4,
    refusal = 5,
    package_request = 6,
    removal_notice = 7,
};
[[nodiscard]] constexpr std::uint8_t kind_byte(SessionKind kind) { return static_cast<std::uint8_t>(kind); }
// The one byte of a session refusal.
inline constexpr std::uint8_t kRefusalByte = 2;

inline constexpr std::size_t kDigestBytes = 16;
inline constexpr std::size_t kTai64nBytes = 12;
inline constexpr std::size_t kSessionPayloadBytes = 64;
inline constexpr std::size_t kOnboardingIdBytes = 16;
inline constexpr std::size_t kPairingCodeDigits = 6;

// TAI64N label of a wall-clock time in nanoseconds since 1970: 2^62 + 10 + s
// big-endian, then the nanoseconds of that second big-endian (s rounded
// toward minus infinity).
[[nodiscard]] std::string tai64n(std::int64_t nanoseconds);

// The initiator's handshake payload: its time label and its vault key salt
// (16 bytes, or 17 ending in a non-zero byte).
struct SessionOpen {
    std::string time;
    std::string salt;

    [[nodiscard]] std::string to_bytes() const;
    [[nodiscard]] static std::optional<SessionOpen> from_bytes(std::string_view bytes);
};

// The responder's handshake payload carries only its time label.
[[nodiscard]] std::string session_reply_bytes(std::string_view time);
[[nodiscard]] std::optional<std::string> session_reply_time(std::string_view bytes);

// The content of a session message of kind 1.
struct Hello {
    std::string device_id;  // 16 bytes
    std::string digest;     // 16 bytes
    std::uint8_t platform = 0;
    std::string name;  // cleaned, at most 100 bytes

    // Cleans the name (sanitize_text) before writing it.
    [[nodiscard]] std::string to_bytes() const;
    // Refuses a name that cleaning would change.
    [[nodiscard]] static std::optional<Hello> from_bytes(std::string_view bytes);
};

[[nodiscard]] std::string digest_message(std::string_view digest);
[[nodiscard]] std::optional<std::string> read_digest(std::string_view bytes);
// One byte: the session refusal and the pairing abort.
[[nodiscard]] std::string byte_message(std::uint8_t value);

// Random values from libsodium; throw tamrel_enc::InitializationError when
// libsodium cannot be initialised.
[[nodiscard]] std::string random_bytes(std::size_t count);
[[nodiscard]] std::string new_onboarding_id();
// Six decimal digits, uniform, leading zeros kept.
[[nodiscard]] std::string pairing_code();

// Number of the ten-minute window of a wall-clock time in whole seconds.
[[nodiscard]] constexpr std::uint64_t window_of(std::uint64_t seconds) { return seconds / 600; }

// Four characters of "0123456789ABCDEFGHJKMNPQRSTVWXYZ" from the first 20
// bits; empty for fewer than 3 bytes.
[[nodiscard]] std::string short_code(std::string_view bytes);

// 36-character lower-case UUID text <-> 16 bytes.
[[nodiscard]] std::optional<std::string> uuid_bytes(std::string_view text);
[[nodiscard]] std::string uuid_text(std::string_view bytes);

// A typed pairing code against the shown one: both exactly six bytes, equal
// in constant time.
[[nodiscard]] bool codes_equal(std::string_view typed, std::string_view expected);

}  // namespace tamrel_lan
