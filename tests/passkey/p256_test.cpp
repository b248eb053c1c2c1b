/*
 * Tests the P-256 helpers against keys made by the OpenSSL command-line tool and against OpenSSL's
 * own verifier. Private scalars are read from PEM files with OpenSSL, public points are cut from
 * the tail of DER files, and the library must pair, parse, encode, sign and verify consistently
 * with them. Other cases build points and scalars by hand from the generator coordinates and the
 * group order to probe the edges of the valid range and of the point encodings.
 */
#include "passkey/p256.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace {

namespace passkey = tamrelsafe::passkey;

// The key fixtures in p256/ were made once with the command-line tool:
//   openssl ecparam -name prime256v1 -genkey -noout -out key-a.pem
//   openssl ec -in key-a.pem -pubout -outform DER -out key-a-public.der
//   openssl ec -in key-a.pem -pubout -outform DER -conv_form compressed -out key-a-public-compressed.der
// (and the same for key-b). The public DER files are SubjectPublicKeyInfo; the point
// is their tail: 65 bytes uncompressed, 33 bytes compressed.
constexpr std::size_t kCompressedPointBytes = 33;

// Binary mode keeps the DER and PEM bytes exactly; a missing fixture records a failure and yields
// an empty string.
std::string read_fixture(const std::string& name) {
    std::ifstream file(std::string(TAMREL_TEST_DATA_DIR) + "/p256/" + name, std::ios::binary);
    EXPECT_TRUE(file) << name;
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The private scalar of a PEM key file, read with OpenSSL directly.
std::string private_scalar_of(const std::string& pem_name) {
    // The PEM text goes through a memory BIO so OpenSSL parses it from the string; the unique_ptr
    // deleters free the BIO and the key on every return.
    const std::string pem = read_fixture(pem_name);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    EXPECT_TRUE(key) << pem_name;
    if (!key) return {};
    BIGNUM* scalar = nullptr;
    // BN_bn2binpad left-pads with zeros to kPrivateKeyBytes, so a scalar with leading zero bytes
    // still has full length; BN_clear_free wipes the BIGNUM before freeing it.
    EXPECT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &scalar), 1);
    std::string bytes(passkey::kPrivateKeyBytes, '\0');
    BN_bn2binpad(scalar, reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    BN_clear_free(scalar);
    return bytes;
}

std::string point_of(const std::string& der_name, std::size_t point_bytes) {
    const std::string der = read_fixture(der_name);
    // Returns the last point_bytes bytes of the DER file, or an empty string when the file is
    // shorter than that.
    return der.size() >= point_bytes ? der.substr(der.size() - point_bytes) : std::string();
}

