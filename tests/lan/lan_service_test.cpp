// The service's lifecycle, workers and event log pipeline on a headless host with a real
// vault: what start stores, what stop leaves behind, disable without freezing, and the
// bounds and retries of the log lists.

#include "lan/lan_service.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cluster_seed.hpp"
#include "headless_host.hpp"
#include "monotonic_clock.hpp"
#include "base64.hpp"
#include "vault/lan_state.hpp"
#include "vault/state_files.hpp"

namespace tamrelsafe::lan {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::HeadlessHost;
using testing::stored_state;

std::size_t thread_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

// Threads end a moment after their join returns: wait for the count to settle.
bool thread_count_reaches(std::size_t expected) {
    return eventually([&] { return thread_count() == expected; });
}

// A monotonic clock that tests move forward.
struct TestClock {
    std::atomic<std::int64_t> offset{0};
    std::function<std::int64_t()> function() {
        return [this] { return monotonic_now_ns() + offset.load(); };
    }
};

// What sealing adds to a state file's text under a 16-byte salt: header, salt, nonce and tag.
constexpr std::size_t kSealingBytes = 7 + 16 + 24 + 16;

LanServiceConfig test_config() {
    LanServiceConfig config;
    config.device_name = "Test device";
    config.allow_loopback = true;
    config.discovery_port = 0;  // any free port
    return config;
}

class LanServiceTest : public ::testing::Test {
protected:
    std::vector<LogItem> log_file() {
        std::vector<LogItem> items;
        (void)host_.with_vault([&](Vault& vault) {
            const std::optional<LanLogLocation> location = vault.lan_log_location();
            items = read_log_file(location->path, location->key.view(), {});
        });
        return items;
    }
    static std::size_t count_event(const std::vector<LogItem>& items, const std::string& event) {
        return static_cast<std::size_t>(
            std::count_if(items.begin(), items.end(), [&](const LogItem& item) { return item.event == event; }));
    }

