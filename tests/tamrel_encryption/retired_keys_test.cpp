/*
 * Tests the retired-key records. make_retired_key builds a record, and retired_key_entry turns it
 * into a named entry whose "record" property holds JSON. read_retired_keys merges the log lines of
 * each entry into one RetiredKey per salt. The tests also cover which names count as hidden, and
 * how find_retired_key spends its key derivations. Helpers build keys and salts filled with one
 * byte, and log lines carrying a chosen record text, so each test controls every byte. The last
 * test derives real keys on several threads at once.
 */
#include "retired_keys.hpp"

#include "errors.hpp"
#include "record_names.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

using tamrel_data::Database;
using tamrel_data::LogLine;
using tamrel_passphrase::RetiredKey;

namespace {

// A salt of the full kArgon2SaltBytes length; each fill byte gives a different salt and so a
// different retired entry.
std::string salt_of(char fill) { return std::string(tamrel_enc::kArgon2SaltBytes, fill); }

// Key bytes are exactly kKeyBytes long; the short_key case below shows that one byte less is
// rejected.
tamrel_enc::Key key_of(char fill, const std::string& salt) {
    tamrel_enc::Key key;
    key.key = std::string(tamrel_enc::kKeyBytes, fill);
    key.salt = salt;
    return key;
}

std::string hex(const std::string& bytes) { return tamrel_passphrase::to_hex(bytes); }

// A line of a retired-key entry holding the given record text.
LogLine record_line(const std::string& entry_name, const std::string& record,
                    tamrel_data::Action action = tamrel_data::Action::add) {
    LogLine line;
    // The id hashes name plus record, so lines with different content get different ids and
    // identical calls get identical ones.
    line.id = std::to_string(std::hash<std::string>{}(entry_name + record));
    line.time = tamrel_data::kEarliestLineTime;
    tamrel_data::LineContent& content = line.edit_content();
    content.action = action;
    content.entry_name = entry_name;
    content.entry.name = entry_name;
    // The record JSON sits in the entry's "record" property, the same place retired_key_entry
    // writes it.
    content.entry.properties["record"] = record;
    return line;
}

std::string record_text(const std::string& salt_hex, const std::string& verifier_hex, const std::string& extra = "") {
    // Carries the format tag that read_retired_keys expects; extra is spliced in before the
    // closing brace, so it must start with a comma.
    return R"({"format": "TamrelSafe retired key 1", "salt": ")" + salt_hex + R"(", "verifier": ")" + verifier_hex +
           R"(", "retired at": "2024-01-01T00:00:00Z")" + extra + "}";
}

TEST(RetiredKeys, KeyedDigests) {
    // BLAKE2b-256 keyed with 32 bytes of 0x07 over the verifier label, computed independently.
    EXPECT_EQ(hex(tamrel_passphrase::verifier(key_of('\x07', salt_of('s')))),
              "9c1683bb0a42c3128e1a4b5ae224ce1fa1524434c9366e1814b382750355a4dc");
    // The check and the verifier are separate digests of the same key, so the two record fields
    // never hold the same value.
    EXPECT_NE(tamrel_passphrase::check(key_of('\x07', salt_of('s'))),
              tamrel_passphrase::verifier(key_of('\x07', salt_of('s'))));
    tamrel_enc::Key short_key = key_of('\x07', salt_of('s'));
    short_key.key.pop_back();
    // A key one byte short of kKeyBytes must throw InvalidKeyError instead of being digested.
    EXPECT_THROW((void)tamrel_passphrase::verifier(short_key), tamrel_enc::InvalidKeyError);
}

