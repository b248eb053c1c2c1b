/*
 * Computes an unkeyed BLAKE2b digest of a caller's buffer with libsodium's generic hash and zeroes
 * that buffer on every exit.
 */
#include "line_digest.hpp"

#include "json.hpp"
#include "keys.hpp"

#include <sodium.h>

namespace tamrel_data {

std::string digest_and_wipe(std::string& input, std::size_t digest_bytes) {
    // Created first so the input is wiped even when ensure_sodium throws.
    const tamrelsafe::ScopedWipe wipe_input(input);
    tamrel_enc::ensure_sodium();
    std::string digest(digest_bytes, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size(), nullptr, 0);
    return digest;
}

}  // namespace tamrel_data
