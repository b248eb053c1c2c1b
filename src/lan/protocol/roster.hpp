// The cluster as one device sees it: member devices with their keys, removed
// devices, and the cluster secrets ordered so that the first is current.
//
// load reads the records of a database's edit log and reports every record
// line it cannot use; parse reads the JSON array a peer sent (the pairing
// Welcome), where anything wrong makes the whole text unusable.
#pragma once

#include "database.hpp"
#include "lan/protocol/cluster_records.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel_lan {

// A record line that load could not use.
struct IgnoredLine {
    std::string entry_name;
    std::string line_id;
    std::string reason;
    bool operator==(const IgnoredLine&) const = default;
};

// Secret order: higher epoch first; within one epoch the smaller unkeyed
// BLAKE2b-256 of the secret bytes first.
[[nodiscard]] bool secret_precedes(const SecretRecord& first, const SecretRecord& second);
// The largest n such that epochs 1..n all occur; 0 without epoch 1.
[[nodiscard]] std::uint32_t contiguous_epochs(const std::vector<SecretRecord>& secrets);

class Roster {
public:
    // Every device record read (removed devices included), by id.
    std::map<std::string, DeviceRecord, std::less<>> device_records;
    std::map<std::string, RemovalRecord, std::less<>> removed;
    // Usable secrets in secret order; the first is current.
    std::vector<SecretRecord> secrets;
    // Unusable record lines in the order found (always empty after parse).
    std::vector<IgnoredLine> ignored;

    [[nodiscard]] static Roster load(const tamrel_data::Database& database);
    [[nodiscard]] static std::optional<Roster> parse(std::string_view text);
    // One JSON array: devices, removals, secrets. It carries the cluster
    // secrets: wipe it after use.
    [[nodiscard]] std::string to_text() const;

    // Whether any device is still a member. A roster whose devices have all been removed (the last
    // member left) makes no cluster: a device may start a new one.
    [[nodiscard]] bool has_members() const;
    [[nodiscard]] std::optional<SecretRecord> current_secret() const;
    // Throws std::overflow_error at the last epoch.
    [[nodiscard]] std::uint32_t next_epoch() const;
    [[nodiscard]] bool is_removed(std::string_view id) const;
    [[nodiscard]] bool is_member(std::string_view id) const;
    // Copies of the members' device records, by id.
    [[nodiscard]] std::vector<DeviceRecord> devices() const;
    // The device record of an id, removed or not; null when there is none.
    [[nodiscard]] const DeviceRecord* device(std::string_view id) const;
};

// Unkeyed BLAKE2b-128 of the text as sent or received.
[[nodiscard]] std::string roster_digest(std::string_view text);

// What a member makes of a removal notice received in a session.
enum class RemovalNoticeCheck {
    accepted,
    not_this_device,       // the record removes another device
    remover_not_a_member,  // "removed by" names no member of this roster
    remover_not_sender,    // a member passes on a removal made by another member
};
// The notice must remove this device, and its remover must be a member of
// this device's roster and the sender itself, unless this roster already
// holds exactly that record (relayed unchanged).
[[nodiscard]] RemovalNoticeCheck check_removal_notice(const RemovalRecord& record, const Roster& roster,
                                                      std::string_view sender_id, std::string_view own_id);

}  // namespace tamrel_lan
