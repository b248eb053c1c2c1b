// Keys of a database and authenticated encryption (XChaCha20-Poly1305, IETF form, a fresh
// random 24-byte nonce per sealing, no associated data).
//
// A key is derived with Argon2id from the passphrase and a salt whose form is the key's
// version: 16 random bytes (version 1), or 16 random bytes and the byte 0x01 (version 2, what
// new_salt makes). Only the first 16 bytes enter Argon2id; the 17th selects the parameters.
// A 17-byte salt ending in 0x02 to 0xFF belongs to a later version: well formed, but no key can
// be derived for it here. All functions may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel_enc {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 24;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kArgon2SaltBytes = 16;     // version 1 salt
inline constexpr std::size_t kVersionedSaltBytes = 17;  // version 2 and later salts
inline constexpr unsigned char kSaltVersion2 = 0x01;

// Initialises libsodium once; throws InitializationError (on every call) when it failed.
void ensure_sodium();

struct KdfParameters {
    std::uint64_t opslimit = 0;  // Argon2id passes
    std::uint64_t memlimit = 0;  // bytes
};

// 16 bytes, or 17 bytes whose last byte is not 0.
[[nodiscard]] bool salt_is_valid(std::string_view salt);
// 16 bytes: 2 passes, 64 MiB; 17 bytes ending in 0x01: 3 passes, 256 MiB; else none.
[[nodiscard]] std::optional<KdfParameters> kdf_parameters(std::string_view salt);
// 16 random bytes followed by 0x01.
[[nodiscard]] std::string new_salt();

// A database key (32 bytes, wiped whenever it is released or overwritten) with the salt it
// was derived from (not secret).
class Key {
public:
    std::string key;
    std::string salt;

    Key() = default;
    Key(const Key& other) = default;
    Key(Key&& other) noexcept;
    Key& operator=(const Key& other);
    Key& operator=(Key&& other) noexcept;
    ~Key();

    // Argon2id of the passphrase under the salt. The passphrase is wiped before the function
    // returns or throws. Throws UnsupportedSaltError for a later salt version,
    // KeyDerivationError for an invalid salt or a failed derivation, InitializationError.
    [[nodiscard]] static Key derive(std::string passphrase, const std::string& salt);
};

// A sealed text: the ciphertext followed by its 16-byte tag, and the 24-byte nonce. Both are
// wiped when released.
struct Encrypted {
    std::string ciphertext;
    std::string nonce;

    Encrypted() = default;
    Encrypted(const Encrypted& other) = default;
    Encrypted(Encrypted&& other) noexcept;
    Encrypted& operator=(const Encrypted& other);
    Encrypted& operator=(Encrypted&& other) noexcept;
    ~Encrypted();
};

// Seals the plaintext, which is wiped before the function returns or throws. Throws
// InvalidKeyError for a key that is not 32 bytes.
[[nodiscard]] Encrypted encrypt(std::string plaintext, const Key& key);

// Opens a sealed text; the caller keeps the plaintext as a wiped string. Throws
// InvalidKeyError (checked first), DecryptionError for a nonce that is not 24 bytes, a
// ciphertext shorter than the tag, another key or altered bytes.
[[nodiscard]] std::string decrypt(const Encrypted& sealed, const Key& key);

// The same over a nonce and a ciphertext held elsewhere (a container read into memory), so
// that they need not be copied first.
[[nodiscard]] std::string decrypt(std::string_view nonce, std::string_view ciphertext, const Key& key);

// Nonce followed by ciphertext, and back. split_blob throws DecryptionError for fewer than
// 40 bytes.
[[nodiscard]] Encrypted split_blob(const std::string& blob);
[[nodiscard]] std::string join_blob(const Encrypted& sealed);

// `count` characters drawn uniformly (no modulo bias) from the alphabet.
[[nodiscard]] std::string random_string(unsigned count, const std::vector<char>& alphabet);

}  // namespace tamrel_enc