    HeadlessHost host_;
};

TEST_F(LanServiceTest, StartStoresTheStateAndStopLeavesTheStartInTheLogFile) {
    LanService service(&host_, test_config());
    service.stop();  // never started: nothing to do
    EXPECT_FALSE(std::filesystem::exists(host_.database_path() + ".lan"));
    ASSERT_TRUE(service.start()) << service.view().service_text;
    EXPECT_TRUE(service.running());
    EXPECT_TRUE(service.start());  // already running: nothing else happens

    const std::optional<LanState> state = stored_state(host_);
    ASSERT_TRUE(state.has_value());
    EXPECT_TRUE(state->enabled);
    EXPECT_EQ(state->device_key.private_key.size(), 32U);
    EXPECT_TRUE(state->lone_secret.has_value());  // enabled, in no cluster yet
    const std::string device_id = service.own_device_id();
    EXPECT_EQ(device_id, tamrel_lan::device_id(state->device_key.public_key));
    EXPECT_NE(service.session_port(), 0);
    const LanService::View view = service.view();
    EXPECT_EQ(view.phase, LanService::kPhaseEnabled);
    EXPECT_EQ(view.own_name, "Test device");
    EXPECT_EQ(count_event(view.events, "local_network_sync_started"), 1U);

    service.stop();
    EXPECT_FALSE(service.running());
    EXPECT_EQ(service.view().phase, LanService::kPhaseOff);
    EXPECT_EQ(count_event(log_file(), "local_network_sync_started"), 1U);

    // The device keeps its identity; the event list is rebuilt from the file, without twins.
    ASSERT_TRUE(service.start());
    EXPECT_EQ(service.own_device_id(), device_id);
    EXPECT_EQ(count_event(service.view().events, "local_network_sync_started"), 2U);
    service.stop();
    EXPECT_EQ(count_event(log_file(), "local_network_sync_started"), 2U);
}

TEST_F(LanServiceTest, StartWithoutAReachableVaultStoresNothing) {
    struct Case {
        const char* name;
        std::function<void()> before;
        std::function<void()> after;
    };
    const Case cases[] = {
        {"vault locked", [&] { host_.lock_vault(); }, [&] { host_.unlock_vault(); }},
        {"executor closed", [&] { (void)host_.on_ui([&] { host_.suspend_vault(); }); },
         [&] { host_.reopen_executor(); }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        LanService service(&host_, test_config());
        test.before();
        EXPECT_FALSE(service.start());
        EXPECT_FALSE(service.running());
        EXPECT_EQ(service.view().service_text, "Could not store the state of local network sync.");
        test.after();
    }
}

// A state file that the service cannot use is kept aside under a name of its own, byte for byte,
// and the device starts anew: one that does not open with the database's key, as every other state
// file is, and one that opens but holds no state, or more than the state's reader takes. A link
// that leads nowhere is no state file, and a folder is left alone, with the service off.
TEST_F(LanServiceTest, AnUnreadableStateFileIsSetAsideAndTheDeviceStartsAnew) {
    const std::string path = host_.database_path() + ".lan";
    const auto sealed = [&](std::string text) {
        return [&, text]() mutable { ASSERT_TRUE(write_sidecar(path, text, testing::host_key())); };
    };
    const std::string device_key = "\"device key\": \"" + tamrel_base_64::encode(std::string(32, '\x01')) + "\"";
    struct Case {
        const char* name;
        std::function<void()> make;
        bool starts;
        bool kept_aside;
    };
    const Case cases[] = {
        {"not a container", [&] { std::ofstream(path, std::ios::binary) << "garbage"; }, true, true},
        {"no JSON", sealed("{\"device key\": "), true, true},
        {"no device key", sealed("{\"enabled\": true, \"lockout\": true}"), true, true},
        {"a device key of 31 bytes",
         sealed("{\"device key\": \"" + tamrel_base_64::encode(std::string(31, '\x01')) + "\"}"), true, true},
        {"a state one byte more than its reader takes",
         [&] {
             const std::string frame = "{" + device_key + ", \"padding\": \"\"}";
             sealed(frame.substr(0, frame.size() - 2) +
                    std::string(kLanStateReadLimit + 1 - kSealingBytes - frame.size(), 'p') + "\"}")();
             ASSERT_EQ(std::filesystem::file_size(path), kLanStateReadLimit + 1);
         },
         true, true},
        {"a dangling link", [&] { std::filesystem::create_symlink(path + ".gone", path); }, true, false},
        {"a folder", [&] { std::filesystem::create_directory(path); }, false, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        test.make();
        std::string bytes;
        if (std::filesystem::is_regular_file(path)) {
            std::ifstream file(path, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(file), {});
        }
        LanService service(&host_, test_config());
        EXPECT_EQ(service.start(), test.starts) << service.view().service_text;
        std::vector<Vault::SetAsideFile> set_aside;
        ASSERT_TRUE(host_.with_vault([&](Vault& vault) { set_aside = vault.take_set_aside_files(); }));
        if (test.starts) {
            EXPECT_EQ(service.view().phase, LanService::kPhaseEnabled);
            EXPECT_TRUE(stored_state(host_).has_value());
            EXPECT_EQ(std::filesystem::symlink_status(path).type(), std::filesystem::file_type::regular);
            EXPECT_FALSE(std::filesystem::exists(path + ".gone"));
        } else {
            EXPECT_FALSE(service.running());
            EXPECT_EQ(service.view().service_text, "Could not store the state of local network sync.");
            EXPECT_TRUE(std::filesystem::is_directory(path));
        }
        ASSERT_EQ(set_aside.size(), test.kept_aside ? 1U : 0U);
        if (test.kept_aside) {
            EXPECT_EQ(set_aside.front().path, path);
            EXPECT_TRUE(set_aside.front().kept_as.starts_with(path + ".unreadable-")) << set_aside.front().kept_as;
            std::ifstream kept(set_aside.front().kept_as, std::ios::binary);
            EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(kept), {}) == bytes);
            std::filesystem::remove(set_aside.front().kept_as);
        }
        service.stop();
        std::filesystem::remove_all(path);
    }
}

// A stop that comes after start stored the state, while it reads the event log: that start
// undoes itself and says nothing.
TEST_F(LanServiceTest, AStartOvertakenByAStopEndsWithoutThreadsOrText) {
    LanService service(&host_, test_config());
    const std::size_t before = thread_count();
    int vault_calls = 0;
    host_.before_vault = [&] {
        if (++vault_calls == 3) {  // the state, the cluster, then the log location
            service.stop();
        }
    };
    EXPECT_FALSE(service.start());
    const LanService::View view = service.view();
    EXPECT_EQ(view.service_text, "");
    EXPECT_EQ(view.phase, LanService::kPhaseOff);
    EXPECT_FALSE(service.running());
    EXPECT_EQ(service.session_port(), 0);
    EXPECT_TRUE(thread_count_reaches(before));
    EXPECT_TRUE(stored_state(host_)->enabled);
    host_.before_vault = nullptr;
    EXPECT_TRUE(service.start());
}

TEST_F(LanServiceTest, StopCutsOffAWorkerBlockedOnATrackedConnection) {
    LanService service(&host_, test_config());
    ASSERT_TRUE(service.start());
    TcpListener listener;
    ASSERT_TRUE(listener.open(0));
    const std::unique_ptr<TcpConnection> client =
        connect_tcp("127.0.0.1", listener.port(), monotonic_now_ns() + 2000000000LL, Loopback::allowed, {});
    const std::unique_ptr<TcpConnection> server = listener.accept(2000, Loopback::allowed, nullptr, nullptr);
    ASSERT_TRUE(client && server);
    std::atomic<bool> tracked{false};
    std::atomic<bool> read_failed{false};
    ASSERT_TRUE(service.spawn([&] {
        service.track_connection(server.get());
        tracked = true;
        read_failed = !server->read(1, monotonic_now_ns() + 60000000000LL).has_value();
        service.untrack_connection(server.get());
    }));
    ASSERT_TRUE(eventually([&] { return tracked.load(); }));
    const auto started = std::chrono::steady_clock::now();
    service.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_TRUE(read_failed);
}

TEST_F(LanServiceTest, StopLeavesNoThreadBehind) {
    const std::size_t before = thread_count();
    {
        LanService service(&host_, test_config());
        ASSERT_TRUE(service.start());
        std::atomic<bool> release{false};
        for (int index = 0; index < 3; ++index) {
            ASSERT_TRUE(service.spawn([&] {
                while (!release) {
                    std::this_thread::sleep_for(1ms);
                }
            }));
        }
        EXPECT_GE(thread_count(), before + 4);
        release = true;
        service.stop();
        EXPECT_TRUE(thread_count_reaches(before));
        ASSERT_TRUE(service.start());
    }  // the destructor stops too
    EXPECT_TRUE(thread_count_reaches(before));
}

TEST_F(LanServiceTest, AWorkerThatStopsTheServiceIsNotJoinedByItself) {
    LanService service(&host_, test_config());
    ASSERT_TRUE(service.start());
    std::atomic<bool> stopped{false};
    ASSERT_TRUE(service.spawn([&] {
        service.stop();
        stopped = true;
    }));
    while (!stopped) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(service.running());
    ASSERT_TRUE(service.start());  // its main loop reaps the finished worker
    service.stop();
}

TEST_F(LanServiceTest, FinishedWorkersAreReapedByTheMainLoop) {
    LanService service(&host_, test_config());
    ASSERT_TRUE(service.start());
    const std::size_t before = thread_count();
    ASSERT_TRUE(service.spawn([] {}));
    EXPECT_TRUE(thread_count_reaches(before));
}

// Disable runs on the UI thread while a worker waits for that same thread in with_vault: the
// wait ends at once instead of after the executor's 30 s limit, and the setting is stored.
// (Typically some 60 ms, two fsyncs and one main loop cycle; the benchmark reports it. The
// bound here only tells that from the executor's limit.)
TEST_F(LanServiceTest, DisableDoesNotWaitForWorkersBlockedOnTheVault) {
    LanService service(&host_, test_config());
    ASSERT_TRUE(service.start());
    std::atomic<int> worker_result{-1};
    std::chrono::steady_clock::duration took{};
    ASSERT_TRUE(host_.on_ui([&] {
        ASSERT_TRUE(service.spawn([&] { worker_result = host_.with_vault([](Vault&) {}) ? 1 : 0; }));
        while (!host_.executor().has_pending()) {
            std::this_thread::sleep_for(1ms);  // the worker waits for this (UI) thread
        }
        const auto started = std::chrono::steady_clock::now();
        service.disable();
        took = std::chrono::steady_clock::now() - started;
    }));
    EXPECT_LT(took, 5s);
    EXPECT_EQ(worker_result, 0);
    EXPECT_FALSE(service.running());
    const std::optional<LanState> state = stored_state(host_);
    ASSERT_TRUE(state.has_value());
    EXPECT_FALSE(state->enabled);
}

TEST_F(LanServiceTest, BackOffDoublesToOneSecondAndEndsAtAStop) {
    LanService service(&host_, test_config());
    std::int64_t delay = 0;
    for (const std::int64_t expected : {100, 200, 400, 800, 1000}) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE(service.back_off(delay));
        EXPECT_EQ(delay, expected);
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(expected));
    }
    ASSERT_TRUE(service.start());
    std::atomic<bool> result{true};
    std::chrono::steady_clock::time_point woken;
    std::thread waiter([&] {
        std::int64_t long_delay = 1000;
        result = service.back_off(long_delay);
        woken = std::chrono::steady_clock::now();
    });
    std::this_thread::sleep_for(50ms);
    const auto stopping = std::chrono::steady_clock::now();
    service.stop();
    waiter.join();
    EXPECT_FALSE(result);
    // Woken by the stop, some milliseconds after it began; left to itself it ends 950 ms on.
    EXPECT_LT(woken - stopping, 900ms);
}

