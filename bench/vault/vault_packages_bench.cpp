// Package merges at 10 000 entries and near the 64 MiB read limit, against the core merge of
// the same two databases; a key replacement of a 10 000-entry database with all its state
// files (the key derivations happen before the timing).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "atomic_file.hpp"
#include "container.hpp"
#include "merge.hpp"
#include "vault/state_files.hpp"
#include "vault/vault.hpp"

namespace tamrelsafe {
namespace {

// Each benchmark's own database has this many entries, and the other device's package holds all of
// them plus kNewOnOtherDevice more.
constexpr int kEntries = 10000;
// Entries only the other device has, named "other 0" to "other 99", so each merge has real
// additions to make on top of 10 000 shared entries.
constexpr int kNewOnOtherDevice = 100;
// The notes alone come to 10 000 × 2 900 = 29 000 000 bytes, before names, the other fields and
// the file's own framing.
constexpr std::size_t kLargeNotesBytes = 2900;  // 10 000 entries near the 64 MiB package limit

// Derived once with a fixed 16-byte salt and kept for the program's life, so no timed loop pays
// for a derivation. Both the own file and the package are sealed with it.
const tamrel_enc::Key& old_key() {
    static const tamrel_enc::Key key = tamrel_enc::Key::derive("bench passphrase", std::string(16, '\x5a'));
    return key;
}
// The key that the key replacement installs. It comes from a different passphrase and salt, so the
// replaced files really change.
const tamrel_enc::Key& new_key() {
    static const tamrel_enc::Key key = tamrel_enc::Key::derive("bench new passphrase", std::string(16, '\x33'));
    return key;
}

// Reads the whole file as raw bytes, with no newline translation, so the sealed database can be
// parsed as written.
std::string read_bytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Entries are named prefix + index. Their notes repeat one letter that cycles a–z with the index,
// so entry 27 gets notes of 'b'. Passwords use index × 7919, which stays below 80 million for 10
// 000 entries.
tamrel_data::Database database_of(int entries, std::size_t notes_bytes, const std::string& prefix) {
    tamrel_data::Database database;
    for (int index = 0; index < entries; ++index) {
        tamrel_data::DataEntry entry;
        entry.name = prefix + std::to_string(index);
        entry.properties["username"] = "user" + std::to_string(index);
        entry.properties["password"] = "password " + std::to_string(index * 7919);
        entry.properties["notes"] = std::string(notes_bytes, static_cast<char>('a' + index % 26));
        database.add_entry(entry);
    }
    return database;
}

// The folder of one benchmark: this device's file and another device's package.
struct Setup {
    // Per process and per benchmark name, so two benchmarks or two runs never share files.
    std::filesystem::path folder;
    std::string database_path;
    // An untouched copy of the first save, which restore puts back before each iteration.
    std::string original_path;
    std::string package;
    tamrel_data::Database own;
    tamrel_data::Database other;

    // The package is this device's database plus 100 entries. It is saved with the same key, then
    // reparsed, and only its salt and sealed part are kept as package bytes.
    Setup(const char* name, std::size_t notes_bytes) {
        folder = std::filesystem::temp_directory_path() / ("tamrel-bench-" + std::to_string(::getpid()) + name);
        std::filesystem::create_directories(folder);
        database_path = (folder / "safe.db").string();
        own = database_of(kEntries, notes_bytes, "entry ");
        other = own;
        for (int index = 0; index < kNewOnOtherDevice; ++index) {
            other.add_entry(tamrel_data::DataEntry{"other " + std::to_string(index), {{"password", "p"}}, 0});
        }
        own.save(tamrel_storage::WriteTarget(database_path), old_key());
        original_path = (folder / "original.db").string();
        std::filesystem::copy_file(database_path, original_path);
        const std::string other_path = (folder / "other.db").string();
        other.save(tamrel_storage::WriteTarget(other_path), old_key());
        const auto file = tamrel_storage::EncryptedFile::parse_database(read_bytes(other_path));
        package = tamrel_storage::package_bytes(file->salt, file->sealed);
    }
    // Removes the whole folder, including files the vault wrote beside the database.
    ~Setup() { std::filesystem::remove_all(folder); }

