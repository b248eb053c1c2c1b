#include "monotonic_clock.hpp"

#include <ctime>

namespace tamrelsafe {

namespace {
constexpr std::int64_t kNanosecondsPerSecond = 1000000000;
}

std::int64_t monotonic_now_ns() {
    timespec now{};
    // CLOCK_BOOTTIME also counts suspended time, like the interrupt-time clock it stands for.
    if (clock_gettime(CLOCK_BOOTTIME, &now) != 0) {
        clock_gettime(CLOCK_MONOTONIC, &now);
    }
    return static_cast<std::int64_t>(now.tv_sec) * kNanosecondsPerSecond + now.tv_nsec;
}

}  // namespace tamrelsafe
