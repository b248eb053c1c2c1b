/*
 * Tests the LAN session protocol end to end and step by step. Members runs accept_session on a
 * thread against open_session over a loopback pair, each side backed by a FakeSessionControl that
 * supplies digests, packages, merge answers and wall clocks, and records merged packages, logged
 * events, notices and handshake labels. ScriptedPeer skips the handshake: it gives run_session one
 * pair of cipher states and the test thread the mirrored pair, so a script can play the peer
 * message by message and send kinds and payloads that a real peer would not. Each test then
 * compares both sides' SessionResult and the events each control logged.
 */
#include "lan/protocol/session.hpp"

#include "base64.hpp"
#include "lan/protocol/message_channel.hpp"
#include "lan/protocol/session_messages.hpp"
#include "loopback.hpp"
#include "session_double.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace tamrelsafe::lan {
namespace {

using test_support::FakeSessionControl;
using test_support::in_ms;
using test_support::LoggedEvent;

// One second in the units of the wall clocks and of monotonic_now_ns, so 300 * kSecond is the
// five-minute edge that the handshake cases probe.
constexpr std::int64_t kSecond = 1'000'000'000;

// Every call makes a fresh device key but uses the same psk and, by default, the same salt, so two
// identities from here belong to one cluster and differ only in key and name until a test
// overrides salt or psk.
SessionIdentity identity(std::string name, std::string salt = std::string(16, 'S')) {
    return SessionIdentity{tamrel_lan::new_device_key(), tamrel_lan::Secret(std::string(32, '\x50')), std::move(salt),
                           1, std::move(name)};
}

// The hex device id of the public key: the responder keys its stored handshake labels and its
// logged events by this text, so the expected events are built with it.
std::string id_text(const SessionIdentity& device) { return to_hex(tamrel_lan::device_id(device.key.public_key)); }

// Each result stays empty when the loopback pair fails to connect, so the expectations fail
// instead of comparing stale values.
struct Outcome {
    std::optional<SessionResult> initiator;
    std::optional<SessionResult> responder;
};

// Two members of one cluster: the initiator connects to the responder's session port.
struct Members {
    SessionIdentity initiator = identity("Laptop");
    SessionIdentity responder = identity("Desktop");
    // Separate controls let a test tell which side merged, logged or stored something.
    FakeSessionControl initiator_control;
    FakeSessionControl responder_control;
    SessionTimes times{5000, 2000, 10000, 16384};

    // The responder lists the initiator as a member, so the key check passes. The initiator needs
    // no list because open_session is handed the responder's key directly. Equal digests make a
    // plain run up_to_date. The distinct packages show in `merged` which one crossed to which
    // side.
    Members() {
        responder_control.members[initiator.key.public_key] = id_text(initiator);
        initiator_control.digest = std::string(16, 'a');
        responder_control.digest = std::string(16, 'a');
        initiator_control.own_package = "initiator package";
        responder_control.own_package = "responder package";
    }

