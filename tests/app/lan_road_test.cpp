// Local network sync as users run it on three computers: the real program (its test build) in
// three network namespaces joined by a bridge, each with its own Xvfb, database folder and
// the program's own ports and broadcasts, driven with xdotool. Device A turns the service on
// and admits B and then C, which have no database: each finds A's label, compares keys, gives
// the passphrase and the code A shows, and opens the database it receives. An entry added on
// A reaches both lists; A removes B, which learns it, and C lists B as removed.
//
// Every screen on the way is checked against the texts it must draw (the test build's dump of
// the drawn texts); when the test fails, each window's screenshot and last texts are kept in
// the artifact folder (TAMREL_TEST_ARTIFACTS, or test-artifacts in the build folder).
//
// The X servers stay in the test's own namespace: a client in another network namespace
// cannot reach a server's abstract socket, and falls back to its socket file in /tmp/.X11-unix,
// which every namespace sees. Needs root for the namespaces; skipped without.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../lan/bridged_hosts.hpp"
#include "../platform/png_image.hpp"
#include "../vault/vault_test_support.hpp"
#include "lan/device_names.hpp"
#include "program_driver.hpp"

namespace tamrelsafe {
namespace {

using namespace std::chrono_literals;
using lan::testing::BridgedHosts;
using Driver = testing::StandaloneDriver;
using Shown = std::map<std::string, std::string>;

constexpr std::size_t kA = 0;
constexpr std::size_t kB = 1;
constexpr std::size_t kC = 2;
const char* const kDeviceNames[] = {"A", "B", "C"};

std::vector<std::string> drawn_texts(const Shown& shown) {
    std::vector<std::string> texts;
    const auto text = shown.find("text");
    if (text == shown.end()) return texts;
    std::istringstream lines(text->second);
    for (std::string line; std::getline(lines, line);) texts.push_back(line);
    return texts;
}

// The text drawn right after the label: the value of a value row or block.
std::string value_after(const Shown& shown, const std::string& label) {
    const std::vector<std::string> texts = drawn_texts(shown);
    const auto found = std::find(texts.begin(), texts.end(), label);
    return found == texts.end() || found + 1 == texts.end() ? std::string() : *(found + 1);
}

// What a screen must show: parts of drawn texts, and clickable items by label.
struct Expected {
    std::vector<std::string> texts;
    std::vector<std::string> items;
};

std::vector<std::string> missing_from(const Shown& shown, Screen route, const Expected& expected) {
    std::vector<std::string> missing;
    const auto got = shown.find("route");
    if (got == shown.end() || got->second != testing::route_number(route)) {
        missing.push_back("route " + testing::route_number(route));
    }
    const std::vector<std::string> texts = drawn_texts(shown);
    for (const std::string& part : expected.texts) {
        if (std::none_of(texts.begin(), texts.end(),
                         [&](const std::string& text) { return text.find(part) != std::string::npos; })) {
            missing.push_back("text " + part);
        }
    }
    for (const std::string& item : expected.items) {
        if (!shown.contains("item " + item + " 0")) missing.push_back("item " + item);
    }
    return missing;
}

class LanRoad : public ::testing::Test {
protected:
    void SetUp() override {
        if (testing::run_program({"xdotool", "--version"}).exit_code != 0) GTEST_SKIP() << "xdotool is not installed";
        hosts_ = std::make_unique<BridgedHosts>();
        if (!hosts_->ready()) {
            GTEST_SKIP() << "needs root and network namespaces (ip netns, veth, bridge); they could not be made here";
        }
        for (std::size_t index = 0; index < BridgedHosts::kHosts; ++index) {
            try {
                devices_[index] = std::make_unique<Driver>();
            } catch (const std::exception& error) {
                GTEST_SKIP() << "no X server could be started: " << error.what();
            }
            devices_[index]->launcher_ = {"ip", "netns", "exec", hosts_->name(index)};
        }
        tamrel_data::Database database;
        database.add_entry(tamrel_data::DataEntry{"Road Bank", {{"password", "bank secret"}}, 0});
        database.save(tamrel_storage::WriteTarget(device(kA).database_), testing::test_key());
    }

    // A failed test keeps what each window showed last.
    void TearDown() override {
        if (!HasFailure()) return;
        const char* folder = std::getenv("TAMREL_TEST_ARTIFACTS");
        const std::filesystem::path artifacts = folder != nullptr
                                                    ? std::filesystem::path(folder)
                                                    : std::filesystem::path(TAMREL_BINARY_DIR) / "test-artifacts";
        std::filesystem::create_directories(artifacts);
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (std::size_t index = 0; index < BridgedHosts::kHosts; ++index) {
            Driver* driver = devices_[index].get();
            if (driver == nullptr || driver->child_.pid <= 0) continue;
            const std::string stem = (artifacts / ("lan_road-" + test + "-" + kDeviceNames[index])).string();
            testing::write_png(stem + ".png", driver->screenshot());
            std::ofstream(stem + ".txt") << driver->state()["text"] << "\n";
            std::cerr << "kept " << stem << ".png and .txt\n";
        }
    }

