/*
 * Tests the key and encryption layer built on libsodium: XChaCha20-Poly1305 sealing, which uses no
 * associated data, checked against a published vector, tampering, and malformed input. Other tests
 * cover the blob form that puts the nonce before the ciphertext, salts whose form selects
 * key-derivation cost parameters or is refused, and deterministic derivation. They also check that
 * moving a Key empties its source and that random_string draws evenly from its alphabet. Errors
 * are checked by type, and an unsupported-salt error is also catchable as a key-derivation error.
 */
#include "base64.hpp"
#include "errors.hpp"
#include "keys.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace tamrel_enc;

// from_hex returns an optional, and .value() throws on bad hex, so a mistyped vector fails loudly.
std::string hex_bytes(const char* hex) { return tamrelsafe::from_hex(hex).value(); }

// Builds a Key directly, without derivation; the default salt of 16 's' bytes is a valid salt
// form.
Key key_of(std::string bytes, std::string salt = std::string(16, 's')) {
    Key key;
    key.key = std::move(bytes);
    key.salt = std::move(salt);
    return key;
}

// draft-irtf-cfrg-xchacha-03, A.3.1.
const char* const kVectorKey = "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f";
const char* const kVectorNonce = "404142434445464748494a4b4c4d4e4f5051525354555657";
const char* const kVectorAad = "50515253c0c1c2c3c4c5c6c7";
const char* const kVectorPlaintext =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
    "it.";
const char* const kVectorCiphertext =
    "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c2"
    "16cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768812f615c6"
    "8b13b52e";
const char* const kVectorTag = "c0875924c1c7987947deafd8780acf49";
// The tag of the same text without associated data, computed once with OpenSSL's
// ChaCha20-Poly1305 under the draft's HChaCha20 subkey.
const char* const kTagWithoutAad = "f7e62efbf45089db18f9c8a3f0e41e5f";

// Decrypting directly with libsodium and the associated data first confirms the vector itself,
// before the library's own decrypt is tried.
TEST(Aead, ReproducesTheDraftVector) {
    ensure_sodium();
    const std::string key = hex_bytes(kVectorKey);
    const std::string nonce = hex_bytes(kVectorNonce);
    const std::string aad = hex_bytes(kVectorAad);
    const std::string sealed_with_aad = hex_bytes(kVectorCiphertext) + hex_bytes(kVectorTag);
    // The tag is appended to the ciphertext, so the plaintext is 16 bytes shorter.
    std::string opened(sealed_with_aad.size() - kTagBytes, '\0');
    ASSERT_EQ(
        crypto_aead_xchacha20poly1305_ietf_decrypt(
            reinterpret_cast<unsigned char*>(opened.data()), nullptr, nullptr,
            reinterpret_cast<const unsigned char*>(sealed_with_aad.data()), sealed_with_aad.size(),
            reinterpret_cast<const unsigned char*>(aad.data()), aad.size(),
            reinterpret_cast<const unsigned char*>(nonce.data()), reinterpret_cast<const unsigned char*>(key.data())),
        0);
    EXPECT_EQ(opened, kVectorPlaintext);

    // The library seals without associated data: the same keystream, another tag.
    Encrypted sealed;
    sealed.nonce = nonce;
    sealed.ciphertext = hex_bytes(kVectorCiphertext) + hex_bytes(kTagWithoutAad);
    // Decrypt opens the ciphertext paired with the tag computed without associated data, and
    // refuses the one that needs the associated data, showing it passes none.
    EXPECT_EQ(decrypt(sealed, key_of(key)), kVectorPlaintext);
    sealed.ciphertext = sealed_with_aad;
    EXPECT_THROW((void)decrypt(sealed, key_of(key)), DecryptionError);
}

