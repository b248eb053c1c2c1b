// The program as a user starts it: its exit codes and messages, its window under Xvfb, the
// lock file against a second instance, and its sleep while nothing is due.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../platform/window_harness.hpp"
#include "../platform/x_test_server.hpp"
#include "app/command_line.hpp"
#include "app/startup.hpp"

namespace tamrelsafe {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::cpu_ticks;
using testing::Finished;
using testing::wait_until_idle;
namespace fs = std::filesystem;

// The released program, not the test build, so no state dump is read here and tests judge it only
// by exit codes, output, windows, files and CPU time.
const std::string kProgram = std::string(TAMREL_BINARY_DIR) + "/src/app/tamrelsafe";

// Each test gets its own Xvfb and a fresh directory that serves as XDG_DATA_HOME, so the default
// database and its lock file land there.
class Program : public ::testing::Test {
protected:
    Program() {
        std::string pattern = (fs::temp_directory_path() / "tamrelsafe-program-XXXXXX").string();
        // mkdtemp fills in the XXXXXX in place, which is why the pattern is a writable string
        // rather than a literal.
        data_home_ = mkdtemp(pattern.data());
    }
    // Children that terminate did not already reap are still in running_; they are killed and
    // waited for before their directory is removed.
    ~Program() override {
        for (const Child& child : running_) {
            kill(child.pid, SIGKILL);
            waitpid(child.pid, nullptr, 0);
        }
        fs::remove_all(data_home_);
    }

    // Dropping DISPLAY or XDG_DATA_HOME is how the start-up failure cases are produced; PATH is
    // the only other variable the program sees.
    std::vector<std::string> environment(bool with_display = true, bool with_home = true) const {
        std::vector<std::string> variables = {"PATH=/usr/bin:/bin"};
        if (with_display) variables.push_back("DISPLAY=" + server_.display());
        if (with_home) variables.push_back("XDG_DATA_HOME=" + data_home_.string());
        return variables;
    }

    Finished run(const std::vector<std::string>& arguments, const std::vector<std::string>& variables) {
        std::vector<std::string> command = {kProgram};
        command.insert(command.end(), arguments.begin(), arguments.end());
        // The program runs to its end, with finish given 10 s, and its exit code, standard output
        // and standard error come back in Finished.
        return testing::finish(testing::spawn_program(command, true, &variables), 10s, [] {});
    }

    // Starts the program and waits until its window exists; returns the window id.
    std::string start(const std::vector<std::string>& arguments, pid_t& pid) {
        std::vector<std::string> command = {kProgram};
        command.insert(command.end(), arguments.begin(), arguments.end());
        const std::vector<std::string> variables = environment();
        // The child goes into running_ before the window search, so the destructor kills it even
        // when no window appears.
        running_.push_back(testing::spawn_program(command, false, &variables));
        pid = running_.back().pid;
        // Up to 500 searches 10 ms apart, about 5 s; the first window id on xdotool's output is
        // taken, and an empty string means none was found.
        for (int i = 0; i < 500; ++i) {
            const Finished found = testing::run_program({"xdotool", "search", "--pid", std::to_string(pid)});
            if (!found.output.empty()) return found.output.substr(0, found.output.find('\n'));
            std::this_thread::sleep_for(10ms);
        }
        return {};
    }

