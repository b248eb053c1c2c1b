/*
 * Runs online sync for the App on the UI thread: each service call goes through start_job into
 * SyncJobs, and poll hands finished results back through finish_sync_job, which routes them to one
 * finish_ method per job. A sync cycle runs start_due_sync, start_fetch, finish_fetch,
 * take_merge_result, start_push and finish_push, and a conflict reply sends it back to
 * start_fetch. The held account_, the held snapshot held_, status_ and next_sync_time_ are shared
 * by all these steps. Login, the account lock decision, the device list, rename and sign-out each
 * refuse to start while another job runs; login instead queues itself through login_requested_.
 */
#include "app/online_sync.hpp"

#include <imgui.h>

#include <ctime>
#include <utility>

#include "app/app.hpp"
#include "app/command_line.hpp"
#include "container.hpp"
#include "errors.hpp"
#include "sync/account_texts.hpp"
#include "sync/cancellation.hpp"
#include "lan/device_names.hpp"
#include "sync/device_texts.hpp"
#include "ui/widgets.hpp"
#include "vault/display_texts.hpp"
#include "vault/online_copies.hpp"
#include "vault/opened_vault.hpp"
#include "vault/packages.hpp"

namespace tamrelsafe {
namespace {

// Used by the login form's fields and by the rename form when the name is empty after sanitizing.
constexpr const char* kRequiredField = "This field is required";

// ImGui calls need a current context, so without one the wipe is skipped. Callers run it right
// after a typed secret has been copied or moved out of its field.
void wipe_typed_text_buffers() {
    if (ImGui::GetCurrentContext() != nullptr) wipe_imgui_text_buffers();
}

}  // namespace

// Each time is left out when its string is empty. Example: began empty and ends set gives "Your
// account has been locked after too many wrong passwords. It unlocks by itself at <ends>. Unlock
// it now, …".
std::string account_lock_text(const AccountLock& lock) {
    std::string text = "Your account has been locked";
    if (!lock.began.empty()) text += " since " + format_local_date_time(lock.began);
    text += " after too many wrong passwords.";
    if (!lock.ends.empty()) text += " It unlocks by itself at " + format_local_date_time(lock.ends) + ".";
    return text + " Unlock it now, or keep it locked and get a new code by email?";
}

// The lock's end time is used only for the kept-locked text, and is left out when empty.
std::string account_lock_notice(bool unlocked, const AccountLock& lock) {
    if (unlocked) return "The account is unlocked: new logins need the password only.";
    std::string text = "The account stays locked";
    if (!lock.ends.empty()) text += " until " + format_local_date_time(lock.ends);
    return text + ", a new unlock code was emailed.";
}

// localtime_r is the reentrant POSIX form. The 19-character result fits the 32-byte buffer; if
// strftime failed it would return 0 and give an empty string.
std::string local_time_text() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text, length);
}

// next_sync_time_ starts at now, so the first sync is due at the first poll that has an account, a
// server and an open vault. A refused server text leaves server_ empty, and every start_ method
// then returns early.
OnlineSync::OnlineSync(App& app, std::string_view server_text, bool run_inline, std::function<void()> wake)
    : app_(app), jobs_(run_inline, std::move(wake)), next_sync_time_(app.now()) {
    server_ = Url::parse(server_text, server_message_);
}

// Only a running job has requests to cancel.
OnlineSync::~OnlineSync() {
    if (jobs_.running() != SyncJob::none) cancel_online_requests();
}

void OnlineSync::start_job(SyncJob job, SyncJobFunction function) { jobs_.start(job, std::move(function)); }

// The poll.

void OnlineSync::finish_sync_job(SyncJob job, SyncResult result) {
    // Each finish_ method reads only the SyncResult member its job fills. The device list takes
    // the whole result because it reads both device_list and lock.
    switch (job) {
        case SyncJob::login:
            finish_login(std::move(result.login));
            return;
        case SyncJob::fetch:
            finish_fetch(std::move(result.download));
            return;
        case SyncJob::push:
            finish_push(result.upload);
            return;
        case SyncJob::list_devices:
            finish_device_list(std::move(result));
            return;
        case SyncJob::decide_lock:
            finish_decide_lock(result.lock, result.unlock);
            return;
        case SyncJob::rename_device:
            finish_rename_device(result.rename);
            return;
        case SyncJob::sign_out:
            finish_sign_out(result.sign_out);
            return;
        case SyncJob::package_key:
            finish_package_key(result.package_key);
            return;
        case SyncJob::kept_package_key:
            finish_kept_package_key(result.package_key);
            return;
        default:
            return;  // the pending logout's result is never looked at
    }
}

