/*
 * Implements the P-256 key operations on top of OpenSSL. Every public function fetches the shared
 * curve group, turns its byte inputs into OpenSSL points, big numbers or EVP keys through the
 * local helpers, and converts the results back to fixed-size byte strings. Private scalars pass
 * through private_point, which checks 0 < d < n and multiplies. scalar_and_point also encodes that
 * point, so that sign can build a full EVP key with make_evp_key. Each OpenSSL object is held by a
 * unique_ptr with its matching free function, and the objects that can hold d are cleared before
 * they are freed.
 */
#include "passkey/p256.hpp"

#include <array>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

namespace tamrelsafe::passkey {
namespace {

// The fixed DER bytes that spki() puts before the 65-byte uncompressed point; 26 of them plus 65
// give the 91 bytes of kSpkiBytes.
constexpr std::array<unsigned char, kSpkiHeaderBytes> kSpkiHeader = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01,
    0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
// First byte of an uncompressed SEC 1 point, followed by x and then y.
constexpr unsigned char kUncompressedTag = 0x04;
// The curve name that OpenSSL's EC key generation and import take; generate_key_pair and
// make_evp_key must name the same curve that curve_group builds.
constexpr char kCurveName[] = "prime256v1";

// Deleters that let each OpenSSL object live in a std::unique_ptr, so every early return frees it.
struct GroupFree {
    void operator()(EC_GROUP* group) const noexcept { EC_GROUP_free(group); }
};
struct PointFree {
    void operator()(EC_POINT* point) const noexcept { EC_POINT_free(point); }
};
// BN_clear_free zeroes the number before freeing it, which matters because Bignum holds private
// scalars.
struct BignumClearFree {
    void operator()(BIGNUM* number) const noexcept { BN_clear_free(number); }
};
struct DigestContextFree {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};
struct KeyContextFree {
    void operator()(EVP_PKEY_CTX* context) const noexcept { EVP_PKEY_CTX_free(context); }
};
struct ParamBuilderFree {
    void operator()(OSSL_PARAM_BLD* builder) const noexcept { OSSL_PARAM_BLD_free(builder); }
};
// Cleanses every parameter's data (d among them) before the array is freed.
struct ParamsCleanseFree {
    void operator()(OSSL_PARAM* params) const noexcept {
        // The array ends at the entry whose key is null; data_size bytes of each entry's data are
        // cleansed.
        for (OSSL_PARAM* param = params; param->key != nullptr; ++param) {
            if (param->data != nullptr) OPENSSL_cleanse(param->data, param->data_size);
        }
        OSSL_PARAM_free(params);
    }
};

using Group = std::unique_ptr<EC_GROUP, GroupFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;
using Bignum = std::unique_ptr<BIGNUM, BignumClearFree>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, KeyContextFree>;
using ParamBuilder = std::unique_ptr<OSSL_PARAM_BLD, ParamBuilderFree>;
using Params = std::unique_ptr<OSSL_PARAM, ParamsCleanseFree>;

// Views the bytes of a string as the unsigned bytes that OpenSSL calls expect; nothing is copied.
const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// The curve's group, built once (building it costs more than a point multiplication); the point
// operations only read it, from any thread. Null when it cannot be built.
const EC_GROUP* curve_group() {
    // A function-local static is built once, even when the first calls come at the same time; if
    // the group cannot be made it stays null for the whole run, and each caller checks for that.
    static const Group group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    return group.get();
}

// The 65-byte uncompressed encoding of a point; empty when it does not encode so.
std::string encode_uncompressed(const EC_GROUP* group, const EC_POINT* point) {
    // point2oct converts the point to affine coordinates while encoding; any length but 65,
    // including 0 for a failure, yields empty.
    std::string encoded(kUncompressedPointBytes, '\0');
    const std::size_t written =
        EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED,
                           reinterpret_cast<unsigned char*>(encoded.data()), encoded.size(), nullptr);
    if (written != kUncompressedPointBytes) return {};
    return encoded;
}

// Expects the 65 bytes from encode_uncompressed: byte 0 is the tag and is skipped, bytes 1 to 32
// are x and bytes 33 to 64 are y.
P256Public split_uncompressed(std::string_view encoded) {
    return P256Public{std::string(encoded.substr(1, kCoordinateBytes)),
                      std::string(encoded.substr(1 + kCoordinateBytes, kCoordinateBytes))};
}

std::string join_uncompressed(const P256Public& key) {
    // Empty when a coordinate is not 32 bytes; make_evp_key then refuses the empty point, so
    // verify returns false.
    if (key.x.size() != kCoordinateBytes || key.y.size() != kCoordinateBytes) return {};
    std::string point;
    point.reserve(kUncompressedPointBytes);
    point.push_back(static_cast<char>(kUncompressedTag));
    point += key.x;
    point += key.y;
    return point;
}

// A valid private scalar with its public point, uncompressed.
struct ScalarAndPoint {
    Bignum scalar;
    std::string point;
};

// The public point of a valid private scalar, as the multiplication leaves it (not yet in the
// affine coordinates that an encoding needs); null for an invalid scalar. `scalar` receives it.
Point private_point(const EC_GROUP* group, std::string_view private_key, Bignum& scalar) {
    if (private_key.size() != kPrivateKeyBytes) return nullptr;
    // BN_bin2bn reads the 32 bytes as an unsigned big-endian number.
    scalar.reset(BN_bin2bn(bytes_of(private_key), static_cast<int>(private_key.size()), nullptr));
    if (!scalar) return nullptr;
    // Marks the scalar as secret so that OpenSSL takes its constant-time paths with it, before it
    // is used in the multiplication.
    BN_set_flags(scalar.get(), BN_FLG_CONSTTIME);
    // Enforces 0 < d < n: a zero scalar, or one at or above the group order n, is refused before
    // any multiplication.
    if (BN_is_zero(scalar.get()) || BN_cmp(scalar.get(), EC_GROUP_get0_order(group)) >= 0) return nullptr;
    Point point(EC_POINT_new(group));
    // With only the scalar given, EC_POINT_mul computes d·G, the generator multiplied by d.
    if (!point || EC_POINT_mul(group, point.get(), scalar.get(), nullptr, nullptr, nullptr) != 1) return nullptr;
    return point;
}

// A point on the curve other than the point at infinity, from its encoding; null otherwise.
Point decoded_point(const EC_GROUP* group, std::string_view encoded) {
    // 1 to 65 bytes covers the compressed form (33 bytes) and the uncompressed and hybrid forms
    // (65 bytes); oct2point decides which form is meant and rejects the rest.
    if (encoded.empty() || encoded.size() > kUncompressedPointBytes) return nullptr;
    Point point(EC_POINT_new(group));
    if (!point || EC_POINT_oct2point(group, point.get(), bytes_of(encoded), encoded.size(), nullptr) != 1) {
        return nullptr;
    }
    // Infinity and off-curve points are refused here, whatever oct2point accepted.
    if (EC_POINT_is_at_infinity(group, point.get()) == 1 || EC_POINT_is_on_curve(group, point.get(), nullptr) != 1) {
        return nullptr;
    }
    return point;
}

// Shared by sign and public_from_private: the scalar goes on into sign's EVP key, and the encoded
// point is used by both; a missing group, a scalar out of range or a failed encoding gives none.
std::optional<ScalarAndPoint> scalar_and_point(std::string_view private_key) {
    const EC_GROUP* group = curve_group();
    if (group == nullptr) return std::nullopt;
    Bignum scalar;
    const Point point = private_point(group, private_key, scalar);
    if (!point) return std::nullopt;
    std::string encoded = encode_uncompressed(group, point.get());
    if (encoded.empty()) return std::nullopt;
    return ScalarAndPoint{std::move(scalar), std::move(encoded)};
}

}  // namespace

