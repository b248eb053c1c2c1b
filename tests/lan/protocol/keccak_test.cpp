/*
 * Cross-checks the Keccak module against OpenSSL's EVP digests over message lengths around each
 * sponge rate. SHA3-256 and SHA3-512 are checked as one-shot hashes. SHAKE128 and SHAKE256 are fed
 * in two pieces and squeezed in uneven pieces. The four-way permutation must equal four single
 * permutations of the same states.
 */
#include "lan/protocol/keccak.hpp"

#include "hex.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

namespace keccak = tamrel_lan::keccak;
using tamrel_lan_test::hex;

namespace {

// Digest or XOF output of OpenSSL's EVP implementation, the reference here.
std::string openssl_digest(const EVP_MD* md, std::string_view message, std::size_t output_size) {
    // unique_ptr frees the context on every return path.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::string out(output_size, '\0');
    EVP_DigestInit_ex(context.get(), md, nullptr);
    EVP_DigestUpdate(context.get(), message.data(), message.size());
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    // XOF digests produce the requested length. Fixed digests write their own length, so
    // output_size must match it: 32 or 64 here.
    if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
        EVP_DigestFinalXOF(context.get(), bytes, output_size);
    } else {
        unsigned int written = 0;
        EVP_DigestFinal_ex(context.get(), bytes, &written);
    }
    return out;
}

std::string pattern(std::size_t size) {
    std::string message(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // Byte i is (i * 7 + 3) mod 256, for example 3, 10, 17, so neighbouring positions differ.
        message[i] = static_cast<char>(i * 7 + 3);
    }
    return message;
}

// Lengths around every rate (72, 136, 168) and a few blocks long.
const std::size_t kLengths[] = {0, 1, 71, 72, 73, 135, 136, 137, 167, 168, 169, 335, 336, 337, 1000};

TEST(Keccak, Sha3MatchesOpenSsl) {
    for (std::size_t length : kLengths) {
        const std::string message = pattern(length);
        // The SHA3-256 input is split into length/3, length/3 and the rest: 333, 333 and 334 for
        // 1000 bytes, or 0, 0 and 1 for a single byte.
        std::string digest256(32, '\0');
        std::string digest512(64, '\0');
        // Split the input across the three pieces the one-shot form takes.
        keccak::sha3_256(reinterpret_cast<std::uint8_t*>(digest256.data()),
                         std::string_view(message).substr(0, length / 3),
                         std::string_view(message).substr(length / 3, length / 3),
                         std::string_view(message).substr(2 * (length / 3)));
        keccak::sha3_512(reinterpret_cast<std::uint8_t*>(digest512.data()), message);
        EXPECT_EQ(hex(digest256), hex(openssl_digest(EVP_sha3_256(), message, 32))) << length;
        EXPECT_EQ(hex(digest512), hex(openssl_digest(EVP_sha3_512(), message, 64))) << length;
    }
}

template <typename Shake>
void expect_shake_matches(const EVP_MD* md, const char* name) {
    // Uneven squeeze pieces that cross block boundaries in different places.
    const std::size_t pieces[] = {1, 31, 167, 168, 169, 3, 500};
    // The pieces sum to 1039, the length asked of the one-shot reference. Their running ends (1,
    // 32, 199, 367, 536, 539, 1039) fall at different places within the 168- and 136-byte blocks.
    std::size_t total = 0;
    for (std::size_t piece : pieces) {
        total += piece;
    }
    for (std::size_t length : kLengths) {
        const std::string message = pattern(length);
        // A fresh sponge for each length. Absorbing length/2 bytes and then the rest must give the
        // same output as one-shot hashing.
        Shake shake;
        // Absorb in two pieces too.
        shake.absorb(std::string_view(message).substr(0, length / 2));
        shake.absorb(std::string_view(message).substr(length / 2));
        std::string output;
        for (std::size_t piece : pieces) {
            std::string part(piece, '\0');
            shake.squeeze(reinterpret_cast<std::uint8_t*>(part.data()), piece);
            output += part;
        }
        EXPECT_EQ(hex(output), hex(openssl_digest(md, message, total))) << name << " length " << length;
    }
}

TEST(Keccak, ShakeSqueezedInPiecesMatchesOpenSslOneShot) {
    expect_shake_matches<keccak::Shake128>(EVP_shake128(), "SHAKE128");
    expect_shake_matches<keccak::Shake256>(EVP_shake256(), "SHAKE256");
}

}  // namespace

namespace {

TEST(Keccak, FourWayPermutationEqualsFourSingleOnes) {
    std::array<std::array<std::uint64_t, keccak::kStateLanes>, 4> together{};
    for (std::size_t k = 0; k < 4; ++k) {
        for (std::size_t lane = 0; lane < keccak::kStateLanes; ++lane) {
            // Every lane of every state gets a different multiple of one constant, so the four
            // states differ and any mix-up between them would show.
            together[k][lane] = 0x9E3779B97F4A7C15ULL * (k * 31 + lane + 1);
        }
    }
    // A copy taken before permuting serves as the single-state reference.
    auto separately = together;
    keccak::permute_four(together.data());
    for (auto& state : separately) {
        keccak::permute(state);
    }
    EXPECT_EQ(together, separately);
}

}  // namespace
