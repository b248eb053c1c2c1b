// The local network screens and the App's host of the service, drawn headless and driven by
// label: the App pairs with a scripted device as the listener and as the joiner, the service
// stops with every lock and resumes with the unlock, turning it off keeps the window drawing,
// and the screens show the service's answers and refusals.
#include <gtest/gtest.h>

#include <imgui.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../lan/join_device.hpp"
#include "../lan/silent_sync_service.hpp"
#include "../support/marked_frees.hpp"
#include "app/join_screen.hpp"
#include "app/local_network.hpp"
#include "app/local_network_screen.hpp"
#include "app/main_loop.hpp"
#include "app/onboarding_screen.hpp"
#include "headless_app.hpp"
#include "lan/vault_executor.hpp"
#include "passphrase/process_host.hpp"
#include "process_key_derivation.hpp"
#include "vault/display_texts.hpp"
#include "vault/state_files.hpp"

namespace tamrelsafe {
namespace {

using lan::JoinState;
using lan::OnboardingState;
using lan::testing::eventually;
using lan::testing::JoinDevice;
using testing::drawn_item_centre;
using testing::imgui_holds;
using testing::text_drawn;
using Milliseconds = std::chrono::milliseconds;

const ImVec2 kDisplay(1280, 1000);
// A passphrase that replaces the test passphrase, marked for the freed-block search.
constexpr const char* kNewPassphrase = "S3cr3t! the passphrase that replaced it";
// The longest frame the window may take while the service works: far above what the longest frame
// costs (turning the service off waits for its loop's current cycle, up to 50 ms), far below a
// wait on the network (2 s for a connection here, seconds for each message).
constexpr double kFrameBudgetMs = 1000;

// How long this thread has run on a processor and waited for one, in ns (0 where the kernel does
// not say): on a busy machine a frame can wait its turn longer than its budget without the window
// being at fault.
struct ThreadTimes {
    std::int64_t running = 0;
    std::int64_t waiting = 0;
};
ThreadTimes thread_times() {
    std::ifstream stats("/proc/thread-self/schedstat");
    ThreadTimes times;
    return stats >> times.running >> times.waiting ? times : ThreadTimes{};
}

class LanScreensTest : public HeadlessAppTest {
protected:
    LanScreensTest() : HeadlessAppTest(kDisplay) {}
    // The App ends before the platform it wakes.
    ~LanScreensTest() override { app_.reset(); }

    // Replaces the fixture's App by one on the real clock (the status line refreshes by it),
    // on the database file when there is one, and with the service's times and ports for
    // loopback, on the onboarding port that the scripted device shares.
    void make_app(bool keep_database) {
        app_.reset();
        if (!keep_database) std::filesystem::remove(database_path_);
        AppConfig configuration;
        configuration.database_path = database_path_;
        configuration.run_inline = true;
        app_ = std::make_unique<App>(counting_platform_, configuration, nullptr);
        // The scripted device's settings, but for this device's own name, port and listeners.
        app_->local_network().adjust_config = [this](lan::LanServiceConfig& config) {
            config = peer_.config;
            config.device_name = "Desk";
            config.discovery_port = discovery_port_;
            config.beacon_targets = {{"127.0.0.1", peer_.config.discovery_port}};
        };
    }
    void open_database() {
        app_->vault().adopt(open_vault_with_key(database_path_, testing::test_key()));
        app_->show_entry_list_alone();
    }

