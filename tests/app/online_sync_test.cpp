// Online sync in the App: two App instances (headless, jobs inline) on two copies of one
// database against the test sync service over plain http on loopback. Each poll takes one
// job's result, as the frames do.
#include "app/online_sync.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include <imgui.h>

#include "../ui/headless_ui.hpp"
#include "../vault/vault_test_support.hpp"
#include "app/app.hpp"
#include "atomic_file.hpp"
#include "base64.hpp"
#include "container.hpp"
#include "sync/http_exchange.hpp"
#include "test_sync_service.hpp"

namespace tamrelsafe {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TestSyncService;

constexpr const char* kEmail = "a@example.org";
constexpr const char* kAccountPassword = "account password 1234";
constexpr std::int64_t kSecond = 1'000'000'000;

std::int64_t fake_now = 0;
std::int64_t fake_clock() { return fake_now; }

class QuietPlatform final : public Platform {
public:
    void set_clipboard_text(std::string_view) override {}
    void clear_clipboard() override {}
    void wake() override {}
};

TestSyncService& service() { return TestSyncService::shared(); }

json control(std::string_view method, std::string_view path, const json& body = nullptr) {
    const HttpResponse response =
        http_exchange(service().url("http"), method, path, body.is_null() ? "" : body.dump(), "", 1 << 24);
    return response.body.empty() ? json() : json::parse(response.body);
}

// The next API request gets this reply.
void next_reply(int status, const std::string& body) {
    control("POST", "/_test/next-reply/", {{"status", status}, {"body", body}, {"content_type", "application/json"}});
}

class OnlineSyncTest : public testing::VaultTest {
protected:
    OnlineSyncTest() {
        control("POST", "/_test/reset/", {{"accounts", json::array({{{"email", kEmail}, {"password", kAccountPassword}}})}});
        fake_now = 1000 * kSecond;
        second_path_ = (folder_ / "second" / "safe.db").string();
        fs::create_directories(folder_ / "second");
    }

    std::unique_ptr<App> make_app(const std::string& path) {
        AppConfig configuration;
        configuration.database_path = path;
        configuration.run_inline = true;
        configuration.server = service().url("http").to_string();
        return std::make_unique<App>(platform_, configuration, fake_clock);
    }
    std::unique_ptr<App> unlocked_app(const std::string& path) {
        auto app = make_app(path);
        app->passphrase_input().assign(testing::kPassphrase);
        app->start_task(App::kUnlockTask);
        app->finish_open_task();
        EXPECT_TRUE(app->vault().is_open());
        return app;
    }
    // Polls until no job runs, as the frames would.
    static void settle(App& app) {
        for (int frame = 0; frame < 20 && app.online_sync().running_job() != SyncJob::none; ++frame) {
            app.online_sync().poll();
        }
        ASSERT_EQ(app.online_sync().running_job(), SyncJob::none);
    }
    static void log_in(App& app) {
        app.online_sync().login_email().assign(kEmail);
        app.online_sync().login_password().assign(kAccountPassword);
        app.online_sync().submit_login();
        settle(app);
        ASSERT_TRUE(app.online_sync().account()) << app.error_text();
    }
    static void add_entry(App& app, const char* name) {
        app.navigate(screen::new_entry, {});
        app.edit_fields().name.assign(name);
        app.edit_fields().password.assign("secret");
        app.save_entry_edit(false);
        ASSERT_EQ(app.route().screen, screen::entry_view) << app.error_text();
    }
    static void sync(App& app) {
        app.online_sync().request_sync();
        app.online_sync().poll();
        settle(app);
    }
    static std::vector<std::string> log_ids(App& app) {
        std::vector<std::string> ids;
        for (const tamrel_data::LogLine& line : app.vault().log()) ids.push_back(line.id);
        return ids;
    }
    static json account_state() { return control("GET", "/_test/state/")["accounts"][kEmail]; }

