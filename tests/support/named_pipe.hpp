// Named pipes where a reader or writer expects a file, for the tests of code that must never wait
// for the other end: code that opens a pipe as a file waits until something opens its other end,
// which on the UI thread freezes the program. The code runs on a thread of its own; when it still
// waits after the deadline the pipe gets both ends opened, so that the test ends and fails instead
// of hanging.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <system_error>
#include <thread>
#include <utility>

namespace tamrelsafe::testing {

// Whether `use` ended within the deadline although nothing opens the other end of the pipe at the
// path (which may appear only while `use` runs). `use` has ended either way when this returns.
template <typename Use>
bool ends_without_a_peer(const std::filesystem::path& pipe, Use use,
                         std::chrono::milliseconds deadline = std::chrono::seconds(2)) {
    std::packaged_task<void()> task(std::move(use));
    std::future<void> ended = task.get_future();
    std::thread worker(std::move(task));
    const bool in_time = ended.wait_for(deadline) == std::future_status::ready;
    while (ended.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        // Opening the writing end lets a reader that waits in open go on; it then reads the end
        // of the pipe, as the writer is closed again at once. Opening the reading end does the
        // same for a writer.
        const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
        const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (reader >= 0) ::close(reader);
    }
    worker.join();
    ended.get();
    return in_time;
}

// Makes the path a named pipe; replaces the file there, if any.
inline void make_named_pipe(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::system_error(errno, std::generic_category(), "mkfifo");
}

// A named pipe that lives as long as the object.
class NamedPipe {
public:
    explicit NamedPipe(std::filesystem::path path) : path_(std::move(path)) { make_named_pipe(path_); }
    ~NamedPipe() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    NamedPipe(const NamedPipe&) = delete;
    NamedPipe& operator=(const NamedPipe&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

    template <typename Use>
    bool ends_without_a_peer(Use use) {
        return testing::ends_without_a_peer(path_, std::move(use));
    }

private:
    std::filesystem::path path_;
};

}  // namespace tamrelsafe::testing
