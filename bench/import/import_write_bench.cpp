// Previewing and importing whole KeePassXC XML exports into a database, and the pathological
// rename cases.
//   Preview: read the file, parse it, plan it against an empty database.
//   Import: read, parse, plan, write and save into a new database file (goal for 10 000
//   entries: under 0.5 s including the save). The key derivation of opening is not counted.
//   Rename 20k: 20 000 items all named "Untitled"; and a re-import of 20 000 items named "X"
//   against a database holding "X", "X (2)" ... "X (20000)".
// Real exports made by keepassxc-cli can be given in TAMREL_BENCH_KEEPASSXC_10K and _20K
// (bench/side_by_side.py's database exported with "keepassxc-cli export -f xml"); otherwise
// an export of the same shape is written: entries with two earlier versions each.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "atomic_file.hpp"
#include "database.hpp"
#include "import/plan.hpp"
#include "import/report.hpp"
#include "keys.hpp"
#include "vault/opened_vault.hpp"
#include "vault/vault.hpp"

namespace tamrelsafe {
namespace {

std::string bench_folder() {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("tamrel-import-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    return folder.string();
}

const tamrel_enc::Key& database_key() {
    static const tamrel_enc::Key key = tamrel_enc::Key::derive("a passphrase of fair length", tamrel_enc::new_salt());
    return key;
}

std::string fields(std::size_t index, std::size_t version) {
    const std::string values[][2] = {
        {"Notes", std::string(150, static_cast<char>('a' + index % 26))},
        {"Password", "password " + std::to_string(index) + " version " + std::to_string(version)},
        {"Title", "Entry " + std::to_string(index)},
        {"URL", "site" + std::to_string(index) + ".example.org"},
        {"UserName", "user" + std::to_string(index) + "@example.org"},
    };
    std::string text;  // the values need no escaping
    for (const auto& [key, value] : values) {
        text += "<String><Key>" + key + "</Key><Value>" + value + "</Value></String>";
    }
    return text;
}

// The path of a KeePassXC XML export of `entries` entries with two earlier versions each.
std::string export_file(std::size_t entries) {
    const char* given = std::getenv(entries == 10'000 ? "TAMREL_BENCH_KEEPASSXC_10K" : "TAMREL_BENCH_KEEPASSXC_20K");
    if (given != nullptr) return given;
    const std::string path = bench_folder() + "/export-" + std::to_string(entries) + ".xml";
    if (std::filesystem::exists(path)) return path;
    std::ofstream out(path, std::ios::binary);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<KeePassFile><Meta><Generator>KeePassXC"
           "</Generator></Meta><Root><Group><UUID>AAAAAAAAAAAAAAAAAAAAAA==</UUID><Name>Root</Name>";
    for (std::size_t index = 0; index < entries; ++index) {
        out << "<Entry>" << fields(index, 2) << "<History><Entry>" << fields(index, 0) << "</Entry><Entry>"
            << fields(index, 1) << "</Entry></History></Entry>";
    }
    out << "</Group></Root></KeePassFile>\n";
    return path;
}

// A vault open on a new empty database file.
void open_empty(Vault& vault, const std::string& path) {
    std::filesystem::remove(path);
    tamrel_data::Database().save(tamrel_storage::WriteTarget(path), database_key());
    vault.adopt(open_vault_with_key(path, database_key()));
}

void BM_Preview(benchmark::State& state) {
    const std::string path = export_file(static_cast<std::size_t>(state.range(0)));
    Vault vault(bench_folder() + "/preview.db");
    open_empty(vault, bench_folder() + "/preview.db");
    for (auto _ : state) {
        const ImportPreview preview = read_import_file(path);
        if (!preview.message.empty()) state.SkipWithError(preview.message.c_str());
        const tamrel_import::Plan plan = vault.plan_import(preview.file, false);
        benchmark::DoNotOptimize(plan.entries.data());
    }
}

void BM_Import(benchmark::State& state) {
    const std::string path = export_file(static_cast<std::size_t>(state.range(0)));
    const std::string database = bench_folder() + "/import.db";
    std::size_t added = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto vault = std::make_unique<Vault>(database);
        open_empty(*vault, database);
        state.ResumeTiming();
        const ImportPreview preview = read_import_file(path);
        tamrel_import::Plan plan;
        if (vault->import(preview.file, false, "bench", plan) != VaultEditResult::done) state.SkipWithError("failed");
        added = plan.count_added();
        state.PauseTiming();
        vault.reset();
        state.ResumeTiming();
    }
    state.counters["added"] = static_cast<double>(added);
}

tamrel_import::File items_named(const std::string& name, std::size_t count) {
    tamrel_import::File file;
    for (std::size_t index = 0; index < count; ++index) {
        tamrel_import::Item item;
        item.name = name;
        item.properties["password"] = std::to_string(index);
        file.items.push_back(std::move(item));
    }
    return file;
}

void BM_RenameUntitled20k(benchmark::State& state) {
    const tamrel_import::File file = items_named("Untitled", 20'000);
    const tamrel_data::Database database;
    for (auto _ : state) {
        const tamrel_import::Plan plan = tamrel_import::plan(file, database, false);
        benchmark::DoNotOptimize(plan.entries.data());
    }
}

void BM_ReimportAgainstNumbered20k(benchmark::State& state) {
    const tamrel_import::File file = items_named("X", 20'000);
    tamrel_data::Database database;
    tamrel_data::TimeValue latest = 0;
    for (std::size_t index = 0; index < file.items.size(); ++index) {
        tamrel_data::DataEntry entry;
        entry.name = index == 0 ? "X" : "X (" + std::to_string(index + 1) + ")";
        entry.properties.insert(file.items[index].properties.begin(), file.items[index].properties.end());
        database.add_entry(entry, latest);
    }
    for (auto _ : state) {
        const tamrel_import::Plan plan = tamrel_import::plan(file, database, false);
        if (plan.count_added() != 0) state.SkipWithError("something would be added");
        benchmark::DoNotOptimize(plan.entries.data());
    }
}

BENCHMARK(BM_Preview)->Arg(10'000)->Arg(20'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Import)->Arg(10'000)->Arg(20'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenameUntitled20k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReimportAgainstNumbered20k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tamrelsafe

BENCHMARK_MAIN();
