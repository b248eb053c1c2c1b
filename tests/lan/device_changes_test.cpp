// Removing and renaming devices: the records written, the new secret, the texts and log items,
// and no "merged from elsewhere" report of this device's own change.

#include <gtest/gtest.h>

#include <algorithm>

#include "cluster_seed.hpp"
#include "lan/device_names.hpp"
#include "lan/lan_service.hpp"

namespace tamrelsafe::lan {
namespace {

using testing::eventually;
using testing::HeadlessHost;
using testing::TestDevice;

// Counts log items whose event equals the name exactly, on one snapshot taken by view(); items
// logged after that call are not seen.
std::size_t count_events(const LanService& service, const std::string& event) {
    const LanService::View view = service.view();
    return static_cast<std::size_t>(std::count_if(view.events.begin(), view.events.end(),
                                                  [&](const LogItem& item) { return item.event == event; }));
}

class DeviceChangesTest : public ::testing::Test {
protected:
    // Three roster members: self_ ("Desk") is the device the service runs as; b_ ("Laptop") and c_
    // ("Phone") are the other members the tests remove or rename.
    DeviceChangesTest() : self_("Desk"), b_("Laptop"), c_("Phone") {}

    // Seeds the vault with all three devices and a secret record of epoch 1 set by self_, plus
    // self_'s own state, so the service starts as a member; the tests then check epochs against
    // this starting 1.
    void start() {
        ASSERT_TRUE(testing::seed_roster(host_, {&self_, &b_, &c_},
                                         tamrel_lan::SecretRecord::generate(1, self_.id, time_point_now())));
        ASSERT_TRUE(testing::seed_state(host_, self_));
        LanServiceConfig config;
        config.device_name = self_.name;
        config.discovery_port = 0;
        // The 300 ms waits in the tests span three of these beacon intervals.
        config.beacon_interval_ms = 100;
        service_ = std::make_unique<LanService>(&host_, config);
        ASSERT_TRUE(service_->start());
        ASSERT_EQ(service_->view().phase, LanService::kPhaseMember);
    }
    // Returns a copy read through the host's vault; if with_vault does not run the function, the
    // result is an empty Roster.
    tamrel_lan::Roster roster() {
        tamrel_lan::Roster roster;
        (void)host_.with_vault([&](Vault& vault) { roster = vault.roster(); });
        return roster;
    }

    HeadlessHost host_;
    TestDevice self_;
    TestDevice b_;
    TestDevice c_;
    std::unique_ptr<LanService> service_;
};

TEST_F(DeviceChangesTest, RemovingMembersWritesTheirRemovalsAndANewSecret) {
    start();
    // A 32-character id in the same form as device ids but absent from the roster, so it has
    // nothing to remove.
    const std::string stranger(32, 'e');
    // b_ appears twice and the stranger once; only b_ and c_ end up with removal records, which is
    // why removed holds 2 and not 4.
    EXPECT_EQ(service_->remove_devices({b_.id, stranger, c_.id, b_.id}), RemovalStatus::removed);
    const tamrel_lan::Roster after = roster();
    EXPECT_TRUE(after.is_removed(b_.id));
    EXPECT_TRUE(after.is_removed(c_.id));
    EXPECT_EQ(after.removed.size(), 2U);
    // One call removing two members raises the secret by one epoch, from the seeded 1 to 2, not
    // once per device.
    EXPECT_EQ(after.current_secret()->epoch, 2U);
    EXPECT_EQ(after.current_secret()->set_by, self_.id);

    const LanService::View view = service_->view();
    // b_ was listed twice, so its removal text appears twice.
    EXPECT_EQ(std::count(view.roster_changes.begin(), view.roster_changes.end(), "\"Laptop\" was removed by \"Desk\""),
              2);
    EXPECT_EQ(view.removed.size(), 2U);  // refreshed at once
    service_->flush_log();               // the repeat for the id given twice was held by the coalescing
    // Three events: b_, c_ and the repeat of b_; the stranger id adds none.
    EXPECT_EQ(count_events(*service_, "device_removed"), 3U);
    // The wait gives the service time in which a report of its own change would be logged; both
    // counts must stay zero afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(count_events(*service_, "roster_member_removed"), 0U);
    EXPECT_EQ(count_events(*service_, "roster_secret_changed"), 0U);
}

TEST_F(DeviceChangesTest, NothingToRemoveChangesNothing) {
    start();
    // An unknown id and an empty list both report nothing_to_remove; the checks below confirm no
    // text, record, secret or event was produced.
    EXPECT_EQ(service_->remove_devices({std::string(32, 'e')}), RemovalStatus::nothing_to_remove);
    EXPECT_EQ(service_->remove_devices({}), RemovalStatus::nothing_to_remove);
    EXPECT_EQ(service_->view().service_text, "");
    EXPECT_TRUE(roster().removed.empty());
    EXPECT_EQ(roster().current_secret()->epoch, 1U);
    EXPECT_EQ(count_events(*service_, "device_removed"), 0U);
}

// Removing only self_ changes the phase and logs removed_from_cluster, but keeps epoch 1; once
// removed, a later removal of b_ reports nothing_to_remove.
TEST_F(DeviceChangesTest, RemovingItselfMakesThisDeviceRemovedWithoutANewSecret) {
    start();
    EXPECT_EQ(service_->remove_devices({self_.id}), RemovalStatus::removed);
    EXPECT_EQ(roster().current_secret()->epoch, 1U);
    EXPECT_EQ(service_->view().phase, LanService::kPhaseRemoved);
    EXPECT_EQ(count_events(*service_, "removed_from_cluster"), 1U);
    EXPECT_EQ(service_->remove_devices({b_.id}), RemovalStatus::nothing_to_remove);
}

TEST_F(DeviceChangesTest, RenamesAreStoredCleanedAndNoNewsToThisDevice) {
    start();
    // Leading and trailing spaces and the zero-width space (U+200B) are removed before storing,
    // and renamed_by records who renamed.
    service_->rename_device(self_.id, "  Desk upstairs\u200b ");
    EXPECT_EQ(service_->view().own_name, "Desk upstairs");
    EXPECT_EQ(roster().device(self_.id)->name, "Desk upstairs");
    EXPECT_EQ(roster().device(self_.id)->renamed_by, self_.id);

    service_->rename_device(b_.id, "\x01\x02");  // nothing survives the cleaning
    EXPECT_EQ(roster().device(b_.id)->name, "");
    // With an empty stored name the label falls back to the device id.
    EXPECT_EQ(device_label(roster(), b_.id), "the device " + b_.id);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // No roster_member_renamed event follows this device's own renames.
    EXPECT_EQ(count_events(*service_, "roster_member_renamed"), 0U);
}

}  // namespace
}  // namespace tamrelsafe::lan
