// What the screens see: the member and removed rows of a running service, members on and off
// the network, alerts marked as seen, and the status, summary and clock sentences.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "cluster_seed.hpp"
#include "lan/lan_service.hpp"
#include "service_member.hpp"

namespace tamrelsafe::lan {
namespace {

using testing::eventually;
using testing::HeadlessHost;
using testing::stored_state;
using testing::TestDevice;

// The cases pin each unit boundary. 7169999 ms is just under 119.5 minutes and reads 119 minutes,
// while 7170000 ms rounds to 120 minutes and reads 2 hours. -9000000 ms is 2.5 hours and reads 3
// hours behind. The same half-minute edge at 2880 minutes turns 48 hours into 2 days.
TEST(ServiceTexts, ClockSentences) {
    struct Case {
        std::int64_t offset_ms;
        const char* amount;
    };
    const Case cases[] = {
        {400000, "7 minutes ahead of"},    {-400000, "7 minutes behind"},  {60000, "1 minute ahead of"},
        {7169999, "119 minutes ahead of"}, {7170000, "2 hours ahead of"},  {-9000000, "3 hours behind"},
        {172769999, "48 hours ahead of"},  {172770000, "2 days ahead of"},
    };
    // The offset is streamed into the failure message, so a wrong sentence names the case that
    // produced it.
    for (const Case& test : cases) {
        EXPECT_EQ(clock_sentence(test.offset_ms), std::string("Its clock is ") + test.amount +
                                                      " this device's: they do not synchronize until the wrong one "
                                                      "is set right.")
            << test.offset_ms;
    }
}

// last_seen defaults to empty, and an empty value drops the "last seen" clause from the status
// line.
MemberStatus row(bool on_network, const std::string& digest_state, bool in_session, const std::string& last_seen = "") {
    MemberStatus member;
    member.on_network = on_network;
    member.digest_state = digest_state;
    member.in_session = in_session;
    member.last_seen = last_seen;
    return member;
}

TEST(ServiceTexts, MemberStatusLines) {
    MemberStatus self = row(true, "same", false);
    self.is_self = true;
    struct Case {
        MemberStatus member;
        std::string expected;
    };
    // The device's own row gets no line even though it is on the network. A last_seen text is
    // passed through verbatim, even one that is not a time.
    const Case cases[] = {
        {self, ""},
        {row(true, "same", true), "On the network, synchronizing now"},
        {row(true, "same", false), "On the network, has the same changes as this device"},
        {row(true, "different", false), "On the network, the changes differ: they synchronize shortly"},
        {row(false, "", false, "not a time"), "Not on the network, last seen not a time"},
        {row(false, "", false), "Not on the network"},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(LanService::peer_status_text(test.member), test.expected);
    }
}

TEST(ServiceTexts, SummarySentences) {
    MemberStatus self = row(true, "same", false);
    self.is_self = true;
    const MemberStatus same = row(true, "same", false);
    const MemberStatus busy = row(true, "same", true);
    const MemberStatus absent = row(false, "", false);
    struct Case {
        std::int32_t phase;
        std::vector<MemberStatus> members;
        std::string expected;
    };
    // Only the device's own row is left out of the count. A busy row counts as synchronizing
    // rather than as having the same changes. Singular and plural wording both follow the number
    // of other devices. The summary is empty when there are no other devices, or when the phase is
    // not kPhaseMember.
    const Case cases[] = {
        {LanService::kPhaseMember, {self, same}, "The other device has the same changes as this one."},
        {LanService::kPhaseMember, {self, same, same}, "All 2 other devices have the same changes as this one."},
        {LanService::kPhaseMember,
         {self, absent},
         "0 of 1 other device has the same changes as this one. 1 is not on the network: whether it has them is "
         "not known."},
        {LanService::kPhaseMember,
         {self, same, busy, absent},
         "1 of 3 other devices have the same changes as this one. 1 is synchronizing. 1 is not on the network: "
         "whether it has them is not known."},
        {LanService::kPhaseMember,
         {self, busy, busy, absent, absent},
         "0 of 4 other devices have the same changes as this one. 2 are synchronizing. 2 are not on the network: "
         "whether they have them is not known."},
        {LanService::kPhaseMember, {self}, ""},
        {LanService::kPhaseEnabled, {self, same}, ""},
    };
    for (const Case& test : cases) {
        LanService::View view;
        view.phase = test.phase;
        view.members = test.members;
        EXPECT_EQ(LanService::summary_text(view), test.expected) << test.members.size();
    }
}

// Two members on loopback; the first one's monotonic clock stands still until a test moves it.
class ServiceViewTest : public ::testing::Test {
protected:
    // The secret is epoch 1 and set by a_, which the view test later reads back as secret_epoch
    // and secret_set_by.
    ServiceViewTest()
        : a_("Desk"),
          b_("Laptop"),
          gone_("Old phone"),
          secret_(tamrel_lan::SecretRecord::generate(1, a_.id, time_point_now())) {}

    // Each host gets the same roster of three devices and a removal of gone_ by a_, then its own
    // device state. Beacons go to the peer's port on loopback every 200 ms. An empty clock leaves
    // the service on its own monotonic clock.
    std::unique_ptr<LanService> start(HeadlessHost& host, const TestDevice& self, std::uint16_t port,
                                      std::uint16_t peer_port, std::function<std::int64_t()> clock = {}) {
        EXPECT_TRUE(testing::seed_roster(host, {&a_, &b_, &gone_}, secret_));
        EXPECT_TRUE(testing::store(
            host, {tamrel_lan::removal_entry(tamrel_lan::RemovalRecord::make(gone_.id, a_.id, time_point_now()))}));
        EXPECT_TRUE(testing::seed_state(host, self));
        LanServiceConfig config;
        config.device_name = self.name;
        config.allow_loopback = true;
        config.discovery_port = port;
        config.beacon_targets = {{"127.0.0.1", peer_port}};
        config.beacon_interval_ms = 200;
        config.monotonic_clock = std::move(clock);
        auto service = std::make_unique<LanService>(&host, config);
        EXPECT_TRUE(service->start());
        return service;
    }

