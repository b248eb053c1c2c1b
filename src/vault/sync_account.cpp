/*
 * Checks sync tokens and stores a database's sync account as one JSON object in the encrypted
 * ".native-sync" state file beside it. save_sync_account turns the account into a JSON object and
 * writes its text. sync_account reads the same file back through read_json_sidecar with a parser
 * that rejects the whole account when the token is absent or malformed. Both do nothing without a
 * vault key, and both name the members only through the constants below, which keeps writer and
 * reader in step.
 */
#include "vault/sync_account.hpp"

#include <algorithm>

#include "json.hpp"
#include "wiped_string.hpp"
#include "vault/json_sidecar.hpp"
#include "vault/state_files.hpp"
#include "vault/vault.hpp"

namespace tamrelsafe {

// Length first, then each character: "abc" fails on length, "abcd-1234" passes, "abcd 1234" fails
// on the space.
bool is_valid_auth_token(std::string_view text) {
    if (text.size() < kAuthTokenMinimumLength || text.size() > kAuthTokenMaximumLength) {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [](char character) {
        return (character >= 'A' && character <= 'Z') || (character >= 'a' && character <= 'z') ||
               (character >= '0' && character <= '9') || character == '-' || character == '_';
    });
}

}  // namespace tamrelsafe

namespace tamrelsafe {
namespace {

using tamrel_json::Json;

constexpr const char* kServerMember = "server";
constexpr const char* kEmailMember = "email";
constexpr const char* kTokenMember = "token";
constexpr const char* kDeviceNameMember = "device_name";
constexpr const char* kDeviceIdMember = "device_id";
constexpr const char* kPendingSignOutsMember = "pending_sign_outs";
constexpr const char* kLastSnapshotIdMember = "last_snapshot_id";
constexpr const char* kLastUploadMember = "last_upload";
constexpr const char* kLastDownloadMember = "last_download";

}  // namespace

bool Vault::save_sync_account(const SyncAccount& account) {
    // Without a key, nothing is written and false is returned.
    if (!key_) {
        return false;
    }
    Json::array pending(account.pending_sign_outs.begin(), account.pending_sign_outs.end());
    Json::object members{
        {kServerMember, account.server},
        {kEmailMember, account.email},
        {kDeviceNameMember, account.device_name},
        {kDeviceIdMember, account.device_id},
        {kPendingSignOutsMember, std::move(pending)},
        {kLastSnapshotIdMember, account.last_snapshot_id},
        {kLastUploadMember, account.last_upload},
        {kLastDownloadMember, account.last_download},
    };
    // The token is made in place: the value is wiped below, the copies that a list of members
    // makes would not be.
    members.emplace(kTokenMember, account.token.view());
    Json value(std::move(members));
    tamrelsafe::ScopedWipe wipe_value(value);  // it holds the token
    std::string text = value.dump();
    return write_state_file(sidecar_path(database_path_, kSyncAccountSuffix), text);
}

std::optional<SyncAccount> Vault::sync_account() const {
    // Without a key, the file cannot be opened, so no account is returned.
    if (!key_) {
        return std::nullopt;
    }
    return read_json_sidecar(sidecar_path(database_path_, kSyncAccountSuffix), *key_, kSyncAccountReadLimit,
                             [](const Json& value) -> std::optional<SyncAccount> {
                                 const Json& token = value[kTokenMember];
                                 // A token that is absent, not a string or rejected by
                                 // is_valid_auth_token discards the whole file, so no account is
                                 // ever returned without a usable token.
                                 if (!token.is_string() || !is_valid_auth_token(token.string_value())) {
                                     return std::nullopt;
                                 }
                                 SyncAccount account;
                                 account.server = value[kServerMember].string_value();
                                 account.email = value[kEmailMember].string_value();
                                 account.token.assign(token.string_value());
                                 account.device_name = value[kDeviceNameMember].string_value();
                                 account.device_id = value[kDeviceIdMember].string_value();
                                 // Items that are not strings are dropped one by one instead of
                                 // rejecting the whole list.
                                 for (const Json& item : value[kPendingSignOutsMember].array_items()) {
                                     if (item.is_string()) {
                                         account.pending_sign_outs.push_back(item.string_value());
                                     }
                                 }
                                 account.last_snapshot_id = value[kLastSnapshotIdMember].string_value();
                                 account.last_upload = value[kLastUploadMember].string_value();
                                 account.last_download = value[kLastDownloadMember].string_value();
                                 return account;
                             });
}

}  // namespace tamrelsafe
