/*
 * Implements the Keccak-f[1600] permutation once, generically over a lane type, and runs it on a
 * single state or, through GCC vector lanes, on four states together. The Sponge template builds
 * on permute: absorb XORs input into the first Rate bytes, finish_absorbing pads with the domain
 * byte, and squeeze copies output out, permuting whenever a block is used up. position_ and
 * squeezing_ carry the sponge between calls, so every absorb must come before the first squeeze.
 * The SHA3 helpers run a fresh 0x06 sponge over up to three concatenated inputs.
 */
#include "lan/protocol/keccak.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace tamrel_lan::keccak {
namespace {

// Used at the iota step, one per round in order, and XORed into lane 0 only.
constexpr std::uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL, 0x000000000000808bULL,
    0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL, 0x000000000000008aULL, 0x0000000000000088ULL,
    0x0000000080008009ULL, 0x000000008000000aULL, 0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL,
    0x8000000000008003ULL, 0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Lanes are stored little-endian (x86-64), so the byte view of the state is
// the FIPS 202 byte order.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the sponge reads the state as bytes");

// All byte-wise access to the sponge goes through this view; with the assertion above, byte i of
// the view is byte i of the FIPS 202 state.
std::uint8_t* state_bytes(std::array<std::uint64_t, kStateLanes>& state) {
    return reinterpret_cast<std::uint8_t*>(state.data());
}

// A macro rather than a function: a function taking or returning a vector
// lane would change its calling convention with the target ISA.
#define KECCAK_ROTATE_LEFT(value, shift) (((value) << (shift)) | ((value) >> (64 - (shift))))

// The 24 rounds on 25 lanes, a[x + 5y]: scalar lanes for one state, vector
// lanes for several independent states at once. Plain lane names keep the
// whole state in registers.
template <typename Lane>
[[gnu::always_inline]] inline void permute_lanes(Lane* state) {
    // Loading the lanes into locals lets all 24 rounds run without touching memory; the state is
    // written back only once, at the end.
    Lane a00 = state[0], a01 = state[1], a02 = state[2], a03 = state[3], a04 = state[4];
    Lane a05 = state[5], a06 = state[6], a07 = state[7], a08 = state[8], a09 = state[9];
    Lane a10 = state[10], a11 = state[11], a12 = state[12], a13 = state[13], a14 = state[14];
    Lane a15 = state[15], a16 = state[16], a17 = state[17], a18 = state[18], a19 = state[19];
    Lane a20 = state[20], a21 = state[21], a22 = state[22], a23 = state[23], a24 = state[24];

    for (int round = 0; round < 24; ++round) {
        // theta
        const Lane c0 = a00 ^ a05 ^ a10 ^ a15 ^ a20;
        const Lane c1 = a01 ^ a06 ^ a11 ^ a16 ^ a21;
        const Lane c2 = a02 ^ a07 ^ a12 ^ a17 ^ a22;
        const Lane c3 = a03 ^ a08 ^ a13 ^ a18 ^ a23;
        const Lane c4 = a04 ^ a09 ^ a14 ^ a19 ^ a24;
        // dN combines the parities of the two neighbouring columns, one of them rotated by one
        // bit, and is XORed into every lane of column N below.
        const Lane d0 = c4 ^ KECCAK_ROTATE_LEFT(c1, 1);
        const Lane d1 = c0 ^ KECCAK_ROTATE_LEFT(c2, 1);
        const Lane d2 = c1 ^ KECCAK_ROTATE_LEFT(c3, 1);
        const Lane d3 = c2 ^ KECCAK_ROTATE_LEFT(c4, 1);
        const Lane d4 = c3 ^ KECCAK_ROTATE_LEFT(c0, 1);

        // rho and pi: b[y, 2x + 3y] = rot(a[x, y] ^ d[x], r[x, y])
        const Lane b00 = a00 ^ d0;
        // Each line takes one source lane, applies its rho rotation and stores it under its pi
        // destination, so a b name gives x + 5y of the new position; b00 needs no rotation.
        const Lane b10 = KECCAK_ROTATE_LEFT(a01 ^ d1, 1);
        const Lane b20 = KECCAK_ROTATE_LEFT(a02 ^ d2, 62);
        const Lane b05 = KECCAK_ROTATE_LEFT(a03 ^ d3, 28);
        const Lane b15 = KECCAK_ROTATE_LEFT(a04 ^ d4, 27);
        const Lane b16 = KECCAK_ROTATE_LEFT(a05 ^ d0, 36);
        const Lane b01 = KECCAK_ROTATE_LEFT(a06 ^ d1, 44);
        const Lane b11 = KECCAK_ROTATE_LEFT(a07 ^ d2, 6);
        const Lane b21 = KECCAK_ROTATE_LEFT(a08 ^ d3, 55);
        const Lane b06 = KECCAK_ROTATE_LEFT(a09 ^ d4, 20);
        const Lane b07 = KECCAK_ROTATE_LEFT(a10 ^ d0, 3);
        const Lane b17 = KECCAK_ROTATE_LEFT(a11 ^ d1, 10);
        const Lane b02 = KECCAK_ROTATE_LEFT(a12 ^ d2, 43);
        const Lane b12 = KECCAK_ROTATE_LEFT(a13 ^ d3, 25);
        const Lane b22 = KECCAK_ROTATE_LEFT(a14 ^ d4, 39);
        const Lane b23 = KECCAK_ROTATE_LEFT(a15 ^ d0, 41);
        const Lane b08 = KECCAK_ROTATE_LEFT(a16 ^ d1, 45);
        const Lane b18 = KECCAK_ROTATE_LEFT(a17 ^ d2, 15);
        const Lane b03 = KECCAK_ROTATE_LEFT(a18 ^ d3, 21);
        const Lane b13 = KECCAK_ROTATE_LEFT(a19 ^ d4, 8);
        const Lane b14 = KECCAK_ROTATE_LEFT(a20 ^ d0, 18);
        const Lane b24 = KECCAK_ROTATE_LEFT(a21 ^ d1, 2);
        const Lane b09 = KECCAK_ROTATE_LEFT(a22 ^ d2, 61);
        const Lane b19 = KECCAK_ROTATE_LEFT(a23 ^ d3, 56);
        const Lane b04 = KECCAK_ROTATE_LEFT(a24 ^ d4, 14);

        // chi and iota
        a00 = b00 ^ (~b01 & b02) ^ kRoundConstants[round];
        a01 = b01 ^ (~b02 & b03);
        a02 = b02 ^ (~b03 & b04);
        a03 = b03 ^ (~b04 & b00);
        a04 = b04 ^ (~b00 & b01);
        a05 = b05 ^ (~b06 & b07);
        a06 = b06 ^ (~b07 & b08);
        a07 = b07 ^ (~b08 & b09);
        a08 = b08 ^ (~b09 & b05);
        a09 = b09 ^ (~b05 & b06);
        a10 = b10 ^ (~b11 & b12);
        a11 = b11 ^ (~b12 & b13);
        a12 = b12 ^ (~b13 & b14);
        a13 = b13 ^ (~b14 & b10);
        a14 = b14 ^ (~b10 & b11);
        a15 = b15 ^ (~b16 & b17);
        a16 = b16 ^ (~b17 & b18);
        a17 = b17 ^ (~b18 & b19);
        a18 = b18 ^ (~b19 & b15);
        a19 = b19 ^ (~b15 & b16);
        a20 = b20 ^ (~b21 & b22);
        a21 = b21 ^ (~b22 & b23);
        a22 = b22 ^ (~b23 & b24);
        a23 = b23 ^ (~b24 & b20);
        a24 = b24 ^ (~b20 & b21);
    }

    const Lane result[kStateLanes] = {a00, a01, a02, a03, a04, a05, a06, a07, a08, a09, a10, a11, a12,
                                      a13, a14, a15, a16, a17, a18, a19, a20, a21, a22, a23, a24};
    for (std::size_t lane = 0; lane < kStateLanes; ++lane) {
        state[lane] = result[lane];
    }
}

#undef KECCAK_ROTATE_LEFT

using FourLanes = std::uint64_t __attribute__((vector_size(32)));

// Transposes four states so vector lane i holds lane i of states 0 to 3 in elements 0 to 3,
// permutes them together, then scatters element k back to state k; the results match four calls to
// permute.
[[gnu::target("avx2")]] void permute_four_avx2(std::array<std::uint64_t, kStateLanes>* states) noexcept {
    FourLanes lanes[kStateLanes];
    for (std::size_t lane = 0; lane < kStateLanes; ++lane) {
        lanes[lane] = FourLanes{states[0][lane], states[1][lane], states[2][lane], states[3][lane]};
    }
    permute_lanes(lanes);
    for (std::size_t lane = 0; lane < kStateLanes; ++lane) {
        for (std::size_t k = 0; k < 4; ++k) {
            states[k][lane] = lanes[lane][k];
        }
    }
}

}  // namespace

