// Bitwarden JSON exports: refusals of the whole file, every item kind, custom field kinds,
// folders and collections, password history and passkeys.
#include "import/formats/bitwarden_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../import_test_support.hpp"

namespace {

using namespace tamrel_import;
using tamrel_import_test::key_check;

// Runs the Bitwarden JSON reader on a whole text with the shared key check and returns what that
// one call filled in: status, detail and file.
Parsed read(const std::string& text) {
    Parsed parsed;
    formats::bitwarden_json(text, key_check(), parsed);
    return parsed;
}

// An export of one item given as the members of its object.
Parsed read_item(const std::string& members, const std::string& root_members = "") {
    // With an empty root_members this builds {"items":[{...}]}; a non-empty root_members must end
    // in a comma, as the tables string in FoldersAndCollections does, or the JSON is broken.
    return read("{" + root_members + "\"items\":[{" + members + "}]}");
}

// at() throws when there is no first item or it has no notes property, so a test using this fails
// loudly instead of reading out of range.
std::string notes_of(const Parsed& parsed) { return parsed.file.items.at(0).properties.at("notes"); }

TEST(BitwardenJson, WholeFileRefusals) {
    struct Case {
        std::string text;
        int status;
        std::string detail;
    };
    // An object without items is unknown_file. Encryption is refused only when "encrypted" is the
    // boolean true, so false and the string "true" both succeed. A trailing comma is damaged, with
    // the line and reason in the detail, and 256 nested arrays reach the depth limit.
    const Case cases[] = {
        {"{}", unknown_file, ""},
        {"{\"items\":[]}", success, ""},
        {"{\"encrypted\":true,\"items\":[]}", encrypted_bitwarden, ""},
        {"{\"encrypted\":false,\"items\":[]}", success, ""},
        {"{\"encrypted\":\"true\",\"items\":[]}", success, ""},
        {"{\"items\":[{},]}", damaged, "not valid JSON, line 1: expected a value"},
        {"{\"items\":" + std::string(256, '[') + std::string(256, ']') + "}", nested_too_deeply, ""},
    };
    for (const Case& test : cases) {
        // The 256-bracket text is over 500 characters, so the trace keeps only its first 40.
        SCOPED_TRACE(test.text.substr(0, 40));
        const Parsed parsed = read(test.text);
        EXPECT_EQ(parsed.status, test.status);
        if (!test.detail.empty()) {
            EXPECT_EQ(parsed.detail, test.detail);
        }
        // The source is set even when the file is refused, so every case checks it.
        EXPECT_EQ(parsed.file.source, "Bitwarden");
    }
    // The detail of the depth refusal is checked only by its ending.
    EXPECT_TRUE(read("{\"items\":" + std::string(256, '[') + std::string(256, ']') + "}")
                    .detail.ends_with("nested too deeply"));
    // An export with no items still gets exactly this one file note.
    EXPECT_EQ(read("{\"items\":[]}").file.notes,
              std::vector<std::string>{
                  "Times of creation and change are not kept: the edit log dates each entry by the import."});
}

TEST(BitwardenJson, ItemsThatAreSkipped) {
    struct Case {
        std::string item;
        const char* name;
        const char* reason;
    };
    // A non-object is skipped with an empty name. A type that json_small_int does not accept as a
    // small whole number (a string, missing, 1.0, 1000000) gets the generic reason, while a small
    // integer with no kind behind it (0, 6) names its number. Any deletedDate that is present,
    // even "", puts the item in the trash, and the newline in the name becomes a space.
    const Case cases[] = {
        {"1", "", "not an item"},
        {"{\"name\":\"A\",\"type\":\"1\"}", "A", "of no known kind"},
        {"{\"name\":\"A\"}", "A", "of no known kind"},
        {"{\"name\":\"A\",\"type\":1.0}", "A", "of no known kind"},
        {"{\"name\":\"A\",\"type\":1000000}", "A", "of no known kind"},
        {"{\"name\":\"A\",\"type\":6}", "A", "of a kind TamrelSafe does not know (type 6)"},
        {"{\"name\":\"A\",\"type\":0}", "A", "of a kind TamrelSafe does not know (type 0)"},
        {"{\"name\":\"A\\nB\",\"type\":1,\"deletedDate\":\"\"}", "A B", "in the trash"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.item);
        const Parsed parsed = read("{\"items\":[" + test.item + "]}");
        ASSERT_EQ(parsed.file.skipped.size(), 1u);
        EXPECT_EQ(parsed.file.skipped[0].name, test.name);
        EXPECT_EQ(parsed.file.skipped[0].reason, test.reason);
    }
    // A null deletedDate counts as absent, so the item is imported.
    EXPECT_EQ(read_item("\"name\":\"A\",\"type\":2,\"deletedDate\":null").file.items.size(), 1u);
}

TEST(BitwardenJson, FoldersAndCollections) {
    // Two folders share the id "f", so the later one ("New") must win; the folder without an id
    // and the number 7 are ignored, and the tab in the collection name becomes a space.
    const std::string tables =
        "\"folders\":[{\"id\":\"f\",\"name\":\"Old\"},{\"id\":\"f\",\"name\":\"New\"},{\"name\":\"no id\"},7],"
        "\"collections\":[{\"id\":\"y\",\"name\":\"Team\\tY\"}],";
    struct Case {
        const char* members;
        const char* folder;
    };
    // An unknown folderId ("zz") falls back to the collection ids: the number 1 and the unknown
    // "x" are passed over before "y" gives "Team Y". A null folderId with no collections gives no
    // folder.
    const Case cases[] = {
        {"\"folderId\":\"f\",\"collectionIds\":[\"y\"]", "New"},
        {"\"folderId\":\"zz\",\"collectionIds\":[1,\"x\",\"y\"]", "Team Y"},
        {"\"folderId\":null", ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.members);
        const Parsed parsed = read_item(std::string("\"type\":2,\"name\":\"n\",") + test.members, tables);
        EXPECT_EQ(parsed.file.items.at(0).folder, test.folder);
    }
}

TEST(BitwardenJson, CardsIdentitiesAndSshKeys) {
    struct Case {
        std::string members;
        const char* kind;
        const char* notes;
    };
    // A month with a year is padded to two digits (3 and 2031 give 03/2031), while a month or a
    // year alone is written as given. An empty brand and a card that is not an object add no notes
    // but keep the kind. Identity and SSH key lines follow the reader's own order, not the JSON's:
    // state, licenseNumber, address3 in; Address 3 first out.
    const Case cases[] = {
        {"\"type\":3,\"card\":{\"expMonth\":\"3\",\"expYear\":\"2031\"}", "card",
         "Imported from Bitwarden (card):\nExpires: 03/2031"},
        {"\"type\":3,\"card\":{\"expMonth\":\"11\"}", "card", "Imported from Bitwarden (card):\nExpires: 11"},
        {"\"type\":3,\"card\":{\"expYear\":\"2030\",\"code\":\"999\"}", "card",
         "Imported from Bitwarden (card):\nExpires: 2030\nSecurity code: 999"},
        {"\"type\":3,\"card\":{\"brand\":\"\"}", "card", ""},
        {"\"type\":3,\"card\":\"not an object\"", "card", ""},
        {"\"type\":4,\"identity\":{\"state\":\"S\",\"licenseNumber\":\"L\",\"address3\":\"A3\"}", "identity",
         "Imported from Bitwarden (identity):\nAddress 3: A3\nState or province: S\nLicence number: L"},
        {"\"type\":5,\"sshKey\":{\"keyFingerprint\":\"F\",\"publicKey\":\"P\"}", "SSH key",
         "Imported from Bitwarden (SSH key):\nPublic key: P\nFingerprint: F"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.members);
        const Parsed parsed = read_item("\"name\":\"n\"," + test.members);
        EXPECT_EQ(parsed.file.items.at(0).kind, test.kind);
        EXPECT_EQ(notes_of(parsed), test.notes);
    }
}

TEST(BitwardenJson, CustomFieldKinds) {
    struct Case {
        const char* field;
        const char* line;  // empty: no line
        const char* kind;
    };
    // Booleans and numbers are written as JSON text, and a null value becomes "(empty)". A field
    // with neither name nor value leaves no line; a nameless one with a value is called "Custom
    // field". Type 1 counts as hidden. A linked field names its target only for linkedId values
    // the reader knows; 400 or no id gives the generic text.
    const Case cases[] = {
        {"{\"name\":\"Flag\",\"type\":2,\"value\":false}", "Flag: false", "custom fields"},
        {"{\"name\":\"Num\",\"type\":0,\"value\":12.5}", "Num: 12.5", "custom fields"},
        {"{\"name\":\"Text\",\"type\":0,\"value\":null}", "Text: (empty)", "custom fields"},
        {"{\"type\":0,\"value\":null}", "", ""},
        {"{\"type\":0,\"value\":\"v\"}", "Custom field: v", "custom fields"},
        {"{\"name\":\"Secret\",\"type\":1,\"value\":\"s\"}", "Secret: s", "hidden custom fields"},
        {"{\"name\":\"L\",\"type\":3,\"linkedId\":101}", "L: linked to the password", "custom fields"},
        {"{\"name\":\"L\",\"type\":3,\"linkedId\":304}", "L: linked to the brand", "custom fields"},
        {"{\"name\":\"L\",\"type\":3,\"linkedId\":400}", "L: linked to another field of the item", "custom fields"},
        {"{\"name\":\"L\",\"type\":3}", "L: linked to another field of the item", "custom fields"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.field);
        const Parsed parsed = read_item(std::string("\"name\":\"n\",\"type\":2,\"fields\":[") + test.field + "]");
        const Item& item = parsed.file.items.at(0);
        // An empty expected line marks the case that adds no note; its moved_to_notes is not
        // checked.
        if (*test.line == '\0') {
            EXPECT_EQ(item.properties.at("notes"), "");
            continue;
        }
        // The item is type 2, so the header names the secure note kind.
        EXPECT_EQ(item.properties.at("notes"), std::string("Imported from Bitwarden (secure note):\n") + test.line);
        EXPECT_EQ(item.moved_to_notes, std::vector<std::string>{test.kind});
    }
}

TEST(BitwardenJson, AddressMatchLabels) {
    // Only the uri with match 4 gets a label; null, 0 and the unknown 9 give plain lines, and the
    // empty uri gives no line even with a match value.
    const Parsed parsed = read_item(
        "\"name\":\"n\",\"type\":1,\"login\":{\"uris\":[{\"uri\":\"https://a.example/x\",\"match\":null},"
        "{\"uri\":\"https://b.example\",\"match\":0},{\"uri\":\"https://c.example\",\"match\":4},"
        "{\"uri\":\"\",\"match\":1},{\"uri\":\"https://d.example\",\"match\":9}]}");
    EXPECT_EQ(notes_of(parsed),
              "Imported from Bitwarden:\nAddress: https://a.example/x\nAddress: https://b.example\n"
              "Address (regular expression): https://c.example\nAddress: https://d.example");
}

// 30 undated earlier passwords u0 to u29 with five dated ones among them (one date written
// with an escape, two dates equal), and the latest 32 of them in order.
std::string long_mixed_history() {
    const std::vector<std::string> dated = {
        "{\"password\":\"d1\",\"lastUsedDate\":\"2024-02\"}",
        "{\"password\":\"d2\",\"lastUsedDate\":\"2023-01\"}",
        "{\"password\":\"d3\",\"lastUsedDate\":\"2024-02\"}",
        "{\"password\":\"d4\",\"lastUsedDate\":\"2023\\u002d06\"}",
        "{\"password\":\"d5\",\"lastUsedDate\":\"2025\"}",
    };
    std::string history = "[";
    for (int index = 0; index < 30; ++index) {
        if (index % 6 == 1) history += dated[static_cast<std::size_t>(index / 6)] + ",";
        // The last undated entry closes the array instead of taking a comma, keeping the text
        // valid JSON.
        history += "{\"password\":\"u" + std::to_string(index) + "\"}" + (index < 29 ? "," : "]");
    }
    return history;
}

// Undated entries count as older than dated ones, so of the 35 the 3 dropped to keep 32 are u0 to
// u2; the dated follow by date, with the equal d1 and d3 kept in input order.
std::vector<std::string> latest_of_long_mixed_history() {
    std::vector<std::string> latest;
    for (int index = 3; index < 30; ++index) latest.push_back("u" + std::to_string(index));
    for (const char* dated : {"d2", "d4", "d1", "d3", "d5"}) latest.emplace_back(dated);
    return latest;
}

TEST(BitwardenJson, PasswordHistory) {
    struct Case {
        const char* name;
        std::string fields;
        std::string history;
        std::string notes;
        std::vector<std::string> earlier;  // oldest first
    };
    // Entries written "N: value" for a hidden field N become "Earlier value of N" note lines
    // sorted by date, not versions. Other entries become versions, undated ones first, and the
    // note gives their count and their dates in order. A non-string password (7) is dropped but ""
    // is kept. A history written as an object is read member by member. A visible field (type 0)
    // does not claim "N: old".
    const Case cases[] = {
        {"earlier values of a hidden field",
         "[{\"name\":\"N\",\"type\":1,\"value\":\"now\"}]",
         "[{\"password\":\"N: A\",\"lastUsedDate\":\"2024-03-04\"},{\"password\":\"N: "
         "B\",\"lastUsedDate\":\"2024-01-02\"}]",
         "Imported from Bitwarden:\nN: now\nEarlier value of N: B, replaced 2024-01-02\n"
         "Earlier value of N: A, replaced 2024-03-04",
         {}},
        {"earlier passwords sorted by date",
         "[]",
         "[{\"password\":\"p2024\",\"lastUsedDate\":\"2024-05-01\"},{\"password\":\"p2023\",\"lastUsedDate\":\"2023-01-"
         "01\"}]",
         "Imported from Bitwarden:\nEarlier passwords: 2, in the edit log, replaced 2023-01-01, 2024-05-01",
         {"p2023", "p2024"}},
        {"undated first",
         "[]",
         "[{\"password\":\"dated\",\"lastUsedDate\":\"2024-05-01\"},{\"password\":\"undated\"},{\"password\":\"\"},"
         "{\"password\":7}]",
         "Imported from Bitwarden:\nEarlier passwords: 3, in the edit log, replaced 2024-05-01",
         {"undated", "", "dated"}},
        {"latest 32 of the undated then the dated by date", "[]", long_mixed_history(),
         "Imported from Bitwarden:\nEarlier passwords: 35, in the edit log, replaced 2023-01, 2023-06, 2024-02, "
         "2024-02, 2025",
         latest_of_long_mixed_history()},
        {"a history written as an object",
         "[]",
         "{\"a\":{\"password\":\"o1\"},\"b\":{\"password\":\"o2\",\"lastUsedDate\":\"2024\"}}",
         "Imported from Bitwarden:\nEarlier passwords: 2, in the edit log, replaced 2024",
         {"o1", "o2"}},
        {"visible field is no hidden field",
         "[{\"name\":\"N\",\"type\":0,\"value\":\"v\"}]",
         "[{\"password\":\"N: old\"}]",
         "Imported from Bitwarden:\nN: v\nEarlier passwords: 1, in the edit log",
         {"N: old"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const Parsed parsed =
            read_item("\"name\":\"n\",\"type\":1,\"login\":{\"password\":\"current\"},\"fields\":" + test.fields +
                      ",\"passwordHistory\":" + test.history);
        const Item& item = parsed.file.items.at(0);
        EXPECT_EQ(item.properties.at("notes"), test.notes);
        std::vector<std::string> earlier;
        // Versions are read oldest first, the order of the expected earlier list.
        for (std::size_t index = 0; index < item.versions.size(); ++index) {
            earlier.push_back(item.version_properties(index).at("password"));
        }
        EXPECT_EQ(earlier, test.earlier);
    }
}

TEST(BitwardenJson, RefusedPasskeyLeavesItsItemAndANoteLine) {
    // The first passkey has an empty keyValue and is refused with a note line. The string entry is
    // not an object and adds nothing, so exactly one passkey is skipped while the item itself is
    // still imported.
    const Parsed parsed = read_item(
        "\"name\":\"n\",\"type\":1,\"login\":{\"fido2Credentials\":[{\"rpId\":\"example.com\",\"userName\":\"u\","
        "\"keyType\":\"public-key\",\"keyValue\":\"\"},\"not an object\"]}");
    ASSERT_EQ(parsed.file.items.size(), 1u);
    EXPECT_EQ(notes_of(parsed),
              "Imported from Bitwarden:\nPasskey not imported: example.com, u (it has no private key)");
    ASSERT_EQ(parsed.file.skipped_passkeys.size(), 1u);
    EXPECT_EQ(parsed.file.skipped_passkeys[0].item, "n");
    EXPECT_EQ(parsed.file.items[0].not_imported, std::vector<std::string>{"passkeys"});
}

TEST(BitwardenJson, SmallIntegers) {
    parsers::json::Document document;
    std::string error;
    bool too_deep = false;
    // A depth limit of 8 is more than this flat object needs.
    ASSERT_TRUE(document.parse(R"({"a":0,"b":999999,"c":1000000,"d":-1,"e":1.5,"f":1e2,"g":"1","h":null,"i":true})", 8,
                               error, too_deep));
    // Only JSON integers up to 999999 come back as themselves; 1000000, 1.5, 1e2, a string, null,
    // a boolean and the missing member "z" all give -1.
    const std::pair<const char*, int> cases[] = {{"a", 0},  {"b", 999999}, {"c", -1}, {"d", -1}, {"e", -1},
                                                 {"f", -1}, {"g", -1},     {"h", -1}, {"i", -1}, {"z", -1}};
    for (const auto& [name, value] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(formats::json_small_int(document, document.root(), name), value);
    }
}

}  // namespace
