// One member's side of sessions that a test peer opens with the protocol's own initiator (or
// answers as responder): every way a session can end on the member, what it logs, and that
// hostile peers (raw bytes, damaged packages, replays, other keys, forged removal notices, too
// many handshakes or sessions) change neither the database nor the roster.

#include <gtest/gtest.h>

#include <pthread.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "container.hpp"
#include "database.hpp"
#include "lan/lan_service.hpp"
#include "lan/protocol/session.hpp"
#include "lan/session_control.hpp"
#include "monotonic_clock.hpp"
#include "protocol/loopback.hpp"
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

// A package of a database holding one entry under the key; the edit may change its lines.
std::string package_of(const tamrel_enc::Key& key, const std::function<void(tamrel_data::Database&)>& edit = {}) {
    tamrel_data::Database database;
    database.add_entry(tamrel_data::DataEntry{"from the peer", {{"Password", "p"}}, 0});
    if (edit) {
        edit(database);
    }
    std::string package;
    tamrel_storage::seal_container(tamrel_storage::kPackageMagic, database.to_json_text(), key, package);
    return package;
}

// New threads get a default stack too large to map while one of these lives, so that no
// thread can be started.
class NoNewThreads {
public:
    NoNewThreads() {
        EXPECT_EQ(pthread_getattr_default_np(&saved_), 0);
        pthread_attr_t huge;
        EXPECT_EQ(pthread_attr_init(&huge), 0);
        EXPECT_EQ(pthread_attr_setstacksize(&huge, std::size_t{1} << 62), 0);
        EXPECT_EQ(pthread_setattr_default_np(&huge), 0);
        (void)pthread_attr_destroy(&huge);
    }
    ~NoNewThreads() {
        (void)pthread_setattr_default_np(&saved_);
        (void)pthread_attr_destroy(&saved_);
    }
    NoNewThreads(const NoNewThreads&) = delete;
    NoNewThreads& operator=(const NoNewThreads&) = delete;

private:
    pthread_attr_t saved_{};
};

// A peer's control that stops after both Hellos, before it answers, until it is let go: the
// member has identified the peer and holds its member session slot meanwhile.
class HeldAfterHello : public FakeSessionControl {
public:
    std::string log_id_digest() override {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
        return FakeSessionControl::log_id_digest();
    }
    bool wait_until_held() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [this] { return waiting_ > 0; });
    }
    void release() {
        const std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool released_ = false;
};

class SessionOutcomesTest : public ::testing::Test {
protected:
    SessionOutcomesTest()
        : peer_("Desk"),
          self_("Laptop"),
          other_("Phone"),
          secret_(tamrel_lan::SecretRecord::generate(1, peer_.id, time_point_now())) {
        member_ = std::make_unique<Member>(self_, testing::roster_entries({&peer_, &self_, &other_}, secret_),
                                           free_udp_port());
        member_->start();
    }

