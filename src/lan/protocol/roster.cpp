/*
 * Builds a device's view of the cluster from two sources and answers membership and secret
 * questions about it. load walks the database's edit log in order. It keeps only record entries,
 * parses the JSON in each one and sorts it by the entry name into devices, removals or secrets.
 * Later lines for the same id replace earlier ones, and every line it cannot use is listed in
 * ignored. parse reads a peer's JSON array and rejects the whole text on any bad or duplicate
 * element. Both sources then drop secrets above the first missing epoch and put the rest in secret
 * order. The query methods treat a device with a removal record as no member, even when its device
 * record is still held.
 */
#include "lan/protocol/roster.hpp"

#include "lan/protocol/key_schedule.hpp"

#include <algorithm>
#include <set>
#include <sodium.h>
#include <stdexcept>

namespace tamrel_lan {
namespace {

using tamrel_json::Json;

// Length of roster_digest, the digest the joiner sends back in its pairing Ack.
constexpr std::size_t kRosterDigestBytes = 16;
constexpr std::size_t kSecretDigestBytes = 32;
// Shorter than "secret " after the prefix: no kind of record this version knows.
constexpr std::size_t kShortestKnownRest = 7;

// Reasons stored in ignored entries, one for each way load can turn down a record line.
constexpr std::string_view kNeverDeleted = "a roster entry is never deleted";
constexpr std::string_view kNotARecord = "not a record";
constexpr std::string_view kUnknownEntry = "not a roster entry this version knows";
constexpr std::string_view kBadDevice = "not a valid device record";
constexpr std::string_view kBadRemoval = "not a valid removal record";
constexpr std::string_view kBadSecret = "not a valid secret record";
constexpr std::string_view kEpochGap = "a secret whose epoch does not follow one";

// An unkeyed 32-byte hash of the secret bytes, used only to order secrets within one epoch.
std::string secret_digest(const SecretRecord& record) {
    return keyed_hash(kSecretDigestBytes, {}, record.secret.view());
}

// Sorts secrets into the secret order, hashing each secret once.
void sort_secrets(std::vector<SecretRecord>& secrets) {
    // Computes each digest once here, because the sort comparator would otherwise hash both
    // secrets on every comparison; the order matches secret_precedes. Example: epochs 1, 3, 2 come
    // out as 3, 2, 1.
    std::vector<std::pair<std::string, SecretRecord>> keyed;
    keyed.reserve(secrets.size());
    for (auto& secret : secrets) keyed.emplace_back(secret_digest(secret), std::move(secret));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& first, const auto& second) {
        if (first.second.epoch != second.second.epoch) return first.second.epoch > second.second.epoch;
        return first.first < second.first;
    });
    secrets.clear();
    for (auto& [digest, secret] : keyed) secrets.push_back(std::move(secret));
}

// The secret id at the end of a secret entry's name, when the name is
// exactly the prefix, "secret ", the record's epoch, a space and 16 lower-case hex characters.
std::optional<std::string> secret_id_of(std::string_view name, std::uint32_t epoch) {
    // The entry name built with an empty id is the start that the name must have; the rest of the
    // name must then be exactly the id.
    std::string expected_start = secret_entry_name(epoch, {});
    if (!name.starts_with(expected_start)) return std::nullopt;
    std::string_view id = name.substr(expected_start.size());
    bool hex =
        std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    // Upper-case hex or a wrong length makes the name unusable, so the caller ignores the secret
    // line.
    if (id.size() != kSecretIdCharacters || !hex) return std::nullopt;
    return std::string(id);
}

// Keeps the id of the last line that wrote a secret's entry, so an epoch-gap report can point at
// that line.
struct KeptSecret {
    SecretRecord record;
    std::string last_line;
};

}  // namespace

// Hashes both secrets on every call; use sort_secrets to order a whole list.
bool secret_precedes(const SecretRecord& first, const SecretRecord& second) {
    if (first.epoch != second.epoch) return first.epoch > second.epoch;
    return secret_digest(first) < secret_digest(second);
}

std::uint32_t contiguous_epochs(const std::vector<SecretRecord>& secrets) {
    std::set<std::uint32_t> epochs;
    for (const auto& secret : secrets) epochs.insert(secret.epoch);
    std::uint32_t n = 0;
    while (n < kLastEpoch && epochs.count(n + 1) != 0) ++n;
    return n;
}

