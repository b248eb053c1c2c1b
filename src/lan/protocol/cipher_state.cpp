/*
 * Implements the one-direction Noise cipher state over IETF ChaCha20-Poly1305, plus the BLAKE2b
 * HMAC and HKDF that derive its keys. nonce_bytes turns the counter into the 12-byte nonce used by
 * both seal and open. encrypt_with_ad and decrypt_into advance the counter only on success, and
 * decrypt_with_ad sizes the plaintext and delegates to decrypt_into. hkdf calls hmac_blake2b once
 * for the temporary key and once per output, chaining each output into the next.
 */
#include "lan/protocol/cipher_state.hpp"

#include "lan/protocol/crypto_support.hpp"

#include <sodium.h>

#include <array>
#include <cassert>
#include <utility>

namespace tamrel_lan {
namespace {

using support::as_bytes;
using support::WipedHashState;

// BLAKE2b block size; HMAC keys are hashed or placed into a block of this many bytes.
constexpr std::size_t kBlockBytes = 128;

// Leaves bytes 0-3 untouched and writes the counter little-endian into bytes 4-11, so counter 258
// gives nonce[4] = 0x02 and nonce[5] = 0x01.
std::array<unsigned char, CipherState::kNonceBytes> nonce_bytes(std::uint64_t counter) {
    std::array<unsigned char, CipherState::kNonceBytes> nonce{};
    for (int i = 0; i < 8; ++i) {
        nonce[4 + i] = static_cast<unsigned char>(counter >> (8 * i));
    }
    return nonce;
}

template <std::size_t N>
using WipedBlock = tamrelsafe::Wiped<std::array<unsigned char, N>>;

}  // namespace

CipherState::CipherState(Secret key) : key_(std::move(key)) {}

void CipherState::set_key(Secret key) noexcept {
    key_ = std::move(key);
    nonce_ = 0;
}

std::optional<std::string> CipherState::encrypt_with_ad(std::string_view associated_data, std::string_view plaintext) {
    if (!has_key()) {
        return std::string(plaintext);
    }
    // The counter is read for the nonce before it is advanced, so the first seal uses n = 0 and no
    // seal ever uses 2^64-1.
    if (nonce_ == kExhaustedNonce) {
        return std::nullopt;
    }
    const auto nonce = nonce_bytes(nonce_);
    std::string ciphertext(plaintext.size() + kTagBytes, '\0');
    unsigned long long written = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(ciphertext.data()), &written,
                                              as_bytes(plaintext), plaintext.size(), as_bytes(associated_data),
                                              associated_data.size(), nullptr, nonce.data(), key_.bytes());
    ++nonce_;
    return ciphertext;
}

std::optional<Secret> CipherState::decrypt_with_ad(std::string_view associated_data, std::string_view ciphertext) {
    if (!has_key()) {
        return Secret(ciphertext);
    }
    // Checked before sizing the plaintext, so ciphertext.size() - kTagBytes cannot wrap.
    if (ciphertext.size() < kTagBytes) {
        return std::nullopt;
    }
    Secret plaintext(ciphertext.size() - kTagBytes);
    if (!decrypt_into(associated_data, ciphertext, plaintext.bytes())) {
        return std::nullopt;
    }
    return plaintext;
}

// Unlike decrypt_with_ad, returns false without a key instead of passing data through. n advances
// only after authentication succeeds, so a rejected record leaves the counter where the next
// genuine record expects it.
bool CipherState::decrypt_into(std::string_view associated_data, std::string_view ciphertext,
                               unsigned char* plaintext) {
    if (!has_key() || nonce_ == kExhaustedNonce || ciphertext.size() < kTagBytes) {
        return false;
    }
    const auto nonce = nonce_bytes(nonce_);
    unsigned long long written = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(plaintext, &written, nullptr, as_bytes(ciphertext), ciphertext.size(),
                                                  as_bytes(associated_data), associated_data.size(), nonce.data(),
                                                  key_.bytes()) != 0) {
        return false;
    }
    ++nonce_;
    return true;
}

// Keys longer than the 128-byte block are first hashed to 64 bytes; shorter keys are copied to the
// front of the block. The inner pass hashes (block xor 0x36) followed by data, and the outer pass
// hashes (block xor 0x5c) followed by the 64-byte inner digest. One hash state is re-initialised
// for the second pass.
Secret hmac_blake2b(std::string_view key, std::string_view data) {
    WipedBlock<kBlockBytes> key_block;
    if (key.size() > kBlockBytes) {
        crypto_generichash_blake2b(key_block.value.data(), kHashBytes, as_bytes(key), key.size(), nullptr, 0);
    } else if (!key.empty()) {
        std::copy(key.begin(), key.end(), key_block.value.begin());
    }

    WipedBlock<kBlockBytes> padded_key;
    WipedBlock<kHashBytes> inner;
    WipedHashState hash;

    for (std::size_t i = 0; i < kBlockBytes; ++i) {
        padded_key.value[i] = key_block.value[i] ^ 0x36;
    }
    crypto_generichash_blake2b_init(&hash.value, nullptr, 0, kHashBytes);
    crypto_generichash_blake2b_update(&hash.value, padded_key.value.data(), kBlockBytes);
    crypto_generichash_blake2b_update(&hash.value, as_bytes(data), data.size());
    crypto_generichash_blake2b_final(&hash.value, inner.value.data(), kHashBytes);

    for (std::size_t i = 0; i < kBlockBytes; ++i) {
        padded_key.value[i] = key_block.value[i] ^ 0x5c;
    }
    Secret result(kHashBytes);
    crypto_generichash_blake2b_init(&hash.value, nullptr, 0, kHashBytes);
    crypto_generichash_blake2b_update(&hash.value, padded_key.value.data(), kBlockBytes);
    crypto_generichash_blake2b_update(&hash.value, inner.value.data(), kHashBytes);
    crypto_generichash_blake2b_final(&hash.value, result.bytes(), kHashBytes);
    return result;
}

// Each round copies the previous output into the 65-byte buffer and puts the round number in its
// last byte, so round 2 hashes out1 followed by 0x02. The assert on outputs is checked only in
// builds without NDEBUG.
std::vector<Secret> hkdf(std::string_view chaining_key, std::string_view input_key_material, int outputs) {
    assert(outputs == 2 || outputs == 3);
    const Secret temp_key = hmac_blake2b(chaining_key, input_key_material);

    std::vector<Secret> result;
    result.reserve(static_cast<std::size_t>(outputs));
    result.push_back(hmac_blake2b(temp_key.view(), std::string_view("\x01", 1)));
    WipedBlock<kHashBytes + 1> previous;
    for (int index = 2; index <= outputs; ++index) {
        std::copy(result.back().bytes(), result.back().bytes() + kHashBytes, previous.value.begin());
        previous.value[kHashBytes] = static_cast<unsigned char>(index);
        result.push_back(hmac_blake2b(
            temp_key.view(), std::string_view(reinterpret_cast<const char*>(previous.value.data()), kHashBytes + 1)));
    }
    return result;
}

}  // namespace tamrel_lan