// The server and token are moved out and cleared before the job starts, so a log_out during that
// job queues a new logout instead of changing this one. The token is cleared explicitly rather
// than relying on its moved-from state.
void OnlineSync::start_queued_logout() {
    if (!pending_logout_server_) return;
    Url server = std::move(*pending_logout_server_);
    pending_logout_server_.reset();
    SecretString token = std::move(pending_logout_token_);
    pending_logout_token_.clear();
    start_job(SyncJob::pending_logout, pending_logout_job(std::move(server), std::move(token)));
}

// std::exchange resets the flag before start_login runs, so one queued request starts at most one
// login.
void OnlineSync::start_requested_login() {
    if (!std::exchange(login_requested_, false)) return;
    start_login();
}

// A sync needs an account, a server and an open vault. It then runs when requested, or when the
// clock reaches next_sync_time_; each status report pushes that time 60 s ahead. Example: a
// failure at time T with no request waits until T + 60 s.
void OnlineSync::start_due_sync() {
    if (!account_ || !server_ || !app_.vault().is_open()) return;
    if (!sync_request_ && app_.now() < next_sync_time_) return;
    sync_request_ = false;
    // Each cycle gets a fresh budget of kConflictsRetried refetches in finish_push.
    conflict_count_ = 0;
    // An account whose last write failed is retried before each cycle.
    if (account_unsaved_) save_sync_account();
    start_fetch();
}

// Login, logout and the account.

void OnlineSync::submit_login() {
    // All field errors are gathered first, so the user sees every missing field at once rather
    // than one per submit.
    app_.clear_field_errors();
    if (login_email_.empty()) app_.field_errors()["email"].push_back(kRequiredField);
    if (login_password_.empty()) app_.field_errors()["login_password"].push_back(kRequiredField);
    // An empty unlock code is allowed even when the field is shown. A typed code is refused only
    // when normalize_unlock_code rejects it by returning empty.
    if (unlock_code_shown_ && !unlock_code_.empty() && normalize_unlock_code(unlock_code_.view()).empty()) {
        app_.field_errors()["unlock_code"].push_back("The code of the email has 20 letters and digits.");
    }
    if (!app_.field_errors().empty()) return;
    // During a running job the login waits; start_requested_login picks it up at a later poll.
    if (jobs_.running() != SyncJob::none) {
        login_requested_ = true;
        return;
    }
    start_login();
}

void OnlineSync::start_login() {
    // Also guards the queued path, which reaches here without submit_login's checks.
    if (!server_ || jobs_.running() != SyncJob::none) return;
    app_.clear_error();
    app_.set_notice({});
    std::string email(login_email_.view());
    // The password is copied and the field cleared at once, so the typed secret does not stay in
    // the form while the job runs.
    SecretString password = login_password_;
    login_password_.clear();
    // The code is sent only while its field is shown; otherwise an empty code goes along.
    SecretString code = unlock_code_shown_ ? normalize_unlock_code(unlock_code_.view()) : SecretString();
    wipe_typed_text_buffers();
    jobs_.drop_running_result();
    start_job(SyncJob::login,
              login_job(*server_, std::move(email), std::move(password), default_device_name(), std::move(code)));
}

