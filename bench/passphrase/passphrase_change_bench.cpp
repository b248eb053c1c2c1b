// A passphrase change of a database of 100 000 entries, as the process runs it: the longest
// time the UI thread spends in one request of the process (the key installation), the three
// key derivations (current passphrase, check key, new passphrase) and the whole run beyond
// them. The UI thread is this thread, draining the process executor as frames would.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "atomic_file.hpp"
#include "database.hpp"
#include "keys.hpp"
#include "lan/vault_executor.hpp"
#include "passphrase/passphrase_process.hpp"
#include "passphrase/process_host.hpp"
#include "vault/opened_vault.hpp"
#include "vault/vault.hpp"

namespace tamrelsafe {
namespace {

constexpr std::size_t kEntries = 100000;
const char* const kPassphrases[] = {"first passphrase of fair length", "second passphrase of fair length"};

double milliseconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

tamrel_data::DataEntry bench_entry(std::size_t index) {
    tamrel_data::DataEntry entry;
    entry.name = "Entry " + std::to_string(index);
    entry.properties["username"] = "user" + std::to_string(index) + "@example.org";
    entry.properties["password"] = "Kq7#pX2!mZ9$vL4&";
    entry.properties["domain"] = "site" + std::to_string(index) + ".example.org";
    return entry;
}

void BM_ChangePassphrase100k(benchmark::State& state) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("tamrel-passphrase-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "safe.db").string();
    tamrel_enc::Key key = tamrel_enc::Key::derive(kPassphrases[0], tamrel_enc::new_salt());
    {
        tamrel_data::Database database;
        for (std::size_t index = 0; index < kEntries; ++index) {
            database.add_entry(bench_entry(index));
        }
        database.save(tamrel_storage::WriteTarget(path), key);
    }
    Vault vault(path);
    vault.adopt(open_vault_with_key(path, key));
    lan::VaultExecutor executor;
    executor.open();
    std::optional<SyncAccount> no_account;
    ProcessHostTargets targets;
    targets.vault = &vault;
    targets.executor = &executor;
    targets.account = &no_account;
    ExecutorProcessHost host(targets);

    std::vector<double> stalls;
    std::vector<double> derivations;
    std::vector<double> beyond;
    std::size_t turn = 0;
    for (auto _ : state) {
        std::mutex derivation_mutex;
        double derivation_ms = 0;
        const KeyDerivation timed = [&](const SecretString& passphrase, const std::string& salt) {
            const auto start = std::chrono::steady_clock::now();
            std::optional<tamrel_enc::Key> derived = derive_key(passphrase, salt);
            const std::lock_guard lock(derivation_mutex);
            derivation_ms += milliseconds_since(start);
            return derived;
        };
        ProcessPlan plan;
        plan.current_passphrase.assign(kPassphrases[turn % 2]);
        plan.new_passphrase.assign(kPassphrases[(turn + 1) % 2]);
        plan.device_label = "Bench";
        ++turn;
        double longest_task = 0;
        const auto start = std::chrono::steady_clock::now();
        PassphraseProcess process(host, std::move(plan), timed);
        process.start();
        while (!process.finished()) {
            // One drain per frame; the process posts one request at a time, so a drain is one task.
            const auto task_start = std::chrono::steady_clock::now();
            executor.drain();
            longest_task = std::max(longest_task, milliseconds_since(task_start));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        const double total = milliseconds_since(start);
        if (process.view().state != ProcessState::finished) {
            state.SkipWithError(process.view().message.c_str());
            break;
        }
        stalls.push_back(longest_task);
        derivations.push_back(derivation_ms);
        beyond.push_back(total - derivation_ms);
    }
    const auto median = [](std::vector<double> values) {
        if (values.empty()) return 0.0;
        std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
        return values[values.size() / 2];
    };
    state.counters["ui_stall_ms"] = median(stalls);
    state.counters["derivations_ms"] = median(derivations);
    state.counters["beyond_derivations_ms"] = median(beyond);
    executor.close();
    vault.lock();
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_ChangePassphrase100k)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tamrelsafe
