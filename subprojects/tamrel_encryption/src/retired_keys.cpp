/*
 * Builds, stores, reads and recognises retired-key records. Writing goes through make_retired_key,
 * which takes keyed BLAKE2b digests of the old key and of the check key, then retired_key_entry,
 * which turns them into a hex JSON record, then add_retired_key. Reading passes every log line
 * through record_of and read_retired_salt and merges the lines of one salt into one RetiredKey.
 * find_retired_key compares digests of keys derived from a passphrase against those merged records
 * and wipes each digest it computes.
 */
#include "retired_keys.hpp"

#include "base64.hpp"
#include "errors.hpp"
#include "record_names.hpp"
#include "wiped_string.hpp"

#include <sodium.h>

#include <algorithm>

namespace tamrel_passphrase {

using tamrel_json::Json;

// REMOVE lines are skipped, so a salt stays known after its entry is removed; only the name prefix
// is tested here, and read_retired_salt checks the record itself.
bool is_retired_key_line(const tamrel_data::LogLine& line) {
    return line.action() != tamrel_data::Action::remove &&
           line.entry_name().starts_with(tamrel_data::kRetiredKeyRecordPrefix);
}

namespace {

// Constant time over every candidate: no early stop.
bool any_digest_matches(const std::vector<const std::string*>& candidates, const std::string& digest) {
    // Every result is OR-ed in, so the work does not depend on where, or whether, a match is
    // found.
    bool matched = false;
    for (const std::string* candidate : candidates) {
        // A candidate of the wrong length, such as an empty verifier, is skipped without
        // comparing; the length is not secret.
        if (candidate->size() != kDigestBytes) continue;
        matched |= sodium_memcmp(candidate->data(), digest.data(), kDigestBytes) == 0;
    }
    return matched;
}

// Readable "retired at" texts first, the later time first; the rest keep their order.
bool retired_earlier_in_order(const RetiredKey* first, const RetiredKey* second) {
    const auto first_time = tamrelsafe::time_from_text(first->retired_at);
    const auto second_time = tamrelsafe::time_from_text(second->retired_at);
    // When exactly one time is readable, that one sorts first; when neither is, the result is
    // false, so stable_sort keeps their order.
    if (first_time.has_value() != second_time.has_value()) return first_time.has_value();
    return first_time.has_value() && *first_time > *second_time;
}

bool has_verifier(const RetiredKey& retired_key) {
    return retired_key.verifier.size() == kDigestBytes || !retired_key.verifiers.empty();
}

}  // namespace

std::string keyed_hash(const tamrel_enc::Key& key, std::string_view label) {
    tamrel_enc::ensure_sodium();
    // Checked before hashing because crypto_generichash also accepts other key lengths; this way
    // every digest is keyed with exactly 32 bytes.
    if (key.key.size() != tamrel_enc::kKeyBytes) throw tamrel_enc::InvalidKeyError();
    std::string digest(kDigestBytes, '\0');
    // The label is the hashed message and the key bytes are the BLAKE2b key, so one key gives
    // different digests under kVerifierLabel and kCheckLabel.
    if (crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(),
                           reinterpret_cast<const unsigned char*>(label.data()), label.size(),
                           reinterpret_cast<const unsigned char*>(key.key.data()), key.key.size()) != 0) {
        throw tamrel_enc::InvalidKeyError();
    }
    return digest;
}

std::string verifier(const tamrel_enc::Key& key) { return keyed_hash(key, kVerifierLabel); }

std::string check(const tamrel_enc::Key& key) { return keyed_hash(key, kCheckLabel); }

RetiredKey make_retired_key(const tamrel_enc::Key& old_key, const std::string& new_salt, const std::string& retired_by,
                            tamrelsafe::TimePoint now, const std::string& compromise,
                            const tamrel_enc::Key* check_key) {
    RetiredKey retired;
    retired.salt = old_key.salt;
    retired.retired_at = tamrelsafe::time_point_to_text(now);
    retired.retired_by = retired_by;
    retired.verifier = verifier(old_key);
    retired.new_salt = new_salt;
    retired.compromise = compromise;
    // Without a check key the record carries no check and can only be found in phase 2 of
    // find_retired_key.
    if (check_key != nullptr) {
        retired.check_salt = check_key->salt;
        retired.check = check(*check_key);
    }
    return retired;
}

