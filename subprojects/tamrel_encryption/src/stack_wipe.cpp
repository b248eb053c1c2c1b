#include "stack_wipe.hpp"

#include <sodium.h>

namespace tamrelsafe {

// Never inlined: its frame must lie below the caller's, where the routine's frames were.
[[gnu::noinline]] void wipe_used_stack() {
    unsigned char area[kWipedStackBytes];
    sodium_memzero(area, sizeof area);
    // The compiler must not drop the zeroing of an array that is never read again.
    __asm__ __volatile__("" : : "r"(area) : "memory");
}

}  // namespace tamrelsafe
