/*
 * Seals and opens member beacons, and builds and reads onboarding announcements. seal_beacon lays
 * out an 80-byte content and encrypts it under the beacon key behind a window tag from window_tag;
 * open_beacon reverses this and checks the tag against the sealed time. A receiver first looks the
 * tag up in BeaconTags, which maps every expected tag to a member and secret index. After opening,
 * the receiver passes the time to BeaconReplay, which keeps the last accepted time per member and
 * secret.
 */
#include "keys.hpp"
#include "lan/protocol/beacons.hpp"

#include "lan/protocol/session_messages.hpp"

#include <algorithm>
#include <cstring>
#include <sodium.h>

namespace tamrel_lan {
namespace {

constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
// Content layout: id 0-15, time 16-23, port 24-25, reserved 26-27, first 16 salt bytes 28-43,
// digest 44-59, 17th salt byte 60, zero padding 61-79.
constexpr std::size_t kPlaintextBytes = 80;
constexpr std::size_t kSealedBytes = kPlaintextBytes + crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::size_t kNonceOffset = kWindowTagBytes;
constexpr std::size_t kCiphertextOffset = kNonceOffset + kNonceBytes;
// Tag 16 + nonce 24 + content 80 + Poly1305 tag 16 = 136.
static_assert(kCiphertextOffset + kSealedBytes == kBeaconBytes);

// Offsets in the plaintext.
constexpr std::size_t kTimeOffset = 16;
constexpr std::size_t kPortOffset = 24;
constexpr std::size_t kReservedOffset = 26;
constexpr std::size_t kSaltOffset = 28;
constexpr std::size_t kDigestOffset = 44;
constexpr std::size_t kSaltTailOffset = 60;
constexpr std::size_t kPaddingOffset = 61;
constexpr std::size_t kShortSaltBytes = 16;

// Splits time into ten-minute windows: 1,200,000 ms falls in window 2.
std::uint64_t window_of_time(std::int64_t milliseconds) {
    return static_cast<std::uint64_t>(milliseconds) / kWindowMilliseconds;
}

bool all_zero(const unsigned char* begin, const unsigned char* end) {
    return std::all_of(begin, end, [](unsigned char b) { return b == 0; });
}

}  // namespace

std::string window_tag(std::string_view key, std::uint64_t window, std::string_view data) {
    std::string message(8, '\0');
    // Writes the window little-endian before the data, so window 2 becomes 02 followed by seven
    // zero bytes.
    for (int i = 0; i < 8; ++i) message[i] = static_cast<char>((window >> (8 * i)) & 0xFF);
    message += data;
    return keyed_hash(kWindowTagBytes, key, message);
}

// Returns an empty string for an id that is not 16 bytes, a salt that tamrel_enc::salt_is_valid
// rejects, or a digest of the wrong size. Reserved and padding bytes are not written here;
// open_beacon refuses the beacon unless they are zero.
std::string seal_beacon(const ClusterKeys& keys, const MemberBeacon& beacon) {
    if (beacon.id.size() != kDeviceIdBytes || !tamrel_enc::salt_is_valid(beacon.salt) ||
        beacon.digest.size() != kDigestBytes) {
        return {};
    }
    Secret plaintext(kPlaintextBytes);
    unsigned char* bytes = plaintext.bytes();
    std::memcpy(bytes, beacon.id.data(), kDeviceIdBytes);
    auto time = static_cast<std::uint64_t>(beacon.time);
    for (int i = 0; i < 8; ++i) bytes[kTimeOffset + i] = static_cast<unsigned char>((time >> (8 * i)) & 0xFF);
    bytes[kPortOffset] = static_cast<unsigned char>(beacon.port & 0xFF);
    bytes[kPortOffset + 1] = static_cast<unsigned char>(beacon.port >> 8);
    std::memcpy(bytes + kSaltOffset, beacon.salt.data(), kShortSaltBytes);
    std::memcpy(bytes + kDigestOffset, beacon.digest.data(), kDigestBytes);
    // A 17-byte salt stores its last byte at 60. open_beacon reads a non-zero byte there as the
    // 17th, so a zero there marks a 16-byte salt.
    if (beacon.salt.size() > kShortSaltBytes) bytes[kSaltTailOffset] = static_cast<unsigned char>(beacon.salt.back());

    // The tag uses the window of the beacon's own time, which open_beacon recomputes after
    // decryption.
    std::string datagram = window_tag(keys.tag.view(), window_of_time(beacon.time), beacon.id);
    datagram += random_bytes(kNonceBytes);
    // Grows the 40 bytes of tag and nonce to full length; encryption then writes the ciphertext
    // and its authentication tag in place into the last 96 bytes.
    datagram.resize(kBeaconBytes);
    auto* out = reinterpret_cast<unsigned char*>(datagram.data());
    // Passes the window tag as associated data, so altering it makes decryption fail.
    crypto_aead_xchacha20poly1305_ietf_encrypt(out + kCiphertextOffset, nullptr, bytes, kPlaintextBytes, out,
                                               kWindowTagBytes, nullptr, out + kNonceOffset, keys.beacon.bytes());
    return datagram;
}

std::string_view beacon_tag(std::string_view datagram) {
    if (datagram.size() != kBeaconBytes) return {};
    return datagram.substr(0, kWindowTagBytes);
}

// Checks, in order: length, AEAD authentication under the beacon key, the content's id against
// expected_id, zero reserved and padding bytes, and finally that the tag equals the one computed
// for the sealed time's window. Any failure gives nullopt.
std::optional<MemberBeacon> open_beacon(const ClusterKeys& keys, std::string_view datagram,
                                        std::string_view expected_id) {
    if (datagram.size() != kBeaconBytes || expected_id.size() != kDeviceIdBytes) return std::nullopt;
    const auto* in = reinterpret_cast<const unsigned char*>(datagram.data());
    Secret plaintext(kPlaintextBytes);
    unsigned char* bytes = plaintext.bytes();
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(bytes, nullptr, nullptr, in + kCiphertextOffset, kSealedBytes, in,
                                                   kWindowTagBytes, in + kNonceOffset, keys.beacon.bytes()) != 0) {
        return std::nullopt;
    }
    std::string_view content = plaintext.view();
    if (content.substr(0, kDeviceIdBytes) != expected_id) return std::nullopt;
    if (bytes[kReservedOffset] != 0 || bytes[kReservedOffset + 1] != 0) return std::nullopt;
    if (!all_zero(bytes + kPaddingOffset, bytes + kPlaintextBytes)) return std::nullopt;