tamrel_data::DataEntry retired_key_entry(const RetiredKey& retired_key) {
    // The same hex text goes into the record and into the entry name; read_retired_salt later
    // requires the name to end in exactly this text.
    const std::string salt_hex = to_hex(retired_key.salt);
    Json::object record{
        {"format", kRetiredKeyFormat},
        {"salt", salt_hex},
        {"retired at", retired_key.retired_at},
        {"retired by", retired_key.retired_by},
        {"verifier", to_hex(retired_key.verifier)},
    };
    if (!retired_key.new_salt.empty()) record.emplace("new salt", to_hex(retired_key.new_salt));
    if (!retired_key.compromise.empty()) record.emplace("compromise", retired_key.compromise);
    // A check is written only as a complete pair, and read_retired_keys likewise drops either half
    // without the other.
    if (!retired_key.check_salt.empty() && retired_key.check.size() == kDigestBytes) {
        record.emplace("check salt", to_hex(retired_key.check_salt));
        record.emplace("check", to_hex(retired_key.check));
    }
    tamrel_data::DataEntry entry;
    entry.name = std::string(tamrel_data::kRetiredKeyRecordPrefix) + salt_hex;
    entry.properties.emplace(tamrel_data::kRecordProperty, Json(std::move(record)).dump());
    entry.touch();
    return entry;
}

void add_retired_key(tamrel_data::Database& database, const RetiredKey& retired_key) {
    const tamrel_data::DataEntry entry = retired_key_entry(retired_key);
    // Retiring a salt that already has a record replaces the entry, but the older log line stays,
    // and read_retired_keys still merges its verifier and check.
    if (database.entries.contains(entry.name)) {
        database.update_entry(entry);
    } else {
        database.add_entry(entry);
    }
}

// Returns a null Json when the line has no record property or the property does not parse as an
// object; the parse error text is dropped.
Json record_of(const tamrel_data::LogLine& line) {
    const auto property = line.entry().properties.find(tamrel_data::kRecordProperty);
    if (property == line.entry().properties.end()) return {};
    std::string error;
    Json record = Json::parse(property->second, error);
    if (!record.is_object()) return {};
    return record;
}

bool has_string(const Json& record, std::string_view member) {
    return record[member].is_string() && !record[member].string_value().empty();
}

std::optional<std::string> read_retired_salt(const tamrel_data::LogLine& line, const Json& record) {
    // A line is accepted only when the format matches, the salt decodes to a valid salt, and the
    // entry name is the prefix followed by the very same salt text, so a record copied under
    // another name is ignored.
    if (!record["format"].is_string() || record["format"].string_value() != kRetiredKeyFormat) return std::nullopt;
    const std::string& salt_text = record["salt"].string_value();
    std::optional<std::string> salt = hex_salt(salt_text);
    if (!salt) return std::nullopt;
    const std::string_view name = line.entry_name();
    if (!name.starts_with(tamrel_data::kRetiredKeyRecordPrefix) ||
        name.substr(tamrel_data::kRetiredKeyRecordPrefix.size()) != salt_text) {
        return std::nullopt;
    }
    return salt;
}

RetiredKeys read_retired_keys(const tamrel_data::Database& database) {
    RetiredKeys retired_keys;
    // Lines are visited oldest first. For a salt with several lines, the single-valued fields end
    // up with the latest line's values, while verifiers and checks collect every distinct valid
    // value. Example: a salt retired twice with verifiers A and then B ends with verifier B and
    // verifiers [A, B].
    for (const tamrel_data::LogLine& line : database.log) {
        if (!is_retired_key_line(line)) continue;
        const Json record = record_of(line);
        std::optional<std::string> salt = read_retired_salt(line, record);
        if (!salt) continue;
        std::optional<std::string> verifier_bytes = hex_exact(record["verifier"].string_value(), kDigestBytes);
        std::optional<std::string> check_salt = hex_salt(record["check salt"].string_value());
        std::optional<std::string> check_bytes = hex_exact(record["check"].string_value(), kDigestBytes);
        // A check salt without a valid 32-byte check, or a check without a valid check salt, is
        // dropped as a whole.
        if (!check_salt || !check_bytes) {
            check_salt.reset();
            check_bytes.reset();
        }
        // Created on the salt's first line and updated by each later one.
        RetiredKey& retired = retired_keys[*salt];
        retired.salt = *salt;
        retired.retired_at = record["retired at"].string_value();
        retired.retired_by = record["retired by"].string_value();
        retired.verifier = verifier_bytes.value_or(std::string());
        retired.new_salt = hex_salt(record["new salt"].string_value()).value_or(std::string());
        retired.compromise = record["compromise"].string_value();
        retired.check_salt = check_salt.value_or(std::string());
        retired.check = check_bytes.value_or(std::string());
        if (verifier_bytes &&
            std::find(retired.verifiers.begin(), retired.verifiers.end(), *verifier_bytes) == retired.verifiers.end()) {
            retired.verifiers.push_back(*verifier_bytes);
        }
        if (check_salt) {
            std::pair<std::string, std::string> pair{*check_salt, *check_bytes};
            if (std::find(retired.checks.begin(), retired.checks.end(), pair) == retired.checks.end()) {
                retired.checks.push_back(std::move(pair));
            }
        }
    }
    return retired_keys;
}