void EvpKeyDeleter::operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }

std::string P256Public::spki() const {
    // Joining checks that both coordinates are 32 bytes; with valid ones the result is 26 + 65 =
    // 91 bytes.
    std::string point = join_uncompressed(*this);
    if (point.empty()) return {};
    std::string der(reinterpret_cast<const char*>(kSpkiHeader.data()), kSpkiHeader.size());
    der += point;
    return der;
}

bool P256Public::verify(std::string_view message, std::string_view signature) const {
    // A public-only EVP key is built from the coordinates; a bad length or a point that OpenSSL
    // refuses makes verify return false.
    const EvpKey key = make_evp_key(join_uncompressed(*this), nullptr);
    if (!key) return false;
    const DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
        return false;
    }
    // EVP_DigestVerify hashes the message with SHA-256 itself and returns 1 only for a matching
    // signature; 0 for a mismatch and negative values for malformed input both become false.
    return EVP_DigestVerify(context.get(), bytes_of(signature), signature.size(), bytes_of(message), message.size()) ==
           1;
}

std::string sha256(std::string_view bytes) {
    std::string digest(kSha256Bytes, '\0');
    unsigned int length = 0;
    // An empty result instead of 32 bytes marks a failed digest, so callers must check the size.
    if (EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()), &length, EVP_sha256(),
                   nullptr) != 1 ||
        length != kSha256Bytes) {
        return {};
    }
    return digest;
}

std::optional<P256Public> parse_public_point(std::string_view encoded) {
    const EC_GROUP* group = curve_group();
    if (group == nullptr) return std::nullopt;
    const Point point = decoded_point(group, encoded);
    if (!point) return std::nullopt;
    // Re-encoding as uncompressed gives the affine coordinates, so a 33-byte compressed input
    // comes back with its y recovered.
    const std::string uncompressed = encode_uncompressed(group, point.get());
    if (uncompressed.empty()) return std::nullopt;
    return split_uncompressed(uncompressed);
}

