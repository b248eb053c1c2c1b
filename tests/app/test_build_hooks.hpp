// The two hooks of the program's test build (the executable tamrelsafe_test_build, which the
// program tests start; the shipped tamrelsafe has neither):
// - SIGUSR2 moves the clock of the App and of the window (the clipboard, the pause of shared memory)
//   31 seconds ahead, so that tests reach the clipboard clearing and the idle lock without waiting for them;
// - SIGUSR1 makes the next frame write the App's route, argument, error and notice, and the
//   rectangle of each clickable item and field it drew, to the file named by TAMREL_TEST_DUMP
//   (replaced atomically, one "name: value" line each; an item's line is
//   "item LABEL N: LEFT TOP RIGHT BOTTOM", N counting the items of one label in drawing order),
//   the online sync status, every text the text widgets drew ("text: ..."), and on the import screen "import report N",
//   "import phase", "import summary" and "import deleted".
#pragma once

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/main_loop.hpp"
#include "drawn_items.hpp"
#include "monotonic_clock.hpp"
#include "platform/x11_platform.hpp"

namespace tamrelsafe::build_hooks {

inline constexpr std::int64_t kClockStepNs = 31'000'000'000;

inline std::atomic<std::int64_t> clock_offset{0};
inline std::atomic<bool> dump_requested{false};
inline Platform* woken_platform = nullptr;

inline std::int64_t shifted_clock() { return monotonic_now_ns() + clock_offset.load(); }
inline constexpr App::Clock clock = shifted_clock;

inline void install(Platform& platform) {
    woken_platform = &platform;
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = [](int) {
        clock_offset.fetch_add(kClockStepNs);
        woken_platform->wake();
    };
    sigaction(SIGUSR2, &action, nullptr);
    action.sa_handler = [](int) {
        dump_requested.store(true);
        woken_platform->wake();
    };
    sigaction(SIGUSR1, &action, nullptr);
}

class DumpingClient final : public MainLoopClient {
public:
    explicit DumpingClient(App& app) : app_(app) {}
    void check_idle_lock() override { app_.check_idle_lock(); }
    void note_activity() override { app_.note_activity(); }
    void draw() override {
        testing::collect_drawn_items();
        app_.draw();
        if (dump_requested.exchange(false)) dump();
    }
    [[nodiscard]] bool busy() const override { return app_.busy(); }
    [[nodiscard]] std::optional<double> next_wakeup() override { return app_.next_wakeup(); }
    bool lock() override { return app_.lock(); }

private:
    void dump() const {
        const char* path = std::getenv("TAMREL_TEST_DUMP");
        if (path == nullptr) return;
        const std::string temporary = std::string(path) + ".tmp";
        FILE* file = std::fopen(temporary.c_str(), "w");
        if (file == nullptr) return;
        // The dump holds drawn texts (entry names, shown values): the stream writes through a
        // buffer of ours that is wiped after, not one of the C library's freed unwiped.
        std::vector<char> buffer(1 << 16);
        tamrelsafe::ScopedWipe wipe_buffer(buffer);
        std::setvbuf(file, buffer.data(), _IOFBF, buffer.size());
        std::fprintf(file, "route: %d\nargument: %s\nerror: %s\nnotice: %s\ntask: %d\n",
                     static_cast<int>(app_.route().screen), app_.route().argument.c_str(), app_.error_text().c_str(),
                     app_.notice_text().c_str(), static_cast<int>(app_.task()));
        std::fprintf(file, "sync: %s\n", app_.online_sync().status().c_str());
        for (const auto& [key, errors] : app_.field_errors()) {
            for (const std::string& error : errors) std::fprintf(file, "field %s: %s\n", key.c_str(), error.c_str());
        }
        if (app_.route().screen == screen::transfer) {
            ImportScreen& import = app_.import_screen();
            for (std::size_t line = 0; line < import.report_lines().size(); ++line) {
                std::fprintf(file, "import report %zu: %s\n", line, import.report_lines()[line].c_str());
            }
            std::fprintf(file, "import phase: %d\nimport summary: %s\nimport deleted: %s\n",
                         static_cast<int>(import.phase()), import.summary().c_str(), import.delete_message().c_str());
        }
        std::map<std::string, int> seen;
        for (const testing::DrawnItem& item : testing::drawn_items) {
            std::fprintf(file, "item %s %d: %.0f %.0f %.0f %.0f\n", item.label.c_str(), seen[item.label]++, item.min.x,
                         item.min.y, item.max.x, item.max.y);
        }
        for (const std::string& text : testing::drawn_texts) std::fprintf(file, "text: %s\n", text.c_str());
        std::fclose(file);
        std::rename(temporary.c_str(), path);
    }
    App& app_;
};

inline void run_main_loop(X11Platform& platform, App& app, Framebuffer& framebuffer) {
    DumpingClient client(app);
    tamrelsafe::run_main_loop(platform, client, framebuffer);
}

}  // namespace tamrelsafe::build_hooks
