// Small helpers shared by the protocol's cryptographic code (not an interface
// for callers).
#pragma once

#include <sodium.h>

#include <string_view>

namespace tamrel_lan::support {

inline const unsigned char* as_bytes(std::string_view bytes) {
    return reinterpret_cast<const unsigned char*>(bytes.data());
}

// A BLAKE2b hash state that is wiped when it goes out of scope.
struct WipedHashState {
    crypto_generichash_blake2b_state state;
    WipedHashState() = default;
    WipedHashState(const WipedHashState&) = delete;
    WipedHashState& operator=(const WipedHashState&) = delete;
    ~WipedHashState() { sodium_memzero(&state, sizeof state); }
};

}  // namespace tamrel_lan::support
