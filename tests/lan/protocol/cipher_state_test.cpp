/*
 * Tests the symmetric primitives. CipherState seals ChaCha20-Poly1305 with a nonce made from its
 * message counter, checked byte for byte against OpenSSL used as an independent model. Its counter
 * advances only on a successful seal or open, and without a key it passes data through.
 * hmac_blake2b is checked against fixed values, hkdf for consistent prefixes, and Secret for its
 * move, truncate and compare behaviour.
 */
#include "lan/protocol/cipher_state.hpp"

#include "hex.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <memory>

using tamrel_lan::CipherState;
using tamrel_lan::Secret;
using tamrel_lan_test::hex;
using tamrel_lan_test::unhex;

namespace {

// The 32-byte key, given in hex, that both ends of each CipherState test are built from.
const std::string kKey = unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");

// ChaCha20-Poly1305 from OpenSSL, as an independent model of the AEAD with an
// explicit 12-byte nonce.
std::string openssl_seal(std::string_view key, std::string_view nonce, std::string_view ad,
                         std::string_view plaintext) {
    // The deleter frees the OpenSSL context on every return path.
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    const auto* key_bytes = reinterpret_cast<const unsigned char*>(key.data());
    const auto* nonce_bytes = reinterpret_cast<const unsigned char*>(nonce.data());
    EXPECT_EQ(EVP_EncryptInit_ex(context.get(), EVP_chacha20_poly1305(), nullptr, key_bytes, nonce_bytes), 1);
    int length = 0;
    // With a null output buffer, EVP_EncryptUpdate takes the bytes as associated data. The call is
    // skipped when there is none.
    if (!ad.empty()) {
        EVP_EncryptUpdate(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(ad.data()),
                          static_cast<int>(ad.size()));
    }
    // The buffer holds the ciphertext plus the 16-byte tag written after it, the same layout
    // CipherState returns, so the two strings can be compared directly.
    std::string out(plaintext.size() + 16, '\0');
    auto* out_bytes = reinterpret_cast<unsigned char*>(out.data());
    EVP_EncryptUpdate(context.get(), out_bytes, &length, reinterpret_cast<const unsigned char*>(plaintext.data()),
                      static_cast<int>(plaintext.size()));
    // For this stream cipher the final call adds no bytes but completes the tag, which the next
    // line copies in after the ciphertext.
    EVP_EncryptFinal_ex(context.get(), out_bytes + length, &length);
    EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_GET_TAG, 16, out_bytes + plaintext.size());
    return out;
}

TEST(CipherState, NonceIsFourZeroBytesThenLittleEndianCounter) {
    CipherState cipher{Secret(kKey)};
    const std::string ad = "header";
    const std::string plaintext = "Ladies and Gentlemen of the class of '99";
    // Bytes 0–3 are zero and bytes 4–11 hold the counter in little-endian order. For example,
    // counter 1 puts 01 in byte 4, as the second nonce shows.
    const char* const nonces[] = {"000000000000000000000000", "000000000100000000000000", "000000000200000000000000"};
    for (const char* nonce : nonces) {
        const auto sealed = cipher.encrypt_with_ad(ad, plaintext);
        ASSERT_TRUE(sealed) << nonce;
        EXPECT_EQ(hex(*sealed), hex(openssl_seal(kKey, unhex(nonce), ad, plaintext))) << nonce;
    }
    // Three successful seals leave the counter at 3.
    EXPECT_EQ(cipher.nonce(), 3u);
}

TEST(CipherState, EmptyPlaintextIsJustTheTagAndAdvances) {
    CipherState sender{Secret(kKey)};
    CipherState receiver{Secret(kKey)};
    const auto sealed = sender.encrypt_with_ad("", "");
    ASSERT_TRUE(sealed);
    // Sealing empty plaintext yields only the 16-byte tag, and the counter still moves to 1.
    EXPECT_EQ(sealed->size(), CipherState::kTagBytes);
    EXPECT_EQ(sender.nonce(), 1u);

    // A 15-byte input is shorter than a tag and is refused without consuming a nonce, so the full
    // tag still opens under nonce 0.
    EXPECT_FALSE(receiver.decrypt_with_ad("", sealed->substr(0, 15)));
    const auto opened = receiver.decrypt_with_ad("", *sealed);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->empty());
    EXPECT_EQ(receiver.nonce(), 1u);
}

TEST(CipherState, FailedOpenKeepsTheCounterSoTheRightMessageStillOpens) {
    CipherState sender{Secret(kKey)};
    CipherState receiver{Secret(kKey)};
    const auto sealed = sender.encrypt_with_ad("ad", "payload");
    ASSERT_TRUE(sealed);

    std::string flipped = *sealed;
    flipped[0] ^= 1;
    // A flipped ciphertext byte and a different associated data both fail without moving the
    // counter. This keeps the receiver in step with the sender after junk arrives.
    EXPECT_FALSE(receiver.decrypt_with_ad("ad", flipped));
    EXPECT_FALSE(receiver.decrypt_with_ad("other ad", *sealed));
    EXPECT_EQ(receiver.nonce(), 0u);

    const auto opened = receiver.decrypt_with_ad("ad", *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->view(), "payload");
    // The same ciphertext again is a replay under the next nonce.
    EXPECT_FALSE(receiver.decrypt_with_ad("ad", *sealed));
}

TEST(CipherState, WithoutKeyPassesDataThrough) {
    CipherState cipher;
    EXPECT_FALSE(cipher.has_key());
    // With no key, encrypt returns the input unchanged. Decrypt accepts even input shorter than a
    // tag, and the counter stays at 0.
    EXPECT_EQ(cipher.encrypt_with_ad("ad", "plain"), "plain");
    const auto opened = cipher.decrypt_with_ad("ad", "short");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->view(), "short");
    EXPECT_EQ(cipher.nonce(), 0u);
}

