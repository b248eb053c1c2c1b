// Each engine against a peer driven by hand that breaks the conversation at
// one step.
#include "lan/protocol/pairing.hpp"

#include "lan/protocol/cpace.hpp"
#include "lan/protocol/handshake_state.hpp"
#include "lan/protocol/message_channel.hpp"
#include "lan/protocol/pairing_messages.hpp"
#include "lan/protocol/roster.hpp"
#include "lan/protocol/session_messages.hpp"
#include "loopback.hpp"
#include "pairing_doubles.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace tamrelsafe::lan {
namespace {

using tamrel_lan::CipherState;
using test_support::CodeBoard;
using test_support::FakeJoinerControl;
using test_support::FakeListenerControl;
using test_support::in_ms;
using test_support::LoggedEvent;

// Derived once; the listener identity and the scripted peers both take their keys from it, so both
// sides agree on the passphrase.
const tamrel_enc::Key& database_key() {
    static const tamrel_enc::Key key = tamrel_enc::Key::derive("correct horse battery", std::string(16, '\x21'));
    return key;
}

tamrel_lan::Secret pairing_key() { return tamrel_lan::PassphraseKeys::derive(database_key().key).pairing; }

// One end of a pairing connection played by the test.
struct ScriptedEnd {
    // The peer's end of the loopback pair. send and receive are usable only after a scripted
    // handshake has filled them.
    Connection& connection;
    // A fresh device key for each scripted end, unless a test overwrites it before the handshake.
    tamrel_lan::DeviceKey key = tamrel_lan::new_device_key();
    std::string hash;
    CipherState send;
    CipherState receive;

    bool send_message_of(std::uint8_t kind, std::string_view payload) {
        return send_message(connection, send, kind, payload, in_ms(2000));
    }
    // Long enough for the other end's passphrase derivation on a loaded machine.
    ReceivedMessage next() { return receive_message(connection, receive, in_ms(10000)); }
    // Reads until a receive returns anything but a message (end, break or timeout), so the engine
    // can finish writing, then closes this end.
    void drain() {
        while (next().status == ReceiveStatus::message) {
        }
        connection.close();
    }
};

// A joiner played by hand: the handshake with a chosen hello, then messages.
struct ScriptedJoiner : ScriptedEnd {
    explicit ScriptedJoiner(Connection& c) : ScriptedEnd{c} {}

    // Plays the initiator's three handshake messages. hello replaces the joiner's proper hello
    // payload, and garble_third flips one bit of message 3. Returns false at the first failed
    // step.
    bool handshake(std::optional<std::string> hello = std::nullopt, bool garble_third = false) {
        tamrel_lan::HandshakeState state(tamrel_lan::HandshakeType::pairing, tamrel_lan::HandshakeRole::initiator,
                                         tamrel_lan::kPairingPrologue, key);
        if (!connection.write(*state.write_message({}), in_ms(2000))) return false;
        // Message 2 is read at the fixed length of 1424 bytes.
        auto second = connection.read(1424, in_ms(2000));
        if (!second || !state.read_message(*second)) return false;
        std::string payload =
            hello.value_or(tamrel_lan::JoinerHello{tamrel_lan::device_id(key.public_key), 1, "Joiner"}.to_bytes());
        std::string third = *state.write_message(payload);
        if (garble_third) third[600] ^= 1;
        if (!connection.write(third, in_ms(2000))) return false;
        // The hash is kept before split, because the CPace session id and the confirmations are
        // derived from it.
        hash = state.handshake_hash();
        auto [first_state, second_state] = state.split();
        // For the initiator, the first split state encrypts joiner-to-listener traffic and the
        // second decrypts the replies.
        send = std::move(first_state);
        receive = std::move(second_state);
        return true;
    }

