#include "platform/xlib_internals.hpp"

// The layout of Display; kept to this file, as the header also defines min and max macros.
#include <X11/Xlibint.h>
#include <poll.h>
#include <sodium.h>

namespace tamrelsafe {

std::size_t queued_request_bytes(Display* display) {
    return static_cast<std::size_t>(display->bufptr - display->buffer);
}

void wipe_sent_requests(Display* display, std::size_t bytes) {
    const auto size = static_cast<std::size_t>(display->bufmax - display->buffer);
    sodium_memzero(display->buffer, bytes < size ? bytes : size);
}

bool connection_has_room(Display* display) {
    pollfd connection{ConnectionNumber(display), POLLOUT, 0};
    return poll(&connection, 1, 0) > 0 && (connection.revents & POLLOUT) != 0;
}

void close_without_waiting(Display* display) {
    display->flags = display->flags | XlibDisplayIOError;
    XCloseDisplay(display);
}

}  // namespace tamrelsafe