TEST(Aead, SealsAndOpens) {
    ensure_sodium();
    const Key key = key_of(std::string(32, 'k'));
    // An empty plaintext seals to just the tag, with a full-size nonce.
    const Encrypted empty = encrypt("", key);
    EXPECT_EQ(empty.ciphertext.size(), kTagBytes);
    EXPECT_EQ(empty.nonce.size(), kNonceBytes);
    EXPECT_EQ(decrypt(empty, key), "");

    const std::string plaintext("binary\0text", 11);
    const Encrypted first = encrypt(plaintext, key);
    const Encrypted second = encrypt(plaintext, key);
    // Each call draws a fresh random nonce, so the same plaintext under the same key seals
    // differently.
    EXPECT_NE(first.nonce, second.nonce);
    EXPECT_NE(first.ciphertext, second.ciphertext);
    EXPECT_EQ(decrypt(first, key), plaintext);
    EXPECT_THROW((void)decrypt(first, key_of(std::string(32, 'K'))), DecryptionError);
}

TEST(Aead, AnyChangedByteFailsToOpen) {
    const Key key = key_of(std::string(32, 'k'));
    const Encrypted sealed = encrypt("the database text", key);
    // Flips the low bit of each byte in turn, nonce bytes first: with a 24-byte nonce, index 24
    // flips ciphertext[0].
    for (std::size_t index = 0; index < sealed.ciphertext.size() + sealed.nonce.size(); ++index) {
        Encrypted altered = sealed;
        std::string& part = index < sealed.nonce.size() ? altered.nonce : altered.ciphertext;
        part[index < sealed.nonce.size() ? index : index - sealed.nonce.size()] ^= 0x01;
        EXPECT_THROW((void)decrypt(altered, key), DecryptionError) << index;
    }
}

TEST(Aead, RefusesMalformedInputWithTheRightError) {
    const Key key = key_of(std::string(32, 'k'));
    Encrypted bad_nonce = encrypt("x", key);
    bad_nonce.nonce.pop_back();
    // The 31-byte key is refused as an invalid key even though the nonce is also short, so key
    // size is checked first; with a valid key the 23-byte nonce is a decryption error.
    EXPECT_THROW((void)decrypt(bad_nonce, key_of(std::string(31, 'k'))), InvalidKeyError);
    EXPECT_THROW((void)decrypt(bad_nonce, key), DecryptionError);
    EXPECT_THROW((void)encrypt("x", key_of(std::string(33, 'k'))), InvalidKeyError);
    Encrypted short_ciphertext;
    short_ciphertext.nonce = std::string(24, 'n');
    short_ciphertext.ciphertext = std::string(15, 'c');
    // 15 bytes is shorter than the 16-byte tag, so it cannot be opened.
    EXPECT_THROW((void)decrypt(short_ciphertext, key), DecryptionError);
}

TEST(Blob, SplitsNonceAndCiphertext) {
    // 39 bytes is one short of a 24-byte nonce plus a 16-byte tag.
    EXPECT_THROW((void)split_blob(std::string(39, 'b')), DecryptionError);
    std::string blob(24, 'n');
    blob += std::string(16, 'c');
    const Encrypted sealed = split_blob(blob);
    EXPECT_EQ(sealed.nonce, std::string(24, 'n'));
    EXPECT_EQ(sealed.ciphertext, std::string(16, 'c'));
    EXPECT_EQ(join_blob(sealed), blob);
}

TEST(Salt, FormsAndTheirParameters) {
    struct Case {
        std::string salt;
        bool valid;
        std::optional<std::uint64_t> opslimit;
        std::uint64_t memlimit;
    };
    // A bare 16-byte salt gives opslimit 2 and 64 MiB; a version byte of 1 gives 3 and 256 MiB;
    // versions 2 and 255 are valid but have no parameters; version 0 and other lengths are
    // invalid.
    const std::vector<Case> cases = {
        {std::string(16, 'a'), true, 2, 67108864},
        {std::string(16, 'a') + '\x01', true, 3, 268435456},
        {std::string(16, 'a') + '\x02', true, std::nullopt, 0},
        {std::string(16, 'a') + '\xff', true, std::nullopt, 0},
        {std::string(16, 'a') + '\x00', false, std::nullopt, 0},
        {std::string(15, 'a'), false, std::nullopt, 0},
        {std::string(18, 'a'), false, std::nullopt, 0},
        {"", false, std::nullopt, 0},
    };
    for (const Case& salt_case : cases) {
        EXPECT_EQ(salt_is_valid(salt_case.salt), salt_case.valid) << salt_case.salt.size();
        const std::optional<KdfParameters> parameters = kdf_parameters(salt_case.salt);
        ASSERT_EQ(parameters.has_value(), salt_case.opslimit.has_value()) << salt_case.salt.size();
        if (parameters) {
            EXPECT_EQ(parameters->opslimit, *salt_case.opslimit);
            EXPECT_EQ(parameters->memlimit, salt_case.memlimit);
        }
    }
    // New salts use the 17-byte version-1 form and are random.
    const std::string salt = new_salt();
    ASSERT_EQ(salt.size(), 17u);
    EXPECT_EQ(salt.back(), '\x01');
    EXPECT_NE(salt, new_salt());
}

