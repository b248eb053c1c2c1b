// The online steps against the test sync service: the lost-device run with its password
// request, the sign-out outcomes, and the merge and upload outcomes with their texts.
#include <gtest/gtest.h>

#include "retired_keys.hpp"
#include "sync/account_texts.hpp"
#include "vault/opened_vault.hpp"
#include "../vault/vault_test_support.hpp"
#include "online_fixture.hpp"

namespace tamrelsafe {
namespace {

using namespace testing;

// Waits for the process to ask for the account password after the service saw the request
// that carried `password` (the request before the question).
class LostDeviceTest : public OnlineProcessTest {
protected:
    ProcessHostTargets targets() override {
        ProcessHostTargets targets = OnlineProcessTest::targets();
        targets.on_logged_out = [this](SyncError error) { logged_out_ = error; };
        return targets;
    }
    void wait_for_question_after(const std::string& password) {
        drain_until([&] {
            return process_->view().state == ProcessState::asking_password &&
                   (password.empty() || last_request().find(password) != std::string::npos);
        });
    }
    static std::string last_request() {
        return http_exchange(sync_service().url("http"), "GET", "/_test/last-request/", "", "", 1 << 20).body;
    }
    // Only the sign-out step is left.
    [[nodiscard]] ProcessPlan sign_out_only(const char* password) const {
        ProcessPlan plan = lost_plan(password);
        plan.done = {"remove_device", "merge", "replace_key", "upload"};
        return plan;
    }

