// Three members of one cluster, each with its own host, database and ports: they find each
// other, plan sessions and converge; a removal reaches the removed device as a notice; a rename
// reaches the others. On loopback, and (as root) in three network namespaces on one bridge with
// the program's own ports and broadcasts.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <thread>

#include "bridged_hosts.hpp"
#include "lan/lan_service.hpp"
#include "service_member.hpp"
#include "vault/entry_fields.hpp"

namespace tamrelsafe::lan {
namespace {

using namespace std::chrono_literals;
using testing::BridgedHosts;
using testing::count_events;
using testing::eventually;
using testing::free_udp_port;
using testing::Member;
using testing::TestDevice;

constexpr auto kConverged = 20s;

class ThreeDevicesTest : public ::testing::Test {
protected:
    ThreeDevicesTest() : a_("Desk"), b_("Laptop"), c_("Phone") {
        const std::vector<tamrel_data::DataEntry> roster =
            testing::roster_entries({&a_, &b_, &c_}, tamrel_lan::SecretRecord::generate(1, a_.id, time_point_now()));
        const std::array<std::uint16_t, 3> ports{free_udp_port(), free_udp_port(), free_udp_port()};
        const std::array<const TestDevice*, 3> devices{&a_, &b_, &c_};
        for (std::size_t index = 0; index < 3; ++index) {
            members_[index] = std::make_unique<Member>(*devices[index], roster, ports[index]);
            LanServiceConfig& config = members_[index]->config;
            for (std::size_t other = 0; other < 3; ++other) {
                if (other != index) {
                    config.beacon_targets.push_back({"127.0.0.1", ports[other]});
                }
            }
            config.session_gap_ms = 1000;
            config.retry_gap_ms = 300;
            config.notice_gap_ms = 300;
        }
    }
    void start_all() {
        for (auto& member : members_) {
            member->start();
        }
    }
    // Every member has converged with the other two, as each one's summary says.
    bool all_in_step() {
        const std::string all_same = "All 2 other devices have the same changes as this one.";
        for (auto& member : members_) {
            if (LanService::summary_text(member->service->view()) != all_same) {
                return false;
            }
        }
        return true;
    }
    // In step, and no session that began before stays in flight: a removal made now reaches the
    // removed device only as a notice (a session already running could still hand it the
    // remover's package).
    bool settled() {
        if (!eventually([&] { return all_in_step(); }, kConverged)) {
            return false;
        }
        std::this_thread::sleep_for(500ms);
        return eventually([&] { return all_in_step() && digests_equal(); }, kConverged);
    }
    // The edit log's digest of a member's database (any key shows equal logs).
    static std::string digest(Member& member) {
        std::string digest;
        EXPECT_TRUE(member.host.with_vault([&](Vault& vault) { digest = vault.log_digest(std::string(32, 'k')); }));
        return digest;
    }
    bool digests_equal() {
        const std::string first = digest(*members_[0]);
        return !first.empty() && digest(*members_[1]) == first && digest(*members_[2]) == first;
    }
    static void add_entry(Member& member, const std::string& name) {
        EntryFields fields;
        fields.name = SecretString(name);
        fields.password = SecretString("pw of " + name);
        std::optional<VaultEditResult> result;
        ASSERT_TRUE(member.host.with_vault([&](Vault& vault) { result = vault.add_entry(fields); }));
        ASSERT_EQ(result, VaultEditResult::done);
    }
    static bool has_entry(Member& member, const std::string& name) {
        bool found = false;
        (void)member.host.with_vault([&](Vault& vault) { found = vault.find_entry(name) != nullptr; });
        return found;
    }
    Member& a() { return *members_[0]; }
    Member& b() { return *members_[1]; }
    Member& c() { return *members_[2]; }

