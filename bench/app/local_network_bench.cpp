// The local network screen at 1920 x 1080 (App::draw plus rasterisation) while the service runs:
// a cluster of 32 devices with full event and alert lists, beside the same screen of a service
// without a cluster or records as the baseline. The service sends nothing (no discovery port).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "atomic_file.hpp"
#include "base64.hpp"
#include "database.hpp"
#include "keys.hpp"
#include "lan/protocol/cluster_records.hpp"
#include "lan/protocol/key_schedule.hpp"
#include "open_app.hpp"
#include "time_value.hpp"
#include "vault/lan_state.hpp"

namespace tamrelsafe {
namespace {

constexpr int kMembers = 32;
constexpr const char* kPassphrase = "benchmark passphrase";

std::string database_folder() {
    static const std::string folder = bench::process_folder("tamrel-lan-screen-bench");
    return folder;
}

const tamrel_enc::Key& database_key() {
    static const tamrel_enc::Key key = tamrel_enc::Key::derive(kPassphrase, std::string(16, '\x33'));
    return key;
}

// A small database, written again for each benchmark (the service stores its state in it).
const tamrel_enc::Key& fresh_database_key() {
    const std::string path = database_folder() + "/lan.db";
    std::filesystem::remove(path);
    tamrel_data::Database database;
    for (int index = 0; index < 20; ++index) {
        database.add_entry(tamrel_data::DataEntry{"Entry " + std::to_string(index), {{"password", "secret"}}, 0});
    }
    database.save(tamrel_storage::WriteTarget(path), database_key());
    return database_key();
}

// The App with its service on and showing the local network screen. With a cluster, this device
// and 31 others are its members (all added by this one) under one secret, and the service's
// event list (of which the alerts are a part) is filled to its bound with distinct records.
struct LocalNetworkApp : bench::OpenApp {
    explicit LocalNetworkApp(bool cluster) : OpenApp(database_folder() + "/lan.db", fresh_database_key) {
        const tamrel_lan::DeviceKey own = tamrel_lan::new_device_key();
        LanState state;
        state.device_key.private_key = own.private_key;
        state.device_key.public_key = own.public_key;
        state.enabled = true;
        if (!app.vault().save_lan_state(state)) return;
        if (cluster) {
            const std::string own_id = to_hex(tamrel_lan::device_id(own.public_key));
            std::vector<tamrel_data::DataEntry> records;
            for (int index = 0; index < kMembers; ++index) {
                const std::string public_key = index == 0 ? own.public_key : tamrel_lan::new_device_key().public_key;
                records.push_back(tamrel_lan::device_entry(tamrel_lan::DeviceRecord::make(
                    public_key, "Device " + std::to_string(index), 1, "", own_id, time_point_now())));
            }
            records.push_back(
                tamrel_lan::secret_entry(tamrel_lan::SecretRecord::generate(1, own_id, time_point_now())));
            if (app.vault().store_entries({}, records) != VaultEditResult::done) return;
        }
        app.local_network().adjust_config = [](lan::LanServiceConfig& config) {
            config.device_name = "Device 0";
            config.discovery_port = 0;
            config.log_window_ms = 0;  // every record of the lists stands alone
        };
        app.local_network().start();
        if (!app.lan_running()) return;
        if (cluster) {
            lan::LanService& service = *app.local_network().service();
            for (std::size_t index = 0; index < lan::LanService::kEventListLimit; ++index) {
                char peer[32];
                std::snprintf(peer, sizeof peer, "192.168.%zu.%zu", index / 200, index % 200 + 1);
                const bool alert = index % 4 == 0;
                service.log(peer, alert ? "pairing_code_failure" : "session_done", alert);
            }
            service.flush_log();
        }
        app.navigate(screen::local_network, {});
        frame();
        started = true;
    }
    bool started = false;
};

void screen_frames(benchmark::State& state, LocalNetworkApp& open) {
    if (!open.started) {
        state.SkipWithError("the service did not start");
        return;
    }
    const lan::LanService::View view = open.app.local_network().service()->view();
    state.counters["members"] = static_cast<double>(view.members.size());
    state.counters["events"] = static_cast<double>(view.events.size());
    state.counters["alerts"] = static_cast<double>(view.alerts.size());
    state.counters["changes"] = static_cast<double>(view.roster_changes.size());
    for (auto _ : state) open.frame();
}

void BM_LocalNetworkScreenAlone(benchmark::State& state) {
    LocalNetworkApp open(false);
    screen_frames(state, open);
}
BENCHMARK(BM_LocalNetworkScreenAlone)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_LocalNetworkScreen32Members(benchmark::State& state) {
    LocalNetworkApp open(true);
    if (open.started && open.app.local_network().service()->view().members.size() != kMembers) {
        state.SkipWithError("the cluster is not as planned");
        return;
    }
    screen_frames(state, open);
}
BENCHMARK(BM_LocalNetworkScreen32Members)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace tamrelsafe
