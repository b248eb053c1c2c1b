// A lost-device process killed with SIGKILL at every boundary between its host calls, inside
// the key installation, and while each of its service requests is held by the service: after
// the next unlock it resumes and ends where an uninterrupted run ends.
//
// Each row forks a child that runs the process on a fresh copy of the same starting state and
// is killed at the row's point; the parent then unlocks with the passphrase that is valid by
// then (the new one exactly when the record says the key was replaced), resumes from the
// record and compares the end state with the uninterrupted run's.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <map>
#include <sstream>

#include "base64.hpp"
#include "container.hpp"
#include "time_value.hpp"
#include "lan/protocol/cluster_records.hpp"
#include "lan/protocol/key_schedule.hpp"
#include "online_fixture.hpp"

namespace tamrelsafe {
namespace {

using namespace testing;

// Forwards to the real host, and kills the process right before the posting call numbered
// kill_before (1 for the first); 0 never.
class KillingHost final : public ForwardingHost {
public:
    KillingHost(ProcessHost& host, int kill_before) : ForwardingHost(host), kill_before_(kill_before) {}
    bool with_vault(const std::function<void(Vault&)>& function) override {
        count();
        return ForwardingHost::with_vault(function);
    }
    bool account(std::optional<SyncAccount>& account) override {
        count();
        return ForwardingHost::account(account);
    }
    bool update_account(const std::function<void(SyncAccount&)>& change) override {
        count();
        return ForwardingHost::update_account(change);
    }
    std::optional<RemovalStatus> lan_remove(const std::vector<std::string>& ids) override {
        count();
        return ForwardingHost::lan_remove(ids);
    }
    void lan_sync_now() override {
        count();
        ForwardingHost::lan_sync_now();
    }
    void logged_out(SyncError error) override {
        count();
        ForwardingHost::logged_out(error);
    }
    [[nodiscard]] int calls() const { return calls_; }

private:
    void count() {
        if (++calls_ == kill_before_) {
            ::raise(SIGKILL);
        }
    }
    int kill_before_;
    std::atomic<int> calls_{0};
};

// Where a row stops the child.
struct KillPoint {
    std::string what;
    int before_call = 0;           // a host call boundary
    bool in_installation = false;  // between the database write and the state files' moves
    nlohmann::json stall;          // a held service request
};

class KillTableTest : public OnlineProcessTest {
protected:
    // The starting state: the database with this device and the lost one in its cluster, the
    // online copy equal to it, the lost device signed in to the account.
    void prepare() {
        process_.reset();
        EXPECT_TRUE(vault_->lock().locked);
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        tamrel_data::Database database;
        database.add_entry(plain_entry("mail", "first secret"));
        database.add_entry(plain_entry("bank", "second secret"));
        database.save(tamrel_storage::WriteTarget(database_path_), old_key_);
        unlock(old_key_);
        const tamrel_lan::DeviceKey own = tamrel_lan::new_device_key();
        const tamrel_lan::DeviceKey lost = tamrel_lan::new_device_key();
        own_lan_id_ = to_hex(tamrel_lan::device_id(own.public_key));
        lost_lan_id_ = to_hex(tamrel_lan::device_id(lost.public_key));
        const TimePoint now = time_point_now();
        ASSERT_EQ(vault_->store_entries(
                      {}, {tamrel_lan::device_entry(
                               tamrel_lan::DeviceRecord::make(own.public_key, "Desk", 1, "", own_lan_id_, now)),
                           tamrel_lan::device_entry(
                               tamrel_lan::DeviceRecord::make(lost.public_key, kLostName, 1, "", own_lan_id_, now)),
                           tamrel_lan::secret_entry(tamrel_lan::SecretRecord::generate(1, own_lan_id_, now))}),
                  VaultEditResult::done);
        LanState state;
        state.device_key.private_key = own.private_key;
        state.device_key.public_key = own.public_key;
        ASSERT_TRUE(vault_->save_lan_state(state));

        control("POST", "/_test/reset/",
                {{"accounts", nlohmann::json::array({{{"email", kEmail}, {"password", kAccountPassword}}})}});
        const LoginReply login =
            online_login(sync_service().url("http"), kEmail, SecretString(kAccountPassword), kDeviceLabel, "");
        ASSERT_EQ(login.error, SyncError::ok);
        account_->token = login.token;
        account_->device_id = login.device_id;
        account_->last_snapshot_id.clear();
        account_->pending_sign_outs.clear();
        lost_id_ = control("POST", "/_test/device/", {{"email", kEmail}, {"name", kLostName}})["id"];
        upload_current();
        ASSERT_TRUE(vault_->save_sync_account(*account_));
    }

