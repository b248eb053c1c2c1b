// The online copies that the download cycle could not merge with this database's key: the held
// copy, merged once its passphrase is typed or kept on this device and replaced by this
// database, and the kept copies beside the database, each still mergeable with its passphrase.
// The keys are derived on the sync job's thread; everything here runs on the UI thread.
#include "app/online_sync.hpp"

#include <imgui.h>

#include "app/app.hpp"
#include "sync/sync_replies.hpp"
#include "ui/widgets.hpp"
#include "vault/display_texts.hpp"
#include "vault/opened_vault.hpp"

namespace tamrelsafe {
namespace {

constexpr const char* kNotTakenOver = " A database using it is not taken over.";
constexpr const char* kRequiredField = "This field is required";

void wipe_typed_text_buffers() {
    if (ImGui::GetCurrentContext() != nullptr) wipe_imgui_text_buffers();
}

}  // namespace

std::string snapshot_origin_text(const Snapshot& snapshot) {
    const std::string time = service_time_text(snapshot.timestamp);
    if (time.empty() && snapshot.uploaded_by.empty()) return {};
    std::string text = "The sync service received it";
    if (!time.empty()) text += " on " + format_local_date(time) + " at " + format_local_time(time);
    if (!snapshot.uploaded_by_name.empty()) {
        text += " from the device \"" + snapshot.uploaded_by_name + "\"";
    } else if (!snapshot.uploaded_by.empty()) {
        text += " from a device that is not logged in any more";
    }
    return text + ".";
}

// False when nothing is held. A held copy that is not a package counts as using the vault's salt.
// A package uses it only when its salt equals the open vault's current salt.
bool OnlineSync::pending_snapshot_uses_vault_salt() const {
    if (!held_) return false;
    return !is_package(held_->content) || package_salt(held_->content) == app_.vault().current_salt();
}

// Clears both the held copy's passphrase and every kept-copy form, so no typed passphrase for any
// online copy stays in the fields.
void OnlineSync::clear_copy_fields() {
    package_passphrase_.clear();
    close_kept_forms();
}

// The held copy.

void OnlineSync::submit_package_passphrase() {
    // A submit while any sync job runs is dropped without a message. Earlier errors are erased
    // first, so only this attempt's error is shown.
    if (jobs_.running() != SyncJob::none) return;
    app_.field_errors().erase(kPackagePassphraseField);
    if (package_passphrase_.empty()) {
        app_.field_errors()[kPackagePassphraseField].push_back(kRequiredField);
        return;
    }
    start_package_key();
}

// The passphrase is moved into the job input and the member is then cleared, because a moved-from
// string is not guaranteed to be empty. The widget buffers are wiped too, so the typed text stays
// only in the job input. The package is copied, since held_ must stay until finish_package_key
// decides.
void OnlineSync::start_package_key() {
    if (!held_ || jobs_.running() != SyncJob::none) return;
    PackageKeyInput input;
    input.passphrase = std::move(package_passphrase_);
    package_passphrase_.clear();
    wipe_typed_text_buffers();
    input.package = held_->content;
    input.check = app_.vault().passphrase_check();
    start_job(SyncJob::package_key, package_key_job(std::move(input)));
}

// The result is dropped if the held copy is gone by the time the job finishes. A retired
// passphrase is checked before a key, and an error is reported only when neither came back.
void OnlineSync::finish_package_key(const PackageKeyResult& result) {
    if (!held_) return;
    std::vector<std::string>& errors = app_.field_errors()[kPackagePassphraseField];
    if (result.retired) {
        // The incident is logged only when a database is open and an account exists; the error
        // message is shown either way.
        if (app_.vault().is_open() && account_) log_incident("online_replaced_passphrase");
        errors.push_back(replaced_passphrase_message(*result.retired) + kNotTakenOver);
        app_.set_first_field_focus(true);
        return;
    }
    if (result.key) {
        // A copy of held_ is handed over, so the merge owns its own snapshot.
        Snapshot copy = *held_;
        merge_online_snapshot(std::move(copy), &*result.key, result.own_passphrase);
        return;
    }
    // The package's salt chooses the message: a salt that needs a newer version means the
    // passphrase was never really tried.
    errors.push_back(
        salt_needs_newer_version(package_salt(held_->content))
            ? "The online database was made by a newer version of TamrelSafe. Update TamrelSafe to open it."
            : "This passphrase does not unlock the online database.");
    app_.set_first_field_focus(true);
}

// All of these are required: a held copy, an account, no running job and an open vault. Otherwise
// the call does nothing and leaves the confirmation as it was.
void OnlineSync::replace_online_copy() {
    if (!held_ || !account_ || jobs_.running() != SyncJob::none || !app_.vault().is_open()) return;
    // Changes with wrong times stop the replacement before anything is kept or uploaded, and the
    // confirmation closes.
    if (app_.vault().has_wrong_time_changes()) {
        replace_confirmation_ = false;
        report_sync_failure(kWrongTimesSyncStatus);
        return;
    }
    // The online copy is never replaced without a copy of it on this device.
    if (!app_.vault().keep_online_copy(held_->content)) {
        report_sync_failure("Could not keep the online copy on this device, it was not replaced.");
        return;
    }
    log_shown_incident("online_copy_replaced");
    // The id is read before held_.reset(), which destroys the snapshot it comes from.
    account_->last_snapshot_id = held_->id;  // the upload replaces exactly that copy
    held_.reset();
    replace_confirmation_ = false;
    package_passphrase_.clear();
    app_.field_errors().erase(kPackagePassphraseField);
    // The account is saved with the new last_snapshot_id before the push starts, and the conflict
    // count restarts at zero for this push.
    save_sync_account();
    conflict_count_ = 0;
    start_push();
}

// The kept copies.

void OnlineSync::open_kept_merge(const std::string& name) {
    // Only one kept-copy form is open at a time: opening the merge form closes any delete form. It
    // also clears the previous passphrase and error.
    kept_merge_target_ = name;
    focus_kept_passphrase_ = true;
    kept_delete_target_.clear();
    kept_passphrase_.clear();
    kept_copy_error_.clear();
}

// Opening the delete form closes the merge form and drops its passphrase. kept_copy_error_ is left
// as it was.
void OnlineSync::open_kept_delete(const std::string& name) {
    kept_delete_target_ = name;
    kept_merge_target_.clear();
    kept_passphrase_.clear();
}

void OnlineSync::close_kept_forms() {
    kept_merge_target_.clear();
    kept_delete_target_.clear();
    kept_passphrase_.clear();
    kept_copy_error_.clear();
    focus_kept_passphrase_ = false;
}

void OnlineSync::delete_kept_copy(const std::string& name) {
    (void)app_.vault().delete_kept_copy(name);  // a copy that is gone is no longer listed either way
    kept_delete_target_.clear();
}

// An empty passphrase does nothing and shows no error. The package is read before the passphrase
// is consumed, so a read failure leaves the typed text in place.
void OnlineSync::start_kept_package_key() {
    if (kept_merge_target_.empty() || jobs_.running() != SyncJob::none || kept_passphrase_.empty()) return;
    std::optional<std::string> package = app_.vault().kept_copy_package(kept_merge_target_);
    if (!package) {
        kept_copy_error_ = "Could not read the kept copy.";
        return;
    }
    PackageKeyInput input;
    input.passphrase = std::move(kept_passphrase_);
    kept_passphrase_.clear();
    kept_copy_error_.clear();
    wipe_typed_text_buffers();
    input.package = std::move(*package);
    input.check = app_.vault().passphrase_check();
    start_job(SyncJob::kept_package_key, package_key_job(std::move(input)));
}

// Only the key comes back from the job, so the package is read again by name. If the form was
// closed or the copy is gone meanwhile, the result is dropped without a message.
void OnlineSync::finish_kept_package_key(const PackageKeyResult& result) {
    if (kept_merge_target_.empty()) return;
    const std::optional<std::string> package = app_.vault().kept_copy_package(kept_merge_target_);
    if (!package) return;
    if (result.retired) {
        // Unlike the held copy, this logs even when no vault is open, as long as an account
        // exists.
        if (account_) log_incident("online_replaced_passphrase");
        kept_copy_error_ = replaced_passphrase_message(*result.retired) + kNotTakenOver;
        return;
    }
    if (!result.key) {
        kept_copy_error_ =
            salt_needs_newer_version(package_salt(*package))
                ? "The kept copy was made by a newer version of TamrelSafe. Update TamrelSafe to open it."
                : "This passphrase does not unlock the kept copy.";
        return;
    }
    // The kept copy is merged with its own origin, and a replacement is optional here. Any code
    // other than done keeps the copy and shows a message.
    const MergeResult merged = app_.vault().merge_package(*package, &*result.key, Replacement::optional,
                                                          kKeptOnlineCopyOrigin, result.own_passphrase);
    if (merged.code != MergeCode::done) {
        kept_copy_error_ = kept_merge_error(merged.code);
        return;
    }
    (void)app_.vault().delete_kept_copy(kept_merge_target_);  // merged: what it held is in the database
    kept_merge_target_.clear();
    kept_copy_error_.clear();
    save_sync_account();
    // A push follows only when the app is logged in and has a server; the merge itself is already
    // saved locally either way.
    if (account_ && server_) {
        conflict_count_ = 0;
        start_push();
    }
}

// Each merge code gets its own message, and any code not listed falls back to a general one.
std::string OnlineSync::kept_merge_error(MergeCode code) const {
    switch (code) {
        case MergeCode::wrong_key:
            return "This passphrase does not unlock the kept copy.";
        case MergeCode::retired_passphrase:
            return "The kept copy uses a passphrase that was replaced, it is not merged.";
        case MergeCode::typed_is_current:
            return "This is the passphrase this device uses. A database that replaced it uses another one: enter the "
                   "new passphrase.";
        case MergeCode::wrong_times:
            return kWrongTimesSyncStatus;
        case MergeCode::clock_wrong:
            return clock_wrong_message();
        case MergeCode::too_large:
            return kMergeTooLargeMessage;
        default:
            return "Could not merge the kept copy.";
    }
}

}  // namespace tamrelsafe
