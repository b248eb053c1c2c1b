/*
 * Runs the frame loop. Each turn checks for a quit, pumps window messages, lets the client check
 * its idle lock and note input, sizes the framebuffer to the window, then builds one ImGui frame
 * through the client, renders it into the framebuffer with kWhite and presents it. After a short
 * run of frames drawn back to back it sleeps as long as wait_seconds decides. That keeps frames at
 * 60 per second for one second after input or while the client is busy, and otherwise sleeps until
 * the client's next timed event.
 */
#include "app/main_loop.hpp"

#include <imgui.h>

#include "monotonic_clock.hpp"
#include "platform/x11_platform.hpp"
#include "ui/renderer.hpp"

namespace tamrelsafe {
namespace {

// Input keeps the loop at frame rate for this long: active_until becomes now plus one second.
constexpr std::int64_t kActiveAfterInputNs = 1'000'000'000;
// Floor for DeltaTime, because ImGui needs it above zero; two turns within the same nanosecond
// would otherwise give 0.
constexpr float kMinimumDeltaSeconds = 0.0001f;
constexpr std::uint32_t kWhite = 0xFFFFFF;
// Counts down 2, 1, 0, drawing a frame at each, so the first wait comes after the third frame.
constexpr int kFramesBeforeFirstWait = 2;  // plus the frame that counts down to zero
constexpr int kFramesAfterWait = 1;

}  // namespace

double wait_seconds(const MainLoopClient& client, std::optional<double> next_wakeup, std::int64_t active_until) {
    // Inside the active second or while busy, the next_wakeup is ignored and the wait is one 60th
    // of a second.
    if (monotonic_now_ns() < active_until || client.busy()) return kActiveFrameSeconds;
    double seconds = next_wakeup.value_or(-1.0);
    // A text field caps the wait: no wakeup (-1) or 3 s both become 0.5 s, while 0.2 s stays 0.2
    // s.
    if (ImGui::GetIO().WantTextInput && (seconds < 0 || seconds > kTextInputWaitSeconds)) {
        seconds = kTextInputWaitSeconds;
    }
    return seconds;
}

void run_main_loop(X11Platform& platform, MainLoopClient& client, Framebuffer& framebuffer) {
    std::int64_t previous_frame = monotonic_now_ns();
    std::int64_t active_until = previous_frame;
    int frames_before_wait = kFramesBeforeFirstWait;
    for (;;) {
        if (platform.should_quit()) {
            // Only a close the window manager asked for can be refused, and only when the client's
            // lock fails.
            if (!platform.close_refusable() || client.lock()) break;
            platform.refuse_close();  // the window stays, and says why
        }
        const X11Platform::PumpResult pumped = platform.pump_messages();
        const std::int64_t now = monotonic_now_ns();
        // Runs before note_activity, so an idle time that ran out before this frame's input still
        // locks.
        client.check_idle_lock();
        if (pumped.input_seen) {
            client.note_activity();
            active_until = now + kActiveAfterInputNs;
        }
        // Also compares sizes, so a size change that came without a resize flag still reaches the
        // framebuffer.
        if (pumped.resized || framebuffer.width != platform.width() || framebuffer.height != platform.height()) {
            framebuffer.resize(platform.width(), platform.height());
        }
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(static_cast<float>(framebuffer.width), static_cast<float>(framebuffer.height));
        // Nanoseconds since the last frame in seconds: 16,666,667 ns gives about 0.0167.
        const float delta = static_cast<float>(static_cast<double>(now - previous_frame) / 1e9);
        io.DeltaTime = delta > kMinimumDeltaSeconds ? delta : kMinimumDeltaSeconds;

        ImGui::NewFrame();
        client.draw();
        ImGui::Render();
        render_draw_data(ImGui::GetDrawData(), framebuffer, kWhite);
        platform.present(framebuffer);
        platform.set_cursor(ImGui::GetMouseCursor());
        platform.update_ime();

        previous_frame = now;
        // After a wait this starts at 1, so the woken frame and one more are drawn before the next
        // wait.
        if (frames_before_wait > 0) {
            --frames_before_wait;
            continue;
        }
        // A negative result waits until an event wakes the loop.
        platform.wait_for_events(wait_seconds(client, client.next_wakeup(), active_until));
        frames_before_wait = kFramesAfterWait;
    }
}

}  // namespace tamrelsafe