// Success builds the account from the reply and the current server text. If no vault is open, the
// account stays in memory and load_sync_account writes it once a database is opened or created.
void OnlineSync::finish_login(LoginReply reply) {
    switch (reply.error) {
        case SyncError::ok: {
            SyncAccount account;
            account.server = server_ ? server_->to_string() : std::string();
            account.email = reply.email;
            account.token = std::move(reply.token);
            account.device_name = reply.device_name;
            account.device_id = reply.device_id;
            account_ = std::move(account);
            login_email_.clear();
            unlock_code_.clear();
            unlock_code_shown_ = false;
            new_logins_lock_.reset();
            current_lock_ = reply.lock;
            lock_message_.clear();
            app_.clear_error();
            status_.clear();
            status_failed_ = false;
            app_.set_first_field_focus(false);
            if (app_.vault().is_open()) {
                save_sync_account();
                publish_online_device();
            }
            conflict_count_ = 0;
            // A login always starts a download, whether or not a database is open; finish_fetch
            // then decides between merging, storing a new file or creating one.
            start_fetch();
            return;
        }
        // Showing the unlock code field lets the next submit send the emailed code along with the
        // password.
        case SyncError::account_locked:
            app_.set_error(reply.message);
            unlock_code_shown_ = true;
            focus_password_ = true;
            return;
        // The stale code is cleared and the message goes under its field rather than into the
        // error box.
        case SyncError::unlock_code_replaced:
        case SyncError::unlock_code_expired:
            app_.clear_error();
            unlock_code_shown_ = true;
            unlock_code_.clear();
            app_.field_errors()["unlock_code"].push_back(reply.message);
            focus_unlock_code_ = true;
            return;
        default: {
            // An empty service message gets a generic text so the error box is never blank.
            std::string message = reply.message.empty() ? "Could not log in." : reply.message;
            app_.set_error(message);
            app_.set_first_field_focus(true);
            return;
        }
    }
}

// Only an account with a known server queues a logout for the service. The local state and the
// stored account go at once, without waiting for the service's answer.
void OnlineSync::log_out() {
    if (account_ && server_) {
        pending_logout_server_ = *server_;  // a logout still pending is replaced: only the newest token is sent
        pending_logout_token_ = account_->token;
    }
    jobs_.drop_running_result();
    forget_account_state();
    app_.vault().delete_sync_account();
    // account_ is already reset here, so the published device id is empty.
    publish_online_device();
    app_.set_first_field_focus(true);
}

// No logout is queued: the service already refuses this token.
void OnlineSync::drop_sync_account(std::string message) {
    jobs_.drop_running_result();
    forget_account_state();
    if (app_.vault().is_open()) {
        app_.vault().delete_sync_account();
        publish_online_device();
    }
    app_.set_error(message);
}

// Clears everything tied to the held account. The login form's fields, unlock_code_shown_,
// sync_request_ and login_requested_ survive it; forget clears those.
void OnlineSync::forget_account_state() {
    account_.reset();
    account_unsaved_ = false;
    previous_client_file_left_ = false;
    held_.reset();
    current_lock_.reset();
    new_logins_lock_.reset();
    replace_confirmation_ = false;
    lock_message_.clear();
    status_.clear();
    status_failed_ = false;
    devices_.clear();
    devices_requested_ = false;
    devices_loaded_ = false;
    devices_error_.clear();
    devices_notice_.clear();
    close_rename_form();
    close_sign_out_form();
    clear_copy_fields();
}

// Returns true when there is nothing to write, no account or no open vault, so callers treat that
// as success. A failure keeps account_unsaved_ set until a later write succeeds.
bool OnlineSync::save_sync_account() {
    if (!account_ || !app_.vault().is_open()) return true;
    account_unsaved_ = !app_.vault().save_sync_account(*account_);
    if (account_unsaved_) {
        report_sync_failure("Could not store the sync account.");
        return false;
    }
    // The previous client's token lives on in the account file only once that is written.
    if (previous_client_file_left_) {
        // The flag is cleared before the erase and the erase's result is ignored, so the previous
        // client's file is tried once per login.
        previous_client_file_left_ = false;
        (void)erase_previous_client_file(app_.vault().database_path());
    }
    return true;
}

// Handles three cases. An account held from a login without a database is written now. Otherwise
// the stored account is loaded, but only for the current server. Failing both, the previous
// client's login is taken over if it used the default server and its token is valid.
void OnlineSync::load_sync_account(std::optional<PreviousClientLogin> previous) {
    if (!server_) return;
    const std::string server_text = server_->to_string();
    if (account_) {
        save_sync_account();  // logged in before this database existed on the device
    } else {
        account_ = app_.vault().sync_account();
        if (account_ && account_->server != server_text) account_.reset();  // its file stays
    }
    if (account_) {
        // A known account syncs at the next poll instead of waiting for the interval.
        sync_request_ = true;
    } else if (previous) {
        // Only whether the default address parses matters here, so its error text is dropped.
        std::string ignored;
        const std::optional<Url> default_server = Url::parse(kDefaultServerAddress, ignored);
        if (default_server && default_server->to_string() == server_text &&
            is_valid_auth_token(previous->token.view())) {
            SyncAccount account;
            account.server = server_text;
            account.email = previous->email;
            account.token = previous->token;
            account_ = std::move(account);
            // The flag is set before the write, so only a successful write erases the previous
            // client's file; a failed write leaves that file as the only copy of the token.
            previous_client_file_left_ = true;
            save_sync_account();
            app_.set_notice("Online sync continues with the login of the previous TamrelSafe, " + account_->email +
                            ".");
            sync_request_ = true;
        }
    }
    publish_online_device();
}