    MemberBeacon beacon;
    beacon.id = expected_id;
    std::uint64_t time = 0;
    for (int i = 7; i >= 0; --i) time = (time << 8) | bytes[kTimeOffset + i];
    beacon.time = static_cast<std::int64_t>(time);
    beacon.port = static_cast<std::uint16_t>(bytes[kPortOffset] | (bytes[kPortOffset + 1] << 8));
    beacon.salt = content.substr(kSaltOffset, kShortSaltBytes);
    if (bytes[kSaltTailOffset] != 0) beacon.salt += static_cast<char>(bytes[kSaltTailOffset]);
    beacon.digest = content.substr(kDigestOffset, kDigestBytes);
    // The AEAD already binds the tag to this content. This check also refuses a beacon whose tag
    // was computed for a window other than that of its own time.
    if (window_tag(keys.tag.view(), window_of_time(beacon.time), beacon.id) != datagram.substr(0, kWindowTagBytes)) {
        return std::nullopt;
    }
    return beacon;
}

// Puts the onboarding id first, followed by kOnboardingIdBytes random bytes. announcement_id
// returns the first kOnboardingIdBytes of a datagram that is exactly kAnnouncementBytes long.
std::string make_announcement(std::string_view onboarding_id) {
    return std::string(onboarding_id) + random_bytes(kOnboardingIdBytes);
}

std::optional<std::string> announcement_id(std::string_view datagram) {
    if (datagram.size() != kAnnouncementBytes) return std::nullopt;
    return std::string(datagram.substr(0, kOnboardingIdBytes));
}

// Clears and refills the map with one tag per secret, member and window, from the window before
// the current one to the window after it. Window 0 has no predecessor, so only 0 and 1 are used
// then. Two secrets and three members give 18 tags; if two tags collide, emplace keeps the first
// Sender.
void BeaconTags::rebuild(const std::vector<std::string>& member_ids, const std::vector<const ClusterKeys*>& secrets,
                         std::uint64_t now_seconds) {
    window_ = window_of(now_seconds);
    senders_.clear();
    for (std::size_t secret = 0; secret < secrets.size(); ++secret) {
        for (const auto& member : member_ids) {
            for (std::uint64_t window = window_ == 0 ? 0 : window_ - 1; window <= window_ + 1; ++window) {
                senders_.emplace(window_tag(secrets[secret]->tag.view(), window, member), Sender{member, secret});
            }
        }
    }
}

// Returns null for a datagram of the wrong length or an unknown tag. The pointer points into
// senders_ and is valid only until the next rebuild.
const BeaconTags::Sender* BeaconTags::find(std::string_view datagram) const {
    std::string_view tag = beacon_tag(datagram);
    if (tag.empty()) return nullptr;
    auto found = senders_.find(std::string(tag));
    return found == senders_.end() ? nullptr : &found->second;
}

// Accepts the first beacon for a pair, and later ones only with a strictly larger time: 100 is
// accepted, 100 again is refused, 101 is accepted.
bool BeaconReplay::accept(std::string_view member_id, std::string_view secret_id, std::int64_t time) {
    auto [entry, inserted] = last_.try_emplace({std::string(member_id), std::string(secret_id)}, time);
    if (inserted) return true;
    if (time <= entry->second) return false;
    entry->second = time;
    return true;
}

// Drops the member's entries under every secret, so its next beacon is accepted whatever its time.
void BeaconReplay::forget(std::string_view member_id) {
    std::erase_if(last_, [&](const auto& entry) { return entry.first.first == member_id; });
}

}  // namespace tamrel_lan
