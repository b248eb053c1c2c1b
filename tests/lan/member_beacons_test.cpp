// Members of one cluster find each other by their beacons on loopback; replayed, foreign,
// misaddressed and mistimed beacons are refused and logged.

#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "lan/lan_service.hpp"
#include "service_member.hpp"

namespace tamrelsafe::lan {
namespace {

using namespace std::chrono_literals;
using testing::count_events;
using testing::eventually;
using testing::free_udp_port;
using testing::Member;
using testing::TestDevice;

class MemberBeaconsTest : public ::testing::Test {
protected:
    // Both devices share one secret record made for device "Desk". The sniffer opens on port 0,
    // which gives it a free port that beacon targets can point at.
    MemberBeaconsTest()
        : a_("Desk"), b_("Laptop"), secret_(tamrel_lan::SecretRecord::generate(1, a_.id, time_point_now())) {
        EXPECT_TRUE(sniffer_.open(0));
    }
    std::unique_ptr<Member> member(const TestDevice& self, std::uint16_t port) {
        // Every member gets a roster with both devices, so either device can recognise the other.
        return std::make_unique<Member>(self, testing::roster_entries({&a_, &b_}, secret_), port);
    }
    // The next beacon that reaches the sniffer.
    std::optional<std::string> sniff() {
        // 40 waits of up to 100 ms each, about four seconds in all. The filter accepts loopback
        // senders.
        for (int attempt = 0; attempt < 40; ++attempt) {
            if (std::optional<Datagram> datagram = sniffer_.receive(100, Loopback::allowed)) {
                return datagram->bytes;
            }
        }
        return std::nullopt;
    }