    [[nodiscard]] ProcessPlan plan() const {
        ProcessPlan plan = lost_plan(kAccountPassword);
        plan.lan_id = lost_lan_id_;
        plan.members_listed = true;
        return plan;
    }

    // Runs the process with the killing host and drains until it ends; answers a password
    // question with the account password.
    int run_counted(ProcessPlan plan, int kill_before) {
        host_ = std::make_unique<ExecutorProcessHost>(targets());
        KillingHost killing(*host_, kill_before);
        process_ = std::make_unique<PassphraseProcess>(killing, std::move(plan), derivation_);
        process_->start();
        drain_until([&] {
            if (process_->view().state == ProcessState::asking_password) {
                process_->give_account_password(SecretString(kAccountPassword));
            }
            return process_->finished();
        });
        process_view_state_ = process_->view().state;
        process_.reset();
        return killing.calls();
    }

    // The child runs to the kill point; the parent waits for it to die.
    void run_killed(const KillPoint& point) {
        if (!point.stall.is_null()) {
            control("POST", "/_test/stall/", point.stall);
        }
        // The parent stands for the program's next start: it holds nothing of the child's in memory.
        EXPECT_TRUE(vault_->lock().locked);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            unlock(old_key_);
            if (point.in_installation) {
                Vault::after_key_replacement_save = [] { ::raise(SIGKILL); };
            }
            (void)run_counted(plan(), point.before_call);
            ::_exit(0);
        }
        if (!point.stall.is_null()) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (control("GET", "/_test/state/")["stalled"].get<int>() == 0 &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            ::kill(child, SIGKILL);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (point.before_call > 0 || point.in_installation || !point.stall.is_null()) {
            EXPECT_TRUE(WIFSIGNALED(status)) << point.what << ": the child was not killed there";
        }
    }

    // The next unlock after the kill, and the resumed run to its end.
    void resume_after_kill(const std::string& what) {
        EXPECT_TRUE(vault_->lock().locked);
        const std::string salt = tamrel_storage::read_database_salt(database_path_);
        const bool replaced = salt != old_key_.salt;
        unlock(replaced ? quick_key(kNewPassphrase, salt) : old_key_);
        EXPECT_EQ(leftovers(), std::vector<std::string>{}) << what << ": the unlock removes what the kill left";
        std::optional<SyncAccount> stored = vault_->sync_account();
        ASSERT_TRUE(stored) << what;
        account_ = std::move(stored);
        const std::optional<ProcessRecord> record = vault_->process_record();
        if (!record) {
            if (!replaced) {
                // Killed before its first step: nothing was changed, and the user starts again.
                (void)run_counted(plan(), 0);
                EXPECT_EQ(process_view_state_, ProcessState::finished) << what;
            }
            return;
        }
        const bool says_replaced =
            std::find(record->done.begin(), record->done.end(), "replace_key") != record->done.end();
        EXPECT_EQ(says_replaced, replaced) << what << ": the record and the key disagree";
        ProcessPlan resumed = process_plan_from_record(*record);
        resumed.device_label = kDeviceLabel;
        if (!says_replaced) {
            resumed.current_passphrase.assign(kOldPassphrase);
            resumed.new_passphrase.assign(kNewPassphrase);
        }
        (void)run_counted(std::move(resumed), 0);
        EXPECT_EQ(process_view_state_, ProcessState::finished) << what;
    }