TEST(CipherState, SetKeyRestartsTheCounter) {
    CipherState cipher{Secret(kKey)};
    ASSERT_TRUE(cipher.encrypt_with_ad("", "x"));
    Secret other(std::string(32, '\x07'));
    // set_key takes the Secret by move, emptying the caller's copy, and restarts the counter at 0.
    cipher.set_key(std::move(other));
    EXPECT_TRUE(other.empty());
    EXPECT_EQ(cipher.nonce(), 0u);
    EXPECT_EQ(cipher.key().view(), std::string(32, '\x07'));
}

// Expected values computed with Python's hmac module over hashlib.blake2b.
TEST(HmacBlake2b, MatchesTheStandardConstructionForEveryKeyLength) {
    struct Case {
        const char* name;
        std::string key;
        const char* expected;
    };
    // Key lengths 128 and 129 straddle the 128-byte BLAKE2b block. A key longer than the block
    // must be hashed first, while one exactly as long is used as it stands.
    std::string key129(129, '\0');
    std::string key128(128, '\0');
    // Key bytes run 0, 1, 2 and upward, so each position differs.
    for (int i = 0; i < 129; ++i) {
        key129[static_cast<std::size_t>(i)] = static_cast<char>(i);
    }
    for (int i = 0; i < 128; ++i) {
        key128[static_cast<std::size_t>(i)] = static_cast<char>(i);
    }
    const Case cases[] = {
        {"129-byte key is hashed first", key129,
         "9baac2a7f009fc3aa203fc51d85663e9d49c3dd9877c89bf3402d6bb686f071c671d24d9d739b9e69f9300de474294cae384e28654440"
         "b7"
         "b42ae4c3ca00dd1b2"},
        {"128-byte key fills the block", key128,
         "ea9a12f9431be8f553f2fd7abd1dadeda9b6786b7eb04bbf2c554e975c23a56131169f524deb1cb18d89bf9493c41a1fe808a07fb85da"
         "a"
         "5d3970a5bc914b3dd5"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex(tamrel_lan::hmac_blake2b(c.key, "data").view()), c.expected) << c.name;
    }
    // The empty key with the empty message covers the zero-length path.
    EXPECT_EQ(hex(tamrel_lan::hmac_blake2b("", "").view()),
              "198cd2006f66ff83fbbd913f78aca2251caf4f19fe9475aade8cf2091b99a68466775177424f58286886cbae8229644cec747237"
              "d4b721735485e17372fdf59c");

    // An unkeyed 64-byte BLAKE2b of the long key, made by libsodium. HMAC keyed with this digest
    // must equal HMAC keyed with the long key itself, which is the hashing step the first case
    // relies on.
    std::string digest(64, '\0');
    crypto_generichash_blake2b(reinterpret_cast<unsigned char*>(digest.data()), 64,
                               reinterpret_cast<const unsigned char*>(key129.data()), key129.size(), nullptr, 0);
    EXPECT_EQ(tamrel_lan::hmac_blake2b(key129, "data").view(), tamrel_lan::hmac_blake2b(digest, "data").view());
}

// The number of outputs is asked for explicitly. Each output is a Secret, and the first two must
// not change when a third is requested, because later outputs chain from earlier ones.
TEST(Hkdf, ThreeOutputsExtendTwo) {
    const std::string chaining_key(64, '\x11');
    const auto two = tamrel_lan::hkdf(chaining_key, "input key material", 2);
    const auto three = tamrel_lan::hkdf(chaining_key, "input key material", 3);
    ASSERT_EQ(two.size(), 2u);
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(
        hex(three[0].view()),
        "d37c45e745c0b1d31ce366df4bac880fb814fb4e812342da6c393f62d77aea98a5a4831795984a5130892573c355b1ab4f2e207b9e"
        "87a82ab1e4bd0f341a7aaa");
    EXPECT_EQ(
        hex(three[1].view()),
        "69f030079662bd3c42b0950a19f7614dce69e78f3bb625289772e631b0e5b25a7bdd3bcd43d9f9c93749717959e374c4f53cb8c1f7"
        "0066fb064f86d0f3b060d6");
    EXPECT_EQ(
        hex(three[2].view()),
        "5cd17b3d498f3fbb9522b5d74c92495c2db65d9adfd72ac08f6b6916f9663f2e95786c61604e0d848bb733fc3f918aea15c26ece16"
        "e998a0da4db8122f91ed75");
    EXPECT_EQ(two[0].view(), three[0].view());
    EXPECT_EQ(two[1].view(), three[1].view());
}

TEST(Secret, MovingLeavesTheSourceEmptyAndTruncateKeepsThePrefix) {
    // Both sizes go through move construction and move assignment. The assignment target already
    // holds 100 bytes, which are replaced.
    for (std::size_t size : {std::size_t{8}, std::size_t{64}}) {
        Secret source(std::string(size, 'k'));
        Secret destination(std::move(source));
        EXPECT_TRUE(source.empty());
        EXPECT_EQ(destination.view(), std::string(size, 'k'));

        Secret assigned(std::string(100, 'x'));
        assigned = std::move(destination);
        EXPECT_TRUE(destination.empty());
        EXPECT_EQ(assigned.view(), std::string(size, 'k'));
        // truncate keeps the first four bytes, and equals compares exact content, so a one-byte
        // difference is unequal.
        assigned.truncate(4);
        EXPECT_EQ(assigned.view(), "kkkk");
        EXPECT_TRUE(assigned.equals("kkkk"));
        EXPECT_FALSE(assigned.equals("kkkj"));
    }
}

}  // namespace