std::set<std::string> retired_salts(const tamrel_data::Database& database) {
    std::set<std::string> salts;
    for (auto& [salt, retired] : read_retired_keys(database)) salts.insert(salt);
    return salts;
}

tamrel_enc::Key retired_key_for_salt(std::string_view passphrase, const std::string& salt) {
    // Reserved past the inline buffer, so the copy lives in one heap buffer that derive wipes.
    std::string copy;
    copy.reserve(std::max<std::size_t>(passphrase.size(), tamrel_enc::kKeyBytes));
    copy.assign(passphrase);
    return tamrel_enc::Key::derive(std::move(copy), salt);
}

bool verifier_matches(const RetiredKey& retired_key, const tamrel_enc::Key& key) {
    // A key derived under another salt can never match, so no digest is computed for it.
    if (key.salt != retired_key.salt) return false;
    std::string digest = verifier(key);
    const tamrelsafe::ScopedWipe wipe_digest(digest);
    std::vector<const std::string*> candidates;
    for (const std::string& candidate : retired_key.verifiers) candidates.push_back(&candidate);
    // The latest verifier is added as well; if it duplicates one in verifiers, or is empty, the
    // outcome is unchanged.
    candidates.push_back(&retired_key.verifier);
    return any_digest_matches(candidates, digest);
}

std::optional<RetiredKey> find_retired_key(const RetiredKeys& retired_keys, std::string_view check_salt,
                                           std::string_view passphrase) {
    // Phase 1: one derivation under this device's check salt decides every record with a check.
    std::set<std::string> tested;
    // Skipped when no check salt is known or kdf_parameters rejects it, which leaves every record
    // to phase 2.
    if (!check_salt.empty() && tamrel_enc::kdf_parameters(check_salt)) {
        std::string digest = check(retired_key_for_salt(passphrase, std::string(check_salt)));
        const tamrelsafe::ScopedWipe wipe_digest(digest);
        for (const auto& [salt, retired] : retired_keys) {
            std::vector<const std::string*> candidates;
            for (const auto& [pair_salt, pair_check] : retired.checks) {
                if (pair_salt == check_salt) candidates.push_back(&pair_check);
            }
            // Every check the record has had under this device's check salt is a candidate, so a
            // check from an earlier retirement of the same salt still matches.
            if (retired.check_salt == check_salt) candidates.push_back(&retired.check);
            if (candidates.empty()) continue;
            // A record tested here is left out of phase 2 even when none of its candidates
            // matches, so a failed check costs no further derivation.
            tested.insert(salt);
            // The first match in map order, which is by raw salt, is returned.
            if (any_digest_matches(candidates, digest)) return retired;
        }
    }

    // Phase 2: the most recently retired salts without a check, newest first.
    std::vector<const RetiredKey*> untested;
    for (const auto& [salt, retired] : retired_keys) {
        // A record without a usable verifier, or whose salt kdf_parameters rejects, is never
        // derived under.
        if (!tested.contains(salt) && has_verifier(retired) && tamrel_enc::kdf_parameters(salt)) {
            untested.push_back(&retired);
        }
    }
    std::stable_sort(untested.begin(), untested.end(), retired_earlier_in_order);
    // Example: with five untested records, only the three newest by retired_at are derived under,
    // and records with an unreadable time sort last.
    const std::size_t tries = std::min(untested.size(), kMaxRetiredSaltsDerived);
    for (std::size_t index = 0; index < tries; ++index) {
        const RetiredKey& retired = *untested[index];
        if (verifier_matches(retired, retired_key_for_salt(passphrase, retired.salt))) return retired;
    }
    return std::nullopt;
}

std::string to_hex(std::string_view bytes) { return tamrelsafe::to_hex(bytes); }

std::optional<std::string> hex_exact(std::string_view hex, std::size_t byte_count) {
    // Example: 32 bytes need exactly 64 hex characters, and any other length fails before
    // decoding.
    if (hex.size() != 2 * byte_count) return std::nullopt;
    return tamrelsafe::from_hex(hex);
}

std::optional<std::string> hex_salt(std::string_view hex) {
    std::optional<std::string> salt = tamrelsafe::from_hex(hex);
    // Any length that from_hex accepts is decoded, and salt_is_valid then decides whether the
    // bytes form a salt.
    if (!salt || !tamrel_enc::salt_is_valid(*salt)) return std::nullopt;
    return salt;
}

bool is_reserved_record(std::string_view name) {
    return name.starts_with(tamrel_data::kRetiredKeyRecordPrefix) || name.starts_with(tamrel_data::kEventRecordPrefix);
}

bool is_internal_entry(std::string_view name) {
    return is_reserved_record(name) || tamrel_data::is_local_network_record_name(name) ||
           tamrel_data::is_use_record_name(name);
}

}  // namespace tamrel_passphrase
