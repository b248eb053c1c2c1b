// Opening a database beyond its key derivation, one edit with its save, and the peak memory
// of an open database, at realistic sizes.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "../peak_memory.hpp"
#include "atomic_file.hpp"
#include "database.hpp"
#include "keys.hpp"
#include "vault/opened_vault.hpp"
#include "vault/vault.hpp"

namespace tamrelsafe {
namespace {

constexpr const char* kPassphrase = "a passphrase of fair length";

std::string bench_folder() {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("tamrel-vault-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    return folder.string();
}

// The key of the passphrase under a new salt of the current version (what every new database
// file gets), derived once.
const tamrel_enc::Key& database_key() {
    static const tamrel_enc::Key key = tamrel_enc::Key::derive(kPassphrase, tamrel_enc::new_salt());
    return key;
}

// A database file of the given number of entries, one ADD line each, like a real one.
std::string database_file(std::size_t entries) {
    const std::string path = bench_folder() + "/safe-" + std::to_string(entries) + ".db";
    if (std::filesystem::exists(path)) {
        return path;
    }
    tamrel_data::Database database;
    for (std::size_t index = 0; index < entries; ++index) {
        tamrel_data::DataEntry entry;
        entry.name = "Entry " + std::to_string(index);
        entry.properties["username"] = "user" + std::to_string(index) + "@example.org";
        entry.properties["password"] = "Kq7#pX2!mZ9$vL4&";
        entry.properties["notes"] = "";
        entry.properties["domain"] = "site" + std::to_string(index) + ".example.org";
        database.add_entry(entry);
    }
    database.save(tamrel_storage::WriteTarget(path), database_key());
    return path;
}

double seconds_of_one_derivation() {
    static const double seconds = [] {
        const auto start = std::chrono::steady_clock::now();
        const tamrel_enc::Key key = tamrel_enc::Key::derive(kPassphrase, database_key().salt);
        benchmark::DoNotOptimize(key.key.data());
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }();
    return seconds;
}

void BM_KeyDerivation(benchmark::State& state) {
    for (auto _ : state) {
        tamrel_enc::Key key = tamrel_enc::Key::derive(kPassphrase, database_key().salt);
        benchmark::DoNotOptimize(key.key.data());
    }
}
BENCHMARK(BM_KeyDerivation)->Unit(benchmark::kMillisecond)->Iterations(3);

// Opening with the key already derived: reading, decrypting, loading and replaying the log.
void BM_OpenBeyondDerivation(benchmark::State& state) {
    const std::string path = database_file(static_cast<std::size_t>(state.range(0)));
    const double derivation = seconds_of_one_derivation();
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        OpenedVault opened = open_vault_with_key(path, database_key());
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (opened.status != OpenStatus::opened) {
            state.SkipWithError("the database did not open");
            break;
        }
    }
    state.counters["of_derivation"] = total / static_cast<double>(state.iterations()) / derivation;
}
BENCHMARK(BM_OpenBeyondDerivation)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// A vault open on a copy of the 10k-entry database file.
class OpenCopy {
public:
    OpenCopy() : path_(database_file(10000) + ".edit"), vault_(path_) {
        std::filesystem::copy_file(database_file(10000), path_, std::filesystem::copy_options::overwrite_existing);
        vault_.adopt(open_vault_with_key(path_, database_key()));
    }
    ~OpenCopy() {
        vault_.lock();
        std::filesystem::remove(path_);
    }
    // Changes the password of one entry: re-read the file (merged unless it is still this
    // vault's last save), change, encrypt, write, fsync, install.
    bool edit(std::size_t round) {
        const EntryFields started = EntryFields::from_entry(*vault_.find_entry("Entry 5000"));
        EntryFields edited = started;
        edited.password.assign("changed " + std::to_string(round));
        return vault_.update_entry(edited, started, nullptr) == VaultEditResult::done;
    }

private:
    std::string path_;
    Vault vault_;
};

// Edits of an open vault after its first: the file is still the vault's own last save.
void BM_EditAndSave(benchmark::State& state) {
    OpenCopy open;
    std::size_t round = 0;
    if (!open.edit(round)) {
        state.SkipWithError("the edit failed");
    }
    for (auto _ : state) {
        if (!open.edit(++round)) {
            state.SkipWithError("the edit failed");
            break;
        }
    }
}
BENCHMARK(BM_EditAndSave)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The first edit after unlocking (as after another writer changed the file): the file is read,
// decrypted, loaded and merged before the change.
void BM_FirstEditAfterUnlock(benchmark::State& state) {
    std::optional<OpenCopy> open;
    for (auto _ : state) {
        state.PauseTiming();
        open.reset();
        open.emplace();
        state.ResumeTiming();
        if (!open->edit(0)) {
            state.SkipWithError("the edit failed");
            break;
        }
    }
}
BENCHMARK(BM_FirstEditAfterUnlock)->Unit(benchmark::kMillisecond)->Iterations(5);

// Peak resident memory that opening a 10k-entry database and making one edit adds, in a child
// process (peak_memory.hpp), so that what this program held before (key derivations, larger
// databases) does not count.
void BM_PeakMemoryAt10kEntries(benchmark::State& state) {
    const std::string path = database_file(10000);
    long added_kib = -1;
    for (auto _ : state) {
        added_kib = tamrel_bench::added_peak_kib([&path] {
            const std::string working = path + ".memory";
            std::filesystem::copy_file(path, working, std::filesystem::copy_options::overwrite_existing);
            bool edited = false;
            {
                Vault vault(working);
                vault.adopt(open_vault_with_key(working, database_key()));
                EntryFields fields;
                fields.name.assign("One more");
                edited = vault.add_entry(fields) == VaultEditResult::done;
            }
            std::filesystem::remove(working);
            return edited;
        });
    }
    state.counters["peak_added_MiB"] = static_cast<double>(added_kib) / 1024.0;
}
BENCHMARK(BM_PeakMemoryAt10kEntries)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tamrelsafe
