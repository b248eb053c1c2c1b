/*
 * Tests the passkey record codec and its helpers: writing a Passkey to a database entry, reading
 * it back with or without secrets, and entry names derived from the id. They also cover text
 * cleaning for display, relying-party checks, memory wiping and creation of new passkeys. Expected
 * record texts and names are read from files under the test data directory, which holds the writer
 * to a fixed byte-for-byte output. Two fixed passkeys are used throughout: a plain one, and one
 * whose texts need every kind of escaping. The member-case table edits the plain record one JSON
 * member at a time to test each reader check.
 */
#include "passkey/passkey.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "../support/marked_frees_allocator.hpp"
#include "base64.hpp"
#include "json.hpp"

namespace {

using tamrel_json::Json;
using tamrel_passkey::Passkey;

// golden/ holds record texts and entry names made by golden/make_golden.py, which
// writes the codec's text form and the BLAKE2b names on its own.
std::string read_golden(const std::string& name) {
    // Opens in binary mode so files compare byte for byte, with no newline translation. A missing
    // file fails the test and yields an empty string.
    std::ifstream file(std::string(TAMREL_TEST_DATA_DIR) + "/golden/" + name, std::ios::binary);
    EXPECT_TRUE(file) << name;
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Gives consecutive byte values starting at first, converted through char. For example,
// byte_range(200, 56) runs from 200 to 255.
std::string byte_range(int first, int count) {
    std::string bytes;
    for (int i = 0; i < count; ++i) bytes.push_back(static_cast<char>(first + i));
    return bytes;
}

// The records of golden/passkey-plain.* and golden/passkey-escapes.*.
Passkey plain_passkey() {
    Passkey passkey;
    passkey.id = byte_range(0, 16);
    passkey.rp = "example.com";
    passkey.rp_name = "Example";
    passkey.user = "\x01\x02\x03";
    passkey.user_name = "alice@example.com";
    passkey.display_name = "Alice";
    passkey.key = tamrelsafe::SecretBytes(byte_range(32, 32));
    passkey.prf = tamrelsafe::SecretBytes(byte_range(64, 32));
    passkey.at = "2026-12-13T10:00:00.000000Z";
    passkey.by = "Laptop (Linux)";
    return passkey;
}

// Its texts need quote, backslash and control escapes, and they carry bytes such as 0xFF that are
// never valid UTF-8. The user handle is 64 bytes, the upper limit. at and by keep their defaults.
Passkey escapes_passkey() {
    Passkey passkey;
    passkey.id = byte_range(200, 56);
    passkey.rp = "xn--bcher-kva.example";
    passkey.rp_name = "Caf\xC3\xA9 \xFF";
    passkey.user = std::string(64, '\xFF');
    passkey.user_name = "quote \" backslash \\ tab\t nl\n";
    passkey.display_name = "ctl\x01\x1F sep\xE2\x80\xA8\xE2\x80\xA9 del\x7F";
    passkey.key = tamrelsafe::SecretBytes(std::string(32, '\xAB'));
    passkey.prf = tamrelsafe::SecretBytes(std::string(32, '\xCD'));
    return passkey;
}

// Secrets are compared through view(), the bytes they hold, along with every other member.
void expect_same(const Passkey& actual, const Passkey& expected) {
    EXPECT_EQ(actual.id, expected.id);
    EXPECT_EQ(actual.rp, expected.rp);
    EXPECT_EQ(actual.rp_name, expected.rp_name);
    EXPECT_EQ(actual.user, expected.user);
    EXPECT_EQ(actual.user_name, expected.user_name);
    EXPECT_EQ(actual.display_name, expected.display_name);
    EXPECT_EQ(actual.algorithm, expected.algorithm);
    EXPECT_EQ(actual.key.view(), expected.key.view());
    EXPECT_EQ(actual.prf.view(), expected.prf.view());
    EXPECT_EQ(actual.at, expected.at);
    EXPECT_EQ(actual.by, expected.by);
}

tamrel_data::DataEntry entry_of(std::string name, std::string record) {
    tamrel_data::DataEntry entry;
    entry.name = std::move(name);
    entry.properties.emplace("record", std::move(record));
    return entry;
}

bool is_lower_hex(const std::string& text) { return text.find_first_not_of("0123456789abcdef") == std::string::npos; }

TEST(PasskeyRecord, WritesTheGoldenRecords) {
    for (const auto& [stem, passkey] :
         {std::pair{"passkey-plain", plain_passkey()}, std::pair{"passkey-escapes", escapes_passkey()}}) {
        SCOPED_TRACE(stem);
        const std::optional<tamrel_data::DataEntry> entry = tamrel_passkey::to_entry(passkey);
        ASSERT_TRUE(entry);
        // The name depends only on the id, so each stem is checked against its own name file.
        EXPECT_EQ(entry->name, read_golden(std::string(stem) + ".name"));
        ASSERT_EQ(entry->properties.size(), 1u);
        const std::string& record = entry->properties.at("record");
        EXPECT_EQ(record, read_golden(std::string(stem) + ".json"));
        std::string error;
        // Parsing the record and dumping it again gives the same text, so the writer already emits
        // the codec's own form.
        EXPECT_EQ(Json::parse(record, error).dump(), record) << "the codec writes the same text";
        EXPECT_NE(entry->edited, 0);
    }
}

TEST(PasskeyRecord, RoundTripsWithAndWithoutSecrets) {
    for (const Passkey& passkey : {plain_passkey(), escapes_passkey()}) {
        const std::optional<tamrel_data::DataEntry> entry = tamrel_passkey::to_entry(passkey);
        ASSERT_TRUE(entry);
        std::optional<Passkey> with_secrets = tamrel_passkey::read_passkey_with_secrets(*entry);
        ASSERT_TRUE(with_secrets);
        expect_same(*with_secrets, passkey);

        // The public reader must return the same passkey with both secrets empty.
        Passkey without_secrets = passkey;
        without_secrets.key.clear();
        without_secrets.prf.clear();
        const std::optional<Passkey> public_only = tamrel_passkey::read_passkey_public(*entry);
        ASSERT_TRUE(public_only);
        expect_same(*public_only, without_secrets);

        const Passkey moved = std::move(*with_secrets);  // the secrets move out and leave nothing behind
        EXPECT_TRUE(with_secrets->key.empty() && with_secrets->prf.empty());
        EXPECT_EQ(moved.key.view(), passkey.key.view());
    }
}

TEST(PasskeyRecord, ReadsAnyMemberOrderAndWhiteSpace) {
    // Members come in another order than the writer's, with extra white space and an unknown
    // "extra" member. The reader ignores that member and still gives back the plain passkey.
    const std::string record =
        "{ \"user name\" : \"alice@example.com\",\n \"format\": \"TamrelSafe passkey 1\", \"extra\": [1],"
        " \"id\": \"AAECAwQFBgcICQoLDA0ODw\", \"rp\": \"example.com\", \"rp name\": \"Example\","
        " \"user\": \"AQID\", \"display name\": \"Alice\", \"algorithm\": -7,"
        " \"key\": \"ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8\","
        " \"prf\": \"QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8\","
        " \"at\": \"2026-12-13T10:00:00.000000Z\", \"by\": \"Laptop (Linux)\" }";
    const std::optional<Passkey> read =
        tamrel_passkey::read_passkey_with_secrets(entry_of(read_golden("passkey-plain.name"), record));
    ASSERT_TRUE(read);
    expect_same(*read, plain_passkey());
}

// One member of the plain record replaced by a JSON value (none: left out). The entry
// is named after the id the record then holds, so that only the change itself counts.
struct MemberCase {
    const char* what;
    const char* member;
    std::optional<Json> value;
    bool reads;
};

// Parses the plain golden record, then sets or erases one member. When the edited id decodes
// canonically, the entry is renamed after it; otherwise it keeps the plain name.
tamrel_data::DataEntry plain_entry_with(const char* member, const std::optional<Json>& value) {
    std::string error;
    Json::object members = Json::parse(read_golden("passkey-plain.json"), error).take_object();
    if (value) {
        members[member] = *value;
    } else {
        members.erase(member);
    }
    std::string name = read_golden("passkey-plain.name");
    const auto id =
        tamrel_base_64::decode_canonical(members["id"].string_value(), tamrel_base_64::Variant::url_unpadded);
    if (id) {
        name = tamrel_passkey::passkey_entry_name(*id);
    }
    return entry_of(name, Json(members).dump());
}

std::string base64url_of(const std::string& bytes) {
    return tamrel_base_64::encode(bytes, tamrel_base_64::Variant::url_unpadded);
}

// The table fixes the limits the readers keep. Ids run from 16 to 64 bytes, user handles from 1 to
// 64, names up to 256 bytes, and the key is exactly 32 bytes. Binary members must be canonical
// unpadded base64url with no unused bits set. algorithm must be -7, though written as -7.0 is
// allowed. The format string must match exactly, and rp must be lower case and not an IPv4
// address. Every member must be present with the right type.
std::vector<MemberCase> member_cases() {
    const std::string id16 = byte_range(0, 16);
    return {
        {"algorithm -7.0", "algorithm", Json(-7.0), true},
        {"algorithm as a string", "algorithm", Json("-7"), false},
        {"algorithm -8", "algorithm", Json(-8), false},
        {"algorithm missing", "algorithm", std::nullopt, false},
        {"format of version 2", "format", Json("TamrelSafe passkey 2"), false},
        {"format missing", "format", std::nullopt, false},
        {"id of 15 bytes", "id", Json(base64url_of(byte_range(0, 15))), false},
        {"id of 64 bytes", "id", Json(base64url_of(byte_range(0, 64))), true},
        {"id of 65 bytes", "id", Json(base64url_of(byte_range(0, 65))), false},
        {"id with padding", "id", Json(base64url_of(id16) + "=="), false},
        {"id with the standard alphabet", "id", Json("AAECAwQFBgcICQoLDA0O+w"), false},
        {"id with a slash", "id", Json("AAECAwQFBgcICQoLDA0O/w"), false},
        {"id with a line break", "id", Json(base64url_of(id16) + "\n"), false},
        {"id with unused bits set", "id", Json("AAECAwQFBgcICQoLDA0ODx"), false},
        {"id as a number", "id", Json(1), false},
        {"user of no bytes", "user", Json(""), false},
        {"user of 64 bytes", "user", Json(base64url_of(std::string(64, 'u'))), true},
        {"user of 65 bytes", "user", Json(base64url_of(std::string(65, 'u'))), false},
        {"user name of 256 bytes", "user name", Json(std::string(256, 'n')), true},
        {"user name of 257 bytes", "user name", Json(std::string(257, 'n')), false},
        {"display name of 257 bytes", "display name", Json(std::string(257, 'n')), false},
        {"rp name of 256 bytes", "rp name", Json(std::string(256, 'n')), true},
        {"rp name of 257 bytes", "rp name", Json(std::string(257, 'n')), false},
        {"rp with a capital", "rp", Json("Example.com"), false},
        {"rp as an IPv4 address", "rp", Json("192.168.1.1"), false},
        {"rp as a number", "rp", Json(1), false},
        {"at missing", "at", std::nullopt, false},
        {"by as null", "by", Json(nullptr), false},
        {"key of 31 bytes", "key", Json(base64url_of(std::string(31, 'k'))), false},
        {"key of 33 bytes", "key", Json(base64url_of(std::string(33, 'k'))), false},
        {"key with unused bits set", "key", Json("ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj9"), false},
        {"prf missing", "prf", std::nullopt, false},
    };
}

// Both readers must agree on every case, so the public reader also checks the encoding and length
// of the secrets, even though it drops them.
TEST(PasskeyRecord, ReadersCheckEveryMember) {
    for (const MemberCase& c : member_cases()) {
        const tamrel_data::DataEntry entry = plain_entry_with(c.member, c.value);
        EXPECT_EQ(tamrel_passkey::read_passkey_with_secrets(entry).has_value(), c.reads) << c.what;
        EXPECT_EQ(tamrel_passkey::read_passkey_public(entry).has_value(), c.reads) << c.what << " (public)";
    }
}

TEST(PasskeyRecord, RefusesDamagedEntries) {
    const std::string name = read_golden("passkey-plain.name");
    const std::string record = read_golden("passkey-plain.json");
    const std::string other_name = tamrel_passkey::passkey_entry_name(byte_range(1, 16));
    tamrel_data::DataEntry without_record = entry_of(name, record);
    // Keeps the record text, but under a property not named "record".
    without_record.properties.clear();
    without_record.properties.emplace("notes", record);

    struct Case {
        const char* what;
        tamrel_data::DataEntry entry;
    };
    // A valid record is refused when its name is not the one derived from its id, when the entry
    // lacks the record property, or when the text is not a JSON object. The last check shows that
    // the unedited pair does read.
    const Case cases[] = {
        {"moved to another passkey's name", entry_of(other_name, record)},
        {"under a name without the prefix", entry_of(name.substr(1), record)},
        {"under the bare prefix", entry_of("TamrelSafe passkey ", record)},
        {"without the record property", without_record},
        {"not JSON", entry_of(name, record.substr(0, record.size() - 1))},
        {"a JSON array", entry_of(name, "[" + record + "]")},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(tamrel_passkey::read_passkey_with_secrets(c.entry)) << c.what;
        EXPECT_FALSE(tamrel_passkey::read_passkey_public(c.entry)) << c.what;
    }
    EXPECT_TRUE(tamrel_passkey::read_passkey_public(entry_of(name, record)));
}

TEST(PasskeyRecord, WriterRefusesInvalidPasskeys) {
    struct Case {
        const char* what;
        void (*change)(Passkey&);
    };
    // The writer keeps the readers' limits, and also refuses an empty rp, a top label made of
    // digits, and an algorithm of -257.
    const Case cases[] = {
        {"id of 15 bytes", [](Passkey& p) { p.id.resize(15); }},
        {"id of 65 bytes", [](Passkey& p) { p.id.resize(65, 'x'); }},
        {"empty rp", [](Passkey& p) { p.rp.clear(); }},
        {"rp with a top label of digits", [](Passkey& p) { p.rp = "example.123"; }},
        {"user of no bytes", [](Passkey& p) { p.user.clear(); }},
        {"user of 65 bytes", [](Passkey& p) { p.user.resize(65, 'u'); }},
        {"display name of 257 bytes", [](Passkey& p) { p.display_name.assign(257, 'd'); }},
        {"algorithm -257", [](Passkey& p) { p.algorithm = -257; }},
        {"key of 31 bytes", [](Passkey& p) { p.key.truncate(31); }},
        {"prf missing", [](Passkey& p) { p.prf.clear(); }},
    };
    for (const Case& c : cases) {
        Passkey passkey = plain_passkey();
        c.change(passkey);
        EXPECT_FALSE(tamrel_passkey::to_entry(passkey)) << c.what;
    }
    // The upper limits themselves are accepted: a 64-byte id and user handle, and a 256-byte rp
    // name.
    Passkey limits = plain_passkey();
    limits.id.assign(64, 'i');
    limits.user.assign(64, 'u');
    limits.rp_name.assign(256, 'r');
    EXPECT_TRUE(tamrel_passkey::to_entry(limits));
}

TEST(PasskeyEntryName, DerivesFromTheIdAlone) {
    const std::string id = byte_range(0, 16);
    const std::string name = tamrel_passkey::passkey_entry_name(id);
    // The name is the 19-byte prefix followed by 32 lower-case hex characters, 51 bytes in all.
    ASSERT_EQ(name.size(), tamrel_passkey::kEntryNameBytes);
    EXPECT_EQ(name.size(), 51u);
    EXPECT_TRUE(name.starts_with("TamrelSafe passkey "));
    EXPECT_TRUE(is_lower_hex(name.substr(19)));
    EXPECT_EQ(name, read_golden("passkey-plain.name"));
    // The same id always gives the same name.
    EXPECT_EQ(tamrel_passkey::passkey_entry_name(id), name);

    std::string changed = id;
    // Flipping the low bit of the last byte changes the name.
    changed.back() ^= 1;
    EXPECT_NE(tamrel_passkey::passkey_entry_name(changed), name);

    EXPECT_TRUE(tamrel_passkey::is_passkey_entry_name(name));
    // is_passkey_entry_name checks only the prefix, trailing space included, and is
    // case-sensitive. The bare prefix counts here, even though the readers refuse entries with
    // that name.
    EXPECT_TRUE(tamrel_passkey::is_passkey_entry_name("TamrelSafe passkey "));
    EXPECT_FALSE(tamrel_passkey::is_passkey_entry_name("TamrelSafe passkey"));
    EXPECT_FALSE(tamrel_passkey::is_passkey_entry_name("tamrelsafe passkey 0123"));
}

TEST(DisplayText, LeavesOutControlAndDirectionCharacters) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const std::string e_acute = "\xC3\xA9";
    std::string e_acutes;
    for (int i = 0; i < 150; ++i) e_acutes += e_acute;
    // display_text drops ASCII controls, DEL, C1 controls and the direction and separator
    // characters tested here, and drops lone continuation bytes such as a run of 0x80. It keeps an
    // incomplete sequence at the end of the text. It cuts to at most 256 bytes without splitting a
    // character: 150 two-byte characters become 128, and 255 letters plus one two-byte character
    // keep only the letters.
    const Case cases[] = {
        {"a\xE2\x80\xAE"
         "b",
         "ab"},
        {"line\nbreak\ttab\r\x7F", "linebreaktab"},
        {"c1\xC2\x85\xC2\x9F end", "c1 end"},
        {"\xD8\x9C"
         "x\xE2\x80\x8E\xE2\x80\x8F\xE2\x80\xA8\xE2\x81\xA6\xE2\x81\xA9y",
         "xy"},
        {"\xE2\x80\xA7\xE2\x81\xAA", "\xE2\x80\xA7\xE2\x81\xAA"},  // neighbours of the ranges stay
        {"ends in \xC2", "ends in \xC2"},
        {"cut \xE2\x80", "cut \xE2\x80"},
        {e_acutes, e_acutes.substr(0, 256)},
        {std::string(255, 'a') + e_acute, std::string(255, 'a')},
        {std::string(300, 'a'), std::string(256, 'a')},
        {"\x80" + std::string(300, '\x80'), ""},
        {"\x01\x02\x03", ""},
        // What is left when a byte goes must not join into a sequence that stays.
        {std::string("a\xE2\x80\x00\xAE"
                     "b",
                     6),
         "ab"},
        {"\xE2\x80\x1F\x7F\xAE\xE2\x81\x01\xA6x", "x"},
        {"\xC2\x0A\x85\xD8\x7F\x9C", ""},
        {"\xE2\xE2\x80\xC2\x85\xAE", "\xE2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tamrel_passkey::display_text(c.text), c.shown) << "text: \"" << c.text << "\"";
    }
}

TEST(RelyingPartyId, MustBeACanonicalHostWithANamedTopLabel) {
    struct Case {
        const char* rp;
        bool valid;
    };
    const Case cases[] = {
        {"example.com", true},
        {"login-page.my-site.example", true},
        {"localhost", true},
        {"example.c0m", true},
        {"192.168.1.1", false},
        {"example.123", false},
        {"123", false},
        {"Example.com", false},
        {"example.com.", false},
        {"", false},
        {"https://example.com", false},
        {"example.com:443", false},
    };
    for (const Case& c : cases) EXPECT_EQ(tamrel_passkey::is_valid_rp_id(c.rp), c.valid) << c.rp;
}

// A passkey's texts come from the database: released, or assigned over by a copy or a move, it
// leaves none of them in freed memory.
TEST(PasskeyTexts, AreWipedWhenReleasedOrAssignedOver) {
    // Both user_name and display_name carry marked_frees::kMarker, so marked_blocks_freed_by can
    // count freed blocks that still hold it. A count of zero means no freed block kept these
    // texts.
    const auto marked = [] {
        Passkey passkey = plain_passkey();
        passkey.user_name = std::string("alice ") + marked_frees::kMarker + " at example.com";
        passkey.display_name = std::string("Alice ") + marked_frees::kMarker + " of Example";
        return passkey;
    };
    const Passkey replacement = plain_passkey();
    struct Case {
        const char* what;
        std::function<void()> run;
    };
    // Each case frees string memory by one path: destruction, copy construction, copy assignment,
    // move assignment from a temporary, and move construction.
    const Case cases[] = {
        {"released", [&] { const Passkey passkey = marked(); }},
        {"copied, both released", [&] {
             const Passkey passkey = marked();
             const Passkey copy = passkey;
         }},
        {"copied over", [&] {
             Passkey passkey = marked();
             passkey = replacement;
         }},
        {"moved over", [&] {
             Passkey passkey = marked();
             passkey = plain_passkey();
         }},
        {"moved away, both released", [&] {
             Passkey passkey = marked();
             const Passkey taken = std::move(passkey);
         }},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(marked_frees::marked_blocks_freed_by(test.run), 0) << test.what;
    }
}

TEST(CreatePasskey, FillsANewRecord) {
    const tamrelsafe::TimePoint now = 1797069600123456789;  // 2026-12-12T10:00:00.123456789Z
    const tamrelsafe::SecretBytes key(std::string(32, 'k'));
    // The address is reduced to its host and lower-cased. rp_name and user_name go through
    // display-text cleaning, which removes the direction mark and the newline.
    Passkey created = tamrel_passkey::create_passkey("HTTPS://Login.Example.COM/sign-in", "Example\xE2\x80\xAE Inc",
                                                     "user-1", "alice\n", "Alice", key, "This device", now);
    EXPECT_EQ(created.rp, "login.example.com");
    EXPECT_EQ(created.rp_name, "Example Inc");
    EXPECT_EQ(created.user_name, "alice");
    // A new passkey gets a 16-byte id and a 32-byte prf. at keeps six fraction digits, so
    // .123456789 becomes .123456, which is truncation and not rounding.
    EXPECT_EQ(created.id.size(), 16u);
    EXPECT_EQ(created.prf.size(), 32u);
    EXPECT_EQ(created.at, tamrelsafe::time_point_to_text(now));
    EXPECT_EQ(created.at, "2026-12-12T10:00:00.123456Z");
    EXPECT_EQ(created.algorithm, -7);
    EXPECT_TRUE(tamrel_passkey::to_entry(created));

    const Passkey other = tamrel_passkey::create_passkey("example.com", "", "u", "", "", key, "", now);
    // The id and prf differ between two passkeys created at the same time stamp.
    EXPECT_NE(other.id, created.id);
    EXPECT_NE(other.prf.view(), created.prf.view());

    // An address with no host leaves rp empty rather than failing, and the writer then refuses the
    // passkey.
    Passkey no_host = tamrel_passkey::create_passkey("https:///path", "", "u", "", "", key, "", now);
    EXPECT_EQ(no_host.rp, "");
    EXPECT_FALSE(tamrel_passkey::to_entry(no_host));
}

}  // namespace