    // Every frame, a click's too, timed; the longest so far is kept. The database's own work that
    // the service hands to this thread (reading and saving the database file) is timed apart, and
    // so is the time the thread waited for a processor: the rest is what the screens and the
    // service's hand-over cost the window (blocking on the service included). While the joiner
    // derives its key from the passphrase only the thread's processor time counts: Argon2id maps,
    // fills and unmaps tens of megabytes meanwhile, and the window's own allocations that map
    // memory (every large one under the address sanitizer) wait in the kernel for the process's
    // memory map until it is done. That wait is the derivation's, not the window's; with the
    // scripted joiner it is even another device's.
    void frame() override {
        wakes_before_frame_ = counting_platform_.wakes;
        const bool deriving_before = joiner_derives_key();
        const AppLanHost* host = app_->local_network().host();
        const std::int64_t vault_before = host != nullptr ? host->vault_time_ns() : 0;
        const ThreadTimes times_before = thread_times();
        const auto started = std::chrono::steady_clock::now();
        HeadlessAppTest::frame();
        const double wall_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        const ThreadTimes times_after = thread_times();
        const double took = deriving_before || joiner_derives_key()
                                ? static_cast<double>(times_after.running - times_before.running) / 1e6
                                : wall_ms - static_cast<double>(times_after.waiting - times_before.waiting) / 1e6;
        host = app_->local_network().host();
        const double vault_ms = host != nullptr ? static_cast<double>(host->vault_time_ns() - vault_before) / 1e6 : 0;
        longest_frame_ms_ = std::max(longest_frame_ms_, took - vault_ms);
        longest_vault_ms_ = std::max(longest_vault_ms_, vault_ms);
    }
    // Whether the joining side of the pairing under way (the App's service or the scripted
    // device) derives its key from the given passphrase.
    bool joiner_derives_key() {
        const auto deriving = [](const lan::LanService* service) {
            return service != nullptr && service->view().join.state == JoinState::passphrase_given;
        };
        return deriving(peer_.service.get()) || deriving(app_->local_network().service());
    }
    // Draws frames until the condition holds (the UI thread runs the service's vault work).
    bool frames_until(const std::function<bool()>& condition, Milliseconds within = Milliseconds(20000)) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            frame();
            std::this_thread::sleep_for(Milliseconds(2));
        }
        return true;
    }
    // Whether the text shows within the time; when not, the texts drawn go into the failure.
    ::testing::AssertionResult text_shows(std::string_view part) {
        if (frames_until([&] { return text_drawn(part); })) return ::testing::AssertionSuccess();
        std::string drawn;
        for (const std::string& text : testing::drawn_texts) drawn += "\n  " + text;
        return ::testing::AssertionFailure() << "not drawn: " << part << "; drawn:" << drawn;
    }
    bool item_shows(const char* label) {
        return frames_until([&] { return drawn_item_centre(label).has_value(); });
    }
    // Draws frames as the main loop does once the user's input has passed: two after every
    // wake-up, and otherwise only while the App animates, at its next timed event or, while a
    // text field is active, every half second. A wake-up that comes while a frame is drawn is
    // not lost: the main loop's wait returns at once then. True once the text shows.
    bool shows_when_woken(std::string_view part, Milliseconds within = Milliseconds(10000)) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (!text_drawn(part)) {
            const int wakes = wakes_before_frame_;
            auto until = deadline;
            // The main loop's own wait, with no input seen lately; negative: until woken.
            if (const double wait = wait_seconds(*app_, app_->next_wakeup(), 0); wait >= 0) {
                const auto due = std::chrono::duration_cast<Milliseconds>(std::chrono::duration<double>(wait));
                until = std::min(until, std::chrono::steady_clock::now() + due);
            }
            while (counting_platform_.wakes == wakes && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(Milliseconds(1));
            }
            if (counting_platform_.wakes == wakes && std::chrono::steady_clock::now() >= deadline) return false;
            for (int drawn = 0; drawn < 2; ++drawn) {
                frame();
                if (text_drawn("Local network sync is off.")) ++frames_showing_off_;
            }
        }
        return true;
    }
    lan::LanService::View view() { return app_->local_network().service()->view(); }
    void turn_on() {
        app_->navigate(screen::local_network, {});
        ASSERT_TRUE(item_shows("Turn on local network sync"));
        click_item("Turn on local network sync");
        ASSERT_TRUE(frames_until([&] { return app_->lan_running(); }));
    }
    void type_into(const char* field, std::string_view text) {
        click_item(field);
        test::HeadlessUi::type(text);
        frame();
    }

    // The App in onboarding mode admits the scripted joiner through its screens; the window never
    // takes more than a frame's budget meanwhile. The roster of its Welcome holds the marker: the
    // cluster's first secret is the marked one it was alone with.
    void admit_peer() {
        make_app(true);
        open_database();
        ASSERT_TRUE(lan::testing::seed_lone_secret(app_->vault(), lan::testing::marked_cluster_secret()));
        peer_.config.beacon_targets = {{"127.0.0.1", discovery_port_}};
        peer_.create();
        turn_on();
        EXPECT_TRUE(text_shows("No other devices yet"));
        ASSERT_TRUE(item_shows("Add a device"));
        click_item("Add a device");
        EXPECT_EQ(app_->route().screen, screen::onboarding);
        ASSERT_TRUE(text_shows("Waiting for a device"));
        const std::string label = view().onboarding_label;
        EXPECT_TRUE(text_drawn("pick the label " + label + ". Accept its key"));
        EXPECT_TRUE(text_drawn("10:00") || text_drawn("9:5")) << "the time left counts down from ten minutes";

        longest_frame_ms_ = 0;
        ASSERT_TRUE(peer_.service->prepare_to_join());
        peer_.service->search_listeners();
        peer_.service->join_address("127.0.0.1");
        ASSERT_TRUE(item_shows("Accept"));
        EXPECT_TRUE(text_drawn("\"Laptop\""));
        EXPECT_TRUE(text_drawn(peer_.view().fingerprint)) << "the joiner's key is shown to compare";
        click_item("Accept");
        ASSERT_TRUE(frames_until([&] { return peer_.view().join.state == JoinState::listener_shown; }));
        peer_.service->decide_listener(lan::JoinerDecision::keys_match);
        ASSERT_TRUE(frames_until([&] { return peer_.view().join.state == JoinState::waiting_for_passphrase; }));
        EXPECT_TRUE(text_shows("Waiting for the passphrase on the other device..."));
        peer_.service->give_join_passphrase(SecretString(testing::kPassphrase));
        ASSERT_TRUE(text_shows("Enter this code on the other device:"));
        const std::string code(view().pairing_code.view());
        EXPECT_TRUE(text_drawn(code));
        EXPECT_TRUE(text_drawn("3 attempts left with this code"));
        // The listener shows its code before the joiner has the answer to its passphrase: the
        // joiner's user types it once asked (a code given before is dropped, as is one typed
        // for an earlier request).
        ASSERT_TRUE(frames_until([&] { return peer_.view().join.state == JoinState::waiting_for_code; }));
        peer_.service->give_join_code(code);
        ASSERT_TRUE(frames_until([&] { return peer_.view().join.state == JoinState::joined; }))
            << peer_.view().join.failure_text;
        EXPECT_LT(longest_frame_ms_, kFrameBudgetMs) << "a frame during the pairing took too long";
        RecordProperty("longest_database_work_ms", std::to_string(longest_vault_ms_));
    }

    // The App, on the join screen's search, joins the listener by its address; the App's user and
    // the listener's answer as they should. Frames run throughout, or with `only_when_woken` only
    // those that the main loop would draw without the user's input.
    void join_by_address(JoinDevice& listener, bool only_when_woken = false) {
        const auto step_shows = [&](std::string_view text) {
            return only_when_woken ? shows_when_woken(text) : text_shows(text);
        };
        // The listener's row comes into the list above the field once its announcement is heard:
        // until then a click aimed at the field or at "Join" may land where they no longer are.
        ASSERT_TRUE(step_shows(listener.view().onboarding_label + "   127.0.0.1"));
        ASSERT_TRUE(item_shows("##lan_address"));
        app_->local_network().forms().join_address.clear();  // the field keeps what was typed before
        type_into("##lan_address", "127.0.0.1");
        click_item("Join");
        ASSERT_TRUE(step_shows("Connected to \"Office\". Compare both keys with its screen."));
        click_item("The keys match");
        ASSERT_TRUE(step_shows("Waiting for \"Office\" to accept this device's key..."));
        lan::testing::accept_offer(listener);
        ASSERT_TRUE(step_shows("Enter the passphrase of your database."));
        type_into("##lan_passphrase", lan::testing::kMarkedPassphrase);  // the listener's is marked
        click_item("Continue");
        ASSERT_TRUE(step_shows("Enter the code \"Office\" shows."));
        type_into("##lan_code", lan::testing::shown_code(listener));
        click_item("Continue");
    }
    // A listener with its own database (under the marked passphrase) in onboarding mode, on this
    // test's onboarding port. The roster of its Welcome holds the marker too: the cluster's first
    // secret is the marked one it was alone with.
    void start_listening(JoinDevice& listener) {
        listener.config.beacon_targets = {{"127.0.0.1", discovery_port_}};
        ASSERT_TRUE(lan::testing::seed_lone_secret(listener.host, lan::testing::marked_cluster_secret()));
        listener.create();
        ASSERT_TRUE(listener.service->start());
        ASSERT_TRUE(lan::testing::start_onboarding_when_ready(listener));
    }

    std::uint16_t onboarding_port_ = lan::testing::free_onboarding_port();
    std::uint16_t discovery_port_ = lan::testing::free_udp_port();
    JoinDevice peer_{"Laptop", false, onboarding_port_};
    double longest_frame_ms_ = 0;
    double longest_vault_ms_ = 0;
    int frames_showing_off_ = 0;  // of those drawn as when woken
    int wakes_before_frame_ = 0;  // the platform's count of wake-ups as the last frame began
    WakeCountingPlatform counting_platform_;
};