// A request for a beacon sends one in the main loop's next cycle, wherever in its cycle the
// request comes; the regular beacons are far off here.
TEST_F(LanServiceTest, EveryBeaconRequestSendsABeacon) {
    const testing::TestDevice self("Desk");
    const testing::TestDevice other("Laptop");
    ASSERT_TRUE(
        testing::seed_roster(host_, {&self, &other}, tamrel_lan::SecretRecord::generate(1, self.id, time_point_now())));
    ASSERT_TRUE(testing::seed_state(host_, self));
    UdpSocket probe;
    ASSERT_TRUE(probe.open(0));
    LanServiceConfig config = test_config();
    config.beacon_targets = {{"127.0.0.1", probe.port()}};
    config.beacon_interval_ms = 600000;
    LanService service(&host_, config);
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(probe.receive(5000, Loopback::allowed)) << "the first beacon goes out at the start";
    for (int request = 0; request < 10; ++request) {
        std::this_thread::sleep_for(std::chrono::milliseconds(request * 7 % 50));
        service.request_beacon();
        EXPECT_TRUE(probe.receive(5000, Loopback::allowed)) << "request " << request;
    }
    EXPECT_FALSE(probe.receive(200, Loopback::allowed)) << "one beacon for each request";
}

TEST_F(LanServiceTest, TheListsKeepTheNewest500EventsAnd100Alerts) {
    LanService service(&host_, test_config());
    for (int index = 0; index < 600; ++index) {
        service.log("10.0.0." + std::to_string(index % 200) + ":1", "event_" + std::to_string(index), false);
        service.log("", "session_incomplete_" + std::to_string(index), true);  // no alert kind
    }
    const char* kinds[] = {"pairing_passphrase_failure", "pairing_code_failure",       "pairing_lockout",
                           "pairing_challenge_refused",  "pairing_key_mismatch",       "roster_member_added",
                           "removed_from_cluster",       "session_incomplete",         "session_replaced_passphrase",
                           "online_retired_key",         "online_replaced_passphrase", "online_copy_replaced",
                           "log_records_dropped"};
    for (const char* kind : kinds) {
        for (int address = 0; address < 10; ++address) {
            service.log("10.1.0." + std::to_string(address) + ":1", kind, true);
        }
    }
    const LanService::View view = service.view();
    EXPECT_EQ(view.events.size(), 500U);
    ASSERT_EQ(view.alerts.size(), 100U);
    EXPECT_EQ(view.unseen_alerts, 100);
    EXPECT_EQ(view.alerts.front().event, "pairing_challenge_refused");  // the 31st of 130
    EXPECT_EQ(view.alerts.back().event, "log_records_dropped");
    EXPECT_EQ(view.events.back().peer, "10.1.0.9:1");
}

