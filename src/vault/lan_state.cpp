// The ".lan" state file: the local network service's state as JSON.

#include "vault/lan_state.hpp"

#include "base64.hpp"
#include "json.hpp"
#include "wiped_string.hpp"
#include "vault/file_reading.hpp"
#include "vault/json_sidecar.hpp"
#include "vault/state_files.hpp"
#include "vault/vault.hpp"

#include <cstdint>

namespace tamrelsafe {
namespace {

using tamrel_json::Json;

// The JSON member names of the file; each is read by state_of and written by save_lan_state, so
// changing one changes what existing files read back.
constexpr const char* kDeviceKeyMember = "device key";
constexpr const char* kEnabledMember = "enabled";
constexpr const char* kLoneSecretMember = "lone secret";
constexpr const char* kPendingRosterMember = "pending roster";
constexpr const char* kPendingListenerMember = "pending listener";
constexpr const char* kHandshakeTimesMember = "handshake times";
constexpr const char* kFailedChallengesMember = "failed challenges";
constexpr const char* kFailedChallengeBootTimesMember = "failed challenge boot times";
constexpr const char* kSecretSeenMember = "secret seen";
constexpr const char* kEpochMember = "epoch";
constexpr const char* kRMember = "r";
constexpr const char* kAtMember = "at";
constexpr const char* kLockoutMember = "lockout";
constexpr const char* kLockoutSummaryMember = "lockout summary";
constexpr const char* kRosterSeenMember = "roster seen";
constexpr const char* kMembersMember = "members";
constexpr const char* kRemovedMember = "removed";
constexpr const char* kAlertsSeenUntilMember = "alerts seen until";
constexpr const char* kNewKeyAtStartMember = "new key at start";

Json text_map(const std::map<std::string, std::string>& texts) {
    return Json(Json::object(texts.begin(), texts.end()));
}

// Builds a map from every member of an object, reading each value as text.
std::map<std::string, std::string> read_text_map(const Json& value) {
    std::map<std::string, std::string> texts;
    for (const auto& [name, item] : value.object_items()) {
        texts.emplace(name, item.string_value());
    }
    return texts;
}

// Exactly 32 bytes of strict base64, or nothing; decoded bytes of another length are wiped.
std::optional<tamrel_lan::Secret> read_secret(const Json& value) {
    std::optional<std::string> bytes =
        tamrel_base_64::decode_canonical(value.string_value(), tamrel_base_64::Variant::standard);
    if (!bytes) {
        return std::nullopt;
    }
    // The decoded copy is wiped on every return, including after it is copied into the Secret.
    ScopedWipe wipe_bytes(*bytes);
    if (bytes->size() != tamrel_lan::kX25519KeyBytes) {
        return std::nullopt;
    }
    return tamrel_lan::Secret(*bytes);
}

// The state a parsed ".lan" file holds; nothing without a strict 32-byte device key.
std::optional<LanState> state_of(const Json& value) {
    std::optional<tamrel_lan::Secret> private_key = read_secret(value[kDeviceKeyMember]);
    if (!private_key) {
        return std::nullopt;
    }
    LanState state;
    // The public key is derived from the private key and never read from the file.
    state.device_key.public_key = tamrel_lan::public_key(private_key->view());
    state.device_key.private_key = std::move(*private_key);
    state.enabled = value[kEnabledMember].bool_value();
    state.lone_secret = read_secret(value[kLoneSecretMember]);
    // The pending roster is kept as raw text, neither decoded nor checked.
    state.pending_roster = tamrel_lan::Secret(value[kPendingRosterMember].string_value());
    state.pending_listener = value[kPendingListenerMember].string_value();
    state.handshake_times = read_text_map(value[kHandshakeTimesMember]);
    for (const Json& item : value[kFailedChallengesMember].array_items()) {
        state.failed_challenges.push_back(item.string_value());
    }
    // The boot times count only when there is one readable time per failed challenge.
    const Json::array& boot_times = value[kFailedChallengeBootTimesMember].array_items();
    // Boot times are read only with one integer per failed challenge: 3 challenges with 2 times
    // keep none, and 3 times with one non-integer are cleared after the partial read.
    if (!boot_times.empty() && boot_times.size() == state.failed_challenges.size()) {
        for (const Json& item : boot_times) {
            const std::optional<std::int64_t> time = item.integer_in(INT64_MIN, INT64_MAX);
            if (!time) {
                state.failed_challenge_boot_times.clear();
                break;
            }
            state.failed_challenge_boot_times.push_back(*time);
        }
    }
    const Json& secret_seen = value[kSecretSeenMember];
    state.secret_seen_epoch =
        static_cast<std::uint32_t>(secret_seen[kEpochMember].integer_in(0, UINT32_MAX).value_or(0));
    state.secret_seen_r = secret_seen[kRMember].string_value();
    state.secret_seen_at = secret_seen[kAtMember].string_value();
    state.lockout = value[kLockoutMember].bool_value();
    state.lockout_summary = value[kLockoutSummaryMember].string_value();
    const Json& roster_seen = value[kRosterSeenMember];
    // roster_seen follows whether the member is an object; save_lan_state writes the object only
    // while roster_seen is set.
    state.roster_seen = roster_seen.is_object();
    state.roster_seen_members = read_text_map(roster_seen[kMembersMember]);
    for (const Json& item : roster_seen[kRemovedMember].array_items()) {
        state.roster_seen_removed.insert(item.string_value());
    }
    state.alerts_seen_until = value[kAlertsSeenUntilMember].string_value();
    state.new_key_at_start = value[kNewKeyAtStartMember].bool_value();
    return state;
}

// How a ".lan" file read: whether it is there, opens with the key within the read limit, and
// holds a state.
enum class StateRead { read, missing, does_not_open, cannot_be_used };

// Reads the file under the key and reports why it failed: a file that is too large counts with
// unusable text as cannot_be_used, and a failed open as does_not_open.
std::optional<LanState> read_state_file(const std::string& path, const tamrel_enc::Key& key, StateRead& how) {
    std::string text;
    switch (read_sidecar_text(path, key, kLanStateReadLimit, text)) {
        case SidecarRead::read:
            break;
        case SidecarRead::missing:
            how = StateRead::missing;
            return std::nullopt;
        case SidecarRead::too_large:
            how = StateRead::cannot_be_used;
            return std::nullopt;
        case SidecarRead::failed:
            how = StateRead::does_not_open;
            return std::nullopt;
    }
    // Text without a strict 32-byte device key also counts as cannot_be_used.
    std::optional<LanState> state = read_json_text(text, state_of);
    how = state ? StateRead::read : StateRead::cannot_be_used;
    return state;
}

}  // namespace

bool Vault::save_lan_state(const LanState& state) {
    // A file that does not open or cannot be used is moved aside first, so it is kept rather than
    // written over; false while locked or when that move fails, and nothing is written then.
    if (!key_ || !set_aside_unusable_lan_state()) {
        return false;
    }
    // Mirrors the reading rule: boot times are stored only when there is one per failed challenge,
    // else the array stays empty.
    const bool boot_times_kept =
        !state.failed_challenges.empty() && state.failed_challenge_boot_times.size() == state.failed_challenges.size();
    Json::array boot_times;
    if (boot_times_kept) {
        for (const std::int64_t boot_time : state.failed_challenge_boot_times) {
            // Stored as JSON numbers, which state_of reads back through integer_in.
            boot_times.emplace_back(static_cast<double>(boot_time));
        }
    }
    Json roster_seen;
    if (state.roster_seen) {
        roster_seen = Json(Json::object{
            {kMembersMember, text_map(state.roster_seen_members)},
            {kRemovedMember, Json::array(state.roster_seen_removed.begin(), state.roster_seen_removed.end())}});
    }
    Json::object members{
        {kEnabledMember, state.enabled},
        {kPendingListenerMember, state.pending_listener},
        {kHandshakeTimesMember, text_map(state.handshake_times)},
        {kFailedChallengesMember, Json::array(state.failed_challenges.begin(), state.failed_challenges.end())},
        {kFailedChallengeBootTimesMember, std::move(boot_times)},
        {kSecretSeenMember, Json(Json::object{{kEpochMember, static_cast<double>(state.secret_seen_epoch)},
                                              {kRMember, state.secret_seen_r},
                                              {kAtMember, state.secret_seen_at}})},
        {kLockoutMember, state.lockout},
        {kLockoutSummaryMember, state.lockout_summary},
        {kRosterSeenMember, std::move(roster_seen)},
        {kAlertsSeenUntilMember, state.alerts_seen_until},
    };
    if (state.new_key_at_start) {
        members.emplace(kNewKeyAtStartMember, true);
    }
    // The secrets are made in place: the value is wiped below, the copies that a list of members
    // makes would not be.
    members.emplace(kDeviceKeyMember, tamrel_base_64::encode(state.device_key.private_key.view()));
    members.emplace(kLoneSecretMember,
                    state.lone_secret ? tamrel_base_64::encode(state.lone_secret->view()) : std::string());
    // The pending roster text goes in as stored, not as base64.
    members.emplace(kPendingRosterMember, state.pending_roster.view());
    Json value(std::move(members));
    tamrelsafe::ScopedWipe wipe_value(value);  // the private key, the lone secret and the cluster's secrets
    std::string text = value.dump();
    return write_sidecar(sidecar_path(database_path_, kLanStateSuffix), text, *key_);
}

// Nothing while locked, or when the file is missing, does not open or cannot be used; the reason
// is dropped here, and set_aside_unusable_lan_state acts on it.
std::optional<LanState> Vault::lan_state() const {
    if (!key_) {
        return std::nullopt;
    }
    StateRead how = StateRead::read;
    return read_state_file(sidecar_path(database_path_, kLanStateSuffix), *key_, how);
}

// True when the file reads or is missing, leaving it in place; otherwise the result of moving it
// aside with the reason found.
bool Vault::set_aside_unusable_lan_state() {
    if (!key_) {
        return false;
    }
    const std::string path = sidecar_path(database_path_, kLanStateSuffix);
    StateRead how = StateRead::read;
    (void)read_state_file(path, *key_, how);
    switch (how) {
        case StateRead::read:
        case StateRead::missing:
            return true;
        case StateRead::does_not_open:
            return keep_aside(path, SetAsideFile::Why::does_not_open);
        case StateRead::cannot_be_used:
            break;
    }
    return keep_aside(path, SetAsideFile::Why::cannot_be_used);
}

}  // namespace tamrelsafe
