/*
 * Runs one database session after its key exchange, for both roles. open_session and
 * accept_session each run a two-message handshake under fixed-size reads, then split it into a
 * send state and a receive state and pass them to run_session. accept_session also checks the
 * opening payload before replying: it must come from a known member, be well formed, carry a fresh
 * time label and name this device's salt. run_session builds a SessionLoop on its stack. The loop
 * exchanges Hellos carrying log digests, then ends up to date, moves packages one or both ways, or
 * delivers a removal notice. One deadline runs through the loop, and every ending goes through
 * end() or close_with, which close the connection.
 */
#include "lan/protocol/session.hpp"

#include "base64.hpp"
#include "lan/protocol/handshake_state.hpp"
#include "lan/protocol/message_channel.hpp"
#include "lan/protocol/session_messages.hpp"
#include "monotonic_clock.hpp"

#include <algorithm>

namespace tamrelsafe::lan {
namespace {

using tamrel_lan::CipherState;

// How a digest that ends a package exchange is taken. A peer that asked for this device's
// package (it is joining, or tries another key) may hold no digest key yet and send an empty
// digest, so its digest only marks the end; a member's digest must have its form.
enum class PeerDigest { read, end_mark };

constexpr std::int64_t kNanosecondsPerMillisecond = 1'000'000;
constexpr std::int64_t kLargestMessageTimesThousand = std::int64_t{22020096} * 1000;

// Gives an absolute monotonic time in nanoseconds. after_ms(0) is simply now, and it is the base
// for the session deadline.
std::int64_t after_ms(std::int64_t milliseconds) {
    return monotonic_now_ns() + milliseconds * kNanosecondsPerMillisecond;
}

// Long enough to move one largest message at the assumed rate, plus one message time.
std::int64_t session_duration_ns(const SessionTimes& times) {
    // A rate of zero or less is raised to 1, so the division can never divide by zero. With the
    // default times, 22020096000 / 16384 = 1,344,000 ms, plus 30,000 ms = 1,374,000 ms. That is
    // above the 120,000 ms minimum, so it becomes 1,374,000,000,000 ns.
    std::int64_t rate = std::max<std::int64_t>(times.rate, 1);
    return std::max(kLargestMessageTimesThousand / rate + times.message_ms, times.session_min_ms) *
           kNanosecondsPerMillisecond;
}

// Hex text of the device id derived from a public key. The initiator uses it as peer_id, and
// accept_session uses it only to log an unknown key.
std::string device_id_text(std::string_view public_key) { return to_hex(tamrel_lan::device_id(public_key)); }

// One run of the loop: the connection, both cipher states and the deadline.
class SessionLoop {
public:
    // Stores references only, so every argument must outlive the loop, which run_session ensures
    // by keeping the loop on its stack. The deadline spans the whole session from here, not each
    // message.
    SessionLoop(Connection& connection, CipherState& send, CipherState& receive, const SessionIdentity& identity,
                const std::string& peer_id, const std::string& peer_key, SessionControl& control,
                const SessionTimes& times)
        : connection_(connection),
          send_(send),
          receive_(receive),
          identity_(identity),
          peer_id_(peer_id),
          peer_key_(peer_key),
          control_(control),
          times_(times),
          deadline_(after_ms(0) + session_duration_ns(times)) {}

    // The initiator speaks first, and the digest in the peer's Hello picks the branch. A removal
    // notice comes before any synchronising. A device that offers no package requests one. Equal
    // digests end after one digest each way, and differing digests lead to offer_package.
    SessionResult run_initiator(const std::optional<std::string>& removal_notice) {
        std::string own_hello = make_hello(identity_, control_, {});
        if (!send(tamrel_lan::SessionKind::hello, own_hello)) return end(SessionResult::ended);
        auto opening = receive(deadline_);
        if (!opening.message) return opening.result;
        auto peer_digest = read_peer_hello(*opening.message);
        if (!peer_digest) return malformed();
        std::string id_digest = control_.log_id_digest();
        // An empty id digest never matches. A match by ids needs this device to have an id digest
        // and the peer to have sent exactly it.
        bool up_to_date_by_ids = !id_digest.empty() && id_digest == *peer_digest;

        // The notice goes out once the peer's Hello checks out, whatever the digests say, and no
        // answer is awaited.
        if (removal_notice) {
            bool delivered = send(tamrel_lan::SessionKind::removal_notice, *removal_notice);
            return end(delivered ? SessionResult::notice_delivered : SessionResult::ended);
        }
        if (!control_.offers_package()) return request_package();
        // When nothing needs to move, the peer's answer must still be a well-formed digest
        // message, or it is reported as malformed.
        if (control_.log_digest() == *peer_digest || up_to_date_by_ids) {
            if (!send_digest()) return end(SessionResult::ended);
            auto answer = receive(deadline_);
            if (!answer.message) return answer.result;
            if (!is_digest(*answer.message)) return malformed();
            return end(SessionResult::up_to_date);
        }
        return offer_package();
    }

