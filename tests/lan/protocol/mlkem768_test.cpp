/*
 * Checks the ML-KEM-768 functions against known-answer vectors loaded from a JSON file, then
 * through a random round trip and a long accumulated run. Strings sized by the C API's constants
 * serve as byte buffers and reach the functions through the bytes helpers. Key generation and
 * encapsulation each have a seeded or deterministic form, and that is what lets their outputs be
 * compared with fixed answers. Decapsulation of a changed ciphertext is checked against the
 * implicit-rejection key computed directly with SHAKE-256.
 */
#include "lan/protocol/keccak.hpp"
#include "lan/protocol/mlkem768.hpp"

#include "vectors.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

using tamrel_lan_test::hex;
using tamrel_lan_test::unhex;

namespace {

constexpr std::size_t kPublicKeyBytes = crypto_kem_mlkem768_PUBLICKEYBYTES;
constexpr std::size_t kSecretKeyBytes = crypto_kem_mlkem768_SECRETKEYBYTES;
constexpr std::size_t kCiphertextBytes = crypto_kem_mlkem768_CIPHERTEXTBYTES;
constexpr std::size_t kSharedSecretBytes = crypto_kem_mlkem768_BYTES;

// The vector file is parsed once, on first use, and then shared by every test through the
// function-local static.
const nlohmann::json& vectors() {
    static const nlohmann::json data = tamrel_lan_test::load_vectors("mlkem768_vectors.json");
    return data;
}

// Views a string's storage as the unsigned bytes the C API takes; the string must already have the
// size the call writes.
auto* bytes(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }
const auto* bytes(const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); }

struct KeyPair {
    // Both buffers are pre-sized to the API's exact lengths, because the functions write into them
    // in place.
    std::string public_key = std::string(kPublicKeyBytes, '\0');
    std::string secret_key = std::string(kSecretKeyBytes, '\0');
};

// Deterministic key generation: the same seed always gives the same pair, which is what the keygen
// vectors compare against.
KeyPair keypair_from_seed(const std::string& seed) {
    KeyPair pair;
    EXPECT_EQ(crypto_kem_mlkem768_seed_keypair(bytes(pair.public_key), bytes(pair.secret_key), bytes(seed)), 0);
    return pair;
}

// Returns the shared-secret buffer even when the call fails. expected_result lets the invalid-key
// test require -1 from the same helper.
std::string decapsulate(const std::string& secret_key, const std::string& ciphertext, int expected_result = 0) {
    std::string shared(kSharedSecretBytes, '\0');
    EXPECT_EQ(crypto_kem_mlkem768_dec(bytes(shared), bytes(ciphertext), bytes(secret_key)), expected_result);
    return shared;
}

TEST(MlKem768, KeyGenerationFromSeedMatchesKnownAnswers) {
    for (const auto& c : vectors()["keygen"]) {
        // Each vector gives a seed and the expected encapsulation and decapsulation keys in hex;
        // source names the case in any failure message.
        const KeyPair pair = keypair_from_seed(unhex(c["seed"].get<std::string>()));
        EXPECT_EQ(hex(pair.public_key), c["ek"]) << c["source"];
        EXPECT_EQ(hex(pair.secret_key), c["dk"]) << c["source"];
    }
}

TEST(MlKem768, EncapsulationFromMessageMatchesKnownAnswers) {
    for (const auto& c : vectors()["encaps"]) {
        const std::string public_key = unhex(c["ek"].get<std::string>());
        const std::string message = unhex(c["m"].get<std::string>());
        std::string ciphertext(kCiphertextBytes, '\0');
        std::string shared(kSharedSecretBytes, '\0');
        // Uses the deterministic form with the vector's message m, so the ciphertext and the key
        // both have fixed expected values.
        ASSERT_EQ(
            crypto_kem_mlkem768_enc_deterministic(bytes(ciphertext), bytes(shared), bytes(public_key), bytes(message)),
            0)
            << c["source"];
        EXPECT_EQ(hex(ciphertext), c["c"]) << c["source"];
        EXPECT_EQ(hex(shared), c["k"]) << c["source"];
    }
}

TEST(MlKem768, EncapsulationRefusesKeysThatFailTheModulusCheck) {
    for (const auto& c : vectors()["encaps_invalid"]) {
        const std::string public_key = unhex(c["ek"].get<std::string>());
        std::string ciphertext(kCiphertextBytes, '\0');
        std::string shared(kSharedSecretBytes, '\0');
        // A public key that fails the check must make encapsulation return -1.
        EXPECT_EQ(crypto_kem_mlkem768_enc(bytes(ciphertext), bytes(shared), bytes(public_key)), -1) << c["source"];
    }
}

// Valid and modified ciphertexts: a modified one yields the implicit-rejection key.
TEST(MlKem768, DecapsulationMatchesKnownAnswersIncludingImplicitRejection) {
    for (const auto& c : vectors()["decaps"]) {
        std::string secret_key;
        // Some vectors carry the decapsulation key itself; the others give a seed, and the key is
        // rebuilt from it after its public half is checked against ek.
        if (c.contains("dk")) {
            secret_key = unhex(c["dk"].get<std::string>());
        } else {
            const KeyPair pair = keypair_from_seed(unhex(c["seed"].get<std::string>()));
            EXPECT_EQ(hex(pair.public_key), c["ek"]) << c["source"];
            secret_key = pair.secret_key;
        }
        EXPECT_EQ(hex(decapsulate(secret_key, unhex(c["c"].get<std::string>()))), c["k"]) << c["source"];
    }
}

