#pragma once
// A passphrase change process against a real Vault in a folder of its own. The test thread is
// the UI thread: it owns the vault and the process executor and drains the executor in a loop
// while the process's worker runs. Keys come from a cheap stand-in derivation (keyed BLAKE2b
// of the passphrase under a 16-byte salt), so that a run costs no Argon2id.

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "atomic_file.hpp"
#include "database.hpp"
#include "keys.hpp"
#include "secret_string.hpp"
#include "lan/vault_executor.hpp"
#include "passphrase/passphrase_process.hpp"
#include "passphrase/process_host.hpp"
#include "vault/opened_vault.hpp"
#include "vault/state_files.hpp"
#include "vault/vault.hpp"

namespace tamrelsafe::testing {

inline constexpr const char* kOldPassphrase = "old passphrase";
inline constexpr const char* kNewPassphrase = "new passphrase";
inline constexpr const char* kDeviceLabel = "Desk computer";

// The stand-in derivation: an empty salt draws a new 16-byte one.
inline std::optional<tamrel_enc::Key> quick_key(const SecretString& passphrase, const std::string& salt) {
    tamrel_enc::Key key;
    key.salt = salt;
    if (key.salt.empty()) {
        key.salt.resize(tamrel_enc::kArgon2SaltBytes);
        randombytes_buf(key.salt.data(), key.salt.size());
    }
    key.key.resize(tamrel_enc::kKeyBytes);
    crypto_generichash(reinterpret_cast<unsigned char*>(key.key.data()), key.key.size(),
                       reinterpret_cast<const unsigned char*>(passphrase.view().data()), passphrase.view().size(),
                       reinterpret_cast<const unsigned char*>(key.salt.data()), key.salt.size());
    return key;
}

inline tamrel_enc::Key quick_key(const char* passphrase, const std::string& salt) {
    return *quick_key(SecretString(passphrase), salt);
}

inline tamrel_data::DataEntry plain_entry(const std::string& name, const std::string& password) {
    return tamrel_data::DataEntry{name, {{"username", "me"}, {"password", password}}, 0};
}

// Forwards every request to the real host; a test overrides the requests it watches or changes.
class ForwardingHost : public ProcessHost {
public:
    explicit ForwardingHost(ProcessHost& host) : host_(host) {}
    bool with_vault(const std::function<void(Vault&)>& function) override { return host_.with_vault(function); }
    bool account(std::optional<SyncAccount>& account) override { return host_.account(account); }
    bool update_account(const std::function<void(SyncAccount&)>& change) override {
        return host_.update_account(change);
    }
    std::optional<RemovalStatus> lan_remove(const std::vector<std::string>& ids) override {
        return host_.lan_remove(ids);
    }
    void lan_sync_now() override { host_.lan_sync_now(); }
    void logged_out(SyncError error) override { host_.logged_out(error); }
    void wake() override { host_.wake(); }

protected:
    ProcessHost& host_;
};

class ProcessTest : public ::testing::Test {
protected:
    ProcessTest() {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        // Memory-backed when the system has it: the vault flushes every write, and a run writes often.
        const std::filesystem::path base =
            std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
        folder_ = base /
                  ("tamrel-process-" + std::to_string(::getpid()) + "-" + test->test_suite_name() + "-" + test->name());
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        database_path_ = (folder_ / "safe.db").string();
        old_key_ = quick_key(kOldPassphrase, std::string(tamrel_enc::kArgon2SaltBytes, '\x41'));
        tamrel_data::Database database;
        database.add_entry(plain_entry("mail", "first secret"));
        database.add_entry(plain_entry("bank", "second secret"));
        database.save(tamrel_storage::WriteTarget(database_path_), old_key_);
        vault_ = std::make_unique<Vault>(database_path_);
        unlock(old_key_);
        executor_.open();
    }
    ~ProcessTest() override {
        process_.reset();
        executor_.close();
        EXPECT_TRUE(vault_->lock().locked);
        std::filesystem::remove_all(folder_);
    }

    void unlock(const tamrel_enc::Key& key) {
        vault_->adopt(open_vault_with_key(database_path_, key));
        ASSERT_TRUE(vault_->is_open());
    }

    virtual ProcessHostTargets targets() {
        ProcessHostTargets targets;
        targets.vault = vault_.get();
        targets.executor = &executor_;
        targets.account = &account_;
        targets.save_account = [this] { (void)vault_->save_sync_account(*account_); };
        targets.start_timeout_ms = start_timeout_ms_;
        return targets;
    }

    // A change-passphrase plan with the passphrases typed.
    static ProcessPlan change_plan(const char* current = kOldPassphrase, const char* replacement = kNewPassphrase) {
        ProcessPlan plan;
        plan.current_passphrase.assign(current);
        plan.new_passphrase.assign(replacement);
        plan.device_label = kDeviceLabel;
        return plan;
    }

    void start(ProcessPlan plan) {
        process_.reset();
        host_ = std::make_unique<ExecutorProcessHost>(targets());
        process_ = std::make_unique<PassphraseProcess>(*host_, std::move(plan), derivation_);
        process_->start();
    }
    // Drains the executor as frames would, until the process finishes or the condition holds.
    void drain_until(const std::function<bool()>& condition,
                     std::chrono::milliseconds within = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (!condition() && std::chrono::steady_clock::now() < deadline) {
            executor_.drain();
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        executor_.drain();
        ASSERT_TRUE(condition()) << "the process did not get there in time";
    }
    ProcessView run_to_end(ProcessPlan plan) {
        start(std::move(plan));
        drain_until([&] { return process_->finished(); });
        return process_->view();
    }

    [[nodiscard]] bool record_exists() const {
        return std::filesystem::exists(sidecar_path(database_path_, kProcessSuffix));
    }
    // The key the database file opens with now, found among the keys given.
    [[nodiscard]] bool opens_with(const tamrel_enc::Key& key) const {
        return open_vault_with_key(database_path_, key).status == OpenStatus::opened;
    }

    std::filesystem::path folder_;
    std::string database_path_;
    tamrel_enc::Key old_key_;
    std::unique_ptr<Vault> vault_;
    lan::VaultExecutor executor_;
    std::optional<SyncAccount> account_;
    std::int64_t start_timeout_ms_ = 30000;
    KeyDerivation derivation_ = [](const SecretString& passphrase, const std::string& salt) {
        return quick_key(passphrase, salt);
    };
    std::unique_ptr<ExecutorProcessHost> host_;
    std::unique_ptr<PassphraseProcess> process_;
};

// The statuses of a view's lines, in step order.
inline std::vector<StepStatus> statuses(const ProcessView& view) {
    std::vector<StepStatus> list;
    for (const ProcessStep& step : view.steps) {
        list.push_back(step.status);
    }
    return list;
}

}  // namespace tamrelsafe::testing
