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
    // The window manager asks to close the window: locks as the user's lock does. False when the
    // lock was refused (the database could not be written); the window then stays.
    virtual bool lock() = 0;
};

// Runs frames until the window is closed or a quit is requested. A close that the window manager
// asks for ends the loop only once the client locked; any other end (a signal, the window gone)
// ends it at once. Draws three frames before the first wait and two after every wait; sleeps
// without limit when nothing is due.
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