// Records this device's online id in the vault for the local network, or an empty id when no
// account is held.
void OnlineSync::publish_online_device() {
    if (!app_.vault().is_open()) return;
    const VaultEditResult result = app_.vault().set_lan_online_device(account_ ? account_->device_id : std::string());
    (void)result;  // the record is written again with the next change of the account
}

// Without an account there is nothing to upload, so local edits don't request a sync.
void OnlineSync::note_local_change() {
    if (account_) sync_request_ = true;
}

// With an account, the wait being cancelled was a download; without one it was the login. The
// message is chosen that way, and focus goes to the login form only in the second case.
void OnlineSync::cancel_sync_wait() {
    jobs_.cancel_running();
    cancel_online_requests();
    login_requested_ = false;
    app_.set_notice({});
    std::string message = account_ ? "The download was cancelled." : "Logging in was cancelled.";
    app_.set_error(message);
    app_.set_first_field_focus(!account_);
}

// Order matters: the job is cancelled first so no result lands after the reset, and the unsaved
// account is written before forget_account_state drops it.
void OnlineSync::forget() {
    jobs_.cancel_running();
    cancel_online_requests();
    // An account that could not be stored would otherwise be lost with a token still valid.
    if (account_unsaved_) save_sync_account();
    forget_account_state();
    unlock_code_shown_ = false;
    sync_request_ = false;
    login_requested_ = false;
    login_password_.clear();
    unlock_code_.clear();
}

// Download, merge and upload.

void OnlineSync::start_fetch() {
    if (!account_ || !server_) return;
    // With the mark of the vault's last save, a download of that very save is not even decoded.
    fetch_mark_ = app_.vault().is_open() ? app_.vault().last_save_mark() : std::string();
    // There is no running-job guard here. Callers include start_due_sync, finish_login and a push
    // conflict, each at a point where the previous job has finished.
    start_job(SyncJob::fetch, fetch_job(*server_, account_->token, fetch_mark_));
}

// A success branches on whether a vault is open and whether the service knows the copy as this
// database's last save (reply.known). With a vault open it merges or skips; with no database on
// disk it stores the copy as a new file. A missing online copy leads to a first upload or to the
// create screen.
void OnlineSync::finish_fetch(SnapshotDownload reply) {
    Vault& vault = app_.vault();
    switch (reply.error) {
        case SyncError::ok: {
            Snapshot snapshot{std::move(reply.id), std::move(reply.timestamp), std::move(reply.content),
                              std::move(reply.uploaded_by), std::move(reply.uploaded_by_name)};
            if (vault.is_open() && reply.known) {
                // This database's last save: nothing to merge, unless the database changed
                // while the copy came, which a new download takes up.
                if (vault.last_save_mark() == fetch_mark_) {
                    // Goes through the normal done path, so the snapshot id and download time are
                    // recorded and the status reads "Up to date.".
                    take_merge_result(std::move(snapshot), MergeResult{MergeCode::done, false});
                } else {
                    // The copy is older than the local database, so the next poll fetches again
                    // with the new mark.
                    request_sync();
                }
                return;
            }
            if (vault.is_open()) {
                merge_online_snapshot(std::move(snapshot), nullptr, false);
                return;
            }
            if (vault.database_exists() || reply.known) return;  // locked: the copy is not used
            const StoreResult stored = store_downloaded_database(vault.database_path(), snapshot.content);
            if (stored != StoreResult::stored) {
                // Nothing was stored (a file appeared meanwhile, or the write failed): the
                // account goes on with the snapshot it knew.
                std::string message = "Could not store the downloaded database.";
                app_.set_error(message);
                return;
            }
            // The account is updated in memory only, since no vault is open. load_sync_account
            // writes it once the downloaded database is unlocked.
            if (account_) {
                account_->last_snapshot_id = snapshot.id;
                account_->last_download = local_time_text();
            }
            app_.show_alone(screen::unlock);
            app_.set_notice("Your database was downloaded. Unlock it with its passphrase.");
            return;
        }
        case SyncError::logged_out:
        case SyncError::signed_out:
            drop_sync_account(logged_out_message(reply.error));
            return;
        // With an open vault, the cleared snapshot id makes the push a first upload. With a locked
        // database that exists, nothing happens.
        case SyncError::not_found:
            if (vault.is_open()) {
                if (account_) account_->last_snapshot_id.clear();
                start_push();
            } else if (!vault.database_exists()) {
                app_.switch_route(screen::create_database, {});
                app_.set_notice("Your account has no database yet. Create one, it is uploaded once created.");
            }
            return;
        default:
            // A damaged copy is held for replacing only when a database is open to replace it
            // with. Otherwise it is a plain failure, also put in the error box when no database is
            // open.
            if (reply.damaged && vault.is_open()) {
                report_damaged_online_database(Snapshot{std::move(reply.id), std::move(reply.timestamp),
                                                        std::move(reply.content), std::move(reply.uploaded_by),
                                                        std::move(reply.uploaded_by_name)});
                return;
            }
            report_sync_failure(reply.message);
            if (!vault.is_open()) app_.set_error(reply.message);
            return;
    }
}

