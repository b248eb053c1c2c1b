/*
 * Packages each sync operation as a job function that captures its inputs by move and runs one or
 * two calls off the UI thread. start records the running job and stamps it with the current cancel
 * generation. It then runs the wrapped function inline or through std::async; the wrapper wakes
 * the UI however the function ends. poll, called from the owner's loop, collects a ready result
 * and hands it to the host only if the cancel generation is unchanged. It then lets the host start
 * a queued logout, a requested login or a due sync, stopping once a job is running.
 */
#include "sync/sync_jobs.hpp"

#include <chrono>
#include <utility>

#include "sync/cancellation.hpp"
#include "vault/opened_vault.hpp"

namespace tamrelsafe {

PackageKeyResult run_package_key_job(const PackageKeyInput& input) {
    PackageKeyResult result;
    // The passphrase check runs first. When it finds a retired key, no new package key is derived.
    PassphraseCheckResult check = retired_key_for_passphrase(input.check, input.passphrase);
    result.retired = std::move(check.retired_key);
    result.own_passphrase = check.current;
    if (!result.retired) result.key = derive_package_key(input.package, input.passphrase);
    return result;
}

SyncJobFunction login_job(Url server, std::string email, SecretString password, std::string device_name,
                          SecretString unlock_code) {
    return [server = std::move(server), email = std::move(email), password = std::move(password),
            device_name = std::move(device_name), unlock_code = std::move(unlock_code)] {
        SyncResult result;
        result.login = online_login(server, email, password, device_name, unlock_code.view());
        // online_login leaves email empty; the job fills it from its own copy.
        result.login.email = email;
        return result;
    };
}

SyncJobFunction fetch_job(Url server, SecretString token, std::string known_mark) {
    return [server = std::move(server), token = std::move(token), known_mark = std::move(known_mark)] {
        SyncResult result;
        result.download = online_download_snapshot(server, token, known_mark);
        return result;
    };
}

SyncJobFunction push_job(Url server, SecretString token, std::string package, std::string last_id) {
    return [server = std::move(server), token = std::move(token), package = std::move(package),
            last_id = std::move(last_id)] {
        SyncResult result;
        result.upload = online_upload_snapshot(server, token, package, last_id);
        return result;
    };
}

SyncJobFunction package_key_job(PackageKeyInput input) {
    return [input = std::move(input)] {
        SyncResult result;
        result.package_key = run_package_key_job(input);
        return result;
    };
}

SyncJobFunction rename_device_job(Url server, SecretString token, std::string name) {
    return [server = std::move(server), token = std::move(token), name = std::move(name)] {
        SyncResult result;
        result.rename = online_rename_device(server, token, name);
        return result;
    };
}

SyncJobFunction pending_logout_job(Url server, SecretString token) {
    return [server = std::move(server), token = std::move(token)] {
        (void)online_logout(server, token);
        return SyncResult();
    };
}

SyncJobFunction list_devices_job(Url server, SecretString token) {
    return [server = std::move(server), token = std::move(token)] {
        SyncResult result;
        result.device_list = online_list_devices(server, token);
        // The lock is fetched with the same token, and only after the device list succeeded.
        if (result.device_list.error == SyncError::ok) result.lock = online_get_lock(server, token);
        return result;
    };
}

SyncJobFunction sign_out_job(Url server, SecretString token, std::string device_id, SecretString password) {
    return [server = std::move(server), token = std::move(token), device_id = std::move(device_id),
            password = std::move(password)] {
        SyncResult result;
        result.sign_out = online_remove_device(server, token, device_id, password);
        return result;
    };
}

SyncJobFunction decide_lock_job(Url server, SecretString token, bool unlock) {
    return [server = std::move(server), token = std::move(token), unlock] {
        SyncResult result;
        result.lock = online_decide_lock(server, token, unlock);
        // Records which decision was asked, for the host to read with the reply.
        result.unlock = unlock;
        return result;
    };
}

SyncJobs::SyncJobs(bool run_inline, std::function<void()> wake) : run_inline_(run_inline), wake_(std::move(wake)) {}

void SyncJobs::start(SyncJob job, SyncJobFunction function) {
    running_ = job;
    // poll compares this stamp with cancel_generation_ and drops the result if they differ.
    job_generation_ = cancel_generation_;
    // Each job gets its own flag. A cancelled earlier job keeps its own through its wrapper's
    // copy.
    stop_ = std::make_shared<std::atomic<bool>>(false);
    // The calls never throw; should the job run out of memory, its result is that of a job
    // that reached nothing. The UI thread is woken either way.
    auto wrapper = [function = std::move(function), wake = wake_, stop = stop_]() -> SyncResult {
        // Declared first so it is destroyed last: wake runs after the cancel scope ends, on both
        // the return path and the catch path.
        struct WakeOnExit {
            const std::function<void()>& wake;
            ~WakeOnExit() {
                if (wake) wake();
            }
        } wake_on_exit{wake};
        const CancelFlagScope cancel_with_the_job(*stop);
        try {
            return function();
        } catch (const std::exception&) {
            return SyncResult();
        }
    };
    // The inline path stores a ready future, so poll collects it the same way as an asynchronous
    // one.
    if (run_inline_) {
        std::promise<SyncResult> promise;
        promise.set_value(wrapper());
        future_ = promise.get_future();
        return;
    }
    future_ = std::async(std::launch::async, std::move(wrapper));
}

void SyncJobs::cancel_running() {
    drop_running_result();
    if (stop_) stop_->store(true);
}

void SyncJobs::poll(SyncJobHost& host) {
    if (running_ != SyncJob::none) {
        if (!future_.valid()) return;
        // A zero wait makes this a non-blocking readiness check.
        if (future_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
        SyncResult result = future_.get();
        // Resets the future, so it stays invalid until the next start.
        future_ = std::future<SyncResult>();
        const SyncJob finished = running_;
        // Cleared before finish_sync_job, so the host can start another job from within it; the
        // next line then stops here.
        running_ = SyncJob::none;
        if (cancel_generation_ == job_generation_) host.finish_sync_job(finished, std::move(result));
        if (running_ != SyncJob::none) return;
    }
    // Priority order: a queued logout first, then a requested login, then a due sync.
    host.start_queued_logout();
    if (running_ != SyncJob::none) return;
    host.start_requested_login();
    if (running_ != SyncJob::none) return;
    host.start_due_sync();
}

}  // namespace tamrelsafe
