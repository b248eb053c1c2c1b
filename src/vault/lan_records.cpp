// The local network's records and event log as the vault serves them.

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "base64.hpp"
#include "time_value.hpp"
#include "passkey/passkey_store.hpp"
#include "vault/lan_log.hpp"
#include "vault/state_files.hpp"
#include "vault/vault.hpp"

namespace tamrelsafe {

// True only when the roster's current secret has the record's epoch, id and secret bytes;
// apply_roster_removal uses it after a commit to tell whether the secret it wrote is the one the
// reloaded roster now counts as current.
bool roster_has_secret(const tamrel_lan::Roster& roster, const tamrel_lan::SecretRecord& record) {
    const std::optional<tamrel_lan::SecretRecord> current = roster.current_secret();
    return current && current->epoch == record.epoch && current->id == record.id &&
           current->secret.equals(record.secret.view());
}

// Loaded from the database on each call, so a roster taken before a commit does not see it;
// apply_roster_removal takes one before and one after.
tamrel_lan::Roster Vault::roster() const { return tamrel_lan::Roster::load(database_); }

// A line is known again by its id and time: its change never changes once made. Lines without
// an id or with an unreadable time are never taken as known.
std::uint64_t Vault::line_mark(const tamrel_data::LogLine& line) const {
    constexpr std::size_t kLongestId = 64;  // ids are 32 characters; a longer one is never known again
    // Zero means "no mark": cached_log_digest never counts a line with mark zero as known, so such
    // a line ends the matched prefix.
    if (line.id.empty() || line.id.size() > kLongestId || line.time_unreadable) {
        return 0;
    }
    // The hashed input is the id bytes followed directly by the time's 8 bytes in host order; a
    // 32-character id hashes 40 bytes, and the rest of the buffer is not read.
    std::array<unsigned char, kLongestId + sizeof(std::uint64_t)> input{};
    std::memcpy(input.data(), line.id.data(), line.id.size());
    const auto time = static_cast<std::uint64_t>(line.time);
    std::memcpy(input.data() + line.id.size(), &time, sizeof time);
    std::uint64_t mark = 0;
    // A 64-bit keyed hash under line_mark_key_, so a mark can only be compared with marks made
    // under the same random key.
    crypto_shorthash(reinterpret_cast<unsigned char*>(&mark), input.data(), line.id.size() + sizeof time,
                     line_mark_key_.data());
    return mark;
}

// Each kind and key gets its own progress entry, named 'c' or 'i' followed by a 32-length hash of
// the key.
std::string Vault::cached_log_digest(tamrel_lan::LogDigestKind kind, std::string_view key) const {
    std::string name(1, kind == tamrel_lan::LogDigestKind::content ? 'c' : 'i');
    name += tamrel_lan::keyed_hash(32, {}, key);
    // The mark key is drawn while the cache holds no progress, before any mark is stored in it, so
    // every stored mark was made under the current key.
    if (log_digest_cache_.empty()) {
        randombytes_buf(line_mark_key_.data(), line_mark_key_.size());
    }
    LogDigestProgress& progress = log_digest_cache_[name];
    if (!progress.digest.empty()) {
        return progress.digest;
    }
    // states[0] is the fresh state; states[k] is the state after k * kDigestStride lines, pushed
    // in the loop below.
    if (progress.states.empty()) {
        progress.states.emplace_back(kind, key);
    }
    // The lines still in place since the last digest.
    const std::vector<tamrel_data::LogLine>& log = database_.log;
    std::size_t known = 0;
    const std::size_t comparable = std::min(log.size(), progress.marks.size());
    // Counts the leading lines whose id and time still hash to the stored marks; the first
    // changed, removed or unmarked line stops the count.
    while (known < comparable && progress.marks[known] != 0 && line_mark(log[known]) == progress.marks[known]) {
        ++known;
    }
    // Keeps only checkpoints inside the matched prefix: with a stride of 100 and 250 known lines,
    // the states after 0, 100 and 200 lines stay, marks shrink to 200, and lines from 200 on are
    // added again. With nothing known only the fresh state stays.
    const std::size_t kept_states = std::min(known / kDigestStride + 1, progress.states.size());
    progress.states.resize(kept_states, progress.states.front());
    progress.marks.resize((kept_states - 1) * kDigestStride);
    tamrel_lan::LogDigestState state = progress.states.back();
    for (std::size_t index = progress.marks.size(); index < log.size(); ++index) {
        state.add(log[index]);
        progress.marks.push_back(line_mark(log[index]));
        if (progress.marks.size() % kDigestStride == 0) {
            progress.states.push_back(state);
        }
    }
    progress.digest = state.digest();
    return progress.digest;
}

std::string Vault::log_digest(std::string_view key) const {
    return cached_log_digest(tamrel_lan::LogDigestKind::content, key);
}

std::string Vault::log_id_digest(std::string_view key) const {
    return cached_log_digest(tamrel_lan::LogDigestKind::ids, key);
}

// Nothing while locked; the keys are derived from the vault key again on each call.
std::optional<tamrel_lan::PassphraseKeys> Vault::lan_passphrase_keys() const {
    if (!key_) {
        return std::nullopt;
    }
    return tamrel_lan::PassphraseKeys::derive(*key_);
}

std::map<std::string, std::vector<tamrel_autofill::Use>> Vault::autofill_uses() const {
    return use_reader_.read(database_);
}

std::vector<tamrel_passkey::Passkey> Vault::passkeys() const { return tamrel_passkey::list_passkeys_public(database_); }

std::optional<LanLogLocation> Vault::lan_log_location() const {
    if (!key_) {
        return std::nullopt;
    }
    const tamrel_lan::PassphraseKeys keys = tamrel_lan::PassphraseKeys::derive(*key_);
    // The log key is copied into a Secret for the caller, with the path next to the database under
    // the log suffix.
    return LanLogLocation{sidecar_path(database_path_, kLanLogSuffix), tamrel_lan::Secret(keys.log.view())};
}

// False while locked, or when the append reports failure or throws.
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
    // Events logged here are always marked as incidents, with a count of 1 and the current time as
    // text.
    return append_lan_log({lan::LogItem{time_point_to_text(time_point_now()), event, peer, true, 1}});
}

