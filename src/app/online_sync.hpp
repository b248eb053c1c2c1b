// Online sync in the application: the sync account of the open database, its login and
// logout, the download, merge and upload cycle, the account's login lock and the device list.
// Every service call runs as a sync job (sync/sync_jobs.hpp); everything here runs on the UI
// thread and reaches the App's vault, messages and navigation as one of its parts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "secret_string.hpp"
#include "sync/sync_jobs.hpp"
#include "sync/url.hpp"
#include "vault/previous_client.hpp"
#include "vault/packages.hpp"
#include "vault/sync_account.hpp"

namespace tamrelsafe {

class App;

// The online copy as downloaded, held while it waits for a passphrase or a decision.
struct Snapshot {
    std::string id;
    std::string timestamp;
    std::string content;  // the package bytes
    std::string uploaded_by;
    std::string uploaded_by_name;
};

inline constexpr std::int64_t kSyncIntervalNs = 60'000'000'000;
inline constexpr int kConflictsRetried = 3;
inline constexpr const char* kPackagePassphraseField = "package_passphrase";
inline constexpr const char* kWrongTimesSyncStatus =
    "Not synchronized: some changes have times this device rejects, see Menu > Changes of Wrong Times.";

// Where the online copy came from ("The sync service received it on ... from the device
// "..."."), or "" when the copy names neither a time nor an uploader.
[[nodiscard]] std::string snapshot_origin_text(const Snapshot& snapshot);
// "Your account has been locked ..." with the lock's times in local time.
[[nodiscard]] std::string account_lock_text(const AccountLock& lock);
// The notice after the user unlocked the account or kept it locked.
[[nodiscard]] std::string account_lock_notice(bool unlocked, const AccountLock& lock);
// The local time now as "%Y-%m-%d %H:%M:%S".
[[nodiscard]] std::string local_time_text();

class OnlineSync final : public SyncJobHost {
public:
    // The server text is checked by the server-address rules; a refused text leaves no
    // address and its message in server_message.
    OnlineSync(App& app, std::string_view server_text, bool run_inline, std::function<void()> wake);
    // Cancels online requests and waits for a running job's thread.
    ~OnlineSync();
    OnlineSync(const OnlineSync&) = delete;
    OnlineSync& operator=(const OnlineSync&) = delete;

    // What the screens show.
    [[nodiscard]] const std::optional<Url>& server() const { return server_; }
    [[nodiscard]] const std::string& server_message() const { return server_message_; }
    [[nodiscard]] const std::optional<SyncAccount>& account() const { return account_; }
    // The account itself, which a passphrase change process updates through its host.
    [[nodiscard]] std::optional<SyncAccount>& account_slot() { return account_; }
    [[nodiscard]] SyncJob running_job() const { return jobs_.running(); }
    [[nodiscard]] const std::string& status() const { return status_; }
    [[nodiscard]] bool status_failed() const { return status_failed_; }
    [[nodiscard]] const std::optional<Snapshot>& held_snapshot() const { return held_; }
    [[nodiscard]] const std::optional<AccountLock>& current_lock() const { return current_lock_; }
    [[nodiscard]] const std::optional<AccountLock>& new_logins_lock() const { return new_logins_lock_; }
    [[nodiscard]] const std::string& lock_message() const { return lock_message_; }
    [[nodiscard]] bool logout_pending() const { return pending_logout_server_.has_value(); }
    [[nodiscard]] std::int64_t next_sync_time() const { return next_sync_time_; }
    [[nodiscard]] const std::vector<OnlineDevice>& devices() const { return devices_; }
    [[nodiscard]] bool devices_requested() const { return devices_requested_; }
    [[nodiscard]] bool devices_loaded() const { return devices_loaded_; }
    // The message of the last failed device list, and the note on a device the service did not know.
    [[nodiscard]] const std::string& devices_error() const { return devices_error_; }
    [[nodiscard]] const std::string& devices_notice() const { return devices_notice_; }

    // The login form's fields, edited in place.
    SecretString& login_email() { return login_email_; }
    SecretString& login_password() { return login_password_; }
    SecretString& unlock_code() { return unlock_code_; }
    [[nodiscard]] bool unlock_code_shown() const { return unlock_code_shown_; }
    void show_unlock_code() {
        unlock_code_shown_ = true;
        focus_unlock_code_ = true;
    }
    [[nodiscard]] bool login_requested() const { return login_requested_; }
    // Focus requests of the login form, cleared by the field that takes the focus.
    bool& focus_password() { return focus_password_; }
    bool& focus_unlock_code() { return focus_unlock_code_; }

    // Once a frame, from the App's update.
    void poll() { jobs_.poll(*this); }

    // The login form was submitted: checks the fields, then logs in now or after the running job.
    void submit_login();
    void start_login();
    // Ends the login here; the service is told at the next poll without a running job.
    void log_out();
    // Ends a login that the service no longer accepts; the message goes to the error box.
    void drop_sync_account(std::string message);
    // After a database was opened or created: the stored account, or the previous client's.
    void load_sync_account(std::optional<PreviousClientLogin> previous);
    // Writes the held account beside the open database; false when that failed, which the
    // status says until a later write, at the next sync or at the lock, stores it.
    bool save_sync_account();
    void note_local_change();
    void request_sync() { sync_request_ = true; }
    void start_fetch();
    // Cancel in the busy box of the first login or download.
    void cancel_sync_wait();
    void start_decide_lock(bool unlock);
    void start_list_devices();
    // The device list is read again when a screen next asks for it.
    void ask_devices_again() {
        devices_requested_ = false;
        devices_loaded_ = false;
    }
    // The form that renames this device: its field, focus request and error.
    [[nodiscard]] bool rename_form_open() const { return rename_form_open_; }
    void open_rename_form();
    void close_rename_form();
    SecretString& rename_field() { return rename_field_; }
    bool& focus_rename_field() { return focus_rename_field_; }
    [[nodiscard]] const std::string& rename_error() const { return rename_error_; }
    void start_rename_device();
    // The sign-out of another device with the account's password (wiped when the job starts);
    // one form at a time, open for the target's id.
    [[nodiscard]] const std::string& sign_out_target() const { return sign_out_target_; }
    void open_sign_out_form(const std::string& device_id);
    void close_sign_out_form();
    SecretString& sign_out_password() { return sign_out_password_; }
    [[nodiscard]] const std::string& sign_out_error() const { return sign_out_error_; }
    void start_sign_out(const std::string& device_id);
    // How the notes on a device name it: by its listed name when it has one ("App device "..."",
    // or ""...", added <time>" without the kind), else "The device <id>" ("the device" without).
    [[nodiscard]] std::string device_text(const std::string& device_id, bool with_kind) const;

