// ML-KEM-768, FIPS 203. Polynomials are 256 int16 coefficients mod q = 3329,
// multiplied in the NTT domain with Montgomery arithmetic (R = 2^16).
#include "lan/protocol/mlkem768.hpp"

#ifdef TAMREL_OWN_MLKEM768

#include "lan/protocol/keccak.hpp"
#include "wiped_string.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace {

using tamrel_lan::keccak::Shake256;

constexpr std::size_t kN = 256;
constexpr std::size_t kK = 3;
constexpr std::int16_t kQ = 3329;
constexpr std::int16_t kQInverse = -3327;  // q^-1 mod 2^16
constexpr std::size_t kSymBytes = 32;
constexpr std::size_t kPolyBytes = 384;
constexpr std::size_t kPolyVecBytes = kK * kPolyBytes;                                    // 1152
constexpr std::size_t kPublicKeyBytes = kPolyVecBytes + kSymBytes;                        // 1184
constexpr std::size_t kSecretKeyBytes = kPolyVecBytes + kPublicKeyBytes + 2 * kSymBytes;  // 2400
constexpr std::size_t kCompressedU = 320;                                                 // 256 * 10 / 8
constexpr std::size_t kCompressedV = 128;                                                 // 256 * 4 / 8
constexpr std::size_t kCiphertextBytes = kK * kCompressedU + kCompressedV;                // 1088
// Each noise coefficient uses 2 * eta = 4 bits, so 256 coefficients take 128 bytes of PRF output.
constexpr std::size_t kNoiseBytes = 128;                                                  // 64 * eta, eta = 2

// Ties these sizes to the crypto_kem_mlkem768 constants, so the extern "C" functions below fill
// exactly the buffer lengths that callers allocate from them.
static_assert(kPublicKeyBytes == crypto_kem_mlkem768_PUBLICKEYBYTES);
static_assert(kSecretKeyBytes == crypto_kem_mlkem768_SECRETKEYBYTES);
static_assert(kCiphertextBytes == crypto_kem_mlkem768_CIPHERTEXTBYTES);

// ---- modular arithmetic -------------------------------------------------

// a * R^-1 mod q, for |a| < q * 2^15; result in (-q, q).
constexpr std::int16_t montgomery_reduce(std::int32_t a) {
    // t is the low 16 bits of a * q^-1, so a - t * q has zero low 16 bits and the shift divides
    // exactly by R. Example: a = 65536 gives t = 0 and result 1, which is R * R^-1.
    const auto t = static_cast<std::int16_t>(static_cast<std::int16_t>(a) * kQInverse);
    return static_cast<std::int16_t>((a - static_cast<std::int32_t>(t) * kQ) >> 16);
}

// Montgomery product: the result carries an extra R^-1, which callers cancel by having one factor
// already scaled by R (the zetas, kToMontgomery, kScale).
constexpr std::int16_t multiply(std::int16_t a, std::int16_t b) {
    return montgomery_reduce(static_cast<std::int32_t>(a) * b);
}

// The centred representative of a mod q, in [-(q-1)/2, (q-1)/2].
constexpr std::int16_t barrett_reduce(std::int16_t a) {
    // v = round(2^26 / q) = 20159, and t estimates round(a / q). Example: a = 3329 gives t =
    // (20159 * 3329 + 2^25) >> 26 = 1 and result 0.
    constexpr std::int32_t v = ((1 << 26) + kQ / 2) / kQ;
    const auto t = static_cast<std::int16_t>((v * a + (1 << 25)) >> 26);
    return static_cast<std::int16_t>(a - t * kQ);
}

// Adds q to a negative value, without a branch.
constexpr std::int16_t to_unsigned_representative(std::int16_t a) {
    // a >> 15 is all ones for negative a and zero otherwise, so q is added only to negatives: -5
    // becomes 3324. Inputs must lie in (-q, q) for the result to land in [0, q).
    return static_cast<std::int16_t>(a + ((a >> 15) & kQ));
}

// zetas[i] = 17^bitreverse7(i) * R mod q, centred.
constexpr std::array<std::int16_t, 128> make_zetas() {
    std::array<std::int16_t, 128> zetas{};
    for (std::size_t i = 0; i < 128; ++i) {
        // reversed is i with its 7 bits in reverse order; power is then 17^reversed mod q by
        // repeated multiplication, done at compile time.
        std::size_t reversed = 0;
        for (std::size_t bit = 0; bit < 7; ++bit) {
            reversed |= ((i >> bit) & 1) << (6 - bit);
        }
        std::int64_t power = 1;
        for (std::size_t e = 0; e < reversed; ++e) {
            power = power * 17 % kQ;
        }
        // Scaling by R puts each zeta in Montgomery form, so multiply() by a zeta yields a plain
        // product. Example: i = 0 gives 65536 mod q = 2285, centred to -1044; entry 0 is never
        // read by the transforms.
        std::int64_t value = power * (1 << 16) % kQ;
        if (value > kQ / 2) {
            value -= kQ;
        }
        zetas[i] = static_cast<std::int16_t>(value);
    }
    return zetas;
}