void OnlineSync::merge_online_snapshot(Snapshot snapshot, const tamrel_enc::Key* key, bool typed_is_current) {
    // finish_fetch calls this with no key and typed_is_current false.
    const MergeResult result =
        app_.vault().merge_package(snapshot.content, key, Replacement::optional, kOnlineCopyOrigin, typed_is_current);
    take_merge_result(std::move(snapshot), result);
}

// Maps each merge outcome to the held copy, the status, the form errors and the next step. Only
// done and retired_passphrase go on to an upload, and done skips it when the merge left no local
// changes.
void OnlineSync::take_merge_result(Snapshot snapshot, const MergeResult& result) {
    Vault& vault = app_.vault();
    switch (result.code) {
        case MergeCode::done: {
            held_.reset();
            replace_confirmation_ = false;
            app_.field_errors().erase(kPackagePassphraseField);
            if (account_) {
                account_->last_snapshot_id = snapshot.id;
                account_->last_download = local_time_text();
            }
            const bool stored = save_sync_account();
            publish_online_device();
            // Local changes mean the merged database differs from the online copy, so it is
            // uploaded. Otherwise the status is set only when the account write worked, leaving a
            // failed write's status visible.
            if (result.local_changes) {
                start_push();
            } else if (stored) {
                set_sync_status("Up to date.");
            }
            return;
        }
        case MergeCode::other_passphrase: {
            // known is true when this same copy was already held. The status is then refreshed,
            // but the error box and the form are not reset on every sync.
            const bool known = held_ && held_->id == snapshot.id;
            const bool newer = salt_needs_newer_version(package_salt(snapshot.content));
            held_ = std::move(snapshot);
            report_sync_failure(newer ? "The online database was made by a newer version of TamrelSafe."
                                      : "The online database uses another passphrase.");
            if (known) return;
            app_.field_errors().erase(kPackagePassphraseField);
            replace_confirmation_ = false;
            // On the online sync screen the passphrase field is focused instead of showing an
            // error box.
            if (app_.route().screen == screen::online_sync) {
                app_.set_first_field_focus(true);
                return;
            }
            std::string message =
                newer ? "The online database was made by a newer version of TamrelSafe, update TamrelSafe to "
                        "synchronize with it. If you updated no other device, a device that is no longer yours may "
                        "have uploaded it: check the devices in Menu > Online Sync."
                      : "The online database uses another passphrase, enter it in Menu > Online Sync to synchronize.";
            app_.set_error(message);
            return;
        }
        // held_ stays as it was, so the user can try another passphrase on the same copy.
        case MergeCode::wrong_key:
            app_.field_errors()[kPackagePassphraseField].push_back(
                "This passphrase does not unlock the online database.");
            app_.set_first_field_focus(true);
            return;
        case MergeCode::retired_passphrase: {
            held_.reset();
            // A copy reported before was kept then, and is only replaced again.
            if (!account_ || snapshot.id != account_->last_snapshot_id) {
                // The copy made under the replaced passphrase is kept on this device before
                // the upload overwrites it online; until it is, nothing is replaced or said.
                if (!vault.keep_online_copy(snapshot.content)) {
                    report_sync_failure("Could not keep the online database on this device, it was not replaced.");
                    return;
                }
                // When retired_key finds no record for the salt, the message ends without a date
                // or name.
                std::string message = "The online database used a passphrase that was replaced";
                if (const auto retired = vault.retired_key(package_salt(snapshot.content))) {
                    message += " on " + format_local_date(retired->retired_at) + " by " + retired->retired_by;
                }
                message += ". It is replaced with this database.";
                log_shown_incident("online_retired_key");
                app_.set_error(message);
                // Recording the id makes a later fetch of the same copy skip keeping and
                // announcing it again.
                if (account_) account_->last_snapshot_id = snapshot.id;
                save_sync_account();
            }
            // Both branches upload, replacing the online copy with this database.
            start_push();
            return;
        }
        case MergeCode::typed_is_current:
            log_incident("online_own_passphrase");
            app_.field_errors()[kPackagePassphraseField].push_back(
                "This is the passphrase this device uses. A database that replaced it uses another one: enter the new "
                "passphrase.");
            app_.set_first_field_focus(true);
            return;
        case MergeCode::damaged:
            report_damaged_online_database(std::move(snapshot));
            return;
        // The local file's passphrase changed underneath, so the App's vault handling reports it
        // as well as the status.
        case MergeCode::file_other_salt:
            app_.report_vault_result(VaultEditResult::other_passphrase, {});
            report_sync_failure("The database file was re-encrypted by another TamrelSafe app.");
            return;
        case MergeCode::unavailable:
            report_sync_failure("Could not read the database file.");
            return;
        case MergeCode::write_failed:
            report_sync_failure("Could not save the merged database.");
            return;
        case MergeCode::wrong_times:
            report_sync_failure(kWrongTimesSyncStatus);
            return;
        case MergeCode::clock_wrong:
            report_sync_failure(clock_wrong_message());
            return;
        case MergeCode::review_full:
            report_sync_failure(kReviewFullMessage);
            return;
        case MergeCode::too_large:
            report_sync_failure(kMergeTooLargeMessage);
            return;
        default:
            report_sync_failure("The online database is damaged, it was not merged.");
            return;
    }
}

