// The service's reading of its cluster from the vault: the phase of this device.

#include <sodium.h>

#include "base64.hpp"
#include "lan/lan_service.hpp"
#include "lan/protocol/roster.hpp"
#include "vault/lan_state.hpp"
#include "vault/vault.hpp"

namespace tamrelsafe::lan {
namespace {

constexpr const char* kDatabaseLocked = "The database is locked.";

// The phase the vault's roster and this device's state give, keeping the state in step:
// a roster that names this device ends a pending one; a device in no cluster gets its lone
// secret. Runs on the UI thread.
std::int32_t decide_phase(Vault& vault, LanState& state, const std::string& own_id) {
    const tamrel_lan::Roster roster = vault.roster();
    if (roster.is_removed(own_id)) {
        return LanService::kPhaseRemoved;
    }
    if (roster.is_member(own_id)) {
        if (!state.pending_roster.empty()) {
            state.pending_roster.clear();
            state.pending_listener.clear();
            (void)vault.save_lan_state(state);
        }
        return LanService::kPhaseMember;
    }
    if (!state.pending_roster.empty()) {
        const std::optional<tamrel_lan::Roster> pending = tamrel_lan::Roster::parse(state.pending_roster);
        if (pending && pending->is_member(own_id)) {
            return LanService::kPhaseMember;
        }
    }
    if (roster.has_devices()) {
        return LanService::kPhaseStranger;
    }
    if (!state.lone_secret) {
        tamrel_lan::Secret secret(kLoneSecretBytes);
        randombytes_buf(secret.bytes(), secret.size());
        state.lone_secret = std::move(secret);
        (void)vault.save_lan_state(state);
    }
    return LanService::kPhaseEnabled;
}

}  // namespace

bool LanService::refresh_cluster() {
    std::string own_id;
    {
        const std::lock_guard lock(mutex_);
        own_id = to_hex(device_id_);
    }
    std::optional<std::int32_t> phase;
    const bool ran = host_->with_vault([&](Vault& vault) {
        std::optional<LanState> state = vault.lan_state();
        if (!state || !vault.lan_passphrase_keys()) {
            return;
        }
        phase = decide_phase(vault, *state, own_id);
    });
    const std::lock_guard lock(mutex_);
    if (!ran || !phase) {
        service_text_ = kDatabaseLocked;
        return false;
    }
    if (*phase == kPhaseRemoved && phase_ != kPhaseRemoved) {
        add_log_item(make_log_item("", "removed_from_cluster", false));
    }
    phase_ = *phase;
    mark_changed();
    return true;
}

}  // namespace tamrelsafe::lan
