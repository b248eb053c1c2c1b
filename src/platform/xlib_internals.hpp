// What the platform layer reaches inside Xlib: its output buffer, where a request whose data fits
// is copied and sent from by the next flush, the bytes staying behind until later requests
// overwrite them; and the closing of a connection without waiting for the server. Internal to the
// X11 platform layer.
#pragma once

#include <X11/Xlib.h>

#include <cstddef>

namespace tamrelsafe {

// The bytes of the output buffer that hold requests not yet sent.
[[nodiscard]] std::size_t queued_request_bytes(Display* display);

// After a flush: zeroes the first `bytes` of the output buffer (what queued_request_bytes
// reported before the flush), so that a secret a request carried does not stay there.
void wipe_sent_requests(Display* display, std::size_t bytes);

// Whether the connection has room for requests now. libxcb writes nothing before it has, and
// waits for that for good: a flush while there is none can wait as long as the server stops
// reading.
[[nodiscard]] bool connection_has_room(Display* display);

// XCloseDisplay as for a connection Xlib found broken: the requests sent before stay with the
// server, which frees what the program held there once the connection closes, and the sync that
// XCloseDisplay makes first sends nothing more and waits for no reply.
void close_without_waiting(Display* display);

}  // namespace tamrelsafe