constexpr auto kZetas = make_zetas();

// ---- polynomials --------------------------------------------------------

struct Poly {
    // The range these hold depends on the last step applied: reduce leaves centred values,
    // decode12 leaves 0 to 4095.
    std::array<std::int16_t, kN> coefficients;
};

using PolyVector = std::array<Poly, kK>;

// Forward NTT in place; output in bit-reversed order, |coefficient| < 8q.
void ntt(Poly& p) {
    std::int16_t* r = p.coefficients.data();
    // k walks the zetas in order: the length-128 layer uses entry 1, the next layer entries 2 and
    // 3, and so on to entries 64 to 127 for length 2, seven layers in all.
    std::size_t k = 1;
    for (std::size_t length = 128; length >= 2; length >>= 1) {
        for (std::size_t start = 0; start < kN; start += 2 * length) {
            const std::int16_t zeta = kZetas[k++];
            for (std::size_t j = start; j < start + length; ++j) {
                // Cooley-Tukey butterfly: the pair becomes (r[j] + zeta * r[j+length], r[j] - zeta
                // * r[j+length]); nothing is reduced between layers, so magnitudes may grow by up
                // to q per layer.
                const std::int16_t t = multiply(zeta, r[j + length]);
                r[j + length] = static_cast<std::int16_t>(r[j] - t);
                r[j] = static_cast<std::int16_t>(r[j] + t);
            }
        }
    }
}

// Inverse NTT in place, multiplying by R (undoes the R^-1 of base products).
void inverse_ntt(Poly& p) {
    constexpr std::int16_t kScale = 1441;  // R^2 / 128 mod q
    std::int16_t* r = p.coefficients.data();
    // Runs the layers in reverse order, taking zetas from 127 down to 1, the same entries the
    // forward transform used.
    std::size_t k = 127;
    for (std::size_t length = 2; length <= 128; length <<= 1) {
        for (std::size_t start = 0; start < kN; start += 2 * length) {
            const std::int16_t zeta = kZetas[k--];
            for (std::size_t j = start; j < start + length; ++j) {
                const std::int16_t t = r[j];
                r[j] = static_cast<std::int16_t>(t + r[j + length]);
                // Gentleman-Sande butterfly: the sum stays unreduced, while the difference is
                // multiplied by zeta and so comes back below q.
                r[j + length] = multiply(zeta, static_cast<std::int16_t>(r[j + length] - t));
            }
            if (length == 16) {
                // Sums double each layer from below q: one reduction here keeps
                // all seven layers below 8q, inside int16.
                for (std::size_t j = start; j < start + length; ++j) {
                    r[j] = barrett_reduce(r[j]);
                }
            }
        }
    }
    // A Montgomery product with 1441 divides out the 2^7 that the seven unscaled layers add and
    // leaves the single factor R.
    for (auto& c : p.coefficients) {
        c = multiply(c, kScale);
    }
}

// Brings every coefficient to its centred value; needed before encoding and before a
// multiply_accumulate operand whose bound matters.
void reduce(Poly& p) {
    for (auto& c : p.coefficients) {
        c = barrett_reduce(c);
    }
}

// Coefficient-wise sum with no reduction; callers reduce afterwards.
void add_to(Poly& r, const Poly& a) {
    for (std::size_t i = 0; i < kN; ++i) {
        r.coefficients[i] = static_cast<std::int16_t>(r.coefficients[i] + a.coefficients[i]);
    }
}