void permute(std::array<std::uint64_t, kStateLanes>& state) noexcept { permute_lanes(state.data()); }

void permute_four(std::array<std::uint64_t, kStateLanes>* states) noexcept {
    // The CPU check runs at the first call only; later calls reuse the cached flag.
    static const bool has_avx2 = __builtin_cpu_supports("avx2");
    if (has_avx2) {
        permute_four_avx2(states);
        return;
    }
    // Without AVX2 the same generic permutation runs on each state in turn, so the output does not
    // depend on the path taken.
    for (std::size_t k = 0; k < 4; ++k) {
        permute(states[k]);
    }
}

template <std::size_t Rate, std::uint8_t Domain>
Sponge<Rate, Domain>::~Sponge() {
    // The state can hold absorbed input and output, so it is cleared before the object's memory is
    // released.
    sodium_memzero(state_.data(), sizeof state_);
}

template <std::size_t Rate, std::uint8_t Domain>
void Sponge<Rate, Domain>::absorb(const std::uint8_t* data, std::size_t size) noexcept {
    std::uint8_t* bytes = state_bytes(state_);
    while (size > 0) {
        // Fast path for a whole block at a block boundary, XORed in eight bytes at a time. Example
        // with Rate 136: absorbing 200 bytes from position 0 takes 136 bytes here, then 64 through
        // the byte loop, leaving position_ at 64.
        if (position_ == 0 && size >= Rate) {
            for (std::size_t lane = 0; lane < Rate / 8; ++lane) {
                std::uint64_t word;
                std::memcpy(&word, data + 8 * lane, 8);
                state_[lane] ^= word;
            }
            permute(state_);
            data += Rate;
            size -= Rate;
            continue;
        }
        const std::size_t take = std::min(size, Rate - position_);
        for (std::size_t i = 0; i < take; ++i) {
            bytes[position_ + i] ^= data[i];
        }
        position_ += take;
        data += take;
        size -= take;
        // Permuting as soon as a block fills keeps position_ below Rate after every absorb, which
        // the padding step relies on.
        if (position_ == Rate) {
            permute(state_);
            position_ = 0;
        }
    }
}