    // The first receive is bounded by the shorter of the session deadline and first_step_ms. The
    // responder then checks the peer is identified, answers with its Hello and acts on the kind of
    // the next message.
    SessionResult run_responder() {
        std::string own_hello = make_hello(identity_, control_, {});
        auto opening = receive(std::min(deadline_, after_ms(times_.first_step_ms)));
        if (!opening.message) {
            // Only a plain end that was not caused by a peer refusal is logged as an incomplete
            // session. Any other result returns without this entry.
            if (opening.result == SessionResult::ended && !peer_refused_)
                control_.log(peer_id_, "session_incomplete", true);
            return opening.result;
        }
        auto peer_digest = read_peer_hello(*opening.message);
        if (!peer_digest) return malformed();
        // The Hello is read first, so a malformed Hello is reported even from an unidentified
        // peer. An unidentified peer is refused without a report.
        if (!control_.identified(peer_id_)) return end(SessionResult::refused);

        std::string id_digest = control_.log_id_digest();
        bool ids_agree = !id_digest.empty() && id_digest == *peer_digest;
        // When the peer's Hello digest equals this device's id digest, the reply Hello carries the
        // id digest instead of the log digest. The initiator compares that with its own id digest.
        if (!send(tamrel_lan::SessionKind::hello, ids_agree ? make_hello(identity_, control_, id_digest) : own_hello)) {
            return end(SessionResult::ended);
        }
        auto request = receive(deadline_);
        if (!request.message) return request.result;
        auto& message = *request.message;
        switch (message.kind) {
            // The initiator found the digests equal. The send result is ignored because the
            // outcome is up_to_date either way.
            case kind_byte(tamrel_lan::SessionKind::digest):
                if (!is_digest(message)) return malformed();
                (void)send_digest();
                return end(SessionResult::up_to_date);
            case kind_byte(tamrel_lan::SessionKind::package):
                return answer_package(message.payload);
            case kind_byte(tamrel_lan::SessionKind::package_request):
                return answer_package_request(message.payload);
            // The control decides whether the notice is acceptable, and a rejected notice counts
            // as malformed peer data.
            case kind_byte(tamrel_lan::SessionKind::removal_notice):
                if (!control_.removal_notice(peer_id_, message.payload)) return malformed();
                return end(SessionResult::this_device_removed);
            default:
                return malformed();
        }
    }

private:
    // Initiator that does not offer its own package (joining, or trying another key).
    SessionResult request_package() {
        // The request payload is empty, because answer_package_request refuses any other.
        if (!send(tamrel_lan::SessionKind::package_request, {})) return end(SessionResult::ended);
        auto reply = receive(deadline_);
        if (!reply.message) return reply.result;
        if (reply.message->kind != kind_byte(tamrel_lan::SessionKind::package)) return malformed();
        // The deadline restarts once the peer's package has arrived, so the merge and the closing
        // exchange get a full session duration of their own.
        deadline_ = after_ms(0) + session_duration_ns(times_);
        const SessionMerge merged = control_.merge(reply.message->payload);
        // A failed merge sends a best-effort refusal before closing. An unreadable package gets
        // its own result so the caller can tell it apart from other failures.
        if (!was_merged(merged)) {
            (void)send(tamrel_lan::SessionKind::refusal, tamrel_lan::byte_message(tamrel_lan::kRefusalByte));
            return end(merged == SessionMerge::unreadable ? SessionResult::package_unreadable : SessionResult::ended);
        }
        // If the control reports this device removed after the merge, the session stops without
        // sending anything more.
        if (control_.removed()) return end(SessionResult::this_device_removed);
        std::optional<std::string> own_package;
        // This side's package goes back only when the merge reports more here and this device
        // offers packages. Otherwise its digest closes this half. Either way the peer must then
        // answer with a digest message.
        if (merged == SessionMerge::merged_has_more && control_.offers_package()) own_package = control_.package();
        bool sent = own_package ? send(tamrel_lan::SessionKind::package, *own_package) : send_digest();
        if (!sent) return end(SessionResult::ended);
        auto answer = receive(deadline_);
        if (!answer.message) return answer.result;
        if (answer.message->kind != kind_byte(tamrel_lan::SessionKind::digest)) return malformed();
        return end(SessionResult::synchronised);
    }

