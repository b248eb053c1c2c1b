// Database sessions of the service: the planner that picks the members to open a session with,
// the session port's accept loop with its handshake limits, one session run over the service's
// session control, and the booking of its outcome.

#include <algorithm>
#include <utility>

#include "base64.hpp"
#include "monotonic_clock.hpp"
#include "time_value.hpp"
#include "lan/device_names.hpp"
#include "lan/lan_service.hpp"
#include "lan/protocol/cluster_records.hpp"
#include "lan/protocol/key_schedule.hpp"
#include "lan/session_control.hpp"
#include "vault/packages.hpp"

namespace tamrelsafe::lan {
namespace {

// Runs the service's database sessions from planning to bookkeeping. schedule_sessions chooses
// recently heard members and removed devices under the service mutex, then spawns
// run_planned_session for each. Each of those connects and calls run_database_session as
// initiator. session_accept_loop caps handshakes from unidentified peers and spawns responder
// sessions. ServiceSessionControl gives the session code its view of the roster, digests, packages
// and merges, and it holds a per-member session slot between identified() and its destructor.
// After a session, run_database_session records the outcome in heard_, the passphrase status and
// the log.
constexpr std::int64_t kNanosecondsPerMillisecond = 1000000;
// A peer counts as heard for three beacon intervals. Example: with a 2000 ms beacon interval,
// heard_limit is 3 × 2000 × 1000000 = 6e9 ns.
constexpr std::int64_t kHeardIntervals = 3;
constexpr const char* kUnknownOrigin = kLanDeviceOrigin;

// The member passphrase status word a session under the entered passphrase leaves.
const char* member_session_status(SessionResult result) {
    // The synchronised and up_to_date results are the only ones reported as "adopted". A
    // package_unreadable result is reported as "not_newer", and every result not listed here is
    // reported as "unreachable".
    switch (result) {
        case SessionResult::synchronised:
        case SessionResult::up_to_date:
            return "adopted";
        case SessionResult::refused:
            return "wrong";
        case SessionResult::package_unreadable:
            return "not_newer";
        default:
            return "unreachable";
    }
}

// The handshake admission of one accepted connection. Whoever runs it first gives it back;
// when nobody did, the last owner does.
struct HandshakeSlot {
    // An empty function means the slot was already given back.
    std::function<void()> release;

