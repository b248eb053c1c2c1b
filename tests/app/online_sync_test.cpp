// Online sync in the App: two App instances (headless, jobs inline) on two copies of one
// database against the test sync service over plain http on loopback. Each poll takes one
// job's result, as the frames do.
#include "app/online_sync.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include <imgui.h>

#include "../lan/service_member.hpp"
#include "../support/marked_frees.hpp"
#include "../ui/headless_ui.hpp"
#include "drawn_items.hpp"
#include "../vault/system_call_fakes.hpp"
#include "../vault/vault_test_support.hpp"
#include "app/app.hpp"
#include "atomic_file.hpp"
#include "base64.hpp"
#include "container.hpp"
#include "sync/http_exchange.hpp"
#include "sync/sync_calls.hpp"
#include "test_sync_service.hpp"
#include "time_value.hpp"
#include "vault/display_texts.hpp"
#include "vault/lan_log.hpp"
#include "vault/process_record.hpp"
#include "wiped_string.hpp"

namespace tamrelsafe {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TestSyncService;

constexpr const char* kEmail = "a@example.org";
constexpr const char* kAccountPassword = "S3cr3t! account password 1234";
// The server that the program uses when none is set.
constexpr const char* kDefaultServer = "https://sync.tamrelsafe.com:443/";
constexpr std::int64_t kSecond = 1'000'000'000;

// Database content carries the freed-block search's marker: every entry's name and password end
// in it, so that a copy of either freed unwiped anywhere on a sync's way fails the test it happens
// in. The tests name entries by their plain part ("alpha"); the vault holds "alpha entry of ...".
// Both texts are built in place and handed over by move; whoever holds them wipes them.
std::string marked_name(std::string_view plain) {
    std::string name;
    name.reserve(plain.size() + 32);
    name.append(plain).append(" entry of ").append(marked_frees::kMarker);
    return name;
}
std::string marked_password(std::string_view plain) {
    std::string password;
    password.reserve(plain.size() + 32);
    password.append("password of ").append(plain).append(" ").append(marked_frees::kMarker);
    return password;
}
// The entry as the tests store it: its properties wipe themselves, the holder wipes the name.
tamrel_data::DataEntry marked_entry(std::string_view plain) {
    tamrel_data::Properties::Map properties;
    properties.emplace(kPasswordProperty, marked_password(plain));
    return tamrel_data::DataEntry{marked_name(plain), std::move(properties), 0};
}
// Adds the marked entry to a database that its holder wipes.
void add_marked_entry(tamrel_data::Database& database, std::string_view plain) {
    tamrel_data::DataEntry entry = marked_entry(plain);
    const ScopedWipe wipe_entry(entry);
    database.add_entry(entry);
}
// The fields of the marked entry.
EntryFields marked_fields(std::string_view plain) {
    std::string name = marked_name(plain);
    std::string password = marked_password(plain);
    const ScopedWipe wipe_texts(name, password);
    EntryFields fields;
    fields.name.assign(name);
    fields.password.assign(password);
    return fields;
}
// The plain parts of the names, as the tests name the entries.
std::vector<std::string> plain_names(const std::vector<std::string>& names) {
    std::vector<std::string> plain;
    for (const std::string& name : names) plain.push_back(name.substr(0, name.rfind(" entry of ")));
    return plain;
}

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

// Forgets everything the service holds, then holds the one account. The body holds the
// account's password: it is written into one buffer, wiped once sent.
void reset_service() {
    std::string body;
    const ScopedWipe wipe_body(body);
    body.reserve(256);
    body.append(R"({"accounts": [{"email": ")").append(kEmail).append(R"(", "password": ")");
    body.append(kAccountPassword).append(R"("}]})");
    const HttpResponse reset = http_exchange(service().url("http"), "POST", "/_test/reset/", body, "", 1 << 24);
    ASSERT_EQ(reset.status, 204);
}

// The next API request gets this reply, which holds a secret: the control's body is written
// into one buffer, wiped once sent.
void next_secret_reply(int status, std::string_view body) {
    std::string control_body;
    const ScopedWipe wipe_body(control_body);
    control_body.reserve(2 * body.size() + 128);
    control_body.append(R"({"content_type": "application/json", "status": )").append(std::to_string(status));
    control_body.append(R"(, "body": ")");
    for (const char c : body) {
        if (c == '"' || c == '\\') control_body += '\\';
        control_body += c;
    }
    control_body.append("\"}");
    const HttpResponse reply =
        http_exchange(service().url("http"), "POST", "/_test/next-reply/", control_body, "", 1 << 24);
    ASSERT_EQ(reply.status, 204);
}

// The next API request gets this reply.
void next_reply(int status, const std::string& body) {
    control("POST", "/_test/next-reply/", {{"status", status}, {"body", body}, {"content_type", "application/json"}});
}

class OnlineSyncTest : public testing::VaultTest {
protected:
    OnlineSyncTest() {
        reset_service();
        fake_now = 1000 * kSecond;
        second_path_ = (folder_ / "second" / "safe.db").string();
        fs::create_directories(folder_ / "second");
    }

