#include "passphrase/process_host.hpp"

#include "lan/lan_service.hpp"
#include "lan/vault_executor.hpp"

namespace tamrelsafe {

// Each task reads its argument and writes its result through the caller's frame: the
// executor either finishes a task before run() returns or never starts it, so the frame
// outlives every access. run()'s own answer is not needed: the result keeps its preset value
// unless the task ran.
void ExecutorProcessHost::post(const std::function<void()>& task, bool wake) {
    (void)targets_.executor->run(task, targets_.start_timeout_ms,
                                 wake ? [this] { this->wake(); } : std::function<void()>());
}

bool ExecutorProcessHost::with_vault(const std::function<void(Vault&)>& function) {
    bool ran = false;
    post([&] {
        if (targets_.vault->is_open()) {
            function(*targets_.vault);
            ran = true;
        }
    });
    return ran;
}

bool ExecutorProcessHost::account(std::optional<SyncAccount>& account) {
    account.reset();
    bool ran = false;
    post([&] {
        account = *targets_.account;
        ran = true;
    });
    return ran;
}

bool ExecutorProcessHost::update_account(const std::function<void(SyncAccount&)>& change) {
    bool ran = false;
    post([&] {
        if (targets_.account->has_value()) {
            change(**targets_.account);
            if (targets_.save_account) {
                targets_.save_account();
            }
        }
        ran = true;
    });
    return ran;
}

std::optional<RemovalStatus> ExecutorProcessHost::lan_remove(const std::vector<std::string>& ids) {
    std::optional<RemovalStatus> status;
    post([&] {
        lan::LanService* service = targets_.lan_service ? targets_.lan_service() : nullptr;
        if (service != nullptr && service->running()) {
            status = service->remove_devices(ids);
        }
    });
    return status;
}

void ExecutorProcessHost::lan_sync_now() {
    post(
        [&] {
            if (lan::LanService* service = targets_.lan_service ? targets_.lan_service() : nullptr) {
                service->request_beacon();
            }
        },
        false);
}

void ExecutorProcessHost::logged_out(SyncError error) {
    post([&] {
        if (targets_.on_logged_out) {
            targets_.on_logged_out(error);
        }
    });
}

void ExecutorProcessHost::wake() {
    if (targets_.wake) {
        targets_.wake();
    }
}

}  // namespace tamrelsafe
