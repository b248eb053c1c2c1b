/*
 * Pins the LAN key schedule and nearby helpers to fixed answers. It covers the keyed BLAKE2b
 * subkey for each label, length checks on keys and outputs, the public key, device id and
 * fingerprint of a known private key, the text sanitizer's rules and idempotence, and the two log
 * digests. A change in any label, length or field order shows up as a mismatch with the
 * independently computed values.
 */
#include "lan/protocol/key_schedule.hpp"

#include "hex.hpp"

#include "database.hpp"
#include "errors.hpp"
#include "keys.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <random>

using tamrel_lan::Secret;
using tamrel_lan_test::hex;
using tamrel_lan_test::unhex;

namespace {

std::string counting_bytes(std::size_t size) {
    // Byte i equals i, so 32 bytes give the key 00 01 .. 1f that the expected values are computed
    // with.
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(i);
    }
    return bytes;
}

// Expected values from Python's hashlib.blake2b(label, key=00 01 .. 1f, digest_size=32).
TEST(KeySchedule, EverySubkeyUsesItsLabelAndParent) {
    const std::string key = counting_bytes(32);
    tamrel_enc::Key database_key;
    database_key.key = key;
    database_key.salt = std::string(16, '\x02');
    const auto passphrase = tamrel_lan::PassphraseKeys::derive(database_key);
    const auto cluster = tamrel_lan::ClusterKeys::derive(key);
    struct Case {
        const char* label;
        // A reference is enough, because passphrase and cluster live for the whole test.
        const Secret& subkey;
        const char* expected;
    };
    const Case cases[] = {
        {"passphrase", passphrase.passphrase, "cd7d5070c3948037980acd3f1645ed3a4187dfa1f2d6327af6db3d05a2b56032"},
        {"pairing", passphrase.pairing, "62b1fa343bb29e84877dae941b1baf8c43e01b8238dbff2987fd0ebe16ad072a"},
        {"log (version 1)", passphrase.log, "c0d1eb4fed335f330e393715e5a7b6d7719470f34493fae257da3a46dd312c25"},
        {"beacon", cluster.beacon, "3f59ce65ca91389908fcc5b9f59a0a5836874bdeec3e18ef1f9a6076c298ae34"},
        {"tag", cluster.tag, "36d08777c77f70dc3773d995c4ed0cd7f9c544691812d8aacde2ffe84a9c46fd"},
        {"digest", cluster.digest, "537a012d4f5b2676c78d3c5819aa4ace9942c15614a4f7adc0d57e824567b8f1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex(c.subkey.view()), c.expected) << c.label;
    }
}

TEST(KeySchedule, KeyAndOutputLengthsAreChecked) {
    for (std::size_t size : {std::size_t{16}, std::size_t{64}}) {
        // Keys of 16 and 64 bytes, both ends of the accepted range, give a subkey of kSubkeyBytes.
        EXPECT_EQ(tamrel_lan::subkey(counting_bytes(size), "label").size(), tamrel_lan::kSubkeyBytes) << size;
    }
    for (std::size_t size : {std::size_t{0}, std::size_t{15}, std::size_t{65}}) {
        // The empty key and keys one byte outside that range throw InvalidKeyError.
        EXPECT_THROW((void)tamrel_lan::subkey(counting_bytes(size), "label"), tamrel_enc::InvalidKeyError) << size;
    }
    tamrel_enc::Key short_key;
    short_key.key = counting_bytes(15);
    // PassphraseKeys::derive applies the same check to the database key.
    EXPECT_THROW((void)tamrel_lan::PassphraseKeys::derive(short_key), tamrel_enc::InvalidKeyError);

    // keyed_hash accepts output lengths 1 and 64 and an empty key, but throws for output length 0
    // or 65 and for a 65-byte key.
    EXPECT_EQ(tamrel_lan::keyed_hash(1, "", "m").size(), 1u);
    EXPECT_EQ(tamrel_lan::keyed_hash(64, counting_bytes(64), "m").size(), 64u);
    EXPECT_THROW((void)tamrel_lan::keyed_hash(0, "", "m"), tamrel_enc::InvalidKeyError);
    EXPECT_THROW((void)tamrel_lan::keyed_hash(65, "", "m"), tamrel_enc::InvalidKeyError);
    EXPECT_THROW((void)tamrel_lan::keyed_hash(32, counting_bytes(65), "m"), tamrel_enc::InvalidKeyError);
}

// RFC 7748 6.1: Alice's key pair. Device id and fingerprint from Python's hashlib.
TEST(KeySchedule, DeviceIdentityOfAKnownKey) {
    const std::string private_key = unhex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
    const std::string public_key = tamrel_lan::public_key(private_key);
    EXPECT_EQ(hex(public_key), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    // device_id is 16 bytes, shown as 32 hex digits.
    EXPECT_EQ(hex(tamrel_lan::device_id(public_key)), "df54b84b0edb161207beebb6455d79cc");
    // The last group's 40-bit value is a multiple of 100000: its zeros stay.
    EXPECT_EQ(tamrel_lan::fingerprint(public_key), "97764 63030 38152 57383 31888 00000");
    EXPECT_EQ(tamrel_lan::fingerprint(std::string(32, '\0')), "08122 88314 72135 16015 22957 54866");

    // A private key one byte short or one byte long yields an empty string rather than an
    // exception.
    EXPECT_EQ(tamrel_lan::public_key(private_key.substr(1)), "");
    EXPECT_EQ(tamrel_lan::public_key(private_key + "x"), "");

    const auto fresh = tamrel_lan::new_device_key();
    EXPECT_EQ(fresh.private_key.size(), 32u);
    EXPECT_EQ(fresh.public_key, tamrel_lan::public_key(fresh.private_key.view()));
    EXPECT_EQ(tamrel_lan::fingerprint(fresh.public_key).size(), tamrel_lan::kFingerprintCharacters);
}

TEST(KeySchedule, SanitizeText) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    // The cases fix the rules. Invalid UTF-8, controls and some format characters are dropped,
    // while others and the no-break space are kept. Output is cut to at most 100 bytes at a
    // character boundary. Only ASCII blanks are trimmed, and trimming comes after both dropping
    // and cutting. For example, 98 letters, a space and a 3-byte character make 102 bytes; the
    // character straddles byte 100 and is dropped whole, and the space left at the end is then
    // trimmed.
    const Case cases[] = {
        {"blanks trimmed", "  Laptop  ", "Laptop"},
        {"controls dropped", "a\tb\nc\x7f", "abc"},
        {"no-break space kept, not trimmed", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},
        {"zero width space dropped",
         "a\xe2\x80\x8b"
         "b",
         "ab"},
        {"zero width joiner kept",
         "a\xe2\x80\x8d"
         "b",
         "a\xe2\x80\x8d"
         "b"},
        {"U+2065 kept", "a\xe2\x81\xa5", "a\xe2\x81\xa5"},
        {"right-to-left override dropped",
         "a\xe2\x80\xae"
         "b",
         "ab"},
        {"byte order mark dropped",
         "\xef\xbb\xbf"
         "a",
         "a"},
        {"C1 control dropped",
         "a\xc2\x85"
         "b",
         "ab"},
        {"overlong pair dropped",
         "a\xc0\xaf"
         "b",
         "ab"},
        {"encoded surrogate dropped",
         "a\xed\xa0\x80"
         "b",
         "ab"},
        {"above U+10FFFF dropped",
         "a\xf4\x90\x80\x80"
         "b",
         "ab"},
        {"truncated sequence: lead dropped, rest read again",
         "a\xe2\x80"
         "b",
         "ab"},
        {"lead byte before ASCII keeps the ASCII",
         "\xe2"
         "abc",
         "abc"},
        {"emoji kept", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"only blanks", "   ", ""},
        {"blank inside a dropped run", " \xe2\x80\x8b ", ""},
        {"101 letters", std::string(101, 'x'), std::string(100, 'x')},
        {"cut before a character that straddles byte 100", std::string(99, 'x') + "\xe2\x82\xac", std::string(99, 'x')},
        {"blank before the cut trimmed", std::string(98, 'x') + " \xe2\x82\xac", std::string(98, 'x')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tamrel_lan::sanitize_text(c.input), c.expected) << c.name;
    }
}

TEST(KeySchedule, SanitizedTextIsStable) {
    // A fixed seed keeps the 2000 rounds reproducible. Even rounds use arbitrary bytes. Odd rounds
    // draw from blanks, controls and fragments of multi-byte sequences, so near-valid UTF-8 comes
    // up often. Lengths cycle through 0 to 159, so many inputs exceed the cap.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> byte(0, 255);
    const char alphabet[] = {' ', 'a', '\x01', '\xc2', '\xa0', '\xe2', '\x80', '\x8b', '\xf0', '\x9f', '\xed', '\xbf'};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 1);
    for (int round = 0; round < 2000; ++round) {
        std::string text(static_cast<std::size_t>(round % 160), '\0');
        for (auto& ch : text) {
            ch = round % 2 == 0 ? static_cast<char>(byte(random)) : alphabet[pick(random)];
        }
        const std::string once = tamrel_lan::sanitize_text(text);
        EXPECT_LE(once.size(), tamrel_lan::kSanitizedTextMaxBytes);
        // Sanitizing must be idempotent: a second pass may not drop, cut or trim anything more.
        // ASSERT stops at the first counterexample and prints its input in hex.
        ASSERT_EQ(tamrel_lan::sanitize_text(once), once) << hex(text);
    }
}