    // Puts the file back as first saved and adopts a fresh open with the derived key. Each
    // iteration therefore merges into the same unmerged state.
    void restore(Vault& vault) const {
        std::filesystem::copy_file(original_path, database_path, std::filesystem::copy_options::overwrite_existing);
        vault.adopt(open_vault_with_key(database_path, old_key()));
    }
};

// Reports the package size in MiB (bytes / 1 048 576). The restore runs with timing paused, so
// only the vault's merge of the package is measured.
void merge_package(benchmark::State& state, std::size_t notes_bytes) {
    Setup setup("merge", notes_bytes);
    state.counters["package_MiB"] = static_cast<double>(setup.package.size()) / 1048576.0;
    Vault vault(setup.database_path);
    for (auto _ : state) {
        state.PauseTiming();
        setup.restore(vault);
        state.ResumeTiming();
        const MergeResult result =
            vault.merge_package(setup.package, nullptr, Replacement::optional, kOnlineCopyOrigin, false);
        if (result.code != MergeCode::done) {
            state.SkipWithError("merge failed");
        }
    }
}

// The core merge of the same two databases: the floor under the vault's merge.
void core_merge(benchmark::State& state, std::size_t notes_bytes) {
    // The same two databases built in memory, with no files, encryption or vault. Neither input
    // changes between iterations, so each merge does the same work.
    const tamrel_data::Database own = database_of(kEntries, notes_bytes, "entry ");
    tamrel_data::Database other = own;
    for (int index = 0; index < kNewOnOtherDevice; ++index) {
        other.add_entry(tamrel_data::DataEntry{"other " + std::to_string(index), {{"password", "p"}}, 0});
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(tamrel_data::merge(own, other));
    }
}

// The two sizes, for each of the two merges: notes-free entries, and entries whose notes bring the
// package near the read limit.
void BM_MergePackage10k(benchmark::State& state) { merge_package(state, 0); }
void BM_CoreMerge10k(benchmark::State& state) { core_merge(state, 0); }
void BM_MergePackageNearCap(benchmark::State& state) { merge_package(state, kLargeNotesBytes); }
void BM_CoreMergeNearCap(benchmark::State& state) { core_merge(state, kLargeNotesBytes); }

// Untimed before each run: sidecars left by the last replacement are removed, the old-key file is
// restored, and one of each state file is written. These are a sync account, local network state,
// a process record, a held log line and an event. Only install_new_key is timed, with both keys
// already derived.
void BM_KeyReplacement10k(benchmark::State& state) {
    Setup setup("rekey", 0);
    (void)new_key();
    Vault vault(setup.database_path);
    for (auto _ : state) {
        state.PauseTiming();
        for (const std::string& path : vault.sidecar_paths()) {
            remove_file_quietly(path);
        }
        setup.restore(vault);
        SyncAccount account;
        account.token.assign("token-1234");
        LanState lan;
        lan.device_key = tamrel_lan::new_device_key();
        // One held ADD line for an entry named "held", so the held-lines file exists with content.
        std::vector<tamrel_data::LogLine> held(1);
        held[0] = tamrel_data::LogLine("", tamrel_data::Action::add, "held", tamrel_data::DataEntry{"held", {}, 0});
        if (!vault.save_sync_account(account) || !vault.save_lan_state(lan) ||
            !vault.save_process(ProcessRecord{kProcessKindChangePassphrase}) ||
            vault.hold_lines(held, "o", tamrel_data::Database(), "") != HoldResult::held ||
            !vault.log_event("bench", "database")) {
            state.SkipWithError("state files not written");
        }
        state.ResumeTiming();
        KeyReplacement replacement;
        replacement.by = "bench";
        replacement.compromise_reason = "bench";
        if (vault.install_new_key(new_key(), replacement) != KeyResult::installed) {
            state.SkipWithError("key replacement failed");
        }
    }
}

// Fixed iteration counts keep the 10k and near-limit runs short, since each merge or replacement
// takes whole milliseconds or more.
BENCHMARK(BM_CoreMerge10k)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_MergePackage10k)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CoreMergeNearCap)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MergePackageNearCap)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_KeyReplacement10k)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace tamrelsafe