    // Both calls block on each other, so the responder accepts on its own thread while the
    // initiator opens on this one. The join comes before the return so that outcome.responder is
    // written before anyone reads it. A removal notice goes only to the initiator.
    Outcome run(const std::optional<std::string>& removal_notice = std::nullopt) {
        test_support::LoopbackPair pair;
        Outcome outcome;
        if (!pair.connected()) return outcome;
        std::thread accepting(
            [&] { outcome.responder = accept_session(*pair.server, responder, responder_control, times); });
        outcome.initiator =
            open_session(*pair.client, initiator, responder.key.public_key, initiator_control, times, removal_notice);
        accepting.join();
        return outcome;
    }
};

// Nothing is merged or logged when the digests agree, yet the handshake label is still stored.
TEST(Session, EqualDatabasesAreUpToDate) {
    Members members;
    auto outcome = members.run();
    EXPECT_EQ(outcome.initiator, SessionResult::up_to_date);
    EXPECT_EQ(outcome.responder, SessionResult::up_to_date);
    EXPECT_TRUE(members.responder_control.merged.empty());
    EXPECT_TRUE(members.initiator_control.events.empty());
    EXPECT_TRUE(members.responder_control.events.empty());
    // The accepted label is stored before the loop, under the member's id.
    EXPECT_EQ(members.responder_control.handshake_times.count(id_text(members.initiator)), 1u);
}

// The log digests differ ('i' against 'y'), so the up_to_date result can come only from the
// matching id digests.
TEST(Session, EqualIdDigestsCountAsUpToDate) {
    Members members;
    members.initiator_control.digest = std::string(16, 'x');
    members.responder_control.digest = std::string(16, 'y');
    members.initiator_control.id_digest = std::string(16, 'i');
    members.responder_control.id_digest = std::string(16, 'i');
    // The responder puts its id digest into its Hello only when it equals the
    // digest of the initiator's Hello, which carries the log digest.
    members.initiator_control.digest = std::string(16, 'i');
    // The responder's digest of 'y' still differs from the initiator's 'i', so the session would
    // exchange packages if the id digests were ignored.
    auto outcome = members.run();
    EXPECT_EQ(outcome.initiator, SessionResult::up_to_date);
    EXPECT_EQ(outcome.responder, SessionResult::up_to_date);
}

// Each case sets how each side's merge answers and whether the initiator offers its package or
// asks for the responder's. It then checks both results and which packages each side merged. In
// "both have more" the responder merges the initiator's package, answers merged_has_more and sends
// its own back, so each side merges one package.
TEST(Session, PackagesCrossOneOrBothWays) {
    struct Case {
        const char* what;
        SessionMerge responder_merge;
        bool initiator_offers;
        SessionMerge initiator_merge;
        SessionResult expected_initiator;
        SessionResult expected_responder;
        std::vector<std::string> responder_merged;
        std::vector<std::string> initiator_merged;
    } cases[] = {
        {"initiator has more",
         SessionMerge::merged,
         true,
         SessionMerge::merged,
         SessionResult::synchronised,
         SessionResult::synchronised,
         {"initiator package"},
         {}},
        {"both have more",
         SessionMerge::merged_has_more,
         true,
         SessionMerge::merged,
         SessionResult::synchronised,
         SessionResult::synchronised,
         {"initiator package"},
         {"responder package"}},
        {"joining initiator asks",
         SessionMerge::merged,
         false,
         SessionMerge::merged,
         SessionResult::synchronised,
         SessionResult::synchronised,
         {},
         {"responder package"}},
        {"asked package unreadable",
         SessionMerge::merged,
         false,
         SessionMerge::unreadable,
         SessionResult::package_unreadable,
         SessionResult::ended,
         {},
         {"responder package"}},
        {"rejected times on the responder",
         SessionMerge::rejected_times,
         true,
         SessionMerge::merged,
         SessionResult::ended,
         SessionResult::ended,
         {"initiator package"},
         {}},
        {"initiator refuses the reply",
         SessionMerge::merged_has_more,
         true,
         SessionMerge::refused,
         SessionResult::ended,
         SessionResult::ended,
         {"initiator package"},
         {"responder package"}},
    };
    // A fresh Members per case keeps merged lists and events from leaking between cases.
    for (const auto& test : cases) {
        Members members;
        // A log digest that differs from the responder's forces an exchange in every case.
        members.initiator_control.digest = std::string(16, 'b');
        members.initiator_control.offers = test.initiator_offers;
        // The lambdas capture the case by reference, which holds because Members and its controls
        // end with this iteration.
        members.responder_control.merge_result = [&](const std::string&) { return test.responder_merge; };
        members.initiator_control.merge_result = [&](const std::string&) { return test.initiator_merge; };
        auto outcome = members.run();
        EXPECT_EQ(outcome.initiator, test.expected_initiator) << test.what;
        EXPECT_EQ(outcome.responder, test.expected_responder) << test.what;
        // The merged lists include packages whose merge answered refused or rejected_times, so
        // they record every package handed over, not only the accepted ones.
        EXPECT_EQ(members.responder_control.merged, test.responder_merged) << test.what;
        EXPECT_EQ(members.initiator_control.merged, test.initiator_merged) << test.what;
    }
}

// The initiator reports notice_delivered whatever the responder decides. The responder records the
// notice once either way, and a refusal is logged as a malformed session counted as an incident.
TEST(Session, RemovalNotices) {
    for (bool accepted : {true, false}) {
        Members members;
        members.responder_control.notice_answer = [&](const std::string&, const std::string&) { return accepted; };
        auto outcome = members.run(std::string("{\"format\": \"TamrelSafe LAN removal 1\"}"));
        EXPECT_EQ(outcome.initiator, SessionResult::notice_delivered);
        EXPECT_EQ(outcome.responder, accepted ? SessionResult::this_device_removed : SessionResult::refused);
        ASSERT_EQ(members.responder_control.notices.size(), 1u);
        if (!accepted) {
            EXPECT_EQ(members.responder_control.events,
                      (std::vector<LoggedEvent>{{id_text(members.initiator), "session_malformed", true}}));
        }
    }
    // A device that left the cluster tells the others by an ordinary session:
    // its package carries its own removal; once the merge shows it removed it
    // ends without the closing digest, which the member does not need.
    Members leaving;
    // The differing digest makes the leaving device send its package, and is_removed makes its
    // control report it removed after the merge.
    leaving.initiator_control.digest = std::string(16, 'l');
    leaving.initiator_control.is_removed = true;
    auto outcome = leaving.run();
    EXPECT_EQ(outcome.initiator, SessionResult::this_device_removed);
    EXPECT_EQ(outcome.responder, SessionResult::ended);
    EXPECT_EQ(leaving.responder_control.merged, std::vector<std::string>{"initiator package"});
}

// The responder accepts a label within 300 seconds of its own clock, edges included. One unit
// ahead is refused as session_time_ahead without an incident. One unit behind, or a label not
// later than the stored one, is refused as a replay and flagged as an incident.
TEST(Session, HandshakeChecksOfTheResponder) {
    struct Case {
        const char* what;
        std::int64_t initiator_clock_offset;
        // Offset of the responder's stored label from the initiator's new label; nullopt means no
        // label is stored yet.
        std::optional<std::int64_t> stored_label_offset;  // from the initiator's label
        SessionResult expected_responder;
        SessionResult expected_initiator;
        const char* event;
        bool incident;
    } cases[] = {
        {"label at the upper edge", 300 * kSecond, std::nullopt, SessionResult::up_to_date, SessionResult::up_to_date,
         nullptr, false},
        {"one unit above", 300 * kSecond + 1, std::nullopt, SessionResult::refused, SessionResult::ended,
         "session_time_ahead", false},
        {"label at the lower edge", -300 * kSecond, std::nullopt, SessionResult::up_to_date, SessionResult::up_to_date,
         nullptr, false},
        {"one unit below", -300 * kSecond - 1, std::nullopt, SessionResult::refused, SessionResult::ended,
         "session_replay", true},
        {"same label as the last one", 0, 0, SessionResult::refused, SessionResult::ended, "session_replay", true},
        {"one unit after the last one", 0, -1, SessionResult::up_to_date, SessionResult::up_to_date, nullptr, false},
        {"last one far ahead of this clock", 0, 400 * kSecond, SessionResult::up_to_date, SessionResult::up_to_date,
         nullptr, false},
    };
    for (const auto& test : cases) {
        Members members;
        // The initiator's label is its wall clock, so this offset is exactly how far the label
        // lies from the responder's clock.
        members.initiator_control.wall_clock = members.responder_control.wall_clock + test.initiator_clock_offset;
        if (test.stored_label_offset) {
            // Pre-storing a label lets the replay check compare against an earlier session from
            // the same member.
            members.responder_control.handshake_times[id_text(members.initiator)] =
                tamrel_lan::tai64n(members.initiator_control.wall_clock + *test.stored_label_offset);
        }
        auto outcome = members.run();
        EXPECT_EQ(outcome.responder, test.expected_responder) << test.what;
        EXPECT_EQ(outcome.initiator, test.expected_initiator) << test.what;
        std::vector<LoggedEvent> expected;
        if (test.event) expected.push_back({id_text(members.initiator), test.event, test.incident});
        EXPECT_EQ(members.responder_control.events, expected) << test.what;
        // An accepted handshake overwrites the stored label with the new one. In the 400-second
        // case the stored label was later, yet afterwards it equals the initiator's current clock.
        if (test.expected_responder == SessionResult::up_to_date) {
            EXPECT_EQ(members.responder_control.handshake_times[id_text(members.initiator)],
                      tamrel_lan::tai64n(members.initiator_control.wall_clock))
                << test.what;
        }
    }
}

// Four separate setups: a retired salt, a salt the responder does not know, a key missing from the
// member list, and a different psk under the same salt.
TEST(Session, OtherKeysAndStrangers) {
    {
        Members members;
        members.initiator.salt = std::string(16, 'R');
        // A retired salt is refused and logged as session_retired_key without an incident.
        members.responder_control.retired_salts = {members.initiator.salt};
        auto outcome = members.run();
        EXPECT_EQ(outcome.responder, SessionResult::refused);
        EXPECT_EQ(outcome.initiator, SessionResult::ended);
        EXPECT_EQ(members.responder_control.events,
                  (std::vector<LoggedEvent>{{id_text(members.initiator), "session_retired_key", false}}));
    }
    {
        Members members;
        // A salt that is neither current nor retired gives other_key with nothing logged.
        members.initiator.salt = std::string(16, 'N') + '\x01';
        auto outcome = members.run();
        EXPECT_EQ(outcome.responder, SessionResult::other_key);
        EXPECT_TRUE(members.responder_control.events.empty());
    }
    {
        Members members;
        // With no members known, the initiator's key is refused as session_unknown_key.
        members.responder_control.members.clear();
        auto outcome = members.run();
        EXPECT_EQ(outcome.responder, SessionResult::refused);
        EXPECT_EQ(members.responder_control.events,
                  (std::vector<LoggedEvent>{{id_text(members.initiator), "session_unknown_key", false}}));
    }
    {
        // Same salt, another database key: the reply does not decrypt.
        Members members;
        // The initiator logs the decryption failure as an incident under the responder's id. The
        // responder, left without an answer, ends with session_incomplete.
        members.initiator.psk = tamrel_lan::Secret(std::string(32, '\x51'));
        auto outcome = members.run();
        EXPECT_EQ(outcome.initiator, SessionResult::refused);
        EXPECT_EQ(members.initiator_control.events,
                  (std::vector<LoggedEvent>{{id_text(members.responder), "session_decryption_failure", true}}));
        EXPECT_EQ(outcome.responder, SessionResult::ended);
        EXPECT_EQ(members.responder_control.events,
                  (std::vector<LoggedEvent>{{id_text(members.initiator), "session_incomplete", true}}));
    }
}

// Both raw inputs go to accept_session directly, without an initiator.
TEST(Session, SilentOrGarbledFirstMessage) {
    Members members;
    // A short first step makes the silent case end quickly.
    members.times.first_step_ms = 200;
    // The first input is nothing. The second has the first message's exact length but bytes that
    // cannot decrypt.
    for (std::string sent : {std::string(), std::string(kSessionFirstMessageBytes, '\x07')}) {
        test_support::LoopbackPair pair;
        ASSERT_TRUE(pair.connected());
        ASSERT_TRUE(pair.client->write(sent, in_ms(1000)));
        // A fresh control per input keeps the events of the two cases apart.
        FakeSessionControl control;
        SessionResult result = accept_session(*pair.server, members.responder, control, members.times);
        // Silence only ends the session, and nothing is logged.
        if (sent.empty()) {
            EXPECT_EQ(result, SessionResult::ended);
            EXPECT_TRUE(control.events.empty());
        } else {
            EXPECT_EQ(result, SessionResult::refused);
            // The undecryptable message is logged with an empty peer id because no peer is
            // identified at that point.
            EXPECT_EQ(control.events, (std::vector<LoggedEvent>{{"", "session_decryption_failure", true}}));
        }
    }
}

// A session loop against a peer driven by hand over a keyed channel.
struct ScriptedPeer {
    test_support::LoopbackPair pair;
    // Each side's send key is the other's receive key, so both can read what the other writes
    // without a handshake.
    tamrel_lan::CipherState loop_send{tamrel_lan::Secret(std::string(32, '\x01'))};
    tamrel_lan::CipherState loop_receive{tamrel_lan::Secret(std::string(32, '\x02'))};
    tamrel_lan::CipherState peer_send{tamrel_lan::Secret(std::string(32, '\x02'))};
    tamrel_lan::CipherState peer_receive{tamrel_lan::Secret(std::string(32, '\x01'))};
    SessionIdentity loop_device = identity("Loop");
    SessionIdentity peer_device = identity("Peer");
    FakeSessionControl control;
    // Shorter times than Members uses, so the refusal and silence cases finish quickly.
    SessionTimes times{2000, 300, 3000, 16384};

