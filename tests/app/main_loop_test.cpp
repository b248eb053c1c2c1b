#include "app/main_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../platform/window_harness.hpp"
#include "../platform/x_test_server.hpp"

namespace tamrelsafe {
namespace {

using namespace std::chrono_literals;

// Counts what the loop asks; answers one timed wake-up when armed.
class CountingClient final : public MainLoopClient {
public:
    void check_idle_lock() override {}
    void note_activity() override { ++activity; }
    void draw() override { ++frames; }
    [[nodiscard]] bool busy() const override { return false; }
    [[nodiscard]] std::optional<double> next_wakeup() override {
        if (!wakeup_armed.exchange(false)) return std::nullopt;
        return 0.25;
    }
    bool lock() override { return true; }

    std::atomic<int> frames{0};
    std::atomic<int> activity{0};
    std::atomic<bool> wakeup_armed{false};
};

TEST(MainLoop, DrawsTwoFramesAfterEveryWaitAndSleepsWhenNothingIsDue) {
    const testing::XvfbServer server;
    testing::WindowHarness harness;
    CountingClient client;
    int idle = 0, after_wake = 0, after_timed_wakeup = 0, during_input = 0, after_input = 0;
    std::thread driver([&] {
        std::this_thread::sleep_for(500ms);
        idle = client.frames;
        harness.platform.wake();  // from another thread, as a finished task does
        std::this_thread::sleep_for(300ms);
        after_wake = client.frames;
        client.wakeup_armed = true;
        harness.platform.wake();
        std::this_thread::sleep_for(600ms);
        after_timed_wakeup = client.frames;
        testing::run_program({"xdotool", "mousemove", "--window", harness.window(), "40", "40"});
        // The loop draws for a second after the input; 0.9 s of it leaves room for a loaded
        // machine, where a frame's wait may overshoot, and still counts only that second.
        std::this_thread::sleep_for(900ms);
        during_input = client.frames;
        std::this_thread::sleep_for(1100ms);
        after_input = client.frames;
        std::this_thread::sleep_for(300ms);
        testing::close_window(harness.platform.window_id());
    });
    run_main_loop(harness.platform, client, harness.framebuffer);
    driver.join();

    EXPECT_EQ(idle, 3) << "three frames before the first wait, then sleep";
    EXPECT_EQ(after_wake, 5) << "two frames after a wake";
    EXPECT_EQ(after_timed_wakeup, 9) << "two after the wake, two more when the timed wake-up came";
    EXPECT_GE(client.activity, 1);
    EXPECT_GE(during_input - after_timed_wakeup, 10) << "60 frames per second within a second of input";
    EXPECT_LE(client.frames - after_input, 2) << "asleep again a second after the input";
}

}  // namespace
}  // namespace tamrelsafe