// The admitted joiner is shown as a member and removed again.
TEST_F(LanScreensTest, ListenerAddsAndRemovesADevice) {
    ASSERT_NO_FATAL_FAILURE(admit_peer());

    app_->switch_route(screen::local_network, {});
    ASSERT_TRUE(text_shows("2 devices"));
    EXPECT_TRUE(text_shows("\"Laptop\""));
    EXPECT_TRUE(text_drawn("\"Desk\" (this device)"));
    ASSERT_TRUE(item_shows("Remove"));
    EXPECT_FALSE(drawn_item_centre("Remove", 1).has_value()) << "this device's row offers no removal";
    EXPECT_FALSE(drawn_item_centre("Lost...", 1).has_value());

    // Once both are on the network with the same changes, the entry list says so.
    app_->switch_route(screen::entry_list, {});
    ASSERT_TRUE(item_shows("Local network: The other device has the same changes as this one."));
    click_item("Local network: The other device has the same changes as this one.");
    EXPECT_EQ(app_->route().screen, screen::local_network);

    ASSERT_TRUE(item_shows("Remove"));
    click_item("Remove");
    EXPECT_TRUE(text_shows("Removed devices"));
    EXPECT_TRUE(frames_until([&] { return peer_.view().phase == lan::LanService::kPhaseRemoved; }))
        << "the removed device learns it";
}

// "Lost..." on a member's row opens the lost-device form for it, and the removal step of the
// passphrase change goes through the running service, which lists the removal as its own change
// (the vault alone would remove it without a word).
TEST_F(LanScreensTest, LostDeviceIsRemovedThroughTheRunningService) {
    ASSERT_NO_FATAL_FAILURE(admit_peer());
    const std::string lost_id = peer_.view().device_id;
    PassphraseProcessScreen& process = app_->passphrase_process();
    process.set_key_derivation(testing::derive_for_test);
    app_->switch_route(screen::local_network, {});
    ASSERT_TRUE(item_shows("Lost..."));
    click_item("Lost...");
    EXPECT_EQ(app_->route().screen, screen::passphrase_process);
    EXPECT_EQ(process.form().lan_id, lost_id);
    ASSERT_TRUE(item_shows("\"Laptop\" (lost)##lost_member"));
    process.current_passphrase().assign(testing::kPassphrase);
    process.new_passphrase().assign(kNewPassphrase);
    process.confirm_passphrase().assign(kNewPassphrase);
    click_item("Start");
    ASSERT_TRUE(process.has_process());
    ASSERT_TRUE(frames_until([&] { return process.process_view().state != ProcessState::working; }));
    const ProcessView done = process.process_view();
    EXPECT_EQ(done.state, ProcessState::finished) << done.message;
    ASSERT_FALSE(done.steps.empty());
    EXPECT_EQ(done.steps.front().kind, StepKind::remove_device);
    EXPECT_EQ(done.steps.front().status, StepStatus::done) << done.steps.front().message;

    const std::vector<std::string> changes = view().roster_changes;
    EXPECT_NE(std::find(changes.begin(), changes.end(), "\"Laptop\" was removed by \"Desk\""), changes.end())
        << "the service removed it";
    EXPECT_FALSE(app_->vault().roster().is_member(lost_id));
    EXPECT_TRUE(app_->lan_running());
}

// The joined device's passphrase is replaced there: its row says it uses another passphrase,
// and the new one typed into its form is taken over, with no copy left in the user interface.
TEST_F(LanScreensTest, AMembersNewPassphraseIsEnteredOnItsRow) {
    ASSERT_NO_FATAL_FAILURE(admit_peer());
    ASSERT_TRUE(frames_until([&] { return peer_.view().phase == lan::LanService::kPhaseMember; }));
    const tamrel_enc::Key new_key = tamrel_enc::Key::derive(kNewPassphrase, std::string(16, '\x33'));
    KeyResult installed = KeyResult::unavailable;
    ASSERT_TRUE(peer_.host.with_vault([&](Vault& vault) {
        KeyReplacement replacement;
        replacement.by = "Laptop";
        installed = vault.install_new_key(new_key, replacement);
    }));
    ASSERT_EQ(installed, KeyResult::installed);

    app_->switch_route(screen::local_network, {});
    ASSERT_TRUE(text_shows("Uses another passphrase."));
    ASSERT_TRUE(item_shows("Enter its passphrase"));
    click_item("Enter its passphrase");
    ASSERT_TRUE(item_shows("##member_passphrase"));
    type_into("##member_passphrase", kNewPassphrase);
    click_item("Check");
    EXPECT_TRUE(app_->local_network().forms().member_passphrase.empty());
    EXPECT_FALSE(imgui_holds(kNewPassphrase)) << "the user interface keeps no copy of the passphrase";
    EXPECT_TRUE(text_shows("This database uses the new passphrase now."));
    EXPECT_EQ(app_->vault().current_salt(), new_key.salt);
}

// The App without a database joins the scripted listener from the welcome screen: it finds
// its label, compares keys, gives the passphrase and the code (which takes digits only, and
// only six of them), receives the database and opens it on the join screen.
TEST_F(LanScreensTest, JoinerReceivesTheDatabaseFromTheWelcomeScreen) {
    JoinDevice listener("Office", true, onboarding_port_, &testing::test_key());
    listener.config.beacon_targets = {{"127.0.0.1", discovery_port_}};
    listener.create();
    ASSERT_TRUE(listener.service->start());
    ASSERT_TRUE(eventually([&] {
        listener.service->start_onboarding();
        return listener.view().onboarding_state == OnboardingState::on;
    }));
    make_app(false);
    frame();
    ASSERT_TRUE(item_shows("I have TamrelSafe on a device nearby!"));
    click_item("I have TamrelSafe on a device nearby!");
    EXPECT_EQ(app_->route().screen, screen::join);
    EXPECT_TRUE(item_shows("Back")) << "the way back to the welcome screen";

    longest_frame_ms_ = 0;
    const std::string label = listener.view().onboarding_label;
    ASSERT_TRUE(text_shows(label + "   127.0.0.1"));
    click_item("127.0.0.1");
    ASSERT_TRUE(item_shows("The keys match"));
    EXPECT_TRUE(text_drawn("Connected to \"Office\". Compare both keys with its screen."));
    click_item("The keys match");
    lan::testing::accept_offer(listener);
    ASSERT_TRUE(item_shows("##lan_passphrase"));
    type_into("##lan_passphrase", testing::kPassphrase);
    click_item("Continue");
    EXPECT_TRUE(app_->local_network().forms().join_passphrase.empty()) << "the typed passphrase is handed over";
    EXPECT_FALSE(imgui_holds(testing::kPassphrase)) << "the user interface keeps no copy of it";
    ASSERT_TRUE(item_shows("##lan_code"));
    const std::string code = lan::testing::shown_code(listener);

    // Five digits and a click do nothing; the field keeps them.
    type_into("##lan_code", code.substr(0, 5));
    click_item("Continue");
    EXPECT_EQ(app_->local_network().forms().join_code.view(), code.substr(0, 5));
    EXPECT_EQ(view().join.state, JoinState::waiting_for_code);
    // Signs that a decimal field would take stay out; the sixth digit completes the code.
    type_into("##lan_code", std::string(".+-*/") + code[5]);
    EXPECT_EQ(app_->local_network().forms().join_code.view(), code);
    click_item("Continue");
    ASSERT_TRUE(text_shows("This device joined the local network devices of \"Office\" and received your database."));
    EXPECT_LT(longest_frame_ms_, kFrameBudgetMs) << "a frame during the pairing took too long";
    RecordProperty("longest_database_work_ms", std::to_string(longest_vault_ms_));
    EXPECT_TRUE(app_->vault().is_open());
    EXPECT_TRUE(app_->history().empty()) << "no way back to the welcome screen";
    EXPECT_FALSE(drawn_item_centre("Back").has_value());
    click_item("Done");
    EXPECT_EQ(app_->route().screen, screen::entry_list);
    EXPECT_TRUE(app_->lan_running());
}

