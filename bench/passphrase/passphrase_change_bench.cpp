// A passphrase change of a database of 100 000 entries, as the process runs it: the longest
// time the UI thread spends in one request of the process (the key installation), the three
// key derivations (current passphrase, check key, new passphrase) and the whole run beyond
// them. The UI thread is this thread, draining the process executor as frames would.
// Then the key installation alone, turn about: all at once on the UI thread, and sealed on a
// worker between two short UI-thread parts.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <sodium.h>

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

double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// The database file of kEntries entries under the key, in a folder of its own.
std::string write_bench_database(const std::filesystem::path& folder, const tamrel_enc::Key& key) {
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "safe.db").string();
    tamrel_data::Database database;
    TimeValue latest = database.latest_line_time();
    for (std::size_t index = 0; index < kEntries; ++index) {
        database.add_entry(bench_entry(index), latest);
    }
    database.save(tamrel_storage::WriteTarget(path), key);
    return path;
}

void BM_ChangePassphrase100k(benchmark::State& state) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("tamrel-passphrase-bench-" + std::to_string(::getpid()));
    tamrel_enc::Key key = tamrel_enc::Key::derive(kPassphrases[0], tamrel_enc::new_salt());
    const std::string path = write_bench_database(folder, key);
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
    state.counters["ui_stall_ms"] = median(stalls);
    state.counters["derivations_ms"] = median(derivations);
    state.counters["beyond_derivations_ms"] = median(beyond);
    executor.close();
    if (!vault.lock().locked) std::abort();
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_ChangePassphrase100k)->Iterations(5)->Unit(benchmark::kMillisecond);

// A key of random bytes under a fresh salt: the vault never derives, so no Argon2id is needed.
tamrel_enc::Key random_key() {
    tamrel_enc::Key key;
    key.salt = tamrel_enc::new_salt();
    key.key.resize(tamrel_enc::kKeyBytes);
    randombytes_buf(key.key.data(), key.key.size());
    return key;
}

void BM_KeyInstallation100k(benchmark::State& state) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("tamrel-key-installation-bench-" + std::to_string(::getpid()));
    const tamrel_enc::Key first_key = random_key();
    const std::string path = write_bench_database(folder, first_key);
    Vault vault(path);
    vault.adopt(open_vault_with_key(path, first_key));
    std::vector<double> at_once_ui;
    std::vector<double> sealed_ui;
    std::vector<double> sealed_total;
    std::size_t turn = 0;
    for (auto _ : state) {
        const tamrel_enc::Key key = random_key();
        KeyReplacement replacement;
        replacement.by = "Bench";
        const auto start = std::chrono::steady_clock::now();
        KeyResult result = KeyResult::unavailable;
        if (turn++ % 2 == 0) {
            result = vault.install_new_key(key, replacement);
            at_once_ui.push_back(milliseconds_since(start));
        } else {
            std::unique_ptr<PreparedKeyReplacement> prepared = vault.prepare_key_replacement(key, replacement);
            double longest = milliseconds_since(start);
            if (!prepared) {
                state.SkipWithError("not prepared");
                break;
            }
            std::thread([&] { prepared->seal(); }).join();
            const auto finish_start = std::chrono::steady_clock::now();
            result = vault.finish_key_replacement(*prepared);
            longest = std::max(longest, milliseconds_since(finish_start));
            std::thread([&] { prepared.reset(); }).join();  // the worker lets go of what it sealed
            sealed_ui.push_back(longest);
            sealed_total.push_back(milliseconds_since(start));
        }
        if (result != KeyResult::installed) {
            state.SkipWithError("not installed");
            break;
        }
    }
    state.counters["at_once_ui_ms"] = median(at_once_ui);
    state.counters["sealed_ui_ms"] = median(sealed_ui);
    state.counters["sealed_total_ms"] = median(sealed_total);
    state.counters["ui_ratio"] = median(at_once_ui) > 0 ? median(sealed_ui) / median(at_once_ui) : 0.0;
    if (!vault.lock().locked) std::abort();
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_KeyInstallation100k)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tamrelsafe
