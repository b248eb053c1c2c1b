/*
 * Tests the two ways a sync request learns it is cancelled: a cancel generation raised by
 * cancel_online_requests, and per-thread stop flags registered through CancelFlagScope or
 * register_cancel_flag. A RequestCancellation is taken at at_request_start, and these tests show
 * it sees later generation cancels but not flags registered after it was taken. Flags are seen
 * only by requests started on the registering thread. Registrations nest, and each restores the
 * previous flag when removed.
 */
#include "sync/cancellation.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace tamrelsafe {
namespace {

// A cancel reaches only requests started before it; no reset call is needed before new requests
// run normally.
TEST(RequestCancellation, GenerationCancelsRequestsInFlightOnly) {
    const RequestCancellation first = RequestCancellation::at_request_start();
    EXPECT_FALSE(first.is_cancelled());
    cancel_online_requests();
    EXPECT_TRUE(first.is_cancelled());
    const RequestCancellation second = RequestCancellation::at_request_start();
    EXPECT_FALSE(second.is_cancelled()) << "a request started after the cancel runs normally";
}

TEST(RequestCancellation, ThreadFlagIsSeenByLaterRequestsOfThatThreadOnly) {
    std::atomic<bool> stop{false};
    const RequestCancellation before = RequestCancellation::at_request_start();
    {
        const CancelFlagScope scope(stop);
        const RequestCancellation during = RequestCancellation::at_request_start();
        bool other_thread_cancelled = true;
        std::thread([&] { other_thread_cancelled = RequestCancellation::at_request_start().is_cancelled(); }).join();
        stop = true;
        EXPECT_TRUE(during.is_cancelled());
        // This request was started before the scope registered the flag, so raising the flag later
        // does not reach it.
        EXPECT_FALSE(before.is_cancelled()) << "a flag registered after the start is not seen";
        EXPECT_FALSE(other_thread_cancelled);
        std::thread([&] { other_thread_cancelled = RequestCancellation::at_request_start().is_cancelled(); }).join();
        EXPECT_FALSE(other_thread_cancelled) << "another thread's request ignores this thread's flag";
    }
    EXPECT_FALSE(RequestCancellation::at_request_start().is_cancelled()) << "the scope removed the flag";
}

TEST(RequestCancellation, RegistrationsNestAndUnwindOnExceptions) {
    std::atomic<bool> outer{false};
    std::atomic<bool> inner{false};
    // Starts non-null so the check below proves register_cancel_flag writes back the previously
    // registered flag, which is null because nothing is registered yet.
    const std::atomic<bool>* previous_of_outer = &inner;
    register_cancel_flag(previous_of_outer, &outer);
    EXPECT_EQ(previous_of_outer, nullptr);
    try {
        // The scope puts inner on top of outer; unwinding through the throw must restore outer as
        // the thread's current flag.
        const CancelFlagScope scope(inner);
        throw std::runtime_error("job failed");
    } catch (const std::runtime_error&) {
    }
    outer = true;
    EXPECT_TRUE(RequestCancellation::at_request_start().is_cancelled()) << "the outer flag is back";
    // Handing back the saved previous flag (null) returns the thread to having no registered flag.
    unregister_cancel_flag(previous_of_outer);
    EXPECT_FALSE(RequestCancellation::at_request_start().is_cancelled()) << "no flag left";
}

// A waiting request sees a cancel raised by another thread while it waits in slices.
TEST(RequestCancellation, WaiterInAnotherThreadEndsSoonAfterCancel) {
    std::atomic<bool> ended{false};
    std::thread request([&] {
        const RequestCancellation cancellation = RequestCancellation::at_request_start();
        // 500 slices of 10 ms cap the wait at about 5 s if the cancel is never seen, so a failure
        // ends the test rather than hanging it.
        for (int slice = 0; slice < 500 && !cancellation.is_cancelled(); ++slice) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ended = cancellation.is_cancelled();
    });
    // The 50 ms head start lets the request start before the cancel; a request started after it
    // would run uncancelled.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel_online_requests();
    request.join();
    EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace tamrelsafe
