// The vault executor: tasks run on the owner thread only, in order; waits end by running,
// by the start deadline, or by closing; a started task is always waited for.

#include "lan/vault_executor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace tamrelsafe::lan {
namespace {

using namespace std::chrono_literals;

// Waits until a task is queued (a thread has entered run()).
void wait_for_pending(const VaultExecutor& executor) {
    // Polls every millisecond with no time limit, so the caller acts only once the other thread's
    // task is really queued; if no run() ever queues, the loop does not end.
    while (!executor.has_pending()) {
        std::this_thread::sleep_for(1ms);
    }
}

// The main thread opened the executor and so owns it: its own run() is expected to call the task
// at once and return true, while the task queued from the async thread waits untouched until the
// owner calls drain().
TEST(VaultExecutor, RunsAtOnceOnTheOwnerThreadEvenWithTasksQueued) {
    VaultExecutor executor;
    executor.open();
    std::atomic<int> queued_runs{0};
    // std::launch::async forces a separate thread, which is not the owner, so this run() queues
    // its task and blocks for up to 5000 ms.
    auto waiter = std::async(std::launch::async, [&] { return executor.run([&] { ++queued_runs; }, 5000); });
    wait_for_pending(executor);
    int direct_runs = 0;
    EXPECT_TRUE(executor.run([&] { ++direct_runs; }, 5000));
    EXPECT_EQ(direct_runs, 1);
    EXPECT_EQ(queued_runs, 0);
    // drain() runs the queued task on the owner thread, which is what releases the waiter with
    // true.
    executor.drain();
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(queued_runs, 1);
}

// run() must return false without calling the task both before open() and after close(), whether
// asked from the thread that opened it or from another one.
TEST(VaultExecutor, NothingRunsBeforeOpenOrAfterClose) {
    VaultExecutor executor;
    bool called = false;
    EXPECT_FALSE(executor.run([&] { called = true; }, 100));
    executor.open();
    executor.close();
    EXPECT_FALSE(executor.run([&] { called = true; }, 100));
    EXPECT_FALSE(std::async(std::launch::async, [&] { return executor.run([&] { called = true; }, 100); }).get());
    EXPECT_FALSE(called);
}

TEST(VaultExecutor, TasksRunOnTheOwnerInQueueOrder) {
    VaultExecutor executor;
    executor.open();
    const std::thread::id owner = std::this_thread::get_id();
    std::vector<int> order;
    std::vector<std::thread::id> runners;
    auto first = std::async(std::launch::async, [&] {
        return executor.run(
            [&] {
                order.push_back(1);
                runners.push_back(std::this_thread::get_id());
            },
            5000);
    });
    // Waiting until the first task is pending before launching the second fixes the queue order as
    // 1 then 2.
    wait_for_pending(executor);
    auto second = std::async(std::launch::async, [&] {
        return executor.run(
            [&] {
                order.push_back(2);
                runners.push_back(std::this_thread::get_id());
            },
            5000);
    });
    // Keeps draining because the second task may be queued only after a drain has already run the
    // first; the vectors are written without locks because both tasks are expected to run on this
    // thread, which the runners check confirms.
    while (second.wait_for(0ms) != std::future_status::ready && order.size() < 2) {
        executor.drain();
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(runners, (std::vector<std::thread::id>{owner, owner}));
}

TEST(VaultExecutor, ATaskNotStartedByItsDeadlineNeverRuns) {
    VaultExecutor executor;
    executor.open();
    bool called = false;
    const auto started = std::chrono::steady_clock::now();
    // Nobody drains, so run() is expected to give up after at least its 50 ms deadline and return
    // false.
    EXPECT_FALSE(std::async(std::launch::async, [&] { return executor.run([&] { called = true; }, 50); }).get());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
    EXPECT_TRUE(executor.has_pending());  // abandoned, not yet dropped
    // drain() discards the expired task without calling it, so the queue empties and called stays
    // false.
    executor.drain();
    EXPECT_FALSE(executor.has_pending());
    EXPECT_FALSE(called);
}

TEST(VaultExecutor, AStartedTaskIsWaitedForPastItsDeadline) {
    VaultExecutor executor;
    executor.open();
    auto waiter = std::async(std::launch::async, [&] {
        // The start time is taken before run(), so the task sleeps until 700 ms after the request,
        // 200 ms past the 500 ms deadline; true from run() shows the wait is not cut off once the
        // task has started.
        const auto asked = std::chrono::steady_clock::now();
        return executor.run([&] { std::this_thread::sleep_until(asked + 700ms); }, 500);
    });
    wait_for_pending(executor);
    executor.drain();  // takes the task before its deadline and runs it past it
    EXPECT_TRUE(waiter.get());
}

TEST(VaultExecutor, CloseReleasesEveryWaiterAtOnce) {
    VaultExecutor executor;
    executor.open();
    std::atomic<int> called{0};
    auto first = std::async(std::launch::async, [&] { return executor.run([&] { ++called; }, 30000); });
    auto second = std::async(std::launch::async, [&] { return executor.run([&] { ++called; }, 30000); });
    while (first.wait_for(0ms) != std::future_status::ready && !executor.has_pending()) {
        std::this_thread::sleep_for(1ms);
    }
    // The loop above only proves one task is queued; this pause gives the second thread time to
    // queue too.
    std::this_thread::sleep_for(20ms);  // both waiting
    const auto started = std::chrono::steady_clock::now();
    executor.close();
    EXPECT_FALSE(first.get());
    EXPECT_FALSE(second.get());
    // Both deadlines are 30000 ms, so both waiters finishing within 1 s shows close() wakes them
    // rather than letting them time out; the drain afterwards finds nothing to call.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_FALSE(executor.has_pending());
    executor.drain();
    EXPECT_EQ(called, 0);
}

TEST(VaultExecutor, ATaskThatThrowsFailsItsWaiterAndDrainingGoesOn) {
    VaultExecutor executor;
    executor.open();
    auto throwing = std::async(std::launch::async,
                               [&] { return executor.run([] { throw std::runtime_error("task failed"); }, 5000); });
    wait_for_pending(executor);
    bool after = false;
    auto next = std::async(std::launch::async, [&] { return executor.run([&] { after = true; }, 5000); });
    // drain() must not let the first task's exception escape: that waiter gets false, and the next
    // task is still run on a later drain.
    while (next.wait_for(0ms) != std::future_status::ready) {
        EXPECT_NO_THROW(executor.drain());
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(throwing.get());
    EXPECT_TRUE(next.get());
    EXPECT_TRUE(after);
}

TEST(VaultExecutor, ReopenedByAnotherThreadThatThreadOwnsIt) {
    VaultExecutor executor;
    executor.open();
    // open() from a second thread makes that thread the owner, so its own run() calls the task at
    // once even with a 10 ms deadline.
    std::thread([&] {
        executor.open();
        bool called = false;
        EXPECT_TRUE(executor.run([&] { called = true; }, 10));
        EXPECT_TRUE(called);
    }).join();
    // Once ownership has moved, the main thread's run() queues instead, and with no one draining
    // it expires after 10 ms.
    EXPECT_FALSE(executor.run([] {}, 10));  // no longer the owner, and nobody drains
}

}  // namespace
}  // namespace tamrelsafe::lan