    // Files of an interrupted key replacement or write: companions, a sealed database, the file
    // replaced, temporary files; and any of them kept aside as no file of the program's.
    [[nodiscard]] std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
            const std::string name = entry.path().filename().string();
            if (name.ends_with(".new") || name.ends_with(".replaced") || name.find(".tmp.") != std::string::npos ||
                name.find(".kept-") != std::string::npos) {
                names.push_back(name);
            }
        }
        return names;
    }

    // What an end state must share with the uninterrupted run's.
    [[nodiscard]] std::string end_state() {
        std::ostringstream out;
        const std::string salt = vault_->current_salt();
        out << "new key: " << (salt != old_key_.salt && vault_->key_matches(quick_key(kNewPassphrase, salt))) << "\n";
        out << "retired: " << (vault_->retired_salts() == std::set<std::string>{old_key_.salt}) << "\n";
        std::map<std::string, int> records;
        for (const auto& [name, entry] :
             open_vault_with_key(database_path_, quick_key(kNewPassphrase, salt)).database.entries) {
            if (is_reserved_record_name(name)) {
                ++records[name.substr(0, name.rfind(' '))];  // the kind, without the record's own id
            } else {
                out << "entry " << name << ": " << entry.properties.at("password") << "\n";
            }
        }
        for (const auto& [kind, count] : records) {
            out << "records " << kind << ": " << count << "\n";
        }
        const tamrel_lan::Roster roster = vault_->roster();
        out << "lost removed: " << roster.is_removed(lost_lan_id_) << ", epoch " << roster.current_secret()->epoch
            << "\n";
        std::string online;
        const bool online_opens =
            tamrel_storage::open_container("TSPK", online_package(), quick_key(kNewPassphrase, salt), online);
        out << "online copy under the new key: " << online_opens << "\n";
        if (online_opens) {
            for (const auto& [name, entry] : load_database(online).entries) {
                out << "online " << (is_reserved_record_name(name) ? name.substr(0, name.rfind(' ')) : name) << "\n";
            }
        }
        out << "lost signed out: " << !lost_device_listed() << "\n";
        out << "pending sign-outs: " << account_->pending_sign_outs.size() << "\n";
        out << "record left: " << record_exists() << "\n";
        return out.str();
    }

    std::string own_lan_id_;
    std::string lost_lan_id_;
    ProcessState process_view_state_ = ProcessState::working;
};

TEST_F(KillTableTest, EveryInterruptionResumesToTheSameEnd) {
    prepare();
    const int calls = run_counted(plan(), 0);
    const std::string expected = end_state();
    ASSERT_NE(expected.find("new key: 1"), std::string::npos) << expected;
    ASSERT_NE(expected.find("lost signed out: 1"), std::string::npos) << expected;

    std::vector<KillPoint> points;
    for (int call = 1; call <= calls; ++call) {
        points.push_back({"before host call " + std::to_string(call), call, false, nullptr});
    }
    points.push_back({"inside the key installation", 0, true, nullptr});
    // The requests of the run in order: downloads of the merge after the removal, of the merge
    // step and of the upload step; the sign-out; the uploads after the removal and of the
    // upload step. Each is held once before the service takes it and once after.
    const struct {
        const char* what;
        const char* method;
        const char* path;
        int skip;
    } requests[] = {
        {"first download", "GET", "/snapshot/", 0},
        {"download of the upload step", "GET", "/snapshot/", 2},
        {"sign-out", "DELETE", "/auth/devices/", 0},
        {"first upload", "POST", "/snapshot/", 0},
        {"upload of the upload step", "POST", "/snapshot/", 1},
    };
    for (const auto& request : requests) {
        for (const bool apply : {false, true}) {
            points.push_back(
                {std::string("held ") + request.what + (apply ? " (taken)" : " (not taken)"),
                 0,
                 false,
                 {{"method", request.method}, {"path", request.path}, {"apply", apply}, {"skip", request.skip}}});
        }
    }
    for (const KillPoint& point : points) {
        prepare();
        run_killed(point);
        resume_after_kill(point.what);
        EXPECT_EQ(end_state(), expected) << point.what;
    }
}

}  // namespace
}  // namespace tamrelsafe
