// The service's reading of its cluster from the vault: the phase of this device, what changed
// in the roster since it last looked, the secrets and digests in use, and the beacon tags.

#include "lan/cluster_view.hpp"

#include <sodium.h>

#include <algorithm>
#include <chrono>

#include "base64.hpp"
#include "keys.hpp"
#include "time_value.hpp"
#include "lan/device_names.hpp"
#include "lan/lan_service.hpp"
#include "lan/protocol/beacons.hpp"
#include "lan/protocol/key_schedule.hpp"
#include "vault/display_texts.hpp"
#include "vault/lan_state.hpp"
#include "vault/vault.hpp"

namespace tamrelsafe::lan {

namespace {

constexpr const char* kDatabaseLocked = "The database is locked.";
constexpr std::int64_t kOlderSecretDays = 30;
// Nanoseconds in a day, since a TimePoint counts nanoseconds (it is divided by 10^9 for seconds
// below).
constexpr std::int64_t kDayNs = 86400LL * 1000000000LL;

// What the vault step of a refresh leaves for the service.
struct Refresh {
    // Stays empty when the vault yields no LAN state; read_cluster then stops and refresh_cluster
    // reports the database as locked.
    std::optional<LanState> state;
    std::optional<tamrel_lan::PassphraseKeys> passphrase_keys;
    std::string salt;
    ClusterView view;
    std::int32_t phase = LanService::kPhaseEnabled;
    std::vector<RosterChange> changes;
};

// The phase the roster and this device's state give, keeping the state in step: a roster
// that names this device ends a pending one; a device in no cluster gets its lone secret.
std::int32_t decide_phase(Vault& vault, Refresh& refresh, const std::string& own_id) {
    // read_cluster calls this only after checking that the state is present.
    LanState& state = *refresh.state;
    tamrel_lan::Roster& roster = refresh.view.roster;
    // Removal is checked first, so a device both removed and listed gets the removed phase.
    if (roster.is_removed(own_id)) {
        return LanService::kPhaseRemoved;
    }
    if (roster.is_member(own_id)) {
        // Once the roster itself names this device, the pending roster and listener are dropped;
        // the state is saved only if there was something to drop.
        if (!state.pending_roster.empty()) {
            state.pending_roster.clear();
            state.pending_listener.clear();
            (void)vault.save_lan_state(state);
        }
        return LanService::kPhaseMember;
    }
    if (!state.pending_roster.empty()) {
        // A pending roster that fails to parse or does not name this device is ignored, and the
        // roster phases below decide.
        if (std::optional<tamrel_lan::Roster> pending = tamrel_lan::Roster::parse(state.pending_roster.view());
            pending && pending->is_member(own_id)) {
            // The view's roster is replaced by the pending one, so read_cluster skips the roster
            // comparison and forgets the seen record.
            roster = std::move(*pending);
            refresh.view.adopted_pending_roster = true;
            return LanService::kPhaseMember;
        }
    }
    if (roster.has_members()) {
        return LanService::kPhaseStranger;
    }
    // A device in no cluster gets one random lone secret, made and saved the first time only.
    if (!state.lone_secret) {
        tamrel_lan::Secret secret(kLoneSecretBytes);
        randombytes_buf(secret.bytes(), secret.size());
        state.lone_secret = std::move(secret);
        (void)vault.save_lan_state(state);
    }
    return LanService::kPhaseEnabled;
}

void forget_roster_seen(Vault& vault, LanState& state) {
    // Saves only when a seen record existed, so repeated refreshes write nothing.
    if (state.roster_seen) {
        state.roster_seen = false;
        state.roster_seen_members.clear();
        state.roster_seen_removed.clear();
        (void)vault.save_lan_state(state);
    }
}

// Members and removals against the "roster seen" record; the first look records silently.
void compare_roster(Vault& vault, Refresh& refresh, const std::string& own_id) {
    LanState& state = *refresh.state;
    const tamrel_lan::Roster& roster = refresh.view.roster;
    std::map<std::string, std::string> members;
    for (const tamrel_lan::DeviceRecord& record : roster.devices()) {
        members.emplace(record.id, record.name);
    }
    std::set<std::string> removed;
    // Only removed ids that still have a device record are counted.
    for (const auto& [id, record] : roster.removed) {
        if (roster.device(id) != nullptr) {
            removed.insert(id);
        }
    }
    if (state.roster_seen) {
        for (const auto& [id, name] : members) {
            // Every id in `members` came from devices(), so its record is present.
            const tamrel_lan::DeviceRecord& record = *roster.device(id);
            const auto old = state.roster_seen_members.find(id);
            // A member not seen before, other than this device, is reported as added and marked as
            // an incident.
            if (old == state.roster_seen_members.end() && id != own_id) {
                refresh.changes.push_back(
                    {quote_name(name) + " was added" + by_clause(roster, record.added_by, own_id) + " on " +
                         format_local_date(record.added_at) + ", in a change merged from elsewhere.",
                     "roster_member_added", quote_name(name) + " " + id, true});
            } else if (old != state.roster_seen_members.end() && old->second != name) {
                // The rename sentence uses the name last seen, so it reads old name then new.
                refresh.changes.push_back({quote_name(old->second) + " was renamed " + quote_name(name) +
                                               by_clause(roster, record.renamed_by, own_id) + ".",
                                           "roster_member_renamed", quote_name(name) + " " + id, false});
            }
        }
        for (const std::string& id : removed) {
            if (!state.roster_seen_removed.contains(id)) {
                const std::string label = device_label(roster, id);
                refresh.changes.push_back({label + " was removed" +
                                               by_clause(roster, roster.removed.find(id)->second.removed_by, own_id) +
                                               ".",
                                           "roster_member_removed", label + " " + id, false});
            }
        }
        // When nothing differs, the seen record is not saved again.
        if (state.roster_seen_members == members && state.roster_seen_removed == removed) {
            return;
        }
    }
    // Reached on the first look, when no changes were reported, and after any difference, which
    // overwrites the record.
    state.roster_seen = true;
    state.roster_seen_members = std::move(members);
    state.roster_seen_removed = std::move(removed);
    (void)vault.save_lan_state(state);
}

// The newest secret in use, noted in "secret seen"; the one before it is kept for 30 days
// after this device first noted the newest.
void take_secrets(Vault& vault, Refresh& refresh, const std::string& own_id, TimePoint now) {
    LanState& state = *refresh.state;
    const tamrel_lan::Roster& roster = refresh.view.roster;
    const std::optional<tamrel_lan::SecretRecord> current = roster.current_secret();
    if (!current) {
        return;
    }
    refresh.view.cluster_secret = current->secret;
    const std::string now_text = time_point_to_text(now);
    // The newest secret is identified by its epoch together with its id.
    if (current->epoch != state.secret_seen_epoch || current->id != state.secret_seen_r) {
        // On the first noting, or for a secret this device set, no change is reported.
        if (!state.secret_seen_r.empty() && current->set_by != own_id) {
            const std::string label = device_label(roster, current->set_by);
            refresh.changes.push_back(
                {"A new cluster secret was set by " + label + " on " + format_local_date(current->set_at) + ".",
                 "roster_secret_changed", label + " " + current->set_by, false});
        }
        // On first noting, the earlier of its set time and now is used, so a secret set long ago
        // starts the 30 days at once; later changes count from now.
        state.secret_seen_at = state.secret_seen_r.empty() ? std::min(current->set_at, now_text) : now_text;
        state.secret_seen_epoch = current->epoch;
        state.secret_seen_r = current->id;
        (void)vault.save_lan_state(state);
    }
    // The older secret is kept only while the newest was noted under 30 days ago: noted 10 days
    // ago passes, 40 days ago returns. Times are compared as text.
    if (state.secret_seen_at < time_point_to_text(now - kOlderSecretDays * kDayNs) || roster.secrets.size() < 2) {
        return;
    }
    // Entries from index 1 on are searched for the epoch just before the current one; at most one
    // is taken, and epoch 0 has none.
    for (std::size_t index = 1; index < roster.secrets.size(); ++index) {
        if (current->epoch > 0 && roster.secrets[index].epoch == current->epoch - 1) {
            refresh.view.older_secrets.push_back(roster.secrets[index].secret);
            return;
        }
    }
}

void take_digests(Vault& vault, ClusterView& view) {
    if (!view.cluster_secret) {
        return;
    }
    // Older digests are pushed in the order of older_secrets, so index n matches older secret n.
    const tamrel_lan::ClusterKeys keys = tamrel_lan::ClusterKeys::derive(view.cluster_secret->view());
    view.log_digest = vault.log_digest(keys.digest.view());
    view.log_id_digest = vault.log_id_digest(keys.digest.view());
    for (const tamrel_lan::Secret& older : view.older_secrets) {
        view.older_digests.push_back(vault.log_digest(tamrel_lan::ClusterKeys::derive(older.view()).digest.view()));
    }
}

// The vault step: everything read, compared and stored on the UI thread.
void read_cluster(Vault& vault, Refresh& refresh, const std::string& own_id, TimePoint now) {
    // The roster is read even when no LAN state follows.
    refresh.view.roster = vault.roster();
    refresh.state = vault.lan_state();
    if (!refresh.state) {
        return;
    }
    refresh.salt = vault.current_salt();
    refresh.passphrase_keys = vault.lan_passphrase_keys();
    refresh.view.retired_salts = vault.retired_salts();
    refresh.phase = decide_phase(vault, refresh, own_id);
    // An adopted pending roster is not compared, and the seen record is forgotten, so the next
    // real roster is recorded silently.
    if (refresh.phase == LanService::kPhaseMember && !refresh.view.adopted_pending_roster) {
        compare_roster(vault, refresh, own_id);
    } else {
        forget_roster_seen(vault, *refresh.state);
    }
    if (refresh.phase == LanService::kPhaseMember) {
        take_secrets(vault, refresh, own_id, now);
    } else if (refresh.phase == LanService::kPhaseEnabled && refresh.state->lone_secret) {
        refresh.view.cluster_secret = *refresh.state->lone_secret;
    }
    take_digests(vault, refresh.view);
}

}  // namespace

bool LanService::refresh_cluster() {
    std::string own_id;
    std::optional<tamrel_enc::Key> held_key;
    {
        // The values are copied under the lock, so the vault step below runs without holding
        // mutex_.
        const std::lock_guard lock(mutex_);
        own_id = to_hex(device_id_);
        held_key = held_passphrase_key_;
    }
    Refresh refresh;
    const TimePoint now = wall_now();
    const bool ran = host_->with_vault([&](Vault& vault) { read_cluster(vault, refresh, own_id, now); });
    // The refresh fails when with_vault did not run, the state was missing or no passphrase keys
    // were given.
    if (!ran || !refresh.state || !refresh.passphrase_keys) {
        const std::lock_guard lock(mutex_);
        service_text_ = kDatabaseLocked;
        return false;
    }
    // A held passphrase key takes precedence over the vault's keys, and its own salt goes with it.
    if (held_key) {
        refresh.view.session_psk = tamrel_lan::PassphraseKeys::derive(*held_key).passphrase;
        refresh.view.session_salt = held_key->salt;
    } else {
        refresh.view.session_psk = std::move(refresh.passphrase_keys->passphrase);
        refresh.view.session_salt = refresh.salt;
    }

    const std::lock_guard lock(mutex_);
    // The removal is logged only on the change into the removed phase, not on every refresh.
    if (refresh.phase == kPhaseRemoved && phase_ != kPhaseRemoved) {
        add_log_item(make_log_item("", "removed_from_cluster", false));
    }
    for (RosterChange& change : refresh.changes) {
        roster_changes_.push_back(change.text);
        add_log_item(make_log_item(change.peer, change.event, change.incident));
    }
    for (const tamrel_lan::IgnoredLine& line : refresh.view.roster.ignored) {
        // Each ignored record, keyed by entry name and line id, is logged once across refreshes.
        if (reported_invalid_records_.insert(line.entry_name + " " + line.line_id).second) {
            add_log_item(make_log_item(line.entry_name + ": " + line.reason, "roster_invalid_record", false));
        }
    }
    cluster_view_ = std::move(refresh.view);
    phase_ = refresh.phase;
    // Nanoseconds become whole seconds, with times before zero clamped to 0.
    rebuild_epoch_keys(static_cast<std::uint64_t>(std::max<TimePoint>(now, 0) / 1000000000));
    mark_changed();
    return true;
}

void LanService::rebuild_epoch_keys(std::uint64_t now_seconds) {
    ClusterView& view = cluster_view_;
    std::vector<tamrel_lan::ClusterKeys> keys;
    if (view.cluster_secret) {
        keys.push_back(tamrel_lan::ClusterKeys::derive(view.cluster_secret->view()));
    }
    for (const tamrel_lan::Secret& older : view.older_secrets) {
        keys.push_back(tamrel_lan::ClusterKeys::derive(older.view()));
    }
    std::vector<const tamrel_lan::ClusterKeys*> secrets;
    for (const tamrel_lan::ClusterKeys& key : keys) {
        // The pointers point into `keys`, which stays unchanged until rebuild returns; the current
        // secret comes first when present.
        secrets.push_back(&key);
    }
    // The other members, and the removed devices, which know only the older secrets.
    const std::string own_id = to_hex(device_id_);
    std::vector<std::string> senders;
    for (const auto& [id, record] : view.roster.device_records) {
        // This device is excluded, and each sender's id is derived from its record's key.
        if (id != own_id) {
            senders.push_back(tamrel_lan::device_id(record.key));
        }
    }
    view.tags.rebuild(senders, secrets, now_seconds);
}

}  // namespace tamrelsafe::lan