TEST(RetiredKeys, RecordIsWrittenAndReadBack) {
    const tamrel_enc::Key old_key = key_of('\x01', salt_of('a'));
    const tamrel_enc::Key check_key = key_of('\x02', salt_of('c'));
    // The retire time is in nanoseconds: 1714557600000000000 is written below as
    // "2024-05-01T10:00:00.000000Z". The check key goes by pointer, and nullptr (see the end of
    // this test) leaves the check fields out.
    const RetiredKey made = tamrel_passphrase::make_retired_key(old_key, salt_of('b'), "laptop", 1714557600000000000,
                                                                "0011223344556677", &check_key);
    const tamrel_data::DataEntry entry = tamrel_passphrase::retired_key_entry(made);
    // The name uses the hex of the retired key's own salt, not of new_salt.
    EXPECT_EQ(entry.name, "TamrelSafe retired key " + hex(salt_of('a')));
    // The expected JSON lists its keys alphabetically with fixed ", " and ": " separators, so the
    // same content always yields the same record text byte for byte.
    EXPECT_EQ(entry.properties.at("record"),
              R"({"check": ")" + hex(tamrel_passphrase::check(check_key)) + R"(", "check salt": ")" +
                  hex(salt_of('c')) +
                  R"(", "compromise": "0011223344556677", "format": "TamrelSafe retired key 1", "new salt": ")" +
                  hex(salt_of('b')) +
                  R"(", "retired at": "2024-05-01T10:00:00.000000Z", "retired by": "laptop", )"
                  R"("salt": ")" +
                  hex(salt_of('a')) + R"(", "verifier": ")" + hex(tamrel_passphrase::verifier(old_key)) + R"("})");

    Database database;
    tamrel_passphrase::add_retired_key(database, made);
    tamrel_passphrase::add_retired_key(database, made);  // same content: no second line
    EXPECT_EQ(database.log.size(), 1U);
    const tamrel_passphrase::RetiredKeys read = tamrel_passphrase::read_retired_keys(database);
    ASSERT_EQ(read.size(), 1U);
    // The result is keyed by the raw salt bytes, not by their hex.
    const RetiredKey& back = read.at(salt_of('a'));
    EXPECT_EQ(back.new_salt, salt_of('b'));
    EXPECT_EQ(back.check_salt, salt_of('c'));
    EXPECT_EQ(back.compromise, "0011223344556677");
    // verifiers collects the valid verifiers seen for a salt; with a single line it holds just
    // made.verifier.
    EXPECT_EQ(back.verifiers, std::vector<std::string>{made.verifier});
    EXPECT_TRUE(tamrel_passphrase::verifier_matches(back, old_key));
    // verifier_matches needs both the key bytes and the salt: a wrong key under salt 'a' fails,
    // and the right key bytes under salt 'z' fail too.
    EXPECT_FALSE(tamrel_passphrase::verifier_matches(back, key_of('\x09', salt_of('a'))));
    EXPECT_FALSE(tamrel_passphrase::verifier_matches(back, key_of('\x01', salt_of('z'))));

    const RetiredKey without_check = tamrel_passphrase::make_retired_key(old_key, "", "", 0, "", nullptr);
    // Searching for "check" also rules out "check salt", so with nullptr neither field is written.
    EXPECT_EQ(tamrel_passphrase::retired_key_entry(without_check).properties.at("record").find("check"),
              std::string::npos);
}

TEST(RetiredKeys, ReadingRules) {
    const std::string salt = salt_of('a');
    const std::string name = "TamrelSafe retired key " + hex(salt);
    const std::string first_verifier(32, '\x11');
    const std::string second_verifier(32, '\x22');
    // One byte longer than a standard salt; the asserts at the end show such a salt is still
    // listed.
    std::string later_salt = salt_of('l');
    later_salt.push_back('\x02');  // a later key version: read, never derived

    Database database;
    // Four lines share one name, in order: an add, an update, a third line with the invalid
    // verifier "abc" and a lone "check salt", and a remove carrying empty JSON. After them come
    // entries that must be ignored and, last, one for later_salt that must be kept.
    database.append_lines({
        record_line(name, record_text(hex(salt), hex(first_verifier), R"(, "retired by": "one")")),
        record_line(name, record_text(hex(salt), hex(second_verifier), R"(, "retired by": "two")"),
                    tamrel_data::Action::update),
        record_line(name, record_text(hex(salt), "abc", R"(, "check salt": ")" + hex(salt_of('c')) + R"(")")),
        record_line(name, "{}", tamrel_data::Action::remove),
        // Ignored: another name, an upper-case salt under the lower-case name, another format.
        record_line(name + "00", record_text(hex(salt), hex(first_verifier))),
        record_line("TamrelSafe retired key " + hex(salt_of('z')),
                    record_text("7A7A7A7A7A7A7A7A7A7A7A7A7A7A7A7A", hex(first_verifier))),
        record_line("TamrelSafe retired key " + hex(salt_of('f')),
                    R"({"format": "TamrelSafe retired key 2", "salt": ")" + hex(salt_of('f')) + R"("})"),
        record_line("TamrelSafe retired key " + hex(later_salt), record_text(hex(later_salt), hex(first_verifier))),
    });
    const tamrel_passphrase::RetiredKeys read = tamrel_passphrase::read_retired_keys(database);
    // Only salt and later_salt survive: the "00"-suffixed name, the record whose salt is spelled
    // in upper-case hex and the format-2 record give nothing.
    ASSERT_EQ(read.size(), 2U);
    const RetiredKey& retired = read.at(salt);
    EXPECT_EQ(retired.retired_by, "");  // the newest line decides the single fields
    EXPECT_EQ(retired.verifier, "");    // its verifier was no 32-byte hex
    // Unlike the single fields, verifiers keeps the valid verifier of every line in order, so both
    // 0x11 and 0x22 remain after the newer lines.
    EXPECT_EQ(retired.verifiers, (std::vector<std::string>{first_verifier, second_verifier}));
    EXPECT_EQ(retired.check_salt, "");  // "check salt" without "check" is dropped as a whole
    EXPECT_TRUE(read.contains(later_salt));
    // retired_salts returns the same salts as the keys of read_retired_keys, as a set.
    EXPECT_EQ(tamrel_passphrase::retired_salts(database), (std::set<std::string>{salt, later_salt}));
}

