// Test support: the program's test build (tamrelsafe_test_build) started in a real window on
// a private Xvfb and driven with xdotool as a user drives it. What it shows is read through
// the test build's state dump (SIGUSR1), the clipboard, screenshots and the files it writes.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app.hpp"  // before the X headers, whose macros clash with its names
#include "../platform/window_harness.hpp"
#include "../platform/x_test_server.hpp"

namespace tamrelsafe::testing {

// A screen's number as the test build's dump writes the route.
inline std::string route_number(Screen shown) { return std::to_string(static_cast<int>(shown)); }

// A point in the 800 x 600 window.
inline constexpr int kWindowHeight = 600;
struct Point {
    int x, y;
};

// xdotool types a letter that the keymap lacks by mapping it to a spare key for the moment of the
// press only: a program that looks the key up after that moment, as a busy machine makes it, sees
// the key unmapped and loses the letter. The letters the tests type beyond ASCII get keys of their
// own before the program starts.
inline void map_typed_letters(const std::string& display_name) {
    Display* display = XOpenDisplay(display_name.c_str());
    ASSERT_NE(display, nullptr);
    const std::vector<std::pair<KeySym, KeySym>> letters = {{XK_adiaeresis, XK_Adiaeresis}};
    int first_code = 0, last_code = 0, per_code = 0;
    XDisplayKeycodes(display, &first_code, &last_code);
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(first_code), last_code - first_code + 1, &per_code);
    auto letter = letters.begin();
    for (int code = last_code; code >= first_code && letter != letters.end(); --code) {
        const KeySym* symbols = map + static_cast<std::ptrdiff_t>(code - first_code) * per_code;
        if (std::any_of(symbols, symbols + per_code, [](KeySym symbol) { return symbol != NoSymbol; })) continue;
        KeySym pair[2] = {letter->first, letter->second};
        XChangeKeyboardMapping(display, code, 2, pair, 1);
        ++letter;
    }
    XFree(map);
    XSync(display, False);
    XCloseDisplay(display);
    EXPECT_EQ(letter, letters.end()) << "no spare key for every letter";
}

class ProgramDriver : public ::testing::Test {
protected:
    // The program's X server takes the further Xvfb arguments given.
    explicit ProgramDriver(std::vector<std::string> server_arguments = {}) : server_(96, std::move(server_arguments)) {
        map_typed_letters(server_.display());
        std::string pattern = (std::filesystem::temp_directory_path() / "tamrelsafe-program-XXXXXX").string();
        home_ = mkdtemp(pattern.data());
        database_ = (home_ / "safe.db").string();
    }
    ~ProgramDriver() override {
        if (child_.pid > 0) {
            kill(child_.pid, SIGKILL);
            waitpid(child_.pid, nullptr, 0);
        }
        std::filesystem::remove_all(home_);
    }

    // Starts the test build on database_ with the further arguments given.
    void start(const std::vector<std::string>& arguments = {}) {
        using namespace std::chrono_literals;
        const std::vector<std::string> variables = {
            "PATH=/usr/bin:/bin",
            "DISPLAY=" + (program_display_.empty() ? server_.display() : program_display_),
            "HOME=" + home_.string(),
            "TZ=UTC",
            "XDG_DATA_HOME=" + home_.string(),
            "TAMREL_TEST_DUMP=" + (home_ / "dump").string()};
        std::vector<std::string> command = launcher_;
        command.insert(command.end(), {kProgram, "--database", database_});
        command.insert(command.end(), arguments.begin(), arguments.end());
        child_ = spawn_program(command, false, &variables);
        use_own_display();
        for (int i = 0; i < 500 && window_.empty(); ++i) {
            const Finished found = run_program({"xdotool", "search", "--pid", std::to_string(child_.pid)});
            window_ = found.output.substr(0, found.output.find('\n'));
            if (window_.empty()) std::this_thread::sleep_for(10ms);
        }
        ASSERT_FALSE(window_.empty());
        wait_for("route", [](const std::string&) { return true; });
    }

