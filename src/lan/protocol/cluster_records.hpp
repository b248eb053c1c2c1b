// The cluster's state lives inside the database as hidden entries, so that
// it travels with every merge: secret records (a cluster secret and its
// epoch), device records (a member's key and name) and removal records.
// Each is one entry whose single property "lan record" holds the record's
// JSON text, under a name that starts with "TamrelSafe local network ".
//
// Readers check every member and return nothing on any deviation; they
// never throw. Writers do not validate.
#pragma once

#include "database.hpp"
#include "json.hpp"
#include "lan/protocol/secret.hpp"
#include "time_value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamrel_lan {

inline constexpr std::string_view kRecordEntryPrefix = "TamrelSafe local network ";
inline constexpr std::string_view kRecordProperty = "lan record";
inline constexpr std::size_t kClusterSecretBytes = 32;
inline constexpr std::size_t kSecretIdCharacters = 16;
inline constexpr std::uint32_t kLastEpoch = 4294967295u;

// One cluster secret. The secret bytes are wiped when released; equality
// compares epoch and secret bytes only.
struct SecretRecord {
    std::uint32_t epoch = 0;
    std::string id;  // 16 lower-case hex characters, carried only in the entry name
    Secret secret;   // 32 bytes
    std::string set_at;
    std::string set_by;

    // A fresh secret with a fresh id. Throws tamrel_enc::InitializationError.
    [[nodiscard]] static SecretRecord generate(std::uint32_t epoch, std::string set_by, tamrelsafe::TimePoint now);
    // The JSON holds the secret in base64: wipe it after use (tamrelsafe::ScopedWipe).
    [[nodiscard]] tamrel_json::Json to_json() const;
    // The id is left empty.
    [[nodiscard]] static std::optional<SecretRecord> from_json(const tamrel_json::Json& value);
    [[nodiscard]] bool operator==(const SecretRecord& other) const;
};

// One member device.
struct DeviceRecord {
    std::string id;  // 32 lower-case hex characters of device_id(key)
    std::string key;
    std::string name;
    std::uint8_t platform = 0;
    std::string online_device;  // UUID text or empty
    std::string added_at;
    std::string added_by;
    std::string renamed_at;
    std::string renamed_by;

    [[nodiscard]] static DeviceRecord make(std::string_view key, std::string_view name, unsigned platform,
                                           std::string online_device, std::string added_by, tamrelsafe::TimePoint now);
    [[nodiscard]] tamrel_json::Json to_json() const;
    [[nodiscard]] static std::optional<DeviceRecord> from_json(const tamrel_json::Json& value);
};

// One removed device.
struct RemovalRecord {
    std::string id;
    std::string removed_at;
    std::string removed_by;

    [[nodiscard]] static RemovalRecord make(std::string id, std::string removed_by, tamrelsafe::TimePoint now);
    [[nodiscard]] tamrel_json::Json to_json() const;
    [[nodiscard]] static std::optional<RemovalRecord> from_json(const tamrel_json::Json& value);
    // The JSON text that a removal notice carries.
    [[nodiscard]] std::string to_text() const;
    [[nodiscard]] static std::optional<RemovalRecord> from_text(std::string_view text);
    [[nodiscard]] bool operator==(const RemovalRecord& other) const = default;
};

[[nodiscard]] std::string device_entry_name(std::string_view id);
[[nodiscard]] std::string removal_entry_name(std::string_view id);
[[nodiscard]] std::string secret_entry_name(std::uint32_t epoch, std::string_view id);

// An entry named `name` whose one property holds the JSON text, edited now.
[[nodiscard]] tamrel_data::DataEntry record_entry(std::string name, const tamrel_json::Json& record);
[[nodiscard]] tamrel_data::DataEntry secret_entry(const SecretRecord& record);
[[nodiscard]] tamrel_data::DataEntry device_entry(const DeviceRecord& record);
[[nodiscard]] tamrel_data::DataEntry removal_entry(const RemovalRecord& record);

// True for names that start with the record prefix (its trailing space included).
[[nodiscard]] bool is_record_entry(std::string_view name);
// Exactly "dddd-dd-ddTdd:dd:dd.ddddddZ", naming a real date and time.
[[nodiscard]] bool is_record_time(std::string_view text);
// 32 lower-case hexadecimal characters.
[[nodiscard]] bool is_device_id_text(std::string_view text);

}  // namespace tamrel_lan
