// The local network's records and event log as the vault serves them.

#include <algorithm>
#include <stdexcept>

#include "base64.hpp"
#include "time_value.hpp"
#include "passkey/passkey_store.hpp"
#include "vault/lan_log.hpp"
#include "vault/state_files.hpp"
#include "vault/vault.hpp"

namespace tamrelsafe {

bool roster_has_secret(const tamrel_lan::Roster& roster, const tamrel_lan::SecretRecord& record) {
    const std::optional<tamrel_lan::SecretRecord> current = roster.current_secret();
    return current && current->epoch == record.epoch && current->id == record.id &&
           current->secret.equals(record.secret.view());
}

tamrel_lan::Roster Vault::roster() const { return tamrel_lan::Roster::load(database_); }

std::string Vault::cached_log_digest(char kind, std::string_view key,
                                     std::string (*compute)(std::string_view, const tamrel_data::Database&)) const {
    std::string name(1, kind);
    name += tamrel_lan::keyed_hash(32, {}, key);
    if (const auto cached = log_digest_cache_.find(name); cached != log_digest_cache_.end()) {
        return cached->second;
    }
    std::string digest = compute(key, database_);
    log_digest_cache_.emplace(std::move(name), digest);
    return digest;
}

std::string Vault::log_digest(std::string_view key) const {
    return cached_log_digest('c', key, &tamrel_lan::log_digest);
}

std::string Vault::log_id_digest(std::string_view key) const {
    return cached_log_digest('i', key, &tamrel_lan::log_id_digest);
}

std::optional<tamrel_lan::PassphraseKeys> Vault::lan_passphrase_keys() const {
    if (!key_) {
        return std::nullopt;
    }
    return tamrel_lan::PassphraseKeys::derive(*key_);
}

std::map<std::string, std::vector<tamrel_autofill::Use>> Vault::autofill_uses() const {
    return tamrel_autofill::read_uses(database_);
}

std::vector<tamrel_passkey::Passkey> Vault::passkeys() const { return tamrel_passkey::list_passkeys_public(database_); }

std::optional<LanLogLocation> Vault::lan_log_location() const {
    if (!key_) {
        return std::nullopt;
    }
    const tamrel_lan::PassphraseKeys keys = tamrel_lan::PassphraseKeys::derive(*key_);
    return LanLogLocation{sidecar_path(database_path_, kLanLogSuffix), tamrel_lan::Secret(keys.log.view())};
}

bool Vault::append_lan_log(const std::vector<lan::LogItem>& items) {
    if (!key_) {
        return false;
    }
    const tamrel_lan::PassphraseKeys keys = tamrel_lan::PassphraseKeys::derive(*key_);
    try {
        return lan::append_log_file(sidecar_path(database_path_, kLanLogSuffix), keys.log.view(), items,
                                    lan::LogLimits{});
    } catch (const std::exception&) {
        return false;  // the atomic writer's error: the log goes on without these items
    }
}

bool Vault::log_event(const std::string& event, const std::string& peer) {
    return append_lan_log({lan::LogItem{time_point_to_text(time_point_now()), event, peer, true, 1}});
}

RemovalStatus Vault::apply_roster_removal(const std::vector<std::string>& ids, const std::string& remover) {
    if (!key_) {
        return RemovalStatus::failed;
    }
    const tamrel_lan::Roster before = roster();
    std::vector<std::string> kept;
    for (const std::string& id : ids) {
        if (before.is_member(id) && std::find(kept.begin(), kept.end(), id) == kept.end()) {
            kept.push_back(id);
        }
    }
    if (kept.empty()) {
        return RemovalStatus::nothing_to_remove;
    }
    const TimePoint now = time_point_now();
    std::vector<tamrel_data::DataEntry> entries;
    for (const std::string& id : kept) {
        entries.push_back(tamrel_lan::removal_entry(tamrel_lan::RemovalRecord::make(id, remover, now)));
    }
    std::optional<tamrel_lan::SecretRecord> secret;
    if (kept.size() != 1 || kept.front() != remover) {
        try {
            secret = tamrel_lan::SecretRecord::generate(before.next_epoch(), remover, now);
        } catch (const std::overflow_error&) {
            return RemovalStatus::last_epoch;
        }
        entries.push_back(tamrel_lan::secret_entry(*secret));
    }
    const VaultEditResult result = commit_entries(entries, {});
    for (tamrel_data::DataEntry& entry : entries) {
        tamrel_data::wipe(entry);
    }
    if (result != VaultEditResult::done) {
        return RemovalStatus::failed;
    }
    const tamrel_lan::Roster after = roster();
    for (const std::string& id : kept) {
        if (!after.is_removed(id)) {
            return RemovalStatus::failed;
        }
    }
    return secret && !roster_has_secret(after, *secret) ? RemovalStatus::secret_not_current : RemovalStatus::removed;
}

VaultEditResult Vault::set_lan_online_device(const std::string& online_device) {
    const std::optional<LanState> state = lan_state();
    if (!state) {
        return VaultEditResult::done;
    }
    const std::string own_id = to_hex(tamrel_lan::device_id(state->device_key.public_key));
    const tamrel_lan::Roster current = roster();
    const tamrel_lan::DeviceRecord* record = current.device(own_id);
    if (!current.is_member(own_id) || record == nullptr || record->online_device == online_device) {
        return VaultEditResult::done;
    }
    tamrel_lan::DeviceRecord changed = *record;
    changed.online_device = online_device;
    return commit_entries({}, {tamrel_lan::device_entry(changed)});
}

}  // namespace tamrelsafe
