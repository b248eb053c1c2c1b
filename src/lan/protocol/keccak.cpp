#include "lan/protocol/keccak.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace tamrel_lan::keccak {
namespace {

constexpr std::uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

constexpr std::uint64_t rotate_left(std::uint64_t value, unsigned shift) {
    return shift == 0 ? value : (value << shift) | (value >> (64 - shift));
}

// Lanes are stored little-endian (x86-64), so the byte view of the state is
// the FIPS 202 byte order.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the sponge reads the state as bytes");

std::uint8_t* state_bytes(std::array<std::uint64_t, kStateLanes>& state) {
    return reinterpret_cast<std::uint8_t*>(state.data());
}

}  // namespace

void permute(std::array<std::uint64_t, kStateLanes>& state) noexcept {
    // Plain lane names, a[x + 5y], keep the whole state in registers.
    std::uint64_t a00 = state[0], a01 = state[1], a02 = state[2], a03 = state[3], a04 = state[4];
    std::uint64_t a05 = state[5], a06 = state[6], a07 = state[7], a08 = state[8], a09 = state[9];
    std::uint64_t a10 = state[10], a11 = state[11], a12 = state[12], a13 = state[13], a14 = state[14];
    std::uint64_t a15 = state[15], a16 = state[16], a17 = state[17], a18 = state[18], a19 = state[19];
    std::uint64_t a20 = state[20], a21 = state[21], a22 = state[22], a23 = state[23], a24 = state[24];

    for (int round = 0; round < 24; ++round) {
        // theta
        const std::uint64_t c0 = a00 ^ a05 ^ a10 ^ a15 ^ a20;
        const std::uint64_t c1 = a01 ^ a06 ^ a11 ^ a16 ^ a21;
        const std::uint64_t c2 = a02 ^ a07 ^ a12 ^ a17 ^ a22;
        const std::uint64_t c3 = a03 ^ a08 ^ a13 ^ a18 ^ a23;
        const std::uint64_t c4 = a04 ^ a09 ^ a14 ^ a19 ^ a24;
        const std::uint64_t d0 = c4 ^ rotate_left(c1, 1);
        const std::uint64_t d1 = c0 ^ rotate_left(c2, 1);
        const std::uint64_t d2 = c1 ^ rotate_left(c3, 1);
        const std::uint64_t d3 = c2 ^ rotate_left(c4, 1);
        const std::uint64_t d4 = c3 ^ rotate_left(c0, 1);

        // rho and pi: b[y, 2x + 3y] = rot(a[x, y] ^ d[x], r[x, y])
        const std::uint64_t b00 = a00 ^ d0;
        const std::uint64_t b10 = rotate_left(a01 ^ d1, 1);
        const std::uint64_t b20 = rotate_left(a02 ^ d2, 62);
        const std::uint64_t b05 = rotate_left(a03 ^ d3, 28);
        const std::uint64_t b15 = rotate_left(a04 ^ d4, 27);
        const std::uint64_t b16 = rotate_left(a05 ^ d0, 36);
        const std::uint64_t b01 = rotate_left(a06 ^ d1, 44);
        const std::uint64_t b11 = rotate_left(a07 ^ d2, 6);
        const std::uint64_t b21 = rotate_left(a08 ^ d3, 55);
        const std::uint64_t b06 = rotate_left(a09 ^ d4, 20);
        const std::uint64_t b07 = rotate_left(a10 ^ d0, 3);
        const std::uint64_t b17 = rotate_left(a11 ^ d1, 10);
        const std::uint64_t b02 = rotate_left(a12 ^ d2, 43);
        const std::uint64_t b12 = rotate_left(a13 ^ d3, 25);
        const std::uint64_t b22 = rotate_left(a14 ^ d4, 39);
        const std::uint64_t b23 = rotate_left(a15 ^ d0, 41);
        const std::uint64_t b08 = rotate_left(a16 ^ d1, 45);
        const std::uint64_t b18 = rotate_left(a17 ^ d2, 15);
        const std::uint64_t b03 = rotate_left(a18 ^ d3, 21);
        const std::uint64_t b13 = rotate_left(a19 ^ d4, 8);
        const std::uint64_t b14 = rotate_left(a20 ^ d0, 18);
        const std::uint64_t b24 = rotate_left(a21 ^ d1, 2);
        const std::uint64_t b09 = rotate_left(a22 ^ d2, 61);
        const std::uint64_t b19 = rotate_left(a23 ^ d3, 56);
        const std::uint64_t b04 = rotate_left(a24 ^ d4, 14);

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

    state = {a00, a01, a02, a03, a04, a05, a06, a07, a08, a09, a10, a11, a12,
             a13, a14, a15, a16, a17, a18, a19, a20, a21, a22, a23, a24};
}

template <std::size_t Rate, std::uint8_t Domain>
Sponge<Rate, Domain>::~Sponge() {
    sodium_memzero(state_.data(), sizeof state_);
}

template <std::size_t Rate, std::uint8_t Domain>
void Sponge<Rate, Domain>::absorb(const std::uint8_t* data, std::size_t size) noexcept {
    std::uint8_t* bytes = state_bytes(state_);
    while (size > 0) {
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
        if (position_ == Rate) {
            permute(state_);
            position_ = 0;
        }
    }
}

template <std::size_t Rate, std::uint8_t Domain>
void Sponge<Rate, Domain>::finish_absorbing() noexcept {
    std::uint8_t* bytes = state_bytes(state_);
    bytes[position_] ^= Domain;
    bytes[Rate - 1] ^= 0x80;
    permute(state_);
    position_ = 0;
    squeezing_ = true;
}

template <std::size_t Rate, std::uint8_t Domain>
void Sponge<Rate, Domain>::squeeze(std::uint8_t* out, std::size_t size) noexcept {
    if (!squeezing_) {
        finish_absorbing();
    }
    const std::uint8_t* bytes = state_bytes(state_);
    while (size > 0) {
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

template class Sponge<kShake128Rate, 0x1F>;
template class Sponge<kShake256Rate, 0x1F>;

namespace {

template <std::size_t Rate, std::size_t Out>
void digest(std::uint8_t* out, std::string_view a, std::string_view b, std::string_view c) noexcept {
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