    // A correct Pass for the Accept just read; rekeys after the accepting reply.
    bool pass_passphrase() {
        // Returns false unless the next message is an Accept; its ya is taken as the listener's
        // CPace share.
        auto accept = next();
        if (accept.kind != kind_byte(tamrel_lan::PairingKind::accept)) return false;
        auto read = tamrel_lan::Accept::from_bytes(accept.payload);
        auto keys = tamrel_lan::PassphraseKeys::derive(database_key().key);
        // Attempt number 1 goes into the session id, matching the Pass sent below; the engine's
        // side must use the same number.
        std::string sid = tamrel_lan::cpace_sid(hash, 1);
        auto share = tamrel_lan::cpace_start(keys.pairing.view(), tamrel_lan::kPairingPrologue, sid);
        auto isk = tamrel_lan::cpace_finish(share, sid, read->ya, "listener", share.point, "joiner",
                                            tamrel_lan::CpaceParty::b);
        auto confirmation = tamrel_lan::confirmation(isk->view(), hash, tamrel_lan::PairingSide::joiner);
        send_message_of(kind_byte(tamrel_lan::PairingKind::pass),
                        tamrel_lan::Pass{1, share.point, std::string(confirmation.view())}.to_bytes());
        // Any pass_result is enough here; its content is not checked before rekeying.
        if (next().kind != kind_byte(tamrel_lan::PairingKind::pass_result)) return false;
        // Both directions are rekeyed from the CPace key, so every later message goes out under
        // the new keys.
        tamrel_lan::rekey_after_challenge(send, isk->view(), tamrel_lan::PairingDirection::joiner_to_listener);
        tamrel_lan::rekey_after_challenge(receive, isk->view(), tamrel_lan::PairingDirection::listener_to_joiner);
        return true;
    }
};

// event is the last event the listener must log and failures the count it must record; a null
// decision keeps the fake's default of accepted.
struct HostileJoinerCase {
    const char* what;
    std::function<void(ScriptedJoiner&, CodeBoard&)> script;
    std::function<KeyDecision()> decision;
    const char* event;
    int failures;
};

TEST(PairingListener, HostileJoinersAreProtocolFailures) {
    HostileJoinerCase cases[] = {
        {"message 3 does not decrypt", [](ScriptedJoiner& j, CodeBoard&) { j.handshake(std::nullopt, true); }, nullptr,
         "pairing_decryption_failure", 0},
        {"hello names another device",
         [](ScriptedJoiner& j, CodeBoard&) {
             // The hello carries a device id of sixteen 'x' bytes instead of the one derived from
             // the key used in the handshake.
             j.handshake(tamrel_lan::JoinerHello{std::string(16, 'x'), 1, "Joiner"}.to_bytes());
         },
         nullptr, "pairing_malformed", 0},
        {"hello with an unclean name",
         [](ScriptedJoiner& j, CodeBoard&) {
             std::string hello = tamrel_lan::JoinerHello{tamrel_lan::device_id(j.key.public_key), 1, "ab"}.to_bytes();
             // Puts a BEL control character at byte 18 of the encoded hello.
             hello[18] = '\x07';
             j.handshake(hello);
         },
         nullptr, "pairing_malformed", 0},
        {"data before the Accept",
         [](ScriptedJoiner& j, CodeBoard&) {
             // Undecided keeps the listener from sending its Accept, so the Pass that arrives next
             // is early data.
             j.handshake();
             j.send_message_of(kind_byte(tamrel_lan::PairingKind::pass), "early");
             j.drain();
         },
         [] { return KeyDecision::undecided; }, "pairing_early_data", 0},
        {"Pass of an earlier attempt",
         [](ScriptedJoiner& j, CodeBoard&) {
             j.handshake();
             (void)j.next();
             j.send_message_of(kind_byte(tamrel_lan::PairingKind::pass),
                               tamrel_lan::Pass{2, std::string(32, 'y'), std::string(32, 'c')}.to_bytes());
             j.drain();
         },
         nullptr, "pairing_malformed", 0},
        {"invalid CPace value",
         [](ScriptedJoiner& j, CodeBoard&) {
             j.handshake();
             (void)j.next();
             j.send_message_of(kind_byte(tamrel_lan::PairingKind::pass),
                               tamrel_lan::Pass{1, std::string(32, '\0'), std::string(32, 'c')}.to_bytes());
             j.drain();
         },
         nullptr, "pairing_malformed", 0},
        {"a record that does not open",
         [](ScriptedJoiner& j, CodeBoard&) {
             // A record-sized block of 'r' bytes, written raw so it cannot open under the
             // rekeyed-free handshake state.
             j.handshake();
             (void)j.connection.write(std::string(tamrel_lan::kRecordBytes, 'r'), in_ms(2000));
             j.drain();
         },
         nullptr, "pairing_decryption_failure", 0},
        {"code attempt out of turn",
         [](ScriptedJoiner& j, CodeBoard& board) {
             j.handshake();
             j.pass_passphrase();
             // The code is right but numbered 2, while the listener expects the first attempt.
             j.send_message_of(kind_byte(tamrel_lan::PairingKind::code_attempt),
                               tamrel_lan::CodeAttempt{2, board.current()}.to_bytes());
             j.drain();
         },
         nullptr, "pairing_malformed", 0},
        {"code with a non-digit",
         [](ScriptedJoiner& j, CodeBoard&) {
             j.handshake();
             j.pass_passphrase();
             // Kind byte 1 followed by a code that contains a dot, which is not a digit.
             j.send_message_of(kind_byte(tamrel_lan::PairingKind::code_attempt), std::string("\x01"
                                                                                             "12.456"));
             j.drain();
         },
         nullptr, "pairing_malformed", 0},
        {"Ack of another roster",
         [](ScriptedJoiner& j, CodeBoard& board) {
             j.handshake();
             j.pass_passphrase();
             j.send_message_of(kind_byte(tamrel_lan::PairingKind::code_attempt),
                               tamrel_lan::CodeAttempt{1, board.current()}.to_bytes());
             (void)j.next();
             auto welcome = j.next();
             auto roster = tamrel_lan::Welcome::from_bytes(welcome.payload)->roster;
             // One appended space changes the roster, so the Ack's digest matches no roster the
             // listener sent.
             roster += ' ';
             j.send_message_of(kind_byte(tamrel_lan::PairingKind::ack),
                               tamrel_lan::Ack{tamrel_lan::roster_digest(roster), ""}.to_bytes());
             j.drain();
         },
         nullptr, "pairing_malformed", 0},
    };
    for (const auto& test : cases) {
        // Each case gets a fresh connection, board and control, so nothing recorded carries over.
        test_support::LoopbackPair pair;
        ASSERT_TRUE(pair.connected());
        CodeBoard board;
        FakeListenerControl control(board);
        if (test.decision) control.decision = test.decision;
        ListenerIdentity identity{tamrel_lan::new_device_key(), 1, "Desktop", pairing_key(), database_key().salt};
        ScriptedJoiner joiner(*pair.client);
        // The scripted joiner runs on its own thread while the engine runs on this one; closing
        // the client afterwards ends any read the script is still blocked in, so join returns.
        std::thread script([&] { test.script(joiner, board); });
        auto result = pair_as_listener(*pair.server, identity, control, PairingTimes{2000, 2000, 5});
        pair.client->close();
        script.join();
        EXPECT_EQ(result, ListenerResult::protocol_failure) << test.what;
        // ASSERT, because reading back() of an empty event list would be undefined.
        ASSERT_FALSE(control.events.empty()) << test.what;
        EXPECT_EQ(control.events.back().event, test.event) << test.what;
        EXPECT_TRUE(control.events.back().incident) << test.what;
        EXPECT_EQ(control.failures, test.failures) << test.what;
        // Zero means every challenge the engine opened was also closed, even on failure.
        EXPECT_EQ(control.checks_open, 0) << test.what;
        EXPECT_FALSE(control.committed_online_device) << test.what;
    }
}

TEST(PairingListener, JoinerWithTheListenersOwnKeyIsRefused) {
    test_support::LoopbackPair pair;
    ASSERT_TRUE(pair.connected());
    CodeBoard board;
    FakeListenerControl control(board);
    ListenerIdentity identity{tamrel_lan::new_device_key(), 1, "Desktop", pairing_key(), database_key().salt};
    ScriptedJoiner joiner(*pair.client);
    // The joiner presents the listener's own key, which must be refused.
    joiner.key = identity.key;
    std::thread script([&] { joiner.handshake(); });
    EXPECT_EQ(pair_as_listener(*pair.server, identity, control, PairingTimes{2000, 2000, 5}),
              ListenerResult::protocol_failure);
    script.join();
    // Exactly one event, as an incident, naming the server end's address.
    EXPECT_EQ(control.events, (std::vector<LoggedEvent>{{pair.server->address(), "pairing_malformed", true}}));
}

// A listener played by hand.
struct ScriptedListener : ScriptedEnd {
    explicit ScriptedListener(Connection& c) : ScriptedEnd{c} {}
    std::string ya;
    tamrel_lan::CpaceShare share;