// r = sum over v of a[v] * b[v] in the NTT domain, times R^-1, reduced.
// Products accumulate in 32 bits and are reduced once: with |a| < q and
// |b| <= q/2 every sum stays far below the q * 2^15 that Montgomery reduction
// takes.
void multiply_accumulate(Poly& r, const PolyVector& a, const PolyVector& b) {
    std::array<std::int32_t, kN> sum{};
    for (std::size_t v = 0; v < kK; ++v) {
        const std::int16_t* x = a[v].coefficients.data();
        const std::int16_t* y = b[v].coefficients.data();
        for (std::size_t i = 0; i < kN / 4; ++i) {
            // Each group of four coefficients is two degree-1 polynomials, multiplied modulo X^2 -
            // zeta and X^2 + zeta with the last-layer zeta at 64 + i.
            const std::int16_t zeta = kZetas[64 + i];
            for (std::size_t half = 0; half < 2; ++half) {
                const std::size_t j = 4 * i + 2 * half;
                const std::int32_t z = half == 0 ? zeta : -zeta;
                const std::int32_t high = multiply(x[j + 1], y[j + 1]);
                // (x0 + x1 X)(y0 + y1 X) mod X^2 - z is x0 y0 + x1 y1 z + (x0 y1 + x1 y0) X. high
                // already carries R^-1, which cancels the R inside z, so both terms are at the
                // same scale as x0 y0.
                sum[j] += static_cast<std::int32_t>(x[j]) * y[j] + high * z;
                sum[j + 1] += static_cast<std::int32_t>(x[j]) * y[j + 1] + static_cast<std::int32_t>(x[j + 1]) * y[j];
            }
        }
    }
    for (std::size_t i = 0; i < kN; ++i) {
        // One Montgomery reduction covers all three summed products, then barrett_reduce centres
        // the result.
        r.coefficients[i] = barrett_reduce(montgomery_reduce(sum[i]));
    }
}

// ---- sampling -----------------------------------------------------------

// SampleNTT for up to four matrix entries at once: each Keccak state absorbs
// rho || x || y (one padded SHAKE128 block) and is squeezed block by block
// through the four-way permutation; every 168-byte block holds 56 candidate
// pairs. Works on public data only, so its branches are fine.
struct MatrixEntry {
    // A null slot is treated as already full and skipped, though its state is still permuted with
    // the others.
    Poly* poly;  // null for an unused slot
    std::uint8_t x;
    std::uint8_t y;
};

void sample_uniform_four(const std::array<MatrixEntry, 4>& entries, const std::uint8_t rho[kSymBytes]) {
    constexpr std::size_t kRate = tamrel_lan::keccak::kShake128Rate;
    std::array<std::array<std::uint64_t, tamrel_lan::keccak::kStateLanes>, 4> states{};
    std::array<std::size_t, 4> counts{};
    std::size_t unfinished = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        // A zeroed state with this one padded block XORed in equals SHAKE128 having absorbed rho
        // || x || y; the first permute in the loop then yields the first output block.
        auto* bytes = reinterpret_cast<std::uint8_t*>(states[k].data());
        std::memcpy(bytes, rho, kSymBytes);
        bytes[kSymBytes] = entries[k].x;
        bytes[kSymBytes + 1] = entries[k].y;
        bytes[kSymBytes + 2] = 0x1F;  // SHAKE domain and first padding bit
        bytes[kRate - 1] = 0x80;      // last padding bit
        if (entries[k].poly != nullptr) {
            ++unfinished;
        } else {
            counts[k] = kN;
        }
    }
    while (unfinished > 0) {
        tamrel_lan::keccak::permute_four(states.data());
        for (std::size_t k = 0; k < 4; ++k) {
            if (counts[k] == kN) {
                continue;
            }
            const auto* block = reinterpret_cast<const std::uint8_t*>(states[k].data());
            std::int16_t* out = entries[k].poly->coefficients.data();
            std::size_t count = counts[k];
            for (std::size_t position = 0; position < kRate && count < kN; position += 3) {
                // Each 3 bytes give two 12-bit candidates; a candidate is kept only when below q,
                // and the second is dropped once 256 coefficients are filled.
                const auto d1 = static_cast<std::uint16_t>(block[position] | ((block[position + 1] & 0x0F) << 8));
                const auto d2 = static_cast<std::uint16_t>((block[position + 1] >> 4) | (block[position + 2] << 4));
                if (d1 < kQ) {
                    out[count++] = static_cast<std::int16_t>(d1);
                }
                if (d2 < kQ && count < kN) {
                    out[count++] = static_cast<std::int16_t>(d2);
                }
            }
            counts[k] = count;
            if (count == kN) {
                // unfinished counts slots still drawing; the loop ends when every slot holds 256
                // coefficients, however many blocks each needed.
                --unfinished;
            }
        }
    }
}

// The matrix A-hat (transposed when asked): entry [i][j] = SampleNTT(rho || j || i).
using Matrix = std::array<PolyVector, kK>;

enum class Transpose { no, yes };