template <std::size_t Rate, std::uint8_t Domain>
void Sponge<Rate, Domain>::finish_absorbing() noexcept {
    std::uint8_t* bytes = state_bytes(state_);
    // The domain byte goes at the first unused position and 0x80 at the block's last byte; when
    // position_ is Rate - 1 both land in the same byte and combine by XOR.
    bytes[position_] ^= Domain;
    bytes[Rate - 1] ^= 0x80;
    permute(state_);
    position_ = 0;
    squeezing_ = true;
}

template <std::size_t Rate, std::uint8_t Domain>
void Sponge<Rate, Domain>::squeeze(std::uint8_t* out, std::size_t size) noexcept {
    // The first squeeze pads and permutes; squeezing_ keeps this from running a second time.
    if (!squeezing_) {
        finish_absorbing();
    }
    const std::uint8_t* bytes = state_bytes(state_);
    while (size > 0) {
        // Permutes lazily, only when more output is asked for: squeezing exactly 168 bytes from a
        // SHAKE128 sponge leaves position_ at 168, and the next call permutes before reading.
        if (position_ == Rate) {
            permute(state_);
            position_ = 0;
        }
        const std::size_t take = std::min(size, Rate - position_);
        std::memcpy(out, bytes + position_, take);
        position_ += take;
        out += take;
        size -= take;
    }
}

// Definitions for the two SHAKE sponges the header declares extern; the 0x06 sponges below are
// instantiated implicitly in this file.
template class Sponge<kShake128Rate, 0x1F>;
template class Sponge<kShake256Rate, 0x1F>;

namespace {

template <std::size_t Rate, std::size_t Out>
void digest(std::uint8_t* out, std::string_view a, std::string_view b, std::string_view c) noexcept {
    // Empty b and c absorb nothing, so the result is the digest of a || b || c however the input
    // is split.
    Sponge<Rate, 0x06> sponge;
    sponge.absorb(a);
    sponge.absorb(b);
    sponge.absorb(c);
    sponge.squeeze(out, Out);
}

}  // namespace

void sha3_256(std::uint8_t out[32], std::string_view a, std::string_view b, std::string_view c) noexcept {
    digest<kSha3_256Rate, 32>(out, a, b, c);
}

void sha3_512(std::uint8_t out[64], std::string_view a, std::string_view b, std::string_view c) noexcept {
    digest<kSha3_512Rate, 64>(out, a, b, c);
}

}  // namespace tamrel_lan::keccak
