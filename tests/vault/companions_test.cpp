// The ".new" companions of the state files are written by two sides: the passphrase change's
// sealing worker, off the UI thread, and a key adoption of a package merge on the UI thread.
// Run side by side at the moment that hurts most, neither deletes or mis-keys a state file.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "vault/state_files.hpp"
#include "vault_test_support.hpp"

namespace tamrelsafe::testing {
namespace {

// Keys made by hand, so that no Argon2id runs under the thread sanitizer.
tamrel_enc::Key hand_made_key(char salt, char bytes) {
    tamrel_enc::Key key;
    key.salt = std::string(16, salt);
    key.key = std::string(tamrel_enc::kKeyBytes, bytes);
    return key;
}

// What the worker does while the merge's companions wait to be moved in.
std::function<void()> worker_work;
std::atomic<bool> worker_done = false;
std::thread worker;

// The hook: the worker starts, and the merge goes on once it is done, or once it has waited
// long enough for the worker to be held up.
void run_worker_beside_the_merge() {
    worker_done = false;
    worker = std::thread([] {
        worker_work();
        worker_done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!worker_done && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

class CompanionsTest : public VaultTest {
protected:
    // A fresh database with an entry, its state files and the device salts, open under `current_`.
    void prepare() {
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        EXPECT_TRUE(vault_.lock().locked);
        tamrel_data::Database database;
        database.add_entry(tamrel_data::DataEntry{"mail", {{"password", "pw"}}, 0});
        database.save(tamrel_storage::WriteTarget(database_path_), current_);
        vault_.adopt(open_vault_with_key(database_path_, current_));
        ASSERT_TRUE(vault_.is_open());
        save_state_files(vault_, current_);
        ASSERT_TRUE(vault_.save_device_salts({}, {}, nullptr));
    }
    void TearDown() override { EXPECT_TRUE(vault_.lock().locked); }

    // The database as another device uploads it after it replaced the passphrase.
    std::string package_under_the_other_key() {
        const std::string other_path = database_path_ + "-other";
        std::filesystem::copy_file(database_path_, other_path);
        Vault other(other_path);
        other.adopt(open_vault_with_key(other_path, current_));
        KeyReplacement replacement;
        replacement.by = "Phone";
        EXPECT_EQ(other.install_new_key(others_, replacement), KeyResult::installed);
        std::optional<std::string> package = other.upload_package();
        EXPECT_TRUE(other.lock().locked);
        return package.value_or("");
    }

    const tamrel_enc::Key current_ = hand_made_key('a', 'A');
    const tamrel_enc::Key processes_ = hand_made_key('b', 'B');  // the passphrase change's new key
    const tamrel_enc::Key others_ = hand_made_key('c', 'C');     // the key another device took
    Vault vault_{database_path_};
};

TEST_F(CompanionsTest, SealingBesideAKeyAdoptionKeepsEveryStateFile) {
    const struct {
        const char* what;
        bool sealed_before;  // else the worker seals beside the merge
    } cases[] = {
        {"sealing", false},
        {"a sealed replacement let go", true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        ASSERT_NO_FATAL_FAILURE(prepare());
        const std::string package = package_under_the_other_key();
        KeyReplacement replacement;
        replacement.by = "Desk";
        std::unique_ptr<PreparedKeyReplacement> prepared = vault_.prepare_key_replacement(processes_, replacement);
        ASSERT_NE(prepared, nullptr);
        if (test.sealed_before) {
            prepared->seal();
            worker_work = [&] { prepared.reset(); };
        } else {
            worker_work = [&] { prepared->seal(); };
        }
        Vault::after_new_files_written = run_worker_beside_the_merge;
        const MergeResult merged =
            vault_.merge_package(package, &others_, Replacement::required, kOnlineCopyOrigin, false);
        Vault::after_new_files_written = nullptr;
        worker.join();
        EXPECT_EQ(merged.code, MergeCode::done);
        EXPECT_TRUE(vault_.key_matches(others_));
        if (prepared) {
            EXPECT_EQ(vault_.finish_key_replacement(*prepared), KeyResult::changed);
            prepared.reset();
        }
        for (const std::string& path : vault_.sidecar_paths()) {
            EXPECT_TRUE(read_sidecar(path, others_, kNewCompanionReadLimit).has_value()) << path;
            EXPECT_FALSE(std::filesystem::exists(sidecar_path(path, kNewCompanionSuffix))) << path;
        }
        const std::optional<SyncAccount> account = vault_.sync_account();
        EXPECT_EQ(account ? account->token.view() : "", "token-1234");
        EXPECT_FALSE(std::filesystem::exists(sidecar_path(database_path_, kNewCompanionSuffix)));
    }
}

}  // namespace
}  // namespace tamrelsafe::testing
