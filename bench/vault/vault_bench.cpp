// Opening a database beyond its key derivation, one edit with its save, and the peak memory
// of an open database, at realistic sizes.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "../paired_timing.hpp"
#include "../peak_memory.hpp"
#include "atomic_file.hpp"
#include "container.hpp"
#include "json.hpp"
#include "wiped_string.hpp"
#include "database.hpp"
#include "keys.hpp"
#include "vault/opened_vault.hpp"
#include "vault/vault.hpp"

namespace tamrelsafe {
namespace {

constexpr const char* kPassphrase = "a passphrase of fair length";

// This run's folder of database files, removed when the program ends.
std::string bench_folder() {
    struct Folder {
        std::filesystem::path path =
            std::filesystem::temp_directory_path() / ("tamrel-vault-bench-" + std::to_string(::getpid()));
        Folder() { std::filesystem::create_directories(path); }
        ~Folder() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const Folder folder;
    return folder.path.string();
}

// The key of the passphrase under a new salt of the current version (what every new database
// file gets), derived once.
const tamrel_enc::Key& database_key() {
    static const tamrel_enc::Key key = tamrel_enc::Key::derive(kPassphrase, tamrel_enc::new_salt());
    return key;
}

tamrel_data::DataEntry bench_entry(std::size_t index, std::size_t notes_bytes) {
    tamrel_data::DataEntry entry;
    entry.name = "Entry " + std::to_string(index);
    entry.properties["username"] = "user" + std::to_string(index) + "@example.org";
    entry.properties["password"] = "Kq7#pX2!mZ9$vL4&";
    entry.properties["notes"] = std::string(notes_bytes, static_cast<char>('a' + index % 26));
    entry.properties["domain"] = "site" + std::to_string(index) + ".example.org";
    return entry;
}

// A database file of the given number of entries, one ADD line each, like a real one; with
// versions > 1, each entry is changed again that many times less one, with a note of the given
// length (10 000 entries in three versions with 150-byte notes: about 20 MB of log).
std::string database_file(std::size_t entries, std::size_t versions = 1, std::size_t notes_bytes = 0) {
    const std::string path = bench_folder() + "/safe-" + std::to_string(entries) + "-" + std::to_string(versions) +
                             "-" + std::to_string(notes_bytes) + ".db";
    if (std::filesystem::exists(path)) {
        return path;
    }
    tamrel_data::Database database;
    for (std::size_t index = 0; index < entries; ++index) {
        database.add_entry(bench_entry(index, notes_bytes));
    }
    for (std::size_t version = 1; version < versions; ++version) {
        for (std::size_t index = 0; index < entries; ++index) {
            tamrel_data::DataEntry entry = bench_entry(index, notes_bytes);
            entry.properties["password"] = "version " + std::to_string(version);
            database.update_entry(entry);
        }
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

// Opening with the key already derived (reading, decrypting, loading), in turns with the bare
// read, decryption and JSON parse of the same file (the tree a general reader would start from):
// "open_of_parse_tree". Linear when "us_per_line" stays flat from 1k to 100k lines. Letting the
// opened database go (wiping and freeing it, what a lock does) is timed apart: "let_go_ms".
void open_against_parse(benchmark::State& state, const std::string& path, std::size_t lines) {
    const double derivation = seconds_of_one_derivation();
    tamrel_bench::Paired paired;
    for (auto _ : state) {
        std::optional<OpenedVault> vault;
        paired.time("open", [&] { vault.emplace(open_vault_with_key(path, database_key())); });
        const bool opened = vault->status == OpenStatus::opened;
        paired.time("let_go", [&] { vault.reset(); });
        paired.time("parse_tree", [&] {
            std::string plaintext = tamrel_storage::open_database(path, database_key());
            std::string error;
            tamrel_json::Json tree = tamrel_json::Json::parse(plaintext, error);
            benchmark::DoNotOptimize(tree);
            tree.wipe();
            wipe(plaintext);
        });
        if (!opened) {
            state.SkipWithError("the database did not open");
            break;
        }
        state.SetIterationTime(paired.median_ms("open") / 1000);
    }
    paired.report(state, "open", {"parse_tree"});
    state.counters["let_go_ms"] = paired.median_ms("let_go");
    state.counters["of_derivation"] = paired.median_ms("open") / 1000 / derivation;
    state.counters["us_per_line"] = paired.median_ms("open") * 1000 / static_cast<double>(lines);
    state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
}

void BM_OpenBeyondDerivation(benchmark::State& state) {
    const auto entries = static_cast<std::size_t>(state.range(0));
    open_against_parse(state, database_file(entries), entries);
}
// At least three seconds of opens each, so that the median of 100k lines is not one cold first run.
BENCHMARK(BM_OpenBeyondDerivation)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->MinTime(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// 10 000 entries with two earlier versions each: about 20 MB of log.
void BM_OpenWithHistory(benchmark::State& state) { open_against_parse(state, database_file(10000, 3, 150), 30000); }
BENCHMARK(BM_OpenWithHistory)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);

// A vault open on a copy of the 10k-entry database file.
class OpenCopy {
public:
    explicit OpenCopy(const std::string& suffix = ".edit") : path_(database_file(10000) + suffix), vault_(path_) {
        std::filesystem::copy_file(database_file(10000), path_, std::filesystem::copy_options::overwrite_existing);
        vault_.adopt(open_vault_with_key(path_, database_key()));
    }
    ~OpenCopy() {
        if (!vault_.lock().locked) std::abort();
        std::filesystem::remove(path_);
    }
    // What the edit screen holds before the save: the entry's fields as they stood and with a
    // changed password.
    struct Fields {
        EntryFields started;
        EntryFields edited;
    };
    [[nodiscard]] Fields fields(std::size_t round) const {
        Fields fields{EntryFields::from_entry(*vault_.find_entry("Entry 5000")), {}};
        fields.edited = fields.started;
        fields.edited.password.assign("changed " + std::to_string(round));
        return fields;
    }
    // The save of the change: re-read the file (merged unless it is still this vault's last
    // save), change, encrypt, write, fsync, install.
    bool edit(const Fields& fields) {
        return vault_.update_entry(fields.edited, fields.started, nullptr) == VaultEditResult::done;
    }
    bool edit(std::size_t round) { return edit(fields(round)); }
    [[nodiscard]] const std::string& path() const { return path_; }

private:
    std::string path_;
    Vault vault_;
};

// Edits of an open vault after its first (the file is still the vault's own last save), in
// turns with the same change saved whole (the database's lines kept from the file, its entries
// and the whole text written anew, sealed, written and flushed, as the vault saved every edit
// before it wrote edits into the text of its last save) and with the bare write and fsync of a
// file of the same size: "edit_of_whole_save" is the gain, "edit_of_write_fsync" what the edit
// adds to the disk's own part.
void BM_EditAndSave(benchmark::State& state) {
    OpenCopy kept(".kept");
    std::size_t round = 0;
    if (!kept.edit(round)) {
        state.SkipWithError("the edit failed");
        return;
    }
    tamrel_data::Database whole = open_vault_with_key(kept.path(), database_key()).database;
    const std::string whole_path = kept.path() + ".whole";
    const std::string body(std::filesystem::file_size(kept.path()) - 7, 'x');
    const std::string bare_path = kept.path() + ".bare";
    tamrel_bench::Paired paired;
    bool failed = false;
    for (auto _ : state) {
        ++round;
        const OpenCopy::Fields fields = kept.fields(round);
        paired.time("edit", [&] { failed |= !kept.edit(fields); });
        paired.time("whole_save", [&] {
            tamrel_data::DataEntry entry = whole.get_entry("Entry 5000");
            entry.properties["password"] = "changed " + std::to_string(round);
            whole.update_entry(entry);
            whole.save(tamrel_storage::WriteTarget(whole_path), database_key());
        });
        paired.time("write_fsync",
                    [&] { tamrel_storage::write_file(tamrel_storage::WriteTarget(bare_path), body, "TSDB001"); });
        if (failed) {
            state.SkipWithError("the edit failed");
            break;
        }
        state.SetIterationTime(paired.median_ms("edit") / 1000);
    }
    std::filesystem::remove(bare_path);
    std::filesystem::remove(whole_path);
    paired.report(state, "edit", {"whole_save", "write_fsync"});
}
BENCHMARK(BM_EditAndSave)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(25);

// The first edit after an unlock against a later edit of the same vault: the vault takes the
// file it opened as its own last save, so the first is no slower.
void BM_FirstEditAfterUnlock(benchmark::State& state) {
    tamrel_bench::Paired paired;
    std::size_t round = 0;
    for (auto _ : state) {
        std::optional<OpenCopy> open;
        open.emplace();
        bool done = true;
        const OpenCopy::Fields first = open->fields(++round);
        paired.time("first_edit", [&] { done &= open->edit(first); });
        const OpenCopy::Fields later = open->fields(++round);
        paired.time("later_edit", [&] { done &= open->edit(later); });
        if (!done) {
            state.SkipWithError("the edit failed");
            break;
        }
        state.SetIterationTime(paired.median_ms("first_edit") / 1000);
    }
    paired.report(state, "first_edit", {"later_edit"});
}
BENCHMARK(BM_FirstEditAfterUnlock)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);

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
    state.counters["of_file_size"] =
        static_cast<double>(added_kib) * 1024.0 / static_cast<double>(std::filesystem::file_size(path));
}
BENCHMARK(BM_PeakMemoryAt10kEntries)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tamrelsafe