    std::unique_ptr<App> make_app(const std::string& path,
                                  const std::string& server = service().url("http").to_string()) {
        AppConfig configuration;
        configuration.database_path = path;
        configuration.run_inline = true;
        configuration.server = server;
        return std::make_unique<App>(platform_, configuration, fake_clock);
    }
    // Unlocks the App's database with the test passphrase.
    static void unlock(App& app) {
        app.passphrase_input().assign(testing::kPassphrase);
        app.start_task(App::kUnlockTask);
        app.finish_open_task();
        ASSERT_TRUE(app.vault().is_open());
    }
    std::unique_ptr<App> unlocked_app(const std::string& path) {
        auto app = make_app(path);
        unlock(*app);
        return app;
    }
    // The login that a previous client left beside the database, for me@example.org. The text holds
    // the token: it is written into one buffer, which the write wipes.
    void write_previous_client_login(std::string_view token) const {
        std::string text;
        text.reserve(token.size() + 128);
        text.append(R"({"auth_token": ")").append(token);
        text.append(R"(", "email": "me@example.org", "logged_in": true})");
        tamrel_storage::encrypt_and_write_database(previous_client_db_path(database_path_), std::move(text),
                                                   testing::test_key());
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
        app.edit_fields() = marked_fields(name);
        app.save_entry_edit(false);
        ASSERT_EQ(app.route().screen, screen::entry_view) << app.error_text();
    }
    static void sync(App& app) {
        app.online_sync().request_sync();
        app.online_sync().poll();
        settle(app);
    }
    static std::vector<std::string> entry_names(App& app) { return plain_names(app.vault().entry_names()); }
    static std::vector<std::string> log_ids(App& app) {
        std::vector<std::string> ids;
        for (const tamrel_data::LogLine& line : app.vault().log()) ids.push_back(line.id);
        return ids;
    }
    static json account_state() { return control("GET", "/_test/state/")["accounts"][kEmail]; }
    // How many records of the event the database's local network event log file holds.
    static std::size_t logged_events(App& app, const std::string& event) {
        const std::optional<LanLogLocation> log = app.vault().lan_log_location();
        if (!log) return 0;
        const std::vector<lan::LogItem> items = lan::read_log_file(log->path, log->key.view(), {});
        return static_cast<std::size_t>(
            std::count_if(items.begin(), items.end(), [&](const lan::LogItem& item) { return item.event == event; }));
    }

    // A device on an empty database, logged in.
    std::unique_ptr<App> logged_in_app() {
        write_database(tamrel_data::Database());
        auto app = unlocked_app(database_path_);
        log_in(*app);
        return app;
    }
    // Two devices on copies of one empty database, both logged in.
    std::pair<std::unique_ptr<App>, std::unique_ptr<App>> two_logged_in_devices() {
        write_database(tamrel_data::Database());
        fs::copy_file(database_path_, second_path_);
        auto first = unlocked_app(database_path_);
        auto second = unlocked_app(second_path_);
        log_in(*first);
        log_in(*second);
        return {std::move(first), std::move(second)};
    }
    // The first device replaces the passphrase (by "Laptop"); the second, which still has the
    // old one, then uploads its new entry "beta" under it.
    static void replace_passphrase_then_upload_under_old(App& first, App& second) {
        KeyReplacement replacement;
        replacement.by = "Laptop";
        ASSERT_EQ(first.vault().install_new_key(testing::new_key(), replacement), KeyResult::installed);
        add_entry(second, "beta");
        sync(second);
    }
    // The first device, logged in, with the entry "alpha" uploaded.
    std::unique_ptr<App> first_device_with_alpha() {
        auto first = logged_in_app();
        add_entry(*first, "alpha");
        sync(*first);
        return first;
    }
    // Another device of the account uploads the package over the newest online copy.
    static std::string upload_as_other_device(const std::string& package, const std::string& last_id) {
        const json other = control("POST", "/_test/device/", {{"email", kEmail}, {"name", "Other"}});
        const SnapshotUpload reply = online_upload_snapshot(
            service().url("http"), SecretString(other["token"].get<std::string>()), package, last_id);
        EXPECT_EQ(reply.error, SyncError::ok) << reply.message;
        return reply.id;
    }
    // The package of a database of one entry under the new passphrase (vault_test_support.hpp).
    std::string package_under_new_passphrase(const char* entry) const {
        const std::string path = (folder_ / "other.db").string();
        tamrel_data::Database database;
        const ScopedWipe wipe_database(database);
        add_marked_entry(database, entry);
        database.save(tamrel_storage::WriteTarget(path), testing::new_key());
        return testing::package_of(path);
    }

    QuietPlatform platform_;
    std::string second_path_;
};

// An App drawn headless and clicked by the labels of its items; every frame polls its jobs.
class DrawnApp {
public:
    explicit DrawnApp(App& app) : app_(app) {}
    ~DrawnApp() { app_.lock(); }  // before the user interface goes

