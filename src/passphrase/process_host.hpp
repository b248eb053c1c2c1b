#pragma once
// How a passphrase change process reaches the application. The process runs on a thread of
// its own and never touches the vault, the sync account or the local network service itself:
// every request goes through its ProcessHost, which runs it on the UI thread while the
// process waits.
//
// ExecutorProcessHost is the host on a lan::VaultExecutor that the UI thread drains once per
// frame; the application builds it with its own process executor and callbacks.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sync/sync_replies.hpp"
#include "vault/sync_account.hpp"
#include "vault/vault.hpp"

namespace tamrelsafe {

namespace lan {
class LanService;
class VaultExecutor;
}  // namespace lan

class ProcessHost {
public:
    virtual ~ProcessHost() = default;

    // Every operation but wake blocks the calling thread until the UI thread has run the
    // request, or the request was given up; a request that did not run gives the empty
    // result (false, nothing) and has no effect.

    // True when the vault was open and the function ran to its end.
    [[nodiscard]] virtual bool with_vault(const std::function<void(Vault&)>& function) = 0;
    // A copy of the application's sync account, the token included (nothing without one),
    // into `account`; false when the request did not run, so that an account out of reach is
    // never taken for no account.
    [[nodiscard]] virtual bool account(std::optional<SyncAccount>& account) = 0;
    // Changes the application's own account and stores it; nothing without an account. False
    // when the request did not run, so that a change that never reached the account is not
    // taken for one that did.
    [[nodiscard]] virtual bool update_account(const std::function<void(SyncAccount&)>& change) = 0;
    // What the running local network service answers to removing the devices; nothing when
    // no service runs.
    [[nodiscard]] virtual std::optional<RemovalStatus> lan_remove(const std::vector<std::string>& ids) = 0;
    // Asks a local network service for a beacon at its next turn. Does not wake the UI.
    virtual void lan_sync_now() = 0;
    // The service logged this device out: the application ends online sync with the notice.
    virtual void logged_out(SyncError error) = 0;
    // Makes the UI draw a frame soon; any thread, posts nothing.
    virtual void wake() = 0;
};

// What an ExecutorProcessHost reaches. Pointers are not owned and outlive the host.
struct ProcessHostTargets {
    Vault* vault = nullptr;
    lan::VaultExecutor* executor = nullptr;         // the process's own, not the local network's
    std::optional<SyncAccount>* account = nullptr;  // the application's sync account slot
    std::function<void()> wake;                     // any thread
    std::function<void()> save_account;             // stores *account
    std::function<lan::LanService*()> lan_service;  // null when there is none
    std::function<void(SyncError)> on_logged_out;
    std::int64_t start_timeout_ms = 30000;  // how long a request may wait for the UI thread to start it
};

class ExecutorProcessHost final : public ProcessHost {
public:
    explicit ExecutorProcessHost(ProcessHostTargets targets) : targets_(std::move(targets)) {}

    [[nodiscard]] bool with_vault(const std::function<void(Vault&)>& function) override;
    [[nodiscard]] bool account(std::optional<SyncAccount>& account) override;
    [[nodiscard]] bool update_account(const std::function<void(SyncAccount&)>& change) override;
    [[nodiscard]] std::optional<RemovalStatus> lan_remove(const std::vector<std::string>& ids) override;
    void lan_sync_now() override;
    void logged_out(SyncError error) override;
    void wake() override;

private:
    // Runs the task on the executor within the start deadline, waking the UI once the task is
    // queued unless told not to.
    void post(const std::function<void()>& task, bool wake = true);

    ProcessHostTargets targets_;
};

}  // namespace tamrelsafe
