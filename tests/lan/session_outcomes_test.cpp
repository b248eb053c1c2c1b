// One member's side of sessions that a test peer opens with the protocol's own initiator:
// every way a session can end on the member, what it logs, and that hostile peers (raw bytes,
// damaged packages, replays, other keys, forged removal notices, too many handshakes) change
// neither the database nor the roster.

#include <gtest/gtest.h>

#include <sodium.h>

#include <chrono>
#include <memory>
#include <thread>

#include "lan/lan_service.hpp"
#include "lan/protocol/session.hpp"
#include "monotonic_clock.hpp"
#include "protocol/session_double.hpp"
#include "service_member.hpp"

namespace tamrelsafe::lan {
namespace {

using namespace std::chrono_literals;
using test_support::FakeSessionControl;
using testing::count_events;
using testing::eventually;
using testing::free_udp_port;
using testing::Member;
using testing::TestDevice;

class SessionOutcomesTest : public ::testing::Test {
protected:
    SessionOutcomesTest()
        : peer_("Desk"), self_("Laptop"), other_("Phone"),
          secret_(tamrel_lan::SecretRecord::generate(1, peer_.id, time_point_now())) {
        member_ = std::make_unique<Member>(self_, testing::roster_entries({&peer_, &self_, &other_}, secret_),
                                           free_udp_port());
        member_->start();
    }

    // The peer's identity under the cluster's passphrase (or another salt).
    SessionIdentity identity(const TestDevice& device, const std::string& salt) const {
        SessionIdentity identity;
        identity.key.private_key = device.key.private_key;
        identity.key.public_key = device.key.public_key;
        identity.psk = tamrel_lan::PassphraseKeys::derive(testing::host_key()).passphrase;
        identity.salt = salt;
        identity.platform = 1;
        identity.name = device.name;
        return identity;
    }
    // One session opened by the device to the member; the control answers for the device.
    SessionResult open(const TestDevice& device, FakeSessionControl& control,
             const std::optional<std::string>& notice = std::nullopt,
             const std::string& salt = testing::host_key().salt) {
        const std::unique_ptr<TcpConnection> connection =
            connect_tcp("127.0.0.1", member_->service->session_port(), monotonic_now_ns() + 5000000000LL,
                        Loopback::allowed, {});
        EXPECT_NE(connection, nullptr);
        if (!connection) {
            return SessionResult::ended;
        }
        return open_session(*connection, identity(device, salt), self_.key.public_key, control, SessionTimes{},
                            notice);
    }
    // A control whose clock runs on from the last session's, so no label repeats by accident.
    FakeSessionControl control() {
        FakeSessionControl control;
        control.wall_clock = time_point_now() + ++sessions_ * 1000;
        control.digest = std::string(16, '\x01');
        return control;
    }
    std::string member_digest() {
        std::string digest;
        EXPECT_TRUE(member_->host.with_vault([&](Vault& vault) {
            digest = vault.log_digest(tamrel_lan::ClusterKeys::derive(secret_.secret.view()).digest.view());
        }));
        return digest;
    }
    std::string member_package() {
        std::optional<std::string> package;
        EXPECT_TRUE(member_->host.with_vault([&](Vault& vault) { package = vault.upload_package(); }));
        return package.value_or(std::string());
    }
    std::string peer_text() const { return ", member " + peer_.id; }
    std::size_t events(const std::string& event) { return count_events(*member_->service, event); }
    std::uint64_t times_logged(const std::string& event) { return testing::times_logged(*member_->service, event); }

