// The App's host of the local network service: building, starting, polling and stopping it,
// and the database that arrives over the network.
#include "app/local_network.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "app/app.hpp"
#include "vault/lan_state.hpp"
#include "vault/opened_vault.hpp"
#include "vault/vault.hpp"

namespace tamrelsafe {
namespace {

constexpr std::int64_t kStatusRefreshNs = 1'000'000'000;

}  // namespace

AppLanHost::AppLanHost(Vault& vault, lan::VaultExecutor& executor, Platform& platform,
                       std::atomic<bool>& lock_requested, std::function<void()> on_database_received)
    : vault_(vault),
      executor_(executor),
      platform_(platform),
      lock_requested_(lock_requested),
      on_database_received_(std::move(on_database_received)) {}

bool AppLanHost::with_vault(const std::function<void(Vault&)>& function) {
    bool ran = false;
    // A task that did not start in time, or that a closed queue dropped, never runs: ran stays false.
    (void)executor_.run(
        [&] {
            if (!vault_.is_open()) return;
            const auto started = std::chrono::steady_clock::now();
            function(vault_);
            vault_time_ns_ +=
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started)
                    .count();
            ran = true;
        },
        lan::VaultExecutor::kDefaultTimeoutMs, [this] { platform_.wake(); });
    return ran;
}

void AppLanHost::request_lock() {
    lock_requested_.exchange(true);
    platform_.wake();
}

bool AppLanHost::create_database(const std::string& package, const tamrel_enc::Key& key) {
    bool created = false;
    (void)executor_.run(
        [&] {
            if (vault_.is_open() || vault_.database_exists()) return;
            const auto started = std::chrono::steady_clock::now();
            // Installs the package only where no file is, and only when it opens under the key.
            OpenedVault opened = create_vault_from_package(vault_.database_path(), package, key);
            vault_time_ns_ +=
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started)
                    .count();
            if (opened.status != OpenStatus::opened) return;
            vault_.adopt(std::move(opened));
            on_database_received_();
            created = true;
        },
        lan::VaultExecutor::kDefaultTimeoutMs, [this] { platform_.wake(); });
    return created;
}

void LanForms::clear() {
    join_passphrase.clear();
    join_code.clear();
    join_address.clear();
    member_passphrase.clear();
    member_passphrase_for.clear();
    rename_text.clear();
    rename_for.clear();
    leave_confirm = false;
}

LocalNetwork::~LocalNetwork() { stop(); }

void LocalNetwork::create() {
    executor_.open();  // also reopens the queue that the last stop closed
    if (service_) return;
    lan::LanServiceConfig config;
    config.device_name = default_device_name();
    if (adjust_config) adjust_config(config);
    host_ = std::make_unique<AppLanHost>(vault_, executor_, platform_, lock_requested_,
                                         [this] { app_.on_database_received(); });
    service_ = std::make_unique<lan::LanService>(host_.get(), std::move(config));
}

void LocalNetwork::start() {
    create();
    if (service_->start()) return;
    std::string message = service_->view().service_text;
    if (!message.empty()) app_.set_error(message);
}

void LocalNetwork::resume() {
    const std::optional<LanState> state = vault_.lan_state();
    if (!state) {
        // A state file that is there but cannot be used is kept aside now, and the App tells of it
        // once; the service stays off until the user turns it on, which starts it anew.
        (void)vault_.set_aside_unusable_lan_state();
        return;
    }
    if (state->enabled) start();
}

void LocalNetwork::prepare_join() {
    create();
    (void)service_->prepare_to_join();
    service_->search_listeners();
    app_.navigate(screen::join, {});
}

void LocalNetwork::poll() {
    executor_.drain();
    // Locked like the idle lock, which the App tries again until it succeeds.
    if (lock_requested_.exchange(false)) app_.lock_for_lockout();
}

void LocalNetwork::stop() {
    // The held records are written while the vault's key is still there.
    if (service_ && vault_.is_open()) service_->flush_log();
    end_leave();
    // A service thread waiting for the vault is let go before the threads are joined.
    executor_.close();
    wait_for_task();
    if (service_) service_->stop();
    forms_.clear();
    status_text_.clear();
    status_made_ = false;
}

bool LocalNetwork::running() const {
    if (scripted_view) return scripted_view().has_value();
    return service_ && service_->running();
}

void LocalNetwork::request_beacon() {
    if (service_ && running()) service_->request_beacon();
}

std::optional<lan::LanService::View> LocalNetwork::view() const {
    // One look: the service may stop between two, and the copy would be a stopped one's.
    std::optional<lan::LanService::View> view = view_also_stopped();
    if (view && !view->running) return std::nullopt;
    return view;
}

std::optional<lan::LanService::View> LocalNetwork::view_also_stopped() const {
    if (!scripted_view) return service_ ? std::optional(service_->view()) : std::nullopt;
    std::optional<lan::LanService::View> scripted = scripted_view();
    if (scripted) scripted->running = true;  // a scripted state is a running service's
    return scripted;
}

void LocalNetwork::launch_leave() {
    if (!service_ || task_ != Task::none) return;
    task_ = Task::leaving;
    leave_stop_ = std::stop_source();
    task_future_ = std::async(
        std::launch::async, [service = service_.get(), give_up = leave_stop_.get_token()] { service->leave(give_up); });
}

void LocalNetwork::launch_turn_off() {
    if (!service_ || task_ != Task::none) return;
    task_ = Task::turning_off;
    // The threads end while this thread goes on running their vault work; the setting is
    // stored once they have.
    task_future_ = std::async(std::launch::async, [service = service_.get()] { service->stop(); });
}

LocalNetwork::Task LocalNetwork::running_task() {
    if (task_ == Task::none) return Task::none;
    if (task_future_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return task_;
    const Task finished = task_;
    task_ = Task::none;
    try {
        task_future_.get();
    } catch (const std::exception&) {
        // The service has stopped either way; the screen shows the state it is in now.
    }
    if (finished == Task::turning_off) store_turned_off();
    return Task::none;
}

void LocalNetwork::store_turned_off() {
    if (!vault_.is_open()) return;
    std::optional<LanState> state = vault_.lan_state();
    if (!state) return;
    state->enabled = false;
    (void)vault_.save_lan_state(*state);
}

void LocalNetwork::end_leave() {
    if (task_ != Task::leaving) return;
    leave_stop_.request_stop();
    while (task_future_.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
        executor_.drain();
    }
}

void LocalNetwork::wait_for_task() {
    if (task_ == Task::none) return;
    task_future_.wait();
    (void)running_task();
}

const std::string& LocalNetwork::status_text(std::int64_t now_ns) {
    if (!running()) {
        status_text_.clear();
        status_made_ = false;
        return status_text_;
    }
    if (!status_made_ || now_ns - status_refreshed_ >= kStatusRefreshNs) {
        const std::optional<lan::LanService::View> state = view();
        status_text_ = state ? lan::LanService::summary_text(*state) : std::string();
        status_refreshed_ = now_ns;
        status_made_ = true;
    }
    return status_text_;
}

}  // namespace tamrelsafe