TEST(MlKem768, DecapsulationRefusesAKeyWhoseHashFieldDoesNotMatch) {
    for (const auto& c : vectors()["decaps_invalid"]) {
        // Only the -1 result is checked inside decapsulate; the returned buffer is thrown away.
        decapsulate(unhex(c["dk"].get<std::string>()), unhex(c["c"].get<std::string>()), -1);
    }
}

TEST(MlKem768, RandomRoundTripAndChangedCiphertextByte) {
    KeyPair pair;
    // Random key generation and encapsulation, so only agreement between the two sides can be
    // checked here.
    ASSERT_EQ(crypto_kem_mlkem768_keypair(bytes(pair.public_key), bytes(pair.secret_key)), 0);
    std::string ciphertext(kCiphertextBytes, '\0');
    std::string shared(kSharedSecretBytes, '\0');
    ASSERT_EQ(crypto_kem_mlkem768_enc(bytes(ciphertext), bytes(shared), bytes(pair.public_key)), 0);
    EXPECT_EQ(decapsulate(pair.secret_key, ciphertext), shared);

    // Each changed byte, in u and in v, yields J(z || c') instead.
    for (std::size_t position : {std::size_t{0}, std::size_t{959}, kCiphertextBytes - 1}) {
        // Flips the lowest bit of one byte at a time. The first and the last byte of the
        // ciphertext are two of the three positions tried.
        std::string changed = ciphertext;
        changed[position] ^= 0x01;
        std::string expected(kSharedSecretBytes, '\0');
        tamrel_lan::keccak::Shake256 j;
        // The final 32 bytes of the secret key (z in the comment above) are absorbed first, then
        // the changed ciphertext; the squeezed bytes are the key decapsulation must return.
        j.absorb(std::string_view(pair.secret_key).substr(kSecretKeyBytes - 32));
        j.absorb(changed);
        j.squeeze(reinterpret_cast<std::uint8_t*>(expected.data()), expected.size());
        EXPECT_EQ(hex(decapsulate(pair.secret_key, changed)), hex(expected)) << position;
    }
}

// The accumulated test of C2SP/CCTV, final FIPS 203 key generation G(d || k):
// 10 000 key pairs, encapsulations and decapsulations (valid and random
// ciphertexts) from one SHAKE-128 stream, all hashed into another.
TEST(MlKem768, AccumulatedTenThousandIterations) {
    tamrel_lan::keccak::Shake128 random_stream;
    tamrel_lan::keccak::Shake128 accumulator;
    std::array<std::uint8_t, 64> seed;
    std::array<std::uint8_t, 32> message;
    std::string random_ciphertext(kCiphertextBytes, '\0');
    std::string ciphertext(kCiphertextBytes, '\0');
    std::string shared(kSharedSecretBytes, '\0');
    KeyPair pair;
    bool all_agree = true;
    for (int iteration = 0; iteration < 10000; ++iteration) {
        // The seed, the message and the random ciphertext are squeezed in this order on every
        // iteration. Changing the order or the sizes changes every later value and the final
        // digest.
        random_stream.squeeze(seed.data(), seed.size());
        random_stream.squeeze(message.data(), message.size());
        random_stream.squeeze(bytes(random_ciphertext), kCiphertextBytes);
        // Checks the start of the stream once, so a wrong stream setup fails here and not only at
        // the digest.
        if (iteration == 0) {
            EXPECT_EQ(hex(std::string_view(reinterpret_cast<const char*>(seed.data()), 16)),
                      "7f9c2ba4e88f827d616045507605853e");
        }
        // Return codes are ignored inside the loop; the digest and the all_agree flag carry the
        // result.
        crypto_kem_mlkem768_seed_keypair(bytes(pair.public_key), bytes(pair.secret_key), seed.data());
        // Every output is absorbed in a fixed order (public key, secret key, ciphertext, shared
        // key, rejection key), and the single digest at the end stands for all 10 000 iterations.
        accumulator.absorb(pair.public_key);
        accumulator.absorb(pair.secret_key);
        crypto_kem_mlkem768_enc_deterministic(bytes(ciphertext), bytes(shared), bytes(pair.public_key), message.data());
        accumulator.absorb(ciphertext);
        accumulator.absorb(shared);
        std::string decapsulated(kSharedSecretBytes, '\0');
        crypto_kem_mlkem768_dec(bytes(decapsulated), bytes(ciphertext), bytes(pair.secret_key));
        // Agreement is folded into one flag, so a mismatch gives one failure instead of thousands.
        all_agree = all_agree && decapsulated == shared;
        // Decapsulating the random ciphertext reuses the same buffer; its result goes only into
        // the accumulator.
        crypto_kem_mlkem768_dec(bytes(decapsulated), bytes(random_ciphertext), bytes(pair.secret_key));
        accumulator.absorb(decapsulated);
    }
    EXPECT_TRUE(all_agree);
    std::string digest(32, '\0');
    // 32 bytes are squeezed from the accumulator and compared with the fixed expected digest.
    accumulator.squeeze(reinterpret_cast<std::uint8_t*>(digest.data()), digest.size());
    EXPECT_EQ(hex(digest), "f959d18d3d1180121433bf0e05f11e7908cf9d03edc150b2b07cb90bef5bc1c1");
}

}  // namespace