// ---- log digests ----------------------------------------------------------------

tamrel_data::LogLine line(const std::string& id, std::int64_t time, const std::string& password) {
    // Every line gets the same parent_id and content apart from the password, so tests can change
    // one field at a time.
    tamrel_data::LogLine result;
    result.id = id;
    result.parent_id = "parent";
    result.time = time;
    tamrel_data::LineContent& content = result.edit_content();
    content.created = "2024-05-01T10:00:00.000000Z";
    content.action = tamrel_data::Action::add;
    content.entry_name = "mail";
    content.entry.name = "mail";
    content.entry.properties["password"] = password;
    return result;
}

TEST(LogDigest, FollowsContentAndOrderButNotParents) {
    const std::string key = counting_bytes(32);
    tamrel_data::Database database;
    database.log = {line("a1", 1714557600000000, "one"), line("b2", 1714557700000000, "two")};
    // log_digest follows each line's content, while log_id_digest follows only ids and times; both
    // change when the order changes.
    const std::string digest = tamrel_lan::log_digest(key, database);
    const std::string id_digest = tamrel_lan::log_id_digest(key, database);
    EXPECT_EQ(digest.size(), tamrel_lan::kLogDigestBytes);

    tamrel_data::Database other_parents = database;
    other_parents.log[1].parent_id = "another parent";
    // log_digest ignores parent_id.
    EXPECT_EQ(tamrel_lan::log_digest(key, other_parents), digest);

    tamrel_data::Database other_content = database;
    other_content.log[1].edit_content().entry.properties["password"] = "changed";
    EXPECT_NE(tamrel_lan::log_digest(key, other_content), digest);
    EXPECT_EQ(tamrel_lan::log_id_digest(key, other_content), id_digest);

    tamrel_data::Database other_order = database;
    std::swap(other_order.log[0], other_order.log[1]);
    EXPECT_NE(tamrel_lan::log_digest(key, other_order), digest);
    EXPECT_NE(tamrel_lan::log_id_digest(key, other_order), id_digest);

    // The id digest is a 16-byte keyed hash over one line per entry, in log order: the id, a tab,
    // the time as a decimal integer, and a newline.
    EXPECT_EQ(tamrel_lan::log_id_digest(key, database),
              tamrel_lan::keyed_hash(16, key, "a1\t1714557600000000\nb2\t1714557700000000\n"));
}