Roster Roster::load(const tamrel_data::Database& database) {
    Roster roster;
    std::map<std::string, KeptSecret, std::less<>> kept_secrets;
    for (const auto& line : database.log) {
        const std::string& name = line.entry_name();
        if (!is_record_entry(name)) continue;
        // Records the entry name, the line id and the reason, in log order.
        auto ignore = [&](std::string_view reason) { roster.ignored.push_back({name, line.id, std::string(reason)}); };
        // Roster records are never deleted, so a line that deletes one is reported and skipped,
        // and the record from earlier lines stays.
        if (line.action() == tamrel_data::Action::remove) {
            ignore(kNeverDeleted);
            continue;
        }
        auto property = line.entry().properties.find(kRecordProperty);
        if (property == line.entry().properties.end()) {
            ignore(kNotARecord);
            continue;
        }
        std::string error;
        Json record = Json::parse(property->second, error);
        tamrelsafe::ScopedWipe wipe(record);
        if (!error.empty() || !record.is_object()) {
            ignore(kNotARecord);
            continue;
        }
        // After the prefix, any rest shorter than "secret " cannot start any of the three known
        // kinds.
        std::string_view rest = std::string_view(name).substr(kRecordEntryPrefix.size());
        if (rest.size() < kShortestKnownRest) {
            ignore(kUnknownEntry);
        } else if (rest.starts_with("device ")) {
            auto device = DeviceRecord::from_json(record);
            // The entry name must be the name for the id inside the record, so a device record
            // filed under another device's name is ignored.
            if (!device || device_entry_name(device->id) != name) {
                ignore(kBadDevice);
                continue;
            }
            // A later line for the same device replaces the earlier record.
            roster.device_records.insert_or_assign(device->id, std::move(*device));
        } else if (rest.starts_with("removed ")) {
            auto removal = RemovalRecord::from_json(record);
            if (!removal || removal_entry_name(removal->id) != name) {
                ignore(kBadRemoval);
                continue;
            }
            roster.removed.insert_or_assign(removal->id, std::move(*removal));
        } else if (rest.starts_with("secret ")) {
            auto secret = SecretRecord::from_json(record);
            // The secret's id comes from the entry name, not from the JSON.
            std::optional<std::string> id = secret ? secret_id_of(name, secret->epoch) : std::nullopt;
            if (!id) {
                ignore(kBadSecret);
                continue;
            }
            secret->id = std::move(*id);
            // Kept by entry name, so the last valid line for each name wins; epochs are checked
            // only after all lines are read.
            kept_secrets.insert_or_assign(name, KeptSecret{std::move(*secret), line.id});
        } else {
            ignore(kUnknownEntry);
        }
    }

    std::vector<SecretRecord> all;
    all.reserve(kept_secrets.size());
    for (const auto& [name, kept] : kept_secrets) all.push_back(kept.record);
    // Only secrets up to the first missing epoch count. Example: epochs 1, 2 and 4 keep 1 and 2
    // and report 4 as an epoch gap.
    std::uint32_t usable = contiguous_epochs(all);
    for (auto& [name, kept] : kept_secrets) {
        if (kept.record.epoch > usable) {
            // These reports come after the log-order ones, in entry-name order.
            roster.ignored.push_back({name, kept.last_line, std::string(kEpochGap)});
        } else {
            roster.secrets.push_back(std::move(kept.record));
        }
    }
    sort_secrets(roster.secrets);
    return roster;
}

