// Previewing and importing whole KeePassXC XML exports into a database, and the pathological
// rename cases.
//   Preview: read the file, parse it, plan it against an empty database.
//   Import: read, parse, plan, write and save into a new database file (goal for 10 000
//   entries: under 0.5 s including the save). The key derivation of opening is not counted.
//   First import: the App's preview and import of the export as the first work of a fresh
//   process (the program runs itself, opened on an empty database, and times itself): what a
//   user waits for, with the page faults of memory the process takes for the first time.
//   Rename 20k: 20 000 items all named "Untitled"; and a re-import of 20 000 items named "X"
//   against a database holding "X", "X (2)" ... "X (20000)".
// Real exports made by keepassxc-cli can be given in TAMREL_BENCH_KEEPASSXC_10K and _20K
// (bench/side_by_side.py's database exported with "keepassxc-cli export -f xml"); otherwise
// an export of the same shape is written: entries with two earlier versions each.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

// A fixed key, so that a fresh process opens the database without deriving it again.
const tamrel_enc::Key& database_key() {
    static const tamrel_enc::Key key = [] {
        tamrel_enc::Key fixed;
        fixed.key.assign(32, '\x5a');
        fixed.salt = std::string(16, '\x33') + '\x01';
        return fixed;
    }();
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

// A new empty database file.
void open_empty_file(const std::string& path) {
    std::filesystem::remove(path);
    tamrel_data::Database().save(tamrel_storage::WriteTarget(path), database_key());
}

// A vault open on a new empty database file.
void open_empty(Vault& vault, const std::string& path) {
    open_empty_file(path);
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

long minor_faults() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// The child's side of BM_FirstImport: opens the database, then previews and imports the export
// as the import screen does and prints the milliseconds and minor page faults of each.
int first_import(const std::string& export_path, const std::string& database) {
    Vault vault(database);
    vault.adopt(open_vault_with_key(database, database_key()));
    using Clock = std::chrono::steady_clock;
    const long faults_before = minor_faults();
    const Clock::time_point start = Clock::now();
    const ImportPreview preview = read_import_file(export_path);
    const tamrel_import::Plan shown = vault.plan_import(preview.file, false);
    const long faults_previewed = minor_faults();
    const Clock::time_point previewed = Clock::now();
    tamrel_import::Plan plan;
    if (!preview.message.empty() || shown.count_added() == 0 ||
        vault.import(preview.file, false, "bench", plan) != VaultEditResult::done) {
        return 1;
    }
    const Clock::time_point imported = Clock::now();
    const auto ms = [](Clock::duration duration) {
        return std::chrono::duration<double, std::milli>(duration).count();
    };
    std::printf("%f %f %ld %ld\n", ms(previewed - start), ms(imported - previewed), faults_previewed - faults_before,
                minor_faults() - faults_previewed);
    return 0;
}

void BM_FirstImport(benchmark::State& state) {
    const std::string path = export_file(static_cast<std::size_t>(state.range(0)));
    const std::string database = bench_folder() + "/first.db";
    double preview_ms = 0;
    double import_ms = 0;
    double preview_faults = 0;
    double import_faults = 0;
    for (auto _ : state) {
        open_empty_file(database);
        const std::string command =
            "/proc/" + std::to_string(::getpid()) + "/exe --first-import '" + path + "' '" + database + "'";
        FILE* child = ::popen(command.c_str(), "r");
        double times[2] = {};
        long faults[2] = {};
        const bool read = child != nullptr &&
                          std::fscanf(child, "%lf %lf %ld %ld", &times[0], &times[1], &faults[0], &faults[1]) == 4;
        if (child == nullptr || ::pclose(child) != 0 || !read) {
            state.SkipWithError("the child failed");
            break;
        }
        state.SetIterationTime((times[0] + times[1]) / 1000);
        preview_ms += times[0];
        import_ms += times[1];
        preview_faults += static_cast<double>(faults[0]);
        import_faults += static_cast<double>(faults[1]);
    }
    const double runs = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["preview_ms"] = preview_ms / runs;
    state.counters["import_ms"] = import_ms / runs;
    state.counters["preview_faults"] = preview_faults / runs;
    state.counters["import_faults"] = import_faults / runs;
}

BENCHMARK(BM_Preview)->Arg(10'000)->Arg(20'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Import)->Arg(10'000)->Arg(20'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstImport)->Arg(10'000)->Arg(20'000)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenameUntitled20k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReimportAgainstNumbered20k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tamrelsafe

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--first-import") return tamrelsafe::first_import(argv[2], argv[3]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
