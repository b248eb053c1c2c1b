#pragma once
// What the lost-device form and process know about the lost device: this device's local
// network id, the names of cluster devices, the cluster devices offered for removal and the
// online sync device proposed as the lost one. UI thread, or inside vault functions.

#include <string>
#include <string_view>
#include <vector>

#include "lan/protocol/roster.hpp"
#include "sync/sync_calls.hpp"
#include "vault/vault.hpp"

namespace tamrelsafe {

// The device id text of this device's local network key; 32 "0" characters without a
// local network state.
[[nodiscard]] std::string this_device_lan_id(const Vault& vault);

// The name of the roster's record of the id when it has one, else the id itself.
[[nodiscard]] std::string lan_device_display_name(const tamrel_lan::Roster& roster, std::string_view id);

// One cluster device offered for removal together with the lost one.
struct LostMemberChoice {
    std::string id;
    std::string name;
    std::string added_at;
    std::string added_by;  // display name of the device that added it
    bool marked = false;
};

// The roster's devices but this one and the lost one, by name then id. Without a lost
// device id, a record naming the chosen online device is marked when it is the only one;
// the note (overwritten) says why something is, or is not, marked.
[[nodiscard]] std::vector<LostMemberChoice> lost_member_choices(const tamrel_lan::Roster& roster,
                                                                std::string_view own_id, std::string_view lost_id,
                                                                std::string_view online_id, std::string& note);

// Neither this device nor a website session.
[[nodiscard]] bool can_be_lost_device(const OnlineDevice& device);

// The online device to propose as the lost one, or "": the one chosen before while the
// account still lists it, else the one the lost device's cluster record names when it is
// listed and no other record names it. The note (overwritten) explains the choice.
[[nodiscard]] std::string choose_lost_online_device(const tamrel_lan::Roster& roster, std::string_view lost_name,
                                                    std::string_view lan_id, std::string_view chosen_id,
                                                    const std::vector<OnlineDevice>& devices, std::string& note);

}  // namespace tamrelsafe