    TestDevice a_;
    TestDevice b_;
    TestDevice gone_;
    tamrel_lan::SecretRecord secret_;
};

TEST_F(ServiceViewTest, MembersAreOnTheNetworkForThreeBeaconIntervals) {
    // The clock is in nanoseconds and frozen, so b's last beacon is stamped at exactly this value.
    std::atomic<std::int64_t> clock{1000000000000};
    const std::uint16_t port_a = testing::free_udp_port();
    const std::uint16_t port_b = testing::free_udp_port();
    HeadlessHost host_a;
    HeadlessHost host_b;
    auto a = start(host_a, a_, port_a, port_b, [&] { return clock.load(); });
    auto b = start(host_b, b_, port_b, port_a);
    const auto b_row = [&] {
        const LanService::View view = a->view();
        return *std::find_if(view.members.begin(), view.members.end(),
                             [&](const MemberStatus& member) { return member.id == b_.id; });
    };
    ASSERT_TRUE(eventually([&] { return b_row().on_network; }));
    // Stopping b ends its beacons, so from here on only the clock moves b's row.
    b->stop();  // no more beacons: heard at the clock's standing time

    const LanService::View view = a->view();
    // gone_ is listed in removed, not in members, which leaves two rows.
    ASSERT_EQ(view.members.size(), 2U);
    // Rows are ordered by id, so the device's own row's index depends on how the two ids compare.
    EXPECT_TRUE(view.members[a_.id < b_.id ? 0 : 1].is_self);
    ASSERT_EQ(view.removed.size(), 1U);
    EXPECT_EQ(view.removed[0].id, gone_.id);
    EXPECT_EQ(view.removed[0].removed_by, a_.id);
    EXPECT_EQ(view.secret_epoch, 1U);
    EXPECT_EQ(view.secret_set_by, a_.id);
    EXPECT_EQ(view.fingerprint, tamrel_lan::fingerprint(a_.key.public_key));
    EXPECT_EQ(b_row().address, "127.0.0.1");
    // Each host was seeded with its own database, so their digests differ.
    EXPECT_EQ(b_row().digest_state, "different");  // two databases of their own
    EXPECT_FALSE(b_row().other_passphrase);
    // The summary counts b as synchronizing, not as having the same changes.
    EXPECT_EQ(LanService::summary_text(view),
              "0 of 1 other device has the same changes as this one. 1 is synchronizing.");

    // Three beacon intervals of 200 ms are 600000000 ns. One nanosecond short of that, b still
    // counts as on the network.
    clock += 3 * 200 * 1000000 - 1;
    EXPECT_TRUE(b_row().on_network);
    // At exactly three intervals after the last beacon, b drops off the network and its digest
    // state is cleared.
    clock += 1;
    EXPECT_FALSE(b_row().on_network);
    EXPECT_EQ(b_row().digest_state, "");
    EXPECT_EQ(LanService::peer_status_text(b_row()).rfind("Not on the network, last seen ", 0), 0U);
}

// The alerts and the seen mark outlive a stop and a start (every lock and unlock stops and
// starts the service): the seen ones stay seen, the unseen ones stay unseen and counted.
TEST_F(ServiceViewTest, AlertsSeenAreStoredAndNeverMoveBack) {
    HeadlessHost host;
    // Only one host runs, so no peer answers and the alerts come solely from the log calls below.
    auto service = start(host, a_, 0, 9);
    const auto stored = [&] { return stored_state(host)->alerts_seen_until; };
    const auto alert_events = [&] {
        std::vector<std::string> events;
        for (const LogItem& item : service->view().alerts) events.push_back(item.event);
        return events;
    };
    // With no alerts, nothing is stored, and the stored mark stays the empty string.
    service->mark_alerts_seen();  // no alerts: nothing written
    EXPECT_EQ(stored(), "");
    service->log("10.0.0.5:1", "pairing_code_failure", true);
    service->log("10.0.0.6:1", "session_incomplete", true);
    EXPECT_EQ(service->view().unseen_alerts, 2);
    service->mark_alerts_seen();
    EXPECT_EQ(service->view().unseen_alerts, 0);
    // The stored mark is the time of the newest alert that was seen, not a count.
    const std::string seen_until = service->view().alerts.back().time;
    EXPECT_EQ(stored(), seen_until);
    // An alert logged after the mark stays unseen.
    service->log("", "pairing_lockout", true);
    ASSERT_EQ(service->view().unseen_alerts, 1);
    const std::vector<std::string> before = alert_events();

    // Two restarts show that a stop and a start neither move the stored mark nor reset the unseen
    // count, and the same alerts in the same order come back each time.
    for (int restart = 0; restart < 2; ++restart) {
        SCOPED_TRACE(restart);
        service->stop();
        ASSERT_TRUE(service->start());
        EXPECT_EQ(alert_events(), before);
        EXPECT_EQ(service->view().unseen_alerts, 1);
        EXPECT_EQ(stored(), seen_until);
    }
    // A mark made after a restart is stored too, so the next start still finds zero unseen alerts.
    service->mark_alerts_seen();
    service->stop();
    ASSERT_TRUE(service->start());
    EXPECT_EQ(service->view().unseen_alerts, 0);
    EXPECT_EQ(alert_events(), before);
}

}  // namespace
}  // namespace tamrelsafe::lan