    int quit() {
        kill(child_.pid, SIGTERM);
        int status = 0;
        waitpid(child_.pid, &status, 0);
        child_ = Child{};
        window_.clear();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Waits (at most 10 s) until the program ends by itself; its exit code, -1 when it did not end.
    int wait_for_exit() {
        using namespace std::chrono_literals;
        for (int i = 0; i < 200; ++i) {
            int status = 0;
            if (waitpid(child_.pid, &status, WNOHANG) == child_.pid) {
                child_ = Child{};
                window_.clear();
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(50ms);
        }
        return -1;
    }

    void xdotool(const std::vector<std::string>& arguments) const {
        use_own_display();
        std::vector<std::string> command = {"xdotool"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        ASSERT_EQ(run_program(command).exit_code, 0);
    }
    // Press and release land in different frames: ImGui 1.86 has no input queue.
    void click(Point point) {
        using namespace std::chrono_literals;
        xdotool({"mousemove", "--window", window_, std::to_string(point.x), std::to_string(point.y), "mousedown", "1"});
        std::this_thread::sleep_for(80ms);
        xdotool({"mouseup", "1"});
        std::this_thread::sleep_for(150ms);
    }
    // Clicks the middle of the occurrence-th item of the label (0 the first) that the last frame
    // drew, as the test build's dump places it.
    // An item drawn below the window is scrolled into it first.
    void click_item(const std::string& label, int occurrence = 0) {
        const std::string name = "item " + label + " " + std::to_string(occurrence);
        int left = 0, top = 0, right = 0, bottom = 0;
        for (int scrolled = 0;; ++scrolled) {
            std::map<std::string, std::string> shown = state();
            ASSERT_TRUE(shown.contains(name))
                << "no item " << label << " (" << occurrence << ") on screen " << shown["route"];
            std::istringstream corners(shown[name]);
            corners >> left >> top >> right >> bottom;
            if (bottom <= kWindowHeight || scrolled == 20) break;
            xdotool({"mousemove", "--window", window_, "400", "300", "click", "--repeat", "3", "5"});
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        click(Point{(left + right) / 2, (top + bottom) / 2});
    }
    void key(const std::string& name) {
        using namespace std::chrono_literals;
        xdotool({"keydown", name});
        std::this_thread::sleep_for(80ms);
        xdotool({"keyup", name});
        std::this_thread::sleep_for(100ms);
    }
    void type(const std::string& text) {
        xdotool({"type", "--delay", "40", text});
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    // The App's state as the test build dumps it: "route", "argument", "error", "notice",
    // "task", "sync", "field KEY", "item LABEL N", and "text" with every drawn text, one a line.
    std::map<std::string, std::string> state() {
        using namespace std::chrono_literals;
        const std::filesystem::path dump = home_ / "dump";
        std::filesystem::remove(dump);
        kill(child_.pid, SIGUSR1);
        for (int i = 0; i < 200 && !std::filesystem::exists(dump); ++i) std::this_thread::sleep_for(10ms);
        std::map<std::string, std::string> values;
        std::ifstream file(dump);
        for (std::string line; std::getline(file, line);) {
            const std::size_t colon = line.find(": ");
            if (colon == std::string::npos) continue;
            const std::string name = line.substr(0, colon);
            if (name == "text" && values.contains(name)) {
                values[name] += "\n" + line.substr(colon + 2);
            } else {
                values[name] = line.substr(colon + 2);
            }
        }
        return values;
    }
    // Waits (at most 20 s) until the named value satisfies the test; returns the last state.
    template <typename Test>
    std::map<std::string, std::string> wait_for(const std::string& name, Test test) {
        std::map<std::string, std::string> values;
        for (int i = 0; i < 100; ++i) {
            values = state();
            if (values.contains(name) && test(values[name])) return values;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return values;
    }
    std::map<std::string, std::string> wait_for_route(Screen shown) {
        return wait_for("route", [number = route_number(shown)](const std::string& value) { return value == number; });
    }

    // Unlocks the database with the passphrase and waits for the entry list.
    void unlock(const char* passphrase) {
        // The first frames give the passphrase field the keyboard focus.
        ASSERT_EQ(wait_for_route(screen::unlock)["route"], route_number(screen::unlock));
        type(passphrase);
        key("Return");
        std::map<std::string, std::string> shown = wait_for_route(screen::entry_list);
        ASSERT_EQ(shown["route"], "4") << shown["error"];
    }

    std::string clipboard() const {
        use_own_display();
        return run_program({"xclip", "-o", "-selection", "clipboard"}).output;
    }
    [[nodiscard]] RgbImage screenshot() const {
        use_own_display();
        return capture_window(std::stoul(window_));
    }
    // The tools that reach the X server find it through DISPLAY, which names the Xvfb made last: a
    // test with several drivers points it at this driver's before each use.
    void use_own_display() const { setenv("DISPLAY", server_.display().c_str(), 1); }

    static inline const std::string kProgram = std::string(TAMREL_BINARY_DIR) + "/tests/app/tamrelsafe_test_build";

    XvfbServer server_;
    std::string program_display_;        // where the program connects when not straight to server_
    std::vector<std::string> launcher_;  // a command that runs the program, e.g. in another network namespace
    std::filesystem::path home_;
    std::string database_;
    Child child_;
    std::string window_;
};

// A program driver held by a test fixture of its own (made in SetUp, so that a machine without an X server skips),
// with the whole driver open to that fixture.
class StandaloneDriver final : public ProgramDriver {
public:
    void TestBody() override {}
    using ProgramDriver::child_;
    using ProgramDriver::click_item;
    using ProgramDriver::database_;
    using ProgramDriver::home_;
    using ProgramDriver::key;
    using ProgramDriver::launcher_;
    using ProgramDriver::quit;
    using ProgramDriver::screenshot;
    using ProgramDriver::start;
    using ProgramDriver::state;
    using ProgramDriver::type;
    using ProgramDriver::unlock;
    using ProgramDriver::wait_for;
    using ProgramDriver::wait_for_route;
};

}  // namespace tamrelsafe::testing