    // Initiator whose database differs from the peer's.
    SessionResult offer_package() {
        auto own_package = control_.package();
        // With no package to offer, this side sends a refusal and ends.
        if (!own_package) return refuse();
        if (!send(tamrel_lan::SessionKind::package, *own_package)) return end(SessionResult::ended);
        return finish_package_exchange(PeerDigest::read);
    }

    // Responder given the initiator's package.
    SessionResult answer_package(const std::string& package) {
        // Mirrors the initiator's offer. After the merge, this side replies with its package when
        // it has more, otherwise with its digest. The initiator's closing digest must be well
        // formed.
        const SessionMerge merged = control_.merge(package);
        if (!was_merged(merged)) return refuse();
        if (control_.removed()) return end(SessionResult::this_device_removed);
        if (merged == SessionMerge::merged_has_more) {
            auto own_package = control_.package();
            if (!own_package || !send(tamrel_lan::SessionKind::package, *own_package)) return end(SessionResult::ended);
        } else if (!send_digest()) {
            return end(SessionResult::ended);
        }
        auto answer = receive(deadline_);
        if (!answer.message) return answer.result;
        if (!is_digest(*answer.message)) return malformed();
        return end(SessionResult::synchronised);
    }

    // Responder asked for its package.
    SessionResult answer_package_request(const std::string& request) {
        // A package request carries no payload, and anything else is refused.
        if (!request.empty()) return refuse();
        auto own_package = control_.package();
        if (!own_package) return refuse();
        if (!send(tamrel_lan::SessionKind::package, *own_package)) return end(SessionResult::ended);
        return finish_package_exchange(PeerDigest::end_mark);
    }

    // After this side sent its package, the peer answers with its own package (merged here)
    // or with its digest; this side then sends its digest and the session is synchronised.
    SessionResult finish_package_exchange(PeerDigest peer_digest) {
        auto answer = receive(deadline_);
        if (!answer.message) return answer.result;
        switch (answer.message->kind) {
            case kind_byte(tamrel_lan::SessionKind::package):
                // A package from the peer is merged here, and a failed merge is refused. A digest
                // is checked for form only under PeerDigest::read.
                if (!was_merged(control_.merge(answer.message->payload))) return refuse();
                break;
            case kind_byte(tamrel_lan::SessionKind::digest):
                if (peer_digest == PeerDigest::read && !is_digest(*answer.message)) return malformed();
                break;
            default:
                return malformed();
        }
        // This side's closing digest is sent best effort, and the result is synchronised whether
        // or not it arrives.
        if (control_.removed()) return end(SessionResult::this_device_removed);
        (void)send_digest();
        return end(SessionResult::synchronised);
    }

    // The digest of the peer's Hello, when the Hello is well formed and names the peer's key.
    std::optional<std::string> read_peer_hello(const tamrel_lan::Message& message) const {
        // Refuses anything but a Hello, a payload Hello::from_bytes cannot read, and a Hello whose
        // device id differs from the one derived from the handshake's static key. The Hello must
        // therefore name the same device the handshake authenticated.
        if (message.kind != kind_byte(tamrel_lan::SessionKind::hello)) return std::nullopt;
        auto hello = tamrel_lan::Hello::from_bytes(message.payload);
        if (!hello || hello->device_id != tamrel_lan::device_id(peer_key_)) return std::nullopt;
        return std::move(hello->digest);
    }

    // Requires both the digest kind and a payload of exactly kDigestBytes.
    static bool is_digest(const tamrel_lan::Message& message) {
        return message.kind == kind_byte(tamrel_lan::SessionKind::digest) &&
               tamrel_lan::read_digest(message.payload).has_value();
    }

