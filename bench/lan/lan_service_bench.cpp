// The local network service's hand-over and log: a with_vault round trip while the UI drains
// at 60 Hz, appending a batch of 100 log records (against one fsync alone), view() with full
// lists (the time the service lock is held), and the heap under a flood of 100k events.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

#include "../../tests/lan/headless_host.hpp"
#include "base64.hpp"
#include "lan/lan_service.hpp"
#include "time_value.hpp"
#include "vault/lan_log.hpp"

namespace tamrelsafe::lan {
namespace {

using testing::HeadlessHost;

LanServiceConfig bench_config() {
    LanServiceConfig config;
    config.device_name = "Bench device";
    config.discovery_port = 0;
    return config;
}

std::string random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    randombytes_buf(raw.data(), raw.size());
    return to_hex(raw);
}

// Round trip of an empty vault function from a worker; the UI thread drains every 16 ms
// (60 Hz) or, as the baseline, every millisecond.
void BM_WithVaultRoundTrip(benchmark::State& state) {
    HeadlessHost::Options options;
    options.drain_interval_ms = state.range(0);
    HeadlessHost host(options);
    for (auto _ : state) {
        benchmark::DoNotOptimize(host.with_vault([](Vault&) {}));
    }
}
BENCHMARK(BM_WithVaultRoundTrip)->Arg(16)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(60);

std::vector<LogItem> log_batch() {
    std::vector<LogItem> items;
    for (int index = 0; index < 100; ++index) {
        items.push_back(LogItem{time_point_to_text(time_point_now()), "session_synchronized",
                                "10.0.0." + std::to_string(index) + ":47432, member " + random_hex(16), false, 1});
    }
    return items;
}

// One batch of 100 records appended in place (sealed, written, fsync'ed).
void BM_AppendLogBatchOf100(benchmark::State& state) {
    const std::string folder =
        std::filesystem::temp_directory_path() / ("tamrel-lan-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/safe.db.lan-log";
    const std::string key(32, '\x42');
    const std::vector<LogItem> items = log_batch();
    std::size_t appended = 0;
    for (auto _ : state) {
        if (++appended % 500 == 0) {  // stay below the compaction size
            state.PauseTiming();
            std::filesystem::remove(path);
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(append_log_file(path, key, items, {}));
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_AppendLogBatchOf100)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The baseline: 2 KiB written and fsync'ed, what one append must pay anyway.
void BM_WriteAndFsyncAlone(benchmark::State& state) {
    const std::string path =
        std::filesystem::temp_directory_path() / ("tamrel-lan-bench-fsync-" + std::to_string(::getpid()));
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::string bytes(2048, 'x');
    for (auto _ : state) {
        benchmark::DoNotOptimize(::write(file, bytes.data(), bytes.size()));
        benchmark::DoNotOptimize(::fsync(file));
    }
    ::close(file);
    std::filesystem::remove(path);
}
BENCHMARK(BM_WriteAndFsyncAlone)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Disable on the UI thread while a worker waits for the vault on that thread.
void BM_DisableWhileAWorkerWaits(benchmark::State& state) {
    HeadlessHost host;
    LanService service(&host, bench_config());
    for (auto _ : state) {
        if (!service.start()) {
            state.SkipWithError("start failed");
            return;
        }
        std::chrono::steady_clock::duration took{};
        (void)host.on_ui([&] {
            (void)service.spawn([&] { (void)host.with_vault([](Vault&) {}); });
            while (!host.executor().has_pending()) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            const auto started = std::chrono::steady_clock::now();
            service.disable();
            took = std::chrono::steady_clock::now() - started;
        });
        state.SetIterationTime(std::chrono::duration<double>(took).count());
    }
}
BENCHMARK(BM_DisableWhileAWorkerWaits)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// view() copies everything under the service lock: its whole time is the time the lock is held.
void BM_ViewWithFullLists(benchmark::State& state) {
    HeadlessHost host;
    LanService service(&host, bench_config());
    // Distinct events fill the list past 500; 13 alert kinds from 10 addresses each fill the
    // alert list past 100 (repeats of one event from one address would be coalesced).
    for (int index = 0; index < 600; ++index) {
        service.log("10.0." + std::to_string(index % 250) + ".1:47432, member " + random_hex(16),
                    "event_" + std::to_string(index), false);
    }
    const char* alert_kinds[] = {
        "pairing_passphrase_failure", "pairing_code_failure",       "pairing_lockout",
        "pairing_challenge_refused",  "pairing_key_mismatch",       "roster_member_added",
        "removed_from_cluster",       "session_incomplete",         "session_replaced_passphrase",
        "online_retired_key",         "online_replaced_passphrase", "online_copy_replaced",
        "log_records_dropped"};
    for (const char* kind : alert_kinds) {
        for (int address = 0; address < 10; ++address) {
            service.log("10.1.0." + std::to_string(address) + ":47432", kind, true);
        }
    }
    for (auto _ : state) {
        LanService::View view = service.view();
        benchmark::DoNotOptimize(view.events.data());
    }
    const LanService::View view = service.view();
    state.counters["events"] = static_cast<double>(view.events.size());
    state.counters["alerts"] = static_cast<double>(view.alerts.size());
}
BENCHMARK(BM_ViewWithFullLists)->Unit(benchmark::kMicrosecond);

// 100k events from 5000 addresses in bursts, the service not writing (vault locked): the
// lists, the pending records and the coalescer stay bounded. Reports the peak heap growth.
void BM_FloodOf100kEvents(benchmark::State& state) {
    HeadlessHost host;
    host.lock_vault();
    const char* events[] = {"beacon_decryption_failure", "bad_source_address", "session_malformed",
                            "pairing_code_failure", "session_replay"};
    double peak = 0;
    for (auto _ : state) {
        LanService service(&host, bench_config());
        const std::size_t base = mallinfo2().uordblks;
        std::size_t highest = base;
        for (int index = 0; index < 100000; ++index) {
            service.log("10." + std::to_string(index % 5000 / 250) + "." + std::to_string(index % 250) +
                            ".7:" + std::to_string(1024 + index % 7000),
                        events[index % 5], true);
            if (index % 1000 == 999) {
                highest = std::max(highest, mallinfo2().uordblks);
            }
        }
        peak = std::max(peak, static_cast<double>(highest - base));
        state.counters["events_listed"] = static_cast<double>(service.view().events.size());
    }
    state.counters["peak_heap_bytes"] = peak;
}
BENCHMARK(BM_FloodOf100kEvents)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace tamrelsafe::lan
