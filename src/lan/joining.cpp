// Joining a cluster: the search for devices in onboarding mode, the join thread that pairs with
// one of them over the joiner control, and, for a device that had no database yet, receiving
// the listener's database and starting as a member.
//
// Nothing of a join is kept before it is done: the Welcome's roster becomes the device's own only
// once the listener has said that it recorded the device. A join the listener may have recorded
// without this device taking it up leaves the device a new key, since listeners refuse a device
// they have a record of; a device with its database marks its stored state for a new key before
// its Ack, so that even a program that ends before the join is kept makes one at its next start,
// and takes the mark back when the join ends before its Ack went out.
// A device without a database has no main loop to pass the service's changes on to the window, so
// the search and join threads wake the screens themselves after every change of the join status.

#include <algorithm>
#include <chrono>
#include <system_error>

#include "base64.hpp"
#include "monotonic_clock.hpp"
#include "stack_wipe.hpp"
#include "time_value.hpp"
#include "wiped_string.hpp"
#include "lan/device_names.hpp"
#include "lan/lan_service.hpp"
#include "lan/pairing_controls.hpp"
#include "lan/protocol/beacons.hpp"
#include "lan/protocol/key_schedule.hpp"
#include "lan/protocol/session_messages.hpp"
#include "sync/cancellation.hpp"
#include "sync/sync_calls.hpp"
#include "sync/url.hpp"
#include "vault/display_texts.hpp"

