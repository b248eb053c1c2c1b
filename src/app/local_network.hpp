// The App's local network sync: the service of the open database (or of a device about to join
// one), the host through which the service's threads reach the App, the queue that carries
// their vault work to the UI thread, the background task that leaves the cluster or turns the
// service off, and the texts the local network screens type. Everything here runs on the UI
// thread but the host's operations, which the service calls from its own threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "lan/lan_service.hpp"
#include "lan/vault_executor.hpp"
#include "platform/platform.hpp"
#include "secret_string.hpp"

namespace tamrelsafe {

class App;
class Vault;

// The service's way into the App. with_vault and create_database carry their work to the UI
// thread through the executor, wake the window once it is queued, and wait up to the executor's
// start deadline for it to begin.
class AppLanHost final : public lan::LanHost {
public:
    AppLanHost(Vault& vault, lan::VaultExecutor& executor, Platform& platform, std::atomic<bool>& lock_requested,
               std::function<void()> on_database_received);

    [[nodiscard]] bool with_vault(const std::function<void(Vault&)>& function) override;
    void request_lock() override;
    [[nodiscard]] bool create_database(const std::string& package, const tamrel_enc::Key& key) override;
    void wake() override { platform_.wake(); }
    void suspend_vault() override { executor_.close(); }
    void resume_vault() override { executor_.open(); }

    // The time the service's vault work has taken on the UI thread so far.
    [[nodiscard]] std::int64_t vault_time_ns() const { return vault_time_ns_; }

private:
    Vault& vault_;
    lan::VaultExecutor& executor_;
    Platform& platform_;
    std::atomic<bool>& lock_requested_;
    std::function<void()> on_database_received_;
    std::atomic<std::int64_t> vault_time_ns_{0};
};

// What the local network screens type, cleared with every stop of the service.
struct LanForms {
    SecretString join_passphrase;
    SecretString join_code;
    SecretString join_address;
    SecretString member_passphrase;
    std::string member_passphrase_for;  // device id text
    SecretString rename_text;
    std::string rename_for;  // device id text
    bool leave_confirm = false;

    void clear();
};

class LocalNetwork {
public:
    // The shown text after a lock that the service asked for.
    static constexpr const char* kLockoutLockMessage =
        "Onboarding mode ended after too many wrong passphrases or codes, and TamrelSafe was locked. Unlock it to "
        "see what happened.";

    LocalNetwork(App& app, Vault& vault, Platform& platform) : app_(app), vault_(vault), platform_(platform) {}
    // Stops the service first.
    ~LocalNetwork();
    LocalNetwork(const LocalNetwork&) = delete;
    LocalNetwork& operator=(const LocalNetwork&) = delete;

    // Opens the vault queue and builds the service once; a stopped service stays in place.
    void create();
    // Builds and starts the service; a refusal becomes the App's error message.
    void start();
    // After an unlock or a create: starts the service when this database's state says it is on.
    void resume();
    // A device without a database: the service ready to join, searching, and the join screen.
    void prepare_join();
    // Every frame: runs the service's queued vault work, and locks when the service asked to.
    void poll();
    // Flushes the held log records, closes the vault queue, waits for the background task,
    // stops the service and clears the typed texts.
    void stop();
    [[nodiscard]] bool running() const;
    // A running service sends a beacon at once, so that the members learn of a change now.
    void request_beacon();
    // What the screens and the status line draw: a copy of the running service's state, nothing
    // while no service runs.
    [[nodiscard]] std::optional<lan::LanService::View> view() const;
    // The join screen's copy: that of a stopped service too (`running` false), which keeps how
    // its last join ended; nothing before the service is built.
    [[nodiscard]] std::optional<lan::LanService::View> view_also_stopped() const;
    [[nodiscard]] lan::LanService* service() { return service_.get(); }
    // The host the service was built with (null before), as the service's threads call it.
    [[nodiscard]] AppLanHost* host() { return host_.get(); }

    // The background task: leaving the cluster, or turning the service off, each on a thread
    // of its own so that the window keeps drawing while the service's threads end.
    enum class Task { none, leaving, turning_off };
    void launch_leave();
    void launch_turn_off();
    // The task that still runs; a finished one is taken (turning off then stores the setting).
    [[nodiscard]] Task running_task();

    LanForms& forms() { return forms_; }
    // The entry list's status line: the cluster's summary, made at most once a second.
    [[nodiscard]] const std::string& status_text(std::int64_t now_ns);

    // Tests shorten the service's times and move its ports before it is first built.
    std::function<void(lan::LanServiceConfig&)> adjust_config;
    // Tests script the state that view(), view_also_stopped() and running() give in place of the
    // service's (the service object, built by create(), still takes the screens' actions).
    std::function<std::optional<lan::LanService::View>()> scripted_view;

private:
    void wait_for_task();
    // A leave under way gives up telling the members and ends now; its vault work (recording the
    // removal, forgetting the state) runs on this thread meanwhile.
    void end_leave();
    // "enabled" false in this database's local network state, so that no unlock starts it.
    void store_turned_off();

    App& app_;
    Vault& vault_;
    Platform& platform_;
    lan::VaultExecutor executor_;
    std::atomic<bool> lock_requested_{false};
    std::unique_ptr<AppLanHost> host_;
    std::unique_ptr<lan::LanService> service_;
    Task task_ = Task::none;
    std::future<void> task_future_;
    std::stop_source leave_stop_;
    LanForms forms_;
    std::string status_text_;
    std::int64_t status_refreshed_ = 0;
    bool status_made_ = false;
};

}  // namespace tamrelsafe
