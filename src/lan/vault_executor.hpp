// lan::VaultExecutor carries work to the one thread that may touch the open Vault (the UI
// thread). A background thread hands run() a function and blocks until the owner thread has
// run it in drain(), until its start deadline passes, or until the executor is closed.
//
// Threads: open(), close() and drain() on the owner thread only; run() and has_pending() on
// any thread. A thread that waits in run() must not hold a lock that the owner thread takes
// between two drains. The executor's own lock is never held while a task runs, so a task may
// take other locks, and tasks never overlap.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tamrelsafe::lan {

class VaultExecutor {
public:
    // The start deadline the application's hosts pass to run().
    static constexpr std::int64_t kDefaultTimeoutMs = 30000;

    VaultExecutor() = default;
    VaultExecutor(const VaultExecutor&) = delete;
    VaultExecutor& operator=(const VaultExecutor&) = delete;

    // Opens the queue; the calling thread becomes the owner (the last opener wins).
    void open();
    // Closes the queue: every waiting run() returns false at once; later ones too.
    void close();
    // Owner thread: runs every queued task in order, those queued meanwhile included. A task
    // that throws counts as failed: its run() returns false and draining goes on.
    void drain();
    // On the owner thread: calls the function at once and returns true. Elsewhere: queues it
    // and waits; true when it ran, false when the executor was or became closed, or when the
    // deadline passed before the task started (it then never runs). A task that has started
    // is waited for to its end. Results travel through what the function captures. `queued`,
    // when given, is called once the task waits in the queue (without the executor's lock): the
    // owner's wake-up, which finds the task there to drain.
    [[nodiscard]] bool run(const std::function<void()>& function, std::int64_t timeout_ms,
                           const std::function<void()>& queued = {});
    // A task waits, or an abandoned one has not been dropped by drain() yet.
    [[nodiscard]] bool has_pending() const;

private:
    enum class State : std::int32_t { queued = 0, running = 1, done = 2, failed = 3 };
    struct Task {
        std::function<void()> function;
        State state = State::queued;
        std::condition_variable finished;
    };

    mutable std::mutex mutex_;
    std::deque<std::shared_ptr<Task>> queue_;
    bool open_ = false;
    std::thread::id owner_;
};

}  // namespace tamrelsafe::lan