    void frames(int count = 1) {
        for (int frame = 0; frame < count; ++frame) {
            testing::collect_drawn_items();
            ImGui::NewFrame();
            app_.draw();
            ImGui::Render();
        }
    }
    [[nodiscard]] int count(std::string_view label) const {
        return static_cast<int>(std::count_if(testing::drawn_items.begin(), testing::drawn_items.end(),
                                              [&](const testing::DrawnItem& item) { return item.label == label; }));
    }
    // Hovers the item for a frame, presses and releases the button a frame each, then draws
    // the frames that show the outcome.
    void click(const char* label, int occurrence = 0) {
        const std::optional<ImVec2> centre = testing::drawn_item_centre(label, occurrence);
        ASSERT_TRUE(centre.has_value()) << label << " is not on the screen";
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = *centre;
        frames();
        io.MouseDown[0] = true;
        frames();
        io.MouseDown[0] = false;
        frames(3);
    }
    void type_and_enter(std::string_view text) {
        test::HeadlessUi::type(text);
        frames();
        ImGui::GetIO().KeysDown[test::kKeyEnter] = true;
        frames();
        ImGui::GetIO().KeysDown[test::kKeyEnter] = false;
        frames(3);
    }

private:
    App& app_;
    test::HeadlessUi ui_{1.0f, ImVec2(800, 1600)};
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
    EXPECT_EQ(entry_names(*first), (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_EQ(log_ids(*first), log_ids(*second));
    EXPECT_EQ(first->online_sync().account()->last_snapshot_id, second->online_sync().account()->last_snapshot_id);

    // The account lives in the database's own encrypted state file: after a lock and unlock it
    // is back, and nothing on disk holds the token or the password in clear.
    std::string token(first->online_sync().account()->token.view());
    const ScopedWipe wipe_token(token);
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

// A sync with nothing to do knows the online copy as this database's last save; a change that
// reaches the database while that copy comes (here straight through the vault, which asks for
// no sync) is downloaded against again and uploaded.
TEST_F(OnlineSyncTest, AChangeWhileTheOwnCopyComesIsStillUploaded) {
    auto app = first_device_with_alpha();
    const std::size_t uploads = account_state()["snapshots"].size();
    sync(*app);
    EXPECT_EQ(app->online_sync().status(), "Up to date.");
    EXPECT_EQ(account_state()["snapshots"].size(), uploads) << "nothing to do";

    app->online_sync().request_sync();
    app->online_sync().poll();  // the download runs; its result is taken at the next poll
    ASSERT_EQ(app->online_sync().running_job(), SyncJob::fetch);
    ASSERT_EQ(app->vault().add_entry(marked_fields("beta")), VaultEditResult::done);
    settle(*app);
    EXPECT_EQ(app->online_sync().status(), "Up to date.");
    const json snapshots = account_state()["snapshots"];
    ASSERT_EQ(snapshots.size(), uploads + 1);
    std::string text;
    const ScopedWipe wipe_text(text);
    ASSERT_TRUE(tamrel_storage::open_container(tamrel_storage::kPackageMagic,
                                               tamrel_base_64::decode(snapshots.back()["content"].get<std::string>()),
                                               testing::test_key(), text));
    EXPECT_NE(text.find("\"beta entry of "), std::string::npos);
}

TEST_F(OnlineSyncTest, ConflictsAreRetriedThreeTimesThenReported) {
    auto app = logged_in_app();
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
    auto app = logged_in_app();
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
    auto app = logged_in_app();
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
    auto app = logged_in_app();
    next_reply(401, R"({"detail": "This device was signed out.", "code": "signed_out"})");
    sync(*app);
    EXPECT_FALSE(app->online_sync().account());
    EXPECT_FALSE(app->online_sync().logout_pending()) << "the service ended this login itself";
    EXPECT_EQ(app->error_text(),
              "This device was signed out after too many wrong account passwords. Log in again in Menu > Online Sync.");
    EXPECT_FALSE(fs::exists(database_path_ + ".native-sync"));
}

TEST_F(OnlineSyncTest, AnOnlineCopyThatDoesNotOpenIsHeldAndNeverReplacesTheDatabase) {
    auto app = logged_in_app();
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
        EXPECT_EQ(entry_names(*app), std::vector<std::string>{"alpha"});
    }
}

TEST_F(OnlineSyncTest, TheFirstDownloadBringsTheDatabaseToADeviceWithoutOne) {
    auto first = first_device_with_alpha();
    auto second = make_app(second_path_);
    ASSERT_EQ(second->route().screen, screen::welcome);
    log_in(*second);
    EXPECT_EQ(second->route().screen, screen::unlock);
    EXPECT_EQ(second->notice_text(), "Your database was downloaded. Unlock it with its passphrase.");
    EXPECT_FALSE(fs::exists(second_path_ + ".native-sync")) << "written once the database is opened";
    ASSERT_NO_FATAL_FAILURE(unlock(*second));
    EXPECT_EQ(entry_names(*second), std::vector<std::string>{"alpha"});
    EXPECT_TRUE(fs::exists(second_path_ + ".native-sync"));
    settle(*second);
    second->online_sync().poll();
    settle(*second);
    EXPECT_EQ(second->online_sync().status(), "Up to date.");
}

TEST_F(OnlineSyncTest, NothingIsSyncedWhileLockedAndALockDropsARunningJobsResult) {
    auto app = logged_in_app();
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
    EXPECT_EQ(account_lock_text(*app->online_sync().current_lock()).rfind("Your account has been locked since ", 0),
              0u);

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

// A new name for this device is cleaned and checked before it goes to the service.
TEST_F(OnlineSyncTest, ARenameChecksTheNameBeforeTheService) {
    auto app = logged_in_app();
    struct Case {
        std::string typed;
        std::string error;
        std::string stored;
    };
    const Case cases[] = {
        {" \x01 ", "This field is required", ""},
        {std::string(101, 'x'), "The name is too long.", ""},
        {"Desk \xE2\x80\xAE", "", "Desk"},
        {"  " + std::string(100, 'y') + "  ", "", std::string(100, 'y')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        app->online_sync().open_rename_form();
        app->online_sync().rename_field().assign(c.typed);
        app->online_sync().start_rename_device();
        settle(*app);
        EXPECT_EQ(app->online_sync().rename_error(), c.error);
        EXPECT_EQ(app->online_sync().rename_form_open(), !c.error.empty());
        if (!c.stored.empty()) {
            EXPECT_EQ(app->online_sync().account()->device_name, c.stored);
        }
    }
    EXPECT_EQ(app->vault().sync_account()->device_name, std::string(100, 'y')) << "saved";
}

// The login a previous client left beside the database is taken over once, for the default
// server only and only with a token that passes the check; its file is erased once the login is
// written beside the database. A login that cannot be written at once is shown as every other
// account write is, and written, with the old file erased, at the lock.
TEST_F(OnlineSyncTest, APreviousClientsLoginIsTakenOverOnceAndItsFileErased) {
    struct Case {
        const char* name;
        std::string server;
        const char* token;
        bool taken_over;
        bool read_only_at_unlock;
    };
    const Case cases[] = {
        {"default server", kDefaultServer, "Abc-123_xyz", true, false},
        {"another server", service().url("http").to_string(), "Abc-123_xyz", false, false},
        {"default server, the folder read-only at the unlock", kDefaultServer, "Abc-123_xyz", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_database(tamrel_data::Database());
        fs::remove(database_path_ + ".native-sync");
        const std::string previous = previous_client_db_path(database_path_);
        write_previous_client_login(c.token);
        auto app = make_app(database_path_, c.server);
        ASSERT_TRUE(app->online_sync().server()) << app->online_sync().server_message();
        if (c.read_only_at_unlock) fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
        {
            std::optional<testing::PermissionsBindThisThread> bound;
            if (c.read_only_at_unlock) bound.emplace();
            ASSERT_NO_FATAL_FAILURE(unlock(*app));
        }
        fs::permissions(folder_, fs::perms::owner_all);
        ASSERT_EQ(app->online_sync().account().has_value(), c.taken_over);
        EXPECT_EQ(fs::exists(previous), !c.taken_over || c.read_only_at_unlock);
        if (!c.taken_over) {
            EXPECT_EQ(app->notice_text(), "");
            continue;
        }
        EXPECT_EQ(app->online_sync().account()->token.view(), c.token);
        EXPECT_EQ(app->notice_text(),
                  "Online sync continues with the login of the previous TamrelSafe, me@example.org.");
        EXPECT_EQ(app->online_sync().status(), c.read_only_at_unlock ? "Could not store the sync account." : "");
        EXPECT_EQ(app->online_sync().status_failed(), c.read_only_at_unlock);
        EXPECT_EQ(app->vault().sync_account().has_value(), !c.read_only_at_unlock) << "written beside the database";
        app->lock();
        EXPECT_TRUE(fs::exists(database_path_ + ".native-sync")) << "written at the lock at the latest";
        EXPECT_FALSE(fs::exists(previous)) << "erased once the login is written";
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
    auto app = logged_in_app();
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

// The devices section as the user works it: the other devices listed (a website session
// without "Lost..."), this device renamed, another signed out after a wrong password, and a
// pending sign-out of a device the service does not know.
TEST_F(OnlineSyncTest, TheDevicesScreenRenamesAndSignsOutDevices) {
    auto [first, second] = two_logged_in_devices();
    control("POST", "/_test/device/", {{"email", kEmail}, {"name", "Browser"}, {"kind", "website"}});
    const std::string unknown_id = "00000000-0000-4000-8000-000000000001";
    SyncAccount stored = *first->vault().sync_account();
    stored.pending_sign_outs = {unknown_id};
    ASSERT_TRUE(first->vault().save_sync_account(stored));
    first->lock();
    first = unlocked_app(database_path_);
    settle(*first);

    DrawnApp screen(*first);
    first->navigate(screen::online_sync, {});
    screen.frames(4);  // the section reads the list once it shows
    ASSERT_TRUE(first->online_sync().devices_loaded());
    EXPECT_EQ(first->online_sync().devices().size(), 3u);
    EXPECT_EQ(screen.count("Sign out"), 2) << "the other program and the website session";
    EXPECT_EQ(screen.count("Lost..."), 1) << "not offered for the website session";
    EXPECT_EQ(screen.count("Sign out now"), 1) << "the pending sign-out";

    screen.click("Rename this device");
    ASSERT_EQ(screen.count("##device_name"), 1);
    screen.type_and_enter("Desk");  // the whole name is selected when the field takes the focus
    EXPECT_FALSE(first->online_sync().rename_form_open());
    EXPECT_EQ(first->online_sync().account()->device_name, "Desk");

    screen.click("Sign out");  // the other program's device, listed first
    screen.click("##sign_out_password");
    screen.type_and_enter("not the password");
    EXPECT_EQ(first->online_sync().sign_out_error(), "This is not the account's password.");
    EXPECT_TRUE(first->online_sync().sign_out_password().empty()) << "wiped when the job started";
    screen.click("##sign_out_password");  // a started job ends the editing
    test::HeadlessUi::type(kAccountPassword);
    screen.frames();
    screen.click("Sign out");  // the form's button comes before the website's link
    screen.frames(3);
    EXPECT_EQ(screen.count("##sign_out_password"), 0) << "the form closes";
    EXPECT_EQ(account_state()["devices"].size(), 2u);
    EXPECT_EQ(first->online_sync().devices().size(), 2u) << "the list is read again";

    screen.click("Sign out now");
    screen.click("##sign_out_password");
    screen.type_and_enter(kAccountPassword);
    EXPECT_EQ(first->online_sync().devices_notice(),
              "The device " + unknown_id +
                  " is not a device of the account, it may have been signed out already. The list below shows the "
                  "devices that are.");
    EXPECT_TRUE(first->online_sync().account()->pending_sign_outs.empty());
    EXPECT_TRUE(first->vault().sync_account()->pending_sign_outs.empty()) << "saved";
    EXPECT_EQ(screen.count("Sign out now"), 0);

    sync(*second);
    EXPECT_FALSE(second->online_sync().account()) << "the signed-out device learns it at its next sync";
}

// An online copy under another passphrase: a wrong passphrase is refused under the field; the
// copy is replaced and kept on this device; the kept copy is merged with its passphrase, which
// the database takes, and the merge is uploaded.
TEST_F(OnlineSyncTest, AHeldCopyIsReplacedKeptAndMergedWithItsPassphrase) {
    auto app = logged_in_app();
    add_entry(*app, "alpha");
    sync(*app);
    const std::string other_copy = upload_as_other_device(package_under_new_passphrase("from the other"),
                                                          app->online_sync().account()->last_snapshot_id);

    sync(*app);
    ASSERT_TRUE(app->online_sync().held_snapshot());
    EXPECT_FALSE(app->online_sync().pending_snapshot_uses_vault_salt());
    EXPECT_EQ(app->online_sync().status(), "The online database uses another passphrase.");
    EXPECT_EQ(app->error_text(),
              "The online database uses another passphrase, enter it in Menu > Online Sync to synchronize.");
    EXPECT_NE(snapshot_origin_text(*app->online_sync().held_snapshot()).find(" from the device \"Other\"."),
              std::string::npos);

    DrawnApp screen(*app);
    app->navigate(screen::online_sync, {});
    screen.frames(3);
    screen.click("Unlock");
    EXPECT_EQ(app->field_errors().at(kPackagePassphraseField), std::vector<std::string>{"This field is required"});
    screen.click("##package_passphrase");
    screen.type_and_enter("not it");
    EXPECT_EQ(app->field_errors().at(kPackagePassphraseField),
              std::vector<std::string>{"This passphrase does not unlock the online database."});
    EXPECT_TRUE(app->online_sync().package_passphrase().empty());

    screen.click("Replace the online copy...");
    screen.click("Cancel##replace_online");
    EXPECT_FALSE(app->online_sync().replace_confirmation_open());
    screen.click("Replace the online copy...");
    screen.click("Replace the online copy");
    screen.frames(3);
    EXPECT_FALSE(app->online_sync().held_snapshot());
    EXPECT_EQ(app->online_sync().status(), "Up to date.");
    json snapshots = account_state()["snapshots"];
    ASSERT_EQ(snapshots.size(), 4u) << "uploaded over exactly the replaced copy";
    EXPECT_EQ(snapshots[2]["id"], other_copy);
    ASSERT_EQ(app->vault().kept_copies().size(), 1u);
    EXPECT_EQ(app->vault().kept_copy_package(app->vault().kept_copies()[0].name),
              tamrel_base_64::decode(snapshots[2]["content"].get<std::string>()));

    screen.click("Enter its passphrase");
    screen.type_and_enter("not it either");
    EXPECT_EQ(app->online_sync().kept_copy_error(), "This passphrase does not unlock the kept copy.");
    screen.click("##kept_passphrase");
    test::HeadlessUi::type("a new passphrase");
    screen.frames();
    screen.click("Merge");
    screen.frames(4);
    EXPECT_EQ(app->online_sync().kept_copy_error(), "");
    EXPECT_TRUE(app->vault().kept_copies().empty()) << "a merged copy's file is deleted";
    EXPECT_EQ(entry_names(*app), (std::vector<std::string>{"alpha", "from the other"}));
    EXPECT_EQ(app->vault().current_salt(), testing::new_key().salt) << "the database takes the copy's passphrase";
    EXPECT_EQ(app->online_sync().status(), "Up to date.");
    snapshots = account_state()["snapshots"];
    EXPECT_EQ(snapshots.size(), 5u) << "the merge is uploaded";
}

// A copy that this database's passphrase cannot open offers only replacing; the kept copy can
// be deleted after a question; a replace that cannot keep the copy replaces nothing.
TEST_F(OnlineSyncTest, ADamagedCopyIsOnlyReplacedAndItsKeptCopyDeletedAfterAQuestion) {
    auto app = logged_in_app();
    std::string package = testing::package_of(database_path_);
    package[package.size() - 1] ^= 1;
    upload_as_other_device(package, app->online_sync().account()->last_snapshot_id);
    sync(*app);
    ASSERT_TRUE(app->online_sync().held_snapshot());
    EXPECT_TRUE(app->online_sync().pending_snapshot_uses_vault_salt());

    DrawnApp screen(*app);
    app->navigate(screen::online_sync, {});
    screen.frames(3);
    EXPECT_EQ(screen.count("##package_passphrase"), 0) << "no passphrase opens it";

    // The copy is never replaced without a local copy of it.
    fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
    {
        testing::PermissionsBindThisThread bound;
        screen.click("Replace the online copy...");
        screen.click("Replace the online copy");
    }
    fs::permissions(folder_, fs::perms::owner_all);
    EXPECT_EQ(app->online_sync().status(), "Could not keep the online copy on this device, it was not replaced.");
    EXPECT_TRUE(app->online_sync().held_snapshot());
    EXPECT_EQ(account_state()["snapshots"].size(), 2u);

    screen.click("Replace the online copy");
    screen.frames(3);
    EXPECT_FALSE(app->online_sync().held_snapshot());
    EXPECT_EQ(account_state()["snapshots"].size(), 3u);
    ASSERT_EQ(app->vault().kept_copies().size(), 1u);
    screen.click("Delete");
    screen.click("Cancel##kept_delete");
    EXPECT_EQ(app->vault().kept_copies().size(), 1u) << "Cancel keeps the file";
    screen.click("Delete");
    screen.click("Delete");
    EXPECT_TRUE(app->vault().kept_copies().empty());
    EXPECT_EQ(screen.count("Enter its passphrase"), 0) << "no section without kept copies";
}

// What the merge of a downloaded copy gives, as the status shows it; none of these uploads or
// replaces the database with the copy.
TEST_F(OnlineSyncTest, EveryRefusedMergeIsReportedAndNothingIsUploaded) {
    struct Case {
        const char* name;
        std::function<void(tamrel_data::Database& theirs)> shape;  // done to the online copy's database
        std::function<void(const std::string& path)> before;       // done before the sync
        std::string status;
        bool error_box;
    };
    const auto as_it_is = [](tamrel_data::Database&) {};
    const auto no_change = [](const std::string&) {};
    const Case cases[] = {
        {"times ahead", [](tamrel_data::Database& theirs) { theirs.log[0].time = time_now() + 3600LL * 1000000; },
         no_change, kWrongTimesSyncStatus, false},
        // An entry without its log line needs a new line, which a clock before 2021 cannot date.
        {"clock before 2021",
         [](tamrel_data::Database& theirs) {
             theirs.entries.emplace("undated", tamrel_data::DataEntry{"undated", {{"password", "q"}}, 0});
         },
         [](const std::string&) { testing::set_clock_before_2021(); },
         "The clock of this device is before 2021: set its date and time first.", false},
        {"file under another passphrase", as_it_is,
         [](const std::string& path) {
             tamrel_data::Database database;
             database.save(tamrel_storage::WriteTarget(path), testing::new_key());
         },
         "The database file was re-encrypted by another TamrelSafe app.", true},
        {"file unreadable", as_it_is, [](const std::string& path) { testing::write_bytes(path, "not a database"); },
         "Could not read the database file.", false},
        {"folder read-only", as_it_is,
         [](const std::string& path) {
             fs::permissions(fs::path(path).parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
         },
         "Could not save the merged database.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_service();
        auto app = logged_in_app();
        const std::string other_path = (folder_ / "other.db").string();
        tamrel_data::Database theirs;
        const ScopedWipe wipe_theirs(theirs);
        add_marked_entry(theirs, "theirs");
        c.shape(theirs);
        theirs.save(tamrel_storage::WriteTarget(other_path), testing::test_key());
        upload_as_other_device(testing::package_of(other_path), app->online_sync().account()->last_snapshot_id);

        c.before(database_path_);
        const std::string file_before = testing::read_bytes(database_path_);
        {
            testing::PermissionsBindThisThread bound;
            sync(*app);
        }
        fs::permissions(folder_, fs::perms::owner_all);
        testing::wall_clock_offset_seconds = 0;
        EXPECT_EQ(app->online_sync().status(), c.status);
        EXPECT_TRUE(app->online_sync().status_failed());
        EXPECT_EQ(!app->error_text().empty(), c.error_box) << app->error_text();
        EXPECT_TRUE(testing::read_bytes(database_path_) == file_before) << "the database file is untouched";
        EXPECT_TRUE(app->vault().entry_names().empty()) << "the online copy's entry did not arrive";
        EXPECT_EQ(account_state()["snapshots"].size(), 2u) << "nothing uploaded";
        app->lock();
    }
}

// A passphrase replaced on one device: the other device's later copy under the old passphrase
// is kept on the first device before the upload replaces it, and reported once; the other
// device then meets the new passphrase, whose merge stops while the review file is full and
// goes through once there is room, holding its own lines for review. Nothing is lost.
TEST_F(OnlineSyncTest, APassphraseReplacedOnOneDeviceLosesNothingOnEither) {
    auto [first, second] = two_logged_in_devices();
    ASSERT_NO_FATAL_FAILURE(replace_passphrase_then_upload_under_old(*first, *second));
    const std::string old_copy =
        tamrel_base_64::decode(account_state()["snapshots"].back()["content"].get<std::string>());

    sync(*first);
    const auto retired = first->vault().retired_key(testing::test_key().salt);
    ASSERT_TRUE(retired);
    EXPECT_EQ(first->error_text(), "The online database used a passphrase that was replaced on " +
                                       format_local_date(retired->retired_at) +
                                       " by Laptop. It is replaced with this database.");
    EXPECT_EQ(first->online_sync().status(), "Up to date.");
    ASSERT_EQ(first->vault().kept_copies().size(), 1u);
    EXPECT_TRUE(first->vault().kept_copy_package(first->vault().kept_copies()[0].name) == old_copy);
    std::string kept_text;
    const ScopedWipe wipe_kept_text(kept_text);
    ASSERT_TRUE(
        tamrel_storage::open_container(tamrel_storage::kPackageMagic, old_copy, testing::test_key(), kept_text));
    EXPECT_NE(kept_text.find("\"beta entry of "), std::string::npos) << "the other device's entry is in the kept copy";
    const json snapshots = account_state()["snapshots"];
    EXPECT_EQ(tamrel_storage::package_salt(tamrel_base_64::decode(snapshots.back()["content"].get<std::string>())),
              testing::new_key().salt);
    first->clear_error();
    sync(*first);
    EXPECT_EQ(first->error_text(), "") << "reported once";
    EXPECT_EQ(first->vault().kept_copies().size(), 1u) << "kept once";

    // The other device, with one more change of its own, meets the new passphrase.
    add_entry(*second, "gamma");
    sync(*second);
    ASSERT_TRUE(second->online_sync().held_snapshot());
    testing::fill_review(second->vault());
    const std::string file_before = testing::read_bytes(second_path_);
    const std::size_t uploads = account_state()["snapshots"].size();
    DrawnApp screen(*second);
    second->navigate(screen::online_sync, {});
    screen.frames(3);
    screen.click("##package_passphrase");
    screen.type_and_enter("a new passphrase");
    EXPECT_EQ(second->online_sync().status(), kReviewFullMessage);
    EXPECT_TRUE(second->online_sync().status_failed());
    EXPECT_TRUE(second->online_sync().held_snapshot()) << "the copy waits";
    EXPECT_EQ(second->vault().current_salt(), testing::test_key().salt);
    EXPECT_TRUE(testing::read_bytes(second_path_) == file_before);
    EXPECT_EQ(entry_names(*second), (std::vector<std::string>{"beta", "gamma"}));
    EXPECT_EQ(account_state()["snapshots"].size(), uploads) << "nothing uploaded";

    ASSERT_EQ(second->vault().discard_held(""), VaultEditResult::done);
    screen.click("##package_passphrase");
    screen.type_and_enter("a new passphrase");
    EXPECT_EQ(second->online_sync().status(), "Up to date.");
    EXPECT_FALSE(second->online_sync().held_snapshot());
    EXPECT_EQ(second->vault().current_salt(), testing::new_key().salt);
    std::vector<std::string> held;
    for (const HeldChange& change : second->vault().held_changes()) held.push_back(change.title);
    EXPECT_EQ(plain_names(held), (std::vector<std::string>{"beta", "gamma"})) << "its own changes wait for review";
    wipe(held);
}

// A copy under a replaced passphrase that cannot be kept on this device is not replaced, and
// nothing claims it was: no error box, no incident, at every sync, until the keep succeeds;
// then it is said and recorded once.
TEST_F(OnlineSyncTest, ACopyUnderAReplacedPassphraseIsReportedOnlyOnceItIsKept) {
    auto [first, second] = two_logged_in_devices();
    ASSERT_NO_FATAL_FAILURE(replace_passphrase_then_upload_under_old(*first, *second));
    const std::size_t uploads = account_state()["snapshots"].size();

    testing::failing_rename_prefix = database_path_ + ".online-copy-";  // as a full disk
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("sync " + std::to_string(round));
        sync(*first);
        EXPECT_EQ(first->error_text(), "") << "nothing was replaced";
        EXPECT_EQ(first->online_sync().status(),
                  "Could not keep the online database on this device, it was not replaced.");
        EXPECT_EQ(account_state()["snapshots"].size(), uploads);
        EXPECT_EQ(logged_events(*first, "online_retired_key"), 0u);
    }
    testing::failing_rename_prefix.clear();

    sync(*first);
    EXPECT_NE(first->error_text().find(". It is replaced with this database."), std::string::npos);
    EXPECT_EQ(first->online_sync().status(), "Up to date.");
    EXPECT_EQ(first->vault().kept_copies().size(), 1u);
    EXPECT_EQ(logged_events(*first, "online_retired_key"), 1u);
    first->clear_error();
    sync(*first);
    EXPECT_EQ(first->error_text(), "");
    EXPECT_EQ(logged_events(*first, "online_retired_key"), 1u) << "recorded once";
}

// While the local network service runs, the incidents of online sync that the user is told of
// reach its event and alert lists at once; without it they go into the log file.
TEST_F(OnlineSyncTest, IncidentsReachTheRunningLocalNetworkService) {
    auto [first, second] = two_logged_in_devices();
    const std::uint16_t port = lan::testing::free_udp_port();
    first->local_network().adjust_config = [port](lan::LanServiceConfig& config) {
        config.device_name = "Desk";
        config.allow_loopback = true;
        config.discovery_port = port;
        config.beacon_targets = {{"127.0.0.1", port}};
    };
    first->local_network().start();
    ASSERT_TRUE(first->lan_running()) << first->error_text();
    const std::string server = first->online_sync().account()->server;
    const auto alerted = [&](const std::string& event) {
        const std::optional<lan::LanService::View> view = first->local_network().view();
        if (!view) return false;
        return std::any_of(view->alerts.begin(), view->alerts.end(), [&](const lan::LogItem& item) {
            return item.event == event && item.peer == server && item.incident;
        });
    };

    // A copy made under a replaced passphrase is replaced.
    ASSERT_NO_FATAL_FAILURE(replace_passphrase_then_upload_under_old(*first, *second));
    sync(*first);
    ASSERT_EQ(first->vault().kept_copies().size(), 1u);
    EXPECT_TRUE(alerted("online_retired_key"));

    // A damaged copy is replaced by the user.
    std::string package = testing::package_of(database_path_);
    package[package.size() - 1] ^= 1;
    upload_as_other_device(package, first->online_sync().account()->last_snapshot_id);
    sync(*first);
    ASSERT_TRUE(first->online_sync().held_snapshot());
    first->online_sync().replace_online_copy();
    settle(*first);
    EXPECT_FALSE(first->online_sync().held_snapshot());
    EXPECT_TRUE(alerted("online_copy_replaced"));

    first->local_network().stop();  // writes what the service holds
    EXPECT_EQ(logged_events(*first, "online_retired_key"), 1u);
    EXPECT_EQ(logged_events(*first, "online_copy_replaced"), 1u);
}

// An account that cannot be written beside the database lives only in memory: the status says
// so however the sync ends, and it is written at the next sync or at the lock, so that a lock
// never loses a login whose token the service still honours.
TEST_F(OnlineSyncTest, AnAccountThatCouldNotBeStoredIsShownAndWrittenLater) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<App>()> prepare;           // a device, before its folder is read-only
        std::function<void(std::unique_ptr<App>& app)> meanwhile;  // what runs while it is
    };
    const Case cases[] = {
        {"a login",
         [this] {
             write_database(tamrel_data::Database());
             return unlocked_app(database_path_);
         },
         [](std::unique_ptr<App>& app) { log_in(*app); }},
        {"an upload",
         [this] {
             auto app = logged_in_app();
             add_entry(*app, "alpha");
             return app;
         },
         [](std::unique_ptr<App>& app) { sync(*app); }},
        {"a download that brings nothing new", [this] { return logged_in_app(); },
         [](std::unique_ptr<App>& app) { sync(*app); }},
        {"an unlock after the first download",
         [this] {
             first_device_with_alpha()->lock();
             auto app = make_app(second_path_);
             log_in(*app);
             return app;
         },
         [](std::unique_ptr<App>& app) {
             ASSERT_NO_FATAL_FAILURE(unlock(*app));
             settle(*app);
             app->online_sync().poll();
             settle(*app);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_service();
        fs::remove(database_path_ + ".native-sync");
        fs::remove_all(folder_ / "second");
        fs::create_directories(folder_ / "second");
        std::unique_ptr<App> app = c.prepare();
        const fs::path folder = fs::path(app->vault().database_path()).parent_path();
        fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
        {
            testing::PermissionsBindThisThread bound;
            c.meanwhile(app);
        }
        fs::permissions(folder, fs::perms::owner_all);
        ASSERT_TRUE(app->online_sync().account());
        EXPECT_EQ(app->online_sync().status(), "Could not store the sync account.");
        EXPECT_TRUE(app->online_sync().status_failed());

        const std::string last_id = account_state()["snapshots"].back()["id"];
        app->lock();
        ASSERT_NO_FATAL_FAILURE(unlock(*app));
        ASSERT_TRUE(app->online_sync().account()) << "written at the lock";
        EXPECT_EQ(app->online_sync().account()->last_snapshot_id, last_id);
        app->lock();
    }

    // The next sync writes it before anything else, also when the service fails.
    reset_service();
    fs::remove(database_path_ + ".native-sync");
    auto app = logged_in_app();
    add_entry(*app, "alpha");
    fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
    {
        testing::PermissionsBindThisThread bound;
        sync(*app);
    }
    fs::permissions(folder_, fs::perms::owner_all);
    ASSERT_EQ(app->online_sync().status(), "Could not store the sync account.");
    next_reply(503, R"({"detail": "Down for maintenance."})");
    sync(*app);
    EXPECT_EQ(app->online_sync().status(), "The sync service failed.");
    ASSERT_TRUE(app->vault().sync_account());
    EXPECT_EQ(app->vault().sync_account()->last_snapshot_id, account_state()["snapshots"].back()["id"]);
}

// The notice about changes of wrong times is the last thing an unlock sets: the screen of a
// resumed passphrase change and the notice of a previous client's login do not hide it.
TEST_F(OnlineSyncTest, TheWrongTimesNoticeOutlastsWhatAnUnlockStarts) {
    struct Case {
        const char* name;
        std::string server;
        std::function<void()> prepare;
        Screen shown;
    };
    const Case cases[] = {
        {"a resumed passphrase change", service().url("http").to_string(),
         [this] {
             auto app = unlocked_app(database_path_);
             ProcessRecord record;
             record.kind = kProcessKindChangePassphrase;
             ASSERT_TRUE(app->vault().save_process(record));
             app->lock();
         },
         screen::passphrase_process},
        {"a previous client's login", kDefaultServer, [this] { write_previous_client_login("Abc-123_xyz"); },
         screen::entry_list},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tamrel_data::Database database;
        const ScopedWipe wipe_database(database);
        add_marked_entry(database, "ahead");
        database.log[0].time = time_now() + 3600LL * 1000000;
        write_database(database);
        fs::remove(database_path_ + ".process");
        c.prepare();
        auto app = make_app(database_path_, c.server);
        ASSERT_NO_FATAL_FAILURE(unlock(*app));
        EXPECT_EQ(app->route().screen, c.shown);
        EXPECT_EQ(app->notice_text(),
                  "Some changes of this database have times this device rejects: it synchronizes nothing until they "
                  "are dated, see Menu > Changes of Wrong Times.");
        app->lock();
    }
}

// The first login and download of a device without a database wait in a box with Cancel over
// a screen drawn disabled; Cancel says which was cancelled, and the late reply changes nothing.
TEST_F(OnlineSyncTest, TheFirstLoginAndDownloadWaitOverADisabledScreen) {
    struct Case {
        const char* name;
        const char* stalled_method;
        const char* stalled_path;
        SyncJob job;
        const char* cancelled;
        bool account;
    };
    const Case cases[] = {
        {"login", "POST", "/auth/token/login/", SyncJob::login, "Logging in was cancelled.", false},
        {"download", "GET", "/snapshot/", SyncJob::fetch, "The download was cancelled.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_service();
        control("POST", "/_test/stall/", {{"method", c.stalled_method}, {"path", c.stalled_path}});
        AppConfig configuration;
        configuration.database_path = second_path_;
        configuration.server = service().url("http").to_string();
        App app(platform_, configuration, fake_clock);  // jobs on threads of their own
        DrawnApp screen(app);
        app.navigate(screen::online_login, {});
        screen.frames(2);
        app.online_sync().login_email().assign(kEmail);
        app.online_sync().login_password().assign(kAccountPassword);
        app.online_sync().submit_login();
        // The box shows while the request waits at the service.
        for (int frame = 0; frame < 1000 && control("GET", "/_test/state/")["stalled"] == 0; ++frame) {
            screen.frames();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(app.online_sync().running_job(), c.job);
        screen.frames(2);  // a window that appears draws its items from its second frame on
        ASSERT_EQ(screen.count("Cancel"), 1);
        EXPECT_TRUE(testing::drawn_item_disabled("< Back")) << "the screen below takes no input";
        EXPECT_FALSE(testing::drawn_item_disabled("Cancel"));
        screen.click("Cancel");
        EXPECT_EQ(app.error_text(), c.cancelled);
        EXPECT_EQ(app.online_sync().account().has_value(), c.account);
        for (int frame = 0; frame < 1000 && app.online_sync().running_job() != SyncJob::none; ++frame) {
            screen.frames();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(app.online_sync().running_job(), SyncJob::none);
        EXPECT_EQ(app.error_text(), c.cancelled) << "the cancelled job's end changes nothing";
        EXPECT_EQ(app.online_sync().account().has_value(), c.account);
        EXPECT_FALSE(fs::exists(second_path_));
        EXPECT_FALSE(testing::drawn_item_disabled("< Back"));
    }
}

// The refusals and failures that the screens of online sync show, each where the user looks.
TEST_F(OnlineSyncTest, RefusalsAndFailuresAreShownWhereTheUserLooks) {
    const auto shown_error = [](App& app) { return app.error_text(); };
    struct Case {
        const char* name;
        std::function<std::unique_ptr<App>()> prepare;
        std::function<void(App& app)> act;
        std::function<std::string(App& app)> shown;
        std::string text;
    };
    const auto logged_in = [this] { return logged_in_app(); };
    // Logged in to an account whose lock awaits this device's decision.
    const auto lock_pending = [this] {
        write_database(tamrel_data::Database());
        auto app = unlocked_app(database_path_);
        const std::string code = control("POST", "/_test/lock/", {{"email", kEmail}})["unlock_code"];
        app->online_sync().show_unlock_code();
        app->online_sync().unlock_code().assign(code);
        log_in(*app);
        EXPECT_TRUE(app->online_sync().current_lock());
        return app;
    };
    const auto decide_after = [](int status, std::string body) {
        return [status, body](App& app) {
            next_reply(status, body);
            app.online_sync().start_decide_lock(true);
            settle(app);
        };
    };
    const auto sign_out_after = [](int status) {
        return [status](App& app) {
            next_reply(status, R"({"detail": "No."})");
            const std::string id = "00000000-0000-4000-8000-000000000001";
            app.online_sync().open_sign_out_form(id);
            app.online_sync().sign_out_password().assign(kAccountPassword);
            app.online_sync().start_sign_out(id);
            settle(app);
        };
    };
    const auto sign_out_error = [](App& app) { return app.online_sync().sign_out_error(); };
    const auto rename_after = [](int status, std::string body) {
        return [status, body](App& app) {
            next_reply(status, body);
            app.online_sync().open_rename_form();
            app.online_sync().rename_field().assign("Desk");
            app.online_sync().start_rename_device();
            settle(app);
        };
    };
    const auto rename_error = [](App& app) { return app.online_sync().rename_error(); };
    const auto without_database = [this] { return make_app(second_path_); };
    const auto log_in_here = [](App& app) { log_in(app); };
    const Case cases[] = {
        {"an account without a database", without_database, log_in_here,
         [](App& app) { return app.route().screen == screen::create_database ? app.notice_text() : std::string(); },
         "Your account has no database yet. Create one, it is uploaded once created."},
        {"a first download that cannot be stored",
         [&] {
             first_device_with_alpha()->lock();
             fs::permissions(folder_ / "second", fs::perms::owner_read | fs::perms::owner_exec);
             return make_app(second_path_);
         },
         [](App& app) {
             testing::PermissionsBindThisThread bound;
             log_in(app);
         },
         shown_error, "Could not store the downloaded database."},
        {"a lock decision this device may not make", lock_pending,
         decide_after(403, R"({"detail": "Not this device.", "code": "not_unlock_device"})"),
         [](App& app) { return app.online_sync().current_lock() ? std::string("banner") : app.error_text(); },
         "Only a device that logged in with the unlock code can unlock the account or keep it locked."},
        {"a lock decision that fails", lock_pending, decide_after(500, R"({"detail": "Down."})"),
         [](App& app) { return app.online_sync().current_lock() ? app.online_sync().lock_message() : "no banner"; },
         "The sync service failed."},
        {"a lock decision after the login ended", lock_pending, decide_after(401, "{}"), shown_error,
         "This device was logged out of online sync, e.g. from the website. Log in again in Menu > Online Sync."},
        {"a sign-out with too many attempts", logged_in, sign_out_after(429), sign_out_error,
         "Too many attempts, try again in a few minutes."},
        {"a sign-out that fails", logged_in, sign_out_after(500), sign_out_error,
         "Could not reach the online sync, try again later."},
        {"a rename the service refuses", logged_in,
         rename_after(400, R"({"name": ["A device of this name exists."]})"), rename_error,
         "The sync service says: \"A device of this name exists.\""},
        {"a rename that fails", logged_in, rename_after(500, R"({"detail": "Down."})"), rename_error,
         "The sync service failed."},
        {"a kept copy removed before its merge", logged_in,
         [](App& app) {
             app.online_sync().open_kept_merge("safe.db.online-copy-20261214T010203Z");
             app.online_sync().kept_passphrase().assign("a passphrase");
             app.online_sync().start_kept_package_key();
         },
         [](App& app) {
             return app.online_sync().running_job() == SyncJob::none ? app.online_sync().kept_copy_error()
                                                                     : "a job started";
         },
         "Could not read the kept copy."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_service();
        fs::remove_all(folder_ / "second");
        fs::create_directories(folder_ / "second");
        std::unique_ptr<App> app = c.prepare();
        c.act(*app);
        fs::permissions(folder_ / "second", fs::perms::owner_all);
        EXPECT_EQ(c.shown(*app), c.text);
        app->lock();
    }
}

// The secrets of a login, marked, wherever they go: typed into the form (an unlock code that
// the form refuses, the account's password), a token the service sends that is refused, and
// one a previous client left; every block freed meanwhile is searched for the marker, and the
// lock empties the form.
TEST_F(OnlineSyncTest, TheSecretsOfALoginAreWipedWhereverTheyGo) {
    write_database(tamrel_data::Database());
    write_previous_client_login("S3cr3t!-left-by-the-previous-client");
    {
        auto previous = make_app(database_path_, kDefaultServer);
        ASSERT_NO_FATAL_FAILURE(unlock(*previous));
        EXPECT_FALSE(previous->online_sync().account()) << "a token that could not be valid is not taken over";
        previous->lock();
    }

    auto app = unlocked_app(database_path_);
    {
        DrawnApp screen(*app);
        app->navigate(screen::online_sync, {});
        screen.frames(2);
        screen.click("Account locked?");
        screen.click("##unlock_code");
        test::HeadlessUi::type("S3cr3t! is no unlock code");
        screen.click("##email");
        test::HeadlessUi::type(kEmail);
        screen.click("##login_password");
        test::HeadlessUi::type(kAccountPassword);
        screen.click("Login");
        EXPECT_EQ(app->field_errors()["unlock_code"],
                  std::vector<std::string>{"The code of the email has 20 letters and digits."});
        EXPECT_FALSE(app->online_sync().account());
        app->lock();
        EXPECT_TRUE(app->online_sync().login_password().empty());
        EXPECT_TRUE(app->online_sync().unlock_code().empty());
    }

    app = unlocked_app(database_path_);
    next_secret_reply(200, R"({"auth_token": "S3cr3t!-no-token-has-this", "device": {"id": "x", "name": "Desk"}})");
    app->online_sync().login_email().assign(kEmail);
    app->online_sync().login_password().assign(kAccountPassword);
    app->online_sync().submit_login();
    settle(*app);
    EXPECT_FALSE(app->online_sync().account());
    EXPECT_EQ(app->error_text(), "Unexpected response from the sync service.");
}

// A download larger than the client takes is refused before it is read into a package.
TEST_F(OnlineSyncTest, AnOverLimitDownloadIsRefusedAndChangesNothing) {
    auto app = logged_in_app();
    const std::string before = testing::read_bytes(database_path_);
    next_reply(200, R"({"id": "big", "content": ")" + std::string(kDownloadCap, 'A') + "\"}");
    sync(*app);
    EXPECT_TRUE(app->online_sync().status_failed());
    EXPECT_FALSE(app->online_sync().status().empty());
    EXPECT_FALSE(app->online_sync().held_snapshot());
    EXPECT_TRUE(testing::read_bytes(database_path_) == before);
    EXPECT_EQ(account_state()["snapshots"].size(), 1u);
}

// The lock banner's "Unlock": the account is unlocked at the service, the notice says so, and
// the account screen shows no lock of new logins.
TEST_F(OnlineSyncTest, TheBannersUnlockUnlocksTheAccount) {
    write_database(tamrel_data::Database());
    auto app = unlocked_app(database_path_);
    const std::string code = control("POST", "/_test/lock/", {{"email", kEmail}})["unlock_code"];
    app->online_sync().login_email().assign(kEmail);
    app->online_sync().login_password().assign(kAccountPassword);
    app->online_sync().show_unlock_code();
    app->online_sync().unlock_code().assign(code);
    app->online_sync().submit_login();
    settle(*app);
    ASSERT_TRUE(app->online_sync().current_lock()) << app->error_text();

    DrawnApp screen(*app);
    app->navigate(screen::entry_list, {});
    screen.frames(2);
    ASSERT_EQ(screen.count("Unlock"), 1) << "the banner shows over every screen";
    screen.click("Unlock");
    screen.frames(2);
    EXPECT_FALSE(app->online_sync().current_lock());
    EXPECT_FALSE(app->online_sync().new_logins_lock());
    EXPECT_EQ(app->notice_text(), "The account is unlocked: new logins need the password only.");
    EXPECT_TRUE(account_state()["lock"].is_null());
    EXPECT_EQ(screen.count("Unlock"), 0) << "the banner is gone";
}

// A downloaded database that no passphrase opened can be deleted from the unlock screen and
// downloaded again, or deleted with a logout.
TEST_F(OnlineSyncTest, AnUnopenedDownloadIsDownloadedAgainOrDeletedWithALogout) {
    auto first = first_device_with_alpha();
    auto second = make_app(second_path_);
    log_in(*second);
    ASSERT_EQ(second->route().screen, screen::unlock);
    DrawnApp screen(*second);
    screen.frames(2);
    ASSERT_EQ(screen.count("Download again"), 1);
    ASSERT_EQ(screen.count("Log out"), 1);
    screen.click("Download again");
    EXPECT_EQ(second->route().screen, screen::unlock) << "downloaded again: the unlock screen returns";
    EXPECT_EQ(second->notice_text(), "Your database was downloaded. Unlock it with its passphrase.");
    ASSERT_TRUE(fs::exists(second_path_));

    screen.frames(2);
    screen.click("Log out");
    EXPECT_FALSE(fs::exists(second_path_));
    EXPECT_FALSE(second->online_sync().account());
    EXPECT_EQ(second->route().screen, screen::welcome);
    screen.frames(3);
    EXPECT_EQ(account_state()["devices"].size(), 1u) << "the server logout was sent";

    // A download that was opened once is no longer offered for deletion.
    EXPECT_TRUE(fs::exists(database_path_));
    first->lock();
    DrawnApp first_screen(*first);
    first_screen.frames(2);
    EXPECT_EQ(first_screen.count("Download again") + first_screen.count("Delete it and start again"), 0);
}

// Locking and destroying the App end a request that waits for a silent service at once,
// instead of waiting for its deadline.
TEST_F(OnlineSyncTest, LockAndTheDestructorCancelARequestInFlight) {
    write_database(tamrel_data::Database());
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destructor" : "lock");
        AppConfig configuration;
        configuration.database_path = second_path_;  // no database: the login runs from the form
        configuration.server = service().url("http", "localhost", "/x/silent").to_string();
        auto app = std::make_unique<App>(platform_, configuration, fake_clock);
        app->online_sync().login_email().assign(kEmail);
        app->online_sync().login_password().assign(kAccountPassword);
        app->online_sync().submit_login();
        ASSERT_EQ(app->online_sync().running_job(), SyncJob::login);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the request waits for its answer
        const auto start = std::chrono::steady_clock::now();
        if (destroy) {
            app.reset();
        } else {
            app->lock();
            while (app->online_sync().running_job() != SyncJob::none &&
                   std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
                app->online_sync().poll();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            EXPECT_FALSE(app->online_sync().account());
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }
}

TEST(SnapshotOrigin, NamesTheTimeAndTheUploader) {
    const std::string time = "2026-12-14T03:04:05Z";
    const std::string when = " on " + format_local_date(time) + " at " + format_local_time(time);
    struct Case {
        Snapshot snapshot;
        std::string expected;
    };
    const Case cases[] = {
        {{"1", "", "", "", ""}, ""},
        {{"1", "not a time", "", "", ""}, ""},
        {{"1", time, "", "", ""}, "The sync service received it" + when + "."},
        {{"1", time, "", "u-1", "Desk"}, "The sync service received it" + when + " from the device \"Desk\"."},
        {{"1", "", "", "u-1", ""}, "The sync service received it from a device that is not logged in any more."},
    };
    for (const Case& c : cases) EXPECT_EQ(snapshot_origin_text(c.snapshot), c.expected) << c.snapshot.timestamp;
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
