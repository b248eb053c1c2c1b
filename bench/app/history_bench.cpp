// The edit log and the entry history over a log of 10 000 lines, one frame each at 1920 x 1080
// (App::draw plus rasterisation). The history is drawn for an entry of 100 states (the log
// spread over 100 entries) and for one of 10 000 states (the whole log about one entry). The
// menu, drawn on the same open database, is the baseline.
#include <benchmark/benchmark.h>

#include <imgui.h>

#include <filesystem>
#include <string>
#include <unistd.h>

#include "app/app.hpp"
#include "atomic_file.hpp"
#include "database.hpp"
#include "keys.hpp"
#include "open_app.hpp"
#include "ui/renderer.hpp"
#include "vault/opened_vault.hpp"

namespace tamrelsafe {
namespace {

constexpr int kLogLines = 10000;
constexpr const char* kPassphrase = "benchmark passphrase";

const std::filesystem::path& database_folder() {
    static const std::filesystem::path folder = [] {
        std::filesystem::path path =
            std::filesystem::temp_directory_path() / ("tamrel-history-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        return path;
    }();
    return folder;
}

const tamrel_enc::Key& database_key() {
    static const tamrel_enc::Key key = tamrel_enc::Key::derive(kPassphrase, std::string(16, '\x44'));
    return key;
}

// A database file whose log of 10 000 lines adds each entry once and then changes its
// password, user name or notes in turn; made once per entry count.
std::string database_of(int entry_count) {
    const std::string path = (database_folder() / ("log-" + std::to_string(entry_count) + ".db")).string();
    if (std::filesystem::exists(path)) return path;
    tamrel_data::Database database;
    for (int line = 0; line < kLogLines; ++line) {
        const int entry_number = line % entry_count;
        tamrel_data::DataEntry entry;
        entry.name = "Entry " + std::to_string(entry_number);
        entry.properties["username"] = "user" + std::to_string(entry_number + (line / entry_count) % 3);
        entry.properties["password"] = "password" + std::to_string(line);
        entry.properties["notes"] = line % 2 == 0 ? "" : "notes of line " + std::to_string(line);
        if (line < entry_count) {
            database.add_entry(entry);
        } else {
            database.update_entry(entry);
        }
    }
    database.save(tamrel_storage::WriteTarget(path), database_key());
    return path;
}

void run_screen(benchmark::State& state, int entry_count, Screen screen_number, std::string argument) {
    bench::OpenApp open(database_of(entry_count), database_key);
    open.app.navigate(screen_number, std::move(argument));
    for (auto _ : state) {
        open.frame();
        benchmark::DoNotOptimize(open.framebuffer.pixels.data());
    }
    state.counters["log_lines"] = kLogLines;
    state.counters["vertices"] = ImGui::GetDrawData()->TotalVtxCount;
}

void BM_MenuBaseline(benchmark::State& state) { run_screen(state, 100, screen::menu, {}); }
void BM_EditLog(benchmark::State& state) { run_screen(state, 100, screen::edit_log, {}); }
void BM_EntryHistoryOf100States(benchmark::State& state) { run_screen(state, 100, screen::entry_history, "Entry 7"); }
void BM_EntryHistoryOf10000States(benchmark::State& state) { run_screen(state, 1, screen::entry_history, "Entry 0"); }

BENCHMARK(BM_MenuBaseline)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_EditLog)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_EntryHistoryOf100States)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_EntryHistoryOf10000States)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace tamrelsafe
