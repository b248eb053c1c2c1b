// The local network service's own work around sessions: the cluster refresh at 1k, 10k and 100k
// log lines (the share the UI thread carries, the goal at 10k being under 5 ms; the digests that a
// refresh after a change computes apart, against hashing the whole log anew), handle_beacon
// under a flood of datagrams of other clusters (goal: 100k a second on one core), and one edit's
// way from one member to equal digests on a second over loopback, with the UI threads' shares.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <time.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/lan/cluster_seed.hpp"
#include "../../tests/lan/headless_host.hpp"
#include "lan/lan_service.hpp"
#include "lan/protocol/key_schedule.hpp"
#include "time_value.hpp"
#include "vault/entry_fields.hpp"

namespace tamrelsafe::lan {
namespace {

using testing::HeadlessHost;
using testing::TestDevice;

constexpr std::int64_t kNeverMs = std::int64_t{1} << 40;  // the main loop neither beacons nor refreshes again

// A host whose new database holds the cluster's records and ordinary entries up to that many
// log lines.
HeadlessHost::Options with_lines(std::size_t lines, std::vector<tamrel_data::DataEntry> roster) {
    HeadlessHost::Options options;
    options.drain_interval_ms = 1;
    options.fill = [lines, roster = std::move(roster)](tamrel_data::Database& database) {
        for (const tamrel_data::DataEntry& entry : roster) {
            database.add_entry(entry);
        }
        for (std::size_t index = roster.size(); index < lines; ++index) {
            tamrel_data::DataEntry entry;
            entry.name = "entry " + std::to_string(index);
            entry.properties["username"] = "user" + std::to_string(index);
            entry.properties["password"] = "password " + std::to_string(index * 7919);
            database.add_entry(entry);
        }
    };
    return options;
}

// Two members' devices and the records that make their cluster.
struct Cluster {
    TestDevice first{"Desk"};
    TestDevice second{"Laptop"};
    std::vector<tamrel_data::DataEntry> roster =
        testing::roster_entries({&first, &second}, tamrel_lan::SecretRecord::generate(1, first.id, time_point_now()));
};

LanServiceConfig quiet_config(const std::string& name) {
    LanServiceConfig config;
    config.device_name = name;
    config.discovery_port = 0;
    config.beacon_interval_ms = kNeverMs;
    return config;
}

// One refresh, timed as the UI thread's share; the whole call (with the hand-over to the UI
// thread) is the counter wall_ms.
void BM_ClusterRefresh(benchmark::State& state) {
    Cluster cluster;
    HeadlessHost host(with_lines(static_cast<std::size_t>(state.range(0)), cluster.roster));
    if (!testing::seed_state(host, cluster.first)) {
        state.SkipWithError("state not stored");
        return;
    }
    LanService service(&host, quiet_config(cluster.first.name));
    if (!service.start()) {
        state.SkipWithError("service did not start");
        return;
    }
    double wall_seconds = 0;
    for (auto _ : state) {
        const std::int64_t ui_before = host.vault_time_ns;
        const auto started = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(service.refresh_cluster());
        wall_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        state.SetIterationTime(static_cast<double>(host.vault_time_ns - ui_before) / 1e9);
    }
    state.counters["wall_ms"] = benchmark::Counter(wall_seconds * 1e3 / static_cast<double>(state.iterations()));
    service.stop();
}
BENCHMARK(BM_ClusterRefresh)
    ->ArgName("lines")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// The two keyed log digests of a whole log hashed anew: what a refresh after a change added
// before the vault kept its hash states along the log (the baseline of the next one).
void BM_LogDigestsAnew(benchmark::State& state) {
    Cluster cluster;
    tamrel_data::Database database;
    with_lines(static_cast<std::size_t>(state.range(0)), cluster.roster).fill(database);
    const std::string key(32, 'k');
    for (auto _ : state) {
        benchmark::DoNotOptimize(tamrel_lan::log_digest(key, database));
        benchmark::DoNotOptimize(tamrel_lan::log_id_digest(key, database));
    }
}
BENCHMARK(BM_LogDigestsAnew)->ArgName("lines")->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// What a refresh after a change of the database adds: the vault's two keyed log digests right
// after an edit added one line (the edit itself is not timed), on the UI thread: the wall time,
// and its CPU time as cpu_ms.
void BM_LogDigestsAfterAChange(benchmark::State& state) {
    Cluster cluster;
    HeadlessHost host(with_lines(static_cast<std::size_t>(state.range(0)), cluster.roster));
    const std::string key(32, 'k');
    (void)host.with_vault([&](Vault& vault) {  // the digests as the service keeps asking for them
        benchmark::DoNotOptimize(vault.log_digest(key));
        benchmark::DoNotOptimize(vault.log_id_digest(key));
    });
    std::int64_t edits = 0;
    double cpu_seconds = 0;
    const auto thread_cpu = [] {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    };
    for (auto _ : state) {
        double seconds = 0;
        const bool ran = host.with_vault([&](Vault& vault) {
            tamrel_data::DataEntry entry{"changed", {{kPasswordProperty, std::to_string(++edits)}}, 0};
            if (vault.store_entries({}, {entry}) != VaultEditResult::done) return;
            const auto started = std::chrono::steady_clock::now();
            const double cpu_started = thread_cpu();
            benchmark::DoNotOptimize(vault.log_digest(key));
            benchmark::DoNotOptimize(vault.log_id_digest(key));
            cpu_seconds += thread_cpu() - cpu_started;
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        });
        if (!ran || seconds == 0) {
            state.SkipWithError("no edit");
            return;
        }
        state.SetIterationTime(seconds);
    }
    state.counters["cpu_ms"] = benchmark::Counter(cpu_seconds * 1e3 / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_LogDigestsAfterAChange)
    ->ArgName("lines")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// Datagrams of the beacon size from other clusters, handed to a member's service one after the
// other: each is looked up in the tag table and counted. Single thread.
void BM_HandleForeignBeacons(benchmark::State& state) {
    Cluster cluster;
    HeadlessHost host(with_lines(0, cluster.roster));
    if (!testing::seed_state(host, cluster.first)) {
        state.SkipWithError("state not stored");
        return;
    }
    LanService service(&host, quiet_config(cluster.first.name));
    if (!service.start() || service.view().phase != LanService::kPhaseMember) {
        state.SkipWithError("no member");
        return;
    }
    std::vector<Datagram> flood(1000);
    for (Datagram& datagram : flood) {
        datagram.bytes.resize(tamrel_lan::kBeaconBytes);
        randombytes_buf(datagram.bytes.data(), datagram.bytes.size());
        datagram.sender = "192.168.1.77";
        datagram.sender_port = 47431;
        datagram.sender_on_local_network = true;
    }
    for (auto _ : state) {
        for (const Datagram& datagram : flood) {
            service.handle_beacon(datagram);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(flood.size()));
    service.stop();
}
BENCHMARK(BM_HandleForeignBeacons)->Unit(benchmark::kMicrosecond);

// Two members on loopback with a database of 1000 lines, in step. Each iteration: an edit on the
// first and its beacon request, until the second's log digest equals the first's. Counters: the
// first's UI thread (package, digests, refresh) and the second's (merge, digests, refresh).
void BM_EditToEqualDigests(benchmark::State& state) {
    Cluster cluster;
    const std::vector<tamrel_data::DataEntry> roster = cluster.roster;
    HeadlessHost first(with_lines(1000, roster));
    HeadlessHost second(with_lines(1000, roster));
    std::vector<std::uint16_t> ports;
    for (int index = 0; index < 2; ++index) {
        UdpSocket socket;
        (void)socket.open(0);
        ports.push_back(socket.port());
    }
    std::vector<std::unique_ptr<LanService>> services;
    const TestDevice* devices[] = {&cluster.first, &cluster.second};
    HeadlessHost* hosts[] = {&first, &second};
    for (std::size_t index = 0; index < 2; ++index) {
        LanServiceConfig config = quiet_config(devices[index]->name);
        config.allow_loopback = true;
        config.discovery_port = ports[index];
        config.beacon_targets = {{"127.0.0.1", ports[1 - index]}};
        config.beacon_interval_ms = 1000;
        config.session_gap_ms = 1000;
        config.retry_gap_ms = 200;
        if (!testing::seed_state(*hosts[index], *devices[index])) {
            state.SkipWithError("state not stored");
            return;
        }
        services.push_back(std::make_unique<LanService>(hosts[index], config));
        if (!services.back()->start()) {
            state.SkipWithError("service did not start");
            return;
        }
    }
    const auto digest_of = [](HeadlessHost& host) {
        std::string digest;
        (void)host.with_vault([&](Vault& vault) { digest = vault.log_digest(std::string(32, 'k')); });
        return digest;
    };
    const auto in_step = [&](std::chrono::seconds within) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < deadline) {
            if (digest_of(first) == digest_of(second)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    };
    if (!in_step(std::chrono::seconds(20))) {
        state.SkipWithError("the members never converged");
        return;
    }
    std::int64_t edits = 0;
    std::int64_t first_ui_ns = 0;
    std::int64_t second_ui_ns = 0;
    for (auto _ : state) {
        state.PauseTiming();
        EntryFields fields;
        fields.name = SecretString("edit " + std::to_string(edits++));
        fields.password = SecretString("secret");
        VaultEditResult added = VaultEditResult::save_failed;
        (void)first.with_vault([&](Vault& vault) { added = vault.add_entry(fields); });
        // Let the members settle to a quiet second before the edit's way is timed.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        const std::int64_t first_before = first.vault_time_ns;
        const std::int64_t second_before = second.vault_time_ns;
        state.ResumeTiming();
        services[0]->request_beacon();
        if (added != VaultEditResult::done || !in_step(std::chrono::seconds(10))) {
            state.SkipWithError("the edit did not arrive");
            break;
        }
        first_ui_ns += first.vault_time_ns - first_before;
        second_ui_ns += second.vault_time_ns - second_before;
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["sender_ui_ms"] = benchmark::Counter(static_cast<double>(first_ui_ns) / 1e6 / iterations);
    state.counters["receiver_ui_ms"] = benchmark::Counter(static_cast<double>(second_ui_ns) / 1e6 / iterations);
    for (auto& service : services) {
        service->stop();
    }
}
BENCHMARK(BM_EditToEqualDigests)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace tamrelsafe::lan
