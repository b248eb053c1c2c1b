/*
 * Derives database keys with Argon2id, seals and opens texts with XChaCha20-Poly1305, and splits
 * or joins nonce-plus-ciphertext blobs. The salt's length and last byte pick the Argon2id
 * parameters through kdf_parameters, which derive consults before hashing, while salt_is_valid
 * tells a later-version salt from a malformed one. Each entry point that draws random bytes or
 * runs a cipher calls ensure_sodium first. Key and Encrypted copy and move their secret strings
 * through the WipedString helpers and wipe them in their destructors.
 */
#include "keys.hpp"

#include "errors.hpp"
#include "stack_wipe.hpp"
#include "wiped_string.hpp"

#include <sodium.h>

namespace tamrel_enc {

namespace {

using tamrelsafe::ScopedWipe;
using tamrelsafe::wipe_used_stack;
using tamrelsafe::WipedString;

// Version 1 runs 2 passes over 64 MiB and version 2 runs 3 passes over 256 MiB.
constexpr KdfParameters kVersion1Parameters{2, 67108864};
constexpr KdfParameters kVersion2Parameters{3, 268435456};

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

unsigned char* bytes_of(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

void require_key_size(const Key& key) {
    if (key.key.size() != kKeyBytes) {
        throw InvalidKeyError();
    }
}

}  // namespace

void ensure_sodium() {
    // A function-local static runs sodium_init only once, even across threads, and keeps its
    // result, so a failed start throws on every later call as well.
    static const int result = sodium_init();
    if (result < 0) {
        throw InitializationError();
    }
}

bool salt_is_valid(std::string_view salt) {
    // A 17-byte salt ending in 0 is refused, so 0x01 is version 2 and 0x02 to 0xFF are later
    // versions.
    return salt.size() == kArgon2SaltBytes || (salt.size() == kVersionedSaltBytes && salt.back() != '\0');
}

std::optional<KdfParameters> kdf_parameters(std::string_view salt) {
    if (salt.size() == kArgon2SaltBytes) {
        return kVersion1Parameters;
    }
    // The cast keeps the comparison right where char is signed.
    if (salt.size() == kVersionedSaltBytes && static_cast<unsigned char>(salt.back()) == kSaltVersion2) {
        return kVersion2Parameters;
    }
    return std::nullopt;
}

std::string new_salt() {
    ensure_sodium();
    // Only the first 16 bytes are random; the 17th is set to the version 2 marker, so every new
    // key uses the 3-pass, 256 MiB parameters.
    std::string salt(kVersionedSaltBytes, '\0');
    randombytes_buf(salt.data(), kArgon2SaltBytes);
    salt.back() = static_cast<char>(kSaltVersion2);
    return salt;
}

Key::Key(Key&& other) noexcept : key(WipedString::move_construct(other.key)), salt(std::move(other.salt)) {
    // Clearing the source leaves a moved-from Key with neither key nor salt, since a moved-from
    // string's content is otherwise unspecified.
    other.salt.clear();
}

Key& Key::operator=(const Key& other) {
    if (this != &other) {
        WipedString::copy_assign(key, other.key);
        salt = other.salt;
    }
    return *this;
}

Key& Key::operator=(Key&& other) noexcept {
    if (this != &other) {
        WipedString::move_assign(key, other.key);
        salt = std::move(other.salt);
        other.salt.clear();
    }
    return *this;
}

// Only the key is wiped; the salt is not secret.
Key::~Key() { tamrelsafe::wipe(key); }

Key Key::derive(std::string passphrase, const std::string& salt) {
    // The passphrase is taken by value so that this copy is the one wiped on every exit, including
    // each throw below.
    ScopedWipe wipe_passphrase(passphrase);
    ensure_sodium();
    const std::optional<KdfParameters> parameters = kdf_parameters(salt);
    if (!parameters) {
        // A 17-byte salt ending in 0x02 gets no parameters but is valid, so it throws
        // UnsupportedSaltError, while a 15-byte salt throws KeyDerivationError.
        if (salt_is_valid(salt)) {
            throw UnsupportedSaltError();
        }
        throw KeyDerivationError();
    }
    Key derived;
    derived.key.resize(kKeyBytes);
    const int failed =
        crypto_pwhash(bytes_of(derived.key), kKeyBytes, passphrase.data(), passphrase.size(), bytes_of(salt),
                      parameters->opslimit, parameters->memlimit, crypto_pwhash_ALG_ARGON2ID13);
    wipe_used_stack();  // Argon2id's last hash output, which is the key, stays on the stack
    if (failed != 0) {
        throw KeyDerivationError();  // `derived` wipes its key on the way out
    }
    // The salt is stored only after a successful derivation, so a thrown derivation leaves nothing
    // behind but the wiped key.
    derived.salt = salt;
    return derived;
}

Encrypted::Encrypted(Encrypted&& other) noexcept
    : ciphertext(WipedString::move_construct(other.ciphertext)), nonce(WipedString::move_construct(other.nonce)) {}

Encrypted& Encrypted::operator=(const Encrypted& other) {
    if (this != &other) {
        WipedString::copy_assign(ciphertext, other.ciphertext);
        WipedString::copy_assign(nonce, other.nonce);
    }
    return *this;
}

Encrypted& Encrypted::operator=(Encrypted&& other) noexcept {
    if (this != &other) {
        WipedString::move_assign(ciphertext, other.ciphertext);
        WipedString::move_assign(nonce, other.nonce);
    }
    return *this;
}

Encrypted::~Encrypted() {
    tamrelsafe::wipe(ciphertext);
    tamrelsafe::wipe(nonce);
}

Encrypted encrypt(std::string plaintext, const Key& key) {
    ScopedWipe wipe_plaintext(plaintext);
    ensure_sodium();
    require_key_size(key);
    Encrypted sealed;
    sealed.nonce.resize(kNonceBytes);
    randombytes_buf(sealed.nonce.data(), kNonceBytes);
    // The ciphertext is written straight into its final string: no scratch copy to wipe.
    sealed.ciphertext.resize(plaintext.size() + kTagBytes);
    unsigned long long sealed_length = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(bytes_of(sealed.ciphertext), &sealed_length, bytes_of(plaintext),
                                               plaintext.size(), nullptr, 0, nullptr, bytes_of(sealed.nonce),
                                               bytes_of(key.key));
    return sealed;
}

std::string decrypt(const Encrypted& sealed, const Key& key) { return decrypt(sealed.nonce, sealed.ciphertext, key); }

std::string decrypt(std::string_view nonce, std::string_view ciphertext, const Key& key) {
    ensure_sodium();
    require_key_size(key);
    // The sizes are checked before the plaintext size is computed, so the subtraction below cannot
    // wrap.
    if (nonce.size() != kNonceBytes || ciphertext.size() < kTagBytes) {
        throw DecryptionError();
    }
    std::string plaintext(ciphertext.size() - kTagBytes, '\0');
    unsigned long long opened_length = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(bytes_of(plaintext), &opened_length, nullptr, bytes_of(ciphertext),
                                                   ciphertext.size(), nullptr, 0, bytes_of(nonce),
                                                   bytes_of(key.key)) != 0) {
        // Wiped before throwing so that no bytes written into the buffer outlive a failed open.
        tamrelsafe::wipe(plaintext);
        throw DecryptionError();
    }
    return plaintext;
}

Encrypted split_blob(const std::string& blob) {
    // The smallest blob is 40 bytes: a 24-byte nonce and a 16-byte tag sealing an empty plaintext.
    if (blob.size() < kNonceBytes + kTagBytes) {
        throw DecryptionError();
    }
    Encrypted sealed;
    sealed.nonce.assign(blob, 0, kNonceBytes);
    sealed.ciphertext.assign(blob, kNonceBytes);
    return sealed;
}

std::string join_blob(const Encrypted& sealed) {
    std::string blob;
    blob.reserve(sealed.nonce.size() + sealed.ciphertext.size());
    blob += sealed.nonce;
    blob += sealed.ciphertext;
    return blob;
}

std::string random_string(unsigned count, const std::vector<char>& alphabet) {
    std::string text;
    // An empty request returns at once without starting libsodium.
    if (count == 0 || alphabet.empty()) {
        return text;
    }
    ensure_sodium();
    text.reserve(count);
    for (unsigned drawn = 0; drawn < count; ++drawn) {
        // randombytes_uniform returns an index in [0, size), so each character is equally likely.
        text += alphabet[randombytes_uniform(static_cast<std::uint32_t>(alphabet.size()))];
    }
    return text;
}

}  // namespace tamrel_enc
