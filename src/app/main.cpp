// The program's entry: hardens the process, reads the command line, settles the database,
// opens the window, takes the database's lock file, sets up the user interface and runs the
// main loop until the window closes; then takes everything down in order.
#include <imgui.h>
#include <sodium.h>

#include <cstdio>
#include <memory>
#include <string>

#include "app/app.hpp"
#include "app/app_config.hpp"
#include "app/command_line.hpp"
#include "app/main_loop.hpp"
#include "app/startup.hpp"
#include "platform/x11_platform.hpp"
#include "ui/renderer.hpp"
#include "ui/style.hpp"

#ifdef TAMREL_TEST_HOOKS
#include "test_build_hooks.hpp"
#else
namespace tamrelsafe::build_hooks {
inline constexpr App::Clock clock = nullptr;  // the monotonic clock
inline void install(Platform&) {}
inline void run_main_loop(X11Platform& platform, App& app, Framebuffer& framebuffer) {
    tamrelsafe::run_main_loop(platform, app, framebuffer);
}
}  // namespace tamrelsafe::build_hooks
#endif

namespace {

constexpr int kStartupFailure = 1;
constexpr int kWindowWidth = 800;
constexpr int kWindowHeight = 600;

int run(int argc, char** argv) {
    using namespace tamrelsafe;
    harden_process();
    install_quit_signal_handlers();

    const CommandLine command_line = parse_command_line(argc, argv);
    switch (command_line.action) {
        case CommandLine::Action::print_version:
            std::fputs(version_text().c_str(), stdout);
            return command_line.exit_code;
        case CommandLine::Action::print_usage:
            std::fputs(usage_text(argc > 0 ? argv[0] : "tamrelsafe").c_str(), stdout);
            return command_line.exit_code;
        case CommandLine::Action::run:
            break;
    }

    if (sodium_init() < 0) {
        fatal_error("could not initialize libsodium");
        return kStartupFailure;
    }
    std::string database_path = command_line.database_path;
    if (database_path.empty()) database_path = default_database_path();
    if (database_path.empty()) {
        fatal_error("could not find the home directory");
        return kStartupFailure;
    }
    database_path = resolve_database_path(database_path);

    X11Platform platform(build_hooks::clock);
    build_hooks::install(platform);
    std::string window_error;
    if (!platform.create_window("Tamrelsafe", kWindowWidth, kWindowHeight, window_error)) {
        fatal_error(window_error);
        return kStartupFailure;
    }

    auto config = std::make_unique<AppConfig>();
    config->database_path = database_path;
    config->server = command_line.server;
    config->keeping_folders = keeping_folders();
    DatabaseLock database_lock;
    if (!database_lock.acquire(database_path)) config->startup_error = lock_failure_text(database_path);

    install_imgui_allocator();  // before anything else of the library: every block it frees is wiped
    ImGui::CreateContext();
    platform.init_imgui_backend();
    init_software_renderer();
    set_ui_scale_and_style(platform.dpi_scale());

    auto app = std::make_unique<App>(platform, *config, build_hooks::clock);
    Framebuffer framebuffer;
    framebuffer.resize(platform.width(), platform.height());

    build_hooks::run_main_loop(platform, *app, framebuffer);

    app->lock_at_exit();
    framebuffer = Framebuffer();
    app.reset();
    shutdown_software_renderer();
    ImGui::DestroyContext();
    database_lock.release();
    config.reset();
    if (platform.display_lost()) {
        fatal_error("the connection to the X display was lost");
        return kDisplayLostExitCode;
    }
    return 0;  // the platform clears this program's clipboard content and closes the window
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
