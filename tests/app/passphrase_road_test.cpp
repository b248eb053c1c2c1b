// Changing the passphrase as a user does it: the real program (its test build) in a window
// under Xvfb, driven with xdotool, logged in to the test sync service over plain http on
// loopback. The upload of the re-encrypted database is held by the service, Ctrl+L locks while
// the process waits for it, the database unlocks with the new passphrase, and the process
// resumes by itself to "Done". The file is then checked apart from the window: it opens with
// the new passphrase only, and the service holds a copy under the same salt.
//
// The program derives its keys with the real Argon2id settings, five times over in this test,
// which makes it one of the longer ones.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "../vault/vault_test_support.hpp"
#include "base64.hpp"
#include "container.hpp"
#include "program_driver.hpp"
#include "sync/http_exchange.hpp"
#include "test_sync_service.hpp"
#include "vault/opened_vault.hpp"

namespace tamrelsafe {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kEmail = "road@example.org";
constexpr const char* kAccountPassword = "account password 1234";
constexpr const char* kNewPassphrase = "a much newer passphrase";

testing::TestSyncService& service() { return testing::TestSyncService::shared(); }

json control(std::string_view method, std::string_view path, const json& body = nullptr) {
    const HttpResponse response =
        http_exchange(service().url("http"), method, path, body.is_null() ? "" : body.dump(), "", 1 << 26);
    return response.body.empty() ? json() : json::parse(response.body);
}

using Driver = testing::StandaloneDriver;

class PassphraseRoad : public ::testing::Test {
protected:
    void SetUp() override {
        if (testing::run_program({"xdotool", "--version"}).exit_code != 0) GTEST_SKIP() << "xdotool is not installed";
        try {
            driver_ = std::make_unique<Driver>();
        } catch (const std::exception& error) {
            GTEST_SKIP() << "no X server could be started: " << error.what();
        }
        control("POST", "/_test/reset/",
                {{"accounts", json::array({{{"email", kEmail}, {"password", kAccountPassword}}})}});
        tamrel_data::Database database;
        database.add_entry(tamrel_data::DataEntry{"Road Bank", {{"password", "bank secret"}}, 0});
        database.save(tamrel_storage::WriteTarget(driver_->database_), testing::test_key());
    }

    [[nodiscard]] static json state_of_service() { return control("GET", "/_test/state/"); }

    std::unique_ptr<Driver> driver_;
};

TEST_F(PassphraseRoad, LockedDuringTheUploadItResumesUnderTheNewPassphrase) {
    Driver& d = *driver_;
    ASSERT_NO_FATAL_FAILURE(d.start({"--server", service().url("http").to_string()}));
    ASSERT_EQ(d.wait_for_route(screen::unlock)["route"], testing::route_number(screen::unlock));
    d.type(testing::kPassphrase);
    d.key("Return");
    ASSERT_EQ(d.wait_for_route(screen::entry_list)["route"], testing::route_number(screen::entry_list));

    // Menu > Online Sync and the login, until the first upload is done.
    d.click_item("##menu");
    d.click_item("##online_sync");
    d.click_item("##email");
    d.type(kEmail);
    d.click_item("##login_password");
    d.type(kAccountPassword);
    d.key("Return");
    std::map<std::string, std::string> shown;
    for (int wait = 0; wait < 3 && shown["sync"] != "Up to date."; ++wait) {
        shown = d.wait_for("sync", [](const std::string& v) { return v == "Up to date."; });
    }
    ASSERT_EQ(shown["sync"], "Up to date.") << shown["error"];

    // The next upload is held without an answer.
    control("POST", "/_test/stall/", {{"method", "POST"}, {"path", "/snapshot/"}});
    d.key("Escape");
    ASSERT_EQ(d.wait_for_route(screen::menu)["route"], testing::route_number(screen::menu));
    d.click_item("##change_passphrase");
    ASSERT_EQ(d.state()["route"], testing::route_number(screen::passphrase_process));
    d.click_item("##change_current");
    d.type(testing::kPassphrase);
    d.click_item("##change_new");
    d.type(kNewPassphrase);
    d.click_item("##change_confirm");
    d.type(kNewPassphrase);
    d.click_item("Change passphrase");
    for (int wait = 0; wait < 300 && state_of_service()["stalled"] != 1; ++wait) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(state_of_service()["stalled"], 1) << "the process reached its upload";

    // Ctrl+L while the upload waits; the passphrase was replaced before it.
    d.key("ctrl+l");
    ASSERT_EQ(d.wait_for_route(screen::unlock)["route"], testing::route_number(screen::unlock));
    d.type(kNewPassphrase);
    d.key("Return");
    shown = d.wait_for("item Done 0", [](const std::string&) { return true; });
    for (int wait = 0; wait < 2 && !shown.contains("item Done 0"); ++wait) {  // a slow derivation
        shown = d.wait_for("item Done 0", [](const std::string&) { return true; });
    }
    ASSERT_TRUE(shown.contains("item Done 0")) << "route " << shown["route"] << ", error: " << shown["error"];
    EXPECT_EQ(shown["route"], testing::route_number(screen::passphrase_process)) << "resumed without being asked";
    d.click_item("Done");
    EXPECT_EQ(d.state()["route"], testing::route_number(screen::entry_list));
    EXPECT_EQ(d.quit(), 0);

    // Apart from the window: only the new passphrase opens the file, and the service's newest
    // copy is under the file's salt.
    EXPECT_EQ(open_vault(d.database_, SecretString(kNewPassphrase)).status, OpenStatus::opened);
    EXPECT_EQ(open_vault(d.database_, SecretString(testing::kPassphrase)).status, OpenStatus::wrong_passphrase);
    const json snapshots = state_of_service()["accounts"][kEmail]["snapshots"];
    ASSERT_FALSE(snapshots.empty());
    EXPECT_EQ(package_salt(tamrel_base_64::decode(snapshots.back()["content"].get<std::string>())),
              tamrel_storage::salt_from_header("TSDB", testing::read_bytes(d.database_)));
}

}  // namespace
}  // namespace tamrelsafe