TEST_F(LanServiceTest, AFullPendingListCountsTheDroppedAndTheNextWriteReportsThem) {
    LanService service(&host_, test_config());
    for (int index = 0; index < 1001; ++index) {
        service.log("", "event_" + std::to_string(index), false);
    }
    EXPECT_EQ(service.view().events.back().event, "event_1000");  // still listed
    service.flush_log();
    const std::vector<LogItem> file = log_file();
    ASSERT_EQ(file.size(), 1001U);
    EXPECT_EQ(file[999].event, "event_999");
    EXPECT_EQ(file.back().event, "log_records_dropped");
    EXPECT_EQ(file.back().count, 1U);
    EXPECT_TRUE(file.back().incident);
    EXPECT_EQ(service.view().alerts.back().event, "log_records_dropped");
}

// A write that finds the vault locked keeps its batch in front of what came meanwhile; past
// 1000 items the newest are counted as dropped.
TEST_F(LanServiceTest, AFailedWriteKeepsTheOldestThousand) {
    LanService service(&host_, test_config());
    for (int index = 0; index < 900; ++index) {
        service.log("", "old_" + std::to_string(index), false);
    }
    host_.lock_vault();
    bool logged = false;
    host_.before_vault = [&] {
        if (std::exchange(logged, true)) {
            return;
        }
        for (int index = 0; index < 300; ++index) {
            service.log("", "new_" + std::to_string(index), false);
        }
    };
    service.flush_log();
    host_.unlock_vault();
    service.flush_log();
    const std::vector<LogItem> file = log_file();
    ASSERT_EQ(file.size(), 1001U);
    EXPECT_EQ(file[899].event, "old_899");
    EXPECT_EQ(file[999].event, "new_99");
    EXPECT_EQ(file[1000].event, "log_records_dropped");
    EXPECT_EQ(file[1000].count, 200U);
}