    // Asks the program to end as the session would, and returns its exit code.
    int terminate(pid_t pid) {
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        // The reaped pid leaves running_ so the destructor never signals it again.
        std::erase_if(running_, [pid](const Child& child) { return child.pid == pid; });
        // A program ended by a signal instead of exiting yields -1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    testing::XvfbServer server_;
    fs::path data_home_;
    std::vector<Child> running_;
};

TEST_F(Program, CommandLineAndFatalStartUpFailures) {
    const std::string usage = usage_text(kProgram);
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        bool display, home;
        int exit_code;
        std::string output, errors;
    };
    // The version case adds an unknown option after --version and still expects exit 0 with no
    // usage text, and both argument errors expect exit 2 with the usage on standard output.
    const std::vector<Case> cases = {
        {"version", {"--version", "--bogus"}, true, true, 0, "tamrelsafe 2026.12.3.1\n", ""},
        {"help", {"--help"}, true, true, 0, usage, ""},
        {"unknown option", {"--bogus"}, true, true, 2, usage, ""},
        {"option without value", {"--server"}, true, true, 2, usage, ""},
        {"no display", {}, false, true, 1, "", "tamrelsafe: Could not open the X display.\n"},
        {"no home folder", {}, true, false, 1, "", "tamrelsafe: could not find the home directory\n"},
    };
    for (const Case& c : cases) {
        const Finished finished = run(c.arguments, environment(c.display, c.home));
        EXPECT_EQ(finished.exit_code, c.exit_code) << c.name;
        EXPECT_EQ(finished.output, c.output) << c.name;
        EXPECT_EQ(finished.errors, c.errors) << c.name;
    }
}

TEST_F(Program, OpensItsWindowOnTheDefaultDatabaseAndEndsCleanly) {
    pid_t pid = 0;
    const std::string window = start({}, pid);
    ASSERT_FALSE(window.empty());
    wait_until_idle(pid);  // the lock file is taken after the window exists
    const Finished properties = testing::run_program({"xprop", "-id", window, "WM_CLASS"});
    EXPECT_NE(properties.output.find("\"TamrelSafe\""), std::string::npos);
    // The default database sits in XDG_DATA_HOME, and its lock file is named after it.
    EXPECT_TRUE(fs::exists(data_home_ / "tamrelsafesecrets.db.native-lock"));
    EXPECT_EQ(terminate(pid), 0);
}

TEST_F(Program, SecondInstanceOnTheSameDatabaseShowsTheLockText) {
    const std::string database = (data_home_ / "shared.db").string();
    pid_t first = 0, second = 0, elsewhere = 0;
    const std::string first_window = start({"--database", database}, first);
    const std::string second_window = start({"--database", database}, second);
    // A third instance on another file shows whether the lock is per database.
    const std::string elsewhere_window = start({"--database", (data_home_ / "other.db").string()}, elsewhere);
    ASSERT_FALSE(first_window.empty());
    ASSERT_FALSE(second_window.empty()) << "the second instance runs";
    ASSERT_FALSE(elsewhere_window.empty());
    // The windows overlap: each is raised, and repaints itself, before it is read.
    const auto shown = [](const std::string& window, pid_t pid) {
        EXPECT_EQ(testing::run_program({"xdotool", "windowraise", window}).exit_code, 0);
        wait_until_idle(pid);
        return testing::capture_window(std::stoul(window));
    };
    const testing::RgbImage first_shot = shown(first_window, first);
    EXPECT_TRUE(shown(second_window, second) != first_shot) << "the second instance shows the start-up error text";
    // Two fresh databases open on the same screen, so an identical picture shows that the third
    // instance started normally.
    EXPECT_TRUE(shown(elsewhere_window, elsewhere) == first_shot) << "an instance on another database is unaffected";
    EXPECT_EQ(terminate(second), 0);
    EXPECT_EQ(terminate(first), 0);
    DatabaseLock lock;
    // Acquiring the lock after both exits shows it was released when the first instance ended.
    EXPECT_TRUE(lock.acquire(database)) << "the lock ended with the first instance";
}

// With nothing due the program draws no frames: it sleeps in one wait until input.
TEST_F(Program, SleepsWhenNothingIsDue) {
    pid_t pid = 0;
    ASSERT_FALSE(start({}, pid).empty());
    wait_until_idle(pid);
    // Waiting for idle first keeps start-up work out of the count; at most two ticks are then
    // allowed over three seconds.
    const long before = cpu_ticks(pid);
    std::this_thread::sleep_for(3s);
    const long used = cpu_ticks(pid) - before;
    EXPECT_LE(used, 2) << "clock ticks of CPU time over 3 s of idling (one tick is 1/" << sysconf(_SC_CLK_TCK) << " s)";
    EXPECT_EQ(terminate(pid), 0);
}

}  // namespace
}  // namespace tamrelsafe
