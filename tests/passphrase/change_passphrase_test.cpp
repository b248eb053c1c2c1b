// Changing the passphrase of a database without online sync or local network: the run, its
// early ends, an interruption right after the key installation, and host requests that never
// run.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>

#include "container.hpp"
#include "retired_keys.hpp"
#include "process_fixture.hpp"

namespace tamrelsafe {
namespace {

using testing::ForwardingHost;
using testing::kDeviceLabel;
using testing::kNewPassphrase;
using testing::kOldPassphrase;
using testing::ProcessTest;
using testing::quick_key;
using testing::statuses;

class ChangePassphraseTest : public ProcessTest {
protected:
    // The new key, read from the salt the database took.
    [[nodiscard]] tamrel_enc::Key installed_key() const { return quick_key(kNewPassphrase, vault_->current_salt()); }
};

TEST_F(ChangePassphraseTest, DatabaseOpensOnlyWithTheNewPassphraseAndRecordsTheRetiredKey) {
    // Argon2id, under salts of the cheaper first version, so that the passphrase itself opens
    // the database afterwards.
    const tamrel_enc::Key old_key = tamrel_enc::Key::derive(kOldPassphrase, std::string(16, '\x42'));
    tamrel_data::Database database;
    database.add_entry(testing::plain_entry("mail", "first secret"));
    database.save(tamrel_storage::WriteTarget(database_path_), old_key);
    unlock(old_key);
    derivation_ = [](const SecretString& passphrase, const std::string& salt) {
        return derive_key(passphrase, salt.empty() ? std::string(16, '\x43') : salt);
    };

    ProcessPlan plan = change_plan();
    plan.compromised = true;
    const ProcessView view = run_to_end(std::move(plan));

    EXPECT_EQ(view.state, ProcessState::finished) << view.message;
    EXPECT_EQ(statuses(view), (std::vector{StepStatus::not_needed, StepStatus::done, StepStatus::not_needed}));
    EXPECT_FALSE(record_exists());
    const OpenedVault reopened = open_vault(database_path_, SecretString(kNewPassphrase));
    ASSERT_EQ(reopened.status, OpenStatus::opened);
    EXPECT_FALSE(opens_with(old_key));
    EXPECT_EQ(reopened.database.entries.at("mail").properties.at("password"), "first secret");
    const std::optional<tamrel_passphrase::RetiredKey> retired = vault_->retired_key(old_key.salt);
    ASSERT_TRUE(retired) << "the replaced passphrase is recorded";
    EXPECT_EQ(retired->retired_by, kDeviceLabel);
    EXPECT_FALSE(retired->compromise.empty());
    ASSERT_EQ(vault_->leaked_entries().size(), 1u);
    EXPECT_EQ(vault_->leaked_entries().begin()->second.reason, "The passphrase was changed");
}

TEST_F(ChangePassphraseTest, WithoutCompromiseNoEntryIsLeaked) {
    const ProcessView view = run_to_end(change_plan());
    EXPECT_EQ(view.state, ProcessState::finished);
    EXPECT_TRUE(opens_with(installed_key()));
    EXPECT_FALSE(opens_with(old_key_));
    EXPECT_TRUE(vault_->leaked_entries().empty());
    EXPECT_TRUE(vault_->retired_key(old_key_.salt));
}

// Forwards to the real host and edits the vault in the UI thread's turn of the chosen vault
// requests, right before the request itself: the user at work while the process runs.
class EditingHost final : public ForwardingHost {
public:
    EditingHost(ProcessHost& host, std::function<bool(int)> edits_at)
        : ForwardingHost(host), edits_at_(std::move(edits_at)) {}
    bool with_vault(const std::function<void(Vault&)>& function) override {
        const int call = ++calls_;
        if (!edits_at_(call)) {
            return host_.with_vault(function);
        }
        return host_.with_vault([&](Vault& vault) {
            const std::string name = "edit " + std::to_string(call);
            EXPECT_EQ(vault.store_entries({}, {testing::plain_entry(name, "typed meanwhile")}), VaultEditResult::done);
            edits_.push_back(name);
            function(vault);
        });
    }
    [[nodiscard]] int calls() const { return calls_; }
    [[nodiscard]] const std::vector<std::string>& edits() const { return edits_; }

private:
    std::function<bool(int)> edits_at_;
    std::atomic<int> calls_{0};
    std::vector<std::string> edits_;  // written on the UI thread, read after the run
};

// The database is sealed under the new key off the UI thread while the user may still edit:
// an edit in the turn of any request of the run, or of every one, ends up under the new key.
TEST_F(ChangePassphraseTest, EditsWhileTheKeyIsReplacedAreKept) {
    const auto run_editing = [&](const std::function<bool(int)>& edits_at) {
        host_ = std::make_unique<ExecutorProcessHost>(targets());
        EditingHost editing(*host_, edits_at);
        process_ = std::make_unique<PassphraseProcess>(editing, change_plan(), derivation_);
        process_->start();
        drain_until([&] { return process_->finished(); });
        const ProcessView view = process_->view();
        process_.reset();
        EXPECT_EQ(view.state, ProcessState::finished) << view.message;
        return std::make_pair(editing.calls(), editing.edits());
    };
    const int calls = run_editing([](int) { return false; }).first;
    std::vector<std::pair<std::string, std::function<bool(int)>>> rows;
    for (int call = 1; call <= calls; ++call) {
        rows.emplace_back("request " + std::to_string(call), [call](int at) { return at == call; });
    }
    rows.emplace_back("every request", [](int) { return true; });
    for (const auto& [what, edits_at] : rows) {
        EXPECT_TRUE(vault_->lock().locked);
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        tamrel_data::Database database;
        database.add_entry(testing::plain_entry("mail", "first secret"));
        database.save(tamrel_storage::WriteTarget(database_path_), old_key_);
        unlock(old_key_);

        const std::vector<std::string> edits = run_editing(edits_at).second;
        EXPECT_FALSE(edits.empty()) << what;
        const tamrel_enc::Key new_key = installed_key();
        EXPECT_TRUE(vault_->key_matches(new_key)) << what;
        const OpenedVault reopened = open_vault_with_key(database_path_, new_key);
        ASSERT_EQ(reopened.status, OpenStatus::opened) << what;
        EXPECT_TRUE(reopened.database.entries.contains("mail")) << what;
        for (const std::string& name : edits) {
            EXPECT_TRUE(reopened.database.entries.contains(name)) << what << ": " << name << " lost";
        }
        EXPECT_TRUE(vault_->retired_key(old_key_.salt)) << what;
        EXPECT_FALSE(record_exists()) << what;
        EXPECT_FALSE(std::filesystem::exists(sidecar_path(database_path_, kNewCompanionSuffix))) << what;
    }
}

TEST_F(ChangePassphraseTest, EarlyEndsChangeNothingAndWriteNoRecord) {
    struct Case {
        const char* what;
        const char* current;
        std::function<void()> before;
        const char* message;
        bool wrong_passphrase;
    };
    const Case cases[] = {
        {"wrong current passphrase", "not it", [] {}, "That is not the current passphrase. Nothing was changed.", true},
        {"new key not derived", kOldPassphrase,
         [this] {
             derivation_ = [](const SecretString& passphrase, const std::string& salt) {
                 return passphrase.view() == kNewPassphrase ? std::nullopt : quick_key(passphrase, salt);
             };
         },
         "Could not derive the new key. Nothing was changed.", false},
        {"locked database", kOldPassphrase, [this] { EXPECT_TRUE(vault_->lock().locked); }, "The database is locked.",
         false},
    };
    for (const Case& test : cases) {
        test.before();
        const ProcessView view = run_to_end(change_plan(test.current));
        EXPECT_EQ(view.state, ProcessState::ended) << test.what;
        EXPECT_EQ(view.message, test.message) << test.what;
        EXPECT_EQ(view.wrong_passphrase, test.wrong_passphrase) << test.what;
        EXPECT_EQ(statuses(view), std::vector<StepStatus>(3, StepStatus::waiting)) << test.what;
        EXPECT_FALSE(record_exists()) << test.what;
        EXPECT_TRUE(opens_with(old_key_)) << test.what;
    }
}

// The application locks right after the frame that installed the key. The record under the
// new key already says so: the next unlock, with the new passphrase, resumes without asking
// for passphrases and derives nothing.
TEST_F(ChangePassphraseTest, RecordSaysReplacedAsSoonAsTheKeyIs) {
    start(change_plan());
    drain_until([&] { return !vault_->key_matches(old_key_) || process_->finished(); });
    executor_.close();
    drain_until([&] { return process_->finished() || !process_->view().steps[2].message.empty(); },
                std::chrono::seconds(5));
    process_.reset();
    const tamrel_enc::Key new_key = installed_key();
    EXPECT_TRUE(vault_->lock().locked);
    unlock(new_key);
    const std::optional<ProcessRecord> record = vault_->process_record();
    ASSERT_TRUE(record) << "the record is kept for the next unlock";
    EXPECT_EQ(record->done, (std::vector<std::string>{"merge", "replace_key"}));

    executor_.open();
    derivation_ = [](const SecretString&, const std::string&) -> std::optional<tamrel_enc::Key> {
        ADD_FAILURE() << "a resumed process after the key change derives no key";
        return std::nullopt;
    };
    const ProcessView view = run_to_end(process_plan_from_record(*record));
    EXPECT_EQ(view.state, ProcessState::finished) << view.message;
    EXPECT_EQ(statuses(view), (std::vector{StepStatus::done, StepStatus::done, StepStatus::not_needed}));
    EXPECT_FALSE(record_exists());
    EXPECT_TRUE(opens_with(new_key));
    EXPECT_EQ(vault_->retired_salts().size(), 1u);
}

TEST_F(ChangePassphraseTest, RequestsTheUiThreadNeverTakesAreGivenUp) {
    start_timeout_ms_ = 30;
    start(change_plan());
    // No drain: the first request is given up after its start deadline and never runs later.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!process_->finished() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    executor_.drain();
    const ProcessView view = process_->view();
    EXPECT_EQ(view.state, ProcessState::ended);
    EXPECT_EQ(view.message, "The database is locked.");
    EXPECT_FALSE(view.wrong_passphrase) << "a request that never ran says nothing about the passphrase";
    EXPECT_FALSE(record_exists());
}

// Looks, around every vault request, for a database sealed under the new key beside the
// database: whenever there is one, the process record must name its salt, so that an unlock after
// an interruption at that point removes it as the change's own.
class SealWatchingHost final : public ForwardingHost {
public:
    using ForwardingHost::ForwardingHost;
    bool with_vault(const std::function<void(Vault&)>& function) override {
        look();
        const bool ran = host_.with_vault(function);
        look();
        return ran;
    }
    [[nodiscard]] int sealed_seen() const { return sealed_seen_; }

private:
    void look() {
        (void)host_.with_vault([&](Vault& vault) {
            const std::string salt =
                tamrel_storage::read_database_salt(sidecar_path(vault.database_path(), kNewCompanionSuffix));
            if (salt.empty()) return;
            ++sealed_seen_;
            const std::optional<ProcessRecord> record = vault.process_record();
            EXPECT_TRUE(record && record->new_salt == salt) << "the record does not name the sealed file's salt";
        });
    }
    std::atomic<int> sealed_seen_{0};
};

TEST_F(ChangePassphraseTest, TheRecordNamesTheNewSaltBeforeAnythingIsSealedUnderIt) {
    host_ = std::make_unique<ExecutorProcessHost>(targets());
    SealWatchingHost watching(*host_);
    process_ = std::make_unique<PassphraseProcess>(watching, change_plan(), derivation_);
    process_->start();
    drain_until([&] { return process_->finished(); });
    process_.reset();
    EXPECT_GT(watching.sealed_seen(), 0) << "no sealed file was seen";
    EXPECT_TRUE(opens_with(installed_key()));
}

// A stop while the keys are derived (the lock of a shutdown) waits for the derivation under way,
// never for a next one: each costs most of a second, and a desktop gives a closing program only a
// few seconds. The host goes on answering, so that only the process's own check ends the
// derivations. The database keeps the old passphrase and no record is written.
TEST_F(ChangePassphraseTest, AStopWhileDerivingStartsNoFurtherDerivation) {
    for (int stop_at = 1; stop_at <= 3; ++stop_at) {
        SCOPED_TRACE("stopped during derivation " + std::to_string(stop_at));
        std::atomic<int> derivations{0};
        std::atomic<bool> stopped{false};
        PassphraseProcess* running = nullptr;
        derivation_ = [&](const SecretString& passphrase, const std::string& salt) {
            if (++derivations == stop_at) {
                running->cancel();
                stopped = true;
            }
            return quick_key(passphrase, salt);
        };
        host_ = std::make_unique<ExecutorProcessHost>(targets());
        process_ = std::make_unique<PassphraseProcess>(*host_, change_plan(), derivation_);
        running = process_.get();
        process_->start();
        drain_until([&] { return stopped.load(); });
        std::atomic<bool> ended{false};
        std::thread destroying([&, process = std::move(process_)]() mutable {
            process.reset();
            ended = true;
        });
        drain_until([&] { return ended.load(); });
        destroying.join();
        EXPECT_EQ(derivations, stop_at) << "derivations started after the stop";
        EXPECT_FALSE(record_exists());
        EXPECT_TRUE(opens_with(old_key_));
        EXPECT_TRUE(vault_->key_matches(old_key_));
    }
}

TEST_F(ChangePassphraseTest, CancelAndDestroyAtAnyTime) {
    {
        PassphraseProcess never_started(*std::make_unique<ExecutorProcessHost>(targets()), change_plan());
        never_started.cancel();
        EXPECT_FALSE(never_started.finished());
    }
    start(change_plan());
    process_->cancel();
    executor_.close();  // as the application does before it destroys a process
    process_.reset();
    EXPECT_TRUE(opens_with(old_key_));
}

}  // namespace
}  // namespace tamrelsafe
