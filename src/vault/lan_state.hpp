#pragma once
// The local network service's state between runs, stored in the ".lan" state file through
// Vault::save_lan_state and Vault::lan_state. The service owns the meaning of every member;
// the vault only stores it. The private key, the lone secret and the pending roster (which holds
// the cluster's secrets) wipe themselves.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lan/protocol/key_schedule.hpp"
#include "lan/protocol/secret.hpp"

namespace tamrelsafe {

inline constexpr std::size_t kLoneSecretBytes = 32;

struct LanState {
    tamrel_lan::DeviceKey device_key;  // the public key is recomputed when read
    bool enabled = false;
    std::optional<tamrel_lan::Secret> lone_secret;  // 32 bytes
    tamrel_lan::Secret pending_roster;  // the roster JSON text of a Welcome, until the vault's roster names this device
    std::string pending_listener;
    std::map<std::string, std::string> handshake_times;
    std::vector<std::string> failed_challenges;
    std::vector<std::int64_t> failed_challenge_boot_times;  // one per failed challenge
    std::uint32_t secret_seen_epoch = 0;
    std::string secret_seen_r;
    std::string secret_seen_at;
    bool lockout = false;
    std::string lockout_summary;
    bool roster_seen = false;
    std::map<std::string, std::string> roster_seen_members;
    std::set<std::string> roster_seen_removed;
    std::string alerts_seen_until;
    // The next start makes a new device key: set before a join's Ack, when the listener may record
    // this device under its key, and cleared once the join is kept or the key renewed. Stored only
    // while set, so that files of devices that are not joining read as before.
    bool new_key_at_start = false;
};

}  // namespace tamrelsafe