TEST(RetiredKeys, HiddenNames) {
    // Each name comes with the expected answers of is_reserved_record and is_internal_entry; in
    // every case a reserved name is also internal, but not the other way round.
    struct Case {
        std::string name;
        bool reserved;
        bool internal;
    };
    // A trailing space decides: "TamrelSafe event" is an ordinary name while "TamrelSafe event "
    // is reserved, and "TamrelSafe retired key " with nothing after it is reserved too.
    const std::vector<Case> cases = {
        {"TamrelSafe retired key ", true, true},
        {"TamrelSafe retired key 00", true, true},
        {"TamrelSafe event", false, false},
        {"TamrelSafe event ", true, true},
        {"TamrelSafe local network device 1", false, true},
        {"TamrelSafe use ab", false, true},
        {"TamrelSafe passkey ab", false, false},
        {"Mail", false, false},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(tamrel_passphrase::is_reserved_record(test.name), test.reserved) << test.name;
        EXPECT_EQ(tamrel_passphrase::is_internal_entry(test.name), test.internal) << test.name;
    }
    // A single byte of hex is not a salt.
    EXPECT_EQ(tamrel_passphrase::hex_salt("00"), std::nullopt);
    EXPECT_EQ(tamrel_passphrase::hex_salt(hex(salt_of('a')) + "00"), std::nullopt);  // 17 bytes ending in 0
    // hex_exact accepts upper and lower case digits, but only when the text decodes to exactly the
    // given number of bytes: four digits make two bytes, not three.
    EXPECT_EQ(tamrel_passphrase::hex_exact("ABab", 2), std::string("\xab\xab"));
    EXPECT_EQ(tamrel_passphrase::hex_exact("abab", 3), std::nullopt);
}

// Four passphrases retired one after another (salt 1 oldest), with real key derivations.
TEST(RetiredKeys, ReplacedPassphraseIsFoundWithinTheDerivationBudget) {
    const std::vector<std::string> passphrases = {"first words", "second words", "third words", "fourth words"};
    const std::string check_salt = salt_of('C');
    // Each derivation runs on its own thread through std::async, so the four here and the one
    // below overlap; each future is read once with get().
    std::vector<std::future<tamrel_enc::Key>> derived;
    for (std::size_t index = 0; index < passphrases.size(); ++index) {
        // index is captured by value because the loop variable changes before the thread runs;
        // passphrases is captured by reference and outlives every future.
        derived.push_back(std::async(std::launch::async, [&passphrases, index] {
            return tamrel_enc::Key::derive(passphrases[index], salt_of(static_cast<char>('1' + index)));
        }));
    }
    auto first_under_check_salt =
        std::async(std::launch::async, [&] { return tamrel_enc::Key::derive(passphrases[0], check_salt); });

    tamrel_passphrase::RetiredKeys retired_keys;
    for (std::size_t index = 0; index < passphrases.size(); ++index) {
        RetiredKey retired;
        retired.salt = salt_of(static_cast<char>('1' + index));
        // The months 01 to 04 follow the index, so salt 1 is the oldest retirement and salt 4 the
        // newest.
        retired.retired_at = "2024-0" + std::to_string(index + 1) + "-01T00:00:00Z";
        retired.verifier = tamrel_passphrase::verifier(derived[index].get());
        retired_keys[retired.salt] = retired;
    }
    // Salt 1 has a check under this device's check salt; salt 2 one that no passphrase here makes.
    retired_keys[salt_of('1')].check_salt = check_salt;
    retired_keys[salt_of('1')].check = tamrel_passphrase::check(first_under_check_salt.get());
    retired_keys[salt_of('2')].checks.push_back({check_salt, std::string(32, '\x5a')});

    const auto find = [&](std::string_view device_check_salt, const std::string& passphrase) {
        // device_check_salt is a string_view into check_salt or a literal, and passphrase refers
        // to an element of passphrases; all of them stay alive until every future is read below.
        return std::async(std::launch::async, [&retired_keys, device_check_salt, &passphrase] {
            return tamrel_passphrase::find_retired_key(retired_keys, device_check_salt, passphrase);
        });
    };
    // With an empty device check salt no stored check applies, so the search has to derive keys,
    // and the newest passphrase is within reach.
    auto newest = find("", passphrases[3]);
    auto oldest_without_check = find("", passphrases[0]);          // only the three newest are derived
    auto oldest_with_check = find(check_salt, passphrases[0]);     // one derivation decides it
    // passphrases[1] is the right passphrase for salt 2, but the stored check under check_salt
    // does not match it, so salt 2 is not reported even though its verifier would have matched.
    auto decided_by_its_check = find(check_salt, passphrases[1]);  // a failed check is final

    ASSERT_TRUE(newest.get().has_value());
    EXPECT_FALSE(oldest_without_check.get().has_value());
    const auto found = oldest_with_check.get();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->salt, salt_of('1'));
    EXPECT_FALSE(decided_by_its_check.get().has_value());
}

}  // namespace
