// Presenting one 800 x 600 frame to an Xvfb server of the benchmark's own: through MIT-SHM
// shared memory, and through the X connection (XPutImage) when the server has no MIT-SHM.
#include <benchmark/benchmark.h>

#include <string>

#include "../../tests/platform/x_test_server.hpp"
#include "platform/x11_platform.hpp"
#include "ui/renderer.hpp"

namespace tamrelsafe {
namespace {

void present_frames(benchmark::State& state, std::vector<std::string> server_arguments, Presentation expected) {
    const testing::XvfbServer server(96, std::move(server_arguments));
    X11Platform platform;
    std::string error;
    if (!platform.create_window("Tamrelsafe", 800, 600, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    Framebuffer framebuffer;
    framebuffer.resize(platform.width(), platform.height());
    for (std::size_t i = 0; i < framebuffer.pixels.size(); ++i)
        framebuffer.pixels[i] = static_cast<std::uint32_t>(i * 2654435761u) & 0xFFFFFF;
    platform.present(framebuffer);
    if (platform.presentation() != expected) {
        state.SkipWithError("the server did not offer the expected presentation");
        return;
    }
    for (auto _ : state) {
        platform.present(framebuffer);
        platform.pump_messages();  // takes the server's completion notices, as the main loop does
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(framebuffer.pixels.size() * sizeof(std::uint32_t)));
}

void BM_PresentSharedMemory(benchmark::State& state) { present_frames(state, {}, Presentation::shared_memory); }
BENCHMARK(BM_PresentSharedMemory)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PresentPutImage(benchmark::State& state) {
    present_frames(state, {"-extension", "MIT-SHM"}, Presentation::socket);
}
BENCHMARK(BM_PresentPutImage)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace tamrelsafe
