/*
 * Runs whole pairings over a loopback connection. pair_as_listener runs on its own thread while
 * pair_as_joiner runs on the calling thread. Fake controls on each side supply the typed
 * passphrases, codes and decisions and record what the protocol asked and stored. Both fakes share
 * one CodeBoard, so the code the listener shows is the code the joiner can type. Each test changes
 * one setting on the Pairing fixture, calls run, and then checks both results, the joiner's stored
 * key and roster, the logged events and whether the listener committed the join.
 */
#include "lan/protocol/pairing.hpp"

#include "lan/protocol/cpace.hpp"
#include "lan/protocol/handshake_state.hpp"
#include "lan/protocol/message_channel.hpp"
#include "lan/protocol/pairing_messages.hpp"
#include "lan/protocol/session_messages.hpp"
#include "loopback.hpp"
#include "pairing_doubles.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace tamrelsafe::lan {
namespace {

using test_support::CodeBoard;
using test_support::CodeRequest;
using test_support::FakeJoinerControl;
using test_support::FakeListenerControl;
using test_support::in_ms;
using test_support::LoggedEvent;

// The joiner is given this passphrase to type. The listener's pairing key is derived from the same
// passphrase through database_key.
constexpr const char* kPassphrase = "correct horse battery";
// A fixed time point, so the roster records built in the tests do not depend on the clock.
constexpr tamrelsafe::TimePoint kNow = 1'765'000'000'000'000'000;

// The listener's database key, derived once with the cheap 16-byte salt.
const tamrel_enc::Key& database_key() {
    // This function-local static is built once, on first use, and shared by every test. The costly
    // passphrase derivation therefore runs only one time.
    static const tamrel_enc::Key key = tamrel_enc::Key::derive(kPassphrase, std::string(16, '\x21'));
    return key;
}

// This hex form of the device id is what the roster checks membership against, as is_member does
// at 272.
std::string hex_id(const std::string& public_key) { return to_hex(tamrel_lan::device_id(public_key)); }

// The listener's cluster with the joiner added, as its Welcome carries it.
std::string welcome_roster(const std::string& listener_key, const PeerDevice& joiner) {
    tamrel_lan::Roster roster;
    std::string listener_id = hex_id(listener_key);
    auto own = tamrel_lan::DeviceRecord::make(listener_key, "Desktop", 1, "", listener_id, kNow);
    auto added = tamrel_lan::DeviceRecord::make(joiner.key, joiner.name, joiner.platform, "", listener_id, kNow);
    roster.device_records.emplace(own.id, own);
    roster.device_records.emplace(added.id, added);
    roster.secrets.push_back(tamrel_lan::SecretRecord::generate(1, listener_id, kNow));
    return roster.to_text();
}

// A connection whose writes start failing on request.
class BreakableConnection : public Connection {
public:
    explicit BreakableConnection(Connection& inner) : inner_(inner) {}
    // This flag is atomic because it is set from the joiner's on_store callback while the
    // connection is in use.
    std::atomic<bool> writes_fail{false};

    std::optional<std::string> read(std::size_t n, std::int64_t deadline) override { return inner_.read(n, deadline); }
    bool write(std::string_view bytes, std::int64_t deadline) override {
        return !writes_fail && inner_.write(bytes, deadline);
    }
    bool has_data() override { return inner_.has_data(); }
    bool peer_gone() override { return inner_.peer_gone(); }
    void close() override { inner_.close(); }
    std::string address() const override { return inner_.address(); }

private:
    // This is a reference, not ownership. In run, the loopback pair outlives the wrapper.
    Connection& inner_;
};

struct Pairing {
    ListenerIdentity listener;
    JoinerIdentity joiner;
    // The board must be declared before both controls, because members are built in declaration
    // order and each control takes a reference to it.
    CodeBoard board;
    FakeListenerControl listener_control{board};
    FakeJoinerControl joiner_control{board};
    // Generous: a passphrase derivation on a loaded machine takes seconds; the cases that test a timeout shorten it.
    PairingTimes listener_times{10000, 10000, 5};
    PairingTimes joiner_times{10000, 10000, 5};