std::optional<P256Public> public_from_private(std::string_view private_key) {
    const std::optional<ScalarAndPoint> pair = scalar_and_point(private_key);
    if (!pair) return std::nullopt;
    return split_uncompressed(pair->point);
}

// The points are compared as they are: neither is converted to affine coordinates, which costs
// nearly as much as the multiplication.
bool key_pair_matches(std::string_view private_key, std::string_view public_key) {
    const EC_GROUP* group = curve_group();
    if (group == nullptr) return false;
    Bignum scalar;
    const Point computed = private_point(group, private_key, scalar);
    if (!computed) return false;
    // An empty public key means only the scalar is checked, so any valid d matches.
    if (public_key.empty()) return true;
    const Point given = decoded_point(group, public_key);
    // EC_POINT_cmp returns 0 for equal points, 1 for different ones and -1 on error; only 0 counts
    // as a match, and a public key that does not decode never matches.
    return given && EC_POINT_cmp(group, given.get(), computed.get(), nullptr) == 0;
}

bool generate_key_pair(std::string& private_key, P256Public& public_key) {
    // OpenSSL generates the key and its scalar d; a failure here or at the next step returns
    // before private_key is written, which leaves it untouched.
    const EvpKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kCurveName));
    if (!key) return false;
    BIGNUM* raw_scalar = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw_scalar) != 1) return false;
    const Bignum scalar(raw_scalar);

    // Wipes and empties private_key once writing it has begun, so a failed call leaves no partial
    // key behind.
    const auto give_up = [&private_key] {
        OPENSSL_cleanse(private_key.data(), private_key.size());
        private_key.clear();
        return false;
    };
    private_key.assign(kPrivateKeyBytes, '\0');
    // Pads d with leading zeros to exactly 32 bytes, and a scalar that needs more is refused; for
    // example d = 5 becomes 31 zero bytes followed by 0x05.
    if (BN_bn2binpad(scalar.get(), reinterpret_cast<unsigned char*>(private_key.data()),
                     static_cast<int>(kPrivateKeyBytes)) != static_cast<int>(kPrivateKeyBytes)) {
        return give_up();
    }
    // The public key is computed again from the written bytes, which also checks 0 < d < n again;
    // public_key is assigned only after this succeeds, so it stays untouched on any failure.
    std::optional<P256Public> computed = public_from_private(private_key);
    if (!computed) return give_up();
    public_key = std::move(*computed);
    return true;
}

std::optional<std::string> sign(std::string_view private_key, std::string_view message) {
    const std::optional<ScalarAndPoint> pair = scalar_and_point(private_key);
    if (!pair) return std::nullopt;
    // make_evp_key requires the point in every case, so the scalar's own point is passed along
    // with it.
    const EvpKey key = make_evp_key(pair->point, pair->scalar.get());
    if (!key) return std::nullopt;
    const DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
        return std::nullopt;
    }
    std::size_t length = 0;
    // The first call, with no buffer, only reports a maximum length; the second call writes the
    // signature and sets the length actually used.
    if (EVP_DigestSign(context.get(), nullptr, &length, bytes_of(message), message.size()) != 1) {
        return std::nullopt;
    }
    std::string signature(length, '\0');
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, bytes_of(message),
                       message.size()) != 1) {
        return std::nullopt;
    }
    // DER ECDSA signatures vary in length because their integers drop leading zeros, so the buffer
    // is cut down to what was written.
    signature.resize(length);
    return signature;
}

EvpKey make_evp_key(std::string_view uncompressed_point, const BIGNUM* private_scalar) {
    const ParamBuilder builder(OSSL_PARAM_BLD_new());
    if (!builder) return nullptr;
    // Only the 65-byte uncompressed form is accepted; parse_public_point and encode_uncompressed
    // produce that form from the others.
    if (uncompressed_point.size() != kUncompressedPointBytes) return nullptr;
    // A length of 0 makes OpenSSL take the curve name's length from its terminating null.
    if (OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurveName, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, uncompressed_point.data(),
                                         uncompressed_point.size()) != 1) {
        return nullptr;
    }
    if (private_scalar != nullptr &&
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, private_scalar) != 1) {
        return nullptr;
    }
    // For a key pair the built array holds a copy of d; the Params deleter cleanses that copy when
    // this function returns.
    const Params params(OSSL_PARAM_BLD_to_param(builder.get()));
    if (!params) return nullptr;
    const KeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!context || EVP_PKEY_fromdata_init(context.get()) != 1) return nullptr;
    // With a scalar the key is imported as a full key pair that can sign; without one it is
    // imported as a public key for verifying.
    const int selection = private_scalar != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata(context.get(), &key, selection, params.get()) != 1) return nullptr;
    return EvpKey(key);
}

}  // namespace tamrelsafe::passkey
