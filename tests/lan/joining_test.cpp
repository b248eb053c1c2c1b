// Onboarding and joining on loopback with scripted users: a device alone admits a fresh one,
// which receives the database and becomes a member, and a third joins through the second;
// pairings that fail, and hostile peers, leave nothing stored on either side; ten wrong codes
// lock pairing out until the user acknowledges it. Every device has its own host and ports.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "bridged_hosts.hpp"
#include "join_device.hpp"
#include "loopback_senders.hpp"
#include "silent_sync_service.hpp"
#include "lan/lan_service.hpp"
#include "lan/protocol/beacons.hpp"
#include "lan/protocol/session_messages.hpp"
#include "monotonic_clock.hpp"
#include "vault/state_files.hpp"

namespace tamrelsafe::lan {
namespace {

using namespace std::chrono_literals;
using testing::accept_offer;
using testing::answer_listener;
using testing::BridgedHosts;
using testing::confirm_listener;
using testing::count_events;
using testing::eventually;
using testing::free_onboarding_port;
using testing::join_again;
using testing::join_state_is;
using testing::JoinDevice;
using testing::kHostPassphrase;
using testing::LoopbackSocket;
using testing::shown_code;
using testing::SilentSyncService;
using testing::start_onboarding_when_ready;
using testing::start_pairing;
using testing::stored_state;
using testing::times_logged;
using testing::Trio;

tamrel_lan::Roster roster_of(JoinDevice& device) {
    tamrel_lan::Roster roster;
    EXPECT_TRUE(device.host.with_vault([&](Vault& vault) { roster = vault.roster(); }));
    return roster;
}

bool has_database(JoinDevice& device) { return std::filesystem::exists(device.host.database_path()); }

std::string file_bytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// The whole join of a fresh device through a listener, both users answering as they should.
void join_through(JoinDevice& listener, JoinDevice& joiner) {
    ASSERT_TRUE(start_onboarding_when_ready(listener));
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

TEST(Join, AFreshDeviceJoinsADeviceAloneAndAThirdJoinsThroughIt) {
    Trio devices;
    JoinDevice& a = devices.a;
    ASSERT_TRUE(a.service->start());
    ASSERT_EQ(a.view().phase, LanService::kPhaseEnabled);
    join_through(a, devices.b);

    // Both hold the same three records: A's, B's and the cluster's first secret.
    for (JoinDevice* device : {&a, &devices.b}) {
        const tamrel_lan::Roster roster = roster_of(*device);
        EXPECT_EQ(roster.devices().size(), 2U);
        ASSERT_TRUE(roster.current_secret());
        EXPECT_EQ(roster.current_secret()->epoch, 1U);
        EXPECT_TRUE(roster.is_member(a.view().device_id));
        EXPECT_TRUE(roster.is_member(devices.b.view().device_id));
        EXPECT_EQ(device->view().phase, LanService::kPhaseMember);
    }
    EXPECT_EQ(count_events(*a.service, "device_added"), 1U);
    // The device alone beaconed under its lone secret; the cluster took it over, and it is gone.
    std::optional<LanState> state;
    ASSERT_TRUE(a.host.with_vault([&](Vault& vault) { state = vault.lan_state(); }));
    EXPECT_FALSE(state->lone_secret);

    join_through(devices.b, devices.c);
    EXPECT_TRUE(roster_of(devices.c).is_member(devices.c.view().device_id));
    // A learns of C from B by an ordinary session.
    EXPECT_TRUE(eventually([&] { return a.view().members.size() == 3; }, 20s));
}

// A device that has its own database (under the same passphrase) joins: the Welcome's roster
// waits in its state file until the first session merges the listener's database, and its Ack
// names its online sync device, which the listener records.
TEST(Join, ADeviceWithItsOwnDatabaseJoinsAndNamesItsOnlineDevice) {
    constexpr const char* kOnlineDevice = "0f0e0d0c-0b0a-4908-8706-050403020100";
    Trio devices;
    JoinDevice own("D", true, devices.port);
    own.hear({&devices.a});
    own.create();
    devices.a.hear({&own});
    devices.a.create();
    bool saved = false;
    ASSERT_TRUE(own.host.with_vault([&](Vault& vault) {
        SyncAccount account;
        account.server = "https://sync.example.org";
        account.token.assign("Abc-123-xyz");
        account.device_id = kOnlineDevice;
        saved = vault.save_sync_account(account);
    }));
    ASSERT_TRUE(saved);
    ASSERT_TRUE(devices.a.service->start());
    ASSERT_TRUE(own.service->start());
    ASSERT_EQ(own.view().phase, LanService::kPhaseEnabled);

    start_pairing(devices.a, own);
    accept_offer(devices.a);
    confirm_listener(own);
    ASSERT_TRUE(join_state_is(own, JoinState::waiting_for_passphrase));
    own.service->give_join_passphrase(SecretString(kHostPassphrase));
    ASSERT_TRUE(join_state_is(own, JoinState::waiting_for_code));
    own.service->give_join_code(shown_code(devices.a));
    ASSERT_TRUE(join_state_is(own, JoinState::joined)) << own.view().join.failure_text;
    EXPECT_FALSE(own.view().join.database_received);
    EXPECT_EQ(own.view().phase, LanService::kPhaseMember);  // by the roster the Welcome left

    const std::string own_id = own.view().device_id;
    const tamrel_lan::Roster listener_roster = roster_of(devices.a);
    const tamrel_lan::DeviceRecord* record = listener_roster.device(own_id);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->online_device, kOnlineDevice);
    // A session brings the cluster's records into the joiner's own database.
    EXPECT_TRUE(eventually([&] { return roster_of(own).is_member(own_id); }, 20s));
    EXPECT_TRUE(eventually([&] {
        const std::optional<LanState> state = stored_state(own.host);
        return state && state->pending_roster.empty();
    }));
}

// The listener fails the join after its Welcome: its commit of the new device fails, or the
// connection ends before the joiner's Ack arrives. The joiner ends as it was before the join (no
// database or no pending roster, not a member, its lone secret kept), and trying again joins.
TEST(Join, AJoinThatFailsAfterTheWelcomeLeavesTheJoinerAsItWas) {
    struct Case {
        const char* what;
        bool joiner_has_database;
        bool listener_stops;  // else its vault locks, so that the commit cannot store the device
    };
    const Case cases[] = {
        {"the listener's commit fails, a joiner with its database", true, false},
        {"the listener's commit fails, a joiner without a database", false, false},
        {"the connection ends before the Ack, a joiner with its database", true, true},
        {"the connection ends before the Ack, a joiner without a database", false, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        Trio devices;
        JoinDevice& listener = devices.a;
        JoinDevice joiner("D", test.joiner_has_database, devices.port);
        joiner.config.beacon_interval_ms = 60000;  // no refresh of the joiner's own while it pairs
        joiner.create();
        ASSERT_TRUE(listener.service->start());
        std::optional<LanState> before;
        if (test.joiner_has_database) {
            ASSERT_TRUE(joiner.service->start());
            before = stored_state(joiner.host);
            ASSERT_TRUE(before && before->lone_secret);
        }
        // The joiner's Ack carries its online device, which it reads from its vault: just then
        // the listener fails.
        std::atomic<bool> failed{false};
        joiner.host.before_vault = [&] {
            if (joiner.view().join.state != JoinState::code_given || failed.exchange(true)) {
                return;
            }
            if (test.listener_stops) {
                listener.service->stop();
            } else {
                listener.host.lock_vault();
            }
        };
        start_pairing(listener, joiner);
        accept_offer(listener);
        answer_listener(listener, joiner);
        ASSERT_TRUE(join_state_is(joiner, JoinState::failed));
        ASSERT_TRUE(failed);
        EXPECT_EQ(joiner.view().join.failure_text, "The connection was closed.");
        if (test.joiner_has_database) {
            ASSERT_TRUE(joiner.service->refresh_cluster());
            EXPECT_EQ(joiner.view().phase, LanService::kPhaseEnabled);
            const std::optional<LanState> after = stored_state(joiner.host);
            ASSERT_TRUE(after && after->lone_secret);
            EXPECT_TRUE(after->pending_roster.empty());
            EXPECT_TRUE(after->pending_listener.empty());
            EXPECT_EQ(after->lone_secret->view(), before->lone_secret->view());
        } else {
            EXPECT_FALSE(has_database(joiner));
            EXPECT_EQ(joiner.view().phase, LanService::kPhasePreparingToJoin);
        }

        // Once the listener works again, "Try again" joins.
        joiner.host.before_vault = nullptr;
        if (test.listener_stops) {
            ASSERT_TRUE(listener.service->start());
            ASSERT_TRUE(start_onboarding_when_ready(listener));
        } else {
            // Onboarding stayed on with the joiner's key accepted. The joiner cannot tell a failed
            // commit from a lost "done" and comes back under a new key, for a new period to accept.
            listener.host.unlock_vault();
            listener.service->end_onboarding();
            ASSERT_TRUE(start_onboarding_when_ready(listener));
        }
        EXPECT_TRUE(roster_of(listener).device_records.empty());
        ASSERT_NO_FATAL_FAILURE(join_again(listener, joiner));
        EXPECT_EQ(joiner.view().phase, LanService::kPhaseMember);
        EXPECT_TRUE(roster_of(listener).is_member(joiner.view().device_id));
    }
}

// The listener records the joiner, but only after the joiner stopped waiting for its "done" (or its
// service stopped, as a lock stops it, or the program ended, while it waited): the joiner cannot
// know that it was recorded. The listener refuses a device it has a record of, so the joiner goes on
// under a new device key (stored where it has a database, marked in its state before its Ack so that
// even a program that ends without a word takes it at its next start) and its next try joins; the
// listener keeps the old id as a member that is never heard, for its user to remove.
TEST(Join, AJoinerThatMissedTheListenersDoneJoinsAgainAsANewDevice) {
    enum class Meanwhile { nothing, stops, quits, crashes };  // while the joiner waits for the "done"
    struct Case {
        const char* what;
        bool joiner_has_database;
        Meanwhile meanwhile;  // then it starts again: a program that ended starts with a new service
    };
    const Case cases[] = {
        {"a joiner with its database", true, Meanwhile::nothing},
        {"a joiner without a database", false, Meanwhile::nothing},
        {"a joiner with its database, locked meanwhile", true, Meanwhile::stops},
        {"a joiner with its database, quit meanwhile", true, Meanwhile::quits},
        {"a joiner with its database, ended meanwhile without a word", true, Meanwhile::crashes},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        // The joiner reads its online device for the Ack; from then on the listener's vault work (its
        // commit) waits until the joiner has given up waiting for the "done", once.
        std::atomic<bool> ack_coming{false};
        std::atomic<bool> commit_waits{false};
        std::atomic<bool> joiner_ended{false};
        std::atomic<bool> commit_was_late{false};
        const std::uint16_t port = free_onboarding_port();
        JoinDevice listener("A", true, port);
        JoinDevice joiner("D", test.joiner_has_database, port);
        // No refreshes while they pair: the vault work of each is that of the pairing.
        listener.config.beacon_interval_ms = 60000;
        joiner.config.beacon_interval_ms = 60000;
        joiner.config.pairing.message_ms = 2000;
        joiner.host.before_vault = [&] {
            if (!ack_coming && joiner.view().join.state == JoinState::code_given) {
                ack_coming = true;  // from here on this looks at the joiner's service no more
            }
        };
        listener.host.before_vault = [&] {
            if (ack_coming && !commit_was_late) {
                commit_waits = true;
                EXPECT_TRUE(eventually([&] {
                    return joiner_ended.load() ||
                           (test.meanwhile == Meanwhile::nothing && joiner.view().join.state == JoinState::failed);
                }));
                commit_was_late = true;
            }
        };
        listener.create();
        joiner.create();
        ASSERT_TRUE(listener.service->start());
        if (test.joiner_has_database) {
            ASSERT_TRUE(joiner.service->start());
        }
        start_pairing(listener, joiner);
        const std::string old_id = joiner.view().device_id;
        accept_offer(listener);
        answer_listener(listener, joiner);
        if (test.meanwhile == Meanwhile::nothing) {
            ASSERT_TRUE(join_state_is(joiner, JoinState::failed));
            EXPECT_EQ(joiner.view().join.failure_text, "The connection was closed.");
        } else {
            ASSERT_TRUE(eventually([&] { return commit_waits.load(); }));
            const std::string state_path = sidecar_path(joiner.host.database_path(), kLanStateSuffix);
            const std::string state_on_disk = file_bytes(state_path);  // all a program that ends leaves
            if (test.meanwhile == Meanwhile::stops) {
                joiner.service->stop();
            } else {
                joiner.service.reset();
                if (test.meanwhile == Meanwhile::crashes) {
                    std::ofstream(state_path, std::ios::binary | std::ios::trunc) << state_on_disk;
                }
                joiner.create();
            }
            joiner_ended = true;
            ASSERT_TRUE(joiner.service->start());
        }
        ASSERT_TRUE(eventually([&] { return roster_of(listener).is_member(old_id); }));
        const std::string new_id = joiner.view().device_id;
        EXPECT_NE(new_id, old_id);
        if (test.joiner_has_database) {
            const std::optional<LanState> state = stored_state(joiner.host);
            ASSERT_TRUE(state);
            EXPECT_EQ(to_hex(tamrel_lan::device_id(state->device_key.public_key)), new_id);
            EXPECT_TRUE(state->pending_roster.empty());
            EXPECT_EQ(joiner.view().phase, LanService::kPhaseEnabled);
        } else {
            EXPECT_EQ(joiner.view().phase, LanService::kPhasePreparingToJoin);
        }

        // "Try again".
        ASSERT_TRUE(start_onboarding_when_ready(listener));
        ASSERT_NO_FATAL_FAILURE(join_again(listener, joiner));
        EXPECT_EQ(joiner.view().device_id, new_id);
        EXPECT_EQ(joiner.view().phase, LanService::kPhaseMember);
        const tamrel_lan::Roster roster = roster_of(listener);
        EXPECT_TRUE(roster.is_member(new_id));
        EXPECT_TRUE(roster.is_member(old_id));
        // A later start keeps the key the device joined with.
        if (test.joiner_has_database) {
            joiner.service->stop();
            ASSERT_TRUE(joiner.service->start());
            EXPECT_EQ(joiner.view().device_id, new_id);
        }
    }
}

// A joiner with its database marks its stored state for a new key before its Ack, but the join ends
// before the Ack goes out: it is given up as the Welcome is stored, or as the joiner reads its online
// device for the Ack, whose send then fails on the closed connection. The listener has recorded
// nothing, so the mark goes again: the stored state has none, and the next start keeps the device's
// key and id. (A join whose Ack went out keeps its mark: see the test above.)
TEST(Join, AJoinThatEndsBeforeItsAckKeepsTheDeviceKey) {
    struct Case {
        const char* what;
        int vault_call;   // the joiner's vault work after its code, at which the join ends: 1 stores the
                          // Welcome, 2 reads the online device for the Ack
        bool new_search;  // else the user cancels
    };
    const Case cases[] = {
        {"cancelled as the Welcome is stored", 1, false},
        {"a new search as the Welcome is stored", 1, true},
        {"cancelled as the Ack is made, whose send fails", 2, false},
        {"a new search as the Ack is made, whose send fails", 2, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        Trio devices;
        JoinDevice& listener = devices.a;
        JoinDevice joiner("D", true, devices.port);
        joiner.config.beacon_interval_ms = 60000;  // the joiner's vault work is that of the pairing
        joiner.create();
        ASSERT_TRUE(listener.service->start());
        ASSERT_TRUE(joiner.service->start());
        const std::string id = joiner.view().device_id;
        std::atomic<int> calls{0};
        std::atomic<bool> ended{false};
        joiner.host.before_vault = [&] {
            if (joiner.view().join.state != JoinState::code_given || ++calls != test.vault_call) {
                return;
            }
            if (test.new_search) {
                joiner.service->search_listeners();
            } else {
                joiner.service->cancel_join();
            }
            ended = true;
        };
        start_pairing(listener, joiner);
        accept_offer(listener);
        answer_listener(listener, joiner);
        ASSERT_TRUE(eventually([&] { return ended.load(); }));
        joiner.service->stop();  // once the join thread is done
        joiner.host.before_vault = nullptr;

        EXPECT_FALSE(roster_of(listener).is_member(id));
        const std::optional<LanState> state = stored_state(joiner.host);
        ASSERT_TRUE(state);
        EXPECT_FALSE(state->new_key_at_start);
        EXPECT_EQ(to_hex(tamrel_lan::device_id(state->device_key.public_key)), id);
        ASSERT_TRUE(joiner.service->start());
        EXPECT_EQ(joiner.view().device_id, id);
    }
}

// The joiner's Ack names its online device, which it asks the sync service for first; that service
// takes the request and never answers. Stopping the service ends the request and returns at once.
TEST(Join, AStopDuringTheJoinsOnlineRequestWaitsForNoAnswer) {
    SilentSyncService sync_service;
    Trio devices;
    JoinDevice joiner("D", true, devices.port);
    joiner.create();
    bool saved = false;
    ASSERT_TRUE(joiner.host.with_vault([&](Vault& vault) {
        SyncAccount account;
        account.server = sync_service.url();
        account.token.assign("silent-service-token-0123456789");
        saved = vault.save_sync_account(account);  // without a device id: the join asks for it
    }));
    ASSERT_TRUE(saved);
    ASSERT_TRUE(devices.a.service->start());
    ASSERT_TRUE(joiner.service->start());
    start_pairing(devices.a, joiner);
    accept_offer(devices.a);
    answer_listener(devices.a, joiner);
    ASSERT_TRUE(eventually([&] { return sync_service.asked.load(); }));

    const auto started = std::chrono::steady_clock::now();
    joiner.service->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// The user looks for devices again while the join waits for the passphrase: that join ends for
// good, and the passphrase typed next belongs to the join that follows.
TEST(Join, ANewSearchEndsTheJoinThatWaitsForGood) {
    Trio devices;
    ASSERT_TRUE(devices.a.service->start());
    start_pairing(devices.a, devices.b);
    accept_offer(devices.a);
    confirm_listener(devices.b);
    ASSERT_TRUE(join_state_is(devices.b, JoinState::waiting_for_passphrase));

    devices.b.service->search_listeners();
    std::this_thread::sleep_for(100ms);  // time for the join it replaced to end
    EXPECT_EQ(devices.b.view().join.state, JoinState::searching);
    devices.b.service->join_address("127.0.0.1");
    ASSERT_TRUE(join_state_is(devices.b, JoinState::listener_shown));
    answer_listener(devices.a, devices.b);
    ASSERT_TRUE(join_state_is(devices.b, JoinState::joined)) << devices.b.view().join.failure_text;
    EXPECT_TRUE(devices.b.view().join.database_received);
}

// The user looks for devices again just as a join ends: the listener has recorded this device and
// the join keeps what it brought through the vault. The device is a member then, but the status
// shown is the new search's, which goes on; the join does not write over it once its vault work
// is done.
TEST(Join, ANewSearchAsTheJoinEndsKeepsItsStatus) {
    Trio devices;
    JoinDevice& listener = devices.a;
    JoinDevice joiner("D", true, devices.port);
    joiner.config.beacon_interval_ms = 60000;  // no refresh of the joiner's own while it pairs
    joiner.create();
    ASSERT_TRUE(listener.service->start());
    ASSERT_TRUE(joiner.service->start());
    std::atomic<bool> keeping{false};
    std::atomic<bool> searched{false};
    std::string joiner_id = joiner.view().device_id;
    joiner.host.before_vault = [&] {
        if (keeping || joiner.view().join.state != JoinState::code_given || !roster_of(listener).is_member(joiner_id)) {
            return;
        }
        keeping = true;
        EXPECT_TRUE(eventually([&] { return searched.load(); }));
    };
    start_pairing(listener, joiner);
    accept_offer(listener);
    answer_listener(listener, joiner);
    ASSERT_TRUE(eventually([&] { return keeping.load(); }, 20s));
    joiner.service->search_listeners();
    searched = true;

    ASSERT_TRUE(eventually([&] { return joiner.view().phase == LanService::kPhaseMember; }));
    std::this_thread::sleep_for(300ms);  // time for the join to end
    EXPECT_EQ(joiner.view().join.state, JoinState::searching);
    EXPECT_TRUE(roster_of(listener).is_member(joiner.view().device_id));
}

// A join given up for a new search may look at the passphrase slot only after the new join was
// given its passphrase: the passphrase stays the new join's. Each join thread is held in the wake
// that follows its question for the passphrase: the old one until the passphrase was given, the
// new one until the old one has looked.
TEST(Join, AGivenUpJoinThatWakesLateLeavesTheNewJoinItsPassphrase) {
    std::mutex held_mutex;
    std::condition_variable held_changed;
    int held = 0;      // join threads that reached the hold, in order
    int released = 0;  // the first `released` of them may go on
    const auto release = [&](int count) {
        const std::lock_guard lock(held_mutex);
        released = count;
        held_changed.notify_all();
    };
    Trio devices;
    JoinDevice& b = devices.b;
    b.host.on_wake = [&] {
        if (b.view().join.state != JoinState::waiting_for_passphrase) {
            return;
        }
        std::unique_lock lock(held_mutex);
        const int place = ++held;
        held_changed.notify_all();
        held_changed.wait(lock, [&] { return released >= place; });
    };
    const auto reached = [&](int count) {
        std::unique_lock lock(held_mutex);
        return held_changed.wait_for(lock, 5s, [&] { return held >= count; });
    };
    ASSERT_TRUE(devices.a.service->start());
    start_pairing(devices.a, b);
    accept_offer(devices.a);
    confirm_listener(b);
    ASSERT_TRUE(reached(1));

    b.service->search_listeners();
    b.service->join_address("127.0.0.1");
    confirm_listener(b);
    ASSERT_TRUE(reached(2));
    b.service->give_join_passphrase(SecretString(kHostPassphrase));
    release(1);
    std::this_thread::sleep_for(200ms);  // the old join sees that it was given up, and ends
    release(3);

    EXPECT_TRUE(join_state_is(b, JoinState::waiting_for_code, 5s));
    b.service->give_join_code(shown_code(devices.a));
    EXPECT_TRUE(join_state_is(b, JoinState::joined)) << b.view().join.failure_text;
}

// A, then B through A, then C through B; each hears the other two on the network.
void join_all(Trio& devices) {
    ASSERT_TRUE(devices.a.service->start());
    join_through(devices.a, devices.b);
    join_through(devices.b, devices.c);
    for (JoinDevice* device : {&devices.a, &devices.b, &devices.c}) {
        ASSERT_TRUE(eventually(
            [&] {
                const LanService::View view = device->view();
                return view.members.size() == 3 &&
                       std::count_if(view.members.begin(), view.members.end(),
                                     [](const MemberStatus& member) { return member.on_network; }) == 2;
            },
            20s))
            << device->config.device_name;
    }
}

bool has_state_file(JoinDevice& device) {
    return std::filesystem::exists(sidecar_path(device.host.database_path(), kLanStateSuffix));
}

TEST(Leave, AMemberThatLeavesTellsTheOthersAndForgetsItsState) {
    Trio devices;
    join_all(devices);
    const std::string c_id = devices.c.view().device_id;
    devices.c.service->leave();

    EXPECT_FALSE(devices.c.service->running());
    EXPECT_FALSE(has_state_file(devices.c));
    EXPECT_TRUE(roster_of(devices.c).is_removed(c_id));
    const std::vector<LogItem> events = devices.c.view().events;
    for (JoinDevice* member : {&devices.a, &devices.b}) {
        const std::string told = ", member " + member->view().device_id;
        EXPECT_EQ(
            std::count_if(events.begin(), events.end(),
                          [&](const LogItem& item) { return item.event == "leave_told" && item.peer.ends_with(told); }),
            1)
            << member->config.device_name;
        EXPECT_TRUE(eventually([&] {
            const std::vector<RemovedDevice> removed = member->view().removed;
            return removed.size() == 1 && removed.front().id == c_id;
        })) << member->config.device_name;
        EXPECT_TRUE(has_state_file(*member));
    }
}

TEST(Leave, ALeaveThatReachesNobodyInTimeStillForgetsTheState) {
    Trio devices;
    join_all(devices);
    // The others accept the sessions but their vault work never comes round: the watchdog
    // cuts both off at the leave deadline.
    devices.a.host.hold_pump(true);
    devices.b.host.hold_pump(true);
    const auto started = std::chrono::steady_clock::now();
    devices.c.service->leave();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);  // 2 s; the sessions' own waits are 30 s
    devices.a.host.hold_pump(false);
    devices.b.host.hold_pump(false);

    EXPECT_FALSE(has_state_file(devices.c));
    EXPECT_TRUE(roster_of(devices.c).is_removed(devices.c.view().device_id));
    EXPECT_EQ(count_events(*devices.c.service, "leave_not_told"), 2U);
    EXPECT_EQ(count_events(*devices.c.service, "leave_told"), 0U);
}

// Every member has left: the roster names only removed devices. A device turned on again starts
// a new cluster by onboarding, whose secret follows the old ones, and another joins it.
TEST(Leave, OnceTheLastMemberHasLeftOnboardingStartsANewCluster) {
    Trio devices;
    JoinDevice& a = devices.a;
    JoinDevice& b = devices.b;
    ASSERT_TRUE(a.service->start());
    join_through(a, b);
    for (JoinDevice* device : {&a, &b}) {
        ASSERT_TRUE(eventually([&] {
            const std::vector<MemberStatus> members = device->view().members;
            return std::any_of(members.begin(), members.end(),
                               [](const MemberStatus& member) { return member.on_network; });
        })) << device->config.device_name
            << " hears the other, so that B's leave reaches A";
    }
    b.service->leave();
    ASSERT_TRUE(eventually([&] { return a.view().removed.size() == 1; }));
    a.service->leave();

    ASSERT_TRUE(a.service->start());
    EXPECT_EQ(a.view().phase, LanService::kPhaseEnabled);
    ASSERT_TRUE(start_onboarding_when_ready(a));
    ASSERT_TRUE(b.service->start());
    EXPECT_EQ(b.view().phase, LanService::kPhaseStranger) << "B never learnt that A left";
    ASSERT_NO_FATAL_FAILURE(join_again(a, b));
    // B's database learns of the new cluster, and of A's old self having left, by a session.
    for (JoinDevice* device : {&a, &b}) {
        EXPECT_EQ(device->view().phase, LanService::kPhaseMember) << device->config.device_name;
        tamrel_lan::Roster roster;
        EXPECT_TRUE(eventually(
            [&] {
                roster = roster_of(*device);
                return roster.devices().size() == 2 && roster.is_member(a.view().device_id) &&
                       roster.is_member(b.view().device_id);
            },
            20s))
            << device->config.device_name;
        ASSERT_TRUE(roster.current_secret());
        EXPECT_EQ(roster.current_secret()->epoch, 2U);
    }
}

// A real join with the program's own ports: the joiner finds the listener by its broadcast
// announcements, connects to its onboarding port and receives the database from its session port.
TEST(Join, ByBroadcastSearchAcrossNetworkNamespaces) {
    BridgedHosts hosts;
    if (!hosts.ready()) {
        GTEST_SKIP() << "needs root and network namespaces (ip netns, veth, bridge); not made here";
    }
    const LanServiceConfig production;
    JoinDevice a("A", true, production.onboarding_port);
    JoinDevice b("B", false, production.onboarding_port);
    for (JoinDevice* device : {&a, &b}) {
        device->config.discovery_port = production.discovery_port;
        device->config.announcement_targets.clear();  // the limited broadcast address
        device->config.allow_loopback = false;
        device->create();
    }
    const auto started = std::chrono::steady_clock::now();
    hosts.in_host(0, [&] {
        ASSERT_TRUE(a.service->start());
        ASSERT_TRUE(start_onboarding_when_ready(a));
    });
    hosts.in_host(1, [&] {
        ASSERT_TRUE(b.service->prepare_to_join());
        b.service->search_listeners();
    });
    ASSERT_TRUE(eventually([&] {
        const std::vector<ListenerFound> found = b.view().join.found_listeners;
        return found.size() == 1 && found.front().label == a.view().onboarding_label;
    }));
    const std::string address = b.view().join.found_listeners.front().address;
    EXPECT_EQ(address, "10.231.9.1");
    hosts.in_host(1, [&] { b.service->join(address, 0); });

    accept_offer(a);
    confirm_listener(b);
    ASSERT_TRUE(join_state_is(b, JoinState::waiting_for_passphrase));
    b.service->give_join_passphrase(SecretString(kHostPassphrase));
    ASSERT_TRUE(join_state_is(b, JoinState::waiting_for_code));
    b.service->give_join_code(shown_code(a));
    ASSERT_TRUE(join_state_is(b, JoinState::joined, 30s)) << b.view().join.failure_text;
    EXPECT_TRUE(b.view().join.database_received);
    EXPECT_TRUE(roster_of(b).is_member(b.view().device_id));
    EXPECT_TRUE(eventually([&] { return a.view().members.size() == 2 && b.view().members.size() == 2; }));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    EXPECT_LT(hosts.bytes_sent(), 4U * 1024U * 1024U);
    a.service->stop();
    b.service->stop();
}

// Announcements from seventeen addresses of 127.0.0.0/8 at once, with a short listener expiry.
TEST(Search, SixteenListenersAreListedAndTheSeventeenthWaitsForASilentOnesPlace) {
    constexpr std::int64_t kExpiryMs = 1000;
    JoinDevice b("B", false, free_onboarding_port());
    b.config.listener_expiry_ms = kExpiryMs;
    b.create();
    ASSERT_TRUE(b.service->prepare_to_join());
    b.service->search_listeners();
    std::vector<std::unique_ptr<LoopbackSocket>> senders;
    std::vector<std::string> ids;
    for (std::uint8_t host = 2; host <= 18; ++host) {
        senders.push_back(std::make_unique<LoopbackSocket>(SOCK_DGRAM, host));
        ids.push_back(tamrel_lan::new_onboarding_id());
    }
    const auto announce = [&](std::size_t sender) {
        EXPECT_TRUE(senders[sender]->send_to(tamrel_lan::make_announcement(ids[sender]), b.config.onboarding_port));
    };
    const auto found = [&] { return b.view().join.found_listeners; };
    const auto listed = [&](std::size_t sender) {
        const std::vector<ListenerFound> listeners = found();
        return std::find_if(listeners.begin(), listeners.end(),
                            [&](const ListenerFound& listener) {
                                return listener.address == "127.0.0." + std::to_string(sender + 2);
                            }) -
               listeners.begin();
    };
    // Announced again until heard: the search thread binds its port soon after the call.
    for (std::size_t sender = 0; sender < 16; ++sender) {
        ASSERT_TRUE(eventually([&] {
            announce(sender);
            return found().size() == sender + 1;
        }));
    }
    // The seventeenth finds the table full: not listed, logged once, flagged for the expiry.
    for (int again = 0; again < 3; ++again) {
        announce(16);
    }
    ASSERT_TRUE(eventually([&] { return b.view().join.too_many_offering; }));
    EXPECT_EQ(found().size(), 16U);
    EXPECT_EQ(listed(16), 16);
    EXPECT_EQ(times_logged(*b.service, "pairing_listeners_full"), 1U);
    const std::vector<LogItem> events = b.view().events;
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const LogItem& item) {
        return item.event == "pairing_listeners_full" && item.peer.starts_with("127.0.0.18:") && item.incident;
    }));
    // A listener with a new onboarding period keeps its place and shows its new label.
    ids[0] = tamrel_lan::new_onboarding_id();
    announce(0);
    ASSERT_TRUE(eventually([&] { return found().front().label == tamrel_lan::short_code(ids[0]); }));
    EXPECT_EQ(listed(0), 0);