    // The slot is released here when nothing called run() first, for example when spawn refused
    // the task and the last shared_ptr copy is dropped.
    ~HandshakeSlot() { run(); }
    void run() {
        // std::exchange empties release before it runs, so the identified callback, the end of the
        // session and the destructor together release the slot only once.
        if (std::function<void()> taken = std::exchange(release, nullptr)) {
            taken();
        }
    }
};

}  // namespace

// ---- The session control ----

ServiceSessionControl::ServiceSessionControl(LanService& service, std::optional<tamrel_enc::Key> key, SessionKey use,
                                             std::function<void()> on_identified, std::string endpoint)
    : service_(service),
      key_(std::move(key)),
      use_(use),
      on_identified_(std::move(on_identified)),
      endpoint_(std::move(endpoint)) {}

ServiceSessionControl::~ServiceSessionControl() {
    // This is true only after identified() got a slot from admit_member_session, so a session
    // refused at the member limit gives nothing back.
    if (holds_member_slot_) {
        service_.release_member_session(member_);
    }
}

std::optional<std::string> ServiceSessionControl::member_id(const std::string& public_key) {
    const std::lock_guard lock(service_.mutex_);
    // This device's own key is never treated as a member, even when the roster lists it.
    if (public_key == service_.public_key_) {
        return std::nullopt;
    }
    for (const auto& [id, record] : service_.cluster_view_.roster.device_records) {
        // A record whose key matches but which is not a current member does not identify the peer.
        if (record.key == public_key && service_.cluster_view_.roster.is_member(id)) {
            return id;
        }
    }
    return std::nullopt;
}

bool ServiceSessionControl::is_retired_salt(const std::string& salt) {
    const std::lock_guard lock(service_.mutex_);
    return service_.cluster_view_.retired_salts.contains(salt);
}

std::string ServiceSessionControl::handshake_time(const std::string& device_id) {
    const std::lock_guard lock(service_.mutex_);
    const auto found = service_.handshake_times_.find(device_id);
    if (found == service_.handshake_times_.end()) {
        return {};
    }
    // The stored time is hex text. A missing entry or text that does not decode both give an empty
    // string.
    return from_hex(found->second).value_or(std::string());
}

void ServiceSessionControl::accept_handshake_time(const std::string& device_id, const std::string& label) {
    member_ = device_id;
    std::map<std::string, std::string> times;
    {
        // Updated before it is stored, so that a second handshake of this member on another
        // worker is already judged against this time.
        const std::lock_guard lock(service_.mutex_);
        // The in-memory map is the one later handshakes read. The vault copy below is written from
        // a snapshot taken outside the lock, and it is saved only when the vault already holds a
        // LAN state.
        service_.handshake_times_[device_id] = to_hex(label);
        times = service_.handshake_times_;
    }
    (void)service_.host_->with_vault([&](Vault& vault) {
        if (std::optional<LanState> state = vault.lan_state()) {
            state->handshake_times = std::move(times);
            (void)vault.save_lan_state(*state);
        }
    });
}

std::string ServiceSessionControl::digest(Digest kind) {
    std::optional<tamrel_lan::ClusterKeys> keys;
    {
        const std::lock_guard lock(service_.mutex_);
        // Without a cluster secret there is no digest key, and the empty string is returned
        // without opening the vault.
        if (service_.cluster_view_.cluster_secret) {
            keys = tamrel_lan::ClusterKeys::derive(service_.cluster_view_.cluster_secret->view());
        }
    }
    if (!keys) {
        return {};
    }
    std::string digest;
    (void)service_.host_->with_vault([&](Vault& vault) {
        digest = kind == Digest::ids ? vault.log_id_digest(keys->digest.view()) : vault.log_digest(keys->digest.view());
    });
    return digest;
}

std::optional<std::string> ServiceSessionControl::package() {
    // A joining device sends nothing and only receives the listener's database.
    if (use_ == SessionKey::joining) {
        return std::nullopt;  // no database yet
    }
    std::optional<std::string> package;
    bool wrong_times = false;
    (void)service_.host_->with_vault([&](Vault& vault) {
        // A vault with wrong-time changes sends no package at all. The session then sees nullopt,
        // the same as for a joining device.
        wrong_times = vault.has_wrong_time_changes();
        if (!wrong_times) {
            package = vault.upload_package();
        }
    });
    if (wrong_times) {
        service_.log(member_, "session_rejected_lines", false);
        return std::nullopt;
    }
    return package;
}

SessionMerge ServiceSessionControl::merge(const std::string& package) {
    if (use_ == SessionKey::joining) {
        // The listener's database becomes this device's: only one that opens under the key.
        if (!key_ || !service_.host_->create_database(package, *key_)) {
            return SessionMerge::refused;
        }
        use_ = SessionKey::cluster;
        key_.reset();
        const std::lock_guard lock(service_.mutex_);
        ++service_.database_changes_;
        return SessionMerge::merged;
    }
    // Merged lines are labelled with the quoted roster name of the member, or with the generic LAN
    // origin when the member is unknown or has no name.
    std::string origin = kUnknownOrigin;
    {
        const std::lock_guard lock(service_.mutex_);
        const tamrel_lan::DeviceRecord* record = service_.cluster_view_.roster.device(member_);
        if (record != nullptr && !record->name.empty()) {
            origin = quote_name(record->name);
        }
    }
    SessionMerge result = SessionMerge::refused;
    bool too_large = false;
    bool merged_under_key = false;
    const bool ran = service_.host_->with_vault([&](Vault& vault) {
        const MergeResult merged = vault.merge_package(
            package, key_ ? &*key_ : nullptr,
            use_ == SessionKey::member_passphrase ? Replacement::required : Replacement::optional, origin, false);
        switch (merged.code) {
            case MergeCode::done:
                // 1: this side holds lines the package lacks, and sends its own back.
                result = merged.local_changes ? SessionMerge::merged_has_more : SessionMerge::merged;
                // This records that the merge used this session's passphrase or held key, so the
                // key can be dropped below.
                merged_under_key = key_.has_value();
                break;
            case MergeCode::not_a_replacement:
                result = SessionMerge::unreadable;
                break;
            case MergeCode::wrong_times:
                result = SessionMerge::rejected_times;
                break;
            case MergeCode::too_large:
                too_large = true;
                result = SessionMerge::refused;
                break;
            default:
                result = SessionMerge::refused;
        }
    });
    // A vault that could not be opened counts as a refusal, and nothing is logged.
    if (!ran) {
        return SessionMerge::refused;
    }
    if (result == SessionMerge::rejected_times) {
        service_.log(member_, "session_rejected_lines", false);
        const std::lock_guard lock(service_.mutex_);
        // The rejection only marks the service changed. database_changes_ is not counted, because
        // nothing was merged.
        service_.mark_changed();
        return SessionMerge::rejected_times;
    }
    if (result == SessionMerge::refused || result == SessionMerge::unreadable) {
        // The package stays unmerged and nothing of this database changed; say why.
        log(member_, too_large ? "session_database_too_large" : "session_package_refused", true);
        // An unreadable package is logged like a refusal, but it falls through so that its result
        // still reaches the caller after the refresh.
        if (result == SessionMerge::refused) {
            return SessionMerge::refused;
        }
    }
    {
        const std::lock_guard lock(service_.mutex_);
        if (merged_under_key) {
            if (use_ != SessionKey::member_passphrase) {
                // The held passphrase key is consumed by a merge under it, except in a
                // member-passphrase session, whose key belongs to that member's entry.
                service_.held_passphrase_key_.reset();
            }
            key_.reset();  // later merges of this session use the vault's key
        }
        if (was_merged(result)) {
            ++service_.database_changes_;
        }
    }
    (void)service_.refresh_cluster();
    return result;
}

bool ServiceSessionControl::removed() {
    const std::lock_guard lock(service_.mutex_);
    return service_.phase_ == LanService::kPhaseRemoved;
}

bool ServiceSessionControl::removal_notice(const std::string& device_id, const std::string& payload) {
    const std::optional<tamrel_lan::RemovalRecord> record = tamrel_lan::RemovalRecord::from_text(payload);
    if (!record) {
        return false;
    }
    {
        // Only a member's notice that removes this device, made by the sender itself (or
        // relayed exactly as this roster already holds it).
        const std::lock_guard lock(service_.mutex_);
        // A notice is accepted only while this device is a member, and only when
        // check_removal_notice accepts the record against the current roster, the sender and this
        // device's hex id.
        if (service_.phase_ != LanService::kPhaseMember ||
            tamrel_lan::check_removal_notice(*record, service_.cluster_view_.roster, device_id,
                                             to_hex(service_.device_id_)) != tamrel_lan::RemovalNoticeCheck::accepted) {
            return false;
        }
    }
    VaultEditResult stored = VaultEditResult::locked_or_unreadable;
    // A notice that cannot be stored is refused, so the sender can deliver it again later.
    if (!service_.host_->with_vault(
            [&](Vault& vault) { stored = vault.store_entries({tamrel_lan::removal_entry(*record)}, {}); }) ||
        stored != VaultEditResult::done) {
        return false;
    }
    log(device_id, "removal_notice_received", false);
    (void)service_.refresh_cluster();
    const std::lock_guard lock(service_.mutex_);
    ++service_.database_changes_;
    service_.mark_changed();
    // The stored removal takes effect only through refresh_cluster. The phase is read after the
    // refresh, so true means this device now considers itself removed.
    return service_.phase_ == LanService::kPhaseRemoved;
}

void ServiceSessionControl::log(const std::string& device_id, const std::string& event, bool incident) {
    // Events are prefixed with the connection's address, followed by the member id once one is
    // known.
    service_.log(device_id.empty() ? endpoint_ : endpoint_ + ", member " + device_id, event, incident);
}

bool ServiceSessionControl::identified(const std::string& device_id) {
    // In an accepted session this frees the handshake slot. From here on the peer counts against
    // the per-member limit and no longer against the handshake limits.
    if (std::function<void()> run = std::exchange(on_identified_, nullptr)) {
        run();
    }
    if (!service_.admit_member_session(device_id)) {
        log(device_id, "session_member_limit", true);
        return false;
    }
    member_ = device_id;
    holds_member_slot_ = true;
    return true;
}

std::int64_t ServiceSessionControl::now() { return service_.wall_now(); }

// ---- One session ----

SessionResult LanService::run_database_session(const std::shared_ptr<TcpConnection>& connection, SessionRole role,
                                               const std::string& peer_id, const std::string& peer_key,
                                               std::function<void()> on_identified, const std::string& notice) {
    track_connection(connection.get());
    SessionIdentity identity;
    std::optional<tamrel_enc::Key> key;
    SessionKey use = SessionKey::cluster;
    {
        const std::lock_guard lock(mutex_);
        // The cluster PSK and salt are the defaults. A passphrase key chosen below replaces both
        // of them.
        identity.key.private_key = private_key_;
        identity.key.public_key = public_key_;
        identity.psk = cluster_view_.session_psk;
        identity.salt = cluster_view_.session_salt;
        identity.platform = config_.platform;
        identity.name = own_name_;
        // A device that is preparing to join always uses the join key. A member's entered
        // passphrase is used only when this side opens the session. Any other session falls back
        // to the held passphrase key, which may be empty.
        if (phase_ == kPhasePreparingToJoin) {
            key = join_key_;
            use = SessionKey::joining;
        } else if (const auto entry = member_passphrase_entries_.find(peer_id);
                   role == SessionRole::initiator && entry != member_passphrase_entries_.end()) {
            key = entry->second.key;
            use = SessionKey::member_passphrase;
        } else {
            key = held_passphrase_key_;
        }
    }
    if (key) {
        // Both sides must derive the same PSK from the passphrase key. The key's own salt is sent
        // instead of the cluster's.
        identity.psk = tamrel_lan::PassphraseKeys::derive(*key).passphrase;
        identity.salt = key->salt;
    }
    const std::string endpoint = connection->address();
    ServiceSessionControl control(*this, std::move(key), use, std::move(on_identified), endpoint);
    const SessionResult result = role == SessionRole::initiator
                                     ? open_session(*connection, identity, peer_key, control, config_.session,
                                                    notice.empty() ? std::nullopt : std::optional<std::string>(notice))
                                     : accept_session(*connection, identity, control, config_.session);
    untrack_connection(connection.get());

    // The lock is taken only after the session is over. The session itself runs without mutex_,
    // and every control call takes the lock for itself.
    std::unique_lock lock(mutex_);
    // A removal-notice session only clears its removed-device attempt. It books no sync and no
    // passphrase status.
    if (!notice.empty()) {
        finish_attempt(peer_id, true);
        if (result == SessionResult::notice_delivered) {
            add_log_item(make_log_item(endpoint + ", device " + peer_id, "removal_notice_sent", false));
        }
        return result;
    }
    const bool succeeded = result == SessionResult::synchronised || result == SessionResult::up_to_date;
    if (use == SessionKey::member_passphrase) {
        if (succeeded) {
            // The lock is released around refresh_cluster. Throughout this file refresh_cluster is
            // called without mutex_ held.
            lock.unlock();
            (void)refresh_cluster();
            lock.lock();
        }
        member_passphrase_status_[peer_id] = member_session_status(result);
        if (succeeded) {
            add_log_item(make_log_item(endpoint, "passphrase_adopted", false));
        }
        member_passphrase_entries_.erase(peer_id);  // the entries of other members wait for their own sessions
        mark_changed();
    }
    // Only initiated sessions were marked in_session by the planner. A responder has no attempt to
    // finish.
    if (role == SessionRole::initiator) {
        finish_attempt(peer_id, false);
    }
    if (succeeded) {
        // A responder has an empty peer_id, so only initiated sessions update last_sync.
        if (const auto heard = heard_.find(peer_id); heard != heard_.end()) {
            heard->second.last_sync = time_point_to_text(wall_now());
        }
        add_log_item(make_log_item(
            endpoint, result == SessionResult::synchronised ? "session_synchronized" : "session_up_to_date", false));
        mark_changed();
    }
    return result;
}

// ---- Planning ----

void LanService::finish_attempt(const std::string& id, bool notice) {
    if (notice) {
        if (const auto removed = removed_heard_.find(id); removed != removed_heard_.end()) {
            removed->second.in_session = false;
        }
    } else if (const auto heard = heard_.find(id); heard != heard_.end()) {
        heard->second.in_session = false;
    }
}

void LanService::schedule_sessions(bool beacon_requested) {
    std::vector<PlannedSession> planned;
    {
        const std::lock_guard lock(mutex_);
        // Sessions are planned only while the service runs as a member. Devices that are joining
        // or removed never initiate from here.
        if (phase_ != kPhaseMember || !running_) {
            return;
        }
        const std::int64_t now = monotonic_now();
        const std::string own = to_hex(device_id_);
        // heard_limit is compared with differences of monotonic_now, in nanoseconds.
        const std::int64_t heard_limit = kHeardIntervals * config_.beacon_interval_ms * kNanosecondsPerMillisecond;
        const ClusterView& view = cluster_view_;
        const auto gap_passed = [now](std::int64_t since, std::int64_t gap_ms) {
            return now - since >= gap_ms * kNanosecondsPerMillisecond;
        };

        // Members of this salt whose database differs. The one whose id sorts first opens the
        // session at once; the other waits until that one's digest stayed put for a while.
        expire_member_passphrases(now, heard_limit);
        const auto plan = [&](const std::string& id, MemberHeard& heard) {
            // Marking the attempt before the lock is dropped keeps the next scheduling pass from
            // planning the same peer twice.
            heard.in_session = true;
            heard.attempt_at = now;
            // device(id) is dereferenced without a check. The member-passphrase branch and the
            // cluster branch both call plan only after is_member(id) has passed.
            planned.push_back({id, view.roster.device(id)->key, heard.address, heard.session_port, {}});
        };
        for (auto& [id, heard] : heard_) {
            // Peers already in a session, or not heard for three beacon intervals, are skipped.
            if (heard.in_session || now - heard.heard_at > heard_limit) {
                continue;
            }
            if (heard.salt != view.session_salt) {
                // Another passphrase: only a session under the one the user entered for it.
                const auto entry = member_passphrase_entries_.find(id);
                // The entry's salt must match the one the peer beacons, and a retired salt is
                // never used, so an old passphrase cannot reopen a session.
                if (entry != member_passphrase_entries_.end() && entry->second.key.salt == heard.salt &&
                    !view.retired_salts.contains(heard.salt) && view.roster.is_member(id)) {
                    plan(id, heard);
                }
                continue;
            }
            // A digest equal to either of this database's digests counts as in sync. A requested
            // beacon forces a session regardless.
            const bool differs =
                (heard.digest != view.log_digest && heard.digest != view.log_id_digest) || beacon_requested;
            // Example: own id "0a…" and peer id "3f…" means this side opens at once, while the
            // peer waits until the digest it heard has stayed unchanged for session_gap_ms. A held
            // passphrase key always lets this side open.
            const bool my_turn = now - heard.digest_changed_at > config_.session_gap_ms * kNanosecondsPerMillisecond ||
                                 own < id || held_passphrase_key_.has_value();
            // retry_gap_ms spaces out attempts to the same member, whatever their outcome.
            if (differs && view.roster.is_member(id) && my_turn && gap_passed(heard.attempt_at, config_.retry_gap_ms)) {
                plan(id, heard);
            }
        }

        // Removed devices that still beacon under this salt learn of their removal.
        for (auto& [id, removed] : removed_heard_) {
            const auto removal = view.roster.removed.find(id);
            const tamrel_lan::DeviceRecord* record = view.roster.device(id);
            if (removed.in_session || now - removed.heard_at > heard_limit || removed.salt != view.session_salt ||
                (removed.attempt_at != 0 && !gap_passed(removed.attempt_at, config_.notice_gap_ms)) ||
                removal == view.roster.removed.end() || record == nullptr) {
                continue;
            }
            removed.in_session = true;
            removed.attempt_at = now;
            planned.push_back({id, record->key, removed.address, removed.session_port, removal->second.to_text()});
        }
    }
    for (PlannedSession& session : planned) {
        const std::string id = session.id;
        const bool notice = !session.notice.empty();
        // A task that cannot be spawned gives its in_session mark back at once. Otherwise the peer
        // would stay skipped until a later attempt cleared it.
        if (!spawn([this, session = std::move(session)] { run_planned_session(session); })) {
            const std::lock_guard lock(mutex_);
            finish_attempt(id, notice);
        }
    }
}

void LanService::expire_member_passphrases(std::int64_t now, std::int64_t heard_limit) {
    for (auto entry = member_passphrase_entries_.begin(); entry != member_passphrase_entries_.end();) {
        const auto& [member, held] = *entry;
        // An entry is young while it is no older than one heard_limit.
        const bool young = now - held.set_at <= heard_limit;
        const auto heard = heard_.find(member);
        // An entry is kept while its member is in a session, or beacons under the entry's salt and
        // was heard recently, or, heard or not, while the entry is still young. Any other entry
        // expires as "unreachable".
        const bool stays = heard == heard_.end()
                               ? young
                               : heard->second.in_session || (heard->second.salt == held.key.salt &&
                                                              (now - heard->second.heard_at <= heard_limit || young));
        if (stays) {
            ++entry;
            continue;
        }
        member_passphrase_status_[member] = "unreachable";
        entry = member_passphrase_entries_.erase(entry);
        mark_changed();
    }
}

void LanService::run_planned_session(const PlannedSession& planned) {
    const std::shared_ptr<TcpConnection> connection =
        connect_tcp(planned.address, planned.port, monotonic_now_ns() + config_.connect_ms * kNanosecondsPerMillisecond,
                    config_.allow_loopback ? Loopback::allowed : Loopback::refused, [this] {
                        const std::lock_guard lock(mutex_);
                        return stopping_;
                    });
    if (!connection) {
        // On a failed connection the attempt is finished here, because run_database_session will
        // not run.
        const std::lock_guard lock(mutex_);
        finish_attempt(planned.id, !planned.notice.empty());
        return;
    }
    (void)run_database_session(connection, SessionRole::initiator, planned.id, planned.key, {}, planned.notice);
}

// ---- Accepting sessions ----

void LanService::release_handshake(const std::string& address) {
    // Callers hold mutex_. The per-address entry is erased when it reaches zero, so
    // handshakes_per_address_ holds only addresses with handshakes in progress.
    --handshakes_in_progress_;
    const auto entry = handshakes_per_address_.find(address);
    if (entry != handshakes_per_address_.end() && --entry->second == 0) {
        handshakes_per_address_.erase(entry);
    }
}

void LanService::session_accept_loop() {
    const Loopback loopback = config_.allow_loopback ? Loopback::allowed : Loopback::refused;
    // The back-off delay grows through back_off after failed accepts, and it is reset by the first
    // accepted connection.
    std::int64_t delay_ms = 0;
    for (;;) {
        {
            const std::lock_guard lock(mutex_);
            // stopping_ is checked once per accept slice, so the loop ends within accept_slice_ms
            // of a stop.
            if (stopping_) {
                return;
            }
        }
        std::string refused;
        bool failed = false;
        std::shared_ptr<TcpConnection> connection =
            session_listener_.accept(static_cast<int>(config_.accept_slice_ms), loopback, &refused, &failed);
        if (!connection) {
            if (!refused.empty()) {
                log(refused, "bad_source_address", true);
            }
            // A failed accept is retried only while back_off allows it. Otherwise the loop ends.
            if (failed && !back_off(delay_ms)) {
                return;
            }
            continue;
        }
        delay_ms = 0;
        const std::string address = connection->peer_ip();
        {
            // Bounds on unidentified peers: in all, and per address (more for a member's).
            const std::lock_guard lock(mutex_);
            const std::int64_t now = monotonic_now();
            const std::int64_t heard_limit = kHeardIntervals * config_.beacon_interval_ms * kNanosecondsPerMillisecond;
            // An address counts as a member's when any peer heard under it within heard_limit
            // beacons from it. The comparison is strict, unlike the planner's.
            const bool member_address = std::any_of(heard_.begin(), heard_.end(), [&](const auto& heard) {
                return heard.second.address == address && now - heard.second.heard_at < heard_limit;
            });
            // heard_bonus raises only the total cap, not the per-address one. Example: with a
            // limit of 8, a bonus of 4 and 10 handshakes in progress, a recently heard address is
            // admitted and an unknown one is refused.
            const std::uint32_t limit = config_.handshake_limit + (member_address ? config_.heard_bonus : 0);
            const auto entry = handshakes_per_address_.find(address);
            const std::uint32_t from_address = entry == handshakes_per_address_.end() ? 0 : entry->second;
            if (handshakes_in_progress_ >= limit || from_address >= config_.address_handshake_limit) {
                add_log_item(make_log_item(connection->address(), "session_connection_limit", true));
                mark_changed();
                connection->close();
                continue;
            }
            ++handshakes_in_progress_;
            ++handshakes_per_address_[address];
        }
        // The slot is shared by the task and by the identified callback. Whichever runs first
        // releases the counts, and the last owner releases them if nothing ran.
        auto slot = std::make_shared<HandshakeSlot>();
        slot->release = [this, address] {
            const std::lock_guard lock(mutex_);
            release_handshake(address);
        };
        const std::string endpoint = connection->address();
        if (!spawn([this, connection, slot] {
                (void)run_database_session(connection, SessionRole::responder, {}, {}, [slot] { slot->run(); }, {});
                // This releases the slot for a session that ended before the peer was identified.
                slot->run();
            })) {
            log(endpoint, "session_no_thread", false);
        }
    }
}

bool LanService::admit_member_session(const std::string& member) {
    const std::lock_guard lock(mutex_);
    // operator[] inserts a zero count for a new member, so a refusal with a count of 0, when the
    // limit is 0, erases that entry again.
    std::uint32_t& count = member_sessions_[member];
    if (count < config_.member_session_limit) {
        ++count;
        return true;
    }
    if (count == 0) {
        member_sessions_.erase(member);
    }
    return false;
}

void LanService::release_member_session(const std::string& member) {
    const std::lock_guard lock(mutex_);
    // The count is erased at zero, so member_sessions_ lists only members with sessions open.
    if (const auto entry = member_sessions_.find(member); entry != member_sessions_.end() && --entry->second == 0) {
        member_sessions_.erase(entry);
    }
}

}  // namespace tamrelsafe::lan