RemovalStatus Vault::apply_roster_removal(const std::vector<std::string>& ids, const std::string& remover) {
    if (!key_) {
        return RemovalStatus::failed;
    }
    const tamrel_lan::Roster before = roster();
    std::vector<std::string> kept;
    for (const std::string& id : ids) {
        // Only current members are kept, each once, so repeated or unknown ids add no records.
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
    // A new secret is generated except when the only id removed is the remover's own: removing {A}
    // by A writes no secret, removing {A, B} by A writes one.
    if (kept.size() != 1 || kept.front() != remover) {
        try {
            secret = tamrel_lan::SecretRecord::generate(before.next_epoch(), remover, now);
        } catch (const std::overflow_error&) {
            return RemovalStatus::last_epoch;
        }
        entries.push_back(tamrel_lan::secret_entry(*secret));
    }
    const VaultEditResult result = commit_entries(entries, {});
    // The entries carry the new secret, so they are wiped whether or not the commit succeeded.
    for (tamrel_data::DataEntry& entry : entries) {
        tamrel_data::wipe(entry);
    }
    if (result != VaultEditResult::done) {
        return RemovalStatus::failed;
    }
    const tamrel_lan::Roster after = roster();
    // The reloaded roster must show every kept id as removed, or the removal counts as failed.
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
    // No change is written when there is no LAN state, this device is no member or has no record,
    // or the value already matches; each of these reports done.
    if (!current.is_member(own_id) || record == nullptr || record->online_device == online_device) {
        return VaultEditResult::done;
    }
    tamrel_lan::DeviceRecord changed = *record;
    changed.online_device = online_device;
    return commit_entries({}, {tamrel_lan::device_entry(changed)});
}

}  // namespace tamrelsafe
