/*
 * Tests the beacon datagrams. seal_beacon encrypts a MemberBeacon under ClusterKeys into a
 * datagram of exactly kBeaconBytes, whose first 16 bytes are a tag for the sender's time window,
 * and open_beacon verifies and decrypts it for an expected member id. BeaconTags maps a datagram's
 * tag back to a member and a secret index across neighbouring windows. BeaconReplay judges
 * freshness by time, separately per member and per secret. Announcements carry a 16-byte
 * onboarding id followed by fresh bytes.
 */
#include "lan/protocol/beacons.hpp"

#include <gtest/gtest.h>

namespace tamrel_lan {
namespace {

// A 16-byte member id, the length that open_beacon and window_tag are used with below.
const std::string kMember = std::string(16, '\x4D');

// Fields are id, time in milliseconds, port, salt and a 16-byte digest. The window cases below
// divide this time by 600000, so the time must be in milliseconds.
MemberBeacon sample_beacon(std::string salt = std::string(16, '\x53'), std::int64_t time = 1'765'000'000'123) {
    return MemberBeacon{kMember, time, 50123, std::move(salt), std::string(16, '\x44')};
}

// Each field is compared separately so a lossy round trip shows which field changed.
void expect_same(const MemberBeacon& read, const MemberBeacon& sent) {
    EXPECT_EQ(read.id, sent.id);
    EXPECT_EQ(read.time, sent.time);
    EXPECT_EQ(read.port, sent.port);
    EXPECT_EQ(read.salt, sent.salt);
    EXPECT_EQ(read.digest, sent.digest);
}

TEST(Beacons, SealAndOpenWithBothSaltForms) {
    auto keys = ClusterKeys::derive(std::string(32, '\x01'));
    // The accepted salt forms are 16 bytes, or 17 bytes whose last byte is non-zero. The third
    // salt has zero bytes before a non-zero last byte, and the datagram size stays fixed for every
    // form.
    for (std::string salt :
         {std::string(16, '\x53'), std::string(16, '\x53') + '\x01', std::string(16, '\0') + '\x07'}) {
        auto sent = sample_beacon(salt);
        std::string datagram = seal_beacon(keys, sent);
        ASSERT_EQ(datagram.size(), kBeaconBytes);
        auto read = open_beacon(keys, datagram, kMember);
        ASSERT_TRUE(read) << salt.size();
        expect_same(*read, sent);
    }
    // The tag depends only on keys, window and member, so it repeats. The rest differs because
    // each seal draws a new nonce.
    std::string first = seal_beacon(keys, sample_beacon());
    std::string second = seal_beacon(keys, sample_beacon());
    EXPECT_EQ(first.substr(0, 16), second.substr(0, 16)) << "same window, same tag";
    EXPECT_NE(first.substr(16), second.substr(16)) << "fresh nonce";
}

// Each wrong field size makes seal_beacon return an empty string instead of a datagram.
TEST(Beacons, SealRefusesBadFields) {
    auto keys = ClusterKeys::derive(std::string(32, '\x01'));
    auto beacon = sample_beacon();
    struct Case {
        const char* what;
        MemberBeacon beacon;
    } cases[] = {
        {"15-byte id",
         [&] {
             // Each lambda copies the valid beacon and breaks exactly one field, so a refusal can
             // be blamed on that field alone.
             auto b = beacon;
             b.id.pop_back();
             return b;
         }()},
        {"17-byte salt ending in 0",
         [&] {
             auto b = beacon;
             b.salt += '\0';
             return b;
         }()},
        {"18-byte salt",
         [&] {
             auto b = beacon;
             b.salt += "\x01\x01";
             return b;
         }()},
        {"15-byte digest",
         [&] {
             auto b = beacon;
             b.digest.pop_back();
             return b;
         }()},
    };
    for (const auto& test : cases) EXPECT_EQ(seal_beacon(keys, test.beacon), "") << test.what;
}

TEST(Beacons, ForeignAlteredAndMisaddressedDatagramsDoNotOpen) {
    auto keys = ClusterKeys::derive(std::string(32, '\x01'));
    auto other_keys = ClusterKeys::derive(std::string(32, '\x02'));
    std::string datagram = seal_beacon(keys, sample_beacon());
    // Every single bit of the datagram, the tag included, is flipped in turn, and none of the
    // altered copies may open.
    for (std::size_t bit = 0; bit < kBeaconBytes * 8; ++bit) {
        std::string altered = datagram;
        // bit / 8 picks the byte and bit % 8 the bit within it. For example, bit 19 flips bit 3 of
        // byte 2.
        altered[bit / 8] ^= static_cast<char>(1 << (bit % 8));
        ASSERT_FALSE(open_beacon(keys, altered, kMember)) << "bit " << bit;
    }
    // A wrong expected member, another cluster's keys, a datagram one byte short and a 15-byte
    // member id must all fail.
    EXPECT_FALSE(open_beacon(keys, datagram, std::string(16, '\x4E')));
    EXPECT_FALSE(open_beacon(other_keys, datagram, kMember));
    EXPECT_FALSE(open_beacon(keys, datagram.substr(1), kMember));
    EXPECT_FALSE(open_beacon(keys, datagram, kMember.substr(1)));
    // beacon_tag accepts only a datagram of exactly kBeaconBytes, so one byte more or less gives
    // an empty tag.
    EXPECT_EQ(beacon_tag(datagram.substr(1)), "");
    EXPECT_EQ(beacon_tag(datagram + 'x'), "");
    EXPECT_EQ(beacon_tag(datagram), datagram.substr(0, 16));
}

TEST(Beacons, WindowTagFollowsTheCarriedTime) {
    auto keys = ClusterKeys::derive(std::string(32, '\x01'));
    struct Case {
        std::int64_t time;
        std::uint64_t window;
    } cases[] = {{0, 0}, {599999, 0}, {600000, 1}, {1199999, 1}, {1'765'000'200'000, 2941667}};
    for (const auto& test : cases) {
        std::string datagram = seal_beacon(keys, sample_beacon(std::string(16, 'S'), test.time));
        // The tag on the wire must equal window_tag computed from the tag key, the window number
        // and the member id.
        EXPECT_EQ(beacon_tag(datagram), window_tag(keys.tag.view(), test.window, kMember)) << test.time;
        auto read = open_beacon(keys, datagram, kMember);
        ASSERT_TRUE(read) << test.time;
        EXPECT_EQ(read->time, test.time);
    }
    // A tag of another window than the carried time's is refused: move the
    // time across the edge inside a beacon sealed by hand.
    std::string sealed_for_window_0 = seal_beacon(keys, sample_beacon(std::string(16, 'S'), 599999));
    std::string tag_of_window_1 = window_tag(keys.tag.view(), 1, kMember);
    // Bytes 16 onward keep the ciphertext sealed in window 0, and only the tag is swapped. Opening
    // must therefore compare the tag with the time inside the ciphertext, not merely look the tag
    // up.
    std::string relabelled = tag_of_window_1 + sealed_for_window_0.substr(16);
    EXPECT_FALSE(open_beacon(keys, relabelled, kMember));
}

TEST(Beacons, TagTableKnowsMembersOfNeighbouringWindowsOnly) {
    auto current = ClusterKeys::derive(std::string(32, '\x01'));
    auto previous = ClusterKeys::derive(std::string(32, '\x02'));
    auto foreign = ClusterKeys::derive(std::string(32, '\x03'));
    BeaconTags tags;
    const std::uint64_t now_seconds = 1'765'000'000;
    // The key sets are indexed in the order given, current first, so previous is secret index 1.
    // Times are in seconds here, which is why beacon_at multiplies by 1000 to get milliseconds.
    tags.rebuild({kMember}, {&current, &previous}, now_seconds);
    auto beacon_at = [&](const ClusterKeys& keys, std::int64_t offset_seconds) {
        return seal_beacon(keys, sample_beacon(std::string(16, 'S'), (now_seconds + offset_seconds) * 1000));
    };
    const auto* sender = tags.find(beacon_at(previous, 0));
    ASSERT_NE(sender, nullptr);
    EXPECT_EQ(sender->member_id, kMember);
    EXPECT_EQ(sender->secret, 1u);
    // A beacon one window before or one window after now is still known, so small clock
    // differences between members are tolerated.
    EXPECT_NE(tags.find(beacon_at(current, -600)), nullptr);
    EXPECT_NE(tags.find(beacon_at(current, 600)), nullptr);
    EXPECT_EQ(tags.find(beacon_at(current, 1800)), nullptr) << "two windows ahead";
    EXPECT_EQ(tags.find(beacon_at(foreign, 0)), nullptr) << "another cluster";
    // A datagram of the right size that nobody sealed, and a datagram too short to hold a tag,
    // both give null.
    EXPECT_EQ(tags.find(std::string(kBeaconBytes, '\0')), nullptr);
    EXPECT_EQ(tags.find("short"), nullptr);
}

TEST(Beacons, ReplayIsJudgedPerMemberAndSecret) {
    // accept succeeds only for a time newer than the last one accepted for the same member and
    // secret. An equal time counts as a replay, and so does an older one (4999 after 5000).
    BeaconReplay replay;
    // One round: the sender seals one beacon per held secret, all with one time.
    EXPECT_TRUE(replay.accept(kMember, "secret-2", 5000));
    EXPECT_TRUE(replay.accept(kMember, "secret-1", 5000)) << "the copy under the older secret is no replay";
    EXPECT_FALSE(replay.accept(kMember, "secret-2", 5000)) << "the same datagram again";
    EXPECT_FALSE(replay.accept(kMember, "secret-1", 4999));
    EXPECT_TRUE(replay.accept(kMember, "secret-2", 10000));
    // Another member, or a time after forget, starts from fresh state.
    EXPECT_TRUE(replay.accept("another member", "secret-2", 5000));
    replay.forget(kMember);
    EXPECT_TRUE(replay.accept(kMember, "secret-2", 5000));
}

TEST(Announcements, CarryTheOnboardingIdAndFreshBytes) {
    // announcement_id returns the 16-byte id only when the text has exactly kAnnouncementBytes; a
    // byte less or more gives nothing.
    std::string id(16, '\x0A');
    std::string first = make_announcement(id);
    std::string second = make_announcement(id);
    ASSERT_EQ(first.size(), kAnnouncementBytes);
    EXPECT_EQ(first.substr(0, 16), second.substr(0, 16));
    EXPECT_NE(first.substr(16), second.substr(16));
    EXPECT_EQ(announcement_id(first), std::optional<std::string>(id));
    EXPECT_FALSE(announcement_id(first.substr(1)));
    EXPECT_FALSE(announcement_id(first + 'x'));
}

}  // namespace
}  // namespace tamrel_lan
