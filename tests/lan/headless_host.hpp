// The local network service's host without a window: a pump thread stands in for the UI
// thread. It owns a real Vault on a fresh database in a folder of its own and drains the
// vault executor every few milliseconds; everything that touches the Vault runs there.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "atomic_file.hpp"
#include "database.hpp"
#include "keys.hpp"
#include "lan/lan_service.hpp"
#include "lan/vault_executor.hpp"
#include "vault/opened_vault.hpp"
#include "vault/vault.hpp"

namespace tamrelsafe::lan::testing {

// The key of the test databases: the cheap 16-byte-salt derivation, derived once per program.
inline const tamrel_enc::Key& host_key() {
    static const tamrel_enc::Key key = tamrel_enc::Key::derive("lan service host", std::string(16, '\x2c'));
    return key;
}

// Whether the condition is seen to hold within the time, looked at every 5 ms. Once seen it counts:
// looking again could catch a state that has moved on meanwhile. The default time is what a
// sanitizer build on a busy machine may need for what takes a second otherwise; a condition that
// holds ends the wait at once.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds within = std::chrono::milliseconds(20000)) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class HeadlessHost final : public LanHost {
public:
    struct Options {
        std::int64_t drain_interval_ms = 5;
        std::int64_t vault_wait_ms = VaultExecutor::kDefaultTimeoutMs;
        std::string folder_name = "host";
        std::function<void(tamrel_data::Database&)> fill;  // the new database's content
        bool no_database = false;                          // a device that has none yet (it may receive one by joining)
        const tamrel_enc::Key* key = nullptr;              // the database's key; null: host_key()
    };

    HeadlessHost() : HeadlessHost(Options{}) {}
    explicit HeadlessHost(Options options) : options_(std::move(options)) {
        static std::atomic<int> hosts{0};
        folder_ = std::filesystem::temp_directory_path() / ("tamrel-lan-" + std::to_string(::getpid()) + "-" +
                                                            std::to_string(hosts++) + "-" + options_.folder_name);
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        database_path_ = (folder_ / "safe.db").string();
        if (!options_.no_database) {
            tamrel_data::Database database;
            if (options_.fill) {
                options_.fill(database);
            }
            database.save(tamrel_storage::WriteTarget(database_path_), database_key());
        }
        std::atomic<bool> ready{false};
        pump_ = std::thread([this, &ready] { pump(ready); });
        while (!ready) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~HeadlessHost() override {
        quit_ = true;
        pump_.join();
        std::filesystem::remove_all(folder_);
    }
    HeadlessHost(const HeadlessHost&) = delete;
    HeadlessHost& operator=(const HeadlessHost&) = delete;

    // LanHost.
    bool with_vault(const std::function<void(Vault&)>& function) override {
        if (before_vault) {
            before_vault();
        }
        wake();
        bool ran = false;
        const bool run = executor_.run(
            [&] {
                if (vault_->is_open()) {
                    const auto started = std::chrono::steady_clock::now();
                    function(*vault_);
                    ran = true;
                    vault_time_ns +=
                        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started)
                            .count();
                }
            },
            options_.vault_wait_ms);
        return run && ran;
    }
    void request_lock() override { ++lock_requests; }
    bool create_database(const std::string& package, const tamrel_enc::Key& key) override {
        bool created = false;
        (void)executor_.run(
            [&] {
                if (!vault_->is_open()) {
                    std::string received = package;
                    if (alter_received) {
                        alter_received(received);
                    }
                    vault_->adopt(create_vault_from_package(database_path_, received, key));
                    created = vault_->is_open();
                }
            },
            options_.vault_wait_ms);
        return created;
    }
    void wake() override {
        ++wakes;
        if (on_wake) {
            on_wake();
        }
    }
    void suspend_vault() override { executor_.close(); }
    void resume_vault() override { executor_.open(); }

    // Runs the function on the pump thread (the UI thread of this host) and waits for it.
    bool on_ui(const std::function<void()>& function) { return executor_.run(function, 60000); }
    void lock_vault() {
        (void)on_ui([this] { (void)vault_->lock(); });  // a folder of its own, which takes writes
    }
    void unlock_vault() {
        (void)on_ui([this] { vault_->adopt(open_vault_with_key(database_path_, database_key())); });
    }
    // Opens the executor again on the pump after it was closed.
    void reopen_executor() {
        reopen_ = true;
        while (reopen_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // While held, the pump drains nothing: vault work waits.
    void hold_pump(bool held) { held_ = held; }
    VaultExecutor& executor() { return executor_; }

    [[nodiscard]] const std::string& database_path() const { return database_path_; }
    [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }

    std::atomic<int> wakes{0};
    std::atomic<int> lock_requests{0};
    // Time the UI thread spent in the service's vault functions.
    std::atomic<std::int64_t> vault_time_ns{0};
    // Called on the calling thread at the start of every with_vault (tests only).
    std::function<void()> before_vault;
    // Called on the calling thread at every wake (tests only; set before the service starts).
    std::function<void()> on_wake;
    // Changes a received package before create_database looks at it (tests only).
    std::function<void(std::string&)> alter_received;

private:
    [[nodiscard]] const tamrel_enc::Key& database_key() const {
        return options_.key != nullptr ? *options_.key : host_key();
    }
    void pump(std::atomic<bool>& ready) {
        executor_.open();
        vault_ = std::make_unique<Vault>(database_path_);
        if (!options_.no_database) {
            vault_->adopt(open_vault_with_key(database_path_, database_key()));
        }
        ready = true;
        while (!quit_) {
            if (reopen_) {
                executor_.open();
                reopen_ = false;
            }
            if (!held_) {
                executor_.drain();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(options_.drain_interval_ms));
        }
        executor_.close();
        (void)vault_->lock();
        vault_.reset();
    }

    Options options_;
    std::filesystem::path folder_;
    std::string database_path_;
    VaultExecutor executor_;
    std::unique_ptr<Vault> vault_;
    std::atomic<bool> quit_{false};
    std::atomic<bool> held_{false};
    std::atomic<bool> reopen_{false};
    std::thread pump_;
};

// This device's ".lan" state as the host's vault holds it; nothing when the vault is not open.
inline std::optional<LanState> stored_state(HeadlessHost& host) {
    std::optional<LanState> state;
    (void)host.with_vault([&](Vault& vault) { state = vault.lan_state(); });
    return state;
}

}  // namespace tamrelsafe::lan::testing