// Without a database the App asks for no timed redraw: the join screen moves on from step to
// step only because every step of the join wakes the window. While the received database starts
// local network sync, the screen goes on waiting rather than saying that sync is off.
TEST_F(LanScreensTest, JoinScreenWithoutADatabaseIsWokenByEveryStep) {
    JoinDevice listener("Office", true, onboarding_port_, &lan::testing::marked_key());
    start_listening(listener);
    make_app(false);
    frame();
    click_item("I have TamrelSafe on a device nearby!");
    ASSERT_NO_FATAL_FAILURE(join_by_address(listener, true));
    EXPECT_TRUE(
        shows_when_woken("This device joined the local network devices of \"Office\" and received your database."));
    EXPECT_EQ(frames_showing_off_, 0) << "frames that said local network sync is off";
}

// A found listener that stops announcing is marked as not heard any more once the expiry has
// passed, on a window that no database wakes.
TEST_F(LanScreensTest, AListenerThatFallsSilentIsMarkedWithoutADatabase) {
    JoinDevice listener("Office", true, onboarding_port_, &lan::testing::marked_key());
    start_listening(listener);
    peer_.config.listener_expiry_ms = 1000;  // the App's service takes the scripted device's times
    make_app(false);
    frame();
    click_item("I have TamrelSafe on a device nearby!");
    const std::string row = listener.view().onboarding_label + "   127.0.0.1";
    ASSERT_TRUE(shows_when_woken(row));
    EXPECT_FALSE(text_drawn("not heard any more"));
    listener.service->end_onboarding();
    EXPECT_TRUE(shows_when_woken(row + "   not heard any more"));
}

// The database arrives, but no local network state can be stored beside it: the join screen
// says so and leads on to the local network screen.
TEST_F(LanScreensTest, ADatabaseThatArrivesWithoutLocalNetworkSyncSaysSo) {
    JoinDevice listener("Office", true, onboarding_port_, &lan::testing::marked_key());
    start_listening(listener);
    make_app(false);
    std::filesystem::create_directory(database_path_ + ".lan");  // where the state file belongs
    frame();
    click_item("I have TamrelSafe on a device nearby!");
    ASSERT_NO_FATAL_FAILURE(join_by_address(listener));
    ASSERT_TRUE(text_shows("The database arrived, but local network sync could not start."));
    EXPECT_TRUE(app_->vault().is_open());
    EXPECT_FALSE(app_->lan_running());
    ASSERT_TRUE(item_shows("Done"));
    click_item("Done");
    EXPECT_EQ(app_->route().screen, screen::local_network);
    EXPECT_TRUE(item_shows("Turn on local network sync"));
}

// The App joins, is removed by the listener, leaves from the local network screen (forgetting its
// key) and joins again as a new device.
TEST_F(LanScreensTest, ARemovedDeviceLeavesAndJoinsAgainAsANewDevice) {
    JoinDevice listener("Office", true, onboarding_port_, &lan::testing::marked_key());
    start_listening(listener);
    make_app(false);
    const auto scripted_config = app_->local_network().adjust_config;
    app_->local_network().adjust_config = [&, scripted_config](lan::LanServiceConfig& config) {
        scripted_config(config);
        config.beacon_targets.push_back({"127.0.0.1", listener.config.discovery_port});
    };
    frame();
    click_item("I have TamrelSafe on a device nearby!");
    ASSERT_NO_FATAL_FAILURE(join_by_address(listener));
    ASSERT_TRUE(text_shows("and received your database."));
    click_item("Done");
    const std::string old_id = view().device_id;

    listener.service->remove_device(old_id);
    app_->switch_route(screen::local_network, {});
    ASSERT_TRUE(text_shows("This device was removed from your local network devices."));
    ASSERT_TRUE(item_shows("Leave the local network devices"));
    click_item("Leave the local network devices");
    click_item("Leave");
    ASSERT_TRUE(item_shows("Turn on local network sync"));
    click_item("Turn on local network sync");
    ASSERT_TRUE(item_shows("Join a device"));
    EXPECT_TRUE(text_drawn("This database belongs to devices this one is not onboarded with."));
    EXPECT_NE(view().device_id, old_id) << "a new key";
    click_item("Join a device");
    EXPECT_EQ(app_->route().screen, screen::join);
    ASSERT_TRUE(lan::testing::start_onboarding_when_ready(listener));
    ASSERT_NO_FATAL_FAILURE(join_by_address(listener));
    ASSERT_TRUE(text_shows("This device joined the local network devices of \"Office\". They synchronize now."));
    EXPECT_EQ(view().phase, lan::LanService::kPhaseMember);
    const tamrel_lan::Roster roster = app_->vault().roster();
    EXPECT_TRUE(roster.is_removed(old_id));
    EXPECT_TRUE(frames_until([&] { return app_->vault().roster().is_member(view().device_id); }))
        << "a session brings the listener's record of the new device";
}

// A state file that does not open is kept aside when local network sync is turned on, with the
// notice of every state file kept aside, and the service starts with a new one.
TEST_F(LanScreensTest, AnUnreadableStateFileIsKeptAsideWhenTurnedOn) {
    std::ofstream(database_path_ + ".lan", std::ios::binary) << "not a state file";
    make_app(true);
    open_database();
    turn_on();
    const std::string name = std::filesystem::path(database_path_).filename().string();
    EXPECT_TRUE(text_shows("The file " + name +
                           ".lan did not open with the passphrase of this database and was kept as " + name +
                           ".lan.unreadable-"));
    EXPECT_TRUE(text_drawn("No other devices yet"));
    ASSERT_TRUE(app_->vault().lan_state().has_value());
}