    TestDevice a_;
    TestDevice b_;
    TestDevice c_;
    std::array<std::unique_ptr<Member>, 3> members_;
};

TEST_F(ThreeDevicesTest, MembersConvergeAndPassEditsOn) {
    start_all();
    ASSERT_TRUE(eventually([&] { return all_in_step(); }, kConverged));
    ASSERT_TRUE(digests_equal());
    EXPECT_GT(count_events(*a().service, "session_synchronized") + count_events(*b().service, "session_synchronized") +
                  count_events(*c().service, "session_synchronized"),
              0U);

    // One edit, announced by a beacon request, reaches the other two.
    add_entry(b(), "Bank");
    b().service->request_beacon();
    EXPECT_TRUE(eventually([&] { return has_entry(a(), "Bank") && has_entry(c(), "Bank"); }, kConverged));

    // Edits made on two devices at once end in one log on all three.
    add_entry(a(), "Mail");
    add_entry(c(), "Shop");
    a().service->request_beacon();
    c().service->request_beacon();
    EXPECT_TRUE(
        eventually([&] { return digests_equal() && has_entry(b(), "Mail") && has_entry(b(), "Shop"); }, kConverged));
    for (auto& member : members_) {
        EXPECT_EQ(count_events(*member->service, "session_package_refused"), 0U);
        EXPECT_EQ(count_events(*member->service, "session_decryption_failure"), 0U);
    }
}

TEST_F(ThreeDevicesTest, ARemovedDeviceLearnsItByNoticeAndARenameReachesTheOthers) {
    start_all();
    ASSERT_TRUE(settled());

    ASSERT_EQ(a().service->remove_devices({c_.id}), RemovalStatus::removed);
    tamrel_lan::Roster roster;
    ASSERT_TRUE(a().host.with_vault([&](Vault& vault) { roster = vault.roster(); }));
    EXPECT_EQ(roster.current_secret()->epoch, 2U);
    EXPECT_TRUE(roster.is_removed(c_.id));

    EXPECT_TRUE(eventually([&] { return c().service->view().phase == LanService::kPhaseRemoved; }, kConverged));
    EXPECT_EQ(count_events(*c().service, "removal_notice_received"), 1U);
    EXPECT_TRUE(eventually([&] { return count_events(*a().service, "removal_notice_sent") >= 1; }));
    // The remaining member takes the new secret and the removal from the remover.
    EXPECT_TRUE(eventually(
        [&] {
            tamrel_lan::Roster seen;
            (void)b().host.with_vault([&](Vault& vault) { seen = vault.roster(); });
            return seen.is_removed(c_.id) && seen.current_secret()->epoch == 2U;
        },
        kConverged));

    a().service->rename_device(b_.id, "Travel laptop");
    a().service->request_beacon();
    EXPECT_TRUE(eventually([&] { return count_events(*b().service, "roster_member_renamed") == 1; }, kConverged));
    EXPECT_EQ(count_events(*a().service, "roster_member_renamed"), 0U);  // its own change is no news
}

TEST_F(ThreeDevicesTest, AcrossNetworkNamespacesOnABridge) {
    BridgedHosts hosts;
    if (!hosts.ready()) {
        GTEST_SKIP() << "needs root and network namespaces (ip netns, veth, bridge); not made here";
    }
    const auto started = std::chrono::steady_clock::now();
    for (std::size_t index = 0; index < members_.size(); ++index) {
        LanServiceConfig& config = members_[index]->config;
        config.discovery_port = LanServiceConfig{}.discovery_port;
        config.beacon_targets.clear();  // the limited broadcast address
        config.allow_loopback = false;
        config.beacon_interval_ms = 500;
        hosts.in_host(index, [&] { members_[index]->start(); });
    }
    ASSERT_TRUE(eventually([&] { return all_in_step(); }, 30s));

    add_entry(a(), "Mail");
    add_entry(c(), "Shop");
    a().service->request_beacon();
    c().service->request_beacon();
    EXPECT_TRUE(eventually([&] { return digests_equal() && has_entry(b(), "Mail") && has_entry(b(), "Shop"); }, 15s));

    ASSERT_TRUE(settled());
    ASSERT_EQ(a().service->remove_devices({c_.id}), RemovalStatus::removed);
    EXPECT_TRUE(eventually([&] { return c().service->view().phase == LanService::kPhaseRemoved; }, 15s));
    EXPECT_EQ(count_events(*c().service, "removal_notice_received"), 1U);

    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    // Beacons every half second and a handful of sessions of a small database.
    EXPECT_LT(hosts.bytes_sent(), 4U * 1024U * 1024U);
    for (auto& member : members_) {
        member->service->stop();
    }
}

}  // namespace
}  // namespace tamrelsafe::lan