    // Every send uses the session deadline. A false return means the send failed, and callers then
    // end the session.
    bool send(tamrel_lan::SessionKind kind, std::string_view payload) {
        return send_message(connection_, send_, kind_byte(kind), payload, deadline_);
    }
    bool send_digest() {
        return send(tamrel_lan::SessionKind::digest, tamrel_lan::digest_message(control_.log_digest()));
    }
    // A refusal from the peer is never read: it ends the session like a closed connection.
    SessionReceive receive(std::int64_t deadline) {
        receive_deadline_ = deadline;
        auto received = receive_in_session(connection_, receive_, receive_deadline_, control_, peer_id_);
        // A refusal becomes an ended result that has already closed the connection. peer_refused_
        // records it so run_responder does not log an incomplete session.
        if (received.message && received.message->kind == kind_byte(tamrel_lan::SessionKind::refusal)) {
            peer_refused_ = true;
            return {std::nullopt, end(SessionResult::ended)};
        }
        return received;
    }
    // Each path that ends the session passes through here or close_with, so the connection is
    // closed before the result is returned.
    SessionResult end(SessionResult result) {
        connection_.close();
        return result;
    }
    // Malformed peer data is reported and answered with refused. end() is not called here;
    // report_malformed gets the connection instead.
    SessionResult malformed() {
        report_malformed(control_, peer_id_, connection_);
        return SessionResult::refused;
    }
    // The refusal is sent best effort, and this side records the session as ended, not refused.
    SessionResult refuse() {
        (void)send(tamrel_lan::SessionKind::refusal, tamrel_lan::byte_message(tamrel_lan::kRefusalByte));
        return end(SessionResult::ended);
    }

