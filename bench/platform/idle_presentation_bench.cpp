// What an idle window costs the X server: the program's own main loop and App in a 1920 x 1080
// window on an Xvfb of the benchmark's own, through shared memory and through the X connection
// alone (as over ssh -X). Two idle screens: the unlock screen, whose text cursor blinks, and the
// entry list of 10 000 entries, redrawn for the file check every 2 s. After a second to settle,
// each run lasts TAMREL_IDLE_SECONDS (default 10) of wall time; the counters are the pixel bytes
// handed to the server per second (MB_per_s), the frames drawn and the process's CPU time per
// second (cpu_ms_per_s).
//
// Beside them, one frame of that list including its presentation (BM_EntryListFramePresented):
// the frame time the comparison of frames adds to.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "../../tests/platform/x_test_server.hpp"
#include "app/app.hpp"
#include "app/main_loop.hpp"
#include "atomic_file.hpp"
#include "database.hpp"
#include "keys.hpp"
#include "monotonic_clock.hpp"
#include "platform/x11_platform.hpp"
#include "ui/renderer.hpp"
#include "ui/style.hpp"
#include "vault/opened_vault.hpp"

// After the program's headers: the X headers' macros clash with their names.
#include <X11/Xlib.h>

#include "../../tests/platform/window_harness.hpp"

namespace tamrelsafe {
namespace {

constexpr int kEntryCount = 10000;
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr std::int64_t kSettleNs = 1'000'000'000;

enum class Idle { unlock, entry_list };

std::string database_path() {
    static const std::string path = [] {
        const std::filesystem::path folder =
            std::filesystem::temp_directory_path() / ("tamrel-idle-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        return (folder / "large.db").string();
    }();
    return path;
}

// A database file of 10 000 entries under a key of a cheap salt; made once.
const tamrel_enc::Key& database_key() {
    static const tamrel_enc::Key key = tamrel_enc::Key::derive("benchmark passphrase", std::string(16, '\x33'));
    static const bool written = [] {
        tamrel_data::Database database;
        for (int index = 0; index < kEntryCount; ++index) {
            char name[32];
            std::snprintf(name, sizeof name, "Entry %05d", index);
            tamrel_data::DataEntry entry;
            entry.name = name;
            entry.properties["username"] = "user" + std::to_string(index);
            entry.properties["password"] = "password" + std::to_string(index);
            database.add_entry(entry);
        }
        database.save(tamrel_storage::WriteTarget(database_path()), key);
        return true;
    }();
    (void)written;
    return key;
}

double process_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The App in a window of the wanted size, with the library set up as the program does.
struct Window {
    explicit Window(const std::vector<std::string>& server_arguments)
        : server(96, with_screen(server_arguments)), platform(std::make_unique<X11Platform>()) {
        std::string error;
        if (!platform->create_window("Tamrelsafe", 800, 600, error)) throw std::runtime_error(error);
        Display* display = XOpenDisplay(nullptr);
        XResizeWindow(display, platform->window_id(), kWidth, kHeight);
        XCloseDisplay(display);
        for (int i = 0; i < 500 && (platform->width() != kWidth || platform->height() != kHeight); ++i) {
            platform->wait_for_events(0.01);
            (void)platform->pump_messages();
        }
        ImGui::CreateContext();
        platform->init_imgui_backend();
        init_software_renderer();
        set_ui_scale_and_style(platform->dpi_scale());
        AppConfig configuration;
        configuration.database_path = database_path();
        (void)database_key();
        app = std::make_unique<App>(*platform, configuration);
        framebuffer.resize(platform->width(), platform->height());
    }
    ~Window() {
        app->lock();
        app.reset();
        shutdown_software_renderer();
        ImGui::DestroyContext();
    }
    static std::vector<std::string> with_screen(std::vector<std::string> arguments) {
        arguments.insert(arguments.end(), {"-screen", "0", "1920x1080x24"});
        return arguments;
    }
    void open_entry_list() {
        app->vault().adopt(open_vault_with_key(database_path(), database_key()));
        app->switch_route(screen::entry_list, {});
    }

    testing::XvfbServer server;
    std::unique_ptr<X11Platform> platform;
    std::unique_ptr<App> app;
    Framebuffer framebuffer;
};

// The App as the main loop's client, sampling the bytes presented once it has settled and at
// its last frame.
class MeasuredApp final : public MainLoopClient {
public:
    MeasuredApp(App& app, const X11Platform& platform) : app_(app), platform_(platform) {}
    void check_idle_lock() override { app_.check_idle_lock(); }
    void note_activity() override { app_.note_activity(); }
    void draw() override {
        app_.draw();
        const std::int64_t now = monotonic_now_ns();
        if (first_ns_ < 0) first_ns_ = now;
        if (settled_ns_ < 0 && now - first_ns_ >= kSettleNs) {
            settled_ns_ = now;
            settled_bytes_ = platform_.presented_bytes();
            settled_cpu_ = process_cpu_seconds();
            frames_ = 0;
        }
        last_ns_ = now;
        last_bytes_ = platform_.presented_bytes();
        last_cpu_ = process_cpu_seconds();
        ++frames_;
    }
    [[nodiscard]] bool busy() const override { return app_.busy(); }
    [[nodiscard]] std::optional<double> next_wakeup() override { return app_.next_wakeup(); }
    bool lock() override { return app_.lock(); }

    void report(benchmark::State& state) const {
        const double seconds = static_cast<double>(last_ns_ - settled_ns_) / 1e9;
        if (settled_ns_ < 0 || seconds <= 0) return;
        state.counters["MB_per_s"] = static_cast<double>(last_bytes_ - settled_bytes_) / 1e6 / seconds;
        state.counters["cpu_ms_per_s"] = (last_cpu_ - settled_cpu_) * 1000.0 / seconds;
        state.counters["frames"] = static_cast<double>(frames_);
    }

private:
    App& app_;
    const X11Platform& platform_;
    std::int64_t first_ns_ = -1, settled_ns_ = -1, last_ns_ = -1;
    std::uint64_t settled_bytes_ = 0, last_bytes_ = 0;
    double settled_cpu_ = 0, last_cpu_ = 0;
    long frames_ = 0;
};

void idle(benchmark::State& state, Idle screen, const std::vector<std::string>& server_arguments) {
    const char* configured = std::getenv("TAMREL_IDLE_SECONDS");
    const int seconds = configured != nullptr ? std::atoi(configured) : 10;
    Window window(server_arguments);
    if (screen == Idle::entry_list) window.open_entry_list();
    MeasuredApp client(*window.app, *window.platform);
    for (auto _ : state) {
        const unsigned long id = window.platform->window_id();
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::seconds(seconds) + std::chrono::nanoseconds(kSettleNs));
            testing::close_window(id);
        });
        run_main_loop(*window.platform, client, window.framebuffer);
        stopper.join();
    }
    state.counters["shared_memory"] = window.platform->presentation() == Presentation::shared_memory ? 1 : 0;
    client.report(state);
}