    // The held online copy (online_sync_copies.cpp): merged with its typed passphrase, or
    // kept on this device and replaced by this database.
    // True when this database's passphrase cannot open the held copy: no package, or one
    // under this database's own salt.
    [[nodiscard]] bool pending_snapshot_uses_vault_salt() const;
    SecretString& package_passphrase() { return package_passphrase_; }
    // "Unlock" under the passphrase field: an empty field is an error, else the key job starts.
    void submit_package_passphrase();
    [[nodiscard]] bool replace_confirmation_open() const { return replace_confirmation_; }
    void set_replace_confirmation(bool open) { replace_confirmation_ = open; }
    void replace_online_copy();
    // The online copies kept on this device: one passphrase form and one delete question at
    // a time, each for the copy of the name it holds.
    [[nodiscard]] const std::string& kept_merge_target() const { return kept_merge_target_; }
    [[nodiscard]] const std::string& kept_delete_target() const { return kept_delete_target_; }
    void open_kept_merge(const std::string& name);
    void open_kept_delete(const std::string& name);
    void close_kept_forms();
    SecretString& kept_passphrase() { return kept_passphrase_; }
    bool& focus_kept_passphrase() { return focus_kept_passphrase_; }
    [[nodiscard]] const std::string& kept_copy_error() const { return kept_copy_error_; }
    void delete_kept_copy(const std::string& name);
    void start_kept_package_key();
    // The App locks: a running job's result is dropped, the account and everything shown forgotten.
    void forget();

    // The poll's calls (SyncJobHost).
    void finish_sync_job(SyncJob job, SyncResult result) override;
    void start_queued_logout() override;
    void start_requested_login() override;
    void start_due_sync() override;

private:
    void start_job(SyncJob job, SyncJobFunction function);
    void finish_login(LoginReply reply);
    void finish_fetch(SnapshotDownload reply);
    void merge_online_snapshot(Snapshot snapshot, const tamrel_enc::Key* key, bool typed_is_current);
    void take_merge_result(Snapshot snapshot, const MergeResult& result);
    void start_push();
    void finish_push(const SnapshotUpload& reply);
    void report_damaged_online_database(Snapshot snapshot);
    void report_sync_failure(std::string text);
    void set_sync_status(std::string text);
    void finish_decide_lock(const LockReply& reply, bool unlock);
    void finish_device_list(SyncResult result);
    void finish_rename_device(const DeviceReply& reply);
    void finish_sign_out(SyncError error);
    void start_package_key();
    void finish_package_key(const PackageKeyResult& result);
    void finish_kept_package_key(const PackageKeyResult& result);
    [[nodiscard]] std::string kept_merge_error(MergeCode code) const;
    void clear_copy_fields();
    void publish_online_device();
    // An incident of online sync into the local network event log file.
    void log_incident(const std::string& event);
    // The same through the running local network service, whose lists then show it at once.
    void log_shown_incident(const std::string& event);
    void forget_account_state();

    App& app_;
    std::optional<Url> server_;
    std::string server_message_;
    SyncJobs jobs_;
    std::optional<SyncAccount> account_;
    bool account_unsaved_ = false;            // the last write of the held account failed
    bool previous_client_file_left_ = false;  // erased at the held account's first successful write
    SecretString login_email_;
    SecretString login_password_;
    SecretString unlock_code_;
    bool unlock_code_shown_ = false;
    bool focus_password_ = false;
    bool focus_unlock_code_ = false;
    bool login_requested_ = false;
    std::optional<Url> pending_logout_server_;
    SecretString pending_logout_token_;
    bool sync_request_ = false;
    std::int64_t next_sync_time_ = 0;
    int conflict_count_ = 0;
    std::string fetch_mark_;  // the vault's last save mark when the running download started
    std::string status_;
    bool status_failed_ = false;
    std::optional<Snapshot> held_;
    bool replace_confirmation_ = false;
    std::optional<AccountLock> current_lock_;
    std::optional<AccountLock> new_logins_lock_;
    std::string lock_message_;
    std::vector<OnlineDevice> devices_;
    bool devices_requested_ = false;
    bool devices_loaded_ = false;
    std::string devices_error_;
    std::string devices_notice_;
    bool rename_form_open_ = false;
    bool focus_rename_field_ = false;
    SecretString rename_field_;
    std::string rename_error_;
    std::string sign_out_target_;
    SecretString sign_out_password_;
    std::string sign_out_error_;
    std::string sign_out_in_flight_;
    SecretString package_passphrase_;
    std::string kept_merge_target_;
    std::string kept_delete_target_;
    SecretString kept_passphrase_;
    bool focus_kept_passphrase_ = false;
    std::string kept_copy_error_;
};

}  // namespace tamrelsafe