std::optional<Roster> Roster::parse(std::string_view text) {
    std::string error;
    Json array = Json::parse(text, error);
    tamrelsafe::ScopedWipe wipe(array);
    // Any element that fails makes the whole text unusable: a duplicate is rejected, not merged,
    // and nothing is put in ignored.
    if (!error.empty() || !array.is_array()) return std::nullopt;
    Roster roster;
    for (const Json& element : array.array_items()) {
        const Json& format = element["format"];
        // A missing or non-string format gives an empty kind, which matches no kind and rejects
        // the text.
        std::string_view kind = format.is_string() ? std::string_view(format.string_value()) : std::string_view();
        if (kind == "TamrelSafe LAN device 1") {
            auto device = DeviceRecord::from_json(element);
            if (!device || roster.device_records.count(device->id) != 0) return std::nullopt;
            roster.device_records.emplace(device->id, std::move(*device));
        } else if (kind == "TamrelSafe LAN secret 1") {
            auto secret = SecretRecord::from_json(element);
            // A secret counts as a duplicate only when the whole record is equal.
            if (!secret || std::find(roster.secrets.begin(), roster.secrets.end(), *secret) != roster.secrets.end()) {
                return std::nullopt;
            }
            roster.secrets.push_back(std::move(*secret));
        } else if (kind == "TamrelSafe LAN removal 1") {
            auto removal = RemovalRecord::from_json(element);
            if (!removal || roster.removed.count(removal->id) != 0) return std::nullopt;
            roster.removed.emplace(removal->id, std::move(*removal));
        } else {
            return std::nullopt;
        }
    }
    std::uint32_t usable = contiguous_epochs(roster.secrets);
    // Secrets above the gap are dropped without a report, unlike in load.
    std::erase_if(roster.secrets, [&](const SecretRecord& secret) { return secret.epoch > usable; });
    sort_secrets(roster.secrets);
    return roster;
}

// Writes devices by id, then removals by id, then secrets in secret order.
std::string Roster::to_text() const {
    Json::array elements;
    elements.reserve(device_records.size() + removed.size() + secrets.size());
    for (const auto& [id, device] : device_records) elements.push_back(device.to_json());
    for (const auto& [id, removal] : removed) elements.push_back(removal.to_json());
    for (const auto& secret : secrets) elements.push_back(secret.to_json());
    Json array(std::move(elements));
    tamrelsafe::ScopedWipe wipe(array);
    return array.dump();
}

std::optional<SecretRecord> Roster::current_secret() const {
    if (secrets.empty()) return std::nullopt;
    // The current secret is the first in secret order, so it has the highest usable epoch.
    return secrets.front();
}

std::uint32_t Roster::next_epoch() const {
    if (secrets.empty()) return 1;
    // Example: with a current epoch of 4 the next epoch is 5; with no secrets the next epoch is 1.
    if (secrets.front().epoch == kLastEpoch) throw std::overflow_error("the cluster secret is at the last epoch");
    return secrets.front().epoch + 1;
}

bool Roster::is_removed(std::string_view id) const { return removed.find(id) != removed.end(); }

// A device with a removal record is no member, even though its device record is kept.
bool Roster::is_member(std::string_view id) const {
    return device_records.find(id) != device_records.end() && !is_removed(id);
}

bool Roster::has_members() const {
    return std::any_of(device_records.begin(), device_records.end(),
                       [&](const auto& record) { return !is_removed(record.first); });
}

std::vector<DeviceRecord> Roster::devices() const {
    std::vector<DeviceRecord> members;
    for (const auto& [id, device] : device_records) {
        if (!is_removed(id)) members.push_back(device);
    }
    return members;
}

// The pointer points into device_records and stays valid only while the map is not changed.
const DeviceRecord* Roster::device(std::string_view id) const {
    auto found = device_records.find(id);
    return found == device_records.end() ? nullptr : &found->second;
}

// An unkeyed 16-byte hash of the exact text, so any change to the bytes changes the digest.
std::string roster_digest(std::string_view text) { return keyed_hash(kRosterDigestBytes, {}, text); }

RemovalNoticeCheck check_removal_notice(const RemovalRecord& record, const Roster& roster, std::string_view sender_id,
                                        std::string_view own_id) {
    // The checks run in order and the first one that fails sets the result. The remover must still
    // be a member, so a removal made by a device that was itself removed is refused.
    if (record.id != own_id) return RemovalNoticeCheck::not_this_device;
    if (!roster.is_member(record.removed_by)) return RemovalNoticeCheck::remover_not_a_member;
    if (record.removed_by == sender_id) return RemovalNoticeCheck::accepted;
    auto known = roster.removed.find(record.id);
    // Example: A removes C and B forwards the notice to C. C accepts it only if C's roster already
    // holds a removal of C by A that is equal to it; otherwise the result is remover_not_sender.
    bool relayed_unchanged = known != roster.removed.end() && known->second == record;
    return relayed_unchanged ? RemovalNoticeCheck::accepted : RemovalNoticeCheck::remover_not_sender;
}

}  // namespace tamrel_lan
