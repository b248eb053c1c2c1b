// Small helpers shared by the protocol's cryptographic code (not an interface
// for callers).
#pragma once

#include <sodium.h>

#include "wiped_string.hpp"

#include <string_view>

namespace tamrel_lan::support {

inline const unsigned char* as_bytes(std::string_view bytes) {
    return reinterpret_cast<const unsigned char*>(bytes.data());
}

// A BLAKE2b hash state that is wiped when it goes out of scope.
using WipedHashState = tamrelsafe::Wiped<crypto_generichash_blake2b_state>;

}  // namespace tamrel_lan::support