// The log result is ignored. Without an account the event is logged with an empty server.
void OnlineSync::log_incident(const std::string& event) {
    (void)app_.vault().log_event(event, account_ ? account_->server : std::string());
}

// Falls back to writing the log file directly when the local network service is missing or not
// running.
void OnlineSync::log_shown_incident(const std::string& event) {
    lan::LanService* service = app_.local_network().service();
    if (service == nullptr || !service->running()) {
        log_incident(event);
        return;
    }
    service->log(account_ ? account_->server : std::string(), event, true);
}

void OnlineSync::start_push() {
    if (!account_ || !server_) return;
    // Changes with rejected times block every upload until they are dealt with.
    if (app_.vault().has_wrong_time_changes()) {
        report_sync_failure(kWrongTimesSyncStatus);
        return;
    }
    std::optional<std::string> package = app_.vault().upload_package();
    if (!package) {
        report_sync_failure("Could not read the database file to upload it.");
        return;
    }
    // Sends the id of the last snapshot this device knew along with the package; a conflict reply
    // sends the cycle back to start_fetch.
    start_job(SyncJob::push, push_job(*server_, account_->token, std::move(*package), account_->last_snapshot_id));
}

void OnlineSync::finish_push(const SnapshotUpload& reply) {
    switch (reply.error) {
        case SyncError::ok:
            if (account_) {
                account_->last_snapshot_id = reply.id;
                account_->last_upload = local_time_text();
            }
            conflict_count_ = 0;
            // The status says up to date only when the new snapshot id was also stored.
            if (save_sync_account()) set_sync_status("Up to date.");
            return;
        case SyncError::logged_out:
        case SyncError::signed_out:
            drop_sync_account(logged_out_message(reply.error));
            return;
        case SyncError::conflict:
            // With kConflictsRetried = 3, conflicts 1 to 3 each refetch and merge again. The 4th
            // stops the cycle with a failure until the next interval. The count resets on success,
            // at each due sync and at login.
            if (++conflict_count_ > kConflictsRetried) {
                report_sync_failure("The online database keeps changing, synchronizing again later.");
            } else {
                start_fetch();
            }
            return;
        default:
            report_sync_failure(reply.message);
            return;
    }
}

