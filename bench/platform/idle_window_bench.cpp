// CPU time of an idle window: the main loop with nothing due, on an Xvfb server of the
// benchmark's own. The run lasts TAMREL_IDLE_SECONDS (default 60) of wall time; the counter
// cpu_ms is the process's CPU time over it, and frames the frames it drew.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "../../tests/platform/x_test_server.hpp"
#include "app/main_loop.hpp"
#include "platform/x11_platform.hpp"
#include "ui/renderer.hpp"
#include "ui/style.hpp"

namespace tamrelsafe {
namespace {

class CountingIdleClient final : public MainLoopClient {
public:
    void check_idle_lock() override {}
    void note_activity() override {}
    void draw() override { ++frames; }
    [[nodiscard]] bool busy() const override { return false; }
    [[nodiscard]] std::optional<double> next_wakeup() override { return std::nullopt; }
    bool lock() override { return true; }
    long frames = 0;
};

double process_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void BM_IdleWindow(benchmark::State& state) {
    const char* configured = std::getenv("TAMREL_IDLE_SECONDS");
    const int seconds = configured != nullptr ? std::atoi(configured) : 60;
    const testing::XvfbServer server;
    X11Platform platform;
    std::string error;
    if (!platform.create_window("Tamrelsafe", 800, 600, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    install_imgui_allocator();
    ImGui::CreateContext();
    platform.init_imgui_backend();
    init_software_renderer();
    set_ui_scale_and_style(platform.dpi_scale());
    Framebuffer framebuffer;
    CountingIdleClient client;
    for (auto _ : state) {
        const double cpu_before = process_cpu_seconds();
        const auto started = std::chrono::steady_clock::now();
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            request_quit();
        });
        run_main_loop(platform, client, framebuffer);
        stopper.join();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        state.counters["cpu_ms"] = (process_cpu_seconds() - cpu_before) * 1000.0;
        state.counters["frames"] = static_cast<double>(client.frames);
    }
    shutdown_software_renderer();
    ImGui::DestroyContext();
}
BENCHMARK(BM_IdleWindow)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tamrelsafe
