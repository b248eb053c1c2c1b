// What a cluster refresh makes of the roster in the vault: the phase, the roster changes
// merged from elsewhere (logged once, and only when they are news), invalid records.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "cluster_seed.hpp"
#include "lan/lan_service.hpp"
#include "vault/display_texts.hpp"

namespace tamrelsafe::lan {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::HeadlessHost;
using testing::stored_state;
using testing::TestDevice;

// Takes one snapshot of the view and copies out the log items with that event name. The count
// covers everything logged up to the snapshot, so calling again after a sleep shows whether a
// later refresh logged the same thing again.
std::vector<LogItem> events_named(const LanService& service, const std::string& event) {
    const LanService::View view = service.view();
    std::vector<LogItem> found;
    std::copy_if(view.events.begin(), view.events.end(), std::back_inserter(found),
                 [&](const LogItem& item) { return item.event == event; });
    return found;
}

LanServiceConfig refreshing_config() {
    LanServiceConfig config;
    config.device_name = "Desk";
    config.discovery_port = 0;
    // With this interval, each 300 ms sleep in the tests spans about three refreshes.
    config.beacon_interval_ms = 100;  // a refresh every 100 ms
    return config;
}

class ClusterViewTest : public ::testing::Test {
protected:
    // secret_ is built after self_ because members are initialized in declaration order, so
    // self_.id is ready. This makes self_ the setter of the epoch-1 secret.
    ClusterViewTest()
        : self_("Desk"), other_("Laptop"), secret_(tamrel_lan::SecretRecord::generate(1, self_.id, time_point_now())) {}