void generate_matrix(Matrix& a, const std::uint8_t rho[kSymBytes], Transpose transpose) {
    std::array<MatrixEntry, kK * kK> entries;
    for (std::size_t i = 0; i < kK; ++i) {
        for (std::size_t j = 0; j < kK; ++j) {
            const auto row = static_cast<std::uint8_t>(i);
            const auto column = static_cast<std::uint8_t>(j);
            // Transpose::no gives entry [i][j] the bytes x = j, y = i; Transpose::yes swaps them,
            // so a_transposed[i][j] equals a[j][i].
            entries[i * kK + j] =
                transpose == Transpose::yes ? MatrixEntry{&a[i][j], row, column} : MatrixEntry{&a[i][j], column, row};
        }
    }
    // Nine entries go in groups 0-3, 4-7 and 8; the last group's three unused slots stay
    // value-initialised with a null poly.
    for (std::size_t first = 0; first < entries.size(); first += 4) {
        std::array<MatrixEntry, 4> group{};
        for (std::size_t k = 0; k < 4 && first + k < entries.size(); ++k) {
            group[k] = entries[first + k];
        }
        sample_uniform_four(group, rho);
    }
}

// SamplePolyCBD with eta = 2 from PRF(seed, nonce) = SHAKE256(seed || nonce).
void sample_noise(Poly& p, const std::uint8_t seed[kSymBytes], std::uint8_t nonce) {
    std::array<std::uint8_t, kNoiseBytes> buffer;
    {
        // The Shake256 lives in its own block, so its state ends before the buffer is turned into
        // coefficients.
        Shake256 prf;
        prf.absorb(seed, kSymBytes);
        prf.absorb(&nonce, 1);
        prf.squeeze(buffer.data(), buffer.size());
    }
    for (std::size_t i = 0; i < kN / 8; ++i) {
        std::uint32_t t;
        std::memcpy(&t, buffer.data() + 4 * i, 4);
        // d adds each even bit to the odd bit beside it, so every 2-bit field holds a sum in 0..2
        // and a - b lies in [-2, 2]. Example: a nibble 0b0111 gives a = 1 + 1 = 2, b = 1 + 0 = 1
        // and coefficient 1.
        std::uint32_t d = t & 0x55555555U;
        d += (t >> 1) & 0x55555555U;
        for (std::size_t j = 0; j < 8; ++j) {
            const auto a = static_cast<std::int16_t>((d >> (4 * j)) & 3);
            const auto b = static_cast<std::int16_t>((d >> (4 * j + 2)) & 3);
            p.coefficients[8 * i + j] = static_cast<std::int16_t>(a - b);
        }
    }
    // The PRF output determines secret noise, so it is wiped before return.
    sodium_memzero(buffer.data(), buffer.size());
}

// ---- encodings ----------------------------------------------------------

// ByteEncode12 of a reduced polynomial.
void encode12(std::uint8_t out[kPolyBytes], const Poly& p) {
    for (std::size_t i = 0; i < kN / 2; ++i) {
        // Coefficients must be reduced first, since to_unsigned_representative maps only (-q, q)
        // onto [0, q). Two 12-bit values pack into three bytes, t1 starting in the high nibble of
        // the middle byte.
        const auto t0 = static_cast<std::uint16_t>(to_unsigned_representative(p.coefficients[2 * i]));
        const auto t1 = static_cast<std::uint16_t>(to_unsigned_representative(p.coefficients[2 * i + 1]));
        out[3 * i] = static_cast<std::uint8_t>(t0);
        out[3 * i + 1] = static_cast<std::uint8_t>((t0 >> 8) | (t1 << 4));
        out[3 * i + 2] = static_cast<std::uint8_t>(t1 >> 4);
    }
}

// ByteDecode12; values are 12-bit, not yet reduced.
void decode12(Poly& p, const std::uint8_t in[kPolyBytes]) {
    for (std::size_t i = 0; i < kN / 2; ++i) {
        // Values up to 4095 come back as read; decode_vector reduces them and
        // public_key_is_canonical rejects them.
        p.coefficients[2 * i] = static_cast<std::int16_t>(in[3 * i] | ((in[3 * i + 1] & 0x0F) << 8));
        p.coefficients[2 * i + 1] = static_cast<std::int16_t>((in[3 * i + 1] >> 4) | (in[3 * i + 2] << 4));
    }
}

void encode_vector(std::uint8_t out[kPolyVecBytes], const PolyVector& v) {
    for (std::size_t i = 0; i < kK; ++i) {
        encode12(out + i * kPolyBytes, v[i]);
    }
}

// ByteDecode12 followed by the reduction mod q that FIPS 203 applies.
void decode_vector(PolyVector& v, const std::uint8_t in[kPolyVecBytes]) {
    for (std::size_t i = 0; i < kK; ++i) {
        decode12(v[i], in + i * kPolyBytes);
        for (auto& c : v[i].coefficients) {
            // Inputs below 2^12 are under 2q, so one conditional subtraction of q gives the value
            // mod q: 3400 becomes 71, while 100 goes to -3229 and back to 100.
            c = static_cast<std::int16_t>(c - kQ);
            c = to_unsigned_representative(c);
        }
    }
}

