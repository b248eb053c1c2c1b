#include "import/key_material.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "base64.hpp"
#include "passkey/p256.hpp"

namespace {

using tamrel_import::KeyKind;
using tamrel_import::Pkcs8Key;

std::string bytes(std::string_view hex) { return tamrelsafe::from_hex(hex).value(); }

// One DER element, in the short or the long length form.
std::string der(unsigned char tag, const std::string& content) {
    std::string element(1, static_cast<char>(tag));
    const std::size_t length = content.size();
    if (length < 0x80) {
        element += static_cast<char>(length);
    } else if (length < 0x100) {
        element += "\x81";
        element += static_cast<char>(length);
    } else {
        element += "\x82";
        element += static_cast<char>(length >> 8);
        element += static_cast<char>(length & 0xFF);
    }
    return element + content;
}

const std::string kVersion0 = bytes("020100");
const std::string kEcPublicKey = der(0x06, bytes("2a8648ce3d0201"));
const std::string kPrime256v1 = der(0x06, bytes("2a8648ce3d030107"));
const std::string kScalar = bytes("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
const std::string kPoint = "\x04" + std::string(64, '\x11');

// ECPrivateKey with the given private key bytes and optional [0] and [1] elements.
std::string ec_private_key(const std::string& scalar, const std::string& parameters = "",
                           const std::string& public_key = "") {
    return der(0x30, bytes("020101") + der(0x04, scalar) + parameters + public_key);
}

// A P-256 PrivateKeyInfo around an ECPrivateKey, with what follows the privateKey element.
std::string p256_pkcs8(const std::string& ec_key, const std::string& after = "") {
    return der(0x30, kVersion0 + der(0x30, kEcPublicKey + kPrime256v1) + der(0x04, ec_key) + after);
}

struct Decoding {
    std::string text;
    bool allow_whitespace;
    std::optional<std::string> result;
};

TEST(KeyMaterial, DecodesBase64OfBothAlphabetsStrictly) {
    const std::vector<Decoding> cases = {
        {"QQ", false, "A"},
        {"QQ==", false, "A"},
        {"QQ=", false, std::nullopt},
        {"Q", false, std::nullopt},
        {"QUJD", false, "ABC"},
        {"QUJD==", false, std::nullopt},
        {"QUJDRA", false, "ABCD"},
        {"-_", false, "\xFB"},
        {"+/", false, "\xFB"},
        {"QQ==\n", false, std::nullopt},
        {"QQ==\n", true, "A"},
        {"QQ=A", false, std::nullopt},
        {"QQ=A", true, std::nullopt},
        {"QU\xC3\xA9J", true, std::nullopt},
        {"QQ\v==", true, std::nullopt},
        {"", false, ""},
        {" \t\r\n", true, ""},
        {"Q Q = =", true, "A"},
        {"QR", false, "A"},
        {"=", false, std::nullopt},
        {"QUJD===", false, std::nullopt},
        {"Q===", false, std::nullopt},
        {"QUI=", false, "AB"},
        {"QUJD\x01", true, std::nullopt},
    };
    for (const Decoding& test : cases) {
        EXPECT_EQ(tamrel_import::decode_base64(test.text, test.allow_whitespace), test.result)
            << "'" << test.text << "' whitespace " << test.allow_whitespace;
    }
}

TEST(KeyMaterial, ReadsOnePemBlockWithTheLabel) {
    const std::string body = "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg";
    const auto pem = [&](const std::string& label, const std::string& inside) {
        return "-----BEGIN " + label + "-----\n" + inside + "-----END " + label + "-----";
    };
    const std::string expected = tamrel_import::decode_base64(body, false).value();
    EXPECT_EQ(
        tamrel_import::read_pem(
            "\n\n" + pem("PRIVATE KEY", body.substr(0, 5) + "\r\n" + body.substr(5) + "\n") + "\n \n", "PRIVATE KEY"),
        expected);
    EXPECT_EQ(tamrel_import::read_pem(pem("PRIVATE KEY", ""), "PRIVATE KEY"), "");
    for (const std::string& refused :
         {pem("EC PRIVATE KEY", body + "\n"), pem("PRIVATE KEY", "Proc-Type: 4,ENCRYPTED\n\n" + body + "\n"),
          "x" + pem("PRIVATE KEY", body + "\n"), pem("PRIVATE KEY", body + "\n") + "x",
          pem("PRIVATE KEY", body + "\n") + "\n" + pem("PRIVATE KEY", body + "\n"), pem("PRIVATE KEY", body + "!\n"),
          std::string("-----BEGIN PRIVATE KEY-----END PRIVATE KEY-----").substr(0, 30)}) {
        EXPECT_EQ(tamrel_import::read_pem(refused, "PRIVATE KEY"), std::nullopt) << refused;
    }
    Pkcs8Key key;
    tamrel_import::read_pkcs8("", key);
    EXPECT_EQ(key.kind, KeyKind::unreadable);
}

TEST(KeyMaterial, DerReaderReadsOnlyWholeElementsOfTheTag) {
    struct Element {
        std::string bytes;
        bool read;
        std::string value;
    };
    const std::vector<Element> cases = {
        {bytes("0405") + "12345", true, "12345"},
        {bytes("048105") + "12345", true, "12345"},
        {bytes("04820005") + "12345", true, "12345"},
        {bytes("0483000005") + "12345", true, "12345"},
        {bytes("0480") + "12345", false, ""},
        {bytes("048400000005") + "12345", false, ""},
        {bytes("0406") + "12345", false, ""},
        {bytes("0481"), false, ""},
        {bytes("04"), false, ""},
        {bytes("0500"), false, ""},
        {bytes("0400"), true, ""},
    };
    for (const Element& test : cases) {
        tamrel_import::DerReader reader(test.bytes);
        std::string_view value = "unchanged";
        EXPECT_EQ(reader.read(0x04, value), test.read) << tamrelsafe::to_hex(test.bytes);
        EXPECT_EQ(value, test.read ? test.value : "unchanged") << tamrelsafe::to_hex(test.bytes);
        EXPECT_EQ(reader.position, test.read ? test.bytes.size() : 0u) << tamrelsafe::to_hex(test.bytes);
    }
}

struct Structure {
    const char* what;
    std::string der;
    KeyKind kind;
    std::string key;
    std::string public_key;
};

TEST(KeyMaterial, ReadsPkcs8StructuresByTheirShape) {
    const std::string with_point = der(0xA1, der(0x03, std::string(1, '\0') + kPoint));
    const std::string outer_point = der(0x81, std::string(1, '\0') + kPoint);
    const std::string other_point = "\x04" + std::string(64, '\x22');
    const auto ec_with = [](const std::string& parameters) {
        return der(0x30, kVersion0 + der(0x30, kEcPublicKey + parameters) + der(0x04, ec_private_key(kScalar)));
    };
    const auto algorithm = [](const std::string& identifier) {
        return der(0x30, kVersion0 + der(0x30, der(0x06, bytes(identifier)) + bytes("0500")) + der(0x04, "x"));
    };
    const std::vector<Structure> cases = {
        {"bare P-256", p256_pkcs8(ec_private_key(kScalar)), KeyKind::p256, kScalar, ""},
        {"version 1",
         der(0x30, bytes("020101") + der(0x30, kEcPublicKey + kPrime256v1) + der(0x04, ec_private_key(kScalar))),
         KeyKind::p256, kScalar, ""},
        {"version 2",
         der(0x30, bytes("020102") + der(0x30, kEcPublicKey + kPrime256v1) + der(0x04, ec_private_key(kScalar))),
         KeyKind::unreadable, "", ""},
        {"parameters and public key inside", p256_pkcs8(ec_private_key(kScalar, der(0xA0, kPrime256v1), with_point)),
         KeyKind::p256, kScalar, kPoint},
        {"public key outside", p256_pkcs8(ec_private_key(kScalar), outer_point), KeyKind::p256, kScalar, kPoint},
        {"attributes, then public key outside", p256_pkcs8(ec_private_key(kScalar), der(0xA0, "") + outer_point),
         KeyKind::p256, kScalar, kPoint},
        {"inside wins over outside",
         p256_pkcs8(ec_private_key(kScalar, "", with_point), der(0x81, std::string(1, '\0') + other_point)),
         KeyKind::p256, kScalar, kPoint},
        {"outside of another shape is ignored", p256_pkcs8(ec_private_key(kScalar), der(0x81, bytes("01ff"))),
         KeyKind::p256, kScalar, ""},
        {"public key before attributes", p256_pkcs8(ec_private_key(kScalar), outer_point + der(0xA0, "")),
         KeyKind::unreadable, "", ""},
        {"constructed [1] outside", p256_pkcs8(ec_private_key(kScalar), der(0xA1, der(0x03, bytes("00") + kPoint))),
         KeyKind::unreadable, "", ""},
        {"one byte more", p256_pkcs8(ec_private_key(kScalar)) + std::string(1, '\0'), KeyKind::unreadable, "", ""},
        {"another curve named inside", p256_pkcs8(ec_private_key(kScalar, der(0xA0, der(0x06, bytes("2b81040022"))))),
         KeyKind::unreadable, "", ""},
        {"public key with unused bits",
         p256_pkcs8(ec_private_key(kScalar, "", der(0xA1, der(0x03, bytes("01") + kPoint)))), KeyKind::unreadable, "",
         ""},
        {"public key after junk", p256_pkcs8(ec_private_key(kScalar) + bytes("0500")), KeyKind::unreadable, "", ""},
        {"33 bytes with a leading zero", p256_pkcs8(ec_private_key(bytes("00") + kScalar)), KeyKind::p256, kScalar, ""},
        {"33 bytes with a leading one", p256_pkcs8(ec_private_key(bytes("01") + kScalar)), KeyKind::unreadable, "", ""},
        {"31 bytes", p256_pkcs8(ec_private_key(kScalar.substr(1))), KeyKind::p256, bytes("00") + kScalar.substr(1), ""},
        {"empty private key", p256_pkcs8(ec_private_key("")), KeyKind::unreadable, "", ""},
        {"ECPrivateKey version 0", p256_pkcs8(der(0x30, bytes("020100") + der(0x04, kScalar))), KeyKind::unreadable, "",
         ""},
        {"NULL parameters", ec_with(bytes("0500")), KeyKind::other_curve, "", ""},
        {"no parameters", ec_with(""), KeyKind::other_curve, "", ""},
        {"curve and more", ec_with(kPrime256v1 + bytes("0500")), KeyKind::unreadable, "", ""},
        {"secp256k1", ec_with(der(0x06, bytes("2b8104000a"))), KeyKind::secp256k1, "", ""},
        {"secp384r1", ec_with(der(0x06, bytes("2b81040022"))), KeyKind::p384, "", ""},
        {"secp521r1", ec_with(der(0x06, bytes("2b81040023"))), KeyKind::p521, "", ""},
        {"brainpool", ec_with(der(0x06, bytes("2b2403030208010107"))), KeyKind::other_curve, "", ""},
        {"rsaEncryption", algorithm("2a864886f70d010101"), KeyKind::rsa, "", ""},
        {"RSASSA-PSS", algorithm("2a864886f70d01010a"), KeyKind::rsa, "", ""},
        {"Ed25519", algorithm("2b6570"), KeyKind::ed25519, "", ""},
        {"Ed448", algorithm("2b6571"), KeyKind::ed448, "", ""},
        {"X25519", algorithm("2b656e"), KeyKind::other_algorithm, "", ""},
        {"empty algorithm", der(0x30, kVersion0 + der(0x30, "") + der(0x04, "x")), KeyKind::unreadable, "", ""},
        {"not a structure", "junk", KeyKind::unreadable, "", ""},
    };
    for (const Structure& test : cases) {
        Pkcs8Key key;
        key.key = "stale";
        key.public_key = "stale";
        tamrel_import::read_pkcs8(test.der, key);
        EXPECT_EQ(key.kind, test.kind) << test.what;
        EXPECT_EQ(tamrelsafe::to_hex(key.key), tamrelsafe::to_hex(test.key)) << test.what;
        EXPECT_EQ(tamrelsafe::to_hex(key.public_key), tamrelsafe::to_hex(test.public_key)) << test.what;
    }
}

struct EvpKeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using EvpKey = std::unique_ptr<EVP_PKEY, EvpKeyFree>;

// The PKCS#8 DER and PEM that OpenSSL writes for a key.
std::string pkcs8_der(EVP_PKEY* key) {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    unsigned char* out = nullptr;
    const int length = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
    std::string encoded(reinterpret_cast<char*>(out), static_cast<std::size_t>(length));
    OPENSSL_free(out);
    PKCS8_PRIV_KEY_INFO_free(info);
    return encoded;
}

std::string pkcs8_pem(EVP_PKEY* key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    EXPECT_EQ(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr), 1);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

TEST(KeyMaterial, ReadsTheKeysOpenSslWrites) {
    for (int round = 0; round < 8; ++round) {
        const EvpKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
        ASSERT_TRUE(key);
        BIGNUM* scalar = nullptr;
        ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &scalar), 1);
        std::string expected(32, '\0');
        BN_bn2binpad(scalar, reinterpret_cast<unsigned char*>(expected.data()), 32);
        BN_clear_free(scalar);

        const std::optional<std::string> decoded = tamrel_import::read_pem(pkcs8_pem(key.get()), "PRIVATE KEY");
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, pkcs8_der(key.get()));
        Pkcs8Key read;
        tamrel_import::read_pkcs8(*decoded, read);
        ASSERT_EQ(read.kind, KeyKind::p256);
        EXPECT_EQ(read.key, expected);
        EXPECT_TRUE(tamrel_import::is_p256_scalar(read.key));
        EXPECT_TRUE(tamrelsafe::passkey::key_pair_matches(read.key, read.public_key));
    }
    struct Other {
        const char* type;
        const char* curve;
        KeyKind kind;
    };
    for (const Other& other : std::vector<Other>{{"EC", "secp256k1", KeyKind::secp256k1},
                                                 {"EC", "P-384", KeyKind::p384},
                                                 {"EC", "P-521", KeyKind::p521},
                                                 {"EC", "brainpoolP256r1", KeyKind::other_curve},
                                                 {"ED25519", nullptr, KeyKind::ed25519},
                                                 {"ED448", nullptr, KeyKind::ed448},
                                                 {"X25519", nullptr, KeyKind::other_algorithm}}) {
        const EvpKey key(other.curve != nullptr ? EVP_PKEY_Q_keygen(nullptr, nullptr, other.type, other.curve)
                                                : EVP_PKEY_Q_keygen(nullptr, nullptr, other.type));
        ASSERT_TRUE(key) << other.type;
        Pkcs8Key read;
        tamrel_import::read_pkcs8(pkcs8_der(key.get()), read);
        EXPECT_EQ(read.kind, other.kind) << other.type << " " << (other.curve ? other.curve : "");
        EXPECT_TRUE(read.key.empty());
    }
    for (const char* type : {"RSA", "RSA-PSS"}) {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
            EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr), &EVP_PKEY_CTX_free);
        EVP_PKEY* generated = nullptr;
        ASSERT_TRUE(context && EVP_PKEY_keygen_init(context.get()) == 1 &&
                    EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), 1024) == 1 &&
                    EVP_PKEY_generate(context.get(), &generated) == 1)
            << type;
        const EvpKey key(generated);
        Pkcs8Key read;
        tamrel_import::read_pkcs8(pkcs8_der(key.get()), read);
        EXPECT_EQ(read.kind, KeyKind::rsa) << type;
    }
}

TEST(KeyMaterial, P256ScalarsLieBetweenOneAndTheOrderLessOne) {
    const std::string order = bytes("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
    struct Scalar {
        std::string bytes;
        bool valid;
    };
    const std::vector<Scalar> cases = {
        {std::string(32, '\0'), false},
        {order, false},
        {bytes("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550"), true},
        {bytes("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632552"), false},
        {bytes("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632451"), true},
        {bytes("ffffffff00000001000000000000000000000000000000000000000000000000"), false},
        {std::string(31, '\0') + "\x01", true},
        {std::string(32, '\xFF'), false},
        {std::string(31, '\x01'), false},
        {std::string(33, '\x01'), false},
        {kScalar, true},
    };
    for (const Scalar& test : cases) {
        EXPECT_EQ(tamrel_import::is_p256_scalar(test.bytes), test.valid) << tamrelsafe::to_hex(test.bytes);
    }
}

}  // namespace