// Same pattern as other_passphrase: the copy is always held and the status set, but the error box
// is shown only the first time this id is reported and only off the online sync screen.
void OnlineSync::report_damaged_online_database(Snapshot snapshot) {
    const bool reported_before = held_ && held_->id == snapshot.id;
    held_ = std::move(snapshot);
    report_sync_failure("The online database is damaged, it was not merged. Replace it in Menu > Online Sync.");
    if (reported_before) return;
    replace_confirmation_ = false;
    if (app_.route().screen == screen::online_sync) return;
    std::string message =
        "The online database cannot be opened, online sync stops until you replace it in Menu > Online Sync.";
    app_.set_error(message);
}

void OnlineSync::report_sync_failure(std::string text) {
    // An empty text gets a generic message. The next sync is scheduled one interval (60 s) after
    // now, so failures are not retried every frame.
    status_ = text.empty() ? "Could not synchronize." : std::move(text);
    status_failed_ = true;
    next_sync_time_ = app_.now() + kSyncIntervalNs;
}

void OnlineSync::set_sync_status(std::string text) {
    status_ = std::move(text);
    status_failed_ = false;
    next_sync_time_ = app_.now() + kSyncIntervalNs;
}

// The account lock and the device list.

void OnlineSync::start_decide_lock(bool unlock) {
    // lock_message_ is cleared so a retry does not show the previous failure while it runs.
    if (!account_ || !server_ || jobs_.running() != SyncJob::none) return;
    lock_message_.clear();
    start_job(SyncJob::decide_lock, decide_lock_job(*server_, account_->token, unlock));
}

// Does nothing if the lock was forgotten while the job ran. On success, keeping the lock moves it
// into new_logins_lock_, and unlocking clears that. devices_requested_ is reset so the lists are
// read again.
void OnlineSync::finish_decide_lock(const LockReply& reply, bool unlock) {
    if (!current_lock_) return;
    switch (reply.error) {
        case SyncError::ok:
            app_.set_notice(account_lock_notice(unlock, *current_lock_));
            new_logins_lock_.reset();
            if (!unlock) new_logins_lock_ = current_lock_;
            current_lock_.reset();
            lock_message_.clear();
            devices_requested_ = false;
            return;
        case SyncError::logged_out:
        case SyncError::signed_out:
            drop_sync_account(logged_out_message(reply.error));
            return;
        // The lock question is dropped, since this device cannot answer it.
        case SyncError::not_unlock_device: {
            current_lock_.reset();
            std::string message = reply.message;
            app_.set_error(message);
            return;
        }
        // current_lock_ stays, so the question remains open for another try.
        default:
            lock_message_ = reply.message.empty() ? "Could not reach the online sync, try again." : reply.message;
            return;
    }
}

void OnlineSync::start_list_devices() {
    if (!account_ || !server_ || jobs_.running() != SyncJob::none) return;
    devices_requested_ = true;
    start_job(SyncJob::list_devices, list_devices_job(*server_, account_->token));
}

// A logged-out answer from either request drops the account, preferring the device list's error.
// The new-logins lock is updated only when the lock request succeeded. A listed device marked
// current whose id differs from the stored one replaces it, and the account is written.
void OnlineSync::finish_device_list(SyncResult result) {
    devices_ = std::move(result.device_list.devices);
    devices_loaded_ = true;
    devices_error_ = result.device_list.error == SyncError::ok ? std::string() : result.device_list.message;
    if (is_logged_out(result.device_list.error) || is_logged_out(result.lock.error)) {
        drop_sync_account(
            logged_out_message(is_logged_out(result.device_list.error) ? result.device_list.error : result.lock.error));
        return;
    }
    if (result.lock.error == SyncError::ok) {
        new_logins_lock_.reset();
        if (result.lock.locked) new_logins_lock_ = AccountLock{result.lock.began, result.lock.ends};
    }
    for (const OnlineDevice& device : devices_) {
        if (!device.current || !account_ || device.id == account_->device_id) continue;
        account_->device_id = device.id;
        save_sync_account();
    }
    publish_online_device();
    app_.refresh_lost_online_choice();
}

