// The screens of a compromise and of the passphrase change at 1920 x 1080 (App::draw plus
// rasterisation): the entry list of 10 000 entries of which 5 000 are leaked, with its notice
// and badges, beside the same list without any compromise as the baseline; the list filtered
// to the leaked entries; and the process screen showing a finished change, beside the menu.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "atomic_file.hpp"
#include "database.hpp"
#include "keys.hpp"
#include "open_app.hpp"
#include "vault/opened_vault.hpp"
#include "vault/vault.hpp"

namespace tamrelsafe {
namespace {

constexpr int kEntryCount = 10000;
constexpr const char* kPassphrase = "benchmark passphrase";

std::string database_folder() {
    static const std::string folder = [] {
        const std::filesystem::path path =
            std::filesystem::temp_directory_path() / ("tamrel-passphrase-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        return path.string();
    }();
    return folder;
}

tamrel_data::DataEntry numbered_entry(int index) {
    char name[32];
    std::snprintf(name, sizeof name, "Entry %05d", index);
    return tamrel_data::DataEntry{name, {{"username", "user"}, {"password", "password" + std::to_string(index)}}, 0};
}

const tamrel_enc::Key& first_key() {
    static const tamrel_enc::Key key = tamrel_enc::Key::derive(kPassphrase, std::string(16, '\x33'));
    return key;
}

// 10 000 entries, no compromise.
const tamrel_enc::Key& plain_database_key() {
    static const bool written = [] {
        tamrel_data::Database database;
        for (int index = 0; index < kEntryCount; ++index) database.add_entry(numbered_entry(index));
        database.save(tamrel_storage::WriteTarget(database_folder() + "/plain.db"), first_key());
        return true;
    }();
    (void)written;
    return first_key();
}

// The even half of the entries existed when the passphrase was replaced as compromised; the odd
// half was added after, under the new passphrase.
const tamrel_enc::Key& leaked_database_key() {
    static const tamrel_enc::Key key = tamrel_enc::Key::derive("a newer passphrase", std::string(16, '\x44'));
    static const bool written = [] {
        const std::string path = database_folder() + "/leaked.db";
        tamrel_data::Database database;
        for (int index = 0; index < kEntryCount; index += 2) database.add_entry(numbered_entry(index));
        database.save(tamrel_storage::WriteTarget(path), first_key());
        Vault vault(path);
        vault.adopt(open_vault_with_key(path, first_key()));
        KeyReplacement replacement;
        replacement.by = "Benchmark";
        replacement.compromise_reason = "Lost device";
        if (vault.install_new_key(key, replacement) != KeyResult::installed) std::abort();
        std::vector<tamrel_data::DataEntry> later;
        for (int index = 1; index < kEntryCount; index += 2) later.push_back(numbered_entry(index));
        if (vault.store_entries(later, {}) != VaultEditResult::done) std::abort();
        if (!vault.lock().locked) std::abort();
        return true;
    }();
    (void)written;
    return key;
}

void list_frames(benchmark::State& state, bench::OpenApp& open) {
    open.app.switch_route(screen::entry_list, {});
    open.frame();
    for (auto _ : state) open.frame();
    state.counters["entries"] = kEntryCount;
}

void BM_EntryListWithoutCompromise(benchmark::State& state) {
    bench::OpenApp open(database_folder() + "/plain.db", plain_database_key);
    list_frames(state, open);
}
BENCHMARK(BM_EntryListWithoutCompromise)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_EntryListHalfLeaked(benchmark::State& state) {
    bench::OpenApp open(database_folder() + "/leaked.db", leaked_database_key);
    if (!open.app.entry_leaked("Entry 00000") || open.app.entry_leaked("Entry 00001")) {
        state.SkipWithError("the leaked database is not as planned");
        return;
    }
    list_frames(state, open);
    state.counters["leaked"] = static_cast<double>(open.app.leak_marks().entries().size());
}
BENCHMARK(BM_EntryListHalfLeaked)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// "Show leaked entries": every name is looked up in the marks each frame.
void BM_EntryListLeakedOnly(benchmark::State& state) {
    bench::OpenApp open(database_folder() + "/leaked.db", leaked_database_key);
    open.app.switch_route(screen::entry_list, {});
    open.frame();
    open.app.leak_marks().toggle_leaked_only();  // as the notice's "Show leaked entries" does
    list_frames(state, open);
}
BENCHMARK(BM_EntryListLeakedOnly)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// A cheap stand-in for every key but the database's own, so that the change costs no Argon2id.
std::optional<tamrel_enc::Key> quick_key(const SecretString& passphrase, const std::string& salt) {
    if (passphrase.view() == kPassphrase && salt == first_key().salt) return first_key();
    tamrel_enc::Key key;
    key.salt = salt.empty() ? std::string(tamrel_enc::kArgon2SaltBytes, '\x55') : salt;
    key.key.resize(tamrel_enc::kKeyBytes);
    crypto_generichash(reinterpret_cast<unsigned char*>(key.key.data()), key.key.size(),
                       reinterpret_cast<const unsigned char*>(passphrase.view().data()), passphrase.view().size(),
                       reinterpret_cast<const unsigned char*>(key.salt.data()), key.salt.size());
    return key;
}

// A small database, written again for every run: each run changes its passphrase.
const tamrel_enc::Key& fresh_small_database_key() {
    const std::filesystem::path folder = std::filesystem::path(database_folder()) / "small";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    tamrel_data::Database database;
    for (int index = 0; index < 20; ++index) database.add_entry(numbered_entry(index));
    database.save(tamrel_storage::WriteTarget((folder / "small.db").string()), first_key());
    return first_key();
}

// The baseline of the process screen: a screen of a few rows, the menu.
void BM_MenuScreen(benchmark::State& state) {
    bench::OpenApp open(database_folder() + "/small/small.db", fresh_small_database_key);
    open.app.navigate(screen::menu, {});
    for (auto _ : state) open.frame();
}
BENCHMARK(BM_MenuScreen)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_FinishedProcessScreen(benchmark::State& state) {
    bench::OpenApp open(database_folder() + "/small/small.db", fresh_small_database_key);
    PassphraseProcessScreen& screen = open.app.passphrase_process();
    screen.set_key_derivation(quick_key);
    open.app.open_change_passphrase();
    screen.current_passphrase().assign(kPassphrase);
    screen.new_passphrase().assign("another passphrase");
    screen.start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(screen.has_process() && screen.process_view().state == ProcessState::finished) &&
           std::chrono::steady_clock::now() < deadline) {
        open.frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (screen.process_view().state != ProcessState::finished) {
        state.SkipWithError(("the change did not finish: " + screen.process_view().message).c_str());
        return;
    }
    for (auto _ : state) open.frame();
}
BENCHMARK(BM_FinishedProcessScreen)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace tamrelsafe
