// The monotonic clock for deadlines, timers and time-outs: nanoseconds from an arbitrary
// origin that keep counting while the machine sleeps; never wall time, only compared and
// subtracted. Cheap enough to call every frame; any thread.
#pragma once

#include <cstdint>

namespace tamrelsafe {

[[nodiscard]] std::int64_t monotonic_now_ns();

}  // namespace tamrelsafe