// Compress_d then ByteEncode_d for d = 10 (u) and d = 4 (v).
void compress_u(std::uint8_t out[kCompressedU], const Poly& p) {
    for (std::size_t i = 0; i < kN / 4; ++i) {
        std::uint16_t t[4];
        for (std::size_t j = 0; j < 4; ++j) {
            std::uint64_t d = static_cast<std::uint16_t>(to_unsigned_representative(p.coefficients[4 * i + j]));
            // Per Compress_10 this is x * 2^10 / q rounded; the 10-bit mask takes it mod 2^10, so
            // values near q wrap to 0.
            d = (((d << 10) + 1665) * 1290167) >> 32;
            t[j] = static_cast<std::uint16_t>(d & 0x3FF);
        }
        // Four 10-bit values are packed little-endian into five bytes.
        out[5 * i] = static_cast<std::uint8_t>(t[0]);
        out[5 * i + 1] = static_cast<std::uint8_t>((t[0] >> 8) | (t[1] << 2));
        out[5 * i + 2] = static_cast<std::uint8_t>((t[1] >> 6) | (t[2] << 4));
        out[5 * i + 3] = static_cast<std::uint8_t>((t[2] >> 4) | (t[3] << 6));
        out[5 * i + 4] = static_cast<std::uint8_t>(t[3] >> 2);
    }
}

void compress_v(std::uint8_t out[kCompressedV], const Poly& p) {
    for (std::size_t i = 0; i < kN / 2; ++i) {
        std::uint8_t t[2];
        for (std::size_t j = 0; j < 2; ++j) {
            std::uint32_t d = static_cast<std::uint16_t>(to_unsigned_representative(p.coefficients[2 * i + j]));
            d = (((d << 4) + 1665) * 80635) >> 28;
            t[j] = static_cast<std::uint8_t>(d & 0x0F);
        }
        // Two 4-bit values per byte, the first in the low nibble.
        out[i] = static_cast<std::uint8_t>(t[0] | (t[1] << 4));
    }
}

void decompress_u(Poly& p, const std::uint8_t in[kCompressedU]) {
    for (std::size_t i = 0; i < kN / 4; ++i) {
        const std::uint8_t* b = in + 5 * i;
        const std::uint16_t t[4] = {
            static_cast<std::uint16_t>((b[0] | (b[1] << 8)) & 0x3FF),
            static_cast<std::uint16_t>(((b[1] >> 2) | (b[2] << 6)) & 0x3FF),
            static_cast<std::uint16_t>(((b[2] >> 4) | (b[3] << 4)) & 0x3FF),
            static_cast<std::uint16_t>(((b[3] >> 6) | (b[4] << 2)) & 0x3FF),
        };
        for (std::size_t j = 0; j < 4; ++j) {
            // Decompress_10 rounds t * q / 2^10 by adding half of 2^10 before the shift: t = 1023
            // gives 3326.
            p.coefficients[4 * i + j] = static_cast<std::int16_t>((static_cast<std::uint32_t>(t[j]) * kQ + 512) >> 10);
        }
    }
}

void decompress_v(Poly& p, const std::uint8_t in[kCompressedV]) {
    for (std::size_t i = 0; i < kN / 2; ++i) {
        // Decompress_4 works the same way with 2^4: nibble 15 gives (15 * 3329 + 8) >> 4 = 3121.
        p.coefficients[2 * i] = static_cast<std::int16_t>((static_cast<std::uint32_t>(in[i] & 15) * kQ + 8) >> 4);
        p.coefficients[2 * i + 1] = static_cast<std::int16_t>((static_cast<std::uint32_t>(in[i] >> 4) * kQ + 8) >> 4);
    }
}

// Decompress_1(ByteDecode_1(m)): bit b becomes b * (q + 1) / 2, without a branch.
void message_to_poly(Poly& p, const std::uint8_t message[kSymBytes]) {
    for (std::size_t i = 0; i < kN / 8; ++i) {
        for (std::size_t j = 0; j < 8; ++j) {
            // mask is 0 or all ones according to the bit, so the coefficient becomes 0 or 1665
            // with no branch on the secret message.
            const auto mask = static_cast<std::int16_t>(-static_cast<std::int16_t>((message[i] >> j) & 1));
            p.coefficients[8 * i + j] = static_cast<std::int16_t>(mask & ((kQ + 1) / 2));
        }
    }
}

// ByteEncode_1(Compress_1(p)).
void poly_to_message(std::uint8_t message[kSymBytes], const Poly& p) {
    for (std::size_t i = 0; i < kN / 8; ++i) {
        std::uint8_t byte = 0;
        for (std::size_t j = 0; j < 8; ++j) {
            std::uint32_t t = static_cast<std::uint16_t>(to_unsigned_representative(p.coefficients[8 * i + j]));
            // Compress_1: a value near q/2 gives 1 and one near 0 or q gives 0; only the low bit
            // is kept.
            t = (((t << 1) + 1665) * 80635) >> 28;
            byte = static_cast<std::uint8_t>(byte | ((t & 1) << j));
        }
        message[i] = byte;
    }
}

