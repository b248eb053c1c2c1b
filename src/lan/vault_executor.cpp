// The queue of vault work for the owner (UI) thread.

#include "lan/vault_executor.hpp"

#include <chrono>

namespace tamrelsafe::lan {

// Each open replaces the owner with the calling thread.
void VaultExecutor::open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    owner_ = std::this_thread::get_id();
}

void VaultExecutor::close() {
    const std::lock_guard lock(mutex_);
    open_ = false;
    // Queued tasks fail and their waiters wake at once. A task that is already running keeps its
    // state, and its waiter goes on waiting for it to end. drain still holds its own shared_ptr to
    // that task.
    for (const std::shared_ptr<Task>& task : queue_) {
        if (task->state == State::queued) {
            task->state = State::failed;
            task->finished.notify_all();
        }
    }
    queue_.clear();
}

void VaultExecutor::drain() {
    std::unique_lock lock(mutex_);
    // The loop re-checks the queue each time round, so tasks queued while one runs are drained in
    // the same call.
    while (!queue_.empty()) {
        const std::shared_ptr<Task> task = std::move(queue_.front());
        queue_.pop_front();
        if (task->state != State::queued) {
            continue;  // abandoned by its time-out
        }
        task->state = State::running;
        // The lock is released while the task runs, so the task may take other locks and other
        // threads may queue or give up meanwhile.
        lock.unlock();
        State outcome = State::done;
        try {
            task->function();
        } catch (...) {
            outcome = State::failed;  // the waiter learns it through run()'s false
        }
        lock.lock();
        task->state = outcome;
        task->finished.notify_all();
    }
}

bool VaultExecutor::run(const std::function<void()>& function, std::int64_t timeout_ms,
                        const std::function<void()>& queued) {
    std::unique_lock lock(mutex_);
    if (!open_) {
        return false;
    }
    // The owner runs the function itself. Queuing it there would make the owner wait for a drain
    // that only it can perform.
    if (std::this_thread::get_id() == owner_) {
        lock.unlock();
        function();
        return true;
    }
    // The task is shared, so it outlives run() if run() gives up, and outlives close() clearing
    // the queue while drain() holds it.
    auto task = std::make_shared<Task>();
    task->function = function;
    queue_.push_back(task);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (queued) {
        lock.unlock();
        queued();
        lock.lock();
    }
    const auto settled = [&] { return task->state == State::done || task->state == State::failed; };
    // At the deadline, a task still queued is marked failed, so drain skips it. A task running at
    // that point falls through to the next wait. A task that close() failed counts as settled, and
    // run() returns false for it.
    if (!task->finished.wait_until(lock, deadline, settled) && task->state == State::queued) {
        task->state = State::failed;  // never runs: drain drops it
        return false;
    }
    task->finished.wait(lock, settled);  // a started task is waited for to its end
    return task->state == State::done;
}

// This is also true while an abandoned task still sits in the queue.
bool VaultExecutor::has_pending() const {
    const std::lock_guard lock(mutex_);
    return !queue_.empty();
}

}  // namespace tamrelsafe::lan
