// P-256 (prime256v1) keys of passkeys: public point decoding, the public key of a
// private scalar, the key-pair check of the import, key generation, ECDSA with
// SHA-256 and the SubjectPublicKeyInfo form of a public key.
//
// Nothing here throws on bad input; every failure is reported by the result only and
// OpenSSL's error queue is left as it is. No call keeps state: each one creates and
// frees its own OpenSSL objects, so any thread may call at any time.
//
// Private keys are 32-byte unsigned big-endian scalars d with 0 < d < n. They stay the
// caller's: this library copies d only into OpenSSL big numbers and parameter arrays,
// which are cleared before they are freed.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/types.h>

namespace tamrelsafe::passkey {

inline constexpr std::size_t kPrivateKeyBytes = 32;
inline constexpr std::size_t kCoordinateBytes = 32;
inline constexpr std::size_t kUncompressedPointBytes = 1 + 2 * kCoordinateBytes;
inline constexpr std::size_t kSpkiHeaderBytes = 26;
inline constexpr std::size_t kSpkiBytes = kSpkiHeaderBytes + kUncompressedPointBytes;
inline constexpr std::size_t kSha256Bytes = 32;

// A public key as its affine coordinates, each 32 bytes big-endian, zero-padded.
struct P256Public {
    std::string x;
    std::string y;

    // The 91-byte DER SubjectPublicKeyInfo (id-ecPublicKey, prime256v1, uncompressed
    // point); empty when a coordinate is not 32 bytes long.
    [[nodiscard]] std::string spki() const;

    // True only when `signature` is a valid DER ECDSA signature of SHA-256(message) by
    // this key.
    [[nodiscard]] bool verify(std::string_view message, std::string_view signature) const;
};

// The SHA-256 digest of the bytes (32 bytes).
[[nodiscard]] std::string sha256(std::string_view bytes);

// Decodes a SEC 1 point of 1 to 65 bytes (compressed, uncompressed or hybrid); none
// for anything else, the point at infinity and points off the curve.
[[nodiscard]] std::optional<P256Public> parse_public_point(std::string_view encoded);

// d·G for a 32-byte private key; none unless 0 < d < n.
[[nodiscard]] std::optional<P256Public> public_from_private(std::string_view private_key);

// The import's key check: true when the private key is a valid scalar and, when
// `public_key` is not empty, it decodes to that scalar's point (compressed or
// uncompressed).
[[nodiscard]] bool key_pair_matches(std::string_view private_key, std::string_view public_key);

// Makes a new key pair. On success `private_key` holds the 32 key bytes (the caller
// wipes them when done) and `public_key` the point. On failure `public_key` is
// untouched and `private_key` is untouched, or wiped and empty when writing it had
// begun.
[[nodiscard]] bool generate_key_pair(std::string& private_key, P256Public& public_key);

// The DER ECDSA signature of SHA-256(message); none for an invalid private key or a
// failed signature.
[[nodiscard]] std::optional<std::string> sign(std::string_view private_key, std::string_view message);

struct EvpKeyDeleter {
    void operator()(EVP_PKEY* key) const noexcept;
};
using EvpKey = std::unique_ptr<EVP_PKEY, EvpKeyDeleter>;

// An OpenSSL "EC" key on prime256v1 from a 65-byte uncompressed point and, for a key
// pair, the scalar d; null on any failure. The parameter data holding d is cleansed.
[[nodiscard]] EvpKey make_evp_key(std::string_view uncompressed_point, const BIGNUM* private_scalar);

}  // namespace tamrelsafe::passkey
