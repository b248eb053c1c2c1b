// The screens whose changes the other devices should get soon, drawn headless and clicked by
// label: their notices say that TamrelSafe synchronizes while an online sync account is held or
// local network sync runs, and a running local network service sends a beacon at once after
// each of them, instead of at its next beacon interval.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../lan/cluster_seed.hpp"
#include "../lan/service_member.hpp"
#include "app/app.hpp"
#include "app/import_screen.hpp"
#include "headless_app.hpp"
#include "import/report.hpp"
#include "passkey_records.hpp"

namespace tamrelsafe {
namespace {

constexpr int kFrameMs = 16;
constexpr std::int64_t kJune2020Microseconds = 1590969600LL * 1000000;
constexpr const char* kRemoved = "The passkey is removed.";
constexpr const char* kRemovedAndSynchronized = "The passkey is removed. TamrelSafe synchronizes it.";

// A database with something for each of these screens to change: a passkey from before a
// passphrase change that treated the database as compromised (so it counts as leaked), one from
// after it, and a line dated before 2021.
tamrel_data::Database database_with_records() {
    tamrel_data::Database database;
    database.add_entry(testing::passkey_entry(std::string(16, '\x11'), "leaked.example", "jane"));
    testing::mark_compromised(database);
    database.add_entry(testing::passkey_entry(std::string(16, '\x22'), "plain.example", "joe"));
    database.add_entry(tamrel_data::DataEntry{"Early", {{kPasswordProperty, "p"}}, 0});
    database.log.back().time = kJune2020Microseconds;
    return database;
}

class SharedChangesTest : public HeadlessAppTest {
protected:
    explicit SharedChangesTest(const tamrel_data::Database& database = database_with_records())
        : HeadlessAppTest(ImVec2(1000, 900), database) {}

