// Rasterising recorded frames of the unlock screen and of an entry list of a few hundred
// rows at common window sizes. The draw data is recorded once per case by running ImGui
// headless with the program's widgets; only render_draw_data is timed. The baseline is an
// empty window at the same size: the clear and the window's background, nothing else.
// Beside them, the comparison of a rasterised list frame with the frame presented before it
// (FrameChanges::take), which each frame adds before its presentation.

#include <benchmark/benchmark.h>

#include "../../tests/ui/headless_ui.hpp"
#include "../../tests/ui/sample_screens.hpp"
#include "platform/frame_changes.hpp"
#include "ui/renderer.hpp"

namespace tamrelsafe {
namespace {

constexpr std::uint32_t kClearWhite = 0x00ffffff;
constexpr int kEntryRows = 300;
constexpr int kSettleFrames = 4;

enum class Scene { empty_window, unlock, entry_list };
enum class Measured { rasterising, comparing };

void rasterise(benchmark::State& state, Scene scene, Measured measured = Measured::rasterising) {
    const auto width = static_cast<int>(state.range(0));
    const auto height = static_cast<int>(state.range(1));
    test::HeadlessUi ui(1.0f, ImVec2(static_cast<float>(width), static_cast<float>(height)));
    for (int frame = 0; frame < kSettleFrames; ++frame) {
        ui.frame([scene] {
            if (scene == Scene::unlock) {
                test::draw_sample_screen(test::SampleScreen::unlock, 0.125, 0);
            } else if (scene == Scene::entry_list) {
                test::draw_sample_screen(test::SampleScreen::entry_list, 0.125, kEntryRows);
            }
        });
    }
    const ImDrawData* draw_data = test::HeadlessUi::draw_data();
    Framebuffer framebuffer;
    framebuffer.resize(width, height);
    if (measured == Measured::comparing) {
        render_draw_data(draw_data, framebuffer, kClearWhite);
        FrameChanges changes;
        (void)changes.take(framebuffer);
        for (auto _ : state) benchmark::DoNotOptimize(changes.take(framebuffer).size());  // every row compared
        return;
    }
    for (auto _ : state) {
        render_draw_data(draw_data, framebuffer, kClearWhite);
        benchmark::DoNotOptimize(framebuffer.pixels.data());
        benchmark::ClobberMemory();
    }
    state.counters["vertices"] = draw_data->TotalVtxCount;
}

void sizes(benchmark::internal::Benchmark* benchmark, bool with_full_hd) {
    benchmark->Args({800, 600});
    if (with_full_hd) {
        benchmark->Args({1920, 1080});
    }
    benchmark->Args({2560, 1440});
    benchmark->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
}

void BM_empty_window(benchmark::State& state) { rasterise(state, Scene::empty_window); }
void BM_unlock_screen(benchmark::State& state) { rasterise(state, Scene::unlock); }
void BM_entry_list(benchmark::State& state) { rasterise(state, Scene::entry_list); }
void BM_entry_list_compared(benchmark::State& state) { rasterise(state, Scene::entry_list, Measured::comparing); }

BENCHMARK(BM_empty_window)->Apply([](benchmark::internal::Benchmark* benchmark) { sizes(benchmark, true); });
BENCHMARK(BM_unlock_screen)->Apply([](benchmark::internal::Benchmark* benchmark) { sizes(benchmark, false); });
BENCHMARK(BM_entry_list)->Apply([](benchmark::internal::Benchmark* benchmark) { sizes(benchmark, true); });
BENCHMARK(BM_entry_list_compared)->Apply([](benchmark::internal::Benchmark* benchmark) { sizes(benchmark, true); });

}  // namespace
}  // namespace tamrelsafe
