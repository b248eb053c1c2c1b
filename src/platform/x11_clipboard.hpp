// The CLIPBOARD selection of the window: serves this program's copied text from guarded
// memory, clears it again 30 s later (or on lock and exit) while it is still ours, and reads
// other programs' text for a paste. Internal to the X11 platform layer; UI thread only.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/x11_platform.hpp"
#include "secret_string.hpp"

namespace tamrelsafe {

// At most this many UTF-16 code units are pasted; a longer text pastes nothing.
inline constexpr std::size_t kMaxPasteUnits = 1'048'576;
// How long a paste waits for the clipboard's owner to answer.
inline constexpr std::int64_t kPasteDeadlineNs = 2'000'000'000;

class X11Clipboard {
public:
    // The window must have PropertyChangeMask in its event mask.
    X11Clipboard(Display* display, Window window, MonotonicClock clock);
    ~X11Clipboard();  // clears this program's content
    X11Clipboard(const X11Clipboard&) = delete;
    X11Clipboard& operator=(const X11Clipboard&) = delete;

    // Takes the selection with a guarded copy of the text; the earlier copy is wiped and its
    // clearing replaced only once the new copy holds the selection.
    void copy(std::string_view text);
    // Wipes the served text and gives the selection up if this window still owns it.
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
    void serve(const XSelectionRequestEvent& request);
    [[nodiscard]] bool wait_for_event(XEvent& event, Bool (*predicate)(Display*, XEvent*, XPointer),
                                      std::int64_t deadline);
    void read_incremental(std::int64_t deadline);
    // The pasted bytes that the X connection's input buffer still holds are overwritten by the
    // reply of a property of zeros as long as that buffer.
    void rinse_input_buffer();

    Display* display_;
    Window window_;
    MonotonicClock clock_;
    Atom clipboard_, targets_, utf8_string_, text_plain_utf8_, password_hint_, incr_, paste_property_, rinse_property_;
    SecretString served_;
    bool owned_ = false;
    std::int64_t deadline_ = 0;
    SecretString paste_copy_;
};

}  // namespace tamrelsafe
