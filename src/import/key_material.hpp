// Passkey key material of export files: base64 (standard and URL-safe), PEM blocks, DER
// elements and PKCS#8 private keys, down to the 32-byte P-256 private scalar and the public key
// bytes the structure carries. Keys of other kinds are only named.
//
// Nothing here throws on bad input (only when memory runs out) and nothing keeps state. A
// failure leaves no key material behind: decoded bytes and key fields are wiped first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "passkey/p256.hpp"

namespace tamrel_import {

// The bytes of a base64 text; both alphabets ("+/" and "-_") may be mixed, padding may be
// missing. With `allow_whitespace`, tab, LF, CR and space are skipped wherever they stand.
// None for any other byte, a data character after "=", a lone last character, more than two
// "=" or padding that does not complete the last group.
[[nodiscard]] std::optional<std::string> decode_base64(std::string_view text, bool allow_whitespace);

// The bytes of the one PEM block "-----BEGIN <label>-----" ... "-----END <label>-----" that is
// the whole text apart from surrounding whitespace. None when anything else stands around it
// or the body holds a header line (any "-" or ":") or is not base64.
[[nodiscard]] std::optional<std::string> read_pem(std::string_view text, std::string_view label);

// A cursor over DER elements. Lengths are the short form or 0x81 to 0x83 with 1 to 3 bytes.
struct DerReader {
    std::uint64_t size = 0;
    const unsigned char* data = nullptr;  // not owned
    std::uint64_t position = 0;

    DerReader() = default;
    explicit DerReader(std::string_view bytes);

    // Reads the element at the position when its tag byte equals `tag` and it lies entirely
    // within the bytes: `value` then views its content and the position moves past it. Otherwise
    // false, and neither the position nor `value` changes.
    [[nodiscard]] bool read(unsigned char tag, std::string_view& value);
};

enum class KeyKind : int {
    p256 = 0,  // read completely: key, and public_key when the structure has one
    rsa = 1,   // rsaEncryption or RSASSA-PSS
    ed25519 = 2,
    ed448 = 3,
    p384 = 4,
    p521 = 5,
    secp256k1 = 6,
    other_curve = 7,  // id-ecPublicKey on another curve or without a named curve
    other_algorithm = 8,
    unreadable = 9,  // no structure read here
};

struct Pkcs8Key {
    KeyKind kind = KeyKind::unreadable;
    std::string key;         // p256: the private scalar, 32 bytes big-endian; else empty
    std::string public_key;  // p256: the SEC1 point bytes of the structure, unchecked; may be empty

    Pkcs8Key() = default;
    Pkcs8Key(const Pkcs8Key&) = delete;
    Pkcs8Key& operator=(const Pkcs8Key&) = delete;
    ~Pkcs8Key();
    // Wipes and empties both key texts.
    void clear();
};

// Reads a PKCS#8 PrivateKeyInfo / OneAsymmetricKey in DER into `out`, which is cleared first.
// The DER bytes stay the caller's to wipe.
void read_pkcs8(std::string_view der, Pkcs8Key& out);

// True when the bytes are a P-256 private scalar: 32 bytes, big-endian, 1 <= d <= n - 1.
[[nodiscard]] bool is_p256_scalar(std::string_view bytes);

}  // namespace tamrel_import