// A state file that the service cannot use, found at an unlock, is kept aside then, byte for byte,
// and the user is told once: local network sync stays off until it is turned on, which starts
// anew. Today's state file, one that does not open, and one that opens but holds no state.
TEST_F(LanScreensTest, AStateFileThatCannotBeUsedIsToldAtTheUnlock) {
    const std::string path = database_path_ + ".lan";
    const std::string name = std::filesystem::path(database_path_).filename().string();
    struct Case {
        const char* what;
        std::string sealed;  // the text sealed under the database's key; empty: these bytes unsealed
        const char* told;
    };
    const Case cases[] = {
        {"no container", "", " did not open with the passphrase of this database and was kept as "},
        {"no device key", R"({"enabled": true, "lone secret": ""})", " could not be read and was kept as "},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        make_app(true);
        std::string text = test.sealed;
        if (text.empty()) {
            std::ofstream(path, std::ios::binary) << "not a state file";
        } else {
            ASSERT_TRUE(write_sidecar(path, text, testing::test_key()));
        }
        std::ifstream file(path, std::ios::binary);
        const std::string bytes(std::istreambuf_iterator<char>(file), {});
        const auto unlock = [&] {
            app_->passphrase_input().assign(testing::kPassphrase);
            app_->start_task(App::kUnlockTask);
            frame();
            ASSERT_TRUE(app_->vault().is_open());
        };
        unlock();
        const std::string notice = "The file " + name + ".lan" + test.told + name + ".lan.unreadable-";
        EXPECT_TRUE(text_shows(notice));
        EXPECT_TRUE(text_drawn("Local network sync stays off until you turn it on again."));
        EXPECT_FALSE(app_->lan_running());
        EXPECT_FALSE(std::filesystem::exists(path));
        std::string kept;
        for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path())) {
            if (entry.path().filename().string().starts_with(name + ".lan.unreadable-")) kept = entry.path().string();
        }
        ASSERT_FALSE(kept.empty());
        std::ifstream kept_file(kept, std::ios::binary);
        EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(kept_file), {}) == bytes);

        app_->lock();
        unlock();
        frame();
        EXPECT_FALSE(text_drawn(notice)) << "told once";
        turn_on();
        EXPECT_TRUE(text_shows("No other devices yet"));
        EXPECT_TRUE(app_->vault().lan_state().has_value());
        std::filesystem::remove(kept);
    }
}

// The App joins with its own database while its online sync account has no device id yet: the
// join asks the sync service, which takes the request and never answers. A lock returns at once.
TEST_F(LanScreensTest, LockDuringAJoinWaitsForNoOnlineRequest) {
    lan::testing::SilentSyncService service;
    JoinDevice listener("Office", true, onboarding_port_, &lan::testing::marked_key());
    start_listening(listener);
    make_app(true);
    open_database();
    SyncAccount account;
    account.server = service.url();
    account.email = "user@example.org";
    account.token.assign("silent-service-token-0123456789");
    ASSERT_TRUE(app_->vault().save_sync_account(account));
    turn_on();
    ASSERT_TRUE(item_shows("Join a device"));
    click_item("Join a device");
    ASSERT_NO_FATAL_FAILURE(join_by_address(listener));
    ASSERT_TRUE(frames_until([&] { return service.asked.load(); })) << view().join.failure_text;

    const auto started = std::chrono::steady_clock::now();
    app_->lock();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));  // the request's wait is 30 s
    EXPECT_FALSE(app_->lan_running());
}

// The App leaves while the other member takes the leave's session and never answers (its vault
// work never comes round). A lock returns at once, and the leave ends as one that reached nobody
// in time: this device's removal recorded, its local network state forgotten.
TEST_F(LanScreensTest, LockDuringALeaveWaitsForNoMember) {
    peer_.config.leave_ms = 60000;  // the App's leave deadline, as it takes the scripted device's settings
    ASSERT_NO_FATAL_FAILURE(admit_peer());
    ASSERT_TRUE(frames_until([&] {
        const std::vector<lan::MemberStatus> members = view().members;
        return std::any_of(members.begin(), members.end(),
                           [](const lan::MemberStatus& member) { return member.on_network; });
    })) << "the member is heard, so the leave tells it";
    const std::string own_id = view().device_id;
    peer_.host.hold_pump(true);
    app_->switch_route(screen::local_network, {});
    ASSERT_TRUE(item_shows("Leave the local network devices"));
    click_item("Leave the local network devices");
    click_item("Leave");
    ASSERT_TRUE(frames_until([&] { return app_->vault().roster().is_removed(own_id); }));
    std::this_thread::sleep_for(Milliseconds(200));  // the member takes the session meanwhile

    const auto started = std::chrono::steady_clock::now();
    app_->lock();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    peer_.host.hold_pump(false);
    EXPECT_FALSE(app_->lan_running());
    EXPECT_FALSE(std::filesystem::exists(database_path_ + ".lan")) << "the leave is finished on this device";
}

// The pending roster holds the cluster's secrets: the copies of the local network state that the
// service reads and stores at every start and refresh, and the App at every unlock, wipe it when
// they are released.
TEST_F(LanScreensTest, ThePendingRosterIsWipedWhereverTheStateIsRead) {
    make_app(true);
    open_database();
    turn_on();
    std::optional<LanState> state = app_->vault().lan_state();
    ASSERT_TRUE(state.has_value());
    // No roster this device is in: it stays pending, and every refresh reads it again.
    state->pending_roster = tamrel_lan::Secret("S3cr3t! the cluster's secrets as a Welcome carried them");
    ASSERT_TRUE(app_->vault().save_lan_state(*state));
    state.reset();
    const int marked = marked_frees::marked_blocks_freed_by([&] {
        EXPECT_TRUE(app_->local_network().service()->refresh_cluster());  // on the UI thread: at once
        (void)app_->device_label();
        app_->lock();
        app_->passphrase_input().assign(testing::kPassphrase);
        app_->start_task(App::kUnlockTask);
        frame();
        EXPECT_TRUE(app_->lan_running()) << "the unlock started the service again";
    });
    EXPECT_EQ(marked, 0);
}

// Back from the join screen stops the service and shows the welcome screen; choosing the
// nearby device again builds on the same service.
TEST_F(LanScreensTest, BackFromJoiningStopsTheService) {
    make_app(false);
    frame();
    click_item("I have TamrelSafe on a device nearby!");
    ASSERT_TRUE(text_shows("Looking for devices..."));
    lan::LanService* service = app_->local_network().service();
    click_item("Back");
    EXPECT_EQ(app_->route().screen, screen::welcome);
    EXPECT_FALSE(app_->lan_running());
    frame();
    click_item("I have TamrelSafe on a device nearby!");
    EXPECT_TRUE(app_->lan_running());
    EXPECT_EQ(app_->local_network().service(), service);
}

// A typed address that is refused shows the service's words, and the field keeps it.
TEST_F(LanScreensTest, JoinScreenShowsRefusedAddresses) {
    make_app(false);
    frame();
    click_item("I have TamrelSafe on a device nearby!");
    struct Case {
        const char* typed;
        const char* shown;
    };
    for (const Case& item : {Case{"nas.local", "Enter the address in numbers, as the other device shows it"},
                             Case{"8.8.8.8", "That address is not on a local network."},
                             Case{"192.168.1.20:0", "The port after the colon must be a number from 1 to 65535."}}) {
        app_->local_network().forms().join_address.clear();
        ASSERT_TRUE(item_shows("##lan_address"));
        type_into("##lan_address", item.typed);
        click_item("Join");
        EXPECT_TRUE(text_shows(item.shown)) << item.typed;
        EXPECT_EQ(app_->local_network().forms().join_address.view(), item.typed);
        EXPECT_EQ(view().join.state, JoinState::searching) << item.typed;
    }
}