    // run overwrites this result. The starting value only matters if run stops at its ASSERT
    // before pairing.
    ListenerResult listener_result = ListenerResult::connection_failure;
    JoinResult joiner_result;

    Pairing() {
        listener.key = tamrel_lan::new_device_key();
        listener.platform = 1;
        listener.name = "Desktop";
        // The listener holds only the pairing key and salt from the database key. The joiner has
        // to recover the database key from kPassphrase and receives it through the exchange.
        listener.pairing_key = tamrel_lan::PassphraseKeys::derive(database_key().key).pairing;
        listener.salt = database_key().salt;
        joiner.key = tamrel_lan::new_device_key();
        joiner.device_id = tamrel_lan::device_id(joiner.key.public_key);
        joiner.platform = 1;
        joiner.name = "Laptop";
        joiner_control.passphrases = {kPassphrase};
        // The lambda captures this, so a Pairing must stay where it was built. Copying or moving
        // it would leave the callback pointing at the old object.
        listener_control.roster = [this](const PeerDevice& peer) {
            return welcome_roster(listener.key.public_key, peer);
        };
    }

    // The listener thread is joined before returning, so both results are final when run ends.
    // Both ends must have closed their connections.
    void run(bool break_writes_at_store = false) {
        test_support::LoopbackPair pair;
        ASSERT_TRUE(pair.connected());
        BreakableConnection joiner_connection(*pair.client);
        // Writes start failing at the moment the joiner stores the Welcome, so anything it sends
        // after storing never arrives.
        if (break_writes_at_store) joiner_control.on_store = [&] { joiner_connection.writes_fail = true; };
        std::thread listening(
            [&] { listener_result = pair_as_listener(*pair.server, listener, listener_control, listener_times); });
        joiner_result = pair_as_joiner(joiner_connection, joiner, joiner_control, joiner_times);
        listening.join();
        EXPECT_TRUE(pair.server->peer_gone()) << "the listener closed its connection";
        EXPECT_TRUE(pair.client->peer_gone()) << "the joiner closed its connection";
    }
};

TEST(Pairing, PassphraseAndCodeAddTheJoiner) {
    Pairing pairing;
    pairing.run();
    EXPECT_EQ(pairing.listener_result, ListenerResult::added);
    EXPECT_EQ(pairing.joiner_result.outcome, JoinOutcome::joined);
    ASSERT_TRUE(pairing.joiner_control.stored_key);
    // The joiner ends up holding exactly the listener's database key and salt.
    EXPECT_EQ(pairing.joiner_control.stored_key->key, database_key().key);
    EXPECT_EQ(pairing.joiner_control.stored_key->salt, database_key().salt);
    EXPECT_TRUE(pairing.joiner_control.finished_called);
    EXPECT_EQ(pairing.joiner_control.stored_port, 47999);
    ASSERT_TRUE(pairing.joiner_control.stored_roster);
    auto roster = tamrel_lan::Roster::parse(*pairing.joiner_control.stored_roster);
    ASSERT_TRUE(roster);
    // The stored roster must list the joiner, identified by the hex id of its public key.
    EXPECT_TRUE(roster->is_member(hex_id(pairing.joiner.key.public_key)));
    EXPECT_EQ(pairing.listener_control.committed_online_device,
              std::optional<std::string>("6f6f6f6f-6f6f-6f6f-6f6f-6f6f6f6f6f6f"));
    // Both users compare the same fingerprints.
    EXPECT_EQ(pairing.joiner_control.listener.fingerprint, tamrel_lan::fingerprint(pairing.listener.key.public_key));
    EXPECT_EQ(pairing.listener_control.offered.fingerprint, tamrel_lan::fingerprint(pairing.joiner.key.public_key));
    EXPECT_EQ(pairing.listener_control.offered.name, "Laptop");
    EXPECT_EQ(pairing.joiner_control.listener.name, "Desktop");
    // Every check the listener opened has been closed again.
    EXPECT_EQ(pairing.listener_control.checks_open, 0);
    EXPECT_TRUE(pairing.listener_control.events.empty());
    EXPECT_TRUE(pairing.joiner_control.events.empty());
    // A single request is made with 3 tries and both flags false, because the code was typed
    // correctly the first time.
    EXPECT_EQ(pairing.joiner_control.code_requests, (std::vector<CodeRequest>{{3, false, false}}));
}

TEST(Pairing, WrongPassphrasesAreCountedAndRefused) {
    {
        Pairing pairing;
        pairing.joiner_control.passphrases = {"wrong", kPassphrase};
        pairing.run();
        EXPECT_EQ(pairing.listener_result, ListenerResult::added);
        EXPECT_EQ(pairing.joiner_result.outcome, JoinOutcome::joined);
        // The second request has its flag set, which marks it as a retry after the listener
        // refused the first passphrase.
        EXPECT_EQ(pairing.joiner_control.passphrase_requests, (std::vector<bool>{false, true}));
        EXPECT_EQ(pairing.listener_control.failures, 1);
        ASSERT_EQ(pairing.listener_control.events.size(), 1u);
        EXPECT_EQ(pairing.listener_control.events[0].event, "pairing_passphrase_failure");
    }
    {
        Pairing pairing;
        pairing.joiner_control.passphrases = {"wrong", "also wrong", "still wrong"};
        pairing.run();
        // After three wrong passphrases the joiner stops, nothing is stored, and the listener
        // counts all 3 failures.
        EXPECT_EQ(pairing.joiner_result.outcome, JoinOutcome::passphrase_refused);
        EXPECT_FALSE(pairing.joiner_control.stored_key);
        EXPECT_EQ(pairing.listener_result, ListenerResult::connection_failure);
        EXPECT_EQ(pairing.listener_control.failures, 3);
        EXPECT_EQ(pairing.listener_control.checks_open, 0);
        ASSERT_EQ(pairing.joiner_control.events.size(), 1u);
        EXPECT_EQ(pairing.joiner_control.events[0].event, "pairing_passphrase_refused");
    }
}

TEST(Pairing, WrongCodesUseUpTriesAndRenewTheCode) {
    Pairing pairing;
    pairing.joiner_control.wrong_codes = 3;
    pairing.run();
    EXPECT_EQ(pairing.listener_result, ListenerResult::added);
    EXPECT_EQ(pairing.joiner_result.outcome, JoinOutcome::joined);
    // Each wrong code lowers the tries from 3 to 2 to 1. After the third miss the code is renewed,
    // and the tries return to 3 with the last flag set.
    EXPECT_EQ(pairing.joiner_control.code_requests,
              (std::vector<CodeRequest>{{3, false, false}, {2, true, false}, {1, true, false}, {3, true, true}}));
    // The board holds the first code and the renewed one.
    EXPECT_EQ(pairing.board.all().size(), 2u) << "a new code after the third wrong one";
    EXPECT_EQ(pairing.listener_control.failures, 3);
    EXPECT_EQ(pairing.listener_control.checks_open, 0);
}

TEST(Pairing, OnlySixDigitsAreSentAsACode) {
    Pairing pairing;
    // None of these strings is six digits, so each one is rejected on the joiner. The tries stay
    // at 3 and the listener counts no failure. Pairing then finishes with the shown code.
    pairing.joiner_control.typed_codes = {"12.456", "12345", "+12345"};
    pairing.run();
    EXPECT_EQ(pairing.joiner_result.outcome, JoinOutcome::joined);
    EXPECT_EQ(pairing.listener_control.failures, 0) << "nothing reached the listener";
    EXPECT_EQ(pairing.joiner_control.code_requests,
              (std::vector<CodeRequest>{{3, false, false}, {3, true, false}, {3, true, false}, {3, true, false}}));
}

// Each case changes one setting, then checks both results, whether the key was stored, and at most
// one logged event per side.
TEST(Pairing, OutcomesOfBothSides) {
    struct Case {
        const char* what;
        std::function<void(Pairing&)> arrange;
        ListenerResult listener;
        JoinOutcome joiner;
        const char* listener_event;
        const char* joiner_event;
        bool welcome_stored;  // with the database key
    } cases[] = {
        {"keys differ on the joiner",
         [](Pairing& p) { p.joiner_control.decide = [] { return JoinerDecision::keys_differ; }; },
         ListenerResult::connection_failure, JoinOutcome::key_mismatch, nullptr, "pairing_key_mismatch", false},
        {"joiner cancels", [](Pairing& p) { p.joiner_control.decide = [] { return JoinerDecision::cancelled; }; },
         ListenerResult::connection_failure, JoinOutcome::cancelled, nullptr, nullptr, false},
        {"listener rejects the key",
         [](Pairing& p) { p.listener_control.decision = [] { return KeyDecision::rejected; }; },
         ListenerResult::key_rejected, JoinOutcome::key_rejected, "pairing_rejected_key", nullptr, false},
        {"no decision on the listener",
         [](Pairing& p) {
             p.listener_control.decision = [] { return KeyDecision::undecided; };
             // Shortening the user wait to 200 lets the undecided listener time out quickly.
             p.listener_times.user_ms = 200;
         },
         ListenerResult::no_decision, JoinOutcome::timed_out, nullptr, nullptr, false},
        {"onboarding ends",
         [](Pairing& p) {
             p.listener_control.decision = [] { return KeyDecision::undecided; };
             // A stop request while the listener is still undecided ends it as stopping, and the
             // joiner sees a closed connection.
             p.listener_control.stop = true;
         },
         ListenerResult::stopping, JoinOutcome::closed, nullptr, nullptr, false},
        {"joiner undecided",
         [](Pairing& p) {
             p.joiner_control.decide = [] { return JoinerDecision::undecided; };
             p.joiner_times.user_ms = 200;
         },
         ListenerResult::connection_failure, JoinOutcome::timed_out, nullptr, nullptr, false},
        {"offer refused", [](Pairing& p) { p.listener_control.accept_offer = false; }, ListenerResult::offer_refused,
         JoinOutcome::closed, nullptr, nullptr, false},
        {"lockout at a wrong passphrase",
         [](Pairing& p) {
             p.joiner_control.passphrases = {"wrong"};
             // With a limit of one, the first failure, here a passphrase, locks out both sides.
             p.listener_control.lockout_after_failures = 1;
         },
         ListenerResult::locked_out, JoinOutcome::locked_out, "pairing_passphrase_failure", nullptr, false},
        {"lockout at a wrong code",
         [](Pairing& p) {
             p.joiner_control.wrong_codes = 1;
             p.listener_control.lockout_after_failures = 1;
         },
         ListenerResult::locked_out, JoinOutcome::locked_out, "pairing_code_failure", nullptr, false},
        {"checks refused", [](Pairing& p) { p.listener_control.admit_checks = false; },
         ListenerResult::connection_failure, JoinOutcome::closed, "pairing_challenge_refused", nullptr, false},
        {"no passphrase typed", [](Pairing& p) { p.joiner_control.passphrases.clear(); },
         ListenerResult::connection_failure, JoinOutcome::cancelled, nullptr, nullptr, false},
        {"no code typed", [](Pairing& p) { p.joiner_control.type_shown_code = false; },
         ListenerResult::connection_failure, JoinOutcome::cancelled, nullptr, nullptr, false},
        {"listener salt of a replaced passphrase", [](Pairing& p) { p.joiner_control.replaced_text = "replaced"; },
         ListenerResult::connection_failure, JoinOutcome::passphrase_replaced, nullptr, "pairing_retired_key", false},
        {"typed passphrase replaced here", [](Pairing& p) { p.joiner_control.own_replaced_text = "replaced"; },
         ListenerResult::connection_failure, JoinOutcome::passphrase_replaced, nullptr, "pairing_replaced_passphrase",
         false},
        {"salt of a newer version", [](Pairing& p) { p.listener.salt = std::string(16, '\x21') + '\x02'; },
         ListenerResult::connection_failure, JoinOutcome::newer_version, nullptr, "pairing_newer_version", false},
        {"commit fails", [](Pairing& p) { p.listener_control.commit_succeeds = false; },
         ListenerResult::connection_failure, JoinOutcome::unconfirmed, nullptr, nullptr, true},
        {"storing the welcome fails", [](Pairing& p) { p.joiner_control.store_succeeds = false; },
         ListenerResult::connection_failure, JoinOutcome::closed, nullptr, nullptr, false},
        {"roster without the joiner",
         [](Pairing& p) {
             // The joiner's record is built under a fresh key, so the roster in the Welcome does
             // not contain the joiner. The joiner refuses it as a listener failure.
             p.listener_control.roster = [&p](const PeerDevice& peer) {
                 PeerDevice stranger = peer;
                 stranger.key = tamrel_lan::new_device_key().public_key;
                 return welcome_roster(p.listener.key.public_key, stranger);
             };
         },
         ListenerResult::connection_failure, JoinOutcome::listener_failure, nullptr, "pairing_listener_failure", false},
        {"roster without a secret",
         [](Pairing& p) {
             p.listener_control.roster = [&p](const PeerDevice& peer) {
                 // The real roster is parsed and re-serialized without its secrets, and the joiner
                 // refuses it the same way.
                 auto roster = *tamrel_lan::Roster::parse(welcome_roster(p.listener.key.public_key, peer));
                 roster.secrets.clear();
                 return roster.to_text();
             };
         },
         ListenerResult::connection_failure, JoinOutcome::listener_failure, nullptr, "pairing_listener_failure", false},
    };
    for (const auto& test : cases) {
        Pairing pairing;
        test.arrange(pairing);
        pairing.run();
        EXPECT_EQ(pairing.listener_result, test.listener) << test.what;
        EXPECT_EQ(pairing.joiner_result.outcome, test.joiner) << test.what;
        EXPECT_EQ(pairing.joiner_control.stored_key.has_value(), test.welcome_stored) << test.what;
        // A null event means the side logged nothing. Otherwise exactly one event, with that name,
        // is expected.
        auto has_event = [](const std::vector<LoggedEvent>& events, const char* event) {
            if (event == nullptr) return events.empty();
            return events.size() == 1 && events[0].event == event;
        };
        EXPECT_TRUE(has_event(pairing.listener_control.events, test.listener_event)) << test.what;
        EXPECT_TRUE(has_event(pairing.joiner_control.events, test.joiner_event)) << test.what;
        // Every case closes all checks and never commits a join on the listener.
        EXPECT_EQ(pairing.listener_control.checks_open, 0) << test.what;
        EXPECT_FALSE(pairing.listener_control.committed_online_device) << test.what;
    }
}

TEST(Pairing, AFailedAckIsNoJoin) {
    Pairing pairing;
    // The joiner stores the Welcome, but its later writes fail. The listener therefore never
    // receives the acknowledgement, ends with connection_failure and commits nothing.
    pairing.run(/*break_writes_at_store=*/true);
    EXPECT_EQ(pairing.joiner_result.outcome, JoinOutcome::closed);
    EXPECT_EQ(pairing.listener_result, ListenerResult::connection_failure);
    EXPECT_FALSE(pairing.listener_control.committed_online_device);
}

}  // namespace
}  // namespace tamrelsafe::lan