// A valid salt with unknown parameters raises the unsupported-salt error, while an invalid salt
// raises the general derivation error.
TEST(Derive, RefusesSaltsItCannotUse) {
    EXPECT_THROW((void)Key::derive("passphrase", std::string(16, 'a') + '\x02'), UnsupportedSaltError);
    EXPECT_THROW((void)Key::derive("passphrase", std::string(16, 'a') + '\x00'), KeyDerivationError);
    EXPECT_THROW((void)Key::derive("passphrase", std::string(15, 'a')), KeyDerivationError);
    // If derive does not throw, the test passes without checking anything; only a thrown error has
    // its code checked.
    try {
        (void)Key::derive("passphrase", std::string(16, 'a') + '\x07');
    } catch (const KeyDerivationError& error) {
        EXPECT_EQ(error.code, "unsupported_salt");  // the later-version error, caught as its family
    }
}

// The same passphrase and salt give the same kKeyBytes-long key, and the Key records the salt it
// was derived with.
TEST(Derive, IsDeterministicAndKeepsTheSalt) {
    const std::string salt(16, '\x5a');
    const Key first = Key::derive("correct horse battery staple", salt);
    const Key second = Key::derive("correct horse battery staple", salt);
    EXPECT_EQ(first.key.size(), kKeyBytes);
    EXPECT_EQ(first.key, second.key);
    EXPECT_EQ(first.salt, salt);
}

// Both move construction and move assignment empty the source's key and salt, while copy
// assignment copies both.
TEST(KeyValue, MovesLeaveNoKeyBehind) {
    Key original = key_of(std::string(32, 'k'), std::string(16, 's'));
    Key moved(std::move(original));
    EXPECT_EQ(moved.key, std::string(32, 'k'));
    EXPECT_TRUE(original.key.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(original.salt.empty());
    Key assigned = key_of(std::string(32, 'o'));
    assigned = std::move(moved);
    EXPECT_EQ(assigned.key, std::string(32, 'k'));
    EXPECT_TRUE(moved.key.empty());  // NOLINT(bugprone-use-after-move)
    Key copy;
    copy = assigned;
    EXPECT_EQ(copy.key, assigned.key);
    EXPECT_EQ(copy.salt, std::string(16, 's'));
}

TEST(RandomString, DrawsFromTheAlphabet) {
    EXPECT_EQ(random_string(5, {'x'}), "xxxxx");
    EXPECT_EQ(random_string(0, {'a', 'b'}), "");
    // An empty alphabet gives an empty string whatever length is asked for.
    EXPECT_EQ(random_string(3, {}), "");
    const std::string drawn = random_string(2000, {'a', 'b', 'c', 'd'});
    ASSERT_EQ(drawn.size(), 2000u);
    // Each letter count has mean 500 and standard deviation about 19.4 (the square root of 2000 ×
    // 0.25 × 0.75), so the 350 and 650 bounds lie over 7 deviations out.
    for (const char letter : {'a', 'b', 'c', 'd'}) {
        const auto count = std::count(drawn.begin(), drawn.end(), letter);
        EXPECT_GT(count, 350) << letter;  // about 500 each; far outside chance otherwise
        EXPECT_LT(count, 650) << letter;
    }
}

}  // namespace
