// Joining a cluster: the search for devices in onboarding mode, the join thread that pairs with
// one of them over the joiner control, and, for a device that had no database yet, receiving
// the listener's database and starting as a member.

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
        case JoinOutcome::unconfirmed:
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
    tamrel_lan::DeviceKey key = tamrel_lan::new_device_key();
    private_key_ = std::move(key.private_key);
    public_key_ = key.public_key;
    device_id_ = tamrel_lan::device_id(public_key_);
    own_name_ = tamrel_lan::sanitize_text(config_.device_name);
    phase_ = kPhasePreparingToJoin;
    cluster_view_ = ClusterView{};
    running_ = true;  // without threads: searching and joining need no database
    mark_changed();
    return true;
}

void LanService::search_listeners() {
    bool searching = false;
    {
        const std::lock_guard lock(mutex_);
        searching = search_thread_.joinable();
        if (searching) {
            join_cancelled_ = true;
            if (join_connection_ != nullptr) {
                join_connection_->close();
            }
            if (join_.state == JoinState::searching) {
                join_.state = JoinState::idle;
            }
            mark_changed();
        }
    }
    if (searching) {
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
        search_thread_ = std::thread([this] { search_loop(); });
    } catch (const std::system_error&) {
        join_.state = JoinState::failed;
        join_.failure_text = "Could not look for devices, the system has no threads left.";
    }
    mark_changed();
}

void LanService::search_loop() {
    const Loopback loopback = config_.allow_loopback ? Loopback::allowed : Loopback::refused;
    const std::int64_t expiry = config_.listener_expiry_ms * kNanosecondsPerMillisecond;
    UdpSocket socket;
    if (!socket.open(config_.onboarding_port)) {
        const std::lock_guard lock(mutex_);
        join_.failure_text = "Could not listen for devices in onboarding mode.";
        mark_changed();
    }
    const auto searching = [this] { return !stopping_ && !join_cancelled_ && join_.state == JoinState::searching; };
    for (;;) {
        if (!socket.is_open()) {
            std::unique_lock lock(mutex_);
            if (cv_.wait_for(lock, std::chrono::milliseconds(kSearchWaitMs), [&] { return !searching(); })) {
                return;
            }
            continue;
        }
        {
            const std::lock_guard lock(mutex_);
            if (!searching()) {
                return;
            }
        }
        const std::optional<Datagram> datagram = socket.receive(kSearchWaitMs, loopback);
        if (!datagram || !datagram->sender_on_local_network) {
            continue;
        }
        const std::optional<std::string> id = tamrel_lan::announcement_id(datagram->bytes);
        if (!id) {
            continue;
        }
        const std::lock_guard lock(mutex_);
        const std::int64_t now = monotonic_now();
        const std::string label = tamrel_lan::short_code(*id);
        if (const auto known = found_listeners_.find(datagram->sender); known != found_listeners_.end()) {
            known->second.found.label = label;  // a new onboarding period shows its new label
            known->second.heard_at = now;
            mark_changed();
            continue;
        }
        if (found_listeners_.size() < kFoundListenerLimit) {
            found_listeners_.emplace(datagram->sender,
                                     HeardListener{{label, datagram->sender, false}, found_sequence_++, now});
            mark_changed();
            continue;
        }
        // Full: the sender takes the place of the one silent longest, when any is silent.
        auto silent = found_listeners_.end();
        for (auto entry = found_listeners_.begin(); entry != found_listeners_.end(); ++entry) {
            if (now - entry->second.heard_at > expiry &&
                (silent == found_listeners_.end() || entry->second.heard_at < silent->second.heard_at)) {
                silent = entry;
            }
        }
        if (silent != found_listeners_.end()) {
            const std::uint64_t sequence = silent->second.sequence;
            found_listeners_.erase(silent);
            found_listeners_.emplace(datagram->sender, HeardListener{{label, datagram->sender, false}, sequence, now});
            mark_changed();
            continue;
        }
        const bool news = !found_overflow_ || now - found_overflow_at_ > expiry;
        found_overflow_ = true;
        found_overflow_at_ = now;
        if (!found_overflow_logged_) {
            found_overflow_logged_ = true;
            add_log_item(make_log_item(datagram->sender + ":" + std::to_string(datagram->sender_port),
                                       "pairing_listeners_full", true));
        }
        if (news) {
            mark_changed();
        }
    }
}