// ---- K-PKE ----------------------------------------------------------------

using tamrelsafe::Wiped;

// (ek, dk_PKE) from d.
void pke_keygen(std::uint8_t public_key[kPublicKeyBytes], std::uint8_t secret_key[kPolyVecBytes],
                const std::uint8_t d[kSymBytes]) {
    Wiped<std::array<std::uint8_t, 2 * kSymBytes>> seeds;  // rho || sigma
    const std::uint8_t k = kK;
    // G(d || k): the appended byte k = 3 separates keys of different parameter sets. rho is
    // public, sigma seeds the secret noise, and both are wiped on return.
    tamrel_lan::keccak::sha3_512(seeds.value.data(), std::string_view(reinterpret_cast<const char*>(d), kSymBytes),
                                 std::string_view(reinterpret_cast<const char*>(&k), 1));
    const std::uint8_t* rho = seeds.value.data();
    const std::uint8_t* sigma = seeds.value.data() + kSymBytes;

    Matrix a;
    generate_matrix(a, rho, Transpose::no);

    Wiped<PolyVector> s;
    Wiped<PolyVector> e;
    // Nonces 0 to 2 give s and 3 to 5 give e; every polynomial must get a distinct nonce.
    std::uint8_t nonce = 0;
    for (auto& p : s.value) {
        sample_noise(p, sigma, nonce++);
    }
    for (auto& p : e.value) {
        sample_noise(p, sigma, nonce++);
    }
    for (std::size_t i = 0; i < kK; ++i) {
        ntt(s.value[i]);
        // s is reduced after the transform because multiply_accumulate needs |b| <= q/2; e is only
        // added, and the row is reduced afterwards.
        reduce(s.value[i]);
        ntt(e.value[i]);
    }

    PolyVector t;
    // A Montgomery product with R^2 mod q turns the R^-1 left by multiply_accumulate back to plain
    // scale before e is added.
    constexpr std::int16_t kToMontgomery = static_cast<std::int16_t>((1ULL << 32) % kQ);  // R^2 mod q
    for (std::size_t i = 0; i < kK; ++i) {
        Poly& row = t[i];
        multiply_accumulate(row, a[i], s.value);
        for (auto& c : row.coefficients) {
            c = multiply(c, kToMontgomery);
        }
        add_to(row, e.value[i]);
        reduce(row);
    }

    // ek = ByteEncode12(t-hat) || rho; dk_PKE is s-hat, stored in the NTT domain.
    encode_vector(public_key, t);
    std::memcpy(public_key + kPolyVecBytes, rho, kSymBytes);
    encode_vector(secret_key, s.value);
}

// c = K-PKE.Encrypt(ek, m, r).
void pke_encrypt(std::uint8_t ciphertext[kCiphertextBytes], const std::uint8_t public_key[kPublicKeyBytes],
                 const std::uint8_t message[kSymBytes], const std::uint8_t coins[kSymBytes]) {
    PolyVector t;
    // decode_vector wraps any 12-bit value mod q, so a non-canonical key would pass silently here;
    // encapsulation checks it beforehand.
    decode_vector(t, public_key);
    const std::uint8_t* rho = public_key + kPolyVecBytes;

    Matrix a_transposed;
    generate_matrix(a_transposed, rho, Transpose::yes);

    Wiped<PolyVector> r;
    Wiped<PolyVector> e1;
    Wiped<Poly> e2;
    Wiped<Poly> m;
    // Nonces 0-2 for r, 3-5 for e1 and 6 for e2, all from the same coins.
    std::uint8_t nonce = 0;
    for (auto& p : r.value) {
        sample_noise(p, coins, nonce++);
    }
    for (auto& p : e1.value) {
        sample_noise(p, coins, nonce++);
    }
    sample_noise(e2.value, coins, nonce++);
    // Only r enters products, so only r goes to the NTT domain; e1 and e2 are added after the
    // inverse transform.
    for (auto& p : r.value) {
        ntt(p);
        reduce(p);
    }

    Wiped<PolyVector> u;
    for (std::size_t i = 0; i < kK; ++i) {
        Poly& row = u.value[i];
        multiply_accumulate(row, a_transposed[i], r.value);
        // The inverse transform's factor R cancels multiply_accumulate's R^-1, leaving A^T r at
        // plain scale before e1 is added.
        inverse_ntt(row);
        add_to(row, e1.value[i]);
        reduce(row);
        compress_u(ciphertext + i * kCompressedU, row);
    }

    Wiped<Poly> v;
    // v = t-hat . r-hat back in normal form, plus e2 and the message encoded as 0 or (q+1)/2 per
    // bit.
    multiply_accumulate(v.value, t, r.value);
    inverse_ntt(v.value);
    add_to(v.value, e2.value);
    message_to_poly(m.value, message);
    add_to(v.value, m.value);
    reduce(v.value);
    compress_v(ciphertext + kK * kCompressedU, v.value);
}

