// Background jobs of online sync. Every call of the sync service runs as a job on a thread
// of its own, so that the UI thread never waits for the network; the UI thread polls once a
// frame and hands a finished job's result to its host. At most one job runs at a time.
//
// A job function holds copies of everything it needs (server address, token, password,
// package bytes) and touches nothing else: it never reaches the App or the Vault.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "keys.hpp"
#include "retired_keys.hpp"
#include "secret_string.hpp"
#include "sync/sync_calls.hpp"
#include "sync/url.hpp"
#include "vault/passphrase_check.hpp"

namespace tamrelsafe {

enum class SyncJob : int {
    none = 0,
    login = 1,
    fetch = 2,
    push = 3,
    package_key = 4,
    rename_device = 5,
    pending_logout = 6,
    list_devices = 7,
    sign_out = 8,
    decide_lock = 9,
    kept_package_key = 10,
};

// What the package key jobs test a typed passphrase against. The package is encrypted bytes,
// no secret; the passphrase is wiped with the input.
struct PackageKeyInput {
    std::string package;
    SecretString passphrase;
    PassphraseCheck check;
};

struct PackageKeyResult {
    // A replaced passphrase's record; a record with an empty salt when the check itself failed.
    std::optional<tamrel_passphrase::RetiredKey> retired;
    bool own_passphrase = false;  // the typed passphrase is this device's current one
    // Derived with the package's own salt; only tried when no retired key matched, and
    // empty when the bytes are no package.
    std::optional<tamrel_enc::Key> key;
};

// The body of both package key jobs; runs on the job's thread.
[[nodiscard]] PackageKeyResult run_package_key_job(const PackageKeyInput& input);

// The result of one job: a member per kind of reply. A job fills only its own; the others
// stay as constructed (every error network, every text and list empty, every flag false).
struct SyncResult {
    LoginReply login;                         // login; the job fills in the e-mail address it sent
    SnapshotDownload download;                // fetch
    SnapshotUpload upload;                    // push
    PackageKeyResult package_key;             // package_key, kept_package_key
    DeviceReply rename;                       // rename_device
    DeviceListReply device_list;              // list_devices
    SyncError sign_out = SyncError::network;  // sign_out
    LockReply lock;                           // list_devices (after a listed ok), decide_lock
    bool unlock = false;                      // decide_lock: the decision sent (true unlocks)
};

using SyncJobFunction = std::function<SyncResult()>;

// The function of each kind of job, holding its own copies of the arguments.
[[nodiscard]] SyncJobFunction login_job(Url server, std::string email, SecretString password, std::string device_name,
                                        SecretString unlock_code);
// A copy with the known seal mark comes back known and undecoded (online_download_snapshot).
[[nodiscard]] SyncJobFunction fetch_job(Url server, SecretString token, std::string known_mark);
[[nodiscard]] SyncJobFunction push_job(Url server, SecretString token, std::string package, std::string last_id);
[[nodiscard]] SyncJobFunction package_key_job(PackageKeyInput input);
[[nodiscard]] SyncJobFunction rename_device_job(Url server, SecretString token, std::string name);
// The logout's outcome is not kept: the result is an empty SyncResult.
[[nodiscard]] SyncJobFunction pending_logout_job(Url server, SecretString token);
// The device list, and only when that came back ok, the account's lock.
[[nodiscard]] SyncJobFunction list_devices_job(Url server, SecretString token);
[[nodiscard]] SyncJobFunction sign_out_job(Url server, SecretString token, std::string device_id,
                                           SecretString password);
[[nodiscard]] SyncJobFunction decide_lock_job(Url server, SecretString token, bool unlock);

// What the poll calls on the UI thread. The three starters each start their job only when it
// is waiting (a queued server logout, a login asked for while a job ran, a sync that is due)
// and clear what they took.
class SyncJobHost {
public:
    virtual void finish_sync_job(SyncJob job, SyncResult result) = 0;
    virtual void start_queued_logout() = 0;
    virtual void start_requested_login() = 0;
    virtual void start_due_sync() = 0;

protected:
    ~SyncJobHost() = default;
};

// The one running job, its future and the generations that make a result worthless.
// UI thread only, apart from the wake function, which the job's thread calls.
class SyncJobs {
public:
    // `wake` ends the UI thread's wait once a job's result is ready. With `run_inline` a job
    // runs at once on the calling thread, and its result waits for the next poll.
    SyncJobs(bool run_inline, std::function<void()> wake);
    // Waits for a running job's thread to end (the caller cancels its request first).
    ~SyncJobs() = default;
    SyncJobs(const SyncJobs&) = delete;
    SyncJobs& operator=(const SyncJobs&) = delete;

    // Starts a job. The caller makes sure that none runs.
    void start(SyncJob job, SyncJobFunction function);
    [[nodiscard]] SyncJob running() const { return running_; }

    // The running job's result, when it comes, changes nothing.
    void drop_running_result() { ++cancel_generation_; }
    // The same, and the running job's requests end at once, also those it has yet to start
    // (the user's Cancel may come before the job's thread has begun its request).
    void cancel_running();

    // Once a frame: takes a finished job's result and hands it to the host unless it was
    // dropped; then, while no job runs, a queued logout, a requested login, a due sync, in
    // that order, stopping as soon as one of them starts a job. Never blocks.
    void poll(SyncJobHost& host);

private:
    bool run_inline_;
    std::function<void()> wake_;
    SyncJob running_ = SyncJob::none;
    std::future<SyncResult> future_;
    std::shared_ptr<std::atomic<bool>> stop_;  // the running job's, registered on its thread
    int cancel_generation_ = 0;
    int job_generation_ = 0;
};

}  // namespace tamrelsafe
