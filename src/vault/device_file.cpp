// The process record and device state files of the vault.

#include "vault/device_file.hpp"

#include <optional>

#include "base64.hpp"
#include "keys.hpp"
#include "wiped_string.hpp"
#include "retired_keys.hpp"
#include "change_records.hpp"
#include "vault/state_files.hpp"
#include "vault/vault.hpp"

namespace tamrelsafe {
namespace {

using tamrel_json::Json;

// Member names of the process record's JSON object; process_record_text writes them and
// process_record reads them, so a name changed on only one side reads back as an empty text, false
// or an empty list.
constexpr const char* kKindMember = "kind";
constexpr const char* kCompromisedMember = "compromised";
constexpr const char* kLostNameMember = "lost name";
constexpr const char* kLanIdMember = "lan id";
constexpr const char* kOnlineIdMember = "online id";
constexpr const char* kOnlineNameMember = "online name";
constexpr const char* kOtherLanIdsMember = "other lan ids";
constexpr const char* kMembersListedMember = "members listed";
constexpr const char* kShownLanIdsMember = "shown lan ids";
constexpr const char* kDoneMember = "done";
constexpr const char* kFailedMember = "failed";
// Hex, in the process record and the device file; absent from the files of earlier versions.
constexpr const char* kNewSaltMember = "new salt";

// An array of the texts in vector order; an empty vector gives an empty array.
Json text_list(const std::vector<std::string>& texts) {
    Json::array items;
    items.reserve(texts.size());
    for (const std::string& text : texts) {
        items.emplace_back(text);
    }
    return Json(std::move(items));
}

// Every item's string value in order (an item of another type reads as "").
std::vector<std::string> read_text_list(const Json& value) {
    std::vector<std::string> texts;
    texts.reserve(value.array_items().size());
    for (const Json& item : value.array_items()) {
        texts.push_back(item.string_value());
    }
    return texts;
}

// Each salt hex-encoded, in the set's sorted order, so equal sets always give the same array.
Json hex_list(const std::set<std::string>& salts) {
    Json::array items;
    items.reserve(salts.size());
    for (const std::string& salt : salts) {
        items.emplace_back(to_hex(salt));
    }
    return Json(std::move(items));
}

// A salt kept from the device file: valid hex of a valid salt.
std::optional<std::string> stored_salt(const Json& value) {
    // Rejects both text that is not valid hex and decoded bytes that salt_is_valid refuses, so
    // nothing malformed from disk becomes a salt.
    std::optional<std::string> salt = from_hex(value.string_value());
    if (!salt || !tamrel_enc::salt_is_valid(*salt)) {
        return std::nullopt;
    }
    return salt;
}

// Adds to salts without clearing them first, skipping invalid items silently; the set also drops
// duplicates. load_device_salts clears its sets before calling this.
void read_salts(const Json& value, std::set<std::string>& salts) {
    for (const Json& item : value.array_items()) {
        if (std::optional<std::string> salt = stored_salt(item)) {
            salts.insert(std::move(*salt));
        }
    }
}

}  // namespace

// Decrypts the ".device" sidecar with the key, up to kDeviceReadLimit; a missing or unreadable
// file gives an empty object. The parse error text is not checked.
tamrel_json::Json::object read_device_file(const std::string& database_path, const tamrel_enc::Key& key) {
    std::optional<std::string> text = read_sidecar(sidecar_path(database_path, kDeviceSuffix), key, kDeviceReadLimit);
    if (!text) {
        return {};
    }
    // The decrypted text is wiped on every return path, after parsing has copied what it needs.
    ScopedWipe wipe(*text);
    std::string error;
    Json parsed = Json::parse(*text, error);
    return parsed.take_object();
}

// Lists become JSON arrays of texts and the new salt is stored as hex; process_record reads the
// same member names back.
std::string process_record_text(const ProcessRecord& record) {
    const Json value(Json::object{
        {kKindMember, record.kind},
        {kCompromisedMember, record.compromised},
        {kLostNameMember, record.lost_name},
        {kLanIdMember, record.lan_id},
        {kOnlineIdMember, record.online_id},
        {kOnlineNameMember, record.online_name},
        {kOtherLanIdsMember, text_list(record.other_lan_ids)},
        {kMembersListedMember, record.members_listed},
        {kShownLanIdsMember, text_list(record.shown_lan_ids)},
        {kDoneMember, text_list(record.done)},
        {kFailedMember, text_list(record.failed)},
        {kNewSaltMember, to_hex(record.new_salt)},
    });
    return value.dump();
}

// With no key nothing is written and false comes back; otherwise the result of write_state_file.
bool Vault::save_process(const ProcessRecord& record) {
    if (!key_) {
        return false;
    }
    std::string text = process_record_text(record);
    return write_state_file(sidecar_path(database_path_, kProcessSuffix), text);
}

// Null when there is no key, no readable file, a parse error, or a kind that is neither of the two
// known process kinds.
std::optional<ProcessRecord> Vault::process_record() const {
    if (!key_) {
        return std::nullopt;
    }
    std::optional<std::string> text =
        read_sidecar(sidecar_path(database_path_, kProcessSuffix), *key_, kProcessReadLimit);
    if (!text) {
        return std::nullopt;
    }
    ScopedWipe wipe(*text);
    std::string error;
    const Json value = Json::parse(*text, error);
    // The kind is read before the error check, but it is only used once the error is known to be
    // empty.
    const std::string& kind = value[kKindMember].string_value();
    if (!error.empty() || (kind != kProcessKindChangePassphrase && kind != kProcessKindLostDevice)) {
        return std::nullopt;
    }
    ProcessRecord record;
    record.kind = kind;
    record.compromised = value[kCompromisedMember].bool_value();
    record.lost_name = value[kLostNameMember].string_value();
    record.lan_id = value[kLanIdMember].string_value();
    record.online_id = value[kOnlineIdMember].string_value();
    record.online_name = value[kOnlineNameMember].string_value();
    record.other_lan_ids = read_text_list(value[kOtherLanIdsMember]);
    record.members_listed = value[kMembersListedMember].bool_value();
    record.shown_lan_ids = read_text_list(value[kShownLanIdsMember]);
    record.done = read_text_list(value[kDoneMember]);
    record.failed = read_text_list(value[kFailedMember]);
    // A missing or invalid "new salt" (older files lack it) leaves record.new_salt at its default.
    if (std::optional<std::string> salt = stored_salt(value[kNewSaltMember])) {
        record.new_salt = std::move(*salt);
    }
    return record;
}

// Read-modify-write: it starts from the file's current members, so the dismissed compromise and
// any unknown members survive. Retired and check salts are always replaced. Own salts are replaced
// only when own_salts is non-null, and the new salt only when it is non-empty, so neither is ever
// removed here.
std::string device_file_text(const std::string& database_path, const tamrel_enc::Key& key,
                             const std::set<std::string>& retired_salts, const std::string& check_salt,
                             const std::set<std::string>* own_salts, const std::string& new_salt) {
    Json::object members = read_device_file(database_path, key);
    members[kRetiredSaltsMember] = hex_list(retired_salts);
    members[kCheckSaltMember] = Json(to_hex(check_salt));
    if (own_salts != nullptr) {
        members[kOwnSaltsMember] = hex_list(*own_salts);
    }
    if (!new_salt.empty()) {
        members[kNewSaltMember] = Json(to_hex(new_salt));
    }
    return Json(std::move(members)).dump();
}

// False when locked; otherwise it writes the merged text built by device_file_text.
bool Vault::save_device_salts(const std::set<std::string>& retired_salts, const std::string& check_salt,
                              const std::set<std::string>* own_salts, const std::string& new_salt) {
    if (!key_) {
        return false;
    }
    std::string text = device_file_text(database_path_, *key_, retired_salts, check_salt, own_salts, new_salt);
    return write_state_file(sidecar_path(database_path_, kDeviceSuffix), text);
}

// Collects the pending new key's salt from both the process record and the device file, then drops
// the key in use. Example: the process record holds A, the device file holds A, and the key's salt
// is B, which gives {A}; if the key's salt is A, the result is empty.
std::set<std::string> Vault::recorded_new_salts() const {
    std::set<std::string> salts;
    if (!key_) {
        return salts;
    }
    if (const std::optional<ProcessRecord> record = process_record(); record && !record->new_salt.empty()) {
        salts.insert(record->new_salt);
    }
    const Json::object members = read_device_file(database_path_, *key_);
    if (const auto found = members.find(kNewSaltMember); found != members.end()) {
        if (std::optional<std::string> salt = stored_salt(found->second)) {
            salts.insert(std::move(*salt));
        }
    }
    salts.erase(key_->salt);
    return salts;
}

// The sets are cleared first so a locked vault keeps no salts from an earlier key.
void Vault::load_device_salts() {
    own_salts_.clear();
    retired_salts_.clear();
    check_salt_.clear();
    if (!key_) {
        return;
    }
    const Json::object members = read_device_file(database_path_, *key_);
    // Missing members map to one static null Json, so the returned reference always stays valid.
    const auto member = [&members](const char* name) -> const Json& {
        static const Json absent;
        const auto found = members.find(name);
        return found == members.end() ? absent : found->second;
    };
    read_salts(member(kOwnSaltsMember), own_salts_);
    // A "retired salts" array shows the file was written before (device_file_text always writes
    // one). Without it, the salts are derived once from the database.
    if (const Json& retired = member(kRetiredSaltsMember); retired.is_array()) {
        read_salts(retired, retired_salts_);
        // A missing or invalid check salt becomes empty.
        check_salt_ = stored_salt(member(kCheckSaltMember)).value_or(std::string());
        return;
    }
    // First unlock on this device: learn the salts from the database's own records.
    retired_salts_ = tamrel_passphrase::retired_salts(database_);
    retired_salts_.erase(key_->salt);
    // The derived salts are saved without own salts (null keeps any stored ones). The save result
    // is ignored, so if it fails the next load derives them again.
    check_salt_ = tamrel_passphrase::check_salt_before(database_, key_->salt);
    (void)save_device_salts(retired_salts_, check_salt_, nullptr);
}

// Read-modify-write of the device file. Only one dismissed id is held, so a later call replaces
// the earlier one.
bool Vault::dismiss_compromise(const std::string& compromise_id) {
    if (!key_) {
        return false;
    }
    Json::object members = read_device_file(database_path_, *key_);
    members[kDismissedCompromiseMember] = Json(compromise_id);
    std::string text = Json(std::move(members)).dump();
    return write_state_file(sidecar_path(database_path_, kDeviceSuffix), text);
}

// Empty when locked, when there is no file, or when nothing was dismissed.
std::string Vault::dismissed_compromise() const {
    if (!key_) {
        return {};
    }
    const Json::object members = read_device_file(database_path_, *key_);
    const auto found = members.find(kDismissedCompromiseMember);
    return found == members.end() ? std::string() : found->second.string_value();
}

}  // namespace tamrelsafe