// m = K-PKE.Decrypt(dk_PKE, c).
void pke_decrypt(std::uint8_t message[kSymBytes], const std::uint8_t secret_key[kPolyVecBytes],
                 const std::uint8_t ciphertext[kCiphertextBytes]) {
    PolyVector u;
    for (std::size_t i = 0; i < kK; ++i) {
        // u goes into the NTT domain to meet s, which was stored there.
        decompress_u(u[i], ciphertext + i * kCompressedU);
        ntt(u[i]);
        reduce(u[i]);
    }
    Poly v;
    decompress_v(v, ciphertext + kK * kCompressedU);

    Wiped<PolyVector> s;
    decode_vector(s.value, secret_key);

    Wiped<Poly> w;
    multiply_accumulate(w.value, s.value, u);
    inverse_ntt(w.value);
    // w = v - s . u; each message bit shows as a coefficient near q/2 or near 0, which
    // poly_to_message rounds.
    for (std::size_t i = 0; i < kN; ++i) {
        w.value.coefficients[i] = static_cast<std::int16_t>(v.coefficients[i] - w.value.coefficients[i]);
    }
    reduce(w.value);
    poly_to_message(message, w.value);
}

// ---- input checks and constant-time helpers ------------------------------

// FIPS 203 7.2: every 12-bit value of ek must already be below q.
bool public_key_is_canonical(const std::uint8_t public_key[kPublicKeyBytes]) {
    PolyVector t;
    for (std::size_t i = 0; i < kK; ++i) {
        decode12(t[i], public_key + i * kPolyBytes);
    }
    for (const auto& p : t) {
        for (const auto c : p.coefficients) {
            // Returns at the first bad value; the key is public, so timing here depends only on
            // public data. Only the three polynomials are checked, not the trailing rho.
            if (c >= kQ) {
                return false;
            }
        }
    }
    return true;
}

// Keeps the optimiser from turning masks back into branches.
inline std::uint8_t value_barrier(std::uint8_t value) {
    // The empty asm claims to read and change value in a register, so the compiler cannot know it
    // is only 0 or 0xFF.
    __asm__("" : "+r"(value));
    return value;
}

// 0xFF when a and b differ, 0x00 when equal; no early exit.
std::uint8_t differ_mask(const std::uint8_t* a, const std::uint8_t* b, std::size_t size) {
    std::uint8_t difference = 0;
    for (std::size_t i = 0; i < size; ++i) {
        difference = static_cast<std::uint8_t>(difference | (a[i] ^ b[i]));
    }
    // For difference in 1..255 the negation sets bit 31, for 0 it stays 0; so any is 1 or 0 and
    // -any gives 0xFF or 0x00. Example: difference 1 gives 0xFFFFFFFF >> 31 = 1.
    const auto any = static_cast<std::uint8_t>((-static_cast<std::uint32_t>(difference)) >> 31);
    return value_barrier(static_cast<std::uint8_t>(-any));
}

// destination = mask ? source : destination, byte by byte.
void select_bytes(std::uint8_t* destination, const std::uint8_t* source, std::size_t size, std::uint8_t mask) {
    for (std::size_t i = 0; i < size; ++i) {
        // XOR select: mask 0xFF yields source[i], mask 0 leaves destination[i].
        destination[i] = static_cast<std::uint8_t>(destination[i] ^ (mask & (destination[i] ^ source[i])));
    }
}

std::string_view view(const std::uint8_t* bytes, std::size_t size) {
    return {reinterpret_cast<const char*>(bytes), size};
}

}  // namespace