// The main loop writes at 100 pending items, or once 60 s passed since the last write.
TEST_F(LanServiceTest, TheMainLoopWritesABatchOf100OrAfterAMinute) {
    TestClock clock;
    LanServiceConfig config = test_config();
    config.monotonic_clock = clock.function();
    LanService service(&host_, config);
    ASSERT_TRUE(service.start());
    const auto written = [&](const std::string& event) { return count_event(log_file(), event) == 1; };
    for (int index = 0; index < 98; ++index) {  // with "local_network_sync_started": 99
        service.log("", "a_" + std::to_string(index), false);
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(written("a_0"));
    clock.offset += 61LL * 1000000000LL;
    EXPECT_TRUE(eventually([&] { return written("a_0"); }));

    for (int index = 0; index < 99; ++index) {
        service.log("", "b_" + std::to_string(index), false);
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(written("b_0"));
    service.log("", "b_99", false);
    EXPECT_TRUE(eventually([&] { return written("b_99"); }));
}

TEST_F(LanServiceTest, RepeatsAreHeldUntilTheirWindowEndsOrAFlush) {
    TestClock clock;
    LanServiceConfig config = test_config();
    config.monotonic_clock = clock.function();
    LanService service(&host_, config);
    ASSERT_TRUE(service.start());
    service.log("10.0.0.9:5", "beacon_replay", false);
    service.log("10.0.0.9:6", "beacon_replay", false);
    service.log("10.0.0.9:7", "beacon_replay", false);
    EXPECT_EQ(count_event(service.view().events, "beacon_replay"), 1U);
    clock.offset += 61LL * 1000000000LL;
    EXPECT_TRUE(eventually([&] { return count_event(service.view().events, "beacon_replay") == 2; }));
    const std::vector<LogItem> events = service.view().events;
    ASSERT_EQ(count_event(events, "beacon_replay"), 2U);
    EXPECT_EQ(events.back().count, 2U);
    EXPECT_EQ(events.back().peer, "10.0.0.9:7");
}

TEST_F(LanServiceTest, ADiscoveryPortInUseIsLoggedAndTheLoopRunsOn) {
    // A socket without address reuse keeps the port from every other socket.
    const int taken = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(taken, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &size), 0);
    LanServiceConfig config = test_config();
    config.discovery_port = ntohs(address.sin_port);
    LanService service(&host_, config);
    const std::size_t before = thread_count();
    ASSERT_TRUE(service.start());
    EXPECT_TRUE(eventually([&] { return count_event(service.view().events, "discovery_port_unavailable") == 1; }));
    ASSERT_TRUE(service.spawn([] {}));
    EXPECT_TRUE(thread_count_reaches(before + 2));  // main and session threads: still cycling, the worker reaped
    service.stop();
    ::close(taken);
}

}  // namespace
}  // namespace tamrelsafe::lan
