/*
 * Implements CPace over ristretto255 with SHA-512 on libsodium. Length-value encoding builds every
 * hashed string. cpace_generator hashes the password, channel and session id into a secret point.
 * cpace_start or cpace_start_with multiplies that point by the own scalar to make the share that
 * is sent. cpace_finish multiplies the peer's point by the same scalar and hashes the product with
 * both shares into the ISK. The functions share no state, but the scalar in a CpaceShare must be
 * kept from start until finish, and the hash inputs that hold the password or the shared point are
 * held under ScopedWipe guards.
 */
#include "lan/protocol/cpace.hpp"

#include "lan/protocol/crypto_support.hpp"

#include "lan/protocol/key_schedule.hpp"

#include "wiped_string.hpp"

#include <sodium.h>

namespace tamrel_lan {
namespace {

using support::as_bytes;

constexpr std::string_view kGeneratorDomain = "CPaceRistretto255";
constexpr std::string_view kIskDomain = "CPaceRistretto255_ISK";
// SHA-512 works on 128-byte blocks, and cpace_generator pads the domain and password items so that
// together they fill exactly one block.
constexpr std::size_t kHashBlockBytes = 128;
constexpr std::size_t kHashBytes = 64;

// Counts the bytes of the unsigned LEB128 form, seven bits per byte: 127 takes 1 byte, 128 takes 2
// and 16384 takes 3.
std::size_t leb128_size(std::size_t value) {
    std::size_t size = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++size;
    }
    return size;
}

// Writes the length low seven bits first, with the top bit set on every byte but the last; a
// length of 300 gives 0xAC 0x02. An empty view still writes one zero byte, so empty items stay
// distinct in a concatenation.
void append_lv(std::string& out, std::string_view bytes) {
    std::size_t length = bytes.size();
    do {
        auto group = static_cast<unsigned char>(length & 0x7F);
        length >>= 7;
        if (length != 0) {
            group |= 0x80;
        }
        out.push_back(static_cast<char>(group));
    } while (length != 0);
    out.append(bytes);
}

void sha512(unsigned char* out, std::string_view data) { crypto_hash_sha512(out, as_bytes(data), data.size()); }

// y * point, or nothing for an invalid point or an identity result.
std::optional<std::string> multiply(const Secret& scalar, std::string_view point) {
    std::string product(kCpacePointBytes, '\0');
    if (crypto_scalarmult_ristretto255(reinterpret_cast<unsigned char*>(product.data()), scalar.bytes(),
                                       as_bytes(point)) != 0) {
        return std::nullopt;
    }
    return product;
}

}  // namespace

std::string lv_encode(std::string_view bytes) {
    std::string out;
    out.reserve(leb128_size(bytes.size()) + bytes.size());
    append_lv(out, bytes);
    return out;
}

std::string lv_cat(std::initializer_list<std::string_view> items) {
    // Sums the exact encoded size first, so the output string is allocated only once.
    std::size_t size = 0;
    for (const auto item : items) {
        size += leb128_size(item.size()) + item.size();
    }
    std::string out;
    out.reserve(size);
    for (const auto item : items) {
        append_lv(out, item);
    }
    return out;
}

Secret cpace_generator(std::string_view password, std::string_view channel, std::string_view session_id) {
    ensure_sodium_initialized();
    const std::size_t prefix =
        leb128_size(password.size()) + password.size() + leb128_size(kGeneratorDomain.size()) + kGeneratorDomain.size();
    // The target is 127, not 128, because the zeros item adds its own one-byte length. For a
    // 32-byte password the prefix is 33 + 18 = 51, the padding is 76, and its lv form of 77 bytes
    // brings the total to 128. A prefix of 127 or more gets no padding.
    const std::size_t padding = prefix < kHashBlockBytes - 1 ? kHashBlockBytes - 1 - prefix : 0;
    const std::string zeros(padding, '\0');

    // Both parties must build this from identical password, channel and session id, or their
    // points will not lead to the same key.
    std::string text = lv_cat({kGeneratorDomain, password, zeros, channel, session_id});
    const tamrelsafe::ScopedWipe wipe_text(text);
    Secret hash(kHashBytes);
    sha512(hash.bytes(), text);
    Secret generator(kCpacePointBytes);
    // Maps the 64-byte digest onto a ristretto255 point with libsodium's hash-to-group map.
    crypto_core_ristretto255_from_hash(generator.bytes(), hash.bytes());
    return generator;
}

std::optional<CpaceShare> cpace_start_with(std::string_view password, std::string_view channel,
                                           std::string_view session_id, std::string_view scalar) {
    ensure_sodium_initialized();
    // A scalar of another length is refused before any hashing. Its bytes are used as given,
    // without the masking that cpace_start applies.
    if (scalar.size() != kCpaceScalarBytes) {
        return std::nullopt;
    }
    const Secret generator = cpace_generator(password, channel, session_id);
    Secret own_scalar(scalar);
    auto point = multiply(own_scalar, generator.view());
    if (!point) {
        return std::nullopt;
    }
    return CpaceShare{std::move(own_scalar), std::move(*point)};
}

CpaceShare cpace_start(std::string_view password, std::string_view channel, std::string_view session_id) {
    ensure_sodium_initialized();
    const Secret generator = cpace_generator(password, channel, session_id);
    // Draws a new scalar whenever multiply refuses the product, so the returned share always holds
    // a usable point.
    for (;;) {
        Secret scalar(kCpaceScalarBytes);
        randombytes_buf(scalar.bytes(), kCpaceScalarBytes);
        scalar.bytes()[kCpaceScalarBytes - 1] &= 0x0F;  // below 2^252, so below the group order
        if (auto point = multiply(scalar, generator.view())) {
            return CpaceShare{std::move(scalar), std::move(*point)};
        }
    }
}

std::optional<Secret> cpace_finish(const CpaceShare& own, std::string_view session_id, std::string_view point_a,
                                   std::string_view data_a, std::string_view point_b, std::string_view data_b,
                                   CpaceParty party) {
    ensure_sodium_initialized();
    // Party A multiplies by point_b and party B by point_a. Both then hash the points in the same
    // a-then-b order, so their transcripts match.
    const std::string_view peer_point = party == CpaceParty::a ? point_b : point_a;
    // Only the scalar and the points are length-checked; data_a and data_b may be of any length,
    // including empty.
    if (own.scalar.size() != kCpaceScalarBytes || point_a.size() != kCpacePointBytes ||
        point_b.size() != kCpacePointBytes) {
        return std::nullopt;
    }
    auto shared = multiply(own.scalar, peer_point);
    if (!shared) {
        return std::nullopt;
    }
    const tamrelsafe::ScopedWipe wipe_shared(*shared);
    // lv_cat(DSI_ISK, sid, K) || lv_cat(Ya, ADa) || lv_cat(Yb, ADb) is one lv_cat of all six.
    std::string transcript = lv_cat({kIskDomain, session_id, *shared, point_a, data_a, point_b, data_b});
    const tamrelsafe::ScopedWipe wipe_transcript(transcript);
    Secret isk(kCpaceIskBytes);
    sha512(isk.bytes(), transcript);
    return isk;
}

}  // namespace tamrel_lan