    QuietPlatform platform_;
    std::string second_path_;
};

TEST_F(OnlineSyncTest, TwoDevicesUploadDownloadMergeAndConverge) {
    write_database(tamrel_data::Database());
    fs::copy_file(database_path_, second_path_);
    auto first = unlocked_app(database_path_);
    auto second = unlocked_app(second_path_);

    log_in(*first);
    EXPECT_EQ(first->online_sync().status(), "Up to date.") << "no online copy yet: this database is uploaded";
    ASSERT_EQ(account_state()["snapshots"].size(), 1u);
    EXPECT_FALSE(first->online_sync().account()->last_upload.empty());

    log_in(*second);
    EXPECT_EQ(second->online_sync().status(), "Up to date.");
    EXPECT_EQ(account_state()["snapshots"].size(), 1u) << "a merge that adds nothing here uploads nothing";

    add_entry(*first, "alpha");
    add_entry(*second, "beta");
    first->online_sync().poll();  // a local change asks for a sync at the next poll
    settle(*first);
    sync(*second);
    sync(*first);
    EXPECT_EQ(first->online_sync().status(), "Up to date.");
    EXPECT_EQ(second->online_sync().status(), "Up to date.");
    EXPECT_EQ(first->vault().entry_names(), (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_EQ(log_ids(*first), log_ids(*second));
    EXPECT_EQ(first->online_sync().account()->last_snapshot_id, second->online_sync().account()->last_snapshot_id);

    // The account lives in the database's own encrypted state file: after a lock and unlock it
    // is back, and nothing on disk holds the token or the password in clear.
    const std::string token(first->online_sync().account()->token.view());
    first->lock();
    EXPECT_FALSE(first->online_sync().account());
    first = unlocked_app(database_path_);
    ASSERT_TRUE(first->online_sync().account());
    EXPECT_EQ(first->online_sync().account()->token.view(), token);
    for (const auto& file : fs::recursive_directory_iterator(folder_)) {
        if (!file.is_regular_file()) continue;
        const std::string bytes = testing::read_bytes(file.path().string());
        EXPECT_EQ(bytes.find(token), std::string::npos) << file.path();
        EXPECT_EQ(bytes.find(kAccountPassword), std::string::npos) << file.path();
    }
}

TEST_F(OnlineSyncTest, ConflictsAreRetriedThreeTimesThenReported) {
    write_database(tamrel_data::Database());
    auto app = unlocked_app(database_path_);
    log_in(*app);
    add_entry(*app, "alpha");
    app->online_sync().poll();  // starts the download
    for (int conflict = 1; conflict <= 4; ++conflict) {
        SCOPED_TRACE("conflict " + std::to_string(conflict));
        next_reply(400, R"({"last_id": ["The snapshot changed since this one."]})");
        app->online_sync().poll();  // merged: the upload meets the conflict
        EXPECT_EQ(app->online_sync().running_job(), SyncJob::push);
        app->online_sync().poll();
        if (conflict <= 3) {
            EXPECT_EQ(app->online_sync().running_job(), SyncJob::fetch) << "downloaded again at once";
        }
    }
    EXPECT_EQ(app->online_sync().running_job(), SyncJob::none);
    EXPECT_EQ(app->online_sync().status(), "The online database keeps changing, synchronizing again later.");
    EXPECT_TRUE(app->online_sync().status_failed());

    // The next try is 60 s later, with the count started afresh.
    fake_now += 59 * kSecond;
    app->online_sync().poll();
    EXPECT_EQ(app->online_sync().running_job(), SyncJob::none);
    fake_now += kSecond;
    app->online_sync().poll();
    EXPECT_EQ(app->online_sync().running_job(), SyncJob::fetch);
    settle(*app);
    EXPECT_EQ(app->online_sync().status(), "Up to date.");
}

TEST_F(OnlineSyncTest, ALogoutWaitsForTheRunningJobThenReachesTheService) {
    write_database(tamrel_data::Database());
    auto app = unlocked_app(database_path_);
    log_in(*app);
    ASSERT_EQ(account_state()["devices"].size(), 1u);
    ASSERT_TRUE(fs::exists(database_path_ + ".native-sync"));

    app->online_sync().request_sync();
    app->online_sync().poll();
    ASSERT_EQ(app->online_sync().running_job(), SyncJob::fetch);
    app->online_sync().log_out();
    EXPECT_FALSE(app->online_sync().account());
    EXPECT_FALSE(fs::exists(database_path_ + ".native-sync"));
    EXPECT_TRUE(app->online_sync().logout_pending());
    EXPECT_EQ(account_state()["devices"].size(), 1u) << "not sent while a job runs";

    app->online_sync().poll();  // the download's result is dropped, the logout starts
    EXPECT_EQ(app->online_sync().running_job(), SyncJob::pending_logout);
    EXPECT_EQ(app->online_sync().status(), "") << "the dropped download changed nothing";
    settle(*app);
    EXPECT_EQ(account_state()["devices"].size(), 0u);
    EXPECT_FALSE(app->online_sync().logout_pending());
}

// A second logout while the first is still queued replaces it: only the newest token is sent.
TEST_F(OnlineSyncTest, AReplacedPendingLogoutSendsOnlyTheNewestToken) {
    write_database(tamrel_data::Database());
    auto app = unlocked_app(database_path_);
    log_in(*app);
    const std::string first_device = app->online_sync().account()->device_id;
    const json other = control("POST", "/_test/device/", {{"email", kEmail}, {"name", "Other"}});

    app->online_sync().request_sync();
    app->online_sync().poll();  // a download runs: the logout waits for it
    app->online_sync().log_out();
    SyncAccount stored;
    stored.server = service().url("http").to_string();
    stored.email = kEmail;
    stored.token.assign(other["token"].get<std::string>());
    ASSERT_TRUE(app->vault().save_sync_account(stored));
    app->online_sync().load_sync_account(std::nullopt);
    ASSERT_TRUE(app->online_sync().account());
    app->online_sync().log_out();

    settle(*app);
    const json devices = account_state()["devices"];
    EXPECT_TRUE(devices.contains(first_device)) << "the replaced logout was not sent";
    EXPECT_FALSE(devices.contains(other["id"].get<std::string>()));
}

TEST_F(OnlineSyncTest, ALoginTheServiceEndedDropsTheAccountWithItsMessage) {
    write_database(tamrel_data::Database());
    auto app = unlocked_app(database_path_);
    log_in(*app);
    next_reply(401, R"({"detail": "This device was signed out.", "code": "signed_out"})");
    sync(*app);
    EXPECT_FALSE(app->online_sync().account());
    EXPECT_FALSE(app->online_sync().logout_pending()) << "the service ended this login itself";
    EXPECT_EQ(app->error_text(),
              "This device was signed out after too many wrong account passwords. Log in again in Menu > Online Sync.");
    EXPECT_FALSE(fs::exists(database_path_ + ".native-sync"));
}

TEST_F(OnlineSyncTest, AnOnlineCopyThatDoesNotOpenIsHeldAndNeverReplacesTheDatabase) {
    write_database(tamrel_data::Database());
    auto app = unlocked_app(database_path_);
    log_in(*app);
    add_entry(*app, "alpha");
    sync(*app);
    const std::string before = testing::read_bytes(database_path_);
    // A copy under this database's salt whose sealed bytes do not open.
    std::string package = testing::package_of(database_path_);
    package[package.size() - 1] ^= 1;
    const std::string reply = R"({"id": "damaged-1", "content": ")" + tamrel_base_64::encode(package) + "\"}";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        app->clear_error();
        next_reply(200, reply);
        sync(*app);
        EXPECT_TRUE(app->online_sync().status_failed());
        EXPECT_EQ(app->online_sync().status(),
                  "The online database is damaged, it was not merged. Replace it in Menu > Online Sync.");
        ASSERT_TRUE(app->online_sync().held_snapshot());
        EXPECT_EQ(app->online_sync().held_snapshot()->id, "damaged-1");
        EXPECT_EQ(app->error_text(),
                  round == 0 ? "The online database cannot be opened, online sync stops until you replace it in Menu > "
                               "Online Sync."
                             : "")
            << "the error box once per copy";
        EXPECT_TRUE(testing::read_bytes(database_path_) == before) << "the database file is untouched";
        EXPECT_EQ(app->vault().entry_names(), std::vector<std::string>{"alpha"});
    }
}

TEST_F(OnlineSyncTest, TheFirstDownloadBringsTheDatabaseToADeviceWithoutOne) {
    write_database(tamrel_data::Database());
    auto first = unlocked_app(database_path_);
    log_in(*first);
    add_entry(*first, "alpha");
    sync(*first);

    auto second = make_app(second_path_);
    ASSERT_EQ(second->route().screen, screen::welcome);
    log_in(*second);
    EXPECT_EQ(second->route().screen, screen::unlock);
    EXPECT_EQ(second->notice_text(), "Your database was downloaded. Unlock it with its passphrase.");
    EXPECT_FALSE(fs::exists(second_path_ + ".native-sync")) << "written once the database is opened";
    second->passphrase_input().assign(testing::kPassphrase);
    second->start_task(App::kUnlockTask);
    second->finish_open_task();
    ASSERT_TRUE(second->vault().is_open());
    EXPECT_EQ(second->vault().entry_names(), std::vector<std::string>{"alpha"});
    EXPECT_TRUE(fs::exists(second_path_ + ".native-sync"));
    settle(*second);
    second->online_sync().poll();
    settle(*second);
    EXPECT_EQ(second->online_sync().status(), "Up to date.");
}

TEST_F(OnlineSyncTest, NothingIsSyncedWhileLockedAndALockDropsARunningJobsResult) {
    write_database(tamrel_data::Database());
    auto app = unlocked_app(database_path_);
    log_in(*app);
    app->online_sync().request_sync();
    app->online_sync().poll();
    ASSERT_EQ(app->online_sync().running_job(), SyncJob::fetch);
    app->lock();
    app->online_sync().poll();
    EXPECT_EQ(app->online_sync().running_job(), SyncJob::none);
    EXPECT_EQ(app->online_sync().status(), "");
    fake_now += 3600 * kSecond;
    app->online_sync().request_sync();
    app->online_sync().poll();
    EXPECT_EQ(app->online_sync().running_job(), SyncJob::none) << "no sync while locked";
}

TEST_F(OnlineSyncTest, ALockedAccountLogsInWithTheCodeAndTheUserDecides) {
    write_database(tamrel_data::Database());
    auto app = unlocked_app(database_path_);
    const json lock = control("POST", "/_test/lock/", {{"email", kEmail}});
    const std::string code = lock["unlock_code"];

    app->online_sync().login_email().assign(kEmail);
    app->online_sync().login_password().assign(kAccountPassword);
    app->online_sync().submit_login();
    settle(*app);
    EXPECT_FALSE(app->online_sync().account());
    EXPECT_TRUE(app->online_sync().unlock_code_shown());
    EXPECT_NE(app->error_text().find("This account is locked after too many wrong passwords"), std::string::npos);

    app->online_sync().unlock_code().assign("abc");
    app->online_sync().submit_login();
    EXPECT_EQ(app->field_errors().at("unlock_code"),
              std::vector<std::string>{"The code of the email has 20 letters and digits."});

    std::string typed = code.substr(0, 4) + "-" + code.substr(4, 4) + " " + code.substr(8);
    for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    app->online_sync().unlock_code().assign(typed);
    app->online_sync().login_password().assign(kAccountPassword);
    app->online_sync().submit_login();
    settle(*app);
    ASSERT_TRUE(app->online_sync().account()) << app->error_text();
    ASSERT_TRUE(app->online_sync().current_lock());
    EXPECT_EQ(account_lock_text(*app->online_sync().current_lock()).rfind("Your account has been locked since ", 0), 0u);

    app->online_sync().start_decide_lock(false);
    settle(*app);
    EXPECT_FALSE(app->online_sync().current_lock());
    ASSERT_TRUE(app->online_sync().new_logins_lock()) << "a kept lock is shown on the account screen";
    EXPECT_EQ(app->notice_text().rfind("The account stays locked until ", 0), 0u);
    EXPECT_TRUE(account_state()["lock"].is_object());
}

// The login form as the user fills it: Enter in the e-mail field moves to the password field,
// Enter there logs in; the account screen follows with its status.
TEST_F(OnlineSyncTest, TheLoginFormLogsInFromTheKeyboard) {
    test::HeadlessUi ui(1.0f, ImVec2(800, 600));
    write_database(tamrel_data::Database());
    auto app = unlocked_app(database_path_);
    const auto draw = [&] { app->draw(); };
    const auto frame = [&] { ui.frame(draw); };
    app->navigate(screen::online_sync, {});
    frame();
    frame();
    test::HeadlessUi::type(kEmail);
    frame();
    ui.press(test::kKeyEnter, draw);
    EXPECT_EQ(app->online_sync().login_email().view(), kEmail);
    for (const auto& [key, errors] : app->field_errors()) {
        EXPECT_TRUE(errors.empty()) << "Enter with an empty password does not submit: " << key;
    }
    test::HeadlessUi::type(kAccountPassword);
    frame();
    ui.press(test::kKeyEnter, draw);
    for (int step = 0; step < 10; ++step) frame();
    ASSERT_TRUE(app->online_sync().account()) << app->error_text();
    EXPECT_TRUE(app->online_sync().login_password().empty()) << "the password field is cleared when the job starts";
    EXPECT_EQ(app->online_sync().status(), "Up to date.");
    app->lock();  // before the user interface goes
}

// The devices of the account: rename this one, sign out the other with the account's
// password (a wrong one first); the signed-out device learns it at its next sync.
TEST_F(OnlineSyncTest, DevicesAreRenamedListedAndSignedOutWithThePassword) {
    write_database(tamrel_data::Database());
    fs::copy_file(database_path_, second_path_);
    auto first = unlocked_app(database_path_);
    auto second = unlocked_app(second_path_);
    log_in(*first);
    log_in(*second);

    first->online_sync().rename_field().assign(" \x01 ");
    first->online_sync().start_rename_device();
    EXPECT_EQ(first->online_sync().rename_error(), "This field is required");
    first->online_sync().rename_field().assign("Desk \xE2\x80\xAE");
    first->online_sync().start_rename_device();
    settle(*first);
    EXPECT_EQ(first->online_sync().account()->device_name, "Desk");
    EXPECT_TRUE(first->online_sync().rename_field().empty());

    first->online_sync().start_list_devices();
    settle(*first);
    ASSERT_TRUE(first->online_sync().devices_loaded());
    ASSERT_EQ(first->online_sync().devices().size(), 2u);
    const std::string other_id = second->online_sync().account()->device_id;

    first->online_sync().sign_out_password().assign("not the password");
    first->online_sync().start_sign_out(other_id);
    EXPECT_TRUE(first->online_sync().sign_out_password().empty()) << "wiped when the job starts";
    settle(*first);
    EXPECT_EQ(first->online_sync().sign_out_error(), "This is not the account's password.");

    first->online_sync().sign_out_password().assign(kAccountPassword);
    first->online_sync().start_sign_out(other_id);
    settle(*first);
    EXPECT_EQ(first->online_sync().sign_out_error(), "");
    EXPECT_EQ(account_state()["devices"].size(), 1u);

    sync(*second);
    EXPECT_FALSE(second->online_sync().account());
    EXPECT_EQ(second->error_text(),
              "This device was signed out after too many wrong account passwords. Log in again in Menu > Online Sync.");
}

// The login a previous client left beside the database is taken over once, for the default
// server only and only with a token that passes the check; its file is then erased.
TEST_F(OnlineSyncTest, APreviousClientsLoginIsTakenOverOnceAndItsFileErased) {
    struct Case {
        const char* name;
        std::string server;
        const char* token;
        bool taken_over;
    };
    const Case cases[] = {
        {"default server", "https://sync.tamrelsafe.com:443/", "Abc-123_xyz", true},
        {"another server", service().url("http").to_string(), "Abc-123_xyz", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_database(tamrel_data::Database());
        fs::remove(database_path_ + ".native-sync");
        const std::string previous = previous_client_db_path(database_path_);
        tamrel_storage::encrypt_and_write_database(
            previous, std::string(R"({"auth_token": ")") + c.token + R"(", "email": "me@example.org", "logged_in": true})",
            testing::test_key());
        AppConfig configuration;
        configuration.database_path = database_path_;
        configuration.run_inline = true;
        configuration.server = c.server;
        App app(platform_, configuration, fake_clock);
        ASSERT_TRUE(app.online_sync().server()) << app.online_sync().server_message();
        app.passphrase_input().assign(testing::kPassphrase);
        app.start_task(App::kUnlockTask);
        app.finish_open_task();
        ASSERT_TRUE(app.vault().is_open());
        ASSERT_EQ(app.online_sync().account().has_value(), c.taken_over);
        EXPECT_EQ(fs::exists(previous), !c.taken_over);
        if (!c.taken_over) {
            EXPECT_EQ(app.notice_text(), "");
            continue;
        }
        EXPECT_EQ(app.online_sync().account()->token.view(), c.token);
        EXPECT_EQ(app.notice_text(), "Online sync continues with the login of the previous TamrelSafe, me@example.org.");
        EXPECT_TRUE(app.vault().sync_account()) << "written beside the database";
        app.lock();
    }
}

TEST_F(OnlineSyncTest, TheServerAddressIsCheckedAtStartUp) {
    struct Case {
        std::string server;
        std::string_view message;
    };
    const Case cases[] = {
        {"http://sync.example.org", kUrlPlainHttpMessage},
        {"ftp://sync.example.org", kUrlSchemeMessage},
        {"https://sync.example.org:99999", kUrlPortMessage},
        {"https://sync.example.org/api", ""},
    };
    for (const Case& c : cases) {
        AppConfig configuration;
        configuration.database_path = database_path_;
        configuration.server = c.server;
        App app(platform_, configuration, fake_clock);
        EXPECT_EQ(app.online_sync().server_message(), c.message) << c.server;
        EXPECT_EQ(app.online_sync().server().has_value(), c.message.empty()) << c.server;
    }
}

// Between syncs the App sleeps until the next one is due: the wait never exceeds the 60 s
// period, and nothing starts before it ends.
TEST_F(OnlineSyncTest, ThePeriodicSyncWaitsSixtySecondsWithoutPolling) {
    write_database(tamrel_data::Database());
    auto app = unlocked_app(database_path_);
    log_in(*app);
    const std::optional<double> wait = app->next_wakeup();
    ASSERT_TRUE(wait);
    EXPECT_LE(*wait, 60.0);
    EXPECT_GT(*wait, 0.0);
    for (int frame = 0; frame < 100; ++frame) app->online_sync().poll();
    EXPECT_EQ(app->online_sync().running_job(), SyncJob::none) << "no sync before the period ends";
    fake_now = app->online_sync().next_sync_time();
    app->online_sync().poll();
    EXPECT_EQ(app->online_sync().running_job(), SyncJob::fetch);
    settle(*app);
}

TEST(AccountLockTexts, EmptyAndUnparsableTimes) {
    EXPECT_EQ(account_lock_text(AccountLock{}),
              "Your account has been locked after too many wrong passwords. Unlock it now, or keep it locked and get a "
              "new code by email?");
    EXPECT_EQ(account_lock_text(AccountLock{"", "soon"}),
              "Your account has been locked after too many wrong passwords. It unlocks by itself at soon. Unlock it "
              "now, or keep it locked and get a new code by email?");
    EXPECT_EQ(account_lock_notice(false, AccountLock{}), "The account stays locked, a new unlock code was emailed.");
    EXPECT_EQ(account_lock_notice(true, AccountLock{"x", "y"}),
              "The account is unlocked: new logins need the password only.");
}

}  // namespace
}  // namespace tamrelsafe
