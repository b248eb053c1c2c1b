// The four step operations of a passphrase change process: removing devices from the
// cluster, the online merge and upload, signing the lost device out, and installing the
// new key. Each runs on the worker and reaches the vault, the account and the local network
// service only through the host.

#include <algorithm>
#include <stdexcept>

#include "time_value.hpp"
#include "lan/protocol/cluster_records.hpp"
#include "sync/account_texts.hpp"
#include "sync/sync_calls.hpp"
#include "vault/opened_vault.hpp"
#include "passphrase/lost_device.hpp"
#include "passphrase/passphrase_process.hpp"

namespace tamrelsafe {
namespace {

// Rounds of download, merge and upload that sync_online makes. Each upload the service refuses
// with a conflict starts another round, so the fourth conflict in a row ends the step with
// kKeepsChangingMessage.
constexpr int kOnlineAttempts = 4;
// Key installations sealed off the UI thread before the last, made all at once.
constexpr int kSealAttempts = 3;

// Messages of remove_device for each failing RemovalStatus; nothing_to_remove and failed both end
// on kRemovalNotSaved.
constexpr const char* kSecretNotCurrentRemoval =
    "The devices were removed, but the new local network secret is not the one the cluster uses, a device that "
    "can write the database may still know it.";
constexpr const char* kLastEpochRemoval = "The local network secret cannot be replaced anymore, nothing was removed.";
constexpr const char* kRemovalNotSaved = "Could not save the removal.";

// Messages of sync_online for the merge codes and for download and upload errors that bring no
// text of their own from the service.
constexpr const char* kWrongTimesMessage =
    "Not synchronized: some changes have times this device rejects, see Menu > Changes of Wrong Times.";
constexpr const char* kNewerVersionMessage =
    "The online database was made by a newer version of TamrelSafe, it was not merged. Update TamrelSafe, or "
    "replace the online copy in Menu > Online Sync.";
constexpr const char* kOtherPassphraseMessage =
    "The online database uses another passphrase, it was not merged. Enter it, or replace the online copy, in "
    "Menu > Online Sync.";
constexpr const char* kMergeFailedMessage = "Could not merge the online database.";
constexpr const char* kUnreachableMessage = "Could not reach the online sync.";
constexpr const char* kNoPackageMessage = "Could not read the database file to upload it.";
constexpr const char* kUploadFailedMessage = "Could not upload the database.";
constexpr const char* kKeepsChangingMessage = "The online database keeps changing.";

// Prefix and suffix go on each side of the lost device's name when the plan chose no online
// device. kNotOnlineDeviceSuffix follows the online name, or the lost name when the online name is
// empty.
constexpr const char* kNoOnlineDevicePrefix = "No device of the online sync was chosen. If ";
constexpr const char* kNoOnlineDeviceSuffix =
    " is signed in to it, sign it out in Menu > Online Sync, where the account's devices are listed.";
constexpr const char* kNotOnlineDeviceSuffix =
    " is not a device of the online sync account. It may have been signed out already: check the devices in Menu "
    "> Online Sync and sign it out there if it is listed.";

// Messages of replace_key. Those that say the passphrase was not changed are only given before a
// key was installed; kRemovedWithKeyMessage, kNotRemovedWithKeyMessage and kSecretNotOursMessage
// are given after it.
constexpr const char* kTookOtherMessage =
    "The database took another passphrase meanwhile. The passphrase was not changed.";
constexpr const char* kRemovedWithKeyMessage = "Removed with the new passphrase.";
constexpr const char* kNotRemovedWithKeyMessage =
    "The devices could not be removed with a new local network secret. Remove them again in Menu > Local Network.";
constexpr const char* kSecretNotOursMessage =
    "The passphrase was replaced, but the new local network secret is not the one the cluster uses: a device that "
    "can write the database may still know it.";
constexpr const char* kSaltInUseMessage = "Could not make a new key. The passphrase was not changed.";
constexpr const char* kReencryptedMessage =
    "The database file was re-encrypted by another TamrelSafe app. The passphrase was not changed.";
constexpr const char* kNotChangedSuffix = " The passphrase was not changed.";
constexpr const char* kKeyNotSavedMessage =
    "Could not save the database with the new passphrase. The passphrase was not changed.";
constexpr const char* kKeyTooLargeMessage =
    "With the records of the new passphrase the database would be larger than 64 MiB, which TamrelSafe cannot "
    "open. The passphrase was not changed.";

}  // namespace

// remove_device -------------------------------------------------------------------------------

StepStatus PassphraseProcess::remove_device(std::string& message) {
    // With no ids from removal_ids() there is nothing to remove, and the vault is not read.
    const std::vector<std::string> ids = removal_ids();
    if (ids.empty()) {
        return StepStatus::not_needed;
    }
    std::vector<std::string> members;
    bool removed_before = false;
    // A false return from with_vault means the call did not run: the step fails with unreached_
    // set.
    if (!host_.with_vault([&](Vault& vault) {
            const tamrel_lan::Roster roster = vault.roster();
            for (const std::string& id : ids) {
                if (roster.is_member(id)) {
                    members.push_back(id);
                }
                // Remembered so that ids no longer members still count as done when any of them
                // was removed from the roster before. For example, ids {a, b} with a already
                // removed and b unknown give done; with neither known they give not_needed.
                removed_before = removed_before || roster.is_removed(id);
            }
        })) {
        unreached_ = true;
        return StepStatus::failed;
    }
    if (members.empty()) {
        return removed_before ? StepStatus::done : StepStatus::not_needed;
    }
    // The local network service is asked first, for the members only.
    std::optional<RemovalStatus> status = host_.lan_remove(members);
    if (!status || *status == RemovalStatus::nothing_to_remove) {
        // No service runs, or it could not do it: the vault removes them itself.
        if (!host_.with_vault(
                [&](Vault& vault) { status = vault.apply_roster_removal(members, this_device_lan_id(vault)); })) {
            unreached_ = true;
            return StepStatus::failed;
        }
    }
    // Past the fallback, status always holds a value: either the service's answer or the vault's.
    switch (*status) {
        case RemovalStatus::removed:
            return StepStatus::done;
        case RemovalStatus::secret_not_current:
            message = kSecretNotCurrentRemoval;
            return StepStatus::failed;
        case RemovalStatus::last_epoch:
            message = kLastEpochRemoval;
            return StepStatus::failed;
        case RemovalStatus::nothing_to_remove:
        case RemovalStatus::failed:
            break;
    }
    message = kRemovalNotSaved;
    return StepStatus::failed;
}

// merge and upload ----------------------------------------------------------------------------

StepStatus PassphraseProcess::sync_online(StepKind step, const tamrel_enc::Key* old_key, std::string& message) {
    // The host fills account. A false return means it could not be asked; an empty account means
    // there is no online sync, so nothing to merge or upload.
    std::optional<SyncAccount> account;
    if (!host_.account(account)) {
        unreached_ = true;
        return StepStatus::failed;
    }
    if (!account) {
        return StepStatus::not_needed;
    }
    std::string error;
    // An account whose server address does not parse fails the step with the parser's own error
    // text.
    const std::optional<Url> server = Url::parse(account->server, error);
    if (!server) {
        message = error;
        return StepStatus::failed;
    }
    // Stores the id of the snapshot last merged or uploaded in the account. A failure to store it
    // is ignored; the id then stays local to this run.
    const auto store_snapshot_id = [&](const std::string& id) {
        (void)host_.update_account([&](SyncAccount& stored) { stored.last_snapshot_id = id; });
    };
    // The snapshot the upload claims to be based on. It starts at the account's last id, follows
    // each merged download, and is cleared when nothing is online.
    std::string base_id = account->last_snapshot_id;
    for (int attempt = 0; attempt < kOnlineAttempts; ++attempt) {
        // Checked at the start of each round, so a cancel stops before the next download.
        if (cancel_requested()) {
            return StepStatus::failed;
        }
        // Reset each round: the upload step always uploads, while the merge step uploads only when
        // the merge brought local changes or the copy was made under a retired salt.
        bool upload_wanted = step == StepKind::upload;
        const SnapshotDownload download = online_download_snapshot(*server, account->token);
        if (download.error == SyncError::ok) {
            std::string salt;
            // Starts as done so that a retired-salt copy kept beside the database with success
            // counts as merged.
            MergeResult merged{MergeCode::done, false};
            if (!host_.with_vault([&](Vault& vault) {
                    salt = package_salt(download.content);
                    // A salt the vault has not retired means an ordinary merge.
                    if (!vault.retired_salts().contains(salt)) {
                        merged = vault.merge_package(download.content, nullptr, Replacement::optional,
                                                     kOnlineCopyOrigin, false);
                        upload_wanted = upload_wanted || (merged.code == MergeCode::done && merged.local_changes);
                        return;
                    }
                    // Made under a replaced passphrase: merged only with that passphrase's key,
                    // and replaced by the upload either way. A copy that cannot be merged is
                    // kept beside the database first, so that the changes it holds are not lost.
                    if (old_key != nullptr && old_key->salt == salt) {
                        merged.code =
                            vault.merge_package_for_process(download.content, old_key, kOnlineCopyOrigin).code;
                    } else if (!vault.keep_online_copy(download.content)) {
                        merged.code = MergeCode::write_failed;
                    }
                    upload_wanted = true;
                })) {
                unreached_ = true;
                return StepStatus::failed;
            }
            // Any merge code other than done ends the step, with a message chosen by the code.
            switch (merged.code) {
                case MergeCode::done:
                    break;
                case MergeCode::wrong_times:
                    message = kWrongTimesMessage;
                    return StepStatus::failed;
                case MergeCode::clock_wrong:
                    message = clock_wrong_message();
                    return StepStatus::failed;
                case MergeCode::other_passphrase:
                    // The same code covers a salt from a newer version and a copy under another
                    // passphrase; the salt tells them apart.
                    message = salt_needs_newer_version(salt) ? kNewerVersionMessage : kOtherPassphraseMessage;
                    return StepStatus::failed;
                case MergeCode::review_full:
                    message = kReviewFullMessage;
                    return StepStatus::failed;
                case MergeCode::too_large:
                    message = kMergeTooLargeMessage;
                    return StepStatus::failed;
                default:
                    message = kMergeFailedMessage;
                    return StepStatus::failed;
            }
            // Later uploads in this and following rounds are based on the snapshot just merged.
            base_id = download.id;
            store_snapshot_id(base_id);
            // The merge step ends here when the merge left nothing to send.
            if (!upload_wanted) {
                return StepStatus::done;
            }
        } else if (download.error == SyncError::not_found) {
            // Nothing is online: the upload goes out with no base.
            base_id.clear();
        } else {
            // Any other download error fails the step, with the service's text when it gave one.
            message = download.message.empty() ? kUnreachableMessage : download.message;
            return StepStatus::failed;
        }

        bool refused = false;
        std::optional<std::string> package;
        if (!host_.with_vault([&](Vault& vault) {
                // A vault holding changes with rejected times is not uploaded at all, and no
                // package is made.
                refused = vault.has_wrong_time_changes();
                if (!refused) {
                    package = vault.upload_package();
                }
            })) {
            unreached_ = true;
            return StepStatus::failed;
        }
        if (refused) {
            message = kWrongTimesMessage;
            return StepStatus::failed;
        }
        if (!package) {
            message = kNoPackageMessage;
            return StepStatus::failed;
        }
        // A conflict means another upload came in after the download: the loop downloads again,
        // merges it and retries with the new base.
        const SnapshotUpload upload = online_upload_snapshot(*server, account->token, *package, base_id);
        if (upload.error == SyncError::ok) {
            store_snapshot_id(upload.id);
            return StepStatus::done;
        }
        if (upload.error != SyncError::conflict) {
            message = upload.message.empty() ? kUploadFailedMessage : upload.message;
            return StepStatus::failed;
        }
    }
    // Reached only after kOnlineAttempts conflicts in a row.
    message = kKeepsChangingMessage;
    return StepStatus::failed;
}

// sign_out ------------------------------------------------------------------------------------

StepStatus PassphraseProcess::leave_sign_out_pending() {
    // Adds the online id to the account's pending sign-outs only once, so repeated calls keep a
    // single entry. The step is pending whether or not the account could be updated; unreached_
    // records that it could not.
    const std::string& id = plan_.online_id;
    if (!host_.update_account([&](SyncAccount& account) {
            if (std::find(account.pending_sign_outs.begin(), account.pending_sign_outs.end(), id) ==
                account.pending_sign_outs.end()) {
                account.pending_sign_outs.push_back(id);
            }
        })) {
        unreached_ = true;
    }
    return StepStatus::pending;
}

// Erases every occurrence of the id. A failure to update the account is ignored.
void PassphraseProcess::remove_pending_sign_out() {
    const std::string& id = plan_.online_id;
    (void)host_.update_account([&](SyncAccount& account) { std::erase(account.pending_sign_outs, id); });
}

// Unlike the merge, an account that cannot be read leaves the sign-out pending instead of failed.
StepStatus PassphraseProcess::sign_out(std::string& message) {
    std::optional<SyncAccount> account;
    if (!host_.account(account)) {
        unreached_ = true;
        return StepStatus::pending;
    }
    if (!account) {
        return StepStatus::not_needed;
    }
    // No online device was chosen: not_needed, with a message telling the user how to sign the
    // device out themselves.
    if (plan_.online_id.empty()) {
        message = kNoOnlineDevicePrefix + plan_.lost_name + kNoOnlineDeviceSuffix;
        return StepStatus::not_needed;
    }
    std::string error;
    const std::optional<Url> server = Url::parse(account->server, error);
    // An unusable server address leaves the sign-out pending rather than failing it.
    if (!server) {
        return leave_sign_out_pending();
    }
    // Each round tries the password at hand, if any, then asks the screen for one. The loop ends
    // only on a result, a cancel or a request to do it later.
    for (;;) {
        bool refused = false;
        bool too_many = false;
        // An empty password, as the form allows, goes straight to asking.
        if (!plan_.account_password.empty()) {
            const SyncError result =
                online_remove_device(*server, account->token, plan_.online_id, plan_.account_password);
            plan_.account_password.clear();  // tried once: a new attempt needs a new password
            switch (result) {
                case SyncError::ok:
                    remove_pending_sign_out();
                    return StepStatus::done;
                // The host is told the account is logged out before the step fails.
                case SyncError::logged_out:
                case SyncError::signed_out:
                    host_.logged_out(result);
                    message = logged_out_message(result);
                    return StepStatus::failed;
                // A refused password or too many attempts breaks out to ask again, with the flag
                // shown to the screen.
                case SyncError::wrong_password:
                    refused = true;
                    break;
                case SyncError::too_many_attempts:
                    too_many = true;
                    break;
                // The service does not know the device, so a pending entry for it has nothing left
                // to do.
                case SyncError::not_found:
                    remove_pending_sign_out();
                    message =
                        (plan_.online_name.empty() ? plan_.lost_name : plan_.online_name) + kNotOnlineDeviceSuffix;
                    return StepStatus::not_found;
                // Any other error, such as an unreachable service, leaves the sign-out pending.
                default:
                    return leave_sign_out_pending();
            }
        }
        // Ask the screen for the password and wait for an answer.
        {
            // Under the lock, the view asks for the password and earlier answers are cleared, so a
            // stale password or later request is not taken as this answer.
            const std::lock_guard lock(mutex_);
            view_.password_refused = refused;
            view_.too_many_attempts = too_many;
            view_.state = ProcessState::asking_password;
            typed_password_.reset();
            later_requested_ = false;
        }
        // The screen is woken after the lock is released, so that it can read the new view.
        host_.wake();
        std::unique_lock lock(mutex_);
        // Waits until the screen cancels, asks to do it later, or types a password.
        condition_.wait(lock, [&] { return cancel_requested_ || later_requested_ || typed_password_.has_value(); });
        // The view goes back to working while the lock is still held, whatever the answer.
        view_.state = ProcessState::working;
        view_.password_refused = false;
        view_.too_many_attempts = false;
        if (cancel_requested_) {
            // A cancel returns waiting: the sign-out counts as not started in this run.
            return StepStatus::waiting;
        }
        if (later_requested_) {
            // Released first, so that the host call inside leave_sign_out_pending is made without
            // holding mutex_.
            lock.unlock();
            return leave_sign_out_pending();
        }
        // The typed password is taken and the loop tries it once.
        plan_.account_password = std::move(*typed_password_);
        typed_password_.reset();
    }
}

// replace_key ---------------------------------------------------------------------------------

StepStatus PassphraseProcess::replace_key(const tamrel_enc::Key& old_key, const tamrel_enc::Key& new_key,
                                          std::string& message, bool& replaced) {
    const std::vector<std::string> ids = removal_ids();
    // A remove_device step that ended pending was not marked: its devices go with the key.
    const bool pending = plan_.kind == ProcessKind::lost_device && !is_done(StepKind::remove_device) && !ids.empty();
    // Flags set by the two lambdas below, read after the attempts.
    bool took_other = false;
    bool overflow = false;
    bool secret_ours = true;
    bool all_removed = true;
    KeyResult result = KeyResult::unavailable;
    std::optional<tamrel_lan::SecretRecord> lan_secret;
    // What goes in with the key, from the vault as it stands now.
    const auto make_replacement = [&](Vault& vault) {
        KeyReplacement replacement;
        // The device label names this device in the records that go in with the key.
        replacement.by = plan_.device_label;
        const TimePoint now = time_point_now();
        const tamrel_lan::Roster roster = vault.roster();
        const std::string own_id = this_device_lan_id(vault);
        // Removal entries are written only for ids that are still members now.
        if (pending) {
            for (const std::string& id : ids) {
                if (roster.is_member(id)) {
                    replacement.entries.push_back(
                        tamrel_lan::removal_entry(tamrel_lan::RemovalRecord::make(id, own_id, now)));
                }
            }
        }
        // Reset on each call, as make_replacement runs once per attempt.
        overflow = false;
        // A new local network secret is only made when the roster has secrets. When the next epoch
        // overflows, overflow is set and the replacement carries no secret.
        if (!roster.secrets.empty()) {
            try {
                replacement.lan_secret = tamrel_lan::SecretRecord::generate(roster.next_epoch(), own_id, now);
            } catch (const std::overflow_error&) {
                overflow = true;
            }
        }
        // Kept so that record_installation can check that the roster took this very secret.
        lan_secret = replacement.lan_secret;
        // For example, a lost_name of Phone gives the reason Phone was lost.
        if (plan_.compromised) {
            replacement.compromise_reason = plan_.kind == ProcessKind::lost_device
                                                ? plan_.lost_name + " was lost"
                                                : std::string("The passphrase was changed");
        }
        replacement.check_key = check_key_;
        // The record goes in with the key, as it will stand if everything succeeds; a save
        // after the installation corrects it in the same call when something did not.
        ProcessRecord progress = process_record_from_plan(plan_);
        // Marked done in the record when the removal goes in with the key.
        if (pending) {
            progress.done.emplace_back(step_name(StepKind::remove_device));
        }
        progress.done.emplace_back(step_name(StepKind::replace_key));
        replacement.progress = std::move(progress);
        return replacement;
    };
    // In the call that installed the key.
    const auto record_installation = [&](Vault& vault) {
        // The roster as it stands after the installation decides what the process records.
        const tamrel_lan::Roster after = vault.roster();
        if (lan_secret) {
            secret_ours = roster_has_secret(after, *lan_secret);
        }
        all_removed = std::none_of(ids.begin(), ids.end(), [&](const std::string& id) { return after.is_member(id); });
        if (pending) {
            // The second argument is true in exactly the cases that replace_key reports as failed
            // below.
            note_done(StepKind::remove_device, !(all_removed && !overflow && secret_ours));
        }
        note_done(StepKind::replace_key, overflow || !secret_ours);
        // Saved only when it differs from the record the replacement already wrote.
        const ProcessRecord record = process_record_from_plan(plan_);
        if (vault.process_record() != record) {
            (void)vault.save_process(record);
        }
    };
    // The database is sealed under the new key here, off the UI thread. When the vault
    // changed meanwhile it is prepared again; the last attempt replaces the key all at once.
    for (int attempt = 1; attempt <= kSealAttempts; ++attempt) {
        std::unique_ptr<PreparedKeyReplacement> prepared;
        (void)host_.with_vault([&](Vault& vault) {
            // The database no longer uses old_key: another passphrase was set meanwhile, and
            // nothing is installed.
            if (!vault.key_matches(old_key)) {
                took_other = true;
                return;
            }
            KeyReplacement replacement = make_replacement(vault);
            // On the last attempt nothing is prepared, so prepared stays empty and the key is
            // installed within this same call.
            if (attempt < kSealAttempts) {
                prepared = vault.prepare_key_replacement(new_key, replacement);
            }
            // Also reached when prepare_key_replacement returns nothing.
            if (!prepared) {
                result = vault.install_new_key(new_key, replacement);
                if (result == KeyResult::installed) {
                    record_installation(vault);
                }
            }
            // The removal entries are wiped after use, whether or not they went in.
            for (tamrel_data::DataEntry& entry : replacement.entries) {
                tamrel_data::wipe(entry);
            }
        });
        // No prepared work means the key was installed directly, or the database took another key.
        if (!prepared) {
            break;
        }
        // Sealing runs outside with_vault, the slow part off the UI thread.
        prepared->seal();
        // Reset so that a with_vault call that does not run leaves unavailable.
        result = KeyResult::unavailable;
        (void)host_.with_vault([&](Vault& vault) {
            result = vault.finish_key_replacement(*prepared);
            if (result == KeyResult::installed) {
                record_installation(vault);
            }
        });
        // changed means the vault moved after preparing. For example, changed on attempts 1 and 2
        // leads to attempt 3 installing the key directly.
        if (result != KeyResult::changed) {
            break;
        }
    }
    if (took_other) {
        message = kTookOtherMessage;
        return StepStatus::failed;
    }
    switch (result) {
        case KeyResult::installed:
            break;
        case KeyResult::salt_in_use:
            message = kSaltInUseMessage;
            return StepStatus::failed;
        case KeyResult::file_other_salt:
            message = kReencryptedMessage;
            return StepStatus::failed;
        case KeyResult::clock_wrong:
            message = clock_wrong_message() + kNotChangedSuffix;
            return StepStatus::failed;
        case KeyResult::too_large:
            message = kKeyTooLargeMessage;
            return StepStatus::failed;
        case KeyResult::unavailable:
        case KeyResult::write_failed:
        case KeyResult::changed:
            message = kKeyNotSavedMessage;
            return StepStatus::failed;
    }
    // Set once the key is installed, even when the step is reported failed below for the secret.
    replaced = true;
    // A removal that went in with the key gets its final status here.
    if (pending) {
        if (all_removed && !overflow && secret_ours) {
            set_step_status(StepKind::remove_device, StepStatus::done, kRemovedWithKeyMessage);
        } else {
            set_step_status(StepKind::remove_device, StepStatus::failed, kNotRemovedWithKeyMessage);
        }
    }
    // Asks the local network to sync now that the key is installed.
    host_.lan_sync_now();
    if (overflow || !secret_ours) {
        message = kSecretNotOursMessage;
        return StepStatus::failed;
    }
    return StepStatus::done;
}

}  // namespace tamrelsafe
