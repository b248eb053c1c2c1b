// Xlib's output buffer: a request whose data fits is copied into the display's buffer and sent
// from there by the next flush, and the bytes stay behind until later requests overwrite them.
// Internal to the X11 platform layer.
#pragma once

#include <X11/Xlib.h>

#include <cstddef>

namespace tamrelsafe {

// The bytes of the output buffer that hold requests not yet sent.
[[nodiscard]] std::size_t queued_request_bytes(Display* display);

// After a flush: zeroes the first `bytes` of the output buffer (what queued_request_bytes
// reported before the flush), so that a secret a request carried does not stay there.
void wipe_sent_requests(Display* display, std::size_t bytes);

}  // namespace tamrelsafe