// Each lock stops the service; the unlock starts it again while its state says it is on.
// Turning it off from the screen keeps the window drawing and holds after the next unlock.
TEST_F(LanScreensTest, LockStopsAndUnlockResumesTheService) {
    make_app(true);
    open_database();
    turn_on();
    const auto unlock = [&] {
        app_->passphrase_input().assign(testing::kPassphrase);
        app_->start_task(App::kUnlockTask);
        frame();
        ASSERT_TRUE(app_->vault().is_open());
    };
    app_->lock();
    EXPECT_FALSE(app_->lan_running());
    unlock();
    EXPECT_TRUE(app_->lan_running()) << "the unlock resumes the service";

    app_->navigate(screen::local_network, {});
    ASSERT_TRUE(item_shows("Turn off local network sync"));
    // A service thread asks for vault work, which only this thread runs, as the service stops:
    // the window goes on drawing, and running that work, while the threads end.
    lan::LanService& service = *app_->local_network().service();
    lan::LanHost& host = *app_->local_network().host();
    ASSERT_TRUE(service.spawn([&] {
        while (service.running()) std::this_thread::sleep_for(Milliseconds(1));
        (void)host.with_vault([](Vault&) {});
    }));
    longest_frame_ms_ = 0;
    click_item("Turn off local network sync");
    ASSERT_TRUE(item_shows("Turn on local network sync"));
    EXPECT_LT(longest_frame_ms_, kFrameBudgetMs);
    EXPECT_FALSE(app_->vault().lan_state()->enabled);
    app_->lock();
    unlock();
    EXPECT_FALSE(app_->lan_running()) << "turned off stays off";
}

// A database without local network state builds no service when it is unlocked.
TEST_F(LanScreensTest, UnlockWithoutStateBuildsNoService) {
    make_app(true);
    app_->passphrase_input().assign(testing::kPassphrase);
    app_->start_task(App::kUnlockTask);
    frame();
    ASSERT_TRUE(app_->vault().is_open());
    EXPECT_EQ(app_->local_network().service(), nullptr);
    EXPECT_FALSE(text_drawn("Local network:"));
}

// The host as the service's threads use it: vault work runs on the UI thread between frames,
// not at all while the vault is locked, and never holds up a lock or the App's end; lock
// requests lead to one lock with its message.
TEST_F(LanScreensTest, HostCarriesVaultWorkAndLockRequests) {
    make_app(true);
    open_database();
    turn_on();
    lan::LanHost& host = *app_->local_network().host();  // as the service's threads see it
    bool ran_on_ui = false;
    const std::thread::id ui = std::this_thread::get_id();
    std::thread worker([&] {
        EXPECT_TRUE(
            host.with_vault([&](Vault& vault) { ran_on_ui = vault.is_open() && std::this_thread::get_id() == ui; }));
    });
    ASSERT_TRUE(frames_until([&] { return ran_on_ui; }));
    worker.join();

    host.request_lock();
    host.request_lock();
    frame();
    EXPECT_FALSE(app_->vault().is_open());
    EXPECT_EQ(app_->error_text(), LocalNetwork::kLockoutLockMessage);
    EXPECT_EQ(app_->route().screen, screen::unlock);
    bool ran = false;
    EXPECT_FALSE(host.with_vault([&](Vault&) { ran = true; })) << "the queue stays closed after the lock";
    EXPECT_FALSE(ran);
    host.request_lock();  // no vault open: dropped without a message
    app_->clear_error();
    frame();
    EXPECT_TRUE(app_->error_text().empty());

    // A service thread waits for the vault while the App ends: the end lets it go at once.
    open_database();
    app_->local_network().start();
    std::atomic<bool> answered{false};
    std::thread waiting([&] {
        (void)host.with_vault([](Vault&) {});
        answered = true;
    });
    std::this_thread::sleep_for(Milliseconds(50));
    const auto started = std::chrono::steady_clock::now();
    app_.reset();
    waiting.join();
    EXPECT_TRUE(answered);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "quitting waited too long";
}

// Alerts and their badge, the refusal of onboarding on a taken port, and the screens of a
// stopped service.
TEST_F(LanScreensTest, AlertsRefusalsAndTheStoppedService) {
    make_app(true);
    open_database();
    app_->navigate(screen::onboarding, {});
    EXPECT_TRUE(text_shows("Local network sync is off."));
    app_->switch_route(screen::join, {});
    EXPECT_TRUE(text_shows("Local network sync is off."));
    turn_on();

    app_->local_network().service()->log("192.0.2.7", "pairing_code_failure", true);
    app_->local_network().service()->flush_log();
    EXPECT_TRUE(text_shows("1 alert of local network sync you have not seen yet, see Alerts below."));
    EXPECT_TRUE(text_drawn("1 alert you have not seen yet, the newest first:"));
    EXPECT_TRUE(text_drawn("  pairing_code_failure  192.0.2.7"));
    ASSERT_TRUE(item_shows("Mark as seen"));
    click_item("Mark as seen");
    EXPECT_TRUE(frames_until([&] { return !text_drawn("you have not seen yet"); }));
    EXPECT_TRUE(text_drawn("  pairing_code_failure  192.0.2.7")) << "a seen alert stays listed";
    EXPECT_FALSE(drawn_item_centre("Mark as seen").has_value());

    lan::TcpListener taken;
    ASSERT_TRUE(taken.open(onboarding_port_)) << "the onboarding port is held by someone else";
    ASSERT_TRUE(item_shows("Add a device"));
    click_item("Add a device");
    EXPECT_TRUE(text_shows("Could not open the port for onboarding, another TamrelSafe may be in onboarding mode."));
    EXPECT_TRUE(text_drawn("Onboarding mode is off."));
    EXPECT_TRUE(item_shows("Start onboarding mode"));
}

// The App's host of the service on the fixture's open vault.
class LanHostTest : public HeadlessAppTest {
protected:
    LanHostTest() : HeadlessAppTest(kDisplay) {}
};

// A quiet platform that notes, at each wake-up, whether vault work waits in the executor: what
// the window's next drain finds.
class QueueSeeingPlatform final : public Platform {
public:
    explicit QueueSeeingPlatform(const lan::VaultExecutor& executor) : executor_(executor) {}
    void set_clipboard_text(std::string_view) override {}
    void clear_clipboard() override {}
    void wake() override { ++(executor_.has_pending() ? wakes_with_work : wakes_without_work); }

