// Onboarding mode: the pairing port's accept loop with its limits, one pairing connection served
// over the listener control, the user's decisions on the offers, and the count of failed
// challenges that locks pairing out.

#include <algorithm>
#include <set>
#include <stdexcept>
#include <system_error>

#include "base64.hpp"
#include "stack_wipe.hpp"
#include "time_value.hpp"
#include "wiped_string.hpp"
#include "lan/device_names.hpp"
#include "lan/lan_service.hpp"
#include "lan/pairing_controls.hpp"
#include "lan/protocol/beacons.hpp"
#include "lan/protocol/cluster_records.hpp"
#include "lan/protocol/key_schedule.hpp"
#include "lan/protocol/session_messages.hpp"

namespace tamrelsafe::lan {
namespace {

// Monotonic and wall times here are in nanoseconds and configured spans are in milliseconds. A
// span of 120000 ms, for example, becomes 120000 * 1000000 = 1.2e11 ns.
constexpr std::int64_t kNanosecondsPerMillisecond = 1000000;
// start_onboarding refuses to open a period once the roster already lists this many devices.
constexpr std::size_t kClusterDeviceLimit = 32;
// Caps the distinct keys held in offers_. register_offer turns away a new key beyond this and
// counts it in refused_count_.
constexpr std::size_t kOfferLimit = 64;
// Caps the rows of other_offers_ kept after a key is accepted. Offers beyond this are still logged
// as incidents.
constexpr std::size_t kOtherOfferRows = 20;
// The number of distinct addresses abuse_text names before it sums up the rest as "and N more".
constexpr std::size_t kAbuseAddressesNamed = 8;
// 24 hours in milliseconds: 24 * 60 * 60 * 1000 = 86400000. It is the window over which failed
// challenges count toward the lockout.
constexpr std::int64_t kFailureWindowMs = 86400000;

std::string address_without_port(const std::string& address) { return address.substr(0, address.rfind(':')); }

// The text logged for an offer: the quoted name, the fingerprint and the address, separated by
// spaces.
std::string offer_text(const PeerDevice& peer) {
    return quote_name(peer.name) + " " + peer.fingerprint + " " + peer.address;
}

// "14 attempts from 10.0.0.1, 10.0.0.2, ... and 2 more".
std::string abuse_text(const std::deque<std::string>& addresses) {
    // The total counts every attempt, repeats included, while the set both sorts and removes
    // duplicates. With 14 attempts from 10 distinct addresses, the first 8 in sorted order are
    // named, followed by "and 2 more".
    const std::set<std::string> distinct(addresses.begin(), addresses.end());
    std::string text = std::to_string(addresses.size()) + " attempts from ";
    std::size_t named = 0;
    for (const std::string& address : distinct) {
        if (named == kAbuseAddressesNamed) {
            return text + " and " + std::to_string(distinct.size() - named) + " more";
        }
        // Only the first named address goes without a leading comma.
        text += (named++ == 0 ? "" : ", ") + address;
    }
    return text;
}

}  // namespace

// Runs the project's wipe over the entries. It is used on pending_records_, which can hold a
// cluster secret record, and on the copies of them made in commit.
void wipe_entries(std::vector<tamrel_data::DataEntry>& entries) {
    tamrelsafe::wipe(entries);
}

// Builds one displayed row for other_offers_. The peer id is shown in hex, and the time text is
// moved in.
OfferStatus make_offer_status(const PeerDevice& peer, std::string offered_at) {
    return OfferStatus{to_hex(peer.id),       peer.name, peer.platform, peer.fingerprint, peer.address,
                       std::move(offered_at), false};
}

// ---- Onboarding mode ----

void LanService::start_onboarding() {
    {
        // A loop that is still running in an active period means onboarding is already on, so
        // there is nothing to do.
        const std::lock_guard lock(mutex_);
        if (pairing_thread_.joinable() && onboarding_state_ != OnboardingState::off) {
            return;
        }
    }
    // A loop from an ended period may still be waiting out its accept slice. Joining it before
    // reopening the listener keeps two loops off one port. The join happens without the lock,
    // because the loop takes mutex_ on every slice.
    if (pairing_thread_.joinable()) {
        pairing_thread_.join();  // the loop of an ended period closes its listener and ends
    }
    const std::lock_guard lock(mutex_);
    // Onboarding opens only while the service runs, no lockout is pending, and the phase is
    // enabled or member.
    if (!running_ || lockout_ || (phase_ != kPhaseEnabled && phase_ != kPhaseMember)) {
        return;
    }
    if (cluster_view_.roster.devices().size() >= kClusterDeviceLimit) {
        service_text_ = "This database has " + std::to_string(kClusterDeviceLimit) +
                        " devices, the most local network sync takes. Remove one before adding another.";
        mark_changed();
        return;
    }
    // If the port cannot be opened, the state stays off and the reason is shown.
    if (!onboarding_listener_.open(config_.onboarding_port)) {
        service_text_ = "Could not open the port for onboarding, another TamrelSafe may be in onboarding mode.";
        mark_changed();
        return;
    }
    service_text_.clear();
    onboarding_state_ = OnboardingState::on;
    // The port actually bound is kept and is the one the advertised local addresses are built
    // with.
    onboarding_bound_port_ = onboarding_listener_.port();
    onboarding_addresses_ =
        local_addresses(onboarding_bound_port_, config_.allow_loopback ? Loopback::allowed : Loopback::refused);
    onboarding_id_ = tamrel_lan::new_onboarding_id();
    onboarding_deadline_ = monotonic_now() + config_.onboarding_ms * kNanosecondsPerMillisecond;
    // Clears all per-period state, so offers, rejections, the abuse window, the accepted key and
    // the code never carry over from an earlier period.
    offers_.clear();
    rejected_keys_.clear();
    attempt_times_.clear();
    attempt_addresses_.clear();
    other_offers_.clear();
    accepted_key_.clear();
    accepted_address_.clear();
    pairing_code_.clear();
    onboarding_end_text_.clear();
    abuse_warning_ = false;
    refused_count_ = 0;
    // Thread creation can throw std::system_error. In that case the state goes back to off and the
    // listener is closed, so no open port is left without a loop.
    try {
        pairing_thread_ = std::thread([this] {
            pairing_accept_loop();
            // Runs on the pairing thread after its loop returns, before the thread ends.
            wipe_used_stack();
        });
    } catch (const std::system_error&) {
        onboarding_state_ = OnboardingState::off;
        onboarding_listener_.close();
        service_text_ = "Could not start onboarding mode, the system has no threads left.";
        mark_changed();
        return;
    }
    add_log_item(make_log_item("", "onboarding_started", false));
    mark_changed();
}

void LanService::end_onboarding() {
    const std::lock_guard lock(mutex_);
    end_onboarding_locked("Onboarding mode ended.", nullptr);
}

// The caller must hold mutex_. A second call after the period ended does nothing. Every pairing
// connection except `keep` is closed, so those pairings fail at their next read or write. The
// accept loop sees the off state on its next slice and closes the listener.
void LanService::end_onboarding_locked(const std::string& reason, const Connection* keep) {
    if (onboarding_state_ == OnboardingState::off) {
        return;
    }
    onboarding_state_ = OnboardingState::off;
    onboarding_end_text_ = reason;
    pairing_code_.clear();
    onboarding_addresses_.clear();
    for (Connection* connection : pairing_connections_) {
        if (connection != keep) {
            connection->close();
        }
    }
    add_log_item(make_log_item("", "onboarding_ended", false));
    mark_changed();
}

// With the window emptied, the warning can fire again only after config_.abuse_attempts new
// attempts within the window.
void LanService::clear_abuse_warning() {
    const std::lock_guard lock(mutex_);
    abuse_warning_ = false;
    attempt_times_.clear();
    attempt_addresses_.clear();
    mark_changed();
}

// The caller must hold mutex_. Each attempt is appended to a sliding window, and entries older
// than attempt_window_ms are dropped from the front. With a 60000 ms window and attempts at 0 s,
// 30 s and 70 s, the one at 0 s is dropped at 70 s. The just-pushed entry has age 0, so the loop
// never empties the deque.
void LanService::count_attempt(const std::string& source) {
    const std::int64_t now = monotonic_now();
    attempt_times_.push_back(now);
    attempt_addresses_.push_back(source);
    while (now - attempt_times_.front() > config_.attempt_window_ms * kNanosecondsPerMillisecond) {
        attempt_times_.pop_front();
        attempt_addresses_.pop_front();
    }
    // The warning fires at most once per period, and only while the state is on rather than
    // key_accepted.
    if (onboarding_state_ == OnboardingState::on && !abuse_warning_ &&
        attempt_times_.size() >= config_.abuse_attempts) {
        abuse_warning_ = true;
        add_log_item(make_log_item(abuse_text(attempt_addresses_), "pairing_abusive_network", true));
        mark_changed();
    }
}

// Runs on pairing_thread_. Each accept waits at most accept_slice_ms, so stopping or the end of
// the period is noticed within one slice.
void LanService::pairing_accept_loop() {
    const Loopback loopback = config_.allow_loopback ? Loopback::allowed : Loopback::refused;
    std::int64_t delay_ms = 0;
    for (;;) {
        {
            const std::lock_guard lock(mutex_);
            if (stopping_ || onboarding_state_ == OnboardingState::off) {
                break;
            }
        }
        std::string refused;
        bool failed = false;
        std::unique_ptr<TcpConnection> connection =
            onboarding_listener_.accept(static_cast<int>(config_.accept_slice_ms), loopback, &refused, &failed);
        // An accept error with no connection goes to back_off, and a false return ends the loop.
        if (!connection && failed) {
            if (!back_off(delay_ms)) {
                break;
            }
            continue;
        }
        // A successful accept resets the back-off delay.
        if (connection) {
            delay_ms = 0;
        }
        std::unique_lock lock(mutex_);
        // A slice that timed out with no refused source does not count. The lock is released as
        // the iteration ends.
        if (!connection && refused.empty()) {
            continue;
        }
        // Both accepted and refused sources count toward the abuse window. A refused source
        // carries its port, which is cut off here so that repeats from one host share a single
        // address.
        count_attempt(connection ? connection->peer_ip() : address_without_port(refused));
        if (!connection) {
            add_log_item(make_log_item(refused, "bad_source_address", true));
            mark_changed();
            continue;
        }
        // Once a key is accepted and enough others offered, only the accepted joiner gets in.
        if (onboarding_state_ == OnboardingState::key_accepted && other_offers_.size() >= config_.other_offer_limit &&
            connection->peer_ip() != accepted_address_) {
            ++refused_count_;
            mark_changed();
            continue;  // the connection closes as it goes
        }
        // Past the connection limit, the new connection is dropped when its pointer goes out of
        // scope.
        if (pairing_connection_count_ >= config_.pairing_connection_limit) {
            continue;
        }
        ++pairing_connection_count_;
        // The connection is registered before the lock is released, so that end_onboarding_locked
        // can close it from then on.
        pairing_connections_.insert(connection.get());
        lock.unlock();
        // Moving it into a shared pointer lets the worker's lambda keep the connection alive for
        // as long as it serves it.
        std::shared_ptr<TcpConnection> shared = std::move(connection);
        // If the worker cannot be spawned, the registration and count are undone, and the
        // connection closes when `shared` goes.
        if (!spawn([this, shared] { serve_pairing(shared); })) {
            lock.lock();
            pairing_connections_.erase(shared.get());
            --pairing_connection_count_;
            add_log_item(make_log_item(shared->address(), "pairing_no_thread", false));
            mark_changed();
        }
    }
    onboarding_listener_.close();
}

// Runs on a worker for one accepted connection. The passphrase keys and salt are read through the
// vault without the service lock. If the vault yields no keys, the connection is only closed and
// no pairing runs.
void LanService::serve_pairing(const std::shared_ptr<TcpConnection>& connection) {
    track_connection(connection.get());
    std::optional<tamrel_lan::PassphraseKeys> keys;
    std::string salt;
    (void)host_->with_vault([&](Vault& vault) {
        keys = vault.lan_passphrase_keys();
        salt = vault.current_salt();
    });
    if (keys) {
        ListenerIdentity identity;
        {
            const std::lock_guard lock(mutex_);
            identity.key.private_key = private_key_;
            identity.key.public_key = public_key_;
            identity.platform = config_.platform;
            identity.name = own_name_;
        }
        identity.pairing_key = std::move(keys->pairing);
        identity.salt = std::move(salt);
        // The pairing key has already been moved into the identity; the rest of the derived keys
        // are dropped here.
        keys.reset();
        ServiceListenerControl control(*this, *connection);
        (void)pair_as_listener(*connection, identity, control, config_.pairing);
    }
    // Cleanup runs whether or not the pairing ran or succeeded. The count never goes below zero.
    connection->close();
    end_offer_connection(connection.get());
    untrack_connection(connection.get());
    const std::lock_guard lock(mutex_);
    if (pairing_connection_count_ > 0) {
        --pairing_connection_count_;
    }
    mark_changed();
}

// Unlinks every offer held by this connection. Each one except the accepted key is marked gone,
// which makes decide_offer skip it until the same key offers again.
void LanService::end_offer_connection(const Connection* connection) {
    const std::lock_guard lock(mutex_);
    for (auto entry = offer_connections_.begin(); entry != offer_connections_.end();) {
        if (entry->second != connection) {
            ++entry;
            continue;
        }
        if (const auto offer = offers_.find(entry->first); offer != offers_.end() && entry->first != accepted_key_) {
            offer->second.gone = true;
        }
        entry = offer_connections_.erase(entry);
    }
    mark_changed();
}

// The caller must hold mutex_. operator[] adds a null slot for a key seen for the first time. At
// most one connection is held per key, and the newest one wins.
void LanService::replace_offer_connection(const PeerDevice& peer, Connection* connection) {
    Connection*& held = offer_connections_[peer.key];
    if (held != nullptr && held != connection) {
        held->close();  // the older connection's pairing fails at its next read or write
        add_log_item(make_log_item(peer.address, "pairing_connection_replaced", false));
    }
    held = connection;
}

// Offers are found by hex id among those still undecided and not gone. A rejection works in either
// state and puts the key in rejected_keys_, so register_offer refuses it later. An acceptance
// counts only while the state is on, so only the first one switches to key_accepted.
void LanService::decide_offer(const std::string& id_hex, bool accept) {
    const std::lock_guard lock(mutex_);
    const auto offer = std::find_if(offers_.begin(), offers_.end(), [&](const auto& entry) {
        return to_hex(entry.second.peer.id) == id_hex && entry.second.decision == KeyDecision::undecided &&
               !entry.second.gone;
    });
    if (offer != offers_.end()) {
        Offer& chosen = offer->second;
        if (!accept) {
            chosen.decision = KeyDecision::rejected;
            rejected_keys_.insert(offer->first);
            add_log_item(make_log_item(offer_text(chosen.peer), "pairing_rejected_key", false));
        } else if (onboarding_state_ == OnboardingState::on) {
            chosen.decision = KeyDecision::accepted;
            accepted_key_ = offer->first;
            onboarding_state_ = OnboardingState::key_accepted;
            accepted_address_ = address_without_port(chosen.peer.address);
            add_log_item(make_log_item(offer_text(chosen.peer),
                                       abuse_warning_ ? "pairing_key_accepted_despite_warning" : "pairing_key_accepted",
                                       abuse_warning_));
        }
    }
    // One joiner per period: every other undecided offer is turned away at its next poll.
    if (onboarding_state_ == OnboardingState::key_accepted) {
        // This loop also runs when no offer matched, so offers that arrived after the acceptance
        // are settled too.
        for (auto& [key, other] : offers_) {
            if (key != accepted_key_ && other.decision == KeyDecision::undecided) {
                other.decision = KeyDecision::rejected;
            }
        }
    }
    mark_changed();
}

// ---- Failed challenges and the lockout ----

void LanService::prune_failures(std::int64_t now_ns, std::int64_t now_ms) {
    // If the lengths differ, every boot time is reset to 0. A boot time of 0 never counts as this
    // boot, so those failures fall back to the comparison by text.
    if (failed_challenge_boot_times_.size() != failed_challenges_.size()) {
        failed_challenge_boot_times_.assign(failed_challenges_.size(), 0);
    }
    // Failures not of this boot are kept when their time text is not earlier than this cutoff,
    // which is wall time minus 24 hours, compared as text.
    const std::string cutoff = time_point_to_text(now_ns - kFailureWindowMs * kNanosecondsPerMillisecond);
    // A monotonic time counts only when it is of this boot: its failure's time text is not
    // earlier than the moment the monotonic clock started. A time from an earlier boot that
    // happens to be below now would otherwise be read as recent or old at random.
    const std::string boot_text = time_point_to_text(now_ns - now_ms * kNanosecondsPerMillisecond);
    std::vector<std::string> texts;
    std::vector<std::int64_t> boot_times;
    for (std::size_t index = 0; index < failed_challenges_.size(); ++index) {
        const std::string& text = failed_challenges_[index];
        const std::int64_t boot_time = failed_challenge_boot_times_[index];
        // Suppose uptime is now_ms = 5000000 and a failure has boot_time 1000000. Its age is
        // 4000000 ms, below 86400000, so it is kept whatever the wall clock now says.
        const bool this_boot = boot_time > 0 && boot_time <= now_ms && text >= boot_text;
        const bool keep = this_boot ? now_ms - boot_time < kFailureWindowMs : text >= cutoff;
        if (keep) {
            texts.push_back(text);
            boot_times.push_back(boot_time);
        }
    }
    // Both lists are rebuilt together and always end with the same length.
    failed_challenges_ = std::move(texts);
    failed_challenge_boot_times_ = std::move(boot_times);
}

// Challenges in progress count against the limit along with recorded failures, so parallel
// pairings cannot exceed failure_limit between them. With a limit of 5, 3 failures and 2
// challenges running, a new challenge is refused.
bool LanService::begin_challenge() {
    const std::lock_guard lock(mutex_);
    prune_failures(wall_now(), monotonic_now() / kNanosecondsPerMillisecond);
    if (lockout_ || onboarding_state_ == OnboardingState::off ||
        challenges_in_progress_ + failed_challenges_.size() >= config_.failure_limit) {
        return false;
    }
    ++challenges_in_progress_;
    return true;
}

// Never goes below zero.
void LanService::end_challenge() {
    const std::lock_guard lock(mutex_);
    if (challenges_in_progress_ > 0) {
        --challenges_in_progress_;
    }
}

// A failure also ends its in-progress challenge. The lists are copied under the lock and written
// through the vault after it is released, because vault work is never done while holding the
// service lock.
bool LanService::record_failed_challenge(const PeerDevice& peer, ChallengeKind kind, Connection* connection) {
    std::vector<std::string> texts;
    std::vector<std::int64_t> boot_times;
    std::string summary;
    bool locked_out = false;
    {
        const std::lock_guard lock(mutex_);
        if (challenges_in_progress_ > 0) {
            --challenges_in_progress_;
        }
        const std::int64_t now_ns = wall_now();
        const std::int64_t now_ms = monotonic_now() / kNanosecondsPerMillisecond;
        prune_failures(now_ns, now_ms);
        // Each failure stores its wall-time text and the monotonic milliseconds at the same index.
        failed_challenges_.push_back(time_point_to_text(now_ns));
        failed_challenge_boot_times_.push_back(now_ms);
        texts = failed_challenges_;
        boot_times = failed_challenge_boot_times_;
        // Reaching the limit sets the lockout and ends the period, but this pairing's connection
        // is passed as `keep` and is not closed here.
        if (failed_challenges_.size() >= config_.failure_limit) {
            locked_out = true;
            summary = std::to_string(failed_challenges_.size()) + " wrong " +
                      (kind == ChallengeKind::code ? "codes" : "passphrases") + " in 24 hours, the last from " +
                      quote_name(peer.name) + " at " + peer.address + ".";
            lockout_ = true;
            lockout_summary_ = summary;
            add_log_item(make_log_item(peer.address, "pairing_lockout", true));
            end_onboarding_locked("Onboarding mode ended after too many failed attempts, the database was locked.",
                                  connection);
        }
        mark_changed();
    }
    (void)host_->with_vault([&](Vault& vault) {
        if (std::optional<LanState> state = vault.lan_state()) {
            state->failed_challenges = texts;
            state->failed_challenge_boot_times = boot_times;
            if (locked_out) {
                state->lockout = true;
                state->lockout_summary = summary;
            }
            (void)vault.save_lan_state(*state);
        }
    });
    // The lock is requested only after the lockout has been written to the stored state.
    if (locked_out) {
        host_->request_lock();
    }
    return locked_out;
}

// Clears the lockout and the failure history both in memory and in the stored state.
void LanService::acknowledge_lockout() {
    {
        const std::lock_guard lock(mutex_);
        lockout_ = false;
        lockout_summary_.clear();
        failed_challenges_.clear();
        failed_challenge_boot_times_.clear();
        mark_changed();
    }
    (void)host_->with_vault([](Vault& vault) {
        if (std::optional<LanState> state = vault.lan_state()) {
            state->lockout = false;
            state->lockout_summary.clear();
            state->failed_challenges.clear();
            state->failed_challenge_boot_times.clear();
            (void)vault.save_lan_state(*state);
        }
    });
}

// ---- The listener control ----

bool ServiceListenerControl::register_offer(const PeerDevice& peer) {
    // Returns true when the pairing should go on with this peer. The checks run in order: the
    // period is open, the device is not known, the key is not rejected, then the acceptance state,
    // an existing offer and the offer cap.
    LanService& service = service_;
    const std::lock_guard lock(service.mutex_);
    if (service.onboarding_state_ == OnboardingState::off || service.stopping_) {
        return false;
    }
    const auto record = [&](const std::string& peer_text, const char* event, bool incident) {
        service.add_log_item(service.make_log_item(peer_text, event, incident));
        service.mark_changed();
    };
    if (service.cluster_view_.roster.device(to_hex(peer.id)) != nullptr) {
        record(peer.address, "pairing_known_device", false);
        return false;
    }
    if (service.rejected_keys_.contains(peer.key)) {
        record(peer.address, "pairing_rejected_key", false);
        return false;
    }
    // After an acceptance, only the accepted key goes on, now on this newest connection. Any other
    // key is turned away as an incident.
    if (service.onboarding_state_ == OnboardingState::key_accepted) {
        if (peer.key == service.accepted_key_) {
            service.replace_offer_connection(peer, &connection_);
            return true;
        }
        if (service.other_offers_.size() < kOtherOfferRows) {
            service.other_offers_.push_back(make_offer_status(peer, time_point_to_text(service.wall_now())));
        }
        record(peer.address, "pairing_other_offer", true);
        return false;
    }
    // The same key offering again takes over the slot. Its peer data is refreshed and it is set
    // back to undecided and not gone.
    if (const auto offer = service.offers_.find(peer.key); offer != service.offers_.end()) {
        service.replace_offer_connection(peer, &connection_);
        offer->second.peer = peer;
        offer->second.decision = KeyDecision::undecided;
        offer->second.gone = false;
        service.mark_changed();
        return true;
    }
    if (service.offers_.size() >= kOfferLimit) {
        ++service.refused_count_;
        service.mark_changed();
        return false;
    }
    service.replace_offer_connection(peer, &connection_);
    service.offers_.emplace(peer.key,
                            LanService::Offer{peer, KeyDecision::undecided, time_point_to_text(service.wall_now()),
                                              service.offer_sequence_++, false});
    record(offer_text(peer), "pairing_offer", false);
    return true;
}

// A key with no offer, for example from before the period was reset, reads as rejected.
KeyDecision ServiceListenerControl::key_decision(const PeerDevice& peer) {
    const std::lock_guard lock(service_.mutex_);
    if (service_.onboarding_state_ == OnboardingState::key_accepted && peer.key == service_.accepted_key_) {
        return KeyDecision::accepted;
    }
    const auto offer = service_.offers_.find(peer.key);
    return offer == service_.offers_.end() ? KeyDecision::rejected : offer->second.decision;
}

bool ServiceListenerControl::should_stop() {
    const std::lock_guard lock(service_.mutex_);
    return service_.onboarding_state_ == OnboardingState::off || service_.stopping_;
}

// The log entry is written only when the code differs from the one shown. It is "shown" when none
// was shown before and "rolled" when it replaces another.
void ServiceListenerControl::show_code(const PeerDevice& peer, const std::string& code, int tries) {
    const std::lock_guard lock(service_.mutex_);
    if (!service_.pairing_code_.equals(code)) {
        service_.add_log_item(service_.make_log_item(
            peer.address, service_.pairing_code_.empty() ? "pairing_code_shown" : "pairing_code_rolled", false));
    }
    service_.pairing_code_ = tamrel_lan::Secret(code);
    service_.pairing_code_tries_ = tries;
    service_.mark_changed();
}

bool ServiceListenerControl::begin_challenge(const PeerDevice& /*peer*/) { return service_.begin_challenge(); }

void ServiceListenerControl::end_challenge() { service_.end_challenge(); }

bool ServiceListenerControl::record_failed_challenge(const PeerDevice& peer, ChallengeKind kind) {
    return service_.record_failed_challenge(peer, kind, &connection_);
}

// The roster is read without the service lock. Any earlier pending records are wiped and rebuilt
// on each call, so only the last call's records reach commit. The joiner is added only to the
// returned text; commit makes its stored record.
std::string ServiceListenerControl::welcome_roster(const PeerDevice& peer) {
    tamrel_lan::Roster roster;
    std::optional<LanState> state;
    if (!service_.host_->with_vault([&](Vault& vault) {
            roster = vault.roster();
            state = vault.lan_state();
        })) {
        return {};  // no roster read: never a second cluster's first records
    }
    const std::lock_guard lock(service_.mutex_);
    const std::string own_id = to_hex(service_.device_id_);
    const TimePoint now = service_.wall_now();
    wipe_entries(service_.pending_records_);
    if (!roster.has_members()) {
        // This device is still alone, or the last member of an earlier cluster has left: its own
        // record and the cluster's first secret (the lone secret it has beaconed under, when it
        // has one), of the epoch after any secret of the earlier cluster.
        std::uint32_t epoch = 0;
        // If no next epoch fits, the text comes back empty and the pairing fails.
        try {
            epoch = roster.next_epoch();
        } catch (const std::overflow_error&) {
            return {};
        }
        tamrel_lan::DeviceRecord own = tamrel_lan::DeviceRecord::make(service_.public_key_, service_.own_name_,
                                                                      service_.config_.platform, "", own_id, now);
        service_.pending_records_.push_back(tamrel_lan::device_entry(own));
        roster.device_records.insert_or_assign(own.id, std::move(own));
        tamrel_lan::SecretRecord secret = tamrel_lan::SecretRecord::generate(epoch, own_id, now);
        if (state && state->lone_secret) {
            secret.secret = *state->lone_secret;
        }
        service_.pending_records_.push_back(tamrel_lan::secret_entry(secret));
        // The new secret goes to the front of the roster's secret list.
        roster.secrets.insert(roster.secrets.begin(), std::move(secret));
    }
    tamrel_lan::DeviceRecord joiner =
        tamrel_lan::DeviceRecord::make(peer.key, peer.name, peer.platform, "", own_id, now);
    roster.device_records.insert_or_assign(joiner.id, std::move(joiner));
    return roster.to_text();
}

std::uint16_t ServiceListenerControl::session_port() { return service_.session_port(); }

// The pending records are copied under the lock, and the joiner's record with its online device is
// added. Everything is stored in a single store_entries call. Only after a successful store is the
// lone secret dropped and the joiner's name recorded among the seen members. The local copy is
// wiped on every path.
bool ServiceListenerControl::commit(const PeerDevice& peer, const std::string& online_device) {
    std::vector<tamrel_data::DataEntry> records;
    std::string own_id;
    std::string own_name;
    {
        const std::lock_guard lock(service_.mutex_);
        records = service_.pending_records_;
        own_id = to_hex(service_.device_id_);
        own_name = service_.own_name_;
    }
    const tamrel_lan::DeviceRecord joiner =
        tamrel_lan::DeviceRecord::make(peer.key, peer.name, peer.platform, online_device, own_id, service_.wall_now());
    records.push_back(tamrel_lan::device_entry(joiner));
    VaultEditResult stored = VaultEditResult::locked_or_unreadable;
    const bool ran = service_.host_->with_vault([&](Vault& vault) {
        stored = vault.store_entries(records, {});
        if (stored != VaultEditResult::done) {
            return;
        }
        if (std::optional<LanState> state = vault.lan_state(); state && state->lone_secret) {
            state->lone_secret.reset();
            (void)vault.save_lan_state(*state);
        }
        modify_lan_state(vault, [&](LanState& state) { state.roster_seen_members[joiner.id] = joiner.name; });
    });
    wipe_entries(records);
    if (!ran || stored != VaultEditResult::done) {
        return false;
    }
    (void)service_.refresh_cluster();
    const std::lock_guard lock(service_.mutex_);
    service_.add_log_item(service_.make_log_item(peer.address, "device_added", false));
    service_.roster_changes_.push_back(quote_name(joiner.name) + " was added by " + quote_name(own_name));
    wipe_entries(service_.pending_records_);
    // This connection stays open: the joiner is told it is done only after the commit.
    service_.end_onboarding_locked(quote_name(joiner.name) + " was added.", &connection_);
    return true;
}

// Logs under the peer's address.
void ServiceListenerControl::log(const PeerDevice& peer, const std::string& event, bool incident) {
    service_.log(peer.address, event, incident);
}

}  // namespace tamrelsafe::lan
