// Onboarding and joining on loopback with scripted users: a device alone admits a fresh one,
// which receives the database and becomes a member; a third joins through the second; then it
// leaves. Every device has its own host, database and ports.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "join_device.hpp"
#include "lan/lan_service.hpp"
#include "vault/state_files.hpp"

namespace tamrelsafe::lan {
namespace {

using namespace std::chrono_literals;
using testing::accept_offer;
using testing::confirm_listener;
using testing::count_events;
using testing::eventually;
using testing::join_state_is;
using testing::JoinDevice;
using testing::kHostPassphrase;
using testing::shown_code;

tamrel_lan::Roster roster_of(JoinDevice& device) {
    tamrel_lan::Roster roster;
    EXPECT_TRUE(device.host.with_vault([&](Vault& vault) { roster = vault.roster(); }));
    return roster;
}

class JoinTest : public ::testing::Test {
protected:
    JoinTest()
        : port_(testing::free_udp_port()), a_("A", true, port_), b_("B", false, port_), c_("C", false, port_) {
        a_.hear({&b_, &c_});
        b_.hear({&a_, &c_});
        c_.hear({&a_, &b_});
        for (JoinDevice* device : {&a_, &b_, &c_}) {
            device->create();
        }
    }

    // The whole join of a fresh device through a listener, both users answering as they should.
    void join_through(JoinDevice& listener, JoinDevice& joiner) {
        ASSERT_TRUE(eventually([&] {
            listener.service->start_onboarding();  // the port is free once the last period's loop let go
            return listener.view().onboarding_state == OnboardingState::on;
        }));
        const std::string label = listener.view().onboarding_label;
        ASSERT_EQ(label.size(), 4U);

        ASSERT_TRUE(joiner.service->prepare_to_join());
        joiner.service->search_listeners();
        ASSERT_TRUE(eventually([&] {
            const std::vector<ListenerFound> found = joiner.view().join.found_listeners;
            return found.size() == 1 && found.front().label == label;
        }));
        joiner.service->join(joiner.view().join.found_listeners.front().address, 0);

        const OfferStatus offer = accept_offer(listener);
        EXPECT_EQ(offer.name, joiner.config.device_name);
        EXPECT_EQ(offer.fingerprint, joiner.view().fingerprint);
        confirm_listener(joiner);
        EXPECT_EQ(joiner.view().join.listener.fingerprint, listener.view().fingerprint);
        ASSERT_TRUE(join_state_is(joiner, JoinState::waiting_for_passphrase));
        joiner.service->give_join_passphrase(SecretString(kHostPassphrase));
        ASSERT_TRUE(join_state_is(joiner, JoinState::waiting_for_code));
        joiner.service->give_join_code(shown_code(listener));

        ASSERT_TRUE(eventually([&] { return joiner.view().join.state == JoinState::joined; }, 20s))
            << joiner.view().join.failure_text;
        const LanService::View view = joiner.view();
        EXPECT_TRUE(view.join.database_received);
        EXPECT_EQ(view.phase, LanService::kPhaseMember);
        EXPECT_EQ(count_events(*joiner.service, "database_received"), 1U);
        EXPECT_EQ(listener.view().onboarding_end_text, "\"" + joiner.config.device_name + "\" was added.");
    }

    std::uint16_t port_;
    JoinDevice a_;
    JoinDevice b_;
    JoinDevice c_;
};

TEST_F(JoinTest, AFreshDeviceJoinsADeviceAloneAndAThirdJoinsThroughIt) {
    ASSERT_TRUE(a_.service->start());
    ASSERT_EQ(a_.view().phase, LanService::kPhaseEnabled);
    join_through(a_, b_);

    // Both hold the same three records: A's, B's and the cluster's first secret.
    for (JoinDevice* device : {&a_, &b_}) {
        const tamrel_lan::Roster roster = roster_of(*device);
        EXPECT_EQ(roster.devices().size(), 2U);
        ASSERT_TRUE(roster.current_secret());
        EXPECT_EQ(roster.current_secret()->epoch, 1U);
        EXPECT_TRUE(roster.is_member(a_.view().device_id));
        EXPECT_TRUE(roster.is_member(b_.view().device_id));
        EXPECT_EQ(device->view().phase, LanService::kPhaseMember);
    }
    EXPECT_EQ(count_events(*a_.service, "device_added"), 1U);
    // The device alone beaconed under its lone secret; the cluster took it over, and it is gone.
    std::optional<LanState> state;
    ASSERT_TRUE(a_.host.with_vault([&](Vault& vault) { state = vault.lan_state(); }));
    EXPECT_FALSE(state->lone_secret);

    join_through(b_, c_);
    EXPECT_TRUE(roster_of(c_).is_member(c_.view().device_id));
    // A learns of C from B by an ordinary session.
    EXPECT_TRUE(eventually([&] { return a_.view().members.size() == 3; }, 20s));
}

}  // namespace
}  // namespace tamrelsafe::lan
