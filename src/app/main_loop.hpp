// The main loop: one frame per turn, then a wait chosen from what the application has due.
#pragma once

#include <cstdint>
#include <optional>

namespace tamrelsafe {

class X11Platform;
struct Framebuffer;

// What the main loop asks of the application object, once per frame, on the UI thread.
class MainLoopClient {
public:
    virtual ~MainLoopClient() = default;

    // Locks the vault when the idle time has passed; runs before the frame's input is noted.
    virtual void check_idle_lock() = 0;
    // The frame brought input.
    virtual void note_activity() = 0;
    // Draws the window's content, between ImGui::NewFrame and ImGui::Render.
    virtual void draw() = 0;
    // Something animates or runs: draw at 60 frames per second.
    [[nodiscard]] virtual bool busy() const = 0;
    // Seconds until the next timed event; none when nothing is due.
    [[nodiscard]] virtual std::optional<double> next_wakeup() = 0;
    // Called by main once the loop has ended, before anything is taken down.
    virtual void lock() = 0;
};

// Runs frames until the window is closed or a quit is requested. Draws three frames before
// the first wait and two after every wait; sleeps without limit when nothing is due.
void run_main_loop(X11Platform& platform, MainLoopClient& client, Framebuffer& framebuffer);

inline constexpr double kActiveFrameSeconds = 1.0 / 60.0;
inline constexpr double kTextInputWaitSeconds = 0.5;

// How long the main loop waits after a frame, in seconds; negative: until it is woken. A frame's
// time while input was seen before `active_until` (monotonic nanoseconds) or the client is busy;
// else until the client's next timed event, and no longer than kTextInputWaitSeconds while a
// text field is active.
[[nodiscard]] double wait_seconds(const MainLoopClient& client, std::optional<double> next_wakeup,
                                  std::int64_t active_until);

}  // namespace tamrelsafe