    std::atomic<int> wakes_with_work{0};
    std::atomic<int> wakes_without_work{0};

private:
    const lan::VaultExecutor& executor_;
};

// Work of another thread for the vault (the local network service's, the passphrase process's)
// wakes the window once it waits in the queue: a window woken before then drains nothing, draws
// and waits again, and the work waits for its start deadline.
TEST_F(LanHostTest, VaultWorkWakesTheWindowOnceItIsQueued) {
    struct Case {
        const char* work;
        std::function<bool(Vault&, lan::VaultExecutor&, Platform&)> ask;
    };
    const auto lan_host = [](const std::function<bool(AppLanHost&)>& ask) {
        return [ask](Vault& vault, lan::VaultExecutor& executor, Platform& platform) {
            std::atomic<bool> lock_requested{false};
            AppLanHost host(vault, executor, platform, lock_requested, [] {});
            return ask(host);
        };
    };
    const auto process_host = [](const std::function<bool(ExecutorProcessHost&)>& ask) {
        return [ask](Vault& vault, lan::VaultExecutor& executor, Platform& platform) {
            std::optional<SyncAccount> account;
            ProcessHostTargets targets;
            targets.vault = &vault;
            targets.executor = &executor;
            targets.account = &account;
            targets.wake = [&platform] { platform.wake(); };
            ExecutorProcessHost host(std::move(targets));
            return ask(host);
        };
    };
    const std::vector<Case> cases = {
        {"the service's with_vault", lan_host([](AppLanHost& host) { return host.with_vault([](Vault&) {}); })},
        // The vault is open here: the task runs, and declines.
        {"the service's create_database",
         lan_host([](AppLanHost& host) { return host.create_database("", testing::test_key()); })},
        {"the process's with_vault",
         process_host([](ExecutorProcessHost& host) { return host.with_vault([](Vault&) {}); })},
        {"the process's account", process_host([](ExecutorProcessHost& host) {
             std::optional<SyncAccount> account;
             return host.account(account);
         })},
    };
    for (const Case& item : cases) {
        lan::VaultExecutor executor;
        executor.open();
        QueueSeeingPlatform platform(executor);
        std::future<bool> asked =
            std::async(std::launch::async, [&] { return item.ask(app_->vault(), executor, platform); });
        // As the window does: asleep until woken, then drains. Draining on its own meanwhile
        // could take the task before the wake looks at the queue.
        int drained_after = 0;
        while (asked.wait_for(Milliseconds(1)) != std::future_status::ready) {
            const int wakes = platform.wakes_with_work + platform.wakes_without_work;
            if (wakes > drained_after) {
                drained_after = wakes;
                executor.drain();
            }
        }
        (void)asked.get();
        EXPECT_GE(platform.wakes_with_work, 1) << item.work;
        EXPECT_EQ(platform.wakes_without_work, 0) << item.work;
    }
}

// The App's clock for the scripted state: moved by the test, so that the status line's
// once-a-second refresh is reached without waiting.
std::int64_t scripted_now_ns = 0;
std::int64_t scripted_clock() { return scripted_now_ns; }

lan::MemberStatus member(const char* name, bool on_network, const char* digest_state, bool in_session) {
    lan::MemberStatus row;
    row.id = std::string(32, name[0]);
    row.name = name;
    row.platform = 1;
    row.fingerprint = "12345 67890";
    row.on_network = on_network;
    row.digest_state = digest_state;
    row.in_session = in_session;
    return row;
}

lan::LanService::View member_view(std::vector<lan::MemberStatus> others) {
    lan::LanService::View view;
    view.phase = lan::LanService::kPhaseMember;
    view.own_name = "Desk";
    lan::MemberStatus self = member("Desk", false, "", false);
    self.is_self = true;
    view.members.push_back(self);
    for (lan::MemberStatus& other : others) view.members.push_back(std::move(other));
    return view;
}

// The entry list's status line and the local network screen's alert texts over the states a
// service can be in, with the App's service state scripted.
class LanScriptedStateTest : public HeadlessAppTest {
protected:
    LanScriptedStateTest() : HeadlessAppTest(kDisplay) {
        app_.reset();
        AppConfig configuration;
        configuration.database_path = database_path_;
        configuration.run_inline = true;
        app_ = std::make_unique<App>(platform_, configuration, scripted_clock);
        app_->vault().adopt(open_vault_with_key(database_path_, testing::test_key()));
        app_->local_network().create();  // the service object, never started, takes the screens' actions
        app_->local_network().scripted_view = [this] { return scripted_; };
    }

    // The label of the status line that the entry list draws, empty when it draws none.
    std::string status_line() {
        app_->switch_route(screen::entry_list, {});
        frame();
        for (const testing::DrawnItem& item : testing::drawn_items) {
            if (item.label.starts_with("Local network: ")) return item.label;
        }
        return {};
    }

    std::optional<lan::LanService::View> scripted_;
};

TEST_F(LanScriptedStateTest, StatusLineFollowsTheMembersState) {
    struct Case {
        const char* state;
        std::optional<lan::LanService::View> view;
        const char* line;  // empty: no status line
    };
    lan::LanService::View enabled;
    enabled.phase = lan::LanService::kPhaseEnabled;
    lan::LanService::View removed = member_view({member("Laptop", true, "same", false)});
    removed.phase = lan::LanService::kPhaseRemoved;
    const std::vector<Case> cases = {
        {"no service running", std::nullopt, ""},
        {"on, no cluster yet", enabled, ""},
        {"member alone", member_view({}), ""},
        {"removed from the cluster", removed, ""},
        {"one other, the same", member_view({member("Laptop", true, "same", false)}),
         "Local network: The other device has the same changes as this one."},
        {"three others, the same",
         member_view({member("Laptop", true, "same", false), member("Phone", true, "same", false),
                      member("Tablet", true, "same", false)}),
         "Local network: All 3 other devices have the same changes as this one."},
        {"one other, different", member_view({member("Laptop", true, "different", false)}),
         "Local network: 0 of 1 other device has the same changes as this one. 1 is synchronizing."},
        {"one other, the same but in a session", member_view({member("Laptop", true, "same", true)}),
         "Local network: 0 of 1 other device has the same changes as this one. 1 is synchronizing."},
        {"two others, not on the network",
         member_view({member("Laptop", false, "", false), member("Phone", false, "", false)}),
         "Local network: 0 of 2 other devices have the same changes as this one. 2 are not on the network: "
         "whether they have them is not known."},
        {"one of each",
         member_view({member("Laptop", true, "same", false), member("Phone", true, "different", false),
                      member("Tablet", false, "", false)}),
         "Local network: 1 of 3 other devices have the same changes as this one. 1 is synchronizing. 1 is not on "
         "the network: whether it has them is not known."},
    };
    for (const Case& item : cases) {
        scripted_ = item.view;
        scripted_now_ns += 1'000'000'000;
        EXPECT_EQ(status_line(), item.line) << item.state;
    }

    // The line is made at most once a second: a change shows after the second has passed.
    scripted_ = member_view({member("Laptop", true, "same", false)});
    scripted_now_ns += 1'000'000'000;
    ASSERT_EQ(status_line(), "Local network: The other device has the same changes as this one.");
    scripted_ = member_view({member("Laptop", true, "different", false)});
    scripted_now_ns += 999'999'999;
    EXPECT_EQ(status_line(), "Local network: The other device has the same changes as this one.");
    scripted_now_ns += 1;
    EXPECT_EQ(status_line(),
              "Local network: 0 of 1 other device has the same changes as this one. 1 is synchronizing.");
    click_item("Local network: 0 of 1 other device has the same changes as this one. 1 is synchronizing.");
    EXPECT_EQ(app_->route().screen, screen::local_network);
}