TEST(LogDigest, UnreadableTimeContributesItsRawValues) {
    const std::string key = counting_bytes(32);
    tamrel_data::Database database;
    database.log = {line("c3", 0, "x")};
    database.log[0].time_unreadable = true;
    database.log[0].raw_t = tamrel_json::Json("yesterday");
    // When the time cannot be read, raw_t appears as JSON text, quotes included, in place of the
    // number, followed by one more tab-separated field that prints as null here.
    EXPECT_EQ(tamrel_lan::log_id_digest(key, database), tamrel_lan::keyed_hash(16, key, "c3\t\"yesterday\"\tnull\n"));
}

TEST(LogDigest, EmptyLogAndKeyLength) {
    tamrel_data::Database database;
    // Python: hashlib.blake2b(b"", key=00 01 .. 1f, digest_size=16)
    EXPECT_EQ(hex(tamrel_lan::log_digest(counting_bytes(32), database)), "3daf97bce7888fd59773c66bf647459c");
    for (std::size_t size : {std::size_t{31}, std::size_t{33}}) {
        // Both digests reject a key one byte away from 32, while subkey accepts anything from 16
        // to 64.
        EXPECT_THROW((void)tamrel_lan::log_digest(counting_bytes(size), database), tamrel_enc::InvalidKeyError);
        EXPECT_THROW((void)tamrel_lan::log_id_digest(counting_bytes(size), database), tamrel_enc::InvalidKeyError);
    }
}

}  // namespace