    TestDevice peer_;
    TestDevice self_;
    TestDevice other_;
    tamrel_lan::SecretRecord secret_;
    std::unique_ptr<Member> member_;
    std::int64_t sessions_ = 0;
};

TEST_F(SessionOutcomesTest, EachOutcomeIsReachedAndLoggedOnce) {
    const std::string digest_before = member_digest();

    FakeSessionControl same = control();
    same.digest = digest_before;
    EXPECT_EQ(open(peer_, same), SessionResult::up_to_date);
    EXPECT_TRUE(eventually([&] { return events("session_up_to_date") == 1; }));

    FakeSessionControl newer = control();
    newer.own_package = member_package();  // its own copy: merges and changes nothing
    EXPECT_EQ(open(peer_, newer), SessionResult::synchronised);
    EXPECT_TRUE(eventually([&] { return events("session_synchronized") == 1; }));

    // A key of no member, and a salt the member neither uses nor retired.
    FakeSessionControl stranger = control();
    EXPECT_EQ(open(TestDevice("Stranger"), stranger), SessionResult::ended);
    EXPECT_TRUE(eventually([&] { return events("session_unknown_key") == 1; }));
    FakeSessionControl other_salt = control();
    EXPECT_EQ(open(peer_, other_salt, std::nullopt, std::string(16, '\x33')), SessionResult::ended);

    // The same handshake time again.
    FakeSessionControl replay = control();
    replay.wall_clock = same.wall_clock;
    EXPECT_EQ(open(peer_, replay), SessionResult::ended);
    EXPECT_TRUE(eventually([&] { return events("session_replay") == 1; }));

    EXPECT_EQ(member_digest(), digest_before);
    EXPECT_EQ(events("session_synchronized"), 1U);
    EXPECT_EQ(events("session_up_to_date"), 1U);
}

TEST_F(SessionOutcomesTest, PackagesThatDoNotOpenOrMergeAreRefusedAndLogged) {
    const std::string digest_before = member_digest();
    std::string damaged = member_package();
    ASSERT_FALSE(damaged.empty());
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x40);
    std::string raw(4096, '\0');
    randombytes_buf(raw.data(), raw.size());
    struct Case {
        const char* name;
        std::string package;
    };
    const Case cases[] = {{"raw bytes", raw}, {"one flipped bit", damaged}, {"truncated", member_package().substr(0, 100)},
                          {"empty", ""}};
    std::size_t refused = 0;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        FakeSessionControl sender = control();
        sender.own_package = test.package;
        EXPECT_EQ(open(peer_, sender), SessionResult::ended);
        ++refused;
        EXPECT_TRUE(eventually([&] { return times_logged("session_package_refused") == refused; }));
    }
    EXPECT_EQ(member_digest(), digest_before);
    EXPECT_EQ(member_->service->view().database_changes, 0U);
    EXPECT_EQ(member_->service->view().phase, LanService::kPhaseMember);
}

TEST_F(SessionOutcomesTest, OnlyTheRemoversOwnNoticeRemovesTheMember) {
    const auto notice = [&](const std::string& removed, const std::string& by) {
        tamrel_lan::RemovalRecord record;
        record.id = removed;
        record.removed_at = time_point_to_text(time_point_now());
        record.removed_by = by;
        return record.to_text();
    };
    struct Case {
        const char* name;
        std::string notice;
    };
    const Case forged[] = {
        {"another device removed", notice(other_.id, peer_.id)},
        {"removed by someone else", notice(self_.id, other_.id)},
        {"removed by no member", notice(self_.id, std::string(32, 'f'))},
        {"no record", "{\"id\": 1}"},
    };
    std::size_t malformed = 0;
    for (const Case& test : forged) {
        SCOPED_TRACE(test.name);
        FakeSessionControl sender = control();
        (void)open(peer_, sender, test.notice);
        ++malformed;
        EXPECT_TRUE(eventually([&] { return times_logged("session_malformed") == malformed; }));
    }
    EXPECT_EQ(member_->service->view().phase, LanService::kPhaseMember);
    EXPECT_EQ(member_->service->view().removed.size(), 0U);

    FakeSessionControl remover = control();
    EXPECT_EQ(open(peer_, remover, notice(self_.id, peer_.id)), SessionResult::notice_delivered);
    EXPECT_TRUE(eventually([&] { return member_->service->view().phase == LanService::kPhaseRemoved; }));
    EXPECT_EQ(events("removal_notice_received"), 1U);
}

TEST_F(SessionOutcomesTest, AFifthHandshakeFromOneAddressIsRefused) {
    const auto connect = [&] {
        return connect_tcp("127.0.0.1", member_->service->session_port(), monotonic_now_ns() + 5000000000LL,
                           Loopback::allowed, {});
    };
    std::vector<std::unique_ptr<TcpConnection>> silent;
    for (int index = 0; index < 4; ++index) {
        silent.push_back(connect());
        ASSERT_NE(silent.back(), nullptr);
    }
    std::this_thread::sleep_for(300ms);  // all four admitted and waiting for a first message
    EXPECT_EQ(events("session_connection_limit"), 0U);
    const std::unique_ptr<TcpConnection> fifth = connect();
    ASSERT_NE(fifth, nullptr);
    EXPECT_TRUE(eventually([&] { return events("session_connection_limit") == 1; }));
    EXPECT_FALSE(fifth->read(1, monotonic_now_ns() + 2000000000LL).has_value());  // closed, nothing sent

    // One of the four gives up: its admission comes back and a new one is let in.
    silent.front()->close();
    silent.erase(silent.begin());
    std::this_thread::sleep_for(300ms);
    FakeSessionControl sender = control();
    sender.digest = member_digest();
    EXPECT_EQ(open(peer_, sender), SessionResult::up_to_date);
    EXPECT_EQ(events("session_connection_limit"), 1U);
}

}  // namespace
}  // namespace tamrelsafe::lan
