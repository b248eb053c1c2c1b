// UDP beacons of cluster members and the onboarding announcements.
//
// A beacon (136 bytes) is sealed with keys of one cluster secret: a 16-byte
// window tag (keyed BLAKE2b of the ten-minute window number and the sender's
// id) by which a receiver recognises whose beacon it is without decrypting,
// a 24-byte nonce, and XChaCha20-Poly1305 of the 80-byte content with the
// tag as associated data. An announcement (32 bytes, in the clear) carries
// the onboarding id of the current onboarding period and 16 random bytes.
#pragma once

#include "lan/protocol/key_schedule.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tamrel_lan {

inline constexpr std::size_t kBeaconBytes = 136;
inline constexpr std::size_t kWindowTagBytes = 16;
inline constexpr std::size_t kAnnouncementBytes = 32;
inline constexpr std::uint64_t kWindowMilliseconds = 600000;
inline constexpr std::uint16_t kDiscoveryPort = 47431;
inline constexpr std::uint16_t kOnboardingPort = 47432;

struct MemberBeacon {
    std::string id;          // 16 bytes: device_id of the sender's static key
    std::int64_t time = 0;   // sender's wall clock, milliseconds since 1970
    std::uint16_t port = 0;  // the sender's session port
    std::string salt;        // its vault key salt, 16 bytes or 17 ending in a non-zero byte
    std::string digest;      // 16 bytes
};

// 16-byte keyed BLAKE2b of the window number (8 bytes, little-endian) and `data`.
[[nodiscard]] std::string window_tag(std::string_view key, std::uint64_t window, std::string_view data);

// The 136-byte datagram, or empty for a bad id, salt or digest.
[[nodiscard]] std::string seal_beacon(const ClusterKeys& keys, const MemberBeacon& beacon);
// The tag of a 136-byte datagram; empty for any other length.
[[nodiscard]] std::string_view beacon_tag(std::string_view datagram);
// The content when the datagram opens under these keys, carries
// `expected_id`, has zero reserved bytes and its tag matches its own time.
[[nodiscard]] std::optional<MemberBeacon> open_beacon(const ClusterKeys& keys, std::string_view datagram,
                                                      std::string_view expected_id);

[[nodiscard]] std::string make_announcement(std::string_view onboarding_id);
[[nodiscard]] std::optional<std::string> announcement_id(std::string_view datagram);

// Whose beacon a datagram is, before any decryption: the window tags of
// every other member under every held secret for the windows next to the
// receiver's own. A tag that is not here belongs to another cluster.
class BeaconTags {
public:
    struct Sender {
        std::string member_id;   // 16 bytes
        std::size_t secret = 0;  // index into the secrets the table was built from
    };

    // `secrets` are the tag keys of the held secrets; rebuild when the window
    // or the cluster changes.
    void rebuild(const std::vector<std::string>& member_ids, const std::vector<const ClusterKeys*>& secrets,
                 std::uint64_t now_seconds);
    [[nodiscard]] const Sender* find(std::string_view datagram) const;
    [[nodiscard]] std::uint64_t window() const noexcept { return window_; }

private:
    std::unordered_map<std::string, Sender> senders_;
    std::uint64_t window_ = 0;
};

// The replay check of opened beacons. A sender seals one beacon per held
// secret with the same time, so the last accepted time is kept per
// (member, secret): every copy of one round is accepted once, a repeat of any
// of them is refused.
class BeaconReplay {
public:
    // True, and remembered, when the time is later than the last beacon
    // accepted from this member under this secret.
    [[nodiscard]] bool accept(std::string_view member_id, std::string_view secret_id, std::int64_t time);
    void forget(std::string_view member_id);

private:
    std::map<std::pair<std::string, std::string>, std::int64_t, std::less<>> last_;
};

}  // namespace tamrel_lan
