// Test devices of one cluster: key pairs with their ids, and the records that make a roster,
// written into a vault's database and this device's ".lan" state, or a headless host's.
#pragma once

#include <string>
#include <vector>

#include "base64.hpp"
#include "headless_host.hpp"
#include "time_value.hpp"
#include "lan/protocol/cluster_records.hpp"
#include "lan/protocol/key_schedule.hpp"
#include "vault/lan_state.hpp"

namespace tamrelsafe::lan::testing {

struct TestDevice {
    tamrel_lan::DeviceKey key;
    std::string name;
    std::string id;  // device id text

    explicit TestDevice(std::string device_name) : key(tamrel_lan::new_device_key()), name(std::move(device_name)) {
        id = to_hex(tamrel_lan::device_id(key.public_key));
    }
    [[nodiscard]] tamrel_lan::DeviceRecord record(const std::string& added_by) const {
        return tamrel_lan::DeviceRecord::make(key.public_key, name, 1, "", added_by, time_point_now());
    }
};

// Stores the entries in the host's database in one edit.
inline bool store(HeadlessHost& host, const std::vector<tamrel_data::DataEntry>& entries) {
    VaultEditResult result = VaultEditResult::locked_or_unreadable;
    return host.with_vault([&](Vault& vault) { result = vault.store_entries({}, entries); }) &&
           result == VaultEditResult::done;
}

// The devices' records, all added by the first, and a cluster secret of epoch 1 set by it.
// Made once and stored in every member's database, the records are the same everywhere.
inline std::vector<tamrel_data::DataEntry> roster_entries(const std::vector<const TestDevice*>& devices,
                                                          const tamrel_lan::SecretRecord& secret) {
    std::vector<tamrel_data::DataEntry> entries;
    for (const TestDevice* device : devices) {
        entries.push_back(tamrel_lan::device_entry(device->record(devices.front()->id)));
    }
    entries.push_back(tamrel_lan::secret_entry(secret));
    return entries;
}

inline bool seed_roster(Vault& vault, const std::vector<const TestDevice*>& devices,
                        const tamrel_lan::SecretRecord& secret) {
    return vault.store_entries({}, roster_entries(devices, secret)) == VaultEditResult::done;
}
inline bool seed_roster(HeadlessHost& host, const std::vector<const TestDevice*>& devices,
                        const tamrel_lan::SecretRecord& secret) {
    bool stored = false;
    return host.with_vault([&](Vault& vault) { stored = seed_roster(vault, devices, secret); }) && stored;
}

// This device's state: its key, enabled.
inline bool seed_state(Vault& vault, const TestDevice& self) {
    LanState state;
    state.device_key.private_key = self.key.private_key;
    state.device_key.public_key = self.key.public_key;
    state.enabled = true;
    return vault.save_lan_state(state);
}
inline bool seed_state(HeadlessHost& host, const TestDevice& self) {
    bool saved = false;
    return host.with_vault([&](Vault& vault) { saved = seed_state(vault, self); }) && saved;
}

// A device of no cluster yet: a new key, and `secret` as the secret it is alone with, which its
// first Welcome makes the cluster's first secret.
inline bool seed_lone_secret(Vault& vault, const tamrel_lan::Secret& secret) {
    LanState state;
    state.device_key = tamrel_lan::new_device_key();
    state.enabled = true;
    state.lone_secret = secret;
    return vault.save_lan_state(state);
}
inline bool seed_lone_secret(HeadlessHost& host, const tamrel_lan::Secret& secret) {
    bool saved = false;
    return host.with_vault([&](Vault& vault) { saved = seed_lone_secret(vault, secret); }) && saved;
}

}  // namespace tamrelsafe::lan::testing