    // Plays the responder: reads the 32-byte message 1, answers with a ListenerHello
    // (garble_second flips one bit of message 2) and reads the 1296-byte message 3.
    bool handshake(bool garble_second = false) {
        tamrel_lan::HandshakeState state(tamrel_lan::HandshakeType::pairing, tamrel_lan::HandshakeRole::responder,
                                         tamrel_lan::kPairingPrologue, key);
        auto first = connection.read(32, in_ms(2000));
        if (!first || !state.read_message(*first)) return false;
        std::string second = *state.write_message(tamrel_lan::ListenerHello{1, "Desktop"}.to_bytes());
        if (garble_second) second[700] ^= 1;
        if (!connection.write(second, in_ms(2000))) return false;
        auto third = connection.read(1296, in_ms(2000));
        if (!third || !state.read_message(*third)) return false;
        hash = state.handshake_hash();
        auto [first_state, second_state] = state.split();
        // For the responder the split order is reversed: the first state decrypts the joiner's
        // traffic and the second encrypts the replies.
        receive = std::move(first_state);
        send = std::move(second_state);
        return true;
    }
    void send_accept() {
        // share is kept for accept_pass, which must run after send_accept.
        share =
            tamrel_lan::cpace_start(pairing_key().view(), tamrel_lan::kPairingPrologue, tamrel_lan::cpace_sid(hash, 1));
        send_message_of(kind_byte(tamrel_lan::PairingKind::accept),
                        tamrel_lan::Accept{database_key().salt, share.point}.to_bytes());
    }
    // Reads the Pass; answers it as accepted with `confirmation` or the right one.
    std::optional<tamrel_lan::Secret> accept_pass(std::optional<std::string> confirmation = std::nullopt) {
        // An unparsable Pass returns nothing and sends no reply.
        auto pass = tamrel_lan::Pass::from_bytes(next().payload);
        if (!pass) return std::nullopt;
        std::string sid = tamrel_lan::cpace_sid(hash, 1);
        auto isk = tamrel_lan::cpace_finish(share, sid, share.point, "listener", pass->yb, "joiner",
                                            tamrel_lan::CpaceParty::a);
        auto own = tamrel_lan::confirmation(isk->view(), hash, tamrel_lan::PairingSide::listener);
        send_message_of(kind_byte(tamrel_lan::PairingKind::pass_result),
                        tamrel_lan::PassResult{true, confirmation.value_or(std::string(own.view()))}.to_bytes());
        // Rekeyed in the same directions the joiner uses, so later messages open on both ends.
        tamrel_lan::rekey_after_challenge(receive, isk->view(), tamrel_lan::PairingDirection::joiner_to_listener);
        tamrel_lan::rekey_after_challenge(send, isk->view(), tamrel_lan::PairingDirection::listener_to_joiner);
        return std::move(*isk);
    }
};

struct HostileListenerCase {
    const char* what;
    std::function<void(ScriptedListener&, FakeJoinerControl&)> script;
    // logged_failure means exactly one pairing_listener_failure incident is expected; otherwise no
    // events at all.
    JoinOutcome outcome;
    bool logged_failure;
};

TEST(PairingJoiner, HostileListeners) {
    HostileListenerCase cases[] = {
        {"message 2 does not decrypt", [](ScriptedListener& l, FakeJoinerControl&) { l.handshake(true); },
         JoinOutcome::listener_failure, true},
        {"abort of two bytes instead of the Accept",
         [](ScriptedListener& l, FakeJoinerControl&) {
             l.handshake();
             // An abort carrying two bytes, instead of the Accept the joiner waits for.
             l.send_message_of(kind_byte(tamrel_lan::PairingKind::abort), "\x01\x01");
             l.drain();
         },
         JoinOutcome::listener_failure, true},
        {"abort for no decision",
         [](ScriptedListener& l, FakeJoinerControl&) {
             l.handshake();
             // An abort giving reason 2 must end as a timeout and log nothing.
             l.send_message_of(kind_byte(tamrel_lan::PairingKind::abort), tamrel_lan::byte_message(2));
             l.drain();
         },
         JoinOutcome::timed_out, false},
        {"abort while stopping",
         [](ScriptedListener& l, FakeJoinerControl&) {
             l.handshake();
             // An abort giving reason 3 must end as closed and log nothing.
             l.send_message_of(kind_byte(tamrel_lan::PairingKind::abort), tamrel_lan::byte_message(3));
             l.drain();
         },
         JoinOutcome::closed, false},
        {"a code result in place of the Accept",
         [](ScriptedListener& l, FakeJoinerControl&) {
             l.handshake();
             l.send_message_of(kind_byte(tamrel_lan::PairingKind::code_result), std::string("\x03\x03", 2));
             l.drain();
         },
         JoinOutcome::listener_failure, true},
        {"an Accept with a bad salt",
         [](ScriptedListener& l, FakeJoinerControl&) {
             l.handshake();
             // A hand-built payload in the Accept slot: sixteen 's' bytes, a zero byte, then
             // thirty-two 'y' bytes.
             l.send_message_of(kind_byte(tamrel_lan::PairingKind::accept),
                               std::string(16, 's') + '\0' + std::string(32, 'y'));
             l.drain();
         },
         JoinOutcome::listener_failure, true},
        {"an invalid CPace value",
         [](ScriptedListener& l, FakeJoinerControl&) {
             l.handshake();
             l.send_message_of(kind_byte(tamrel_lan::PairingKind::accept),
                               tamrel_lan::Accept{database_key().salt, std::string(32, '\0')}.to_bytes());
             l.drain();
         },
         JoinOutcome::listener_failure, true},
        {"accepted with a wrong confirmation",
         [](ScriptedListener& l, FakeJoinerControl&) {
             l.handshake();
             l.send_accept();
             (void)l.accept_pass(std::string(32, 'w'));
             l.drain();
         },
         JoinOutcome::listener_failure, true},
        {"no Welcome after the code",
         [](ScriptedListener& l, FakeJoinerControl&) {
             l.handshake();
             l.send_accept();
             (void)l.accept_pass();
             (void)l.next();
             l.send_message_of(kind_byte(tamrel_lan::PairingKind::code_result), std::string("\x03\x03", 2));
             l.send_message_of(kind_byte(tamrel_lan::PairingKind::done), "");
             l.drain();
         },
         JoinOutcome::listener_failure, true},
    };
    for (const auto& test : cases) {
        test_support::LoopbackPair pair;
        ASSERT_TRUE(pair.connected());
        CodeBoard board;
        // A code is already on the board, so the joiner's code prompt returns at once.
        board.show("123456");
        FakeJoinerControl control(board);
        control.passphrases = {"correct horse battery"};
        auto key = tamrel_lan::new_device_key();
        JoinerIdentity identity{key, tamrel_lan::device_id(key.public_key), 1, "Laptop"};
        ScriptedListener listener(*pair.server);
        std::thread script([&] { test.script(listener, control); });
        // The joiner engine runs on this thread; closing the server afterwards ends the script's
        // blocked reads so join returns.
        auto result = pair_as_joiner(*pair.client, identity, control, PairingTimes{2000, 2000, 5});
        pair.server->close();
        script.join();
        EXPECT_EQ(result.outcome, test.outcome) << test.what;
        // No case may store a roster; a stored Welcome would mean the joiner trusted a hostile
        // listener.
        EXPECT_FALSE(control.stored_roster) << test.what;
        std::vector<LoggedEvent> expected;
        if (test.logged_failure) expected.push_back({pair.client->address(), "pairing_listener_failure", true});
        EXPECT_EQ(control.events, expected) << test.what;
    }
}

TEST(PairingJoiner, ListenerWithTheJoinersOwnKeyIsRefused) {
    test_support::LoopbackPair pair;
    ASSERT_TRUE(pair.connected());
    CodeBoard board;
    FakeJoinerControl control(board);
    auto key = tamrel_lan::new_device_key();
    JoinerIdentity identity{key, tamrel_lan::device_id(key.public_key), 1, "Laptop"};
    ScriptedListener listener(*pair.server);
    // The listener presents the joiner's own key, which must be refused.
    listener.key = key;
    std::thread script([&] { listener.handshake(); });
    auto result = pair_as_joiner(*pair.client, identity, control, PairingTimes{2000, 2000, 5});
    pair.server->close();
    script.join();
    EXPECT_EQ(result.outcome, JoinOutcome::listener_failure);
}

}  // namespace
}  // namespace tamrelsafe::lan