    // The peer's identity under the cluster's passphrase (or another salt, or another key).
    SessionIdentity identity(const TestDevice& device, const std::string& salt,
                             const tamrel_enc::Key& key = testing::host_key()) const {
        SessionIdentity identity;
        identity.key.private_key = device.key.private_key;
        identity.key.public_key = device.key.public_key;
        identity.psk = tamrel_lan::PassphraseKeys::derive(key).passphrase;
        identity.salt = salt;
        identity.platform = 1;
        identity.name = device.name;
        return identity;
    }
    // One session opened by the device to the member; the control answers for the device.
    SessionResult open(const TestDevice& device, FakeSessionControl& control,
                       const std::optional<std::string>& notice = std::nullopt,
                       const std::string& salt = testing::host_key().salt) {
        const std::unique_ptr<TcpConnection> connection = connect_tcp(
            "127.0.0.1", member_->service->session_port(), monotonic_now_ns() + 5000000000LL, Loopback::allowed, {});
        EXPECT_NE(connection, nullptr);
        if (!connection) {
            return SessionResult::ended;
        }
        return open_session(*connection, identity(device, salt), self_.key.public_key, control, SessionTimes{}, notice);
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
    std::map<std::string, std::string> stored_handshake_times() {
        std::map<std::string, std::string> times;
        EXPECT_TRUE(member_->host.with_vault([&](Vault& vault) {
            if (const std::optional<LanState> state = vault.lan_state()) {
                times = state->handshake_times;
            }
        }));
        return times;
    }
    // The member opens a session to the peer, which answers on the other end with `answer`
    // run on a thread of its own; the member's result.
    SessionResult member_opens(const std::function<void(TcpConnection&)>& answer) {
        test_support::LoopbackPair pair;
        EXPECT_TRUE(pair.connected());
        if (!pair.connected()) {
            return SessionResult::ended;
        }
        std::thread peer([&] {
            answer(*pair.server);
            pair.server->close();
        });
        const std::shared_ptr<TcpConnection> connection = std::move(pair.client);
        const SessionResult result = member_->service->run_database_session(connection, SessionRole::initiator,
                                                                            peer_.id, peer_.key.public_key, {}, "");
        peer.join();
        return result;
    }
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
    const Case cases[] = {{"raw bytes", raw},
                          {"one flipped bit", damaged},
                          {"truncated", member_package().substr(0, 100)},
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

TEST_F(SessionOutcomesTest, APackageAskedForUnderATypedKeyThatReplacedNothingIsRefused) {
    // The member tries a passphrase typed for the peer: its key opens the peer's package, but
    // that database never replaced the member's passphrase, so nothing may be merged.
    const tamrel_enc::Key typed = tamrel_enc::Key::derive("typed for the desk", std::string(16, '\x61'));
    const std::string digest_before = member_digest();
    test_support::LoopbackPair pair;
    ASSERT_TRUE(pair.connected());
    FakeSessionControl peer = control();
    peer.members[self_.key.public_key] = self_.id;
    peer.own_package = package_of(typed);
    SessionResult peer_result = SessionResult::synchronised;
    std::thread responder(
        [&] { peer_result = accept_session(*pair.server, identity(peer_, typed.salt, typed), peer, {}); });

    SessionIdentity own = identity(self_, typed.salt, typed);
    ServiceSessionControl typed_control(*member_->service, typed, SessionKey::member_passphrase, {},
                                        pair.client->address());
    EXPECT_EQ(open_session(*pair.client, own, peer_.key.public_key, typed_control, SessionTimes{}, std::nullopt),
              SessionResult::package_unreadable);
    responder.join();
    EXPECT_EQ(peer_result, SessionResult::ended);  // refused by the member
    EXPECT_EQ(member_digest(), digest_before);
    EXPECT_EQ(member_->service->view().database_changes, 0U);
    EXPECT_EQ(times_logged("session_package_refused"), 1U);
}

TEST_F(SessionOutcomesTest, AThirdSessionAtOnceFromOneMemberIsRefused) {
    const std::string digest = member_digest();
    HeldAfterHello held[2];
    std::vector<SessionResult> held_results(2, SessionResult::refused);
    std::vector<std::thread> sessions;
    for (std::size_t index = 0; index < 2; ++index) {
        held[index].wall_clock = control().wall_clock;
        held[index].digest = digest;
        sessions.emplace_back([&, index] { held_results[index] = open(peer_, held[index]); });
        EXPECT_TRUE(held[index].wait_until_held());
    }
    FakeSessionControl third = control();
    third.digest = digest;
    EXPECT_EQ(open(peer_, third), SessionResult::ended);
    EXPECT_TRUE(eventually([&] { return times_logged("session_member_limit") == 1; }));

    for (HeldAfterHello& control : held) {
        control.release();
    }
    for (std::thread& session : sessions) {
        session.join();
    }
    EXPECT_EQ(held_results, std::vector<SessionResult>(2, SessionResult::up_to_date));
    // Both slots and the refused session's handshake admission came back.
    FakeSessionControl later = control();
    later.digest = digest;
    EXPECT_EQ(open(peer_, later), SessionResult::up_to_date);
    EXPECT_EQ(times_logged("session_member_limit"), 1U);
    EXPECT_EQ(events("session_connection_limit"), 0U);
}

TEST_F(SessionOutcomesTest, AConnectionWithoutAThreadIsClosedAndItsAdmissionGivenBack) {
    {
        const NoNewThreads no_threads;
        // More than one address may hold at once: every admission must have come back.
        for (std::uint64_t refused = 1; refused <= 5; ++refused) {
            SCOPED_TRACE(refused);
            const std::unique_ptr<TcpConnection> connection =
                connect_tcp("127.0.0.1", member_->service->session_port(), monotonic_now_ns() + 5000000000LL,
                            Loopback::allowed, {});
            ASSERT_NE(connection, nullptr);
            EXPECT_TRUE(eventually([&] { return times_logged("session_no_thread") == refused; }));
            EXPECT_FALSE(connection->read(1, monotonic_now_ns() + 2000000000LL).has_value());  // closed
        }
    }
    FakeSessionControl sender = control();
    sender.digest = member_digest();
    EXPECT_EQ(open(peer_, sender), SessionResult::up_to_date);
    EXPECT_EQ(events("session_connection_limit"), 0U);
}

TEST_F(SessionOutcomesTest, LinesWithTimesThisDeviceRejectsAreNeitherTakenNorSent) {
    const std::string digest_before = member_digest();
    // Received: a package with a line an hour ahead of the member's clock.
    FakeSessionControl sender = control();
    sender.own_package = package_of(testing::host_key(), [](tamrel_data::Database& database) {
        database.log[0].time = time_now() + 3600LL * 1000000;
    });
    EXPECT_EQ(open(peer_, sender), SessionResult::ended);
    EXPECT_TRUE(eventually([&] { return times_logged("session_rejected_lines") == 1; }));
    EXPECT_EQ(member_digest(), digest_before);
    EXPECT_EQ(member_->service->view().database_changes, 0U);

    // Held: a member whose own database holds a line dated before 2021, asked for its
    // package, sends none.
    testing::HeadlessHost::Options old_line;
    old_line.fill = [](tamrel_data::Database& database) {
        database.add_entry(tamrel_data::DataEntry{"old", {}, 0});
        database.log[0].time = 1000;  // 1970
    };
    member_.reset();
    member_ = std::make_unique<Member>(self_, testing::roster_entries({&peer_, &self_, &other_}, secret_),
                                       free_udp_port(), old_line);
    member_->start();
    FakeSessionControl asker = control();
    asker.offers = false;
    EXPECT_EQ(open(peer_, asker), SessionResult::ended);
    EXPECT_TRUE(eventually([&] { return times_logged("session_rejected_lines") == 1; }));
    EXPECT_TRUE(asker.merged.empty());
}

TEST_F(SessionOutcomesTest, RawBytesInPlaceOfAHandshakeMessageEndTheSessionAndStoreNothing) {
    const std::string digest_before = member_digest();
    const auto raw = [](std::size_t size) {
        std::string bytes(size, '\0');
        randombytes_buf(bytes.data(), bytes.size());
        return bytes;
    };
    // The peer opens: its first message is raw bytes, whole or cut short.
    struct Case {
        const char* name;
        std::size_t bytes;
        SessionResult result;  // the member's, as the service books it
        const char* event;
    };
    const Case opening[] = {
        {"first message of raw bytes", kSessionFirstMessageBytes, SessionResult::refused, "session_decryption_failure"},
        {"first message cut short", kSessionFirstMessageBytes / 2, SessionResult::ended, nullptr},
    };
    std::uint64_t failures = 0;
    for (const Case& test : opening) {
        SCOPED_TRACE(test.name);
        const std::unique_ptr<TcpConnection> connection = connect_tcp(
            "127.0.0.1", member_->service->session_port(), monotonic_now_ns() + 5000000000LL, Loopback::allowed, {});
        ASSERT_NE(connection, nullptr);
        ASSERT_TRUE(connection->write(raw(test.bytes), monotonic_now_ns() + 2000000000LL));
        if (test.event == nullptr) {
            connection->close();
        } else {
            EXPECT_FALSE(connection->read(1, monotonic_now_ns() + 5000000000LL).has_value());  // closed unanswered
            EXPECT_TRUE(eventually([&] { return times_logged(test.event) == failures + 1; }));
            ++failures;
        }
    }

    // The member opens: the peer's answer is raw bytes, whole or cut short.
    const Case answers[] = {
        {"reply of raw bytes", kSessionReplyBytes, SessionResult::refused, "session_decryption_failure"},
        {"reply cut short", kSessionReplyBytes / 2, SessionResult::ended, nullptr},
    };
    for (const Case& test : answers) {
        SCOPED_TRACE(test.name);
        const SessionResult result = member_opens([&](TcpConnection& peer) {
            EXPECT_TRUE(peer.read(kSessionFirstMessageBytes, monotonic_now_ns() + 5000000000LL).has_value());
            EXPECT_TRUE(peer.write(raw(test.bytes), monotonic_now_ns() + 2000000000LL));
        });
        EXPECT_EQ(result, test.result);
        if (test.event != nullptr) {
            ++failures;
            EXPECT_TRUE(eventually([&] { return times_logged(test.event) == failures; }));
        }
    }

    EXPECT_EQ(member_digest(), digest_before);
    EXPECT_TRUE(stored_handshake_times().empty());
    const LanService::View view = member_->service->view();
    EXPECT_EQ(view.members.size(), 3U);
    EXPECT_EQ(view.phase, LanService::kPhaseMember);
    EXPECT_EQ(view.database_changes, 0U);
    EXPECT_EQ(events("session_synchronized") + events("session_up_to_date"), 0U);
}

}  // namespace
}  // namespace tamrelsafe::lan
