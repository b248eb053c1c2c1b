// Test support: a private Xvfb server and child programs run against it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tamrelsafe::testing {

// User and system CPU time of a process, in clock ticks.
inline long cpu_ticks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));  // from field 3 on
    std::string field;
    long ticks = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index >= 14) ticks += std::stol(field);
    }
    return ticks;
}

// The state of a process as the kernel shows it: 'T' once stopped.
inline char process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t name_end = text.rfind(')');
    return name_end != std::string::npos && name_end + 2 < text.size() ? text[name_end + 2] : '?';
}

// Waits (at most 20 s) until the process used no CPU time for 300 ms: its frames are drawn.
inline void wait_until_idle(pid_t pid) {
    for (int i = 0; i < 66; ++i) {
        const long before = cpu_ticks(pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (cpu_ticks(pid) == before) return;
    }
}

// Starts a program with the given arguments; its standard output and error go to the pipes
// returned (or stay the test's when not asked for).
struct Child {
    pid_t pid = -1;
    int output = -1;  // read end of its standard output, -1 when not captured
    int errors = -1;  // read end of its standard error, -1 when not captured
};

inline Child spawn_program(const std::vector<std::string>& arguments, bool capture = true,
                           const std::vector<std::string>* environment = nullptr, int stdin_fd = -1) {
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (capture) {
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    }
    if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (environment != nullptr) {
        for (const std::string& variable : *environment) envp.push_back(const_cast<char*>(variable.c_str()));
        envp.push_back(nullptr);
    }
    Child child;
    const int failed = posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(),
                                    environment != nullptr ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    if (capture) {
        close(out[1]);
        close(err[1]);
        child.output = out[0];
        child.errors = err[0];
    }
    if (failed != 0) throw std::runtime_error("cannot start " + arguments[0]);
    return child;
}

struct Finished {
    int exit_code = -1;  // -1 when it did not end in time (it is killed then)
    std::string output;
    std::string errors;
};

// Waits for the child to end, at most `limit`, calling `between` while it waits (for a test
// that must keep serving X events meanwhile), and collects what it wrote.
template <typename Between>
Finished finish(Child child, std::chrono::milliseconds limit, Between between) {
    Finished result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    bool ended = false;
    auto drain = [](int fd, std::string& into) {
        if (fd < 0) return;
        char buffer[65536];
        while (true) {
            pollfd readable{fd, POLLIN, 0};
            if (poll(&readable, 1, 0) <= 0) return;
            const ssize_t got = read(fd, buffer, sizeof buffer);
            if (got <= 0) return;
            into.append(buffer, static_cast<std::size_t>(got));
        }
    };
    while (std::chrono::steady_clock::now() < deadline) {
        drain(child.output, result.output);
        drain(child.errors, result.errors);
        if (waitpid(child.pid, &status, WNOHANG) == child.pid) {
            ended = true;
            break;
        }
        between();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!ended) {
        kill(child.pid, SIGKILL);
        waitpid(child.pid, &status, 0);
    }
    drain(child.output, result.output);
    drain(child.errors, result.errors);
    if (child.output >= 0) close(child.output);
    if (child.errors >= 0) close(child.errors);
    if (ended) result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

inline Finished run_program(const std::vector<std::string>& arguments,
                            std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return finish(spawn_program(arguments), limit, [] {});
}

// A private X server: Xvfb picks a free display number itself, so tests run in parallel.
// DISPLAY is set to it for the test and its children while it lives.
class XvfbServer {
public:
    explicit XvfbServer(int dpi = 96, std::vector<std::string> extra_arguments = {}) {
        int numbers[2];
        if (pipe2(numbers, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> arguments = {
            "Xvfb",    "-displayfd",        "3",         "-screen", "0",          "1280x1024x24",
            "-dpi",    std::to_string(dpi), "-nolisten", "tcp",     "-extension", "GLX",  // halves the start-up time
            "-noreset"};  // no restart, refusing connections, when the last client leaves
        arguments.insert(arguments.end(), extra_arguments.begin(), extra_arguments.end());
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, numbers[1], 3);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        const int failed = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(numbers[1]);
        if (failed != 0) throw std::runtime_error("cannot start Xvfb");
        std::string number;
        char c = 0;
        pollfd readable{numbers[0], POLLIN, 0};
        while (poll(&readable, 1, 10'000) > 0 && read(numbers[0], &c, 1) == 1 && c != '\n') number += c;
        close(numbers[0]);
        if (number.empty()) throw std::runtime_error("Xvfb gave no display number");
        display_ = ":" + number;
        setenv("DISPLAY", display_.c_str(), 1);
    }
    ~XvfbServer() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        unsetenv("DISPLAY");
    }
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    [[nodiscard]] const std::string& display() const { return display_; }
    [[nodiscard]] pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// Stops an X server for the scope: from the construction on it takes no request and sends
// nothing. It goes on again after `limit` at the latest, so that a test whose code waits for the
// server for good fails on its time instead of hanging.
class StoppedServer {
public:
    explicit StoppedServer(pid_t server, std::chrono::milliseconds limit = std::chrono::seconds(30)) : server_(server) {
        kill(server_, SIGSTOP);
        for (int i = 0; i < 1000 && process_state(server_) != 'T'; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        watchdog_ = std::thread([this, limit] {
            std::unique_lock lock(mutex_);
            ended_.wait_for(lock, limit, [this] { return over_; });
            kill(server_, SIGCONT);
        });
    }
    ~StoppedServer() {
        {
            const std::lock_guard lock(mutex_);
            over_ = true;
        }
        ended_.notify_one();
        watchdog_.join();
    }
    StoppedServer(const StoppedServer&) = delete;
    StoppedServer& operator=(const StoppedServer&) = delete;

private:
    pid_t server_;
    std::mutex mutex_;
    std::condition_variable ended_;
    bool over_ = false;
    std::thread watchdog_;
};

}  // namespace tamrelsafe::testing