// What was typed into a form and then cancelled is wiped from the form and from the field's state
// in the user interface.
TEST_F(LanScriptedStateTest, ACancelledFormKeepsNoCopyOfWhatWasTyped) {
    const auto joining = [](JoinState state) {
        lan::LanService::View view;
        view.phase = lan::LanService::kPhaseEnabled;
        view.join.state = state;
        view.join.listener.name = "Office";
        return view;
    };
    lan::LanService::View other_passphrase = member_view({member("Laptop", true, "", false)});
    other_passphrase.members.back().other_passphrase = true;
    LanForms& forms = app_->local_network().forms();
    struct Case {
        const char* form;
        lan::LanService::View view;
        Screen screen;
        const char* opened_by;  // a link that opens the form, or null
        const char* field;
        const char* cancel;
        const char* typed;
        const SecretString& kept;
    };
    const std::vector<Case> cases = {
        {"the join's passphrase", joining(JoinState::waiting_for_passphrase), screen::join, nullptr, "##lan_passphrase",
         "Cancel", "S3cr3t the join passphrase", forms.join_passphrase},
        {"the join's code", joining(JoinState::waiting_for_code), screen::join, nullptr, "##lan_code", "Cancel",
         "482913", forms.join_code},
        {"a member's passphrase", other_passphrase, screen::local_network, "Enter its passphrase",
         "##member_passphrase", "Cancel##member_passphrase", "S3cr3t the member passphrase", forms.member_passphrase},
    };
    for (const Case& item : cases) {
        scripted_ = item.view;
        app_->switch_route(item.screen, {});
        frame();
        if (item.opened_by != nullptr) click_item(item.opened_by);
        click_item(item.field);
        test::HeadlessUi::type(item.typed);
        frame();
        ASSERT_EQ(item.kept.view(), item.typed) << item.form;
        click_item(item.cancel);
        EXPECT_TRUE(item.kept.empty()) << item.form;
        EXPECT_FALSE(imgui_holds(item.typed)) << item.form;
    }
}

TEST_F(LanScriptedStateTest, AlertBadgesCountTheUnseenAlerts) {
    const auto alerts = [](int count) {
        std::vector<lan::LogItem> items;
        for (int index = 0; index < count; ++index) {
            items.push_back({"2026-12-14T10:00:00.000Z", "alert_" + std::to_string(100 + index), "192.0.2.7", true, 1});
        }
        return items;
    };
    struct Case {
        int alerts;
        std::int32_t unseen;
        std::vector<std::string> shown;
        std::vector<std::string> not_shown;
        bool mark_as_seen;
    };
    const std::vector<Case> cases = {
        {0, 0, {}, {"Alerts", "you have not seen yet"}, false},
        {1,
         1,
         {"1 alert of local network sync you have not seen yet, see Alerts below.",
          "1 alert you have not seen yet, the newest first:", "alert_100  192.0.2.7"},
         {},
         true},
        {3,
         3,
         {"3 alerts of local network sync you have not seen yet, see Alerts below.",
          "3 alerts you have not seen yet, the newest first:", "alert_102"},
         {},
         true},
        {3, 0, {"Alerts", "alert_100", "alert_102"}, {"you have not seen yet"}, false},
        // Only the newest 30 are listed; the unseen count stays the service's.
        {31,
         31,
         {"31 alerts of local network sync you have not seen yet, see Alerts below.", "alert_101", "alert_130"},
         {"alert_100"},
         true},
    };
    for (const Case& item : cases) {
        const std::string state = std::to_string(item.alerts) + " alerts, " + std::to_string(item.unseen) + " unseen";
        lan::LanService::View view = member_view({member("Laptop", true, "same", false)});
        view.alerts = alerts(item.alerts);
        view.unseen_alerts = item.unseen;
        scripted_ = view;
        app_->switch_route(screen::local_network, {});
        frame();
        for (const std::string& text : item.shown) EXPECT_TRUE(text_drawn(text)) << state << ": " << text;
        for (const std::string& text : item.not_shown) EXPECT_FALSE(text_drawn(text)) << state << ": " << text;
        EXPECT_EQ(drawn_item_centre("Mark as seen").has_value(), item.mark_as_seen) << state;
        // The badges are the local network screen's; the entry list shows only the status line.
        EXPECT_EQ(status_line(), "Local network: The other device has the same changes as this one.") << state;
        EXPECT_FALSE(text_drawn("you have not seen yet")) << state;
    }
}

TEST(LanScreenTexts, PiecesOfTheScreensTexts) {
    struct TimeCase {
        std::int32_t seconds;
        const char* shown;
    };
    for (const TimeCase& item : {TimeCase{600, "10:00"}, TimeCase{65, "1:05"}, TimeCase{0, "0:00"},
                                 TimeCase{59, "0:59"}, TimeCase{70, "1:10"}}) {
        EXPECT_EQ(minutes_and_seconds(item.seconds), item.shown) << item.seconds;
    }
    struct CodeCase {
        const char* typed;
        bool handed_over;
    };
    for (const CodeCase& item : {CodeCase{"123456", true}, CodeCase{"12345", false}, CodeCase{"1234567", false},
                                 CodeCase{"12.456", false}, CodeCase{"+23456", false}, CodeCase{"", false}}) {
        EXPECT_EQ(is_pairing_code(item.typed), item.handed_over) << item.typed;
    }
    EXPECT_EQ(alert_count(1), "1 alert");
    EXPECT_EQ(alert_count(2), "2 alerts");
    const std::string time = "2026-12-14T10:00:00.000Z";
    struct LineCase {
        lan::LogItem item;
        std::string line;
    };
    const std::string shown = format_local_date_time(time);
    for (const LineCase& item :
         {LineCase{{time, "session_done", "", false, 1}, shown + "  session_done"},
          LineCase{{time, "beacon_replay", "10.0.0.2", true, 3}, shown + "  beacon_replay  10.0.0.2, 3 times"},
          LineCase{{time, "session_done", "", false, 2}, shown + "  session_done, 2 times"}}) {
        EXPECT_EQ(lan_log_line(item.item), item.line);
    }
}

}  // namespace
}  // namespace tamrelsafe