    // All fall silent past the expiry; all but the third and fourth are heard again. The
    // seventeenth takes the place of the one silent longest.
    std::this_thread::sleep_for(std::chrono::milliseconds(kExpiryMs + 200));
    EXPECT_FALSE(b.view().join.too_many_offering);
    EXPECT_TRUE(found()[5].not_heard_any_more);
    for (std::size_t sender = 0; sender < 16; ++sender) {
        if (sender != 2 && sender != 3) {
            announce(sender);
        }
    }
    ASSERT_TRUE(eventually([&] { return !found()[15].not_heard_any_more; }));
    announce(16);
    ASSERT_TRUE(eventually([&] { return listed(16) == 2; }));
    const std::vector<ListenerFound> listeners = found();
    EXPECT_EQ(listeners[2].label, tamrel_lan::short_code(ids[16]));
    EXPECT_FALSE(listeners[2].not_heard_any_more);
    EXPECT_EQ(listed(2), 16);
    EXPECT_TRUE(listeners[3].not_heard_any_more);
    EXPECT_EQ(times_logged(*b.service, "pairing_listeners_full"), 1U);

    // A new search starts with an empty table.
    b.service->search_listeners();
    EXPECT_TRUE(found().empty());
}

// One way for a pairing to fail: what the users (or the network) do after the joiner was shown
// the listener, and how the joiner's screen ends.
struct FailedPairing {
    const char* what;
    std::function<void(Trio&)> script;
    JoinState state;
    const char* failure_text;  // null: none
    bool warning;
};

TEST(Join, PairingsThatFailStoreNothing) {
    const auto wrong_passphrases = [](Trio& devices) {
        accept_offer(devices.a);
        devices.b.service->decide_listener(JoinerDecision::keys_match);
        for (int attempt = 0; attempt < 3; ++attempt) {
            ASSERT_TRUE(eventually(
                [&] {
                    const JoinStatus join = devices.b.view().join;
                    return join.state == JoinState::waiting_for_passphrase && join.passphrase_refused == (attempt > 0);
                },
                20s));  // each refusal follows a memory-hard derivation
            devices.b.service->give_join_passphrase(SecretString("not the passphrase"));
            // Taken: the joiner derives its key (memory-hard, so this state is seen) and asks again.
            ASSERT_TRUE(join_state_is(devices.b, JoinState::passphrase_given));
        }
    };
    const FailedPairing cases[] = {
        {"the listener's user refuses the key",
         [](Trio& devices) {
             ASSERT_TRUE(eventually([&] { return devices.a.view().offers.size() == 1; }));
             devices.a.service->decide_offer(devices.a.view().offers.front().id, false);
         },
         JoinState::failed, "The other device rejected this device's key.", false},
        {"three wrong passphrases", wrong_passphrases, JoinState::failed,
         "The other device refused the passphrase three times. If you typed it correctly, the device you connected to "
         "may not be yours.",
         true},
        {"the joiner's user sees other keys",
         [](Trio& devices) { devices.b.service->decide_listener(JoinerDecision::keys_differ); }, JoinState::failed,
         "The keys did not match. Someone on this network may be trying to intercept the onboarding.", true},
        {"the listener disappears mid-pairing", [](Trio& devices) { devices.a.service->stop(); }, JoinState::failed,
         "The connection was closed.", false},
        {"the joiner cancels while asked for the code",
         [](Trio& devices) {
             accept_offer(devices.a);
             devices.b.service->decide_listener(JoinerDecision::keys_match);
             ASSERT_TRUE(join_state_is(devices.b, JoinState::waiting_for_passphrase));
             devices.b.service->give_join_passphrase(SecretString(kHostPassphrase));
             ASSERT_TRUE(join_state_is(devices.b, JoinState::waiting_for_code));
             devices.b.service->cancel_join();
         },
         JoinState::idle, nullptr, false},
    };
    for (const FailedPairing& failure : cases) {
        SCOPED_TRACE(failure.what);
        Trio devices;
        ASSERT_TRUE(devices.a.service->start());
        start_pairing(devices.a, devices.b);
        failure.script(devices);
        ASSERT_TRUE(eventually(
            [&] {
                const JoinState state = devices.b.view().join.state;
                return state == JoinState::failed || state == JoinState::idle;
            },
            20s));
        const JoinStatus join = devices.b.view().join;
        EXPECT_EQ(join.state, failure.state);
        EXPECT_EQ(join.failure_text, failure.failure_text == nullptr ? "" : failure.failure_text);
        EXPECT_EQ(join.warning, failure.warning);
        EXPECT_FALSE(has_database(devices.b));
        EXPECT_TRUE(roster_of(devices.a).device_records.empty());
    }
}

TEST(Join, TheTenthWrongCodeLocksPairingOutUntilAcknowledged) {
    Trio devices;
    JoinDevice& a = devices.a;
    JoinDevice& b = devices.b;
    ASSERT_TRUE(a.service->start());
    start_pairing(a, b);
    accept_offer(a);
    b.service->decide_listener(JoinerDecision::keys_match);
    ASSERT_TRUE(join_state_is(b, JoinState::waiting_for_passphrase));
    b.service->give_join_passphrase(SecretString(kHostPassphrase));

    // Each wrong code changes the tries left (3, 2, 1, and 3 again with a new code).
    std::uint32_t tries = 0;
    for (int wrong = 0; wrong < 10; ++wrong) {
        ASSERT_TRUE(eventually([&] {
            const JoinStatus join = b.view().join;
            return join.state == JoinState::waiting_for_code && join.code_tries_left != tries;
        }));
        tries = b.view().join.code_tries_left;
        const std::string code = shown_code(a);
        b.service->give_join_code(code == "000000" ? "000001" : "000000");
    }
    ASSERT_TRUE(join_state_is(b, JoinState::failed));
    EXPECT_EQ(b.view().join.failure_text, "The other device ended onboarding mode after too many failed attempts.");
    EXPECT_FALSE(has_database(b));

    LanService::View view = a.view();
    EXPECT_TRUE(view.lockout);
    EXPECT_EQ(view.lockout_summary.rfind("10 wrong codes in 24 hours, the last from \"B\" at 127.0.0.1:", 0), 0U)
        << view.lockout_summary;
    EXPECT_EQ(view.onboarding_state, OnboardingState::off);
    EXPECT_EQ(view.onboarding_end_text,
              "Onboarding mode ended after too many failed attempts, the database was locked.");
    EXPECT_EQ(count_events(*a.service, "pairing_lockout"), 1U);
    EXPECT_GE(a.host.lock_requests.load(), 1);
    EXPECT_TRUE(roster_of(a).device_records.empty());

    // The lockout outlives the program; while it holds, onboarding does not start.
    a.service->stop();
    a.create();
    ASSERT_TRUE(a.service->start());
    EXPECT_TRUE(a.view().lockout);
    a.service->start_onboarding();
    EXPECT_EQ(a.view().onboarding_state, OnboardingState::off);

    a.service->acknowledge_lockout();
    EXPECT_FALSE(a.view().lockout);
    std::optional<LanState> state;
    ASSERT_TRUE(a.host.with_vault([&](Vault& vault) { state = vault.lan_state(); }));
    EXPECT_FALSE(state->lockout);
    EXPECT_TRUE(state->failed_challenges.empty());
    EXPECT_TRUE(start_onboarding_when_ready(a));
}

// The listener has recorded the joiner, whose copy of the database does not open: nothing is
// installed, and the joiner tries again under a new device key and receives a database that opens.
TEST(Join, AReceivedDatabaseThatDoesNotOpenIsNeverInstalled) {
    std::atomic<bool> damage{true};
    Trio devices;
    devices.b.host.alter_received = [&](std::string& package) {
        if (damage) {
            package.back() = static_cast<char>(package.back() ^ 1);
        }
    };
    ASSERT_TRUE(devices.a.service->start());
    start_pairing(devices.a, devices.b);
    const std::string first_id = devices.b.view().device_id;
    accept_offer(devices.a);
    answer_listener(devices.a, devices.b);
    ASSERT_TRUE(join_state_is(devices.b, JoinState::failed, 20s));
    EXPECT_EQ(devices.b.view().join.failure_text,
              "Could not receive the database from \"A\". Onboard this device again.");
    EXPECT_FALSE(has_database(devices.b));
    EXPECT_EQ(devices.b.view().phase, LanService::kPhasePreparingToJoin);
    EXPECT_NE(devices.b.view().device_id, first_id);
    ASSERT_TRUE(roster_of(devices.a).is_member(first_id));

    damage = false;
    ASSERT_TRUE(start_onboarding_when_ready(devices.a));
    ASSERT_NO_FATAL_FAILURE(join_again(devices.a, devices.b));
    EXPECT_TRUE(has_database(devices.b));
    EXPECT_TRUE(roster_of(devices.b).is_member(devices.b.view().device_id));
}

TEST(Join, TypedAddressesAndConnectFailures) {
    Trio devices;
    JoinDevice& b = devices.b;
    ASSERT_TRUE(b.service->prepare_to_join());
    b.service->search_listeners();
    struct Case {
        const char* typed;
        const char* error;
    };
    const Case cases[] = {
        {"  ", "Enter the address the other device shows."},
        {"desk.local",
         "Enter the address in numbers, as the other device shows it, e.g. 192.168.1.20. Names are not looked up."},
        {"192.168.1", "That is not an address. Enter the numbers the other device shows, e.g. 192.168.1.20."},
        {"192.168.1.20:70000", "The port after the colon must be a number from 1 to 65535."},
        {"8.8.8.8",
         "That address is not on a local network. TamrelSafe only joins devices at addresses that start with 10., "
         "172.16. to 172.31., 192.168. or 169.254."},
        {"fe80::1",
         "TamrelSafe does not join devices over IPv6 yet. Enter the IPv4 address the other device shows, e.g. "
         "192.168.1.20."},
    };
    for (const Case& typed : cases) {
        b.service->join_address(typed.typed);
        EXPECT_EQ(b.view().join.address_error, typed.error) << typed.typed;
        EXPECT_EQ(b.view().join.state, JoinState::searching) << typed.typed;
    }

    // Nobody listens: the onboarding port is left out of the text, any other is shown.
    b.service->join_address("127.0.0.1");
    ASSERT_TRUE(join_state_is(b, JoinState::failed));
    EXPECT_EQ(b.view().join.failure_text, "Could not connect to 127.0.0.1.");
    EXPECT_TRUE(b.view().join.address_error.empty());
    const std::uint16_t closed = testing::free_udp_port();
    b.service->join_address("127.0.0.1:" + std::to_string(closed));
    ASSERT_TRUE(eventually([&] { return b.view().join.failure_text.find(':') != std::string::npos; }));
    EXPECT_EQ(b.view().join.failure_text, "Could not connect to 127.0.0.1:" + std::to_string(closed) + ".");
}

TEST(Join, ASecondJoinerIsTurnedAwayWhileTheAcceptedOnePairs) {
    Trio devices;
    ASSERT_TRUE(devices.a.service->start());
    start_pairing(devices.a, devices.b);
    accept_offer(devices.a);

    ASSERT_TRUE(devices.c.service->prepare_to_join());
    devices.c.service->search_listeners();
    devices.c.service->join_address("127.0.0.1");
    ASSERT_TRUE(join_state_is(devices.c, JoinState::failed));
    EXPECT_EQ(devices.c.view().join.failure_text, "The connection was closed.");
    EXPECT_EQ(count_events(*devices.a.service, "pairing_other_offer"), 1U);
    ASSERT_EQ(devices.a.view().other_offers.size(), 1U);
    EXPECT_EQ(devices.a.view().other_offers.front().name, "C");

    devices.b.service->decide_listener(JoinerDecision::keys_match);
    ASSERT_TRUE(join_state_is(devices.b, JoinState::waiting_for_passphrase));
    devices.b.service->give_join_passphrase(SecretString(kHostPassphrase));
    ASSERT_TRUE(join_state_is(devices.b, JoinState::waiting_for_code));
    devices.b.service->give_join_code(shown_code(devices.a));
    ASSERT_TRUE(join_state_is(devices.b, JoinState::joined, 20s)) << devices.b.view().join.failure_text;
    EXPECT_FALSE(has_database(devices.c));
    EXPECT_FALSE(roster_of(devices.a).is_member(devices.c.view().device_id));
}

// Raw bytes where a joiner's handshake message belongs, from a client that is no device at all.
TEST(Join, AHostileJoinerEndsItsPairingAndLeavesOnboardingOn) {
    Trio devices;
    JoinDevice& a = devices.a;
    ASSERT_TRUE(a.service->start());
    ASSERT_TRUE(start_onboarding_when_ready(a));
    const auto in_seconds = [](std::int64_t seconds) { return monotonic_now_ns() + seconds * 1000000000LL; };
    std::unique_ptr<TcpConnection> raw = connect_tcp("127.0.0.1", devices.port, in_seconds(2), Loopback::allowed, {});
    ASSERT_NE(raw, nullptr);
    // Any 32 bytes make a first message the listener answers; the third message is noise.
    ASSERT_TRUE(raw->write(tamrel_lan::random_bytes(32), in_seconds(2)));
    ASSERT_TRUE(raw->read(1424, in_seconds(2)));
    ASSERT_TRUE(raw->write(tamrel_lan::random_bytes(1296), in_seconds(2)));
    EXPECT_FALSE(raw->read(1, in_seconds(4)));  // closed by the listener
    EXPECT_TRUE(eventually([&] { return count_events(*a.service, "pairing_decryption_failure") == 1; }));
    const LanService::View view = a.view();
    EXPECT_EQ(view.onboarding_state, OnboardingState::on);
    EXPECT_TRUE(view.offers.empty());
    EXPECT_TRUE(roster_of(a).device_records.empty());
}

// A listener that is no device: after the joiner's first message it sends noise.
TEST(Join, AHostileListenerFailsTheJoinAndNothingIsInstalled) {
    Trio devices;
    TcpListener fake;
    ASSERT_TRUE(fake.open(devices.port));
    std::thread listener([&] {
        std::unique_ptr<TcpConnection> joiner = fake.accept(5000, Loopback::allowed, nullptr, nullptr);
        ASSERT_NE(joiner, nullptr);
        ASSERT_TRUE(joiner->read(32, monotonic_now_ns() + 5000000000LL));
        (void)joiner->write(tamrel_lan::random_bytes(1424), monotonic_now_ns() + 5000000000LL);
        (void)joiner->read(1, monotonic_now_ns() + 5000000000LL);
    });
    ASSERT_TRUE(devices.b.service->prepare_to_join());
    devices.b.service->search_listeners();
    devices.b.service->join_address("127.0.0.1");
    ASSERT_TRUE(join_state_is(devices.b, JoinState::failed));
    listener.join();
    EXPECT_EQ(devices.b.view().join.failure_text, "The other device sent something invalid.");
    EXPECT_TRUE(devices.b.view().join.warning);
    EXPECT_EQ(count_events(*devices.b.service, "pairing_listener_failure"), 1U);
    EXPECT_FALSE(has_database(devices.b));
}

}  // namespace
}  // namespace tamrelsafe::lan
