// Online sync as a user runs it: the real program (its test build) in a window under Xvfb,
// driven with xdotool, against the test sync service over plain http on loopback. The entry
// added on the first device is read back from the service's stored package by an independent
// reader of the container format, and arrives on a second instance with a database of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../vault/vault_test_support.hpp"
#include "base64.hpp"
#include "program_driver.hpp"
#include "sync/http_exchange.hpp"
#include "test_sync_service.hpp"

namespace tamrelsafe {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Finished;
namespace fs = std::filesystem;

const std::string kContainerReader = std::string(TAMREL_TEST_DATA_DIR) + "/../tamrel_encryption/container_reader.py";
constexpr const char* kPassphrase = "correct horse battery";
constexpr const char* kEmail = "road@example.org";
constexpr const char* kAccountPassword = "account password 1234";

testing::TestSyncService& service() { return testing::TestSyncService::shared(); }

json control(std::string_view method, std::string_view path, const json& body = nullptr) {
    const HttpResponse response =
        http_exchange(service().url("http"), method, path, body.is_null() ? "" : body.dump(), "", 1 << 26);
    return response.body.empty() ? json() : json::parse(response.body);
}

using Driver = testing::StandaloneDriver;

class OnlineSyncRoad : public ::testing::Test {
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
    }

    // Logs in from the login form that shows and waits for the account screen's "Up to date.".
    void log_in() {
        Driver& d = *driver_;
        d.click_item("##email");
        d.type(kEmail);
        d.click_item("##login_password");
        d.type(kAccountPassword);
        d.key("Return");
    }

    static std::size_t stored_snapshots() {
        return control("GET", "/_test/state/")["accounts"][kEmail]["snapshots"].size();
    }
    // The plaintext of the service's newest stored package, opened apart from the program.
    std::string stored_package_plaintext() {
        const json snapshots = control("GET", "/_test/state/")["accounts"][kEmail]["snapshots"];
        EXPECT_FALSE(snapshots.empty());
        if (snapshots.empty()) return {};
        const fs::path package = driver_->home_ / "package.tspk";
        testing::write_bytes(package.string(), tamrel_base_64::decode(snapshots.back()["content"].get<std::string>()));
        const fs::path plaintext = driver_->home_ / "package.json";
        const Finished read = testing::run_program(
            {"/usr/bin/python3", kContainerReader, "open", kPassphrase, package.string(), plaintext.string()}, 60s);
        EXPECT_EQ(read.exit_code, 0) << read.errors;
        return testing::read_bytes(plaintext.string());
    }

    std::unique_ptr<Driver> driver_;
};

TEST_F(OnlineSyncRoad, AnEntryReachesTheServiceAndASecondInstance) {
    Driver& d = *driver_;
    const std::vector<std::string> server = {"--server", service().url("http").to_string()};
    ASSERT_NO_FATAL_FAILURE(d.start(server));

    // A new database, then Menu > Online Sync and the login.
    d.click_item("This is my first time using TamrelSafe!");
    d.type(kPassphrase);
    d.key("Tab");
    d.type(kPassphrase);
    d.key("Return");
    ASSERT_EQ(d.wait_for_route(screen::entry_list)["route"], testing::route_number(screen::entry_list));
    d.click_item("##menu");
    d.click_item("##online_sync");
    ASSERT_EQ(d.state()["route"], "6");
    log_in();
    std::map<std::string, std::string> shown;
    for (int wait = 0; wait < 3 && shown["sync"] != "Up to date."; ++wait) {  // a loaded machine
        shown = d.wait_for("sync", [](const std::string& v) { return v == "Up to date."; });
    }
    ASSERT_EQ(shown["sync"], "Up to date.") << shown["error"];
    EXPECT_TRUE(shown.contains("item Logout 0")) << "the account screen";

    // Between syncs the program sleeps: no CPU time over a window shorter than the period.
    testing::wait_until_idle(d.child_.pid);
    const long before = testing::cpu_ticks(d.child_.pid);
    std::this_thread::sleep_for(3s);
    // A program that does not sleep uses some 300 ticks here; the sanitizer builds' file checks take a few.
    EXPECT_LE(testing::cpu_ticks(d.child_.pid) - before, 10)
        << "clock ticks of CPU time over 3 s with online sync on (one tick is 1/" << sysconf(_SC_CLK_TCK) << " s)";

    // An entry: the local change is uploaded at once.
    d.key("Escape");
    d.key("Escape");
    ASSERT_EQ(d.wait_for_route(screen::entry_list)["route"], testing::route_number(screen::entry_list));
    d.click_item("Click here to create your first password entry!");
    d.type("Road Bank");
    d.key("ctrl+s");
    ASSERT_EQ(d.state()["argument"], "Road Bank");
    for (int attempt = 0; attempt < 100 && stored_snapshots() < 2; ++attempt) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(stored_snapshots(), 2u) << "the edit was uploaded";
    EXPECT_NE(stored_package_plaintext().find("Road Bank"), std::string::npos)
        << "the service's package holds the entry";
    EXPECT_EQ(d.quit(), 0);

    // A second instance with a database file of its own logs in from the welcome screen,
    // downloads the database and opens it with its passphrase.
    d.database_ = (d.home_ / "second.db").string();
    ASSERT_NO_FATAL_FAILURE(d.start(server));
    d.click_item("I have an online account!");
    ASSERT_EQ(d.state()["route"], "2");
    log_in();
    shown = d.wait_for_route(screen::unlock);
    ASSERT_EQ(shown["route"], "3") << shown["error"];
    EXPECT_EQ(shown["notice"], "Your database was downloaded. Unlock it with its passphrase.");
    d.click_item("##unlock_passphrase");
    d.type(kPassphrase);
    d.key("Return");
    for (int wait = 0; wait < 3 && shown["route"] != testing::route_number(screen::entry_list); ++wait)
        shown = d.wait_for_route(screen::entry_list);  // a slow derivation
    ASSERT_EQ(shown["route"], "4") << shown["error"];
    EXPECT_TRUE(shown.contains("item ##entry 0"));
    const fs::path plaintext = d.home_ / "second.json";
    const Finished read = testing::run_program(
        {"/usr/bin/python3", kContainerReader, "open", kPassphrase, d.database_, plaintext.string()}, 60s);
    ASSERT_EQ(read.exit_code, 0) << read.errors;
    EXPECT_NE(testing::read_bytes(plaintext.string()).find("Road Bank"), std::string::npos);
    EXPECT_EQ(d.quit(), 0);
}

}  // namespace
}  // namespace tamrelsafe