// ---- The user's side of a join ----

void LanService::join(const std::string& address, std::uint16_t port) {
    {
        const std::lock_guard lock(mutex_);
        if (!running_ || (join_.state != JoinState::searching && join_.state != JoinState::failed)) {
            return;
        }
        join_.state = JoinState::connecting;
        join_.failure_text.clear();
        join_.address_error.clear();
        join_cancelled_ = false;
        join_decision_ = JoinerDecision::undecided;
        mark_changed();
    }
    const std::uint16_t target = port == 0 ? config_.onboarding_port : port;
    if (!spawn([this, address, target] { run_joiner_thread(address, target); })) {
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

void LanService::give_join_code(const std::string& code) {
    const std::lock_guard lock(mutex_);
    join_code_ = code;
    mark_changed();
}

void LanService::cancel_join() {
    const std::lock_guard lock(mutex_);
    join_cancelled_ = true;
    if (join_connection_ != nullptr) {
        join_connection_->close();
    }
    if (join_.state == JoinState::searching) {
        join_.state = JoinState::idle;
    }
    mark_changed();
}

// ---- The join thread ----

void LanService::run_joiner_thread(const std::string& address, std::uint16_t port) {
    const Loopback loopback = config_.allow_loopback ? Loopback::allowed : Loopback::refused;
    const std::shared_ptr<TcpConnection> connection = connect_tcp(
        address, port, monotonic_now_ns() + config_.connect_ms * kNanosecondsPerMillisecond, loopback, [this] {
            const std::lock_guard lock(mutex_);
            return stopping_ || join_cancelled_;
        });
    if (!connection) {
        const std::lock_guard lock(mutex_);
        join_.state = JoinState::failed;
        join_.failure_text = "Could not connect to " + address +
                             (port != config_.onboarding_port ? ":" + std::to_string(port) : std::string()) + ".";
        mark_changed();
        return;
    }
    track_connection(connection.get());
    JoinerIdentity identity;
    {
        const std::lock_guard lock(mutex_);
        join_connection_ = connection.get();
        if (join_cancelled_) {
            connection->close();
        }
        identity.key.private_key = private_key_;
        identity.key.public_key = public_key_;
        identity.device_id = device_id_;
        identity.platform = config_.platform;
        identity.name = own_name_;
    }
    ServiceJoinerControl control(*this);
    JoinResult result = pair_as_joiner(*connection, identity, control, config_.pairing);
    untrack_connection(connection.get());
    finish_join(std::move(result));
}

void LanService::finish_join(JoinResult&& result) {
    result.key.reset();
    const bool joined = result.outcome == JoinOutcome::joined || result.outcome == JoinOutcome::unconfirmed;
    bool preparing = false;
    {
        const std::lock_guard lock(mutex_);
        preparing = phase_ == kPhasePreparingToJoin;
    }
    if (joined && !preparing) {
        (void)refresh_cluster();  // reads the roster the Welcome left in the state file
    }
    PeerDevice listener;
    {
        const std::lock_guard lock(mutex_);
        const OutcomeText text = outcome_text(result.outcome);
        join_.state = text.state;
        if (result.outcome == JoinOutcome::passphrase_replaced) {
            join_.failure_text = std::move(result.text);
        } else if (text.failure != nullptr) {
            join_.failure_text = text.failure;
        }
        join_.warning = join_.warning || text.warning;
        if (joined) {
            listener = join_.listener;
            if (preparing) {
                join_.state = JoinState::receiving_database;
            } else {
                beacon_requested_ = true;  // a beacon and a session with the listener at once
            }
        }
        mark_changed();
    }
    if (joined && preparing) {
        receive_database(listener);
    }
}

void LanService::receive_database(const PeerDevice& listener) {
    const Loopback loopback = config_.allow_loopback ? Loopback::allowed : Loopback::refused;
    const auto given_up = [this] { return stopping_ || join_cancelled_; };
    std::string host;
    std::uint16_t port = 0;
    {
        const std::lock_guard lock(mutex_);
        host = address_without_port(listener.address);
        port = welcome_session_port_;
    }
    bool received = false;
    for (int attempt = 0; attempt < kReceiveAttempts && !received; ++attempt) {
        {
            std::unique_lock lock(mutex_);
            if (given_up() ||
                (attempt > 0 && cv_.wait_for(lock, std::chrono::milliseconds(config_.receive_retry_ms), given_up))) {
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
        const std::lock_guard lock(mutex_);
        join_.state = JoinState::failed;
        join_.failure_text =
            "Could not receive the database from " + quote_name(listener.name) + ". Onboard this device again.";
        mark_changed();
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
    tamrelsafe::wipe(state.pending_roster);
    {
        const std::lock_guard lock(mutex_);
        running_ = false;
        phase_ = kPhaseOff;
        join_key_.reset();
        tamrelsafe::wipe(welcome_roster_);
    }
    const bool started = saved && start();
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

// ---- The joiner control ----

void ServiceJoinerControl::show_listener(const PeerDevice& peer) {
    const std::lock_guard lock(service_.mutex_);
    service_.join_.listener = peer;
    service_.join_.state = JoinState::listener_shown;
    service_.mark_changed();
}

JoinerDecision ServiceJoinerControl::decision() {
    const std::lock_guard lock(service_.mutex_);
    if (service_.join_cancelled_ || service_.stopping_) {
        return JoinerDecision::cancelled;
    }
    if (service_.join_decision_ == JoinerDecision::keys_match && service_.join_.state == JoinState::listener_shown) {
        service_.join_.key_confirmed = true;
        service_.join_.state = JoinState::key_confirmed;
        service_.mark_changed();
    }
    return service_.join_decision_;
}

std::optional<SecretString> ServiceJoinerControl::wait_for_passphrase(bool refused) {
    std::unique_lock lock(service_.mutex_);
    service_.join_passphrase_.reset();  // one typed too early is not used
    service_.join_.passphrase_refused = refused;
    service_.join_.state = JoinState::waiting_for_passphrase;
    service_.mark_changed();
    service_.cv_.wait(
        lock, [&] { return service_.join_passphrase_.has_value() || service_.join_cancelled_ || service_.stopping_; });
    if (service_.join_cancelled_ || service_.stopping_) {
        service_.join_passphrase_.reset();
        return std::nullopt;
    }
    std::optional<SecretString> passphrase = std::move(service_.join_passphrase_);
    service_.join_passphrase_.reset();
    service_.join_.state = JoinState::passphrase_given;
    service_.mark_changed();
    return passphrase;
}

std::optional<std::string> ServiceJoinerControl::wait_for_code(int tries_left, bool wrong, bool new_code) {
    std::unique_lock lock(service_.mutex_);
    service_.join_code_.reset();
    service_.join_.code_tries_left = static_cast<std::uint32_t>(std::max(tries_left, 0));
    service_.join_.code_wrong = wrong;
    service_.join_.new_code = new_code;
    service_.join_.state = JoinState::waiting_for_code;
    service_.mark_changed();
    service_.cv_.wait(
        lock, [&] { return service_.join_code_.has_value() || service_.join_cancelled_ || service_.stopping_; });
    if (service_.join_cancelled_ || service_.stopping_) {
        service_.join_code_.reset();
        return std::nullopt;
    }
    std::optional<std::string> code = std::move(service_.join_code_);
    service_.join_code_.reset();
    service_.join_.state = JoinState::code_given;
    service_.mark_changed();
    return code;
}

bool ServiceJoinerControl::store_welcome(const PeerDevice& peer, const std::string& roster_text,
                                         std::uint16_t session_port, const tamrel_enc::Key& key) {
    {
        const std::lock_guard lock(service_.mutex_);
        if (service_.phase_ == LanService::kPhasePreparingToJoin) {
            WipedString::copy_assign(service_.welcome_roster_, roster_text);
            service_.join_key_ = key;
            service_.welcome_session_port_ = session_port;
            return true;
        }
    }
    bool saved = false;
    bool other_salt = false;
    const bool ran = service_.host_->with_vault([&](Vault& vault) {
        std::optional<LanState> state = vault.lan_state();
        if (!state) {
            return;
        }
        state->pending_roster = roster_text;
        state->pending_listener = to_hex(peer.id);
        state->lone_secret.reset();
        saved = vault.save_lan_state(*state);
        tamrelsafe::wipe(state->pending_roster);
        other_salt = vault.current_salt() != key.salt;
    });
    if (ran && saved && other_salt) {
        // The cluster uses another passphrase: sessions run under its key until a merge takes it.
        const std::lock_guard lock(service_.mutex_);
        service_.held_passphrase_key_ = key;
    }
    return ran && saved;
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
