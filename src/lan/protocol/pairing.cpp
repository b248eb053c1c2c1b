/*
 * Runs one pairing exchange over a Connection, either as the listener that admits a new device or
 * as the joiner that asks to be admitted. Both runs go through the same steps in the same order: a
 * three-message handshake that yields the handshake hash and a pair of CipherStates, a fingerprint
 * decision on each side, a CPace proof of the passphrase, a six-digit code shown by the listener
 * and typed on the joiner, then Welcome, Ack and Done. Each run keeps its send and receive
 * CipherStates and the handshake hash as members, and every later step encrypts with those states
 * and binds its CPace session id and confirmations to that hash. Each way out of a run closes the
 * connection, and the listener commits the joiner only after a valid Ack.
 */
#include "lan/protocol/pairing.hpp"

#include "base64.hpp"
#include "errors.hpp"
#include "keys.hpp"
#include "lan/protocol/cpace.hpp"
#include "lan/protocol/handshake_state.hpp"
#include "lan/protocol/message_channel.hpp"
#include "lan/protocol/pairing_messages.hpp"
#include "lan/protocol/roster.hpp"
#include "lan/protocol/session_messages.hpp"
#include "monotonic_clock.hpp"
#include "wiped_string.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

namespace tamrelsafe::lan {
namespace {

using tamrel_lan::CipherState;

// Converts the millisecond timeouts in PairingTimes into the nanosecond scale of monotonic_now_ns.
constexpr std::int64_t kNanosecondsPerMillisecond = 1'000'000;
// Byte count the listener asks the connection for when reading the joiner's first handshake
// message (the bare "-> e").
constexpr std::size_t kFirstMessageBytes = 32;
// Byte count the joiner reads for the listener's reply carrying the ListenerHello.
constexpr std::size_t kSecondMessageBytes = 1424;
// Byte count the listener reads for the joiner's final handshake message carrying the JoinerHello.
constexpr std::size_t kThirdMessageBytes = 1296;
// CPace labels for the two parties; both sides pass the listener's point with kListenerData and
// the joiner's point with kJoinerData, in that order, so both derive the same isk.
constexpr std::string_view kListenerData = "listener";
constexpr std::string_view kJoinerData = "joiner";
// Wrong entries allowed per shown code; after this many, the listener shows a fresh code and
// resets the count.
constexpr std::uint8_t kCodeTries = 3;
// Largest uint8_t value; the listener stops here so that ++attempt never wraps the attempt counter
// to 0.
constexpr std::uint8_t kLastPassphraseAttempt = 255;
// The joiner gives up once the listener has refused this many passphrase attempts.
constexpr std::uint8_t kJoinerPassphraseAttempts = 3;

// Deadline this many milliseconds from now, e.g. 250 ms gives monotonic_now_ns() + 250,000,000.
std::int64_t after_ms(std::int64_t milliseconds) {
    return monotonic_now_ns() + milliseconds * kNanosecondsPerMillisecond;
}

// Sleeps only for a positive value, so a poll_ms of 0 or less makes the polling loops spin without
// pausing.
void pause_ms(std::int64_t milliseconds) {
    if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// True only for exactly kPairingCodeDigits ASCII digits; "12345a" or a code of the wrong length
// gives false.
bool is_six_digits(std::string_view code) {
    return code.size() == tamrel_lan::kPairingCodeDigits &&
           std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The listener side of one pairing connection.
class ListenerRun {
public:
    // Holds references only, so everything passed in must outlive run(); pair_as_listener keeps
    // them alive by running a temporary.
    ListenerRun(Connection& connection, const ListenerIdentity& identity, ListenerControl& control,
                const PairingTimes& times)
        : connection_(connection), identity_(identity), control_(control), times_(times) {}

    // Each step returns a result only when the pairing ends there, so run stops at the first step
    // that fails. The address is set first so that logs written during the handshake can name the
    // peer, and the offer is registered only once the handshake has filled in peer_.
    ListenerResult run() {
        peer_.address = connection_.address();
        if (auto failed = handshake()) return *failed;
        if (!control_.register_offer(peer_)) return close_with(ListenerResult::offer_refused);
        if (auto failed = await_key_decision()) return *failed;
        if (auto failed = prove_passphrase()) return *failed;
        if (auto failed = check_code()) return *failed;
        return welcome_and_commit();
    }

private:
    // Plays the responder in the three-message pairing handshake. On success it fills peer_,
    // hash_, send_ and receive_; on failure the connection is closed.
    std::optional<ListenerResult> handshake() {
        tamrel_lan::HandshakeState state(tamrel_lan::HandshakeType::pairing, tamrel_lan::HandshakeRole::responder,
                                         tamrel_lan::kPairingPrologue, identity_.key);
        // -> e
        auto first = connection_.read(kFirstMessageBytes, after_ms(times_.message_ms));
        if (!first) return close_with(ListenerResult::connection_failure);
        // A first message that does not process is logged as a decryption failure rather than a
        // plain connection failure.
        if (!state.read_message(*first)) return log_and_close("pairing_decryption_failure");
        // <- e, ee, e1, s, es with the ListenerHello
        auto second = state.write_message(tamrel_lan::ListenerHello{identity_.platform, identity_.name}.to_bytes());
        if (!second || !connection_.write(*second, after_ms(times_.message_ms))) {
            return close_with(ListenerResult::connection_failure);
        }
        // -> ekem1, s, se with the JoinerHello
        auto third = connection_.read(kThirdMessageBytes, after_ms(times_.message_ms));
        if (!third) return close_with(ListenerResult::connection_failure);
        auto payload = state.read_message(*third);
        if (!payload) return log_and_close("pairing_decryption_failure");
        auto hello = tamrel_lan::JoinerHello::from_bytes(payload->view());
        const auto& remote = state.remote_static();
        // The device id the joiner claims must be the one derived from its static key, and a
        // joiner presenting the listener's own key is refused.
        if (!hello || !remote || hello->device_id != tamrel_lan::device_id(*remote) ||
            *remote == identity_.key.public_key) {
            return log_and_close("pairing_malformed");
        }
        peer_ = make_peer_device(*remote, std::move(hello->name), hello->platform, connection_.address());
        // Taken before split; every CPace session id and confirmation later in the run is bound to
        // this hash.
        hash_ = state.handshake_hash();
        // Split yields the joiner-to-listener state first; the listener receives on it and sends
        // on the other, mirroring the joiner at its own split.
        auto [joiner_to_listener, listener_to_joiner] = state.split();
        receive_ = std::move(joiner_to_listener);
        send_ = std::move(listener_to_joiner);
        return std::nullopt;
    }

    // Polls until the listener's user decides on the joiner's key, the listener is stopping, the
    // joiner misbehaves or leaves, or user_ms passes.
    std::optional<ListenerResult> await_key_decision() {
        const std::int64_t deadline = after_ms(times_.user_ms);
        for (;;) {
            const KeyDecision decision = control_.key_decision(peer_);
            if (decision == KeyDecision::rejected) {
                // A rejection is logged without the failure flag because it is a user decision,
                // and the joiner is told the reason through an abort.
                control_.log(peer_, "pairing_rejected_key", false);
                return abort_with(AbortReason::key_rejected, ListenerResult::key_rejected);
            }
            if (decision == KeyDecision::accepted) return std::nullopt;
            if (control_.should_stop()) return abort_with(AbortReason::stopping, ListenerResult::stopping);
            // The joiner has nothing to say before the Accept.
            if (connection_.has_data()) return log_and_close("pairing_early_data");
            if (connection_.peer_gone()) return close_with(ListenerResult::connection_failure);
            if (monotonic_now_ns() > deadline) return abort_with(AbortReason::no_decision, ListenerResult::no_decision);
            pause_ms(times_.poll_ms);
        }
    }

    // Runs CPace with the pairing key held by the listener identity. The Accept carries the salt,
    // so the joiner can derive its key from the passphrase, and it also carries the first share.
    // Each refused attempt sends a fresh share for the next one.
    std::optional<ListenerResult> prove_passphrase() {
        std::uint8_t attempt = 1;
        auto share = start_cpace(attempt);
        if (!send(tamrel_lan::PairingKind::accept, tamrel_lan::Accept{identity_.salt, share.point}.to_bytes())) {
            return close_with(ListenerResult::connection_failure);
        }
        for (;;) {
            // Waits up to user_ms, because the joiner's user has to type the passphrase before the
            // Pass arrives.
            auto received = receive_message(connection_, receive_, after_ms(times_.user_ms));
            if (auto failed = refuse_unexpected(received, tamrel_lan::PairingKind::pass)) return failed;
            auto pass = tamrel_lan::Pass::from_bytes(received.payload);
            // The attempt number must match the listener's own counter, so a Pass that repeats or
            // skips an attempt ends the pairing.
            if (!pass || pass->attempt != attempt) return log_and_close("pairing_malformed");
            if (!control_.begin_challenge(peer_)) return log_and_close_refused();
            // The session id mixes the handshake hash with the attempt number, so each attempt
            // runs under its own sid with its own share.
            const std::string sid = tamrel_lan::cpace_sid(hash_, attempt);
            // The listener is party a and puts its own point in the first slot, matching the
            // joiner's call with the roles reversed.
            auto isk = tamrel_lan::cpace_finish(share, sid, share.point, kListenerData, pass->yb, kJoinerData,
                                                tamrel_lan::CpaceParty::a);
            if (!isk) {
                auto result = log_and_close("pairing_malformed");
                control_.end_challenge();
                return result;
            }
            // The listener checks the joiner's confirmation first and reveals its own only after
            // that, so a wrong guess never gets the listener's tag.
            if (tamrel_lan::confirmation(isk->view(), hash_, tamrel_lan::PairingSide::joiner)
                    .equals(pass->confirmation)) {
                return accept_passphrase(*isk);
            }
            control_.log(peer_, "pairing_passphrase_failure", true);
            // A true result means the joiner has run out of allowed failures, so the joiner is
            // told it is locked out.
            if (control_.record_failed_challenge(peer_, ChallengeKind::passphrase)) {
                return abort_with(AbortReason::locked_out, ListenerResult::locked_out);
            }
            // Ends the pairing at attempt 255 before the increment below could wrap the counter to
            // 0.
            if (attempt == kLastPassphraseAttempt) return close_with(ListenerResult::connection_failure);
            // The new share's point goes out in the refusing PassResult, and the joiner uses it as
            // ya for its next attempt.
            share = start_cpace(++attempt);
            if (!send(tamrel_lan::PairingKind::pass_result, tamrel_lan::PassResult{false, share.point}.to_bytes())) {
                return close_with(ListenerResult::connection_failure);
            }
        }
    }

    // Sends the listener's confirmation so the joiner can check that the listener knows the same
    // passphrase, then rekeys both directions with isk.
    std::optional<ListenerResult> accept_passphrase(const tamrel_lan::Secret& isk) {
        auto own = tamrel_lan::confirmation(isk.view(), hash_, tamrel_lan::PairingSide::listener);
        if (!send(tamrel_lan::PairingKind::pass_result,
                  tamrel_lan::PassResult{true, std::string(own.view())}.to_bytes())) {
            connection_.close();
            control_.end_challenge();
            return ListenerResult::connection_failure;
        }
        // Rekeying comes after the send, so the PassResult itself travels under the old keys,
        // which is also the state in which the joiner reads it before rekeying.
        tamrel_lan::rekey_after_challenge(receive_, isk.view(), tamrel_lan::PairingDirection::joiner_to_listener);
        tamrel_lan::rekey_after_challenge(send_, isk.view(), tamrel_lan::PairingDirection::listener_to_joiner);
        control_.end_challenge();
        return std::nullopt;
    }

    // Shows a random code on the listener and waits for the joiner to send it back. The code is
    // wiped on every exit, and a fresh one replaces it after kCodeTries misses.
    std::optional<ListenerResult> check_code() {
        std::string code = tamrel_lan::pairing_code();
        ScopedWipe wipe_code(code);
        control_.show_code(peer_, code, kCodeTries);
        std::uint8_t tries = kCodeTries;
        std::uint8_t attempt = 1;
        for (;;) {
            auto received = receive_message(connection_, receive_, after_ms(times_.user_ms));
            if (auto failed = refuse_unexpected(received, tamrel_lan::PairingKind::code_attempt)) return failed;
            auto typed = tamrel_lan::CodeAttempt::from_bytes(received.payload);
            // The decoded payload still holds the typed code, so it is wiped before any other
            // check.
            tamrelsafe::wipe(received.payload);
            if (!typed || typed->attempt != attempt) return log_and_close("pairing_malformed");
            ScopedWipe wipe_typed(typed->code);
            // Counted before the check so that the next CodeAttempt must carry the next number, in
            // step with the joiner's own increment after each send.
            ++attempt;
            if (!control_.begin_challenge(peer_)) return log_and_close_refused();
            if (tamrel_lan::codes_equal(typed->code, code)) break;
            control_.log(peer_, "pairing_code_failure", true);
            if (control_.record_failed_challenge(peer_, ChallengeKind::code)) {
                return abort_with(AbortReason::locked_out, ListenerResult::locked_out);
            }
            auto status = tamrel_lan::CodeStatus::wrong;
            // Counts down per shown code: with three tries, the third miss takes tries from 1 to
            // 0, a fresh code is shown, the status becomes renewed and tries is set back to 3.
            if (--tries == 0) {
                std::string fresh = tamrel_lan::pairing_code();
                WipedString::move_assign(code, fresh);
                control_.show_code(peer_, code, kCodeTries);
                status = tamrel_lan::CodeStatus::renewed;
                tries = kCodeTries;
            }
            // Tells the joiner whether the code was wrong or renewed and how many tries remain for
            // the code now shown.
            if (!send(tamrel_lan::PairingKind::code_result, tamrel_lan::CodeResult{status, tries}.to_bytes())) {
                return close_with(ListenerResult::connection_failure);
            }
        }
        // The accepted result carries the remaining tries, which the joiner does not use.
        if (!send(tamrel_lan::PairingKind::code_result,
                  tamrel_lan::CodeResult{tamrel_lan::CodeStatus::accepted, tries}.to_bytes())) {
            connection_.close();
            control_.end_challenge();
            return ListenerResult::connection_failure;
        }
        control_.end_challenge();
        return std::nullopt;
    }

    // Sends the roster and the session port, then waits for an Ack whose digest matches the roster
    // sent. Only after that Ack does the listener commit the joiner, and it then sends Done.
    ListenerResult welcome_and_commit() {
        // The roster carries the cluster secrets: it moves into the message, never copied.
        tamrel_lan::Welcome message{0, control_.welcome_roster(peer_)};
        // A reference into the message, still valid after to_bytes below, so the Ack digest can be
        // checked against exactly the roster that was sent.
        const std::string& roster_text = message.roster;
        ScopedWipe wipe_roster(message.roster);
        // No roster for this peer ends the pairing before anything is sent.
        if (roster_text.empty()) return close_with(ListenerResult::connection_failure);
        message.port = control_.session_port();
        std::string welcome = message.to_bytes();
        ScopedWipe wipe_welcome(welcome);
        if (!send(tamrel_lan::PairingKind::welcome, welcome)) return close_with(ListenerResult::connection_failure);
        auto received = receive_message(connection_, receive_, after_ms(times_.message_ms));
        if (auto failed = refuse_unexpected(received, tamrel_lan::PairingKind::ack)) return *failed;
        auto ack = tamrel_lan::Ack::from_bytes(received.payload);
        // A digest that differs means the joiner did not receive this roster, so nothing is
        // committed.
        if (!ack || ack->digest != tamrel_lan::roster_digest(roster_text)) return log_and_close("pairing_malformed");
        // An empty online_device in the Ack is passed on as an empty string; otherwise it is
        // converted to UUID text.
        std::string online = ack->online_device.empty() ? std::string() : tamrel_lan::uuid_text(ack->online_device);
        if (!control_.commit(peer_, online)) return close_with(ListenerResult::connection_failure);
        (void)send(tamrel_lan::PairingKind::done, {});
        return close_with(ListenerResult::added);
    }

    // A receive that gave no message of the expected kind ends the pairing.
    std::optional<ListenerResult> refuse_unexpected(const ReceivedMessage& received, tamrel_lan::PairingKind kind) {
        // Maps a receive failure onto the listener's results. No message is a connection failure,
        // a channel that fails to decrypt is logged as a decryption failure, and any other kind is
        // malformed. An abort from the joiner is not read for a reason.
        if (received.status == ReceiveStatus::nothing) return close_with(ListenerResult::connection_failure);
        if (received.status == ReceiveStatus::channel_broken) return log_and_close("pairing_decryption_failure");
        if (received.kind != kind_byte(kind)) return log_and_close("pairing_malformed");
        return std::nullopt;
    }

    // Starts a CPace share from the listener's pairing key under the session id for this attempt.
    tamrel_lan::CpaceShare start_cpace(std::uint8_t attempt) {
        return tamrel_lan::cpace_start(identity_.pairing_key.view(), tamrel_lan::kPairingPrologue,
                                       tamrel_lan::cpace_sid(hash_, attempt));
    }
    // Every pairing message after the handshake goes out on send_ with the per-message deadline.
    bool send(tamrel_lan::PairingKind kind, std::string_view payload) {
        return send_message(connection_, send_, kind_byte(kind), payload, after_ms(times_.message_ms));
    }
    ListenerResult close_with(ListenerResult result) {
        connection_.close();
        return result;
    }
    // Logs with the failure flag and ends with protocol_failure, which marks a joiner that broke
    // the protocol rather than a lost connection.
    ListenerResult log_and_close(const char* event) {
        control_.log(peer_, event, true);
        return close_with(ListenerResult::protocol_failure);
    }
    ListenerResult log_and_close_refused() {
        control_.log(peer_, "pairing_challenge_refused", true);
        return close_with(ListenerResult::connection_failure);
    }
    // Tells the joiner the reason before closing; send_abort closes the connection whether or not
    // the abort is delivered.
    ListenerResult abort_with(AbortReason reason, ListenerResult result) {
        send_abort(connection_, send_, reason, times_.message_ms);
        return result;
    }

    Connection& connection_;
    const ListenerIdentity& identity_;
    ListenerControl& control_;
    const PairingTimes& times_;
    // Filled in by handshake(); before that only the address is set.
    PeerDevice peer_;
    // Handshake hash that binds the CPace session ids and confirmations to this connection.
    std::string hash_;
    // Listener-to-joiner state from split, rekeyed with isk once the passphrase is accepted.
    CipherState send_;
    // Joiner-to-listener state from split, rekeyed with isk once the passphrase is accepted.
    CipherState receive_;
};

// The joiner side of one pairing.
class JoinerRun {
public:
    // Holds references only, so everything passed in must outlive run(); pair_as_joiner keeps them
    // alive by running a temporary.
    JoinerRun(Connection& connection, const JoinerIdentity& identity, JoinerControl& control, const PairingTimes& times)
        : connection_(connection), identity_(identity), control_(control), times_(times) {}

    // Each step returns a finished JoinResult only when the pairing ends there, and run passes it
    // on by move.
    JoinResult run() {
        peer_.address = connection_.address();
        if (auto finished = handshake()) return std::move(*finished);
        // Shown only after the handshake, so the user sees the listener's name and fingerprint
        // taken from its static key.
        control_.show_listener(peer_);
        if (auto finished = await_decision_and_accept()) return std::move(*finished);
        if (auto finished = check_listener_salt()) return std::move(*finished);
        if (auto finished = prove_passphrase()) return std::move(*finished);
        if (auto finished = relay_code()) return std::move(*finished);
        return receive_welcome();
    }

private:
    // Plays the initiator in the three-message pairing handshake. It fills peer_ from the
    // ListenerHello and keeps the hash and the split CipherStates; write and read failures give
    // closed, and bad content gives listener_failure.
    std::optional<JoinResult> handshake() {
        tamrel_lan::HandshakeState state(tamrel_lan::HandshakeType::pairing, tamrel_lan::HandshakeRole::initiator,
                                         tamrel_lan::kPairingPrologue, identity_.key);
        // -> e
        auto first = state.write_message({});
        if (!first || !connection_.write(*first, after_ms(times_.message_ms))) return finish(JoinOutcome::closed);
        // <- e, ee, e1, s, es with the ListenerHello
        auto second = connection_.read(kSecondMessageBytes, after_ms(times_.message_ms));
        if (!second) return finish(JoinOutcome::closed);
        auto payload = state.read_message(*second);
        if (!payload) return fail();
        auto hello = tamrel_lan::ListenerHello::from_bytes(payload->view());
        const auto& remote = state.remote_static();
        // Refuses a listener that presents this device's own static key.
        if (!hello || !remote || *remote == identity_.key.public_key) return fail();
        peer_ = make_peer_device(*remote, std::move(hello->name), hello->platform, connection_.address());
        // -> ekem1, s, se with the JoinerHello
        auto third = state.write_message(
            tamrel_lan::JoinerHello{identity_.device_id, identity_.platform, identity_.name}.to_bytes());
        if (!third || !connection_.write(*third, after_ms(times_.message_ms))) return finish(JoinOutcome::closed);
        hash_ = state.handshake_hash();
        auto [joiner_to_listener, listener_to_joiner] = state.split();
        // The joiner sends on the joiner-to-listener state and receives on the other, the reverse
        // of the listener's assignment.
        send_ = std::move(joiner_to_listener);
        receive_ = std::move(listener_to_joiner);
        return std::nullopt;
    }

    // The user's fingerprint decision and the listener's Accept, in either order.
    std::optional<JoinResult> await_decision_and_accept() {
        // A single deadline covers both the user's decision and the listener's Accept.
        const std::int64_t deadline = after_ms(times_.user_ms);
        JoinerDecision decision = JoinerDecision::undecided;
        for (;;) {
            // The user's decision is asked for only while undecided, so once keys_match has been
            // seen the loop only waits for the Accept.
            if (decision == JoinerDecision::undecided) {
                decision = control_.decision();
                if (decision == JoinerDecision::keys_differ) {
                    control_.log(peer_, "pairing_key_mismatch", true);
                    return finish(JoinOutcome::key_mismatch);
                }
                if (decision == JoinerDecision::cancelled) return finish(JoinOutcome::cancelled);
            }
            // Continues only when both have happened, whichever came first.
            if (decision == JoinerDecision::keys_match && accept_) return std::nullopt;
            // Reads at most one Accept; once accept_ is set, later data waits for the next step.
            if (!accept_ && connection_.has_data()) {
                auto received = receive_message(connection_, receive_, after_ms(times_.message_ms));
                if (auto finished = refuse_unexpected(received, tamrel_lan::PairingKind::accept)) return finished;
                accept_ = tamrel_lan::Accept::from_bytes(received.payload);
                if (!accept_) return fail();
                // Loops again without pausing, so a decision that is already made is acted on at
                // once.
                continue;
            }
            if (connection_.peer_gone()) return finish(JoinOutcome::closed);
            if (monotonic_now_ns() > deadline) return finish(JoinOutcome::timed_out);
            pause_ms(times_.poll_ms);
        }
    }

    // Stops the pairing before any passphrase is asked for if the salt belongs to a replaced
    // passphrase or its KDF parameters are not known here.
    std::optional<JoinResult> check_listener_salt() {
        std::string replaced = control_.replaced_passphrase_text(accept_->salt);
        // A non-empty text means this salt is known as replaced; the text is returned in the
        // result for the user to see.
        if (!replaced.empty()) {
            result_.text = std::move(replaced);
            control_.log(peer_, "pairing_retired_key", false);
            return finish(JoinOutcome::passphrase_replaced);
        }
        // Salt parameters this build cannot read are reported as a newer version on the listener.
        if (!tamrel_enc::kdf_parameters(accept_->salt)) {
            control_.log(peer_, "pairing_newer_version", false);
            return finish(JoinOutcome::newer_version);
        }
        return std::nullopt;
    }

    // Asks for the passphrase and proves it through CPace, at most kJoinerPassphraseAttempts
    // times. On success both CipherStates are rekeyed and the derived database key is kept for the
    // Welcome.
    std::optional<JoinResult> prove_passphrase() {
        // Starts from the Accept's point and is replaced with the point carried by each refusing
        // PassResult.
        std::string ya = accept_->ya;
        for (std::uint8_t attempt = 1;; ++attempt) {
            // The flag is true from the second attempt on, telling the prompt that a previous
            // passphrase was refused.
            auto passphrase = control_.wait_for_passphrase(attempt > 1);
            if (!passphrase) return finish(JoinOutcome::cancelled);
            // A passphrase that this device knows as replaced is not sent to the listener; the
            // pairing ends with the replacement text in the result.
            std::string replaced = control_.own_replaced_passphrase_text(*passphrase);
            if (!replaced.empty()) {
                passphrase->clear();
                result_.text = std::move(replaced);
                control_.log(peer_, "pairing_replaced_passphrase", true);
                return finish(JoinOutcome::passphrase_replaced);
            }
            std::optional<tamrel_enc::Key> candidate;
            try {
                // derive wipes its copy of the passphrase whether it succeeds or throws.
                candidate = tamrel_enc::Key::derive(std::string(passphrase->view()), accept_->salt);
            } catch (const tamrel_enc::EncryptionError&) {
                // A derivation failure ends the pairing as closed.
                return finish(JoinOutcome::closed);
            }
            passphrase->clear();

            // The CPace share comes from the pairing key derived from the database key, and the
            // listener's confirmation check succeeds only if both sides end up with the same isk.
            auto keys = tamrel_lan::PassphraseKeys::derive(candidate->key);
            const std::string sid = tamrel_lan::cpace_sid(hash_, attempt);
            auto share = tamrel_lan::cpace_start(keys.pairing.view(), tamrel_lan::kPairingPrologue, sid);
            // The joiner is party b: the listener's ya goes in the first slot and the joiner's own
            // point in the second, in the same order the listener uses.
            auto isk = tamrel_lan::cpace_finish(share, sid, ya, kListenerData, share.point, kJoinerData,
                                                tamrel_lan::CpaceParty::b);
            if (!isk) return fail();
            auto own = tamrel_lan::confirmation(isk->view(), hash_, tamrel_lan::PairingSide::joiner);
            if (!send(tamrel_lan::PairingKind::pass,
                      tamrel_lan::Pass{attempt, share.point, std::string(own.view())}.to_bytes())) {
                return finish(JoinOutcome::closed);
            }
            // Waits only message_ms here, because the listener answers without user input.
            auto received = receive_message(connection_, receive_, after_ms(times_.message_ms));
            if (auto finished = refuse_unexpected(received, tamrel_lan::PairingKind::pass_result)) return finished;
            auto verdict = tamrel_lan::PassResult::from_bytes(received.payload);
            if (!verdict) return fail();
            if (verdict->accepted) {
                auto expected = tamrel_lan::confirmation(isk->view(), hash_, tamrel_lan::PairingSide::listener);
                // The listener has to prove the same isk; a wrong tag means the listener does not
                // hold this passphrase, and the pairing fails.
                if (!expected.equals(verdict->value)) return fail();
                // Mirrors the listener's rekeying, done after reading the accepting PassResult,
                // which was sent under the old keys.
                tamrel_lan::rekey_after_challenge(send_, isk->view(), tamrel_lan::PairingDirection::joiner_to_listener);
                tamrel_lan::rekey_after_challenge(receive_, isk->view(),
                                                  tamrel_lan::PairingDirection::listener_to_joiner);
                // Kept from here on for store_welcome; finish drops it on every exit.
                key_ = std::move(candidate);
                return std::nullopt;
            }
            // With kJoinerPassphraseAttempts at 3, the third refusal ends the pairing.
            if (attempt == kJoinerPassphraseAttempts) {
                control_.log(peer_, "pairing_passphrase_refused", false);
                return finish(JoinOutcome::passphrase_refused);
            }
            ya = std::move(verdict->value);
        }
    }

    // Sends the code the user types and reads the listener's verdict until it is accepted. The
    // tries count, the retry flag and the renewed flag feed the next prompt.
    std::optional<JoinResult> relay_code() {
        int tries = kCodeTries;
        bool again = false;
        bool new_code = false;
        std::uint8_t attempt = 1;
        for (;;) {
            auto code = control_.wait_for_code(tries, again, new_code);
            if (!code) return finish(JoinOutcome::cancelled);
            ScopedWipe wipe_code(*code);
            // The listener takes anything but six ASCII digits for a broken
            // peer and ends the pairing: ask the user again instead.
            if (!is_six_digits(*code)) {
                // A malformed entry is never sent, so it uses up no try and no attempt number.
                again = true;
                continue;
            }
            std::string attempt_bytes = tamrel_lan::CodeAttempt{attempt, *code}.to_bytes();
            ScopedWipe wipe_attempt(attempt_bytes);
            if (!send(tamrel_lan::PairingKind::code_attempt, attempt_bytes)) return finish(JoinOutcome::closed);
            // Counts only codes actually sent, so the number stays in step with the listener's
            // counter.
            ++attempt;
            auto received = receive_message(connection_, receive_, after_ms(times_.message_ms));
            if (auto finished = refuse_unexpected(received, tamrel_lan::PairingKind::code_result)) return finished;
            auto reply = tamrel_lan::CodeResult::from_bytes(received.payload);
            if (!reply) return fail();
            if (reply->status == tamrel_lan::CodeStatus::accepted) return std::nullopt;
            // Shows the listener's remaining tries; after a renewal this is the full count for the
            // new code.
            tries = reply->tries;
            new_code = reply->status == tamrel_lan::CodeStatus::renewed;
            again = true;
        }
    }

    // Checks the roster, stores it with the database key, then sends the Ack that lets the
    // listener commit this device, and reports joined only if Done follows.
    JoinResult receive_welcome() {
        auto received = receive_message(connection_, receive_, after_ms(times_.message_ms));
        // The payload holds the roster with its secrets, so it is wiped on every exit from here.
        ScopedWipe wipe_payload(received.payload);
        if (auto finished = refuse_unexpected(received, tamrel_lan::PairingKind::welcome)) return std::move(*finished);
        auto welcome = tamrel_lan::Welcome::from_bytes(received.payload);
        if (!welcome) return fail();
        ScopedWipe wipe_roster(welcome->roster);
        auto roster = tamrel_lan::Roster::parse(welcome->roster);
        // The roster must list both this device and the listener as members under their own keys
        // and must carry a current secret.
        if (!roster || !holds_key(*roster, identity_.key.public_key) || !holds_key(*roster, peer_.key) ||
            !roster->current_secret()) {
            return fail();
        }
        // Storing comes before the Ack, so a device can hold the roster even when the listener
        // never commits it.
        if (!control_.store_welcome(peer_, welcome->roster, welcome->port, *key_)) {
            return finish(JoinOutcome::closed);
        }
        // The listener commits this device only after a valid Ack: without
        // one sent this device has not joined.
        std::string ack =
            tamrel_lan::Ack{tamrel_lan::roster_digest(welcome->roster), control_.online_device()}.to_bytes();
        if (!send(tamrel_lan::PairingKind::ack, ack)) return finish(JoinOutcome::closed);
        auto done = receive_message(connection_, receive_, after_ms(times_.message_ms));
        // Anything other than an empty Done, including a lost connection, leaves the join
        // unconfirmed although the roster is already stored.
        if (done.status != ReceiveStatus::message || done.kind != kind_byte(tamrel_lan::PairingKind::done) ||
            !done.payload.empty()) {
            return finish(JoinOutcome::unconfirmed);
        }
        control_.finished(peer_);
        return finish(JoinOutcome::joined);
    }

    // The roster holds `key` as the key of a member whose id it makes.
    static bool holds_key(const tamrel_lan::Roster& roster, const std::string& key) {
        // Looks up the device id derived from the key and requires a member entry that holds that
        // same key.
        std::string id = to_hex(tamrel_lan::device_id(key));
        const auto* device = roster.device(id);
        return roster.is_member(id) && device != nullptr && device->key == key;
    }

    // A message of a kind the step does not expect: an abort tells the
    // listener's reason; anything else is a broken listener.
    std::optional<JoinResult> refuse_unexpected(const ReceivedMessage& received, tamrel_lan::PairingKind kind) {
        // No message gives closed, and a broken channel is a listener failure.
        if (received.status == ReceiveStatus::nothing) return finish(JoinOutcome::closed);
        if (received.status == ReceiveStatus::channel_broken) return fail();
        if (received.kind == kind_byte(kind)) return std::nullopt;
        // Only an abort with a readable reason is mapped to an outcome; any other unexpected kind
        // is a listener failure.
        auto reason = received.kind == kind_byte(tamrel_lan::PairingKind::abort)
                          ? tamrel_lan::read_abort_reason(received.payload)
                          : std::nullopt;
        if (!reason) return fail();
        switch (static_cast<AbortReason>(*reason)) {
            case AbortReason::key_rejected:
                return finish(JoinOutcome::key_rejected);
            case AbortReason::no_decision:
                return finish(JoinOutcome::timed_out);
            case AbortReason::locked_out:
                return finish(JoinOutcome::locked_out);
            case AbortReason::stopping:
                // A listener that is stopping is reported the same way as a closed connection.
                return finish(JoinOutcome::closed);
        }
        // A reason value outside the known cases is treated as a broken listener.
        return fail();
    }

    bool send(tamrel_lan::PairingKind kind, std::string_view payload) {
        return send_message(connection_, send_, kind_byte(kind), payload, after_ms(times_.message_ms));
    }
    // Closes the connection, records the outcome, drops any derived database key and moves result_
    // out. run returns right after, so it happens once per run.
    JoinResult finish(JoinOutcome outcome) {
        connection_.close();
        result_.outcome = outcome;
        key_.reset();
        return std::move(result_);
    }
    // Logs with the failure flag and reports listener_failure for any reply that breaks the
    // protocol.
    JoinResult fail() {
        control_.log(peer_, "pairing_listener_failure", true);
        return finish(JoinOutcome::listener_failure);
    }

    Connection& connection_;
    const JoinerIdentity& identity_;
    JoinerControl& control_;
    const PairingTimes& times_;
    PeerDevice peer_;
    std::string hash_;
    CipherState send_;
    CipherState receive_;
    // Set once in await_decision_and_accept and read by the salt and passphrase steps after it.
    std::optional<tamrel_lan::Accept> accept_;
    std::optional<tamrel_enc::Key> key_;  // the database key, from the accepted passphrase on
    // Carries the outcome and, for a replaced passphrase, the text to show the user.
    JoinResult result_;
};

}  // namespace

// Builds a PeerDevice whose id and fingerprint are both derived from the peer's static public key.
PeerDevice make_peer_device(const std::string& public_key, std::string name, std::uint8_t platform,
                            std::string address) {
    return PeerDevice{tamrel_lan::device_id(public_key),   public_key,        std::move(name), platform,
                      tamrel_lan::fingerprint(public_key), std::move(address)};
}

// The send result is ignored, so the connection is closed even if the abort cannot be delivered.
void send_abort(Connection& connection, CipherState& send, AbortReason reason, std::int64_t message_ms) {
    (void)send_message(connection, send, kind_byte(tamrel_lan::PairingKind::abort),
                       tamrel_lan::byte_message(static_cast<std::uint8_t>(reason)), after_ms(message_ms));
    connection.close();
}

// Runs the listener side on a temporary run object that lives only for this call.
ListenerResult pair_as_listener(Connection& connection, const ListenerIdentity& identity, ListenerControl& control,
                                const PairingTimes& times) {
    return ListenerRun(connection, identity, control, times).run();
}

// Runs the joiner side on a temporary run object that lives only for this call.
JoinResult pair_as_joiner(Connection& connection, const JoinerIdentity& identity, JoinerControl& control,
                          const PairingTimes& times) {
    return JoinerRun(connection, identity, control, times).run();
}

}  // namespace tamrelsafe::lan