    Driver& device(std::size_t index) { return *devices_[index]; }

    // Waits (at most 30 s) until the device shows the route with every expected text and item;
    // gives the last dump either way.
    ::testing::AssertionResult shows(std::size_t index, Screen route, const Expected& expected, Shown* last = nullptr) {
        Shown shown;
        std::vector<std::string> missing;
        for (const auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(200ms)) {
            shown = device(index).state();
            missing = missing_from(shown, route, expected);
            if (missing.empty()) break;
        }
        if (last != nullptr) *last = shown;
        if (missing.empty()) return ::testing::AssertionSuccess();
        ::testing::AssertionResult failure = ::testing::AssertionFailure();
        failure << kDeviceNames[index] << " (route " << shown["route"] << ", error \"" << shown["error"]
                << "\") does not show:";
        for (const std::string& part : missing) failure << "\n  " << part;
        failure << "\ndrawn:\n" << shown["text"];
        return failure;
    }

    // Menu > Local Network from the entry list.
    void open_local_network(std::size_t index) {
        ASSERT_TRUE(shows(index, screen::entry_list, {}));
        device(index).click_item("##menu");
        device(index).click_item("##local_network");
    }

    // The joiner, started without a database, joins the cluster of the listener, whose
    // onboarding screen waits for a device, and opens the database it receives.
    void join(std::size_t joiner) {
        Driver& a = device(kA);
        Driver& j = device(joiner);
        Shown shown;
        ASSERT_TRUE(shows(
            kA, screen::onboarding,
            {{"Waiting for a device", "This device's key", "Time left",
              "If the label is not listed there, enter this device's address instead: " + BridgedHosts::address(kA)},
             {"End onboarding mode"}},
            &shown));
        const std::string label = value_after(shown, "Label");
        ASSERT_EQ(label.size(), 4u) << shown["text"];
        EXPECT_TRUE(shows(kA, screen::onboarding,
                          {{"On the other device, choose Join a device and pick the label " + label +
                            ". Accept its key only when it matches the key that device shows."}}));

        ASSERT_NO_FATAL_FAILURE(j.start());
        ASSERT_TRUE(shows(joiner, screen::welcome, {{}, {"I have TamrelSafe on a device nearby!"}}));
        j.click_item("I have TamrelSafe on a device nearby!");
        ASSERT_TRUE(shows(joiner, screen::join,
                          {{"On the other device, choose Menu > Local Network > Add a device. Pick the label it shows:",
                            label + "   " + BridgedHosts::address(kA), "Can't see it? Enter its address"},
                           {"##lan_address", "Join", "Cancel", "Back"}}));
        j.click_item(BridgedHosts::address(kA));
        ASSERT_TRUE(shows(joiner, screen::join,
                          {{"Connected to " + quoted_a_ + ". Compare both keys with its screen.", "Their key",
                            "This device's key", "Accept this device's key on the other device if it matches."},
                           {"The keys match", "They do not match", "Cancel"}},
                          &shown));
        EXPECT_EQ(value_after(shown, "Their key"), fingerprints_[kA]) << "the joiner shows the listener's key";
        fingerprints_[joiner] = value_after(shown, "This device's key");
        j.click_item("The keys match");

        ASSERT_TRUE(shows(kA, screen::onboarding,
                          {{BridgedHosts::address(joiner), "Its key", fingerprints_[joiner]}, {"Accept", "Reject"}}));
        a.click_item("Accept");
        ASSERT_TRUE(shows(joiner, screen::join,
                          {{"Enter the passphrase of your database."}, {"##lan_passphrase", "Continue", "Cancel"}}));
        EXPECT_TRUE(shows(kA, screen::onboarding, {{"Waiting for the passphrase on the other device..."}}));
        j.click_item("##lan_passphrase");
        j.type(testing::kPassphrase);
        j.key("Return");

        ASSERT_TRUE(shows(kA, screen::onboarding,
                          {{"Enter this code on the other device:", "3 attempts left with this code", "Its key",
                            fingerprints_[joiner]}},
                          &shown));
        const std::string code = value_after(shown, "Enter this code on the other device:");
        ASSERT_EQ(code.size(), 6u) << shown["text"];
        ASSERT_TRUE(
            shows(joiner, screen::join, {{"Enter the code " + quoted_a_ + " shows."}, {"##lan_code", "Continue"}}));
        j.click_item("##lan_code");
        j.type(code);
        j.key("Return");

        ASSERT_TRUE(
            shows(joiner, screen::join,
                  {{"This device joined the local network devices of " + quoted_a_ + " and received your database."},
                   {"Done"}}));
        j.click_item("Done");
        ASSERT_TRUE(shows(joiner, screen::entry_list, {{"Road Bank"}}));
        EXPECT_TRUE(std::filesystem::exists(j.database_)) << "the received database is stored";
        ASSERT_TRUE(shows(kA, screen::onboarding, {{quoted_a_ + " was added."}, {"Start onboarding mode"}}));
    }