    TestDevice a_;
    TestDevice b_;
    tamrel_lan::SecretRecord secret_;
    UdpSocket sniffer_;
};

TEST_F(MemberBeaconsTest, TwoMembersHearEachOtherOnce) {
    const std::uint16_t port_a = free_udp_port();
    const std::uint16_t port_b = free_udp_port();
    auto a = member(a_, port_a);
    auto b = member(b_, port_b);
    a->config.beacon_targets = {{"127.0.0.1", port_b}};
    b->config.beacon_targets = {{"127.0.0.1", port_a}};
    a->start();
    b->start();
    const std::string b_peer = "127.0.0.1:" + std::to_string(port_b);
    // The event's peer is the sender's address and port, so it also proves which member was heard.
    ASSERT_TRUE(eventually([&] { return count_events(*a->service, "member_appeared", b_peer) == 1; }));
    ASSERT_TRUE(eventually(
        [&] { return count_events(*b->service, "member_appeared", "127.0.0.1:" + std::to_string(port_a)) == 1; }));
    // The members keep beaconing during this second. Later beacons from an already known member
    // must log neither a new appearance nor a replay.
    std::this_thread::sleep_for(1s);  // several beacons more: heard recently, no news
    EXPECT_EQ(count_events(*a->service, "member_appeared"), 1U);
    EXPECT_EQ(count_events(*a->service, "beacon_replay"), 0U);
}

TEST_F(MemberBeaconsTest, ReplayedForeignAndMisaddressedBeaconsAreRefused) {
    const std::uint16_t port_a = free_udp_port();
    const std::uint16_t port_strict = free_udp_port();
    auto a = member(a_, port_a);
    // This member shares device a's identity, so it could decrypt the beacon. Its only ground for
    // refusal is the loopback source.
    auto strict = member(a_, port_strict);  // the same device, refusing loopback senders
    strict->config.allow_loopback = false;
    auto b = member(b_, free_udp_port());
    // b's beacons go only to the sniffer, so a and strict never hear b directly and see just the
    // copies this test resends.
    b->config.beacon_targets = {{"127.0.0.1", sniffer_.port()}};
    a->start();
    strict->start();
    b->start();
    const std::optional<std::string> beacon = sniff();
    ASSERT_TRUE(beacon.has_value());
    ASSERT_EQ(beacon->size(), tamrel_lan::kBeaconBytes);

    UdpSocket sender;
    ASSERT_TRUE(sender.open(0));
    const std::string peer = "127.0.0.1:" + std::to_string(sender.port());
    ASSERT_TRUE(sender.send_to(*beacon, "127.0.0.1", port_a));
    // The copy is accepted because it is a beacon the receiver has not seen yet. It is attributed
    // to the sender socket's address, not to b's.
    ASSERT_TRUE(eventually([&] { return count_events(*a->service, "member_appeared", peer) == 1; }));
    // The same bytes, sent a second time, must be logged as a replay.
    ASSERT_TRUE(sender.send_to(*beacon, "127.0.0.1", port_a));
    ASSERT_TRUE(eventually([&] { return count_events(*a->service, "beacon_replay", peer) == 1; }));

    std::string tampered = *beacon;
    // One flipped bit inside the sealed body makes authentication fail, so the beacon is refused
    // as undecryptable.
    tampered[60] = static_cast<char>(tampered[60] ^ 1);  // inside the sealed body, same tag
    ASSERT_TRUE(sender.send_to(tampered, "127.0.0.1", port_a));
    ASSERT_TRUE(eventually([&] { return count_events(*a->service, "beacon_decryption_failure", peer) == 1; }));

    // Random bytes of the right length look like a beacon that no roster secret can open.
    std::string foreign(tamrel_lan::kBeaconBytes, '\0');
    randombytes_buf(foreign.data(), foreign.size());
    // Beacon events only: the member heard above may be in a session with this one meanwhile.
    const auto beacon_events = [&] {
        const LanService::View view = a->service->view();
        return std::count_if(view.events.begin(), view.events.end(),
                             [](const LogItem& item) { return !item.event.starts_with("session_"); });
    };
    const auto events_before = beacon_events();
    for (int index = 0; index < 20; ++index) {
        ASSERT_TRUE(sender.send_to(foreign, "127.0.0.1", port_a));
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(beacon_events(), events_before);  // counted, reported at most hourly

    ASSERT_TRUE(sender.send_to(*beacon, "127.0.0.1", port_strict));
    ASSERT_TRUE(eventually([&] { return count_events(*strict->service, "bad_source_address", peer) == 1; }));
    EXPECT_EQ(count_events(*strict->service, "member_appeared"), 0U);
    // The refusal is the most recent event, and it is marked as an incident.
    EXPECT_TRUE(strict->service->view().events.back().incident);
}

TEST_F(MemberBeaconsTest, AClockOffByMoreThanFiveMinutesIsRefused) {
    struct Case {
        std::int64_t offset_ms;
        const char* expected;
    };
    // 299 s lies just inside the five-minute limit, and ±301 s just outside it, in both
    // directions.
    for (const Case test :
         {Case{299000, "member_appeared"}, Case{301000, "beacon_time_off"}, Case{-301000, "beacon_time_off"}}) {
        SCOPED_TRACE(test.offset_ms);
        const std::uint16_t port_a = free_udp_port();
        // Each case uses fresh ports and fresh members, which are destroyed at the end of the
        // iteration, so events never carry over between cases.
        auto a = member(a_, port_a);
        auto b = member(b_, free_udp_port());
        b->config.beacon_targets = {{"127.0.0.1", port_a}};
        // The offset is given in milliseconds. Multiplying by 1000000 shifts only b's wall clock,
        // in the same unit as time_point_now().
        b->config.wall_clock = [offset = test.offset_ms] { return time_point_now() + offset * 1000000; };
        a->start();
        b->start();
        EXPECT_TRUE(eventually([&] { return count_events(*a->service, test.expected) > 0; }));
        // A beacon refused for its time must not also count as a member appearing.
        if (std::string(test.expected) == "beacon_time_off") {
            EXPECT_EQ(count_events(*a->service, "member_appeared"), 0U);
        }
    }
}

}  // namespace
}  // namespace tamrelsafe::lan
