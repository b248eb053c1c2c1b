// Keccak-f[1600] with the FIPS 202 functions the ML-KEM code needs:
// SHA3-256, SHA3-512 and the SHAKE128/SHAKE256 extendable-output functions,
// whose output can be squeezed in pieces of any size.
//
// A Shake object absorbs, then squeezes; absorbing after the first squeeze is
// not allowed. The state is wiped when the object is destroyed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tamrel_lan::keccak {

inline constexpr std::size_t kStateLanes = 25;
inline constexpr std::size_t kShake128Rate = 168;
inline constexpr std::size_t kShake256Rate = 136;
inline constexpr std::size_t kSha3_256Rate = 136;
inline constexpr std::size_t kSha3_512Rate = 72;

// The 24-round permutation, in place.
void permute(std::array<std::uint64_t, kStateLanes>& state) noexcept;
// Four independent states at once (`states` points at four), vectorised where
// the processor has AVX2.
void permute_four(std::array<std::uint64_t, kStateLanes>* states) noexcept;

// A sponge of the given rate and domain-separation byte (0x1F for SHAKE,
// 0x06 for SHA-3).
template <std::size_t Rate, std::uint8_t Domain>
class Sponge {
public:
    Sponge() = default;
    Sponge(const Sponge&) = default;
    Sponge& operator=(const Sponge&) = default;
    ~Sponge();

    void absorb(const std::uint8_t* data, std::size_t size) noexcept;
    void absorb(std::string_view data) noexcept {
        absorb(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    }
    // Output bytes; the first call ends absorbing.
    void squeeze(std::uint8_t* out, std::size_t size) noexcept;

private:
    void finish_absorbing() noexcept;

    std::array<std::uint64_t, kStateLanes> state_{};
    std::size_t position_ = 0;  // bytes absorbed into, or squeezed from, the current block
    bool squeezing_ = false;
};

using Shake128 = Sponge<kShake128Rate, 0x1F>;
using Shake256 = Sponge<kShake256Rate, 0x1F>;

// One-shot digests of the concatenation of up to three inputs.
void sha3_256(std::uint8_t out[32], std::string_view a, std::string_view b = {}, std::string_view c = {}) noexcept;
void sha3_512(std::uint8_t out[64], std::string_view a, std::string_view b = {}, std::string_view c = {}) noexcept;

extern template class Sponge<kShake128Rate, 0x1F>;
extern template class Sponge<kShake256Rate, 0x1F>;

}  // namespace tamrel_lan::keccak
