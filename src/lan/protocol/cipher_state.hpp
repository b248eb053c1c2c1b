// Noise cipher state and the HMAC/HKDF key derivation under the handshakes.
//
// CipherState seals and opens with IETF ChaCha20-Poly1305 under a 32-byte key
// and a 64-bit counter n. The 12-byte AEAD nonce is 4 zero bytes followed by n
// in little-endian order. Every successful seal or open adds 1 to n; the value
// 2^64-1 is never used, so at that value both directions refuse. Without a
// key, data passes through unchanged and n stays as it is.
//
// One cipher state per direction of a connection; one thread at a time uses
// it. The key is a Secret: wiped when replaced, moved from or destroyed.
#pragma once

#include "lan/protocol/secret.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel_lan {

class CipherState {
public:
    static constexpr std::size_t kKeyBytes = 32;
    static constexpr std::size_t kTagBytes = 16;
    static constexpr std::size_t kNonceBytes = 12;
    static constexpr std::uint64_t kExhaustedNonce = UINT64_MAX;

    CipherState() = default;
    // Takes over `key` (32 bytes); n = 0.
    explicit CipherState(Secret key);

    [[nodiscard]] bool has_key() const noexcept { return !key_.empty(); }
    // The current key; the pairing rekey derives the next key from it.
    [[nodiscard]] const Secret& key() const noexcept { return key_; }
    // Replaces the key (the old bytes are wiped) and sets n to 0.
    void set_key(Secret key) noexcept;
    [[nodiscard]] std::uint64_t nonce() const noexcept { return nonce_; }

    // plaintext.size() + 16 bytes, or nothing once n is exhausted.
    [[nodiscard]] std::optional<std::string> encrypt_with_ad(std::string_view associated_data,
                                                             std::string_view plaintext);
    // The plaintext (wiped when released), or nothing when n is exhausted, the
    // input is shorter than the tag or authentication fails; a failure leaves
    // n unchanged.
    [[nodiscard]] std::optional<Secret> decrypt_with_ad(std::string_view associated_data, std::string_view ciphertext);
    // The same into the caller's buffer of ciphertext.size() - 16 bytes, for a reader that opens
    // many records into one buffer (and wipes it). Keyed states only: false without a key.
    // After a failure the buffer's content is unspecified.
    [[nodiscard]] bool decrypt_into(std::string_view associated_data, std::string_view ciphertext,
                                    unsigned char* plaintext);

private:
    Secret key_;
    std::uint64_t nonce_ = 0;
};

// Output size of hmac_blake2b and of every hkdf output.
inline constexpr std::size_t kHashBytes = 64;

// HMAC (RFC 2104) over unkeyed BLAKE2b-512 with its 128-byte block: 64 bytes.
[[nodiscard]] Secret hmac_blake2b(std::string_view key, std::string_view data);

// The Noise HKDF: temp = HMAC(ck, ikm); out1 = HMAC(temp, 0x01);
// out2 = HMAC(temp, out1 || 0x02); out3 = HMAC(temp, out2 || 0x03).
// `outputs` is 2 or 3; each output is 64 bytes. A cipher key is the first 32
// bytes of an output (Secret::truncate).
[[nodiscard]] std::vector<Secret> hkdf(std::string_view chaining_key, std::string_view input_key_material, int outputs);

}  // namespace tamrel_lan
