// What the application sees of the window system: the clipboard and waking the UI thread.
#pragma once

#include <string_view>

namespace tamrelsafe {

class Platform {
public:
    virtual ~Platform() = default;

    // Puts the UTF-8 text on the clipboard as sensitive content and arms its clearing 30 s
    // later. Failures are silent; a failed copy leaves the earlier copy and its clearing as
    // they were. UI thread.
    virtual void set_clipboard_text(std::string_view text) = 0;

    // Clears the clipboard now if it still holds the text this program put there. UI thread.
    virtual void clear_clipboard() = 0;

    // Ends the UI thread's current or next event wait. Any thread, any time, also before the
    // window exists.
    virtual void wake() = 0;
};

}  // namespace tamrelsafe