    // Local network sync runs with this device a member of a cluster of two, its beacons going
    // to the probe; its own interval is far off, so that a beacon within the test is a requested one.
    void start_local_network() {
        const lan::testing::TestDevice self("Desk");
        const lan::testing::TestDevice other("Laptop");
        ASSERT_TRUE(lan::testing::seed_roster(app_->vault(), {&self, &other},
                                              tamrel_lan::SecretRecord::generate(1, self.id, time_point_now())));
        ASSERT_TRUE(lan::testing::seed_state(app_->vault(), self));
        ASSERT_TRUE(probe_.open(0));
        app_->local_network().adjust_config = [this](lan::LanServiceConfig& config) {
            config.allow_loopback = true;
            config.discovery_port = lan::testing::free_udp_port();
            config.beacon_targets = {{"127.0.0.1", probe_.port()}};
            config.beacon_interval_ms = 600000;
        };
        app_->local_network().start();
        ASSERT_TRUE(app_->lan_running()) << app_->error_text();
        ASSERT_EQ(app_->local_network().service()->view().phase, lan::LanService::kPhaseMember);
        ASSERT_TRUE(beacon_arrives()) << "the first beacon goes out at the start";
    }
    // Whether a beacon arrives within the time; frames are drawn meanwhile, so that the service's
    // vault work runs as it does in the window.
    bool beacon_arrives(std::chrono::milliseconds within = std::chrono::milliseconds(3000)) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        do {
            if (probe_.receive(kFrameMs, lan::Loopback::allowed)) return true;
            frame();
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }
    testing::ScopedHome home_{folder_};
    lan::UdpSocket probe_;
};

// Each screen's change goes out to the members at once.
TEST_F(SharedChangesTest, EachChangeAsksTheRunningServiceForABeacon) {
    ASSERT_NO_FATAL_FAILURE(start_local_network());
    std::vector<tamrel_data::LogLine> held;
    held.emplace_back("", tamrel_data::Action::add, "Shop", tamrel_data::DataEntry{"Shop", {}, 0});
    ASSERT_EQ(app_->vault().hold_lines(held, "the lost phone", tamrel_data::Database(), ""), HoldResult::held);
    const std::string export_file = testing::import_fixture_path("keepassxc_export.csv").string();

    struct Case {
        const char* change;
        std::function<void()> make;
        const char* notice;
    };
    const Case cases[] = {
        {"a passkey removed",
         [&] {
             app_->open_passkeys();
             frame();
             click_item("Remove...");
             click_item("Remove passkey");
         },
         kRemovedAndSynchronized},
        {"a leaked passkey deleted at the website",
         [&] {
             app_->open_passkeys();
             frame();
             click_item("Deleted at the website...");
             click_item("Deleted at the website");
         },
         "TamrelSafe no longer lists the passkey as leaked, and synchronizes this."},
        {"a held change accepted",
         [&] {
             app_->open_review();
             frame();
             click_item("Accept");
         },
         "The change is in your database. TamrelSafe synchronizes it."},
        {"the changes of wrong times dated",
         [&] {
             app_->open_wrong_times();
             frame();
             click_item("Make them the latest changes");
         },
         "The changes are dated. TamrelSafe synchronizes again."},
        {"an import that added entries",
         [&] {
             app_->open_transfer();
             frame();
             app_->import_screen().path_input().assign(export_file);
             click_item("Preview");
             const tamrel_import::Plan& plan = app_->import_screen().plan();
             click_item(import_title(plan.count_added(), plan.count_passkeys_added()).c_str());
             ASSERT_EQ(app_->import_screen().phase(), ImportScreen::Phase::imported) << app_->error_text();
         },
         nullptr},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.change);
        app_->show_entry_list_alone();
        ASSERT_FALSE(probe_.receive(0, lan::Loopback::allowed)) << "no beacon waits before the change";
        item.make();
        if (item.notice != nullptr) {
            EXPECT_EQ(app_->notice_text(), item.notice);
        }
        EXPECT_TRUE(beacon_arrives());
    }
}

// The removal's notice says that TamrelSafe synchronizes while this database synchronizes, by
// an online sync account (whether or not a sync job runs) or by local network sync.
TEST_F(SharedChangesTest, TheRemovalNoticeSaysWhetherTheDatabaseSynchronizes) {
    struct Case {
        const char* state;
        std::function<void()> set_up;
        const char* notice;
    };
    const Case cases[] = {
        {"no online account, local network sync off", [] {}, kRemoved},
        {"an online account held, no sync job running",
         [&] {
             SyncAccount account;
             account.email = "jane@example.com";
             app_->online_sync().account_slot() = account;
             ASSERT_EQ(app_->online_sync().running_job(), SyncJob::none);
         },
         kRemovedAndSynchronized},
        {"local network sync running",
         [&] {
             app_->online_sync().account_slot().reset();
             ASSERT_NO_FATAL_FAILURE(start_local_network());
         },
         kRemovedAndSynchronized},
    };
    char id_byte = '\x40';
    for (const Case& item : cases) {
        SCOPED_TRACE(item.state);
        ASSERT_NO_FATAL_FAILURE(item.set_up());
        ASSERT_EQ(
            app_->vault().store_entries({testing::passkey_entry(std::string(16, ++id_byte), "new.example", "jim")}, {}),
            VaultEditResult::done);
        app_->open_passkeys();
        frame();
        click_item("Remove...");
        click_item("Remove passkey");
        EXPECT_EQ(app_->notice_text(), item.notice);
    }
}

// A database whose one line is dated a few seconds more than the allowed 5 minutes ahead of the
// clock: its time is wrong when the test opens the wrong-times screen and right soon after.
constexpr std::chrono::seconds kBeyondTheAllowedAhead{5};
tamrel_data::Database database_dated_just_too_far_ahead() {
    tamrel_data::Database database;
    database.add_entry(tamrel_data::DataEntry{"Soon", {{kPasswordProperty, "p"}}, 0});
    const auto ahead = std::chrono::system_clock::now() + std::chrono::minutes(5) + kBeyondTheAllowedAhead;
    database.log.back().time = std::chrono::duration_cast<std::chrono::microseconds>(ahead.time_since_epoch()).count();
    return database;
}

class CheckAgainTest : public SharedChangesTest {
protected:
    CheckAgainTest() : SharedChangesTest(database_dated_just_too_far_ahead()) {}
};

// "Check again" that finds every time right now ends the wrong times as dating them does: the
// members hear of it at once.
TEST_F(CheckAgainTest, NoWrongTimeLeftAsksTheRunningServiceForABeacon) {
    ASSERT_NO_FATAL_FAILURE(start_local_network());
    app_->open_wrong_times();
    frame();
    ASSERT_TRUE(testing::drawn_item_centre("Check again").has_value()) << "the line's time is still wrong";
    const auto deadline = std::chrono::steady_clock::now() + kBeyondTheAllowedAhead + std::chrono::seconds(5);
    while (app_->vault().has_wrong_time_changes() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(app_->vault().has_wrong_time_changes());
    ASSERT_FALSE(probe_.receive(0, lan::Loopback::allowed)) << "no beacon waits before the check";
    click_item("Check again");
    EXPECT_EQ(app_->notice_text(), "No change has a wrong time now. TamrelSafe synchronizes again.");
    EXPECT_TRUE(beacon_arrives());
}

}  // namespace
}  // namespace tamrelsafe
