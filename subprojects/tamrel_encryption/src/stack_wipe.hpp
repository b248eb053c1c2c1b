// Wiping the stack that a library routine worked on. Routines of the crypto library leave
// working values on the stack when they return (Argon2id leaves its last hash output there
// unwiped), and the C library keeps an ended thread's stack for the next thread.
#pragma once

#include <cstddef>

namespace tamrelsafe {

// Far deeper than a key derivation (about 7 KiB), a sealing or the loading of a database reach.
inline constexpr std::size_t kWipedStackBytes = 128 * 1024;

// Zeroes kWipedStackBytes of the stack below the caller's frame. Call it right after the
// routine returns, from the function that called it (or from a function above it), and at
// the end of a worker thread that held a secret.
void wipe_used_stack();

}  // namespace tamrelsafe