    std::unique_ptr<BridgedHosts> hosts_;
    std::unique_ptr<Driver> devices_[BridgedHosts::kHosts];
    std::string quoted_a_;  // A's name as the screens quote it (all three share the host name)
    std::string fingerprints_[BridgedHosts::kHosts];
};

TEST_F(LanRoad, ThreeDevicesJoinSynchronizeAndOneIsRemoved) {
    const auto started = std::chrono::steady_clock::now();
    Driver& a = device(kA);
    ASSERT_NO_FATAL_FAILURE(a.start());
    ASSERT_NO_FATAL_FAILURE(a.unlock(testing::kPassphrase));
    ASSERT_NO_FATAL_FAILURE(open_local_network(kA));
    ASSERT_TRUE(shows(kA, screen::local_network,
                      {{"Local network sync synchronizes this database directly with your other devices on the same "
                        "network, without the online sync."},
                       {"Turn on local network sync"}}));
    a.click_item("Turn on local network sync");
    Shown shown;
    ASSERT_TRUE(shows(kA, screen::local_network,
                      {{"This device", "This device's key", "Cluster", "No other devices yet"},
                       {"Add a device", "Join a device", "Turn off local network sync"}},
                      &shown));
    quoted_a_ = lan::quote_name(value_after(shown, "This device"));
    fingerprints_[kA] = value_after(shown, "This device's key");
    ASSERT_FALSE(fingerprints_[kA].empty());
    a.click_item("Add a device");

    ASSERT_NO_FATAL_FAILURE(join(kB));
    a.click_item("Start onboarding mode");
    ASSERT_NO_FATAL_FAILURE(join(kC));
    EXPECT_NE(fingerprints_[kB], fingerprints_[kC]);

    // An entry added on A reaches both lists.
    a.key("Escape");
    a.key("Escape");
    a.key("Escape");
    ASSERT_TRUE(shows(kA, screen::entry_list, {{"Road Bank"}}));
    a.click_item("##create_entry");
    a.type("Second Bank");
    a.key("ctrl+s");
    ASSERT_EQ(a.state()["argument"], "Second Bank");
    for (const std::size_t index : {kB, kC}) {
        EXPECT_TRUE(shows(index, screen::entry_list, {{"Road Bank", "Second Bank"}})) << kDeviceNames[index];
    }

    // A removes B: the row whose key is B's.
    a.key("Escape");
    ASSERT_NO_FATAL_FAILURE(open_local_network(kA));
    ASSERT_TRUE(shows(kA, screen::local_network,
                      {{"Cluster", "3 devices", "Devices", quoted_a_ + " (this device)",
                        "Linux, key " + fingerprints_[kB], "Linux, key " + fingerprints_[kC]},
                       {"Sync now", "Leave the local network devices"}},
                      &shown));
    int others_before_b = 0;
    for (const std::string& text : drawn_texts(shown)) {
        if (text == "Linux, key " + fingerprints_[kB]) break;
        if (text == "Linux, key " + fingerprints_[kC]) ++others_before_b;
    }
    a.click_item("Remove", others_before_b);
    ASSERT_TRUE(shows(kA, screen::local_network, {{"2 devices", "Removed devices"}}, &shown));
    const std::vector<std::string> texts = drawn_texts(shown);
    EXPECT_EQ(std::find(texts.begin(), texts.end(), "Linux, key " + fingerprints_[kB]), texts.end())
        << "B is no longer among A's devices";

    ASSERT_NO_FATAL_FAILURE(open_local_network(kB));
    EXPECT_TRUE(shows(kB, screen::local_network, {{"This device was removed from your local network devices."}}));
    ASSERT_NO_FATAL_FAILURE(open_local_network(kC));
    EXPECT_TRUE(shows(kC, screen::local_network, {{"2 devices", "Removed devices"}}));

    for (std::size_t index = 0; index < BridgedHosts::kHosts; ++index) {
        EXPECT_EQ(device(index).quit(), 0) << kDeviceNames[index];
    }
    RecordProperty(
        "seconds",
        std::to_string(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()));
}

}  // namespace
}  // namespace tamrelsafe