    Connection& connection_;
    CipherState& send_;
    CipherState& receive_;
    const SessionIdentity& identity_;
    const std::string& peer_id_;
    const std::string& peer_key_;
    SessionControl& control_;
    const SessionTimes& times_;
    // Absolute monotonic deadline in nanoseconds for every send and for receives after the first.
    // It moves only in request_package.
    std::int64_t deadline_;
    std::int64_t receive_deadline_ = 0;
    // Set when the peer sent a refusal. It matters only for run_responder's first receive.
    bool peer_refused_ = false;
};

// For the handshake steps, which run before any SessionLoop exists.
SessionResult close_with(Connection& connection, SessionResult result) {
    connection.close();
    return result;
}

}  // namespace

// An empty digest falls back to the log digest, so an empty digest cannot be sent through here.
// The resize then fixes the length at kDigestBytes.
std::string make_hello(const SessionIdentity& identity, SessionControl& control, std::string_view digest) {
    std::string carried = digest.empty() ? control.log_digest() : std::string(digest);
    carried.resize(tamrel_lan::kDigestBytes, '\0');
    return tamrel_lan::Hello{tamrel_lan::device_id(identity.key.public_key), std::move(carried), identity.platform,
                             identity.name}
        .to_bytes();
}

// The role picks the conversation. The removal notice is used only on the initiator path.
SessionResult run_session(Connection& connection, CipherState& send, CipherState& receive,
                          const SessionIdentity& identity, const std::string& peer_id, const std::string& peer_key,
                          SessionRole role, SessionControl& control, const SessionTimes& times,
                          const std::optional<std::string>& removal_notice) {
    SessionLoop loop(connection, send, receive, identity, peer_id, peer_key, control, times);
    return role == SessionRole::initiator ? loop.run_initiator(removal_notice) : loop.run_responder();
}

// Each handshake step has its own message_ms deadline. The session deadline begins only when
// run_session builds the loop.
SessionResult open_session(Connection& connection, const SessionIdentity& identity, const std::string& peer_key,
                           SessionControl& control, const SessionTimes& times,
                           const std::optional<std::string>& removal_notice) {
    const std::string peer_id = device_id_text(peer_key);
    tamrel_lan::HandshakeState handshake(tamrel_lan::HandshakeType::session, tamrel_lan::HandshakeRole::initiator,
                                         tamrel_lan::kSessionPrologue, identity.key, peer_key, identity.psk);
    // -> e, es, e1, s, ss with the time label and this device's salt
    auto open = tamrel_lan::SessionOpen{tamrel_lan::tai64n(control.now()), identity.salt}.to_bytes();
    auto first = handshake.write_message(open);
    // A failed build or write ends without a log entry. Only a reply that will not decrypt or has
    // a malformed payload is logged, as a decryption failure.
    if (!first || !connection.write(*first, after_ms(times.message_ms)))
        return close_with(connection, SessionResult::ended);
    // <- e, ee, ekem1, se, psk with the responder's time label
    auto reply = connection.read(kSessionReplyBytes, after_ms(times.message_ms));
    if (!reply) return close_with(connection, SessionResult::ended);
    auto payload = handshake.read_message(*reply);
    if (!payload || !tamrel_lan::session_reply_time(payload->view())) {
        control.log(peer_id, "session_decryption_failure", true);
        return close_with(connection, SessionResult::refused);
    }
    // The first state sends from initiator to responder and the second receives. accept_session
    // takes them in the opposite order.
    auto [send, receive] = handshake.split();
    return run_session(connection, send, receive, identity, peer_id, peer_key, SessionRole::initiator, control, times,
                       removal_notice);
}

// Checks run in this order: decryption with a remote static key, membership of that key, payload
// form, freshness, then salt. The time is recorded and the reply sent only after all of them pass,
// so a refused attempt never advances the member's last label.
SessionResult accept_session(Connection& connection, const SessionIdentity& identity, SessionControl& control,
                             const SessionTimes& times) {
    tamrel_lan::HandshakeState handshake(tamrel_lan::HandshakeType::session, tamrel_lan::HandshakeRole::responder,
                                         tamrel_lan::kSessionPrologue, identity.key, std::nullopt, identity.psk);
    // One deadline covers both reading the first message and writing the reply.
    const std::int64_t first_step_deadline = after_ms(times.first_step_ms);
    // -> e, es, e1, s, ss
    auto first = connection.read(kSessionFirstMessageBytes, first_step_deadline);
    if (!first) return close_with(connection, SessionResult::ended);
    auto payload = handshake.read_message(*first);
    if (!payload || !handshake.remote_static()) {
        // No member is known yet, so the entry names no peer.
        control.log({}, "session_decryption_failure", true);
        return close_with(connection, SessionResult::refused);
    }
    const std::string remote_key = *handshake.remote_static();
    auto member = control.member_id(remote_key);
    if (!member) {
        // An unknown key has no member id, so the entry uses the id derived from the key.
        control.log(device_id_text(remote_key), "session_unknown_key", false);
        return close_with(connection, SessionResult::refused);
    }
    auto open = tamrel_lan::SessionOpen::from_bytes(payload->view());
    if (!open) {
        control.log(*member, "session_malformed", true);
        return close_with(connection, SessionResult::refused);
    }

    // Freshness: inside the clock window and later than the last accepted
    // label of this member, unless that one lies ahead of this clock.
    const std::int64_t now = control.now();
    // The window is 300 s either way. With now at 1,000 s, labels from 700 s to 1,300 s pass the
    // bounds. TAI64N labels compare bytewise in time order, so string comparison is enough.
    const std::string low = tamrel_lan::tai64n(now - kSessionClockWindowNs);
    const std::string high = tamrel_lan::tai64n(now + kSessionClockWindowNs);
    if (open->time > high) {
        control.log(*member, "session_time_ahead", false);
        return close_with(connection, SessionResult::refused);
    }
    const std::string last = control.handshake_time(*member);
    // An empty stored label means there is no earlier handshake. A stored label later than high is
    // ignored. For example, a last label at now + 400 s does not block a fresh label at now.
    bool replayed = open->time < low || (!last.empty() && last <= high && open->time <= last);
    if (replayed) {
        control.log(*member, "session_replay", true);
        return close_with(connection, SessionResult::refused);
    }
    // A different salt closes the connection with no reply. A salt that is not retired returns
    // other_key unlogged; a retired one is logged and refused.
    if (open->salt != identity.salt) {
        connection.close();
        if (!control.is_retired_salt(open->salt)) return SessionResult::other_key;
        control.log(*member, "session_retired_key", false);
        return SessionResult::refused;
    }
    // Recorded before the reply is written, so this label cannot be accepted again even if the
    // write fails.
    control.accept_handshake_time(*member, open->time);

    // <- e, ee, ekem1, se, psk
    auto reply = handshake.write_message(tamrel_lan::session_reply_bytes(tamrel_lan::tai64n(now)));
    // The reply's label comes from this device's clock, not from the initiator's label.
    if (!reply || !connection.write(*reply, first_step_deadline)) return close_with(connection, SessionResult::ended);
    auto [initiator_to_responder, responder_to_initiator] = handshake.split();
    return run_session(connection, responder_to_initiator, initiator_to_responder, identity, *member, remote_key,
                       SessionRole::responder, control, times, std::nullopt);
}

}  // namespace tamrelsafe::lan