const std::vector<std::string> kWithSharedMemory = {};
const std::vector<std::string> kWithoutSharedMemory = {"-extension", "MIT-SHM"};

void BM_IdleUnlockScreenSocket(benchmark::State& state) { idle(state, Idle::unlock, kWithoutSharedMemory); }
void BM_IdleEntryListSocket(benchmark::State& state) { idle(state, Idle::entry_list, kWithoutSharedMemory); }
void BM_IdleUnlockScreenSharedMemory(benchmark::State& state) { idle(state, Idle::unlock, kWithSharedMemory); }
void BM_IdleEntryListSharedMemory(benchmark::State& state) { idle(state, Idle::entry_list, kWithSharedMemory); }
BENCHMARK(BM_IdleUnlockScreenSocket)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleEntryListSocket)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleUnlockScreenSharedMemory)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleEntryListSharedMemory)->Iterations(1)->Unit(benchmark::kSecond);

// One frame of the 10 000-entry list as the main loop makes it: App::draw, rasterisation and
// presentation through the X connection.
void BM_EntryListFramePresented(benchmark::State& state) {
    Window window(kWithoutSharedMemory);
    window.open_entry_list();
    for (auto _ : state) {
        (void)window.platform->pump_messages();
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize =
            ImVec2(static_cast<float>(window.framebuffer.width), static_cast<float>(window.framebuffer.height));
        io.DeltaTime = 1.0f / 60.0f;
        ImGui::NewFrame();
        window.app->draw();
        ImGui::Render();
        render_draw_data(ImGui::GetDrawData(), window.framebuffer, 0xFFFFFF);
        window.platform->present(window.framebuffer);
    }
    state.counters["entries"] = kEntryCount;
}
BENCHMARK(BM_EntryListFramePresented)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace tamrelsafe