extern "C" {

int crypto_kem_mlkem768_seed_keypair(unsigned char* pk, unsigned char* sk, const unsigned char* seed) {
    // seed is d || z. The secret key is laid out as dk_PKE (1152) || ek (1184) || H(ek) (32) || z
    // (32), the 2400 bytes asserted above; z is kept for the rejection key in decapsulation.
    const std::uint8_t* d = seed;
    const std::uint8_t* z = seed + kSymBytes;
    pke_keygen(pk, sk, d);
    std::memcpy(sk + kPolyVecBytes, pk, kPublicKeyBytes);
    tamrel_lan::keccak::sha3_256(sk + kPolyVecBytes + kPublicKeyBytes, view(pk, kPublicKeyBytes));
    std::memcpy(sk + kPolyVecBytes + kPublicKeyBytes + kSymBytes, z, kSymBytes);
    // Always returns 0.
    return 0;
}

int crypto_kem_mlkem768_keypair(unsigned char* pk, unsigned char* sk) {
    Wiped<std::array<std::uint8_t, crypto_kem_mlkem768_SEEDBYTES>> seed;
    randombytes_buf(seed.value.data(), seed.value.size());
    return crypto_kem_mlkem768_seed_keypair(pk, sk, seed.value.data());
}

int crypto_kem_mlkem768_enc_deterministic(unsigned char* ct, unsigned char* ss, const unsigned char* pk,
                                          const unsigned char* seed) {
    // A non-canonical key is refused with -1 before ct or ss is written.
    if (!public_key_is_canonical(pk)) {
        return -1;
    }
    std::uint8_t public_key_hash[kSymBytes];
    tamrel_lan::keccak::sha3_256(public_key_hash, view(pk, kPublicKeyBytes));
    Wiped<std::array<std::uint8_t, 2 * kSymBytes>> key_and_coins;  // K || r = G(m || H(ek))
    // (K, r) = G(m || H(ek)); the seed is the message m itself, so the same seed and key always
    // give the same ciphertext and secret.
    tamrel_lan::keccak::sha3_512(key_and_coins.value.data(), view(seed, kSymBytes), view(public_key_hash, kSymBytes));
    pke_encrypt(ct, pk, seed, key_and_coins.value.data() + kSymBytes);
    std::memcpy(ss, key_and_coins.value.data(), kSymBytes);
    return 0;
}

int crypto_kem_mlkem768_enc(unsigned char* ct, unsigned char* ss, const unsigned char* pk) {
    Wiped<std::array<std::uint8_t, kSymBytes>> message;
    randombytes_buf(message.value.data(), message.value.size());
    return crypto_kem_mlkem768_enc_deterministic(ct, ss, pk, message.value.data());
}

int crypto_kem_mlkem768_dec(unsigned char* ss, const unsigned char* ct, const unsigned char* sk) {
    const std::uint8_t* pke_secret_key = sk;
    const std::uint8_t* public_key = sk + kPolyVecBytes;
    const std::uint8_t* public_key_hash = public_key + kPublicKeyBytes;
    const std::uint8_t* rejection_seed = public_key_hash + kSymBytes;

    // FIPS 203 7.3: the stored H(ek) must match the stored ek.
    std::uint8_t computed_hash[kSymBytes];
    tamrel_lan::keccak::sha3_256(computed_hash, view(public_key, kPublicKeyBytes));
    // Returns -1 without writing ss only when the stored hash disagrees; a ciphertext that fails
    // to decrypt is not reported but handled below. ct must hold 1088 bytes.
    if (std::memcmp(computed_hash, public_key_hash, kSymBytes) != 0) {
        return -1;
    }

    Wiped<std::array<std::uint8_t, kSymBytes>> message;
    // Recovers m', derives (K', r') = G(m' || H(ek)) and re-encrypts with r'; the result matches
    // ct only when decryption was exact and ct was formed by that encryption.
    pke_decrypt(message.value.data(), pke_secret_key, ct);

    Wiped<std::array<std::uint8_t, 2 * kSymBytes>> key_and_coins;
    tamrel_lan::keccak::sha3_512(key_and_coins.value.data(), view(message.value.data(), kSymBytes),
                                 view(public_key_hash, kSymBytes));

    Wiped<std::array<std::uint8_t, kSymBytes>> rejection_key;  // J(z || c)
    {
        // J(z || c) is computed on every call, so the work done does not depend on whether the
        // comparison below passes.
        Shake256 j;
        j.absorb(rejection_seed, kSymBytes);
        j.absorb(ct, kCiphertextBytes);
        j.squeeze(rejection_key.value.data(), kSymBytes);
    }

    Wiped<std::array<std::uint8_t, kCiphertextBytes>> reencrypted;
    pke_encrypt(reencrypted.value.data(), public_key, message.value.data(), key_and_coins.value.data() + kSymBytes);

    // ss gets K' when the re-encryption matches ct and the rejection key otherwise, chosen by mask
    // without a branch; the return value is 0 either way.
    const std::uint8_t mismatch = differ_mask(ct, reencrypted.value.data(), kCiphertextBytes);
    std::memcpy(ss, key_and_coins.value.data(), kSymBytes);
    select_bytes(ss, rejection_key.value.data(), kSymBytes, mismatch);
    return 0;
}

}  // extern "C"

#endif  // TAMREL_OWN_MLKEM768
