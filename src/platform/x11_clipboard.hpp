// The CLIPBOARD selection of the window: serves this program's copied text from guarded
// memory, clears it again 30 s later (or on lock and exit) while it is still ours, and reads
// other programs' text for a paste. Internal to the X11 platform layer; UI thread only.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/x11_platform.hpp"
#include "secret_string.hpp"

namespace tamrelsafe {

// At most this many UTF-16 code units are pasted; a longer text pastes nothing.
inline constexpr std::size_t kMaxPasteUnits = 1'048'576;
// How long a paste waits for the clipboard's owner to answer.
inline constexpr std::int64_t kPasteDeadlineNs = 2'000'000'000;

// How the clipboard waits for the X server: until `answered` holds, at most `limit_ns`, watching
// the connection for `events` (POLLIN, or POLLOUT for room to send) and the UI thread's wake-ups.
// False when the time ran out, a quit came or the connection broke.
using WaitForServer = std::function<bool(short events, std::int64_t limit_ns, const std::function<bool()>& answered)>;

class X11Clipboard {
public:
    // The window must have PropertyChangeMask in its event mask. Every wait for the server goes
    // through `wait`.
    X11Clipboard(Display* display, Window window, MonotonicClock clock, WaitForServer wait);
    ~X11Clipboard();  // clears this program's content
    X11Clipboard(const X11Clipboard&) = delete;
    X11Clipboard& operator=(const X11Clipboard&) = delete;

    // Takes the selection with a guarded copy of the text; the earlier copy is wiped and its
    // clearing replaced once the new copy is made.
    void copy(std::string_view text);
    // Wipes the served text and gives the selection up if this window still owns it; a server
    // that does not answer in time leaves the selection with the window, serving nothing.
    void clear();
    void clear_if_due();
    // Wipes the served text and the paste copy without a word to the server, which no longer
    // answers; the selection is gone with the connection.
    void forget();
    // The clearing time while this program's text is served.
    [[nodiscard]] std::optional<std::int64_t> deadline() const;

    // Reads the clipboard's text into the paste copy and returns it ("" when there is no
    // text or it is too long); valid until wipe_paste_copy.
    [[nodiscard]] const char* paste();
    void wipe_paste_copy();

    // SelectionRequest and SelectionClear for the window; false for other events.
    bool handle_event(const XEvent& event);

private:
    struct PropertyRead;
    void serve(const XSelectionRequestEvent& request);
    // True once the connection has room for requests, waiting at most kServerWaitNs: libxcb
    // sends nothing before that, and would wait for it for good. An XCB request is made only
    // after this: once queued, the next call of Xlib's sends it.
    [[nodiscard]] bool can_send();
    // Sends Xlib's queued requests once there is room for them; false when there was none in
    // time (they go with the next frame sent).
    bool flush();
    [[nodiscard]] bool wait_for_event(XEvent& event, Bool (*predicate)(Display*, XEvent*, XPointer),
                                      std::int64_t deadline);
    // The reply to the XCB request of that sequence number, or null when the server did not send
    // it in time (it is dropped when it comes), refused the request or a quit came.
    [[nodiscard]] void* await_reply(unsigned int sequence);
    [[nodiscard]] std::optional<Window> selection_owner();
    void take_property_reply(unsigned int sequence, PropertyRead& read);
    void read_property(Atom property, std::size_t max_bytes, bool remove, PropertyRead& read);
    void read_incremental(std::int64_t deadline);
    // The pasted bytes that the X connection's input buffer still holds are overwritten by the
    // reply of a property of zeros as long as that buffer.
    void rinse_input_buffer();

    Display* display_;
    Window window_;
    MonotonicClock clock_;
    WaitForServer wait_;
    Atom clipboard_, targets_, utf8_string_, text_plain_utf8_, password_hint_, incr_, paste_property_, rinse_property_;
    SecretString served_;
    bool owned_ = false;
    unsigned long copy_request_ = 0;  // the number of the request that took the selection
    std::int64_t deadline_ = 0;
    SecretString paste_copy_;
};

}  // namespace tamrelsafe