    bool peer_sends(std::uint8_t kind, std::string_view payload) {
        return send_message(*pair.client, peer_send, kind, payload, in_ms(2000));
    }
    ReceivedMessage peer_receives() { return receive_message(*pair.client, peer_receive, in_ms(2000)); }
    // By default the Hello names the peer's own key and carries a digest that differs from the
    // loop's 'o' digest, so the loop goes on to an exchange.
    std::string peer_hello(std::string digest = std::string(16, 'p')) {
        return tamrel_lan::Hello{tamrel_lan::device_id(peer_device.key.public_key), std::move(digest), 1, "Peer"}
            .to_bytes();
    }
    // "peer" is the id under which the loop logs events, which is why expected events use it. No
    // removal notice is passed.
    SessionResult run_loop(SessionRole role) {
        return run_session(*pair.server, loop_send, loop_receive, loop_device, "peer", peer_device.key.public_key, role,
                           control, times, std::nullopt);
    }
};

TEST(SessionLoop, HostilePeersAreRefused) {
    struct Case {
        const char* what;
        SessionRole role;
        // Kinds are raw numbers so that a script can also send kinds the protocol does not define.
        std::vector<std::pair<int, std::string>> script;  // what the peer sends after the Hellos
        SessionResult expected;
        const char* event;
    } cases[] = {
        {"package request with a payload", SessionRole::responder, {{6, "x"}}, SessionResult::ended, nullptr},
        {"digest of 15 bytes",
         SessionRole::responder,
         {{4, std::string(15, 'd')}},
         SessionResult::refused,
         "session_malformed"},
        {"digest of 17 bytes",
         SessionRole::responder,
         {{4, std::string(17, 'd')}},
         SessionResult::refused,
         "session_malformed"},
        {"kind 2", SessionRole::responder, {{2, ""}}, SessionResult::refused, "session_malformed"},
        {"kind 8", SessionRole::responder, {{8, ""}}, SessionResult::refused, "session_malformed"},
        {"a refusal", SessionRole::responder, {{5, "\x02"}}, SessionResult::ended, nullptr},
        {"initiator gets a 15-byte digest",
         SessionRole::initiator,
         {{4, std::string(15, 'd')}},
         SessionResult::refused,
         "session_malformed"},
        {"initiator gets a removal notice",
         SessionRole::initiator,
         {{7, "{}"}},
         SessionResult::refused,
         "session_malformed"},
    };
    for (const auto& test : cases) {
        ScriptedPeer peer;
        ASSERT_TRUE(peer.pair.connected());
        peer.control.digest = std::string(16, 'o');
        peer.control.own_package = "own";
        std::thread script([&] {
            // As responder the loop waits for the peer's Hello. As initiator it sends its Hello
            // first and, once it sees a differing digest, its package, so the script reads those
            // before deviating.
            if (test.role == SessionRole::responder) {
                (void)peer.peer_sends(kind_byte(tamrel_lan::SessionKind::hello), peer.peer_hello());
                (void)peer.peer_receives();  // the loop's Hello
            } else {
                (void)peer.peer_receives();  // the loop's Hello
                (void)peer.peer_sends(kind_byte(tamrel_lan::SessionKind::hello), peer.peer_hello());
                (void)peer.peer_receives();  // the loop's package
            }
            for (const auto& [kind, payload] : test.script) {
                (void)peer.peer_sends(static_cast<std::uint8_t>(kind), payload);
            }
            // Draining until the channel stops yielding messages keeps the loop from blocking on
            // writes and ends the thread once the loop closes or times out.
            while (peer.peer_receives().status == ReceiveStatus::message) {
            }
        });
        EXPECT_EQ(peer.run_loop(test.role), test.expected) << test.what;
        script.join();
        std::vector<LoggedEvent> expected;
        // Every expected event in this table is an incident logged under "peer". The
        // payload-carrying request and the refusal end without any event.
        if (test.event) expected.push_back({"peer", test.event, true});
        EXPECT_EQ(peer.control.events, expected) << test.what;
    }
}

// The two package exchanges (the initiator offering its package, the responder asked for its
// package) take the peer's answer through the same checks. Only the digest of a peer that
// asked for the package ends the exchange whatever its form: that peer may hold no digest key.
TEST(SessionLoop, PackageExchangesTakeTheAnswerAlike) {
    const std::string digest(16, 'd');
    struct Case {
        const char* what;
        std::uint8_t kind;
        std::string payload;
        SessionMerge merge;
        bool removed;
        // Filled from the loop run as initiator, which sends its package and reads the peer's
        // answer.
        SessionResult offered;  // the initiator that sent its package
        // Filled from the loop run as responder, which was asked for its package.
        SessionResult asked;    // the responder that was asked for its package
        bool offered_malformed;
        bool asked_malformed;
    } cases[] = {
        {"merged package", 3, "theirs", SessionMerge::merged, false, SessionResult::synchronised,
         SessionResult::synchronised, false, false},
        {"package that removes this device", 3, "theirs", SessionMerge::merged_has_more, true,
         SessionResult::this_device_removed, SessionResult::this_device_removed, false, false},
        {"refused package", 3, "theirs", SessionMerge::refused, false, SessionResult::ended, SessionResult::ended,
         false, false},
        {"unreadable package", 3, "theirs", SessionMerge::unreadable, false, SessionResult::ended, SessionResult::ended,
         false, false},
        {"package with rejected times", 3, "theirs", SessionMerge::rejected_times, true, SessionResult::ended,
         SessionResult::ended, false, false},
        {"digest", 4, digest, SessionMerge::merged, false, SessionResult::synchronised, SessionResult::synchronised,
         false, false},
        {"digest after this device was removed", 4, digest, SessionMerge::merged, true,
         SessionResult::this_device_removed, SessionResult::this_device_removed, false, false},
        {"digest of 15 bytes", 4, std::string(15, 'd'), SessionMerge::merged, false, SessionResult::refused,
         SessionResult::synchronised, true, false},
        {"empty digest", 4, "", SessionMerge::merged, false, SessionResult::refused, SessionResult::synchronised, true,
         false},
        {"a second Hello", 1, "hello", SessionMerge::merged, false, SessionResult::refused, SessionResult::refused,
         true, true},
        {"kind 8", 8, "", SessionMerge::merged, false, SessionResult::refused, SessionResult::refused, true, true},
        {"a refusal", 5, "\x02", SessionMerge::merged, false, SessionResult::ended, SessionResult::ended, false, false},
    };
    for (const auto& test : cases) {
        for (SessionRole role : {SessionRole::initiator, SessionRole::responder}) {
            // The same answer is played against both exchanges, so each case runs twice.
            const bool offered = role == SessionRole::initiator;
            const std::string what = std::string(test.what) + (offered ? ", offered package" : ", asked package");
            ScriptedPeer peer;
            ASSERT_TRUE(peer.pair.connected());
            peer.control.digest = std::string(16, 'o');
            peer.control.own_package = "own";
            // The merge answer and the removed flag belong to the loop's control, so they decide
            // how the loop treats the peer's package or digest.
            peer.control.merge_result = [&](const std::string&) { return test.merge; };
            peer.control.is_removed = test.removed;
            std::string received_package;
            std::thread script([&] {
                // Offered: the loop is initiator, and the peer answers the loop's Hello. Asked:
                // the peer is initiator and requests the loop's package with an empty payload.
                if (offered) {
                    (void)peer.peer_receives();  // the loop's Hello
                    (void)peer.peer_sends(kind_byte(tamrel_lan::SessionKind::hello), peer.peer_hello());
                } else {
                    (void)peer.peer_sends(kind_byte(tamrel_lan::SessionKind::hello), peer.peer_hello());
                    (void)peer.peer_receives();  // the loop's Hello
                    (void)peer.peer_sends(kind_byte(tamrel_lan::SessionKind::package_request), {});
                }
                // In both roles the next message from the loop is its own package, checked as
                // "own" after the join.
                received_package = peer.peer_receives().payload;
                (void)peer.peer_sends(test.kind, test.payload);
                while (peer.peer_receives().status == ReceiveStatus::message) {
                }
            });
            EXPECT_EQ(peer.run_loop(role), offered ? test.offered : test.asked) << what;
            script.join();
            EXPECT_EQ(received_package, "own") << what;
            std::vector<LoggedEvent> expected;
            // Only the short or empty digest differs between roles. It is malformed for the
            // offering loop and ends in synchronised for the asked one.
            if (offered ? test.offered_malformed : test.asked_malformed) {
                expected.push_back({"peer", "session_malformed", true});
            }
            EXPECT_EQ(peer.control.events, expected) << what;
            // A package is merged whatever the merge answers, while a digest or any other kind is
            // never merged.
            const bool merged_theirs = test.kind == kind_byte(tamrel_lan::SessionKind::package);
            EXPECT_EQ(peer.control.merged,
                      merged_theirs ? std::vector<std::string>{"theirs"} : std::vector<std::string>{})
                << what;
        }
    }
}

// A Hello naming a device other than the key given to run_session is refused as malformed in both
// roles.
TEST(SessionLoop, HelloMustNameThePeersKey) {
    for (SessionRole role : {SessionRole::initiator, SessionRole::responder}) {
        ScriptedPeer peer;
        ASSERT_TRUE(peer.pair.connected());
        std::thread script([&] {
            // As initiator the loop sends its Hello first, so the script reads it before
            // answering.
            if (role == SessionRole::initiator) (void)peer.peer_receives();
            auto stranger = tamrel_lan::new_device_key();
            (void)peer.peer_sends(
                kind_byte(tamrel_lan::SessionKind::hello),
                tamrel_lan::Hello{tamrel_lan::device_id(stranger.public_key), std::string(16, 'p'), 1, "Peer"}
                    .to_bytes());
        });
        EXPECT_EQ(peer.run_loop(role), SessionResult::refused);
        script.join();
        EXPECT_EQ(peer.control.events, (std::vector<LoggedEvent>{{"peer", "session_malformed", true}}));
    }
}

TEST(SessionLoop, ARefusalInPlaceOfTheHelloEndsQuietly) {
    ScriptedPeer peer;
    ASSERT_TRUE(peer.pair.connected());
    // Sent before the loop starts, on this thread. It waits in the connection until the loop reads
    // it.
    ASSERT_TRUE(peer.peer_sends(kind_byte(tamrel_lan::SessionKind::refusal),
                                tamrel_lan::byte_message(tamrel_lan::kRefusalByte)));
    EXPECT_EQ(peer.run_loop(SessionRole::responder), SessionResult::ended);
    // A refusal in place of the Hello ends the session quietly, with nothing logged.
    EXPECT_TRUE(peer.control.events.empty());
}

TEST(SessionLoop, ResponderWithoutHelloGivesUpAfterTheFirstStep) {
    ScriptedPeer peer;
    ASSERT_TRUE(peer.pair.connected());
    // Timing the run shows that the loop waits only for the first step, not for the longer session
    // times.
    auto started = monotonic_now_ns();
    EXPECT_EQ(peer.run_loop(SessionRole::responder), SessionResult::ended);
    EXPECT_LT(monotonic_now_ns() - started, 5 * kSecond);  // the first step's 300 ms; the session's are minutes
    // Unlike silence before accept_session, silence here is logged as an incomplete session with
    // an incident.
    EXPECT_EQ(peer.control.events, (std::vector<LoggedEvent>{{"peer", "session_incomplete", true}}));
}

// The Hello's digest field is always 16 bytes: shorter digests are padded with zero bytes and
// longer ones are cut.
TEST(SessionLoop, HelloCarriesAPaddedOrCutDigest) {
    ScriptedPeer peer;
    auto read = [](const std::string& bytes) { return tamrel_lan::Hello::from_bytes(bytes)->digest; };
    EXPECT_EQ(read(make_hello(peer.loop_device, peer.control, {})), std::string(16, '\0'));
    // A passed digest of 20 bytes keeps its first 16.
    EXPECT_EQ(read(make_hello(peer.loop_device, peer.control, std::string(20, 'q'))), std::string(16, 'q'));
    peer.control.digest = "short";
    // With no digest passed, the control's 5-byte digest is used, followed by 11 zero bytes.
    EXPECT_EQ(read(make_hello(peer.loop_device, peer.control, {})), std::string("short") + std::string(11, '\0'));
}

}  // namespace
}  // namespace tamrelsafe::lan