    TestDevice self_;
    TestDevice other_;
    tamrel_lan::SecretRecord secret_;
};

// Each case seeds a fresh host. No roster gives the enabled phase; a roster that lists self_ gives
// member; a roster without self_ gives stranger; and a removal record for self_ gives removed. In
// the stranger and removed cases other_ comes first, so roster_entries records other_ as the
// device that added them.
TEST_F(ClusterViewTest, PhasesFollowTheRoster) {
    TestDevice stranger("Stranger");
    struct Case {
        const char* name;
        std::function<bool(HeadlessHost&)> seed;
        std::int32_t phase;
    };
    const Case cases[] = {
        {"in no cluster", [](HeadlessHost&) { return true; }, LanService::kPhaseEnabled},
        {"a member",
         [&](HeadlessHost& host) {
             return testing::seed_roster(host, {&self_, &other_}, secret_) && testing::seed_state(host, self_);
         },
         LanService::kPhaseMember},
        {"not in the database's cluster",
         [&](HeadlessHost& host) {
             return testing::seed_roster(host, {&other_, &stranger}, secret_) && testing::seed_state(host, self_);
         },
         LanService::kPhaseStranger},
        {"removed",
         [&](HeadlessHost& host) {
             return testing::seed_roster(host, {&other_, &self_}, secret_) && testing::seed_state(host, self_) &&
                    testing::store(host, {tamrel_lan::removal_entry(
                                             tamrel_lan::RemovalRecord::make(self_.id, other_.id, time_point_now()))});
         },
         LanService::kPhaseRemoved},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        HeadlessHost host;
        ASSERT_TRUE(test.seed(host));
        LanService service(&host, refreshing_config());
        ASSERT_TRUE(service.start());
        // Checked right after start, so the phase must already come from the first refresh, before
        // any timed ones.
        EXPECT_EQ(service.view().phase, test.phase);
        std::this_thread::sleep_for(300ms);  // refreshes that find nothing new
        // Even after several refreshes, a removal is logged exactly once, and only in the removed
        // case.
        EXPECT_EQ(events_named(service, "removed_from_cluster").size(),
                  test.phase == LanService::kPhaseRemoved ? 1U : 0U);
        const std::optional<LanState> state = stored_state(host);
        // The stored state keeps a lone secret only while the device is in no cluster, and marks
        // the roster as seen only for a member.
        EXPECT_EQ(state->lone_secret.has_value(), test.phase == LanService::kPhaseEnabled);
        EXPECT_EQ(state->roster_seen, test.phase == LanService::kPhaseMember);
    }
}

TEST_F(ClusterViewTest, ChangesMergedFromElsewhereAreReportedOnce) {
    HeadlessHost host;
    ASSERT_TRUE(testing::seed_roster(host, {&self_, &other_}, secret_));
    ASSERT_TRUE(testing::seed_state(host, self_));
    LanService service(&host, refreshing_config());
    ASSERT_TRUE(service.start());
    ASSERT_EQ(service.view().phase, LanService::kPhaseMember);

    // Another device added by the other member.
    TestDevice phone("Phone");
    const tamrel_lan::DeviceRecord phone_record = phone.record(other_.id);
    ASSERT_TRUE(testing::store(host, {tamrel_lan::device_entry(phone_record)}));
    // Waits for the first report, then sleeps through more refreshes so the size check below shows
    // the addition was not logged again.
    ASSERT_TRUE(eventually([&] { return !events_named(service, "roster_member_added").empty(); }));
    std::this_thread::sleep_for(300ms);
    const std::vector<LogItem> added = events_named(service, "roster_member_added");
    ASSERT_EQ(added.size(), 1U);
    // The peer text is the quoted device name, a space, then its id.
    EXPECT_EQ(added[0].peer, "\"Phone\" " + phone.id);
    EXPECT_TRUE(added[0].incident);
    EXPECT_EQ(service.view().roster_changes.back(), "\"Phone\" was added by \"Laptop\" on " +
                                                        format_local_date(phone_record.added_at) +
                                                        ", in a change merged from elsewhere.");

    // This device renamed elsewhere.
    tamrel_lan::DeviceRecord renamed = self_.record(self_.id);
    renamed.name = "Desk 2";
    renamed.renamed_by = other_.id;
    ASSERT_TRUE(testing::store(host, {tamrel_lan::device_entry(renamed)}));
    ASSERT_TRUE(eventually([&] { return !events_named(service, "roster_member_renamed").empty(); }));
    EXPECT_EQ(service.view().roster_changes.back(), "\"Desk\" was renamed \"Desk 2\" by \"Laptop\".");

    // The phone removed by the other member, with a new secret.
    ASSERT_TRUE(testing::store(
        host, {tamrel_lan::removal_entry(tamrel_lan::RemovalRecord::make(phone.id, other_.id, time_point_now())),
               tamrel_lan::secret_entry(tamrel_lan::SecretRecord::generate(2, other_.id, time_point_now()))}));
    ASSERT_TRUE(eventually([&] { return !events_named(service, "roster_secret_changed").empty(); }));
    ASSERT_TRUE(eventually([&] { return !events_named(service, "roster_member_removed").empty(); }));
    const std::vector<std::string> changes = service.view().roster_changes;
    EXPECT_NE(std::find(changes.begin(), changes.end(), "\"Phone\" was removed by \"Laptop\"."), changes.end());
    EXPECT_EQ(events_named(service, "roster_secret_changed")[0].peer, "\"Laptop\" " + other_.id);
    // After further refreshes, each change is still logged only once, including the phone's
    // addition from earlier.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(events_named(service, "roster_member_removed").size(), 1U);
    EXPECT_EQ(events_named(service, "roster_secret_changed").size(), 1U);
    EXPECT_EQ(events_named(service, "roster_member_added").size(), 1U);
}

TEST_F(ClusterViewTest, ASecretSetByThisDeviceIsNoNews) {
    HeadlessHost host;
    ASSERT_TRUE(testing::seed_roster(host, {&self_, &other_}, secret_));
    ASSERT_TRUE(testing::seed_state(host, self_));
    LanService service(&host, refreshing_config());
    ASSERT_TRUE(service.start());
    // The epoch-2 secret is set by self_, not by another member.
    ASSERT_TRUE(testing::store(
        host, {tamrel_lan::secret_entry(tamrel_lan::SecretRecord::generate(2, self_.id, time_point_now()))}));
    // Once the stored state shows epoch 2 as seen, the refresh has handled the new secret, so the
    // missing event below is not just a refresh that has not happened yet.
    ASSERT_TRUE(eventually([&] {
        const std::optional<LanState> state = stored_state(host);
        return state && state->secret_seen_epoch == 2;
    }));
    EXPECT_TRUE(events_named(service, "roster_secret_changed").empty());
}

TEST_F(ClusterViewTest, AnInvalidRecordIsReportedOncePerRun) {
    HeadlessHost host;
    ASSERT_TRUE(testing::seed_roster(host, {&self_, &other_}, secret_));
    ASSERT_TRUE(testing::seed_state(host, self_));
    // Stores an entry under a device-entry name for an id of 32 'f' characters, but its value is a
    // JSON string rather than a record.
    ASSERT_TRUE(testing::store(host, {tamrel_lan::record_entry(tamrel_lan::device_entry_name(std::string(32, 'f')),
                                                               tamrel_json::Json("not a record"))}));
    LanService service(&host, refreshing_config());
    ASSERT_TRUE(service.start());
    std::this_thread::sleep_for(300ms);
    const std::vector<LogItem> reported = events_named(service, "roster_invalid_record");
    ASSERT_EQ(reported.size(), 1U);
    // The peer text starts with the entry's name and ": ", followed by further text.
    EXPECT_TRUE(reported[0].peer.starts_with(tamrel_lan::device_entry_name(std::string(32, 'f')) + ": "));
    service.stop();
    // After a restart the same record is reported once more. The events from the earlier run stay
    // in the view, so the total becomes 2.
    ASSERT_TRUE(service.start());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(events_named(service, "roster_invalid_record").size(), 2U);
}

}  // namespace
}  // namespace tamrelsafe::lan
