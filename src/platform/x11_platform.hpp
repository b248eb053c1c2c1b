// The program's one window on X11: creates it, turns X events into Dear ImGui input, waits
// for input or a timed wake-up with the least possible work, presents the software
// renderer's frame and serves the clipboard. The application sees it as a Platform; the
// start-up code and the main loop use this class directly. UI thread only, except wake()
// and request_quit().
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace tamrelsafe {

struct Framebuffer;

// The clock for the clipboard's clearing and for the pause of shared memory after a slow server:
// monotonic nanoseconds. Tests pass their own.
using MonotonicClock = std::int64_t (*)();

// Which of the two ways a frame reaches the X server.
enum class Presentation { shared_memory, socket };

class X11Platform final : public Platform {
public:
    explicit X11Platform(MonotonicClock clock = nullptr);  // null: the monotonic clock
    ~X11Platform() override;  // clears this program's clipboard content, destroys the window
    X11Platform(const X11Platform&) = delete;
    X11Platform& operator=(const X11Platform&) = delete;

    // Opens the display and creates the window with a client area of width x height logical
    // pixels times dpi_scale(), then shows it. Once per object. On failure returns false and
    // assigns the message to `error`.
    [[nodiscard]] bool create_window(const char* title, int width, int height, std::string& error);

    // Sets up the current ImGui context: key map, clipboard and input-method callbacks, no
    // settings or log file.
    void init_imgui_backend();

    [[nodiscard]] float dpi_scale() const;
    [[nodiscard]] int width() const;  // client size in pixels, 0 to kMaxClientSize
    [[nodiscard]] int height() const;
    [[nodiscard]] bool should_quit() const;
    // The connection to the X server broke (the server ended, or the link to it): the main loop
    // is asked to end, and every later call leaves the display alone.
    [[nodiscard]] bool display_lost() const;
    // The only reason to quit is the window manager's request to close the window
    // (WM_DELETE_WINDOW), which the program may refuse; a signal or a window destroyed by
    // another client ends it whatever happens.
    [[nodiscard]] bool close_refusable() const;
    // Forgets a close request that may be refused: the window stays.
    void refuse_close();

    struct PumpResult {
        bool input_seen = false;
        bool resized = false;
    };
    // Takes the pending X events (at most kMaxEventsPerPump) into ImGui's input, and clears
    // the clipboard when its deadline has passed. Ends early after a key or mouse button went
    // down or up, so that a press and its release reach the interface in different frames.
    PumpResult pump_messages();

    // Shows the frame: only its rows that differ from the frame presented before reach the
    // server, none for a frame like it. The framebuffer stays in use: an Expose, taken in
    // pump_messages, repaints the whole window from it.
    void present(const Framebuffer& framebuffer);
    void set_cursor(int imgui_cursor);
    // Once per frame after present: wipes the paste copy and switches the input method off
    // while a password field is active.
    void update_ime();
    // Sleeps until input, wake(), the clipboard deadline or the time-out; negative seconds
    // wait without limit.
    void wait_for_events(double seconds);

    void set_clipboard_text(std::string_view text) override;
    void clear_clipboard() override;
    void wake() override;

    [[nodiscard]] Presentation presentation() const;
    // The X window id, for tests that drive the window from outside.
    [[nodiscard]] unsigned long window_id() const;
    // The bytes of pixels handed to the X server (put through the connection or from shared
    // memory) since the window was created, for tests and benchmarks.
    [[nodiscard]] std::uint64_t presented_bytes() const;
    // Of those, the bytes put from shared memory.
    [[nodiscard]] std::uint64_t shared_memory_bytes() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

inline constexpr int kMaxClientSize = 8192;
inline constexpr int kMaxEventsPerPump = 1000;
inline constexpr std::int64_t kClipboardClearDelayNs = 30'000'000'000;
// How long the UI thread waits for the X server to answer, or to take a frame: a server that takes
// longer counts as stalled, and what waited is given up or tried again later.
inline constexpr std::int64_t kServerWaitNs = 500'000'000;

// Ends the main loop at its next turn and wakes it. Any thread; safe in a signal handler.
void request_quit() noexcept;

// SIGTERM, SIGINT, SIGHUP (a closed terminal) and SIGQUIT call request_quit, each unless the
// process started with it ignored.
void install_quit_signal_handlers();

}  // namespace tamrelsafe