namespace tamrelsafe::lan {
namespace {

constexpr std::int64_t kNanosecondsPerMillisecond = 1000000;
constexpr int kSearchWaitMs = 200;
constexpr std::size_t kFoundListenerLimit = 16;
constexpr int kReceiveAttempts = 5;

std::string address_without_port(const std::string& address) { return address.substr(0, address.rfind(':')); }

struct OutcomeText {
    JoinState state;
    const char* failure;  // null: the failure text stays as it is
    bool warning;
};

OutcomeText outcome_text(JoinOutcome outcome) {
    switch (outcome) {
        case JoinOutcome::joined:
            return {JoinState::joined, nullptr, false};
        case JoinOutcome::cancelled:
            return {JoinState::idle, nullptr, false};
        case JoinOutcome::key_rejected:
            return {JoinState::failed, "The other device rejected this device's key.", false};
        case JoinOutcome::passphrase_refused:
            return {JoinState::failed,
                    "The other device refused the passphrase three times. If you typed it correctly, the device you "
                    "connected to may not be yours.",
                    true};
        case JoinOutcome::key_mismatch:
            return {JoinState::failed,
                    "The keys did not match. Someone on this network may be trying to intercept the onboarding.", true};
        case JoinOutcome::listener_failure:
            return {JoinState::failed, "The other device sent something invalid.", true};
        case JoinOutcome::timed_out:
            return {JoinState::failed, "The other device did not answer in time.", false};
        case JoinOutcome::locked_out:
            return {JoinState::failed, "The other device ended onboarding mode after too many failed attempts.", false};
        case JoinOutcome::closed:
        case JoinOutcome::unconfirmed:  // the listener may not have recorded this device
            return {JoinState::failed, "The connection was closed.", false};
        case JoinOutcome::passphrase_replaced:
            return {JoinState::failed, nullptr, true};
        case JoinOutcome::newer_version:
            return {JoinState::failed,
                    "The other device uses a newer version of TamrelSafe. Update TamrelSafe on this device, then join "
                    "again.",
                    false};
    }
    return {JoinState::failed, "The connection was closed.", false};
}

}  // namespace

// ---- Preparing and searching ----

bool LanService::prepare_to_join() {
    const std::lock_guard lock(mutex_);
    if (running_) {
        return true;
    }
    if (stopping_) {
        return false;
    }
    service_text_.clear();
    take_device_key(tamrel_lan::new_device_key());
    own_name_ = tamrel_lan::sanitize_text(config_.device_name);
    phase_ = kPhasePreparingToJoin;
    cluster_view_ = ClusterView{};
    running_ = true;  // without threads: searching and joining need no database
    mark_changed();
    return true;
}

bool LanService::join_given_up(std::uint64_t attempt) const {
    return stopping_ || join_cancelled_ || attempt != join_attempt_;
}

void LanService::give_up_join() {
    ++join_attempt_;
    join_stop_->store(true);
    if (join_connection_ != nullptr) {
        join_connection_->close();
    }
}

void LanService::search_listeners() {
    {
        const std::lock_guard lock(mutex_);
        give_up_join();
        if (join_.state == JoinState::searching) {
            join_.state = JoinState::idle;
        }
        mark_changed();
    }
    if (search_thread_.joinable()) {
        search_thread_.join();
    }
    const std::lock_guard lock(mutex_);
    if (!running_ || phase_ == kPhaseMember) {
        return;
    }
    join_ = JoinStatus{};
    join_.state = JoinState::searching;
    found_listeners_.clear();
    found_overflow_ = false;
    found_overflow_logged_ = false;
    join_cancelled_ = false;
    join_decision_ = JoinerDecision::undecided;
    try {
        search_thread_ = std::thread([this, attempt = join_attempt_] { search_loop(attempt); });
    } catch (const std::system_error&) {
        join_.state = JoinState::failed;
        join_.failure_text = "Could not look for devices, the system has no threads left.";
    }
    mark_changed();
}

void LanService::search_loop(std::uint64_t attempt) {
    const Loopback loopback = config_.allow_loopback ? Loopback::allowed : Loopback::refused;
    const std::int64_t expiry = config_.listener_expiry_ms * kNanosecondsPerMillisecond;
    const auto searching = [this, attempt] { return !join_given_up(attempt) && join_.state == JoinState::searching; };
    UdpSocket socket;
    if (!socket.open(config_.onboarding_port)) {
        {
            const std::lock_guard lock(mutex_);
            if (searching()) {
                join_.failure_text = "Could not listen for devices in onboarding mode.";
                mark_changed();
            }
        }
        host_->wake();
    }
    // The view marks a listener as not heard any more by the time: the window, which nothing else
    // may wake, is woken when a mark runs out.
    std::int64_t looked_at = monotonic_now();
    for (;;) {
        if (!socket.is_open()) {
            std::unique_lock lock(mutex_);
            if (cv_.wait_for(lock, std::chrono::milliseconds(kSearchWaitMs), [&] { return !searching(); })) {
                return;
            }
            continue;
        }
        bool expired = false;
        {
            const std::lock_guard lock(mutex_);
            if (!searching()) {
                return;
            }
            const std::int64_t now = monotonic_now();
            expired = listener_marks_expired(looked_at, now);
            looked_at = now;
            if (expired) {
                mark_changed();
            }
        }
        if (expired) {
            host_->wake();
        }
        const std::optional<Datagram> datagram = socket.receive(kSearchWaitMs, loopback);
        if (!datagram || !datagram->sender_on_local_network) {
            continue;
        }
        const std::optional<std::string> id = tamrel_lan::announcement_id(datagram->bytes);
        if (!id) {
            continue;
        }
        bool news = true;
        {
            const std::lock_guard lock(mutex_);
            if (!searching()) {
                return;
            }
            const std::int64_t now = monotonic_now();
            const std::string label = tamrel_lan::short_code(*id);
            const auto silent_longest = [&] {
                auto silent = found_listeners_.end();
                for (auto entry = found_listeners_.begin(); entry != found_listeners_.end(); ++entry) {
                    if (now - entry->second.heard_at > expiry &&
                        (silent == found_listeners_.end() || entry->second.heard_at < silent->second.heard_at)) {
                        silent = entry;
                    }
                }
                return silent;
            };
            if (const auto known = found_listeners_.find(datagram->sender); known != found_listeners_.end()) {
                known->second.found.label = label;  // a new onboarding period shows its new label
                known->second.heard_at = now;
            } else if (found_listeners_.size() < kFoundListenerLimit) {
                found_listeners_.emplace(datagram->sender,
                                         HeardListener{{label, datagram->sender, false}, found_sequence_++, now});
            } else if (const auto silent = silent_longest(); silent != found_listeners_.end()) {
                // Full: the sender takes the place of the one silent longest.
                const std::uint64_t sequence = silent->second.sequence;
                found_listeners_.erase(silent);
                found_listeners_.emplace(datagram->sender,
                                         HeardListener{{label, datagram->sender, false}, sequence, now});
            } else {
                news = !found_overflow_ || now - found_overflow_at_ > expiry;
                found_overflow_ = true;
                found_overflow_at_ = now;
                if (!found_overflow_logged_) {
                    found_overflow_logged_ = true;
                    add_log_item(make_log_item(datagram->sender + ":" + std::to_string(datagram->sender_port),
                                               "pairing_listeners_full", true));
                }
            }
            if (news) {
                mark_changed();
            }
        }
        if (news) {
            host_->wake();
        }
    }
}

bool LanService::listener_marks_expired(std::int64_t since, std::int64_t now) const {
    const std::int64_t expiry = config_.listener_expiry_ms * kNanosecondsPerMillisecond;
    const auto runs_out = [&](std::int64_t heard_at) { return since - heard_at <= expiry && now - heard_at > expiry; };
    return std::any_of(found_listeners_.begin(), found_listeners_.end(),
                       [&](const auto& entry) { return runs_out(entry.second.heard_at); }) ||
           (found_overflow_ && runs_out(found_overflow_at_));
}

// ---- The user's side of a join ----

void LanService::join(const std::string& address, std::uint16_t port) {
    std::uint64_t attempt = 0;
    std::shared_ptr<std::atomic<bool>> stop;
    {
        const std::lock_guard lock(mutex_);
        if (!running_ || (join_.state != JoinState::searching && join_.state != JoinState::failed)) {
            return;
        }
        give_up_join();  // the search, and a join that might still linger
        join_stop_ = std::make_shared<std::atomic<bool>>(false);
        attempt = join_attempt_;
        stop = join_stop_;
        join_.state = JoinState::connecting;
        join_.failure_text.clear();
        join_.address_error.clear();
        join_cancelled_ = false;
        join_decision_ = JoinerDecision::undecided;
        mark_changed();
    }
    const std::uint16_t target = port == 0 ? config_.onboarding_port : port;
    if (!spawn([this, address, target, attempt, stop] { run_joiner_thread(address, target, attempt, stop); })) {
        const std::lock_guard lock(mutex_);
        join_.state = JoinState::failed;
        join_.failure_text = "Could not connect, the system has no threads left.";
        mark_changed();
    }
}

void LanService::join_address(const std::string& typed) {
    const MemberAddress parsed =
        parse_member_address(typed, config_.allow_loopback ? Loopback::allowed : Loopback::refused);
    if (parsed.result == MemberAddressResult::ok) {
        join(parsed.address, parsed.port);
        return;
    }
    const std::lock_guard lock(mutex_);
    if (join_.state == JoinState::searching || join_.state == JoinState::failed) {
        join_.address_error = std::string(member_address_message(parsed.result));
        mark_changed();
    }
}

void LanService::decide_listener(JoinerDecision answer) {
    const std::lock_guard lock(mutex_);
    join_decision_ = answer;
    mark_changed();
}

void LanService::give_join_passphrase(const SecretString& passphrase) {
    const std::lock_guard lock(mutex_);
    join_passphrase_.emplace(passphrase);
    mark_changed();
}

void LanService::give_join_code(std::string_view code) {
    const std::lock_guard lock(mutex_);
    join_code_.emplace(code);
    mark_changed();
}

void LanService::cancel_join() {
    const std::lock_guard lock(mutex_);
    join_cancelled_ = true;
    join_stop_->store(true);
    if (join_connection_ != nullptr) {
        join_connection_->close();
    }
    if (join_.state == JoinState::searching) {
        join_.state = JoinState::idle;
    }
    mark_changed();
}

// ---- The join thread ----

void LanService::run_joiner_thread(const std::string& address, std::uint16_t port, std::uint64_t attempt,
                                   const std::shared_ptr<std::atomic<bool>>& stop) {
    const Loopback loopback = config_.allow_loopback ? Loopback::allowed : Loopback::refused;
    const std::shared_ptr<TcpConnection> connection =
        connect_tcp(address, port, monotonic_now_ns() + config_.connect_ms * kNanosecondsPerMillisecond, loopback, [&] {
            const std::lock_guard lock(mutex_);
            return join_given_up(attempt);
        });
    if (!connection) {
        {
            const std::lock_guard lock(mutex_);
            if (attempt != join_attempt_) {
                return;
            }
            join_.state = JoinState::failed;
            join_.failure_text = "Could not connect to " + address +
                                 (port != config_.onboarding_port ? ":" + std::to_string(port) : std::string()) + ".";
            mark_changed();
        }
        host_->wake();
        return;
    }
    track_connection(connection.get());
    JoinerIdentity identity;
    {
        const std::lock_guard lock(mutex_);
        if (join_given_up(attempt)) {
            connection->close();
        } else {
            join_connection_ = connection.get();
        }
        identity.key.private_key = private_key_;
        identity.key.public_key = public_key_;
        identity.device_id = device_id_;
        identity.platform = config_.platform;
        identity.name = own_name_;
    }
    ServiceJoinerControl control(*this, attempt, stop);
    JoinResult result = pair_as_joiner(*connection, identity, control, config_.pairing);
    untrack_connection(connection.get());
    finish_join(std::move(result), attempt, control.marked_new_key());
}

void LanService::drop_welcome(std::uint64_t attempt) {
    if (attempt != welcome_attempt_) {
        return;  // a newer attempt's
    }
    welcome_roster_.clear();
    join_key_.reset();
    welcome_session_port_ = 0;
}

void LanService::finish_join(JoinResult&& result, std::uint64_t attempt, bool marked_new_key) {
    const bool joined = result.outcome == JoinOutcome::joined;
    // Only the Ack lets the listener record this device, and only these outcomes follow one: a join
    // that ended before it went out leaves the listener nothing that would refuse the device's key.
    if (marked_new_key && !joined && result.outcome != JoinOutcome::unconfirmed) {
        (void)change_stored_state([](LanState& state) { state.new_key_at_start = false; });
    }
    bool current = false;
    bool preparing = false;
    PeerDevice listener;
    {
        const std::lock_guard lock(mutex_);
        current = attempt == join_attempt_;
        preparing = phase_ == kPhasePreparingToJoin;
        listener = join_.listener;
        if (!joined || !current) {
            drop_welcome(attempt);
        }
    }
    bool stored = true;
    const bool keeps = joined && current && !preparing;
    if (keeps) {
        stored = keep_welcome(listener, attempt);
        (void)refresh_cluster();  // takes up the roster the Welcome left in the state file
    }
    // After the Ack the listener may have recorded this device although it is no member here (its
    // "done" never came, or what it sent was not kept): it would refuse this key for good.
    const bool maybe_recorded = result.outcome == JoinOutcome::unconfirmed || (joined && (!current || !stored));
    const bool renewed = !maybe_recorded || renew_device_key();
    bool given_up = false;
    {
        const std::lock_guard lock(mutex_);
        if (keeps && stored) {
            beacon_requested_ = true;  // a beacon and a session with the listener at once
        }
        // Given up for a new search, whose status this is now: also while the vault was busy.
        given_up = attempt != join_attempt_;
        if (given_up) {
            drop_welcome(attempt);
        } else {
            write_join_outcome(result, stored && renewed, preparing);
        }
    }
    if (given_up) {
        if (joined && current && preparing) {
            (void)renew_device_key();  // the listener recorded a key that no database here takes up
        }
        return;
    }
    host_->wake();
    if (joined && preparing) {
        receive_database(listener, attempt);
    }
}

void LanService::write_join_outcome(JoinResult& result, bool stored, bool preparing) {
    const OutcomeText text = outcome_text(result.outcome);
    join_.state = text.state;
    if (result.outcome == JoinOutcome::passphrase_replaced) {
        join_.failure_text = std::move(result.text);
    } else if (text.failure != nullptr) {
        join_.failure_text = text.failure;
    }
    join_.warning = join_.warning || text.warning;
    if (!stored) {
        join_.state = JoinState::failed;
        join_.failure_text = "Could not store the state of local network sync.";
    } else if (result.outcome == JoinOutcome::joined && preparing) {
        join_.state = JoinState::receiving_database;
    }
    mark_changed();
}

bool LanService::renew_device_key() {
    std::uint64_t generation = 0;
    bool preparing = false;
    {
        const std::lock_guard lock(mutex_);
        preparing = phase_ == kPhasePreparingToJoin;
        if (!running_) {
            // A stop (a lock) ended the join: the vault is out of reach, and the next start makes the
            // key the join marked in the stored state before its Ack. Preparing to join makes a new
            // one anyway.
            return true;
        }
        generation = stop_generation_;
    }
    tamrel_lan::DeviceKey key = tamrel_lan::new_device_key();
    if (!preparing && !change_stored_state([&](LanState& state) {
            state.device_key = key;
            state.new_key_at_start = false;
        })) {
        return false;
    }
    {
        const std::lock_guard lock(mutex_);
        if (stop_generation_ != generation) {
            return true;  // stopped meanwhile: the next start reads the stored key
        }
        take_device_key(std::move(key));
        mark_changed();
    }
    if (!preparing) {
        (void)refresh_cluster();  // the phase under the new id
    }
    return true;
}

bool LanService::change_stored_state(const std::function<void(LanState&)>& change) {
    bool saved = false;
    (void)host_->with_vault([&](Vault& vault) {
        std::optional<LanState> state = vault.lan_state();
        if (!state) {
            return;
        }
        change(*state);
        saved = vault.save_lan_state(*state);
    });
    return saved;
}

bool LanService::keep_welcome(const PeerDevice& listener, std::uint64_t attempt) {
    tamrel_lan::Secret roster;
    std::optional<tamrel_enc::Key> key;
    {
        const std::lock_guard lock(mutex_);
        if (attempt == welcome_attempt_) {
            roster = std::move(welcome_roster_);
            key = std::move(join_key_);
            drop_welcome(attempt);
        }
    }
    if (!key) {
        return false;
    }
    bool saved = false;
    bool other_salt = false;
    (void)host_->with_vault([&](Vault& vault) {
        std::optional<LanState> state = vault.lan_state();
        if (!state) {
            return;
        }
        state->pending_roster = std::move(roster);
        state->pending_listener = to_hex(listener.id);
        state->lone_secret.reset();
        state->new_key_at_start = false;  // the listener recorded this key, and the join is kept
        saved = vault.save_lan_state(*state);
        other_salt = vault.current_salt() != key->salt;
    });
    if (saved && other_salt) {
        // The cluster uses another passphrase: sessions run under its key until a merge takes it.
        const std::lock_guard lock(mutex_);
        held_passphrase_key_ = std::move(key);
    }
    return saved;
}

void LanService::receive_database(const PeerDevice& listener, std::uint64_t attempt) {
    const Loopback loopback = config_.allow_loopback ? Loopback::allowed : Loopback::refused;
    const auto given_up = [this, attempt] { return join_given_up(attempt); };
    std::string host;
    std::uint16_t port = 0;
    {
        const std::lock_guard lock(mutex_);
        host = address_without_port(listener.address);
        port = welcome_session_port_;
    }
    bool received = false;
    for (int attempt_number = 0; attempt_number < kReceiveAttempts && !received; ++attempt_number) {
        {
            std::unique_lock lock(mutex_);
            if (given_up() || (attempt_number > 0 &&
                               cv_.wait_for(lock, std::chrono::milliseconds(config_.receive_retry_ms), given_up))) {
                break;
            }
        }
        const std::shared_ptr<TcpConnection> connection = connect_tcp(
            host, port, monotonic_now_ns() + config_.connect_ms * kNanosecondsPerMillisecond, loopback, [&] {
                const std::lock_guard lock(mutex_);
                return given_up();
            });
        if (!connection) {
            continue;
        }
        const SessionResult result =
            run_database_session(connection, SessionRole::initiator, to_hex(listener.id), listener.key, {}, {});
        received = result == SessionResult::synchronised || result == SessionResult::up_to_date;
    }
    if (!received) {
        {
            const std::lock_guard lock(mutex_);
            drop_welcome(attempt);
        }
        (void)renew_device_key();  // the listener has recorded this device
        {
            const std::lock_guard lock(mutex_);
            if (attempt != join_attempt_) {
                return;
            }
            join_.state = JoinState::failed;
            join_.failure_text =
                "Could not receive the database from " + quote_name(listener.name) + ". Onboard this device again.";
            mark_changed();
        }
        host_->wake();
        return;
    }

    LanState state;
    {
        const std::lock_guard lock(mutex_);
        state.device_key.private_key = private_key_;
        state.device_key.public_key = public_key_;
        state.pending_roster = welcome_roster_;
    }
    state.enabled = true;
    state.pending_listener = to_hex(listener.id);
    bool saved = false;
    (void)host_->with_vault([&](Vault& vault) { saved = vault.save_lan_state(state); });
    {
        const std::lock_guard lock(mutex_);
        running_ = false;
        phase_ = kPhaseOff;
        drop_welcome(attempt);
    }
    // A start that fails leaves the service stopped: the join screen still shows why.
    const bool started = saved && start();
    {
        const std::lock_guard lock(mutex_);
        if (started) {
            join_.state = JoinState::joined;
            join_.database_received = true;
            add_log_item(make_log_item(listener.address, "database_received", false));
        } else {
            join_.state = JoinState::failed;
            join_.failure_text = "The database arrived, but local network sync could not start.";
        }
        mark_changed();
    }
    host_->wake();
}

// ---- The joiner control ----

bool ServiceJoinerControl::show(const std::function<void(JoinStatus&)>& change) {
    {
        const std::lock_guard lock(service_.mutex_);
        if (service_.join_given_up(attempt_)) {
            return false;
        }
        change(service_.join_);
        service_.mark_changed();
    }
    service_.host_->wake();
    return true;
}

template <typename Value>
std::optional<Value> ServiceJoinerControl::take_when_given(std::optional<Value>& slot) {
    std::unique_lock lock(service_.mutex_);
    service_.cv_.wait(lock, [&] { return slot.has_value() || service_.join_given_up(attempt_); });
    std::optional<Value> given;
    if (attempt_ == service_.join_attempt_) {  // a given-up attempt leaves the slot to the current one
        if (!service_.join_given_up(attempt_)) {
            given = std::move(slot);
        }
        slot.reset();
    }
    return given;
}

void ServiceJoinerControl::show_listener(const PeerDevice& peer) {
    (void)show([&](JoinStatus& join) {
        join.listener = peer;
        join.state = JoinState::listener_shown;
    });
}

JoinerDecision ServiceJoinerControl::decision() {
    JoinerDecision decision = JoinerDecision::cancelled;
    bool confirmed = false;
    {
        const std::lock_guard lock(service_.mutex_);
        if (service_.join_given_up(attempt_)) {
            return JoinerDecision::cancelled;
        }
        decision = service_.join_decision_;
        confirmed = decision == JoinerDecision::keys_match && service_.join_.state == JoinState::listener_shown;
    }
    if (confirmed && !show([](JoinStatus& join) {
            join.key_confirmed = true;
            join.state = JoinState::key_confirmed;
        })) {
        return JoinerDecision::cancelled;
    }
    return decision;
}

std::optional<SecretString> ServiceJoinerControl::wait_for_passphrase(bool refused) {
    if (!show([&](JoinStatus& join) {
            service_.join_passphrase_.reset();  // one typed too early is not used
            join.passphrase_refused = refused;
            join.state = JoinState::waiting_for_passphrase;
        })) {
        return std::nullopt;
    }
    std::optional<SecretString> passphrase = take_when_given(service_.join_passphrase_);
    if (!passphrase || !show([](JoinStatus& join) { join.state = JoinState::passphrase_given; })) {
        return std::nullopt;
    }
    return passphrase;
}

std::optional<std::string> ServiceJoinerControl::wait_for_code(int tries_left, bool wrong, bool new_code) {
    if (!show([&](JoinStatus& join) {
            service_.join_code_.reset();
            join.code_tries_left = static_cast<std::uint32_t>(std::max(tries_left, 0));
            join.code_wrong = wrong;
            join.new_code = new_code;
            join.state = JoinState::waiting_for_code;
        })) {
        return std::nullopt;
    }
    const std::optional<tamrel_lan::Secret> code = take_when_given(service_.join_code_);
    if (!code || !show([](JoinStatus& join) { join.state = JoinState::code_given; })) {
        return std::nullopt;
    }
    return std::string(code->view());  // the pairing wipes it once sent
}

bool ServiceJoinerControl::store_welcome(const PeerDevice& /*peer*/, const std::string& roster_text,
                                         std::uint16_t session_port, const tamrel_enc::Key& key) {
    bool preparing = false;
    {
        const std::lock_guard lock(service_.mutex_);
        if (service_.join_given_up(attempt_)) {
            return false;
        }
        preparing = service_.phase_ == LanService::kPhasePreparingToJoin;
    }
    // The listener records this device under its key once it has the Ack. Unless the join is done
    // and kept, the next start makes a new key, even when this program ends before it knows more.
    // A mark that stood already is not this join's to take back (an earlier join's Ack went out).
    if (!preparing) {
        bool marked = false;
        if (!service_.change_stored_state([&marked](LanState& state) {
                marked = !state.new_key_at_start;
                state.new_key_at_start = true;
            })) {
            return false;
        }
        marked_new_key_ = marked;
    }
    const std::lock_guard lock(service_.mutex_);
    if (service_.join_given_up(attempt_)) {
        return false;
    }
    // Kept until the listener has recorded this device (LanService::finish_join).
    service_.welcome_roster_ = tamrel_lan::Secret(roster_text);
    service_.join_key_ = key;
    service_.welcome_session_port_ = session_port;
    service_.welcome_attempt_ = attempt_;
    return true;
}

std::string ServiceJoinerControl::online_device() {
    std::optional<SyncAccount> account;
    (void)service_.host_->with_vault([&](Vault& vault) { account = vault.sync_account(); });
    if (!account) {
        return {};
    }
    if (account->device_id.empty()) {
        std::string error;
        const std::optional<Url> server = Url::parse(account->server, error);  // plain http only to loopback
        if (!server) {
            return {};
        }
        const CancelFlagScope ends_with_join(*stop_);  // a lock, a stop or a cancel ends the request
        const DeviceReply reply = online_current_device(*server, account->token);
        if (reply.error != SyncError::ok || reply.id.empty()) {
            return {};
        }
        account->device_id = reply.id;
        (void)service_.host_->with_vault([&](Vault& vault) { (void)vault.save_sync_account(*account); });
    }
    return tamrel_lan::uuid_bytes(account->device_id).value_or(std::string());
}

PassphraseCheck ServiceJoinerControl::passphrase_check() {
    {
        const std::lock_guard lock(service_.mutex_);
        if (service_.phase_ == LanService::kPhasePreparingToJoin) {
            return {};
        }
    }
    PassphraseCheck check;
    (void)service_.host_->with_vault([&](Vault& vault) { check = vault.passphrase_check(); });
    return check;
}

std::string ServiceJoinerControl::replaced_passphrase_text(const std::string& listener_salt) {
    const PassphraseCheck check = passphrase_check();
    const auto retired = check.retired_keys.find(listener_salt);
    if (retired == check.retired_keys.end()) {
        return {};
    }
    const tamrel_passphrase::RetiredKey& key = retired->second;
    return "The other device still uses the passphrase replaced on " + format_local_date(key.retired_at) +
           (key.retired_by.empty() ? std::string() : " by " + key.retired_by) +
           ". Enter the new passphrase on it first, then onboard this device again.";
}

std::string ServiceJoinerControl::own_replaced_passphrase_text(const SecretString& passphrase) {
    const PassphraseCheck check = passphrase_check();
    if (check.retired_keys.empty()) {
        return {};
    }
    const PassphraseCheckResult result = retired_key_for_passphrase(check, passphrase);
    if (!result.retired_key) {
        return {};
    }
    return replaced_passphrase_message(*result.retired_key) + " A device using it again is not joined.";
}

void ServiceJoinerControl::log(const PeerDevice& peer, const std::string& event, bool incident) {
    service_.log(peer.address, event, incident);
}

}  // namespace tamrelsafe::lan