// Turns each pair of hex digits into one byte; a lone trailing digit is ignored, and a pair that
// is not hex makes std::stoi throw.
std::string from_hex(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

// ScalarsAtTheEndsOfTheRange confirms these are the generator's coordinates by deriving them from
// scalar 1; kPMinusGy is the other y for the same x, and the order values bound the accepted
// private scalars.
const std::string kGx = from_hex("6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");
const std::string kGy = from_hex("4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
const std::string kPMinusGy = from_hex("b01cbd1c01e58065711814b583f061e9d431cca994cea1313449bf97c840ae0a");
const std::string kOrder = from_hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
const std::string kOrderMinusOne = from_hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550");
const std::string kOrderPlusOne = from_hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632552");

// A big-endian scalar of kPrivateKeyBytes whose only nonzero byte is the last, so scalar(1) is one
// and scalar(0) is zero.
std::string scalar(unsigned char last_byte) {
    std::string bytes(passkey::kPrivateKeyBytes, '\0');
    bytes.back() = static_cast<char>(last_byte);
    return bytes;
}

// 0x04 is the tag of the uncompressed form, followed by x and then y.
std::string uncompressed(const std::string& x, const std::string& y) { return "\x04" + x + y; }

TEST(P256KeyPair, AcceptsKeysMadeByTheOpensslTool) {
    for (const std::string key : {"key-a", "key-b"}) {
        SCOPED_TRACE(key);
        const std::string private_key = private_scalar_of(key + ".pem");
        const std::string full = point_of(key + "-public.der", passkey::kUncompressedPointBytes);
        const std::string compressed = point_of(key + "-public-compressed.der", kCompressedPointBytes);
        ASSERT_EQ(full[0], '\x04');
        ASSERT_TRUE(compressed[0] == '\x02' || compressed[0] == '\x03');

        // Both point forms must match, and for a valid private key an empty public key is accepted
        // too.
        EXPECT_TRUE(passkey::key_pair_matches(private_key, full));
        EXPECT_TRUE(passkey::key_pair_matches(private_key, compressed));
        EXPECT_TRUE(passkey::key_pair_matches(private_key, ""));

        const auto from_private = passkey::public_from_private(private_key);
        ASSERT_TRUE(from_private);
        // The SubjectPublicKeyInfo built from the private key alone must equal the tool's
        // uncompressed DER byte for byte.
        EXPECT_EQ(from_private->spki(), read_fixture(key + "-public.der"));
    }
}

TEST(P256KeyPair, RefusesMismatchedAndInvalidKeys) {
    const std::string private_a = private_scalar_of("key-a.pem");
    const std::string public_b = point_of("key-b-public.der", passkey::kUncompressedPointBytes);
    const std::string public_a = point_of("key-a-public.der", passkey::kUncompressedPointBytes);
    std::string off_curve = public_a;
    // Changing y by its lowest bit gives a point that is no longer on the curve.
    off_curve.back() = static_cast<char>(off_curve.back() ^ 1);
    std::string negated = point_of("key-a-public-compressed.der", kCompressedPointBytes);
    negated[0] = static_cast<char>(negated[0] ^ 1);  // 0x02 and 0x03: the same x, the other y

    struct Case {
        const char* name;
        std::string private_key;
        std::string public_key;
    };
    // Besides wrong or malformed public keys (another key's point, an off-curve point, the wrong
    // y, a single zero byte, an extra byte), private scalars 0, n and n + 1 fall outside 1 to n −
    // 1, and 31 or 33 bytes is the wrong length.
    const Case cases[] = {
        {"another key's public key", private_a, public_b},
        {"another key's compressed public key", private_a,
         point_of("key-b-public-compressed.der", kCompressedPointBytes)},
        {"a point off the curve", private_a, off_curve},
        {"the public key negated", private_a, negated},
        {"the point at infinity", private_a, std::string(1, '\0')},
        {"a 66-byte point", private_a, public_a + '\0'},
        {"d = 0", scalar(0), ""},
        {"d = 0 with the generator", scalar(0), uncompressed(kGx, kGy)},
        {"d = n", kOrder, ""},
        {"d > n", kOrderPlusOne, ""},
        {"a 31-byte private key", private_a.substr(1), ""},
        {"a 33-byte private key", private_a + '\0', ""},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(passkey::key_pair_matches(c.private_key, c.public_key)) << c.name;
    }
}

TEST(P256Points, DecodesOnlyValidPoints) {
    const auto generator = passkey::parse_public_point(uncompressed(kGx, kGy));
    ASSERT_TRUE(generator);
    EXPECT_EQ(generator->x, kGx);
    EXPECT_EQ(generator->y, kGy);

    const std::string full = point_of("key-a-public.der", passkey::kUncompressedPointBytes);
    const auto from_full = passkey::parse_public_point(full);
    const auto from_compressed =
        passkey::parse_public_point(point_of("key-a-public-compressed.der", kCompressedPointBytes));
    ASSERT_TRUE(from_full && from_compressed);
    EXPECT_EQ(from_compressed->x, from_full->x);
    EXPECT_EQ(from_compressed->y, from_full->y);

    // The hybrid form carries y's parity in its tag as well: Gy is odd.
    const auto hybrid = passkey::parse_public_point("\x07" + kGx + kGy);
    ASSERT_TRUE(hybrid);
    EXPECT_EQ(hybrid->y, kGy);
    EXPECT_FALSE(passkey::parse_public_point("\x06" + kGx + kGy));

    std::string not_on_curve = uncompressed(kGx, kGy);
    // Flipping one bit of y puts the point off the curve; an empty input, a lone zero byte and a
    // 66-byte input are refused as well.
    not_on_curve.back() = static_cast<char>(not_on_curve.back() ^ 0x10);
    EXPECT_FALSE(passkey::parse_public_point(""));
    EXPECT_FALSE(passkey::parse_public_point(std::string(1, '\0')));
    EXPECT_FALSE(passkey::parse_public_point(full + '\x01'));
    EXPECT_FALSE(passkey::parse_public_point(not_on_curve));
}

TEST(P256Points, ScalarsAtTheEndsOfTheRange) {
    const auto one = passkey::public_from_private(scalar(1));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->x, kGx);
    EXPECT_EQ(one->y, kGy);

    // n − 1 is the negation of 1, so it gives the generator's mirror point: the same x with y = p
    // − Gy.
    const auto minus_one = passkey::public_from_private(kOrderMinusOne);
    ASSERT_TRUE(minus_one);
    EXPECT_EQ(minus_one->x, kGx);
    EXPECT_EQ(minus_one->y, kPMinusGy);
}

TEST(P256Keys, GeneratedKeySignsAndVerifies) {
    std::string private_key;
    passkey::P256Public public_key;
    // The generated private key has exactly kPrivateKeyBytes and must pair with the public point
    // it came with.
    ASSERT_TRUE(passkey::generate_key_pair(private_key, public_key));
    ASSERT_EQ(private_key.size(), passkey::kPrivateKeyBytes);
    EXPECT_TRUE(passkey::key_pair_matches(private_key, uncompressed(public_key.x, public_key.y)));

    const std::string message = "authenticator data and client data hash";
    const auto signature = passkey::sign(private_key, message);
    ASSERT_TRUE(signature);
    EXPECT_TRUE(public_key.verify(message, *signature));

    // Verification must fail after one bit of the message or of the signature changes, with
    // another key's point, or when y carries an extra byte.
    std::string changed_message = message;
    changed_message[0] ^= 1;
    EXPECT_FALSE(public_key.verify(changed_message, *signature));
    std::string changed_signature = *signature;
    changed_signature[changed_signature.size() / 2] ^= 1;
    EXPECT_FALSE(public_key.verify(message, changed_signature));

    const auto other_key = passkey::public_from_private(private_scalar_of("key-a.pem"));
    ASSERT_TRUE(other_key);
    EXPECT_FALSE(other_key->verify(message, *signature));

    passkey::P256Public long_y = public_key;
    long_y.y.push_back('\0');
    EXPECT_FALSE(long_y.verify(message, *signature));

    // A zero scalar is refused for signing.
    EXPECT_FALSE(passkey::sign(scalar(0), message));
    // Wipes the generated private key before the string frees its memory.
    OPENSSL_cleanse(private_key.data(), private_key.size());
}

TEST(P256Keys, SignatureVerifiesWithTheOpensslTool) {
    // The tool's own key signs through this library; OpenSSL's verifier must accept it
    // with the key as the tool wrote it (SubjectPublicKeyInfo DER).
    const std::string message = "message";
    const auto signature = passkey::sign(private_scalar_of("key-a.pem"), message);
    ASSERT_TRUE(signature);
    const std::string der = read_fixture("key-a-public.der");
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())),
                                                            &EVP_PKEY_free);
    ASSERT_TRUE(key);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // OpenSSL hashes the message with SHA-256 and takes a DER-encoded ECDSA signature, so sign
    // must produce exactly that for this check to pass.
    ASSERT_EQ(EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()), 1);
    EXPECT_EQ(
        EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                         reinterpret_cast<const unsigned char*>(message.data()), message.size()),
        1);
}

TEST(P256Keys, SpkiNeedsFullCoordinates) {
    const auto generator = passkey::parse_public_point(uncompressed(kGx, kGy));
    ASSERT_TRUE(generator);
    const std::string der = generator->spki();
    // The encoding is kSpkiBytes long and ends with x then y, the 64 bytes of the raw point.
    ASSERT_EQ(der.size(), passkey::kSpkiBytes);
    EXPECT_EQ(der.substr(der.size() - 64), kGx + kGy);

    passkey::P256Public short_x = *generator;
    // With x one byte short, spki returns an empty string rather than padding or encoding it.
    short_x.x.erase(0, 1);
    EXPECT_EQ(short_x.spki(), "");
}

TEST(P256Digest, Sha256OfAbc) {
    // sha256 returns the raw digest bytes, not hex text, hence the comparison with from_hex.
    EXPECT_EQ(passkey::sha256("abc"), from_hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

}  // namespace
