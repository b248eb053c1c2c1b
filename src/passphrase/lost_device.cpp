/*
 * Helps match a lost device in the local sync roster with a device of the online account.
 * lost_member_choices lists the roster's other devices sorted by name and id. It marks a device
 * only when exactly one record names the chosen online device. choose_lost_online_device picks the
 * online device for a lost roster member: an earlier choice first, otherwise the device its roster
 * record names. Both clear note and set it only when a mark or choice, or the lack of one, needs
 * explaining.
 */
#include "passphrase/lost_device.hpp"

#include <algorithm>
#include <tuple>

#include "base64.hpp"
#include "lan/protocol/key_schedule.hpp"

namespace tamrelsafe {
namespace {

constexpr std::size_t kDeviceIdCharacters = 32;

}  // namespace

std::string this_device_lan_id(const Vault& vault) {
    const std::optional<LanState> state = vault.lan_state();
    // With no LAN state the result is 32 '0' characters. Otherwise it is the hex of the id derived
    // from the device's public key.
    if (!state) {
        return std::string(kDeviceIdCharacters, '0');
    }
    return to_hex(tamrel_lan::device_id(state->device_key.public_key));
}

std::string lan_device_display_name(const tamrel_lan::Roster& roster, std::string_view id) {
    const tamrel_lan::DeviceRecord* record = roster.device(id);
    // The id itself is shown when the device is unknown or has an empty name.
    return record != nullptr && !record->name.empty() ? record->name : std::string(id);
}

std::vector<LostMemberChoice> lost_member_choices(const tamrel_lan::Roster& roster, std::string_view own_id,
                                                  std::string_view lost_id, std::string_view online_id,
                                                  std::string& note) {
    std::vector<LostMemberChoice> choices;
    std::vector<std::string> matches;
    for (const tamrel_lan::DeviceRecord& record : roster.devices()) {
        // The own and the lost device are never offered as choices.
        if (record.id == own_id || record.id == lost_id) {
            continue;
        }
        // Matches are only looked for while no lost device is set and an online device has been
        // chosen.
        if (lost_id.empty() && !online_id.empty() && record.online_device == online_id) {
            matches.push_back(record.id);
        }
        // Each choice starts unmarked, and the adder is shown by name where the roster has one.
        choices.push_back(
            {record.id, record.name, record.added_at, lan_device_display_name(roster, record.added_by), false});
    }
    std::sort(choices.begin(), choices.end(), [](const LostMemberChoice& left, const LostMemberChoice& right) {
        return std::tie(left.name, left.id) < std::tie(right.name, right.id);
    });
    note.clear();
    // Zero matches leave every choice unmarked and note empty. Two or more leave every choice
    // unmarked with an explaining note.
    if (matches.size() == 1) {
        for (LostMemberChoice& choice : choices) {
            choice.marked = choice.id == matches.front();
        }
        note =
            "Marked because its record names the device you chose in the online sync. Unmark it if it is not "
            "that device.";
    } else if (matches.size() > 1) {
        note = "Several devices' records name the device you chose in the online sync, none is marked.";
    }
    return choices;
}

// Neither the current device nor the website can be picked as the lost device.
bool can_be_lost_device(const OnlineDevice& device) { return !device.current && !device.website; }

std::string choose_lost_online_device(const tamrel_lan::Roster& roster, std::string_view lost_name,
                                      std::string_view lan_id, std::string_view chosen_id,
                                      const std::vector<OnlineDevice>& devices, std::string& note) {
    note.clear();
    const auto qualifies = [&](std::string_view id) {
        return std::any_of(devices.begin(), devices.end(),
                           [&](const OnlineDevice& device) { return device.id == id && can_be_lost_device(device); });
    };
    // An earlier choice overrides the roster. If it no longer qualifies, nothing is chosen, not
    // even what the roster names.
    if (!chosen_id.empty()) {
        if (qualifies(chosen_id)) {
            return std::string(chosen_id);
        }
        note = "The device chosen before is not one of the account's devices now, choose again.";
        return {};
    }
    const tamrel_lan::DeviceRecord* record = lan_id.empty() ? nullptr : roster.device(lan_id);
    // When there is no record, or it names no online device, the result is empty and note stays
    // empty.
    if (record == nullptr || record->online_device.empty()) {
        return {};
    }
    const std::string named = record->online_device;
    const std::vector<tamrel_lan::DeviceRecord> records = roster.devices();
    // All records are counted, the lost device's own included. A count of 1 therefore means no
    // other record names that online device.
    const auto naming = std::count_if(records.begin(), records.end(), [&](const tamrel_lan::DeviceRecord& other) {
        return other.online_device == named;
    });
    if (naming == 1 && qualifies(named)) {
        note = "Chosen because the record of " + std::string(lost_name) +
               " names it. Check its name and when it was last seen.";
        return named;
    }
    note = "Nothing is chosen: the record of " + std::string(lost_name) +
           " names a device that is not listed, cannot be it, or is named by another device too.";
    return {};
}

}  // namespace tamrelsafe
