/*
 * Converts the three kinds of cluster record to and from JSON and wraps each one as a database
 * entry. The writers (generate, make, to_json) fill records from the current time, random bytes or
 * given values and serialise them without checks. The readers (from_json, from_text) accept a
 * value only when every listed member is a string of the expected shape, the format tag matches
 * exactly, and numbers lie in range; otherwise they return nothing. The entry builders name each
 * entry from the record's id, and for secrets its epoch, then store the dumped JSON under the
 * record property. Secret bytes held in local temporaries are wiped once they have been used.
 */
#include "lan/protocol/cluster_records.hpp"

#include "base64.hpp"
#include "lan/protocol/key_schedule.hpp"
#include "lan/protocol/session_messages.hpp"

#include <algorithm>

namespace tamrel_lan {
namespace {

using tamrel_json::Json;

constexpr std::string_view kSecretFormat = "TamrelSafe LAN secret 1";
constexpr std::string_view kDeviceFormat = "TamrelSafe LAN device 1";
constexpr std::string_view kRemovalFormat = "TamrelSafe LAN removal 1";
// A 'd' marks a position that must hold a digit, and every other character must match as it
// stands, so the text always has exactly this length.
constexpr std::string_view kTimePattern = "dddd-dd-ddTdd:dd:dd.ddddddZ";
// Each random byte becomes two hex characters, so 16 id characters need 8 bytes.
constexpr std::size_t kSecretIdBytes = kSecretIdCharacters / 2;

bool is_lower_hex(std::string_view text) {
    // Empty text passes, so callers check the length first.
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Every listed member is present as a string.
bool has_strings(const Json& value, std::initializer_list<std::string_view> keys) {
    return std::all_of(keys.begin(), keys.end(), [&](std::string_view key) { return value[key].is_string(); });
}

bool has_format(const Json& value, std::string_view format) {
    const Json& member = value["format"];
    // The match is exact: a different version string in the tag rejects the record.
    return member.is_string() && member.string_value() == format;
}

const std::string& text_of(const Json& value, std::string_view key) { return value[key].string_value(); }

}  // namespace

// Each id byte is two characters; upper-case hex is refused.
bool is_device_id_text(std::string_view text) { return text.size() == 2 * kDeviceIdBytes && is_lower_hex(text); }

bool is_record_time(std::string_view text) {
    // Checking the length first lets the loop index the text and the pattern at the same
    // positions.
    if (text.size() != kTimePattern.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool digit = text[i] >= '0' && text[i] <= '9';
        // At a 'd' the character must be a digit; anywhere else it must equal the pattern
        // character.
        if (kTimePattern[i] == 'd' ? !digit : text[i] != kTimePattern[i]) return false;
    }
    // The shape check admits digit runs that name no real time, so time_from_text makes the final
    // decision.
    return tamrelsafe::time_from_text(text).has_value();
}

bool is_record_entry(std::string_view name) { return name.starts_with(kRecordEntryPrefix); }

SecretRecord SecretRecord::generate(std::uint32_t epoch, std::string set_by, tamrelsafe::TimePoint now) {
    SecretRecord record;
    record.epoch = epoch;
    record.id = tamrelsafe::to_hex(random_bytes(kSecretIdBytes));
    // The local copy is wiped once it has filled the Secret, so its bytes do not remain in freed
    // memory.
    std::string fresh = random_bytes(kClusterSecretBytes);
    record.secret = Secret(fresh);
    tamrelsafe::wipe(fresh);
    record.set_at = tamrelsafe::time_point_to_text(now);
    record.set_by = std::move(set_by);
    return record;
}

Json SecretRecord::to_json() const {
    // The epoch goes out as a JSON number; every uint32 value up to kLastEpoch is exact in a
    // double.
    Json::object members{{"epoch", Json(static_cast<double>(epoch))},
                         {"format", Json(kSecretFormat)},
                         {"set at", Json(set_at)},
                         {"set by", Json(set_by)}};
    // Made in place: the copies that a list of members makes would be freed unwiped.
    members.emplace("secret", tamrel_base_64::encode(secret.view()));
    return Json(std::move(members));
}

std::optional<SecretRecord> SecretRecord::from_json(const Json& value) {
    // The id is not a JSON member, so the record comes back with an empty id.
    if (!has_strings(value, {"secret", "set at", "set by"})) return std::nullopt;
    if (!has_format(value, kSecretFormat)) return std::nullopt;
    // Epoch 0 is refused because the range starts at 1.
    const std::optional<std::int64_t> epoch = value["epoch"].integer_in(1, kLastEpoch);
    if (!epoch) return std::nullopt;
    auto decoded = tamrel_base_64::decode_canonical(text_of(value, "secret"), tamrel_base_64::Variant::standard);
    if (!decoded) return std::nullopt;
    SecretRecord record;
    record.secret = Secret(*decoded);
    // The wipe comes before validation, so the decoded bytes are cleared on every path, including
    // the rejections that follow.
    tamrelsafe::wipe(*decoded);
    // The secret must be exactly kClusterSecretBytes (32) long.
    if (record.secret.size() != kClusterSecretBytes || !is_record_time(text_of(value, "set at")) ||
        !is_device_id_text(text_of(value, "set by"))) {
        return std::nullopt;
    }
    // The cast cannot lose value, because the range check capped the epoch at kLastEpoch.
    record.epoch = static_cast<std::uint32_t>(*epoch);
    record.set_at = text_of(value, "set at");
    record.set_by = text_of(value, "set by");
    return record;
}

bool SecretRecord::operator==(const SecretRecord& other) const {
    // The id, set_at and set_by are ignored, so the same epoch and bytes compare equal even when
    // different devices set them.
    return epoch == other.epoch && secret.equals(other.secret.view());
}

DeviceRecord DeviceRecord::make(std::string_view key, std::string_view name, unsigned platform,
                                std::string online_device, std::string added_by, tamrelsafe::TimePoint now) {
    DeviceRecord record;
    // The id is derived from the key, which is the same relation that from_json checks.
    record.id = tamrelsafe::to_hex(device_id(key));
    record.key = key;
    // from_json refuses any name that sanitizing would change, so a made name always reads back.
    record.name = sanitize_text(name);
    // Only the low byte is kept; for example, 258 becomes 2.
    record.platform = static_cast<std::uint8_t>(platform & 0xFF);
    record.online_device = std::move(online_device);
    record.added_at = tamrelsafe::time_point_to_text(now);
    // A new device starts with its rename fields equal to its add fields.
    record.renamed_at = record.added_at;
    record.added_by = std::move(added_by);
    record.renamed_by = record.added_by;
    return record;
}

Json DeviceRecord::to_json() const {
    return Json(Json::object{{"added at", Json(added_at)},
                             {"added by", Json(added_by)},
                             {"format", Json(kDeviceFormat)},
                             {"id", Json(id)},
                             {"key", Json(tamrel_base_64::encode(key))},
                             {"name", Json(name)},
                             {"online device", Json(online_device)},
                             {"platform", Json(static_cast<int>(platform))},
                             {"renamed at", Json(renamed_at)},
                             {"renamed by", Json(renamed_by)}});
}

std::optional<DeviceRecord> DeviceRecord::from_json(const Json& value) {
    if (!has_strings(value,
                     {"id", "key", "name", "online device", "added at", "added by", "renamed at", "renamed by"})) {
        return std::nullopt;
    }
    if (!has_format(value, kDeviceFormat)) return std::nullopt;
    // Only platforms 1 to 3 are accepted.
    const std::optional<std::int64_t> platform = value["platform"].integer_in(1, 3);
    if (!platform) return std::nullopt;
    const std::string& id = text_of(value, "id");
    if (!is_device_id_text(id)) return std::nullopt;
    auto key = tamrel_base_64::decode_canonical(text_of(value, "key"), tamrel_base_64::Variant::standard);
    // The key must be kX25519KeyBytes long, and the stored id must be the hex of device_id of that
    // key, so an entry cannot claim an id that belongs to another key.
    if (!key || key->size() != kX25519KeyBytes || tamrelsafe::to_hex(device_id(*key)) != id) return std::nullopt;
    const std::string& name = text_of(value, "name");
    // The name must already be in sanitized form.
    if (sanitize_text(name) != name) return std::nullopt;
    const std::string& online = text_of(value, "online device");
    // The online device is either empty or text that uuid_bytes accepts.
    if (!online.empty() && !uuid_bytes(online)) return std::nullopt;
    for (std::string_view time : {"added at", "renamed at"}) {
        if (!is_record_time(text_of(value, time))) return std::nullopt;
    }
    for (std::string_view device : {"added by", "renamed by"}) {
        if (!is_device_id_text(text_of(value, device))) return std::nullopt;
    }
    // The values follow the struct's field order.
    return DeviceRecord{id,
                        std::move(*key),
                        name,
                        static_cast<std::uint8_t>(*platform),
                        online,
                        text_of(value, "added at"),
                        text_of(value, "added by"),
                        text_of(value, "renamed at"),
                        text_of(value, "renamed by")};
}

RemovalRecord RemovalRecord::make(std::string id, std::string removed_by, tamrelsafe::TimePoint now) {
    return RemovalRecord{std::move(id), tamrelsafe::time_point_to_text(now), std::move(removed_by)};
}

Json RemovalRecord::to_json() const {
    return Json(Json::object{{"format", Json(kRemovalFormat)},
                             {"id", Json(id)},
                             {"removed at", Json(removed_at)},
                             {"removed by", Json(removed_by)}});
}

std::optional<RemovalRecord> RemovalRecord::from_json(const Json& value) {
    // The removal record has no number members, so the string, format and shape checks are all it
    // needs.
    if (!has_strings(value, {"id", "removed at", "removed by"}) || !has_format(value, kRemovalFormat)) {
        return std::nullopt;
    }
    if (!is_device_id_text(text_of(value, "id")) || !is_record_time(text_of(value, "removed at")) ||
        !is_device_id_text(text_of(value, "removed by"))) {
        return std::nullopt;
    }
    return RemovalRecord{text_of(value, "id"), text_of(value, "removed at"), text_of(value, "removed by")};
}

std::string RemovalRecord::to_text() const { return to_json().dump(); }

std::optional<RemovalRecord> RemovalRecord::from_text(std::string_view text) {
    std::string error;
    Json value = Json::parse(text, error);
    // A parse error or any non-object value gives nothing; from_json checks everything else.
    if (!error.empty() || !value.is_object()) return std::nullopt;
    return from_json(value);
}

// The name is the prefix, the kind and the id, for example "TamrelSafe local network device "
// followed by the 32-character id.
std::string device_entry_name(std::string_view id) {
    return std::string(kRecordEntryPrefix) + "device " + std::string(id);
}

std::string removal_entry_name(std::string_view id) {
    return std::string(kRecordEntryPrefix) + "removed " + std::string(id);
}

// For epoch 7 this gives "TamrelSafe local network secret 7 " followed by the 16-character id.
std::string secret_entry_name(std::uint32_t epoch, std::string_view id) {
    return std::string(kRecordEntryPrefix) + "secret " + std::to_string(epoch) + " " + std::string(id);
}

tamrel_data::DataEntry record_entry(std::string name, const Json& record) {
    tamrel_data::DataEntry entry;
    entry.name = std::move(name);
    // The entry's single property holds the record's compact JSON text.
    entry.properties.emplace(kRecordProperty, record.dump());
    // This marks the entry as edited now.
    entry.touch();
    return entry;
}

tamrel_data::DataEntry secret_entry(const SecretRecord& record) {
    Json json = record.to_json();
    // The JSON holds the secret in base64 and is wiped when this function returns.
    tamrelsafe::ScopedWipe wipe(json);
    return record_entry(secret_entry_name(record.epoch, record.id), json);
}

tamrel_data::DataEntry device_entry(const DeviceRecord& record) {
    return record_entry(device_entry_name(record.id), record.to_json());
}

tamrel_data::DataEntry removal_entry(const RemovalRecord& record) {
    return record_entry(removal_entry_name(record.id), record.to_json());
}

}  // namespace tamrel_lan
