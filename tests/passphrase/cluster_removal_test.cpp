// The removal step with local network services running in this process on loopback: the
// device running the process removes the lost device through its service, and the other
// member learns the removal and the new cluster secret in its next session.
#include <gtest/gtest.h>

#include "../lan/service_member.hpp"
#include "passphrase/passphrase_process.hpp"

namespace tamrelsafe {
namespace {

using lan::testing::eventually;
using lan::testing::Member;
using lan::testing::TestDevice;

// The process's host on a member's headless host: its pump thread is the UI thread. No
// online sync.
class MemberProcessHost final : public ProcessHost {
public:
    // Keeps references to the member's host and service, so both must outlive this host; here they
    // are members of `a`, declared before it.
    MemberProcessHost(lan::testing::HeadlessHost& host, lan::LanService& service) : host_(host), service_(service) {}
    bool with_vault(const std::function<void(Vault&)>& function) override { return host_.with_vault(function); }
    // Empties the account and reports success: the process sees a device with no online account.
    bool account(std::optional<SyncAccount>& account) override {
        account.reset();
        return true;
    }
    // Accepts any change and drops it, since there is no account to edit.
    bool update_account(const std::function<void(SyncAccount&)>&) override { return true; }
    // Runs the removal on the host's UI thread. The result stays empty if the service is not
    // running or if `on_ui` never runs the function.
    std::optional<RemovalStatus> lan_remove(const std::vector<std::string>& ids) override {
        std::optional<RemovalStatus> status;
        (void)host_.on_ui([&] {
            if (service_.running()) {
                status = service_.remove_devices(ids);
            }
        });
        return status;
    }
    // Asks for a beacon on the UI thread so members meet soon; whether the request ran is ignored.
    void lan_sync_now() override {
        (void)host_.on_ui([&] { service_.request_beacon(); });
    }
    void logged_out(SyncError) override {}
    void wake() override {}

private:
    lan::testing::HeadlessHost& host_;
    lan::LanService& service_;
};

// Copies the roster out inside the vault request. If that request does not run, the result is a
// default-constructed roster.
tamrel_lan::Roster roster_of(Member& member) {
    tamrel_lan::Roster roster;
    (void)member.host.with_vault([&](Vault& vault) { roster = vault.roster(); });
    return roster;
}

TEST(ClusterRemovalTest, LostDeviceLeavesTheClusterOfEveryMember) {
    const TestDevice desk("Desk");
    const TestDevice laptop("Laptop");
    const TestDevice lost("Office laptop");
    // All three devices start in one cluster with one shared secret record made by the desk; the
    // checks below expect epoch 2 after the removal.
    const std::vector<tamrel_data::DataEntry> roster = lan::testing::roster_entries(
        {&desk, &laptop, &lost}, tamrel_lan::SecretRecord::generate(1, desk.id, time_point_now()));
    const std::uint16_t desk_port = lan::testing::free_udp_port();
    const std::uint16_t laptop_port = lan::testing::free_udp_port();
    Member a(desk, roster, desk_port);
    Member b(laptop, roster, laptop_port);
    // Each member beacons to the other's loopback port, so the two find each other without
    // broadcast.
    a.config.beacon_targets.push_back({"127.0.0.1", laptop_port});
    b.config.beacon_targets.push_back({"127.0.0.1", desk_port});
    // Short session and retry gaps let the laptop's next session fall well inside the 20-second
    // wait below.
    for (Member* member : {&a, &b}) {
        member->config.session_gap_ms = 500;
        member->config.retry_gap_ms = 300;
    }
    a.start();
    b.start();

    // Running the process on member a makes the desk the device that removes the lost one.
    MemberProcessHost host(a.host, *a.service);
    ProcessPlan plan;
    plan.kind = ProcessKind::lost_device;
    plan.lost_name = lost.name;
    plan.lan_id = lost.id;
    plan.done = {"sign_out", "merge", "replace_key", "upload"};  // the key was replaced before
    PassphraseProcess process(host, std::move(plan));
    process.start();
    ASSERT_TRUE(eventually([&] { return process.finished(); }, std::chrono::seconds(20)));
    const ProcessView view = process.view();
    EXPECT_EQ(view.state, ProcessState::finished);
    EXPECT_EQ(view.steps[0].status, StepStatus::done) << view.steps[0].message;
    EXPECT_EQ(view.removed_names, std::vector<std::string>{"Office laptop"});

    const tamrel_lan::Roster desk_roster = roster_of(a);
    EXPECT_TRUE(desk_roster.is_removed(lost.id));
    EXPECT_EQ(desk_roster.current_secret()->epoch, 2u);
    // The laptop only learns through a later session with the desk, so this polls rather than
    // checks once.
    EXPECT_TRUE(eventually(
        [&] {
            const tamrel_lan::Roster laptop_roster = roster_of(b);
            return laptop_roster.is_removed(lost.id) && laptop_roster.current_secret()->epoch == 2u;
        },
        std::chrono::seconds(20)))
        << "the other member learns the removal and the new secret";
    a.service->stop();
    b.service->stop();
}

}  // namespace
}  // namespace tamrelsafe
