// The App at the sizes that matter: one frame of the entry list with 10 000 entries while a
// search is typed, at 1920 x 1080 (App::draw plus rasterisation); the work from a finished key
// derivation to the first drawn list; a lock and the unlock after it; and the frames drawn while
// the key is derived.
#include <benchmark/benchmark.h>

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "app/app.hpp"
#include "atomic_file.hpp"
#include "database.hpp"
#include "keys.hpp"
#include "monotonic_clock.hpp"
#include "open_app.hpp"
#include "../paired_timing.hpp"
#include "ui/renderer.hpp"
#include "vault/opened_vault.hpp"

namespace tamrelsafe {
namespace {

constexpr int kEntryCount = 10000;
constexpr const char* kPassphrase = "benchmark passphrase";
constexpr const char* kTypedSearch = "ENTRY 0999";

std::string database_folder() {
    static const std::string folder = [] {
        const std::filesystem::path path =
            std::filesystem::temp_directory_path() / ("tamrel-app-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        return path.string();
    }();
    return folder;
}

// A database file of 10 000 entries under the cheap 16-byte-salt key; made once.
const tamrel_enc::Key& large_database_key() {
    static const tamrel_enc::Key key = tamrel_enc::Key::derive(kPassphrase, std::string(16, '\x33'));
    static const bool written = [] {
        tamrel_data::Database database;
        for (int index = 0; index < kEntryCount; ++index) {
            char name[32];
            std::snprintf(name, sizeof name, index % 2 == 0 ? "Entry %05d" : "entry %05d", index);
            tamrel_data::DataEntry entry;
            entry.name = name;
            entry.properties["username"] = "user" + std::to_string(index);
            entry.properties["password"] = "password" + std::to_string(index);
            database.add_entry(entry);
        }
        database.save(tamrel_storage::WriteTarget(database_folder() + "/large.db"), key);
        return true;
    }();
    (void)written;
    return key;
}

// The App on the large database, unlocked, showing the entry list.
struct LargeApp : bench::OpenApp {
    LargeApp() : OpenApp(database_folder() + "/large.db", large_database_key) {
        app.switch_route(screen::entry_list, {});
    }
};

void BM_EntryListWhileSearching(benchmark::State& state) {
    LargeApp open;
    const std::string_view typed = kTypedSearch;
    std::size_t length = 0;
    for (auto _ : state) {
        length = length % typed.size() + 1;  // one more character each frame, then from the start
        open.app.search_text().assign(typed.substr(0, length));
        open.frame();
    }
    state.counters["entries"] = kEntryCount;
}
BENCHMARK(BM_EntryListWhileSearching)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The same frame without a search: the baseline the search's cost is read against.
void BM_EntryListWithoutSearch(benchmark::State& state) {
    LargeApp open;
    for (auto _ : state) open.frame();
}
BENCHMARK(BM_EntryListWithoutSearch)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// From a derived key to the first drawn list: reading and decrypting the file, parsing it,
// installing it in the vault and drawing the first frame.
void BM_UnlockToFirstListBeyondDerivation(benchmark::State& state) {
    LargeApp open;
    const tamrel_enc::Key& key = large_database_key();
    for (auto _ : state) {
        state.PauseTiming();
        open.app.lock();
        state.ResumeTiming();
        open.app.vault().adopt(open_vault_with_key(open.app.configuration().database_path, key));
        open.frame();
    }
}
BENCHMARK(BM_UnlockToFirstListBeyondDerivation)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// The lock of the App on the large database (what Ctrl+L runs, the look at the database file
// before memory is wiped included) and the unlock after it from a derived key, in turns; the
// median of each.
void BM_LockAndUnlockBeyondDerivation(benchmark::State& state) {
    LargeApp open;
    const tamrel_enc::Key& key = large_database_key();
    tamrel_bench::Paired paired;
    for (auto _ : state) {
        paired.time("lock", [&] { open.app.lock(); });
        paired.time("unlock", [&] {
            open.app.vault().adopt(open_vault_with_key(open.app.configuration().database_path, key));
            open.frame();
        });
        if (!open.app.vault().is_open()) {
            state.SkipWithError("the unlock failed");
            break;
        }
        state.SetIterationTime((paired.last_ms("lock") + paired.last_ms("unlock")) / 1000);
    }
    state.counters["lock_ms"] = paired.median_ms("lock");
    state.counters["unlock_ms"] = paired.median_ms("unlock");
}
BENCHMARK(BM_LockAndUnlockBeyondDerivation)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(21);

// Frames keep coming while a worker derives the key of a database made by the program itself
// (its full key derivation): the longest frame drawn while the worker runs is reported.
void BM_FramesWhileKeyIsDerived(benchmark::State& state) {
    LargeApp open;
    AppConfig configuration;
    configuration.database_path = database_folder() + "/own.db";
    if (!std::filesystem::exists(configuration.database_path)) {
        (void)create_vault(configuration.database_path, SecretString(kPassphrase));
    }
    double longest_ms = 0;
    std::int64_t frames = 0;
    for (auto _ : state) {
        App app(open.platform, configuration);
        app.passphrase_input().assign(kPassphrase);
        app.start_task(App::kUnlockTask);
        while (app.task() != App::kNoTask) {
            const std::int64_t start = monotonic_now_ns();
            ImGui::NewFrame();
            app.draw();
            ImGui::Render();
            render_draw_data(ImGui::GetDrawData(), open.framebuffer, 0xFFFFFF);
            if (app.task() == App::kNoTask) break;  // the frame that installs the database is not counted
            longest_ms = std::max(longest_ms, static_cast<double>(monotonic_now_ns() - start) / 1e6);
            ++frames;
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
        if (!app.vault().is_open()) state.SkipWithError("the unlock failed");
    }
    state.counters["longest_frame_ms"] = longest_ms;
    state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_FramesWhileKeyIsDerived)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace tamrelsafe