void OnlineSync::open_rename_form() {
    rename_form_open_ = true;
    focus_rename_field_ = true;
    // The field starts with this device's current name.
    rename_field_.assign(account_ ? account_->device_name : std::string());
    rename_error_.clear();
}

void OnlineSync::close_rename_form() {
    rename_form_open_ = false;
    focus_rename_field_ = false;
    rename_field_.clear();
    rename_error_.clear();
}

void OnlineSync::start_rename_device() {
    if (!account_ || !server_ || jobs_.running() != SyncJob::none) return;
    // The sanitized name is what is checked for emptiness and sent; the length check uses the raw
    // field text.
    std::string name = sanitize_device_name(rename_field_.view());
    if (name.empty()) {
        rename_error_ = kRequiredField;
        return;
    }
    if (device_name_too_long(rename_field_.view())) {
        rename_error_ = "The name is too long.";
        return;
    }
    rename_error_.clear();
    start_job(SyncJob::rename_device, rename_device_job(*server_, account_->token, std::move(name)));
}

void OnlineSync::finish_rename_device(const DeviceReply& reply) {
    if (is_logged_out(reply.error)) {
        close_rename_form();
        drop_sync_account(logged_out_message(reply.error));
        return;
    }
    if (reply.error != SyncError::ok) {
        rename_error_ = reply.message.empty() ? "Could not rename the device." : reply.message;
        return;
    }
    // The name the service returned is kept, not the typed one.
    if (account_) account_->device_name = reply.name;
    close_rename_form();
    save_sync_account();
}

void OnlineSync::open_sign_out_form(const std::string& device_id) {
    sign_out_target_ = device_id;
    sign_out_password_.clear();
    sign_out_error_.clear();
    // A notice from an earlier sign-out is cleared when a new form opens.
    devices_notice_.clear();
}

void OnlineSync::close_sign_out_form() {
    sign_out_target_.clear();
    sign_out_password_.clear();
    sign_out_error_.clear();
}

void OnlineSync::start_sign_out(const std::string& device_id) {
    // An empty password starts nothing. The form shows no error for it.
    if (!account_ || !server_ || jobs_.running() != SyncJob::none || sign_out_password_.empty()) return;
    SecretString password = std::move(sign_out_password_);
    sign_out_password_.clear();
    wipe_typed_text_buffers();
    // Remembers which device is being signed out, since the job's result carries only an error
    // code.
    sign_out_in_flight_ = device_id;
    start_job(SyncJob::sign_out, sign_out_job(*server_, account_->token, device_id, std::move(password)));
}

// not_found is treated like success: the id leaves pending_sign_outs and the list is read again,
// with a notice that the device was not in the account.
void OnlineSync::finish_sign_out(SyncError error) {
    const std::string device_id = std::exchange(sign_out_in_flight_, std::string());
    switch (error) {
        case SyncError::ok:
        case SyncError::not_found:
            if (account_) std::erase(account_->pending_sign_outs, device_id);
            save_sync_account();
            close_sign_out_form();
            devices_requested_ = false;
            if (error == SyncError::not_found) {
                devices_notice_ = device_text(device_id, true) +
                                  " is not a device of the account, it may have been signed out already. The list "
                                  "below shows the devices that are.";
            }
            return;
        case SyncError::logged_out:
        case SyncError::signed_out:
            drop_sync_account(logged_out_message(error));
            return;
        case SyncError::wrong_password:
            sign_out_error_ = "This is not the account's password.";
            return;
        case SyncError::too_many_attempts:
            sign_out_error_ = "Too many attempts, try again in a few minutes.";
            return;
        default:
            sign_out_error_ = "Could not reach the online sync, try again later.";
            return;
    }
}

// Example: an id with no named entry in devices_ gives "The device <id>", or "the device <id>"
// without the kind.
std::string OnlineSync::device_text(const std::string& device_id, bool with_kind) const {
    const OnlineDevice* named = nullptr;
    for (const OnlineDevice& device : devices_) {
        if (device.id == device_id && !device.name.empty()) named = &device;  // the last one wins
    }
    if (named == nullptr) return (with_kind ? "The device " : "the device ") + device_id;
    if (with_kind) return device_kind_label(*named) + " " + lan::quote_name(named->name);
    return lan::quote_name(named->name) + ", added " + format_local_date_time(named->created);
}

}  // namespace tamrelsafe