    std::optional<SyncError> logged_out_;
};

// Gives up the chosen requests as the application's executor does with a request that its UI
// thread did not take within the start deadline: the real host never sees them.
class GivingUpHost final : public ForwardingHost {
public:
    using ForwardingHost::ForwardingHost;
    bool account(std::optional<SyncAccount>& account) override {
        account.reset();
        return !give_up_account && ForwardingHost::account(account);
    }
    bool update_account(const std::function<void(SyncAccount&)>& change) override {
        return !give_up_update && ForwardingHost::update_account(change);
    }
    bool give_up_account = false;
    bool give_up_update = false;
};

TEST_F(LostDeviceTest, WrongAccountPasswordThenTheRightOneSignsTheDeviceOut) {
    upload_current();
    const std::string other_path = database_path_ + "-other device";
    std::filesystem::copy_file(database_path_, other_path);
    start(lost_plan("not the account password"));
    wait_for_question_after("not the account password");
    ProcessView view = process_->view();
    EXPECT_TRUE(view.password_refused);
    EXPECT_FALSE(view.too_many_attempts);
    EXPECT_EQ(view.sign_out_name, kLostName);
    EXPECT_TRUE(lost_device_listed());

    process_->give_account_password(SecretString(kAccountPassword));
    drain_until([&] { return process_->finished(); });
    view = process_->view();
    EXPECT_EQ(view.state, ProcessState::finished) << view.message;
    EXPECT_EQ(statuses(view), (std::vector{StepStatus::not_needed, StepStatus::done, StepStatus::done, StepStatus::done,
                                           StepStatus::done}));
    EXPECT_FALSE(lost_device_listed());
    EXPECT_EQ(control("GET", "/_test/state/")["signed_out"], 1);
    EXPECT_TRUE(account_->pending_sign_outs.empty());

    // The online copy is the database under the new key.
    EXPECT_EQ(package_salt(online_package()), vault_->current_salt());
    EXPECT_EQ(account_->last_snapshot_id, online_snapshot_id());
    EXPECT_FALSE(record_exists());
    const std::optional<tamrel_passphrase::RetiredKey> retired = vault_->retired_key(old_key_.salt);
    ASSERT_TRUE(retired);
    ASSERT_FALSE(vault_->leaked_entries().empty());
    EXPECT_EQ(vault_->leaked_entries().begin()->second.reason, "Office laptop was lost");

    // Another device of the database takes the new key from the online copy once its user
    // types the new passphrase: the copy's records show that this key replaced the old one.
    Vault other(other_path);
    other.adopt(open_vault_with_key(other_path, old_key_));
    const tamrel_enc::Key new_key = quick_key(kNewPassphrase, vault_->current_salt());
    const MergeResult adopted =
        other.merge_package(online_package(), &new_key, Replacement::required, kOnlineCopyOrigin, false);
    EXPECT_EQ(adopted.code, MergeCode::done);
    EXPECT_TRUE(other.key_matches(new_key));
    EXPECT_TRUE(other.lock().locked);
}

TEST_F(LostDeviceTest, LaterLeavesTheSignOutPendingOnce) {
    account_->pending_sign_outs = {lost_id_};
    start(sign_out_only("wrong 1"));
    wait_for_question_after("wrong 1");
    EXPECT_TRUE(process_->view().password_refused);
    process_->give_account_password(SecretString("wrong 2"));
    wait_for_question_after("wrong 2");
    EXPECT_TRUE(process_->view().password_refused) << "refused again";
    process_->sign_out_later();
    drain_until([&] { return process_->finished(); });
    const ProcessView view = process_->view();
    EXPECT_EQ(view.state, ProcessState::finished);
    EXPECT_EQ(view.steps[1].status, StepStatus::pending);
    EXPECT_EQ(view.steps[1].message, "Signed out later: Online Sync > Sign out now, with the account password.");
    EXPECT_EQ(account_->pending_sign_outs, std::vector<std::string>{lost_id_});
    EXPECT_TRUE(lost_device_listed());
    EXPECT_FALSE(view.password_refused);
    EXPECT_EQ(view.state, ProcessState::finished);
}

// A sign-out whose request, or whose note of a sign-out left for later, the application did
// not take in time is not lost: its line says it was not reached, the record stays without
// it, and the process resumed at the next unlock asks for the password and signs out.
TEST_F(LostDeviceTest, ASignOutNotReachedIsDoneAfterTheNextUnlock) {
    const struct {
        const char* what;
        bool give_up_account;
        bool give_up_update;
        int sign_out_reply;  // 0: the sign-out is not asked for
    } cases[] = {
        {"the account not reached", true, false, 0},
        {"the sign-out left for later not noted", false, true, 500},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        if (test.sign_out_reply != 0) next_reply(test.sign_out_reply, "{}");
        host_ = std::make_unique<ExecutorProcessHost>(targets());
        GivingUpHost giving_up(*host_);
        giving_up.give_up_account = test.give_up_account;
        giving_up.give_up_update = test.give_up_update;
        process_ = std::make_unique<PassphraseProcess>(giving_up, sign_out_only(kAccountPassword), derivation_);
        process_->start();
        drain_until([&] { return process_->finished(); });
        const ProcessView view = process_->view();
        process_.reset();
        EXPECT_EQ(view.state, ProcessState::finished);
        EXPECT_EQ(view.steps[1].status, StepStatus::pending);
        EXPECT_EQ(view.steps[1].message,
                  "This step could not be reached in time. It is tried again at the next unlock.");
        EXPECT_TRUE(view.steps[1].not_reached) << "left to the process, not to the online sync";
        EXPECT_TRUE(lost_device_listed());
        const std::optional<ProcessRecord> record = vault_->process_record();
        ASSERT_TRUE(record) << "the record is kept for the next unlock";
        EXPECT_EQ(record->done, (std::vector<std::string>{"remove_device", "merge", "replace_key", "upload"}));

        start(process_plan_from_record(*record));
        wait_for_question_after("");
        process_->give_account_password(SecretString(kAccountPassword));
        drain_until([&] { return process_->finished(); });
        EXPECT_EQ(process_->view().steps[1].status, StepStatus::done);
        EXPECT_FALSE(lost_device_listed());
        EXPECT_FALSE(record_exists());
        lost_id_ = control("POST", "/_test/device/", {{"email", kEmail}, {"name", kLostName}})["id"];
    }
}

TEST_F(LostDeviceTest, EmptyPasswordAndTooManyAttemptsAskAgain) {
    start(sign_out_only(""));
    wait_for_question_after("");
    EXPECT_FALSE(process_->view().password_refused);
    process_->give_account_password(SecretString(""));  // no request: asked again with both flags false
    wait_for_question_after("");
    EXPECT_FALSE(process_->view().password_refused);
    EXPECT_FALSE(process_->view().too_many_attempts);

    next_reply(429, R"({"detail": "Request was throttled."})");
    process_->give_account_password(SecretString("third try"));
    drain_until([&] { return process_->view().too_many_attempts; });
    EXPECT_FALSE(process_->view().password_refused);
    EXPECT_EQ(process_->view().state, ProcessState::asking_password);
    process_->cancel();  // the lock while the question waits
    drain_until([&] { return process_->view().state == ProcessState::working; });
    EXPECT_EQ(process_->view().steps[1].status, StepStatus::running) << "the run ends without a new status";
    process_.reset();
}

TEST_F(LostDeviceTest, SignOutOutcomes) {
    const std::string not_listed =
        " is not a device of the online sync account. It may have been signed out "
        "already: check the devices in Menu > Online Sync and sign it out there if it is "
        "listed.";
    struct Case {
        const char* what;
        std::function<void(ProcessPlan&)> setup;
        StepStatus status;
        std::string message;
        bool pending;         // the id ends in the account's pending sign-outs
        bool listed;          // the lost device is still a device of the account
        bool seeded = false;  // an earlier "Later" left the id pending
    };
    const Case cases[] = {
        {"signed out", [](ProcessPlan&) {}, StepStatus::done, "", false, false, true},
        {"no such device", [](ProcessPlan& plan) { plan.online_id = "00000000-0000-4000-8000-000000000000"; },
         StepStatus::not_found, std::string(kLostName) + not_listed, false, true, true},
        {"logged out", [](ProcessPlan&) { next_reply(401, R"({"detail": "Invalid token."})"); }, StepStatus::failed,
         logged_out_message(SyncError::logged_out), false, true},
        {"signed out by the service",
         [](ProcessPlan&) { next_reply(401, R"({"detail": "Signed out.", "code": "signed_out"})"); },
         StepStatus::failed, logged_out_message(SyncError::signed_out), false, true},
        {"service failure", [](ProcessPlan&) { next_reply(500, "{}"); }, StepStatus::pending,
         "Signed out later: Online Sync > Sign out now, with the account password.", true, true},
        {"address that does not parse", [this](ProcessPlan&) { account_->server = "ftp://example.org"; },
         StepStatus::pending, "Signed out later: Online Sync > Sign out now, with the account password.", true, true},
        {"no device chosen", [](ProcessPlan& plan) { plan.online_id.clear(); }, StepStatus::not_needed,
         "No device of the online sync was chosen. If Office laptop is signed in to it, sign it out in Menu > "
         "Online Sync, where the account's devices are listed.",
         false, true},
        {"no online sync", [this](ProcessPlan&) { account_.reset(); }, StepStatus::not_needed, "", false, true},
    };
    const SyncAccount kept = *account_;
    for (const Case& test : cases) {
        account_ = kept;
        logged_out_.reset();
        ProcessPlan plan = sign_out_only(kAccountPassword);
        test.setup(plan);
        if (test.seeded) {
            account_->pending_sign_outs = {plan.online_id};
        }
        const ProcessView view = run_to_end(std::move(plan));
        EXPECT_EQ(view.state, ProcessState::finished) << test.what;
        EXPECT_EQ(view.steps[1].status, test.status) << test.what;
        EXPECT_EQ(view.steps[1].message, test.message) << test.what;
        if (account_) {
            EXPECT_EQ(account_->pending_sign_outs.empty(), !test.pending) << test.what;
        }
        EXPECT_EQ(lost_device_listed(), test.listed) << test.what;
        EXPECT_EQ(logged_out_.has_value(), test.status == StepStatus::failed) << test.what;
        if (!test.listed) {
            lost_id_ = control("POST", "/_test/device/", {{"email", kEmail}, {"name", kLostName}})["id"];
        }
    }
}

class MergeUploadTest : public LostDeviceTest {
protected:
    // A change whose key is already replaced: merge and upload are left, without an old key.
    [[nodiscard]] static ProcessPlan online_only(std::vector<std::string> done = {"replace_key"}) {
        ProcessPlan plan;
        plan.done = std::move(done);
        return plan;
    }
    [[nodiscard]] static std::size_t snapshot_count() { return account_state()["snapshots"].size(); }
    void add_local_entry(const std::string& name) {
        ASSERT_EQ(vault_->store_entries({plain_entry(name, "pw")}, {}), VaultEditResult::done);
    }
    // Another device adds an entry online under the old passphrase before this one changes it.
    void add_online_elsewhere(const std::string& name) {
        tamrel_data::Database other = open_vault_with_key(database_path_, old_key_).database;
        other.add_entry(plain_entry(name, "pw"));
        const std::string other_path = database_path_ + "-other";
        other.save(tamrel_storage::WriteTarget(other_path), old_key_);
        Vault other_vault(other_path);
        other_vault.adopt(open_vault_with_key(other_path, old_key_));
        const SnapshotUpload upload = online_upload_snapshot(sync_service().url("http"), account_->token,
                                                             *other_vault.upload_package(), online_snapshot_id());
        ASSERT_EQ(upload.error, SyncError::ok);
        EXPECT_TRUE(other_vault.lock().locked);
    }
};

TEST_F(MergeUploadTest, MergeUploadsOnlyWhatTheOnlineCopyLacks) {
    // No online copy yet: uploaded on an empty base.
    ProcessView view = run_to_end(online_only({"replace_key", "upload"}));
    EXPECT_EQ(view.steps[0].status, StepStatus::done) << view.steps[0].message;
    EXPECT_EQ(snapshot_count(), 1u);
    EXPECT_EQ(account_->last_snapshot_id, online_snapshot_id());

    // Nothing new here: one download, no upload.
    view = run_to_end(online_only({"replace_key", "upload"}));
    EXPECT_EQ(view.steps[0].status, StepStatus::done);
    EXPECT_EQ(snapshot_count(), 1u);

    // A change here: uploaded on the downloaded copy.
    add_local_entry("new here");
    view = run_to_end(online_only({"replace_key", "upload"}));
    EXPECT_EQ(view.steps[0].status, StepStatus::done);
    EXPECT_EQ(snapshot_count(), 2u);
    EXPECT_EQ(account_->last_snapshot_id, online_snapshot_id());
}

TEST_F(MergeUploadTest, OnlineCopyUnderAReplacedPassphraseIsReplacedByTheUpload) {
    upload_current();
    add_online_elsewhere("added elsewhere");
    // A run that derived the old key merges that copy for review and replaces it.
    const ProcessView view = run_to_end(change_plan());
    EXPECT_EQ(view.state, ProcessState::finished);
    EXPECT_EQ(statuses(view), (std::vector{StepStatus::done, StepStatus::done, StepStatus::done}));
    EXPECT_EQ(package_salt(online_package()), vault_->current_salt());
    EXPECT_NE(vault_->find_entry("added elsewhere"), nullptr) << "merged before the key changed";
}

// The lines of that copy that this device lacks are held for review: when the review has no
// room left, the upload says so and merges nothing.
TEST_F(MergeUploadTest, AFullReviewIsToldAtTheUpload) {
    upload_current();
    ProcessPlan plan = change_plan();
    plan.done = {"merge"};  // the copy changes online after this device merged it
    add_online_elsewhere("added elsewhere");
    fill_review(*vault_);
    const ProcessView view = run_to_end(std::move(plan));
    EXPECT_EQ(view.state, ProcessState::finished);
    EXPECT_EQ(view.steps[2].status, StepStatus::pending);
    EXPECT_EQ(view.steps[2].message,
              "Too many changes wait for review, so this copy was not merged. Review the held changes in Menu > "
              "Changes to Review, then synchronize again.");
    EXPECT_EQ(vault_->find_entry("added elsewhere"), nullptr);
}

// A resumed upload has no old key: the online copy under the replaced passphrase cannot be
// merged, and is kept beside the database before the upload replaces it.
TEST_F(MergeUploadTest, UnmergeableOnlineCopyIsKeptBeforeItIsReplaced) {
    upload_current();
    const std::string replaced_copy = online_package();
    ASSERT_EQ(vault_->install_new_key(quick_key(kNewPassphrase, std::string(16, '\x55')), KeyReplacement{}),
              KeyResult::installed);
    const ProcessView view = run_to_end(online_only({"merge", "replace_key"}));
    EXPECT_EQ(view.steps[2].status, StepStatus::done) << view.steps[2].message;
    EXPECT_EQ(package_salt(online_package()), vault_->current_salt());
    const std::vector<KeptPackage> kept = vault_->kept_copies();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(vault_->kept_copy_package(kept.front().name), replaced_copy);
}

TEST_F(MergeUploadTest, FailuresAndTheirTexts) {
    struct Case {
        const char* what;
        std::function<void()> setup;
        std::vector<std::string> done;
        std::size_t line;  // 0 merge, 2 upload
        StepStatus status;
        std::string message;
    };
    const Case cases[] = {
        {"online copy under another passphrase",
         [this] {
             tamrel_data::Database other;
             const std::string other_path = database_path_ + "-foreign";
             const tamrel_enc::Key foreign = quick_key("foreign", std::string(16, '\x61'));
             other.save(tamrel_storage::WriteTarget(other_path), foreign);
             Vault other_vault(other_path);
             other_vault.adopt(open_vault_with_key(other_path, foreign));
             (void)online_upload_snapshot(sync_service().url("http"), account_->token, *other_vault.upload_package(),
                                          online_snapshot_id());
             EXPECT_TRUE(other_vault.lock().locked);
         },
         {"replace_key", "upload"},
         0,
         StepStatus::failed,
         "The online database uses another passphrase, it was not merged. Enter it, or replace the online copy, in "
         "Menu > Online Sync."},
        {"service failure",
         [] { next_reply(500, "{}"); },
         {"replace_key", "upload"},
         0,
         StepStatus::failed,
         "The sync service failed."},
        {"plain http to another computer",
         [this] { account_->server = "http://example.org"; },
         {"replace_key", "upload"},
         0,
         StepStatus::failed,
         "Plain http is only allowed for this computer, use https://."},
        {"the copy keeps changing",
         [this] {
             control("POST", "/_test/reset/",
                     {{"accounts", nlohmann::json::array({{{"email", kEmail}, {"password", kAccountPassword}}})}});
             control("POST", "/_test/conflicts/", {{"count", 4}});
             account_->token.assign(
                 online_login(sync_service().url("http"), kEmail, SecretString(kAccountPassword), kDeviceLabel, "")
                     .token.view());
         },
         {"replace_key", "merge"},
         2,
         StepStatus::pending,
         "The online database keeps changing."},
        {"no online sync", [this] { account_.reset(); }, {"replace_key"}, 2, StepStatus::not_needed, ""},
    };
    const SyncAccount kept = *account_;
    for (const Case& test : cases) {
        account_ = kept;
        test.setup();
        const ProcessView view = run_to_end(online_only(test.done));
        EXPECT_EQ(view.state, ProcessState::finished) << test.what;
        EXPECT_EQ(view.steps[test.line].status, test.status) << test.what;
        EXPECT_EQ(view.steps[test.line].message, test.message) << test.what;
    }
}

}  // namespace
}  // namespace tamrelsafe
