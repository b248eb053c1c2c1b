/*
 * Builds and reads the fixed layouts of session payloads, plus the small codes shared across the
 * protocol. Both handshake payloads are 64 bytes starting with a 12-byte TAI64N label. SessionOpen
 * adds 16 salt bytes and one byte that holds either the 17th salt byte or zero, and its reader
 * requires zero padding after that. A Hello is the device id, the digest, a platform byte, a
 * length byte and the cleaned name. Random values come from libsodium, and the UUID, short-code
 * and pairing-code helpers convert between bytes and text.
 */
#include "lan/protocol/session_messages.hpp"

#include <algorithm>
#include <cstdio>
#include <sodium.h>

namespace tamrel_lan {
namespace {

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kLongSaltBytes = 17;
// With the 16-byte id and 16-byte digest, this gives 34 bytes, which is why from_bytes reads
// offsets 32 and 33.
constexpr std::size_t kHelloHeaderBytes = kDeviceIdBytes + kDigestBytes + 2;
constexpr std::size_t kUuidTextBytes = 36;
constexpr std::size_t kUuidBytes = 16;
constexpr std::uint64_t kTai64Base = (std::uint64_t{1} << 62) + 10;
constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
constexpr std::string_view kShortCodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

bool all_zero(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

// Writes the low `bytes` bytes of value, most significant first. For example, bytes = 4 and value
// 0x01020304 gives 01 02 03 04.
void append_big_endian(std::string& out, std::uint64_t value, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// Dash offsets of the 8-4-4-4-12 UUID text form.
bool is_uuid_dash_position(std::size_t index) { return index == 8 || index == 13 || index == 18 || index == 23; }

// Only lower-case hex is accepted, so upper-case UUID text is refused.
int lower_hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string tai64n(std::int64_t nanoseconds) {
    std::int64_t seconds = nanoseconds / kNanosecondsPerSecond;
    std::int64_t fraction = nanoseconds % kNanosecondsPerSecond;
    // Division truncates toward zero, so -1 ns first gives seconds 0 and fraction -1. This
    // corrects that to seconds -1 and fraction 999,999,999, keeping labels before 1970 in order.
    if (fraction < 0) {
        seconds -= 1;
        fraction += kNanosecondsPerSecond;
    }
    std::string label;
    label.reserve(kTai64nBytes);
    append_big_endian(label, kTai64Base + static_cast<std::uint64_t>(seconds), 8);
    append_big_endian(label, static_cast<std::uint64_t>(fraction), 4);
    return label;
}

std::string SessionOpen::to_bytes() const {
    // The time is used as given, without a length check. A 12-byte label places the salt at offset
    // 12, where from_bytes reads it.
    std::string bytes = time;
    bytes.append(salt, 0, std::min(salt.size(), kSaltBytes));
    bytes += salt.size() == kLongSaltBytes ? salt[kSaltBytes] : '\0';
    bytes.resize(kSessionPayloadBytes, '\0');
    return bytes;
}

std::optional<SessionOpen> SessionOpen::from_bytes(std::string_view bytes) {
    constexpr std::size_t kLastSaltByte = kTai64nBytes + kSaltBytes;
    // Bytes after offset 28 must all be zero: 12 time bytes, then 16 salt bytes, then the optional
    // 17th byte.
    if (bytes.size() != kSessionPayloadBytes || !all_zero(bytes.substr(kLastSaltByte + 1))) return std::nullopt;
    SessionOpen open;
    open.time = bytes.substr(0, kTai64nBytes);
    open.salt = bytes.substr(kTai64nBytes, kSaltBytes);
    if (bytes[kLastSaltByte] != 0) open.salt += bytes[kLastSaltByte];
    return open;
}

std::string session_reply_bytes(std::string_view time) {
    std::string bytes(time);
    bytes.resize(kSessionPayloadBytes, '\0');
    return bytes;
}

std::optional<std::string> session_reply_time(std::string_view bytes) {
    // Everything after the 12-byte label must be zero.
    if (bytes.size() != kSessionPayloadBytes || !all_zero(bytes.substr(kTai64nBytes))) return std::nullopt;
    return std::string(bytes.substr(0, kTai64nBytes));
}

std::string Hello::to_bytes() const {
    std::string clean = sanitize_text(name);
    std::string bytes;
    bytes.reserve(kHelloHeaderBytes + clean.size());
    bytes += device_id;
    bytes += digest;
    bytes += static_cast<char>(platform);
    // The length byte holds the cleaned size, and from_bytes refuses any value above
    // kSanitizedTextMaxBytes.
    bytes += static_cast<char>(clean.size());
    bytes += clean;
    return bytes;
}

std::optional<Hello> Hello::from_bytes(std::string_view bytes) {
    if (bytes.size() < kHelloHeaderBytes) return std::nullopt;
    auto platform = static_cast<std::uint8_t>(bytes[32]);
    auto length = static_cast<std::uint8_t>(bytes[33]);
    if (!valid_platform(platform) || length > kSanitizedTextMaxBytes) return std::nullopt;
    // The total must match the length byte exactly, so trailing bytes are refused.
    if (bytes.size() != kHelloHeaderBytes + length) return std::nullopt;
    std::string_view name = bytes.substr(kHelloHeaderBytes);
    // A name accepted here comes out unchanged through to_bytes, because to_bytes cleans it again.
    if (sanitize_text(name) != name) return std::nullopt;
    return Hello{std::string(bytes.substr(0, kDeviceIdBytes)), std::string(bytes.substr(kDeviceIdBytes, kDigestBytes)),
                 platform, std::string(name)};
}

std::string digest_message(std::string_view digest) { return std::string(digest); }

// Length is the only check, so any 16 bytes count as a digest.
std::optional<std::string> read_digest(std::string_view bytes) {
    if (bytes.size() != kDigestBytes) return std::nullopt;
    return std::string(bytes);
}

std::string byte_message(std::uint8_t value) { return std::string(1, static_cast<char>(value)); }

std::string random_bytes(std::size_t count) {
    ensure_sodium_initialized();
    std::string bytes(count, '\0');
    randombytes_buf(bytes.data(), bytes.size());
    return bytes;
}

std::string new_onboarding_id() { return random_bytes(kOnboardingIdBytes); }

std::string pairing_code() {
    ensure_sodium_initialized();
    char digits[kPairingCodeDigits + 1];
    // randombytes_uniform yields 0 to 999,999, and %06u keeps leading zeros, so 4217 becomes
    // "004217". The stack copy is wiped afterwards.
    std::snprintf(digits, sizeof digits, "%06u", randombytes_uniform(1'000'000));
    std::string code(digits, kPairingCodeDigits);
    sodium_memzero(digits, sizeof digits);
    return code;
}

std::string short_code(std::string_view bytes) {
    if (bytes.size() < 3) return {};
    auto b0 = static_cast<unsigned char>(bytes[0]);
    auto b1 = static_cast<unsigned char>(bytes[1]);
    auto b2 = static_cast<unsigned char>(bytes[2]);
    std::string code;
    // Splits the first 20 bits into four 5-bit indices, and the low four bits of the third byte
    // are unused. For example, bytes FF FF FF give index 31 four times, which is "ZZZZ".
    code += kShortCodeAlphabet[b0 >> 3];
    code += kShortCodeAlphabet[((b0 & 7) << 2) | (b1 >> 6)];
    code += kShortCodeAlphabet[(b1 >> 1) & 31];
    code += kShortCodeAlphabet[((b1 & 1) << 4) | (b2 >> 4)];
    return code;
}

std::optional<std::string> uuid_bytes(std::string_view text) {
    if (text.size() != kUuidTextBytes) return std::nullopt;
    std::string bytes;
    bytes.reserve(kUuidBytes);
    int high = -1;
    // Hex digits pair into bytes, high nibble first, skipping the four dashes, so 32 digits give
    // 16 bytes.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_uuid_dash_position(i)) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        int value = lower_hex_value(text[i]);
        if (value < 0) return std::nullopt;
        if (high < 0) {
            high = value;
        } else {
            bytes += static_cast<char>((high << 4) | value);
            high = -1;
        }
    }
    return bytes;
}

std::string uuid_text(std::string_view bytes) {
    if (bytes.size() != kUuidBytes) return {};
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(kUuidTextBytes);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // A dash before bytes 4, 6, 8 and 10 produces the 8-4-4-4-12 groups.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        auto byte = static_cast<unsigned char>(bytes[i]);
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

bool codes_equal(std::string_view typed, std::string_view expected) {
    if (typed.size() != kPairingCodeDigits || expected.size() != kPairingCodeDigits) return false;
    // Both lengths are checked first because sodium_memcmp compares a fixed count. It takes the
    // same time wherever the bytes differ.
    return sodium_memcmp(typed.data(), expected.data(), kPairingCodeDigits) == 0;
}

}  // namespace tamrel_lan
