// KeePass XML exports: the file's refusals, groups and their paths, the recycle bin, history,
// protected values, group notes; the entry conversion (strings, one-time password layouts,
// passkeys, tags, expiry, attachments) and KeePass times.
#include "import/formats/keepass_xml.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../import_test_support.hpp"
#include "base64.hpp"
#include "import/formats/keepass_entry.hpp"

namespace {

using namespace tamrel_import;
using tamrel_import::formats::RawEntry;
using tamrel_import_test::key_check;

// Sets the format, then parses with the shared key check.
Parsed read(const std::string& text) {
    Parsed parsed;
    parsed.file.format = keepass_xml;
    formats::keepass_xml(text, key_check(), parsed);
    return parsed;
}

// attributes must begin with a space, like " Protected=\"True\"", since they follow Value
// directly.
std::string string_element(const std::string& key, const std::string& value, const std::string& attributes = "") {
    return "<String><Key>" + key + "</Key><Value" + attributes + ">" + value + "</Value></String>";
}

std::string entry(const std::string& title, const std::string& more = "") {
    return "<Entry>" + string_element("Title", title) + more + "</Entry>";
}

// A group from group() becomes the top group under Root, and an entry() passed alone sits directly
// in Root, outside every group.
std::string file_of(const std::string& root, const std::string& meta = "") {
    return "<?xml version=\"1.0\"?><KeePassFile><Meta>" + meta + "</Meta><Root>" + root + "</Root></KeePassFile>";
}

// An empty uuid still writes an empty UUID element; the recycle-bin cases pass the bin's UUID
// here.
std::string group(const std::string& name, const std::string& content, const std::string& uuid = "") {
    return "<Group><UUID>" + uuid + "</UUID><Name>" + name + "</Name>" + content + "</Group>";
}

// Expected as the last file note of every export read here.
const std::string kIconsNote = "Icons, colours, Auto-Type and browser integration settings are not kept.";

TEST(KeePassXml, WholeFile) {
    struct Case {
        const char* name;
        std::string text;
        int status;
        std::string detail;
    };
    const Case cases[] = {
        {"empty export", "<KeePassFile/>", success, ""},
        {"lower-case root", "<keepassfile/>", unknown_file, ""},
        {"other root", "<KeePassFile2/>", unknown_file, ""},
        {"document type", "<!DOCTYPE KeePassFile><KeePassFile/>", damaged,
         "not valid XML, line 1: a document type declaration is not accepted"},
        {"tag left open", "<KeePassFile>\n\n\n<Root>", damaged,
         "not valid XML, line 4: the element Root is not closed"},
        {"protected value", file_of(group("R", entry("t", string_element("P", "x", " Protected=\"True\"")))),
         encrypted_keepass_values, ""},
        {"protected value in history",
         file_of(group("R", entry("t", "<History>" + entry("h", string_element("P", "x", " Protected=\"True\"")) +
                                           "</History>"))),
         encrypted_keepass_values, ""},
        {"Protected not True", file_of(group("R", entry("t", string_element("P", "x", " Protected=\"true\"")))),
         success, ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const Parsed parsed = read(test.text);
        EXPECT_EQ(parsed.status, test.status);
        EXPECT_EQ(parsed.detail, test.detail);
        // The source is "KeePass" in every case, refused or not.
        EXPECT_EQ(parsed.file.source, "KeePass");
    }
    EXPECT_EQ(read("<KeePassFile/>").file.notes.back(), kIconsNote);
}

TEST(KeePassXml, SourceFromTheGenerator) {
    struct Case {
        std::string meta;
        std::string extra;
        const char* source;
    };
    // The source becomes KeePassXC only when the Meta generator is exactly that word. A version
    // after it, an empty generator, or a Generator outside Meta all leave "KeePass".
    const Case cases[] = {
        {"<Generator>KeePassXC</Generator>", "", "KeePassXC"},
        {"<Generator>KeePassXC 2.7.4</Generator>", "", "KeePass"},
        {"<Generator></Generator>", "", "KeePass"},
        {"", "<Group><Generator>KeePassXC</Generator></Group>", "KeePass"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.meta);
        EXPECT_EQ(read(file_of(test.extra, test.meta)).file.source, test.source);
    }
}

TEST(KeePassXml, GroupPathsAndTheRecycleBin) {
    const std::string bin = "<RecycleBinUUID>BIN</RecycleBinUUID>";
    struct Case {
        const char* name;
        std::string meta;
        std::string root;
        std::vector<std::string> folders;
        std::vector<std::string> skipped;
    };
    // The top group is never part of a path, so its own entries get "", and deeper groups are
    // joined with "/"; a nameless group leaves an empty segment (A//B). The group whose UUID
    // equals RecycleBinUUID is skipped with everything below it, whatever its name. An entry
    // outside every group gives no item, and a nameless entry in the bin is reported with an empty
    // name.
    const Case cases[] = {
        {"root group and nested groups",
         "",
         group("Root", entry("a") + group("Mail", group("Work", entry("b")))),
         {"", "Mail/Work"},
         {}},
        {"group without a name", "", group("Root", group("A", group("", group("B", entry("c"))))), {"A//B"}, {}},
        {"recycle bin and a group below it",
         bin,
         group("Root", group("Recycle Bin", entry("old") + group("Below", entry("older")), "BIN") + entry("kept")),
         {""},
         {"old", "older"}},
        {"all-zero recycle bin",
         "<RecycleBinUUID>AAAAAAAAAAAAAAAAAAAAAA==</RecycleBinUUID>",
         group("Root", group("Recycle Bin", entry("x"), "AAAAAAAAAAAAAAAAAAAAAA==")),
         {"Recycle Bin"},
         {}},
        {"entry outside every group", "", entry("outside") + group("Root", entry("inside")), {""}, {}},
        {"nameless entry in the bin", bin, group("Root", group("Bin", "<Entry></Entry>", "BIN")), {}, {""}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const Parsed parsed = read(file_of(test.root, test.meta));
        ASSERT_EQ(parsed.status, success);
        EXPECT_EQ(tamrel_import_test::folders_of(parsed.file), test.folders);
        EXPECT_EQ(tamrel_import_test::skipped_names(parsed.file, "in the Recycle Bin"), test.skipped);
    }
}

TEST(KeePassXml, GroupRenamedAfterItsEntriesKeepsTheirPath) {
    // An entry keeps the group path it was read under, however the group's elements are ordered.
    const Parsed parsed = read(file_of("<Group><Name>Root</Name><Group><Name>First</Name>" + entry("a") +
                                       "<Name>Second</Name>" + entry("b") + "</Group></Group>"));
    // The second Name replaces the first while the group is still open, so a was read under First
    // and b under Second.
    ASSERT_EQ(parsed.file.items.size(), 2u);
    EXPECT_EQ(parsed.file.items[0].folder, "First");
    EXPECT_EQ(parsed.file.items[1].folder, "Second");
}

TEST(KeePassXml, HistoryBecomesVersions) {
    // One byte over kMaxValueBytes, so the version holding it is dropped.
    const std::string big(kMaxValueBytes + 1, 'x');
    // Under the limit as read, over it once the tags are joined with ", ".
    std::string tags;
    while (tags.size() < kMaxValueBytes * 3 / 4) tags += "a;";
    const std::string history = "<History>" + entry("t", string_element("Password", "one")) +
                                entry("t", string_element("Password", big)) +
                                entry("t", "<Tags>" + tags + "</Tags>" + string_element("Password", "tags")) +
                                entry("t", string_element("Password", "two")) + "</History>";
    const Parsed parsed =
        read(file_of(group("Root", group("G", entry("t", string_element("Password", "now") + history)))));
    const Item& item = parsed.file.items.at(0);
    // Of the four history entries only "one" and "two" survive, in file order.
    ASSERT_EQ(item.versions.size(), 2u);
    EXPECT_EQ(item.version_properties(0).at("password"), "one");
    EXPECT_EQ(item.version_properties(1).at("password"), "two");
    // A version's notes name its folder as the item's do; G is the group below Root.
    EXPECT_EQ(item.version_properties(1).at("notes"), "Imported from KeePass:\nFolder: G");
}

TEST(KeePassXml, HistoryKeepsTheLatest32) {
    std::string history;
    for (int index = 0; index < 40; ++index) history += entry("t", string_element("Password", std::to_string(index)));
    const Parsed parsed = read(file_of(group("Root", entry("t", "<History>" + history + "</History>"))));
    const Item& item = parsed.file.items.at(0);
    // Keeping the latest 32 of 40 drops passwords 0 to 7, and the second file note counts those 8.
    ASSERT_EQ(item.versions.size(), 32u);
    EXPECT_EQ(item.version_properties(0).at("password"), "8");
    EXPECT_EQ(item.version_properties(31).at("password"), "39");
    EXPECT_EQ(parsed.file.notes.at(1), "8 earlier versions are not imported, beyond the latest 32 of an entry.");
}

TEST(KeePassXml, GroupNotes) {
    std::string twelve;
    // Twelve groups with notes, more than the note lists by name.
    for (int index = 0; index < 12; ++index)
        twelve += group(std::string("G").append(std::to_string(index)), "<Notes>n</Notes>");
    struct Case {
        std::string root;
        std::string note;
    };
    // Only groups with non-empty notes count, and a nameless one shows as "(no name)". After ten
    // names the list ends in "and more". The note sits just before the icons note.
    const Case cases[] = {
        {group("Root", group("", "<Notes>n</Notes>")),
         "1 group has notes of its own, which are not imported: (no name). Copy them from KeePassXC if you need them."},
        {group("Root", group("Banking", "<Notes>n</Notes>") + group("", "<Notes>n</Notes>") +
                           group("Empty", "<Notes></Notes>")),
         "2 groups have notes of its own, which are not imported: Banking, (no name). Copy them from KeePassXC if you "
         "need them."},
        {group("Root", twelve),
         "12 groups have notes of its own, which are not imported: G0, G1, G2, G3, G4, G5, G6, G7, G8, G9 and more. "
         "Copy them from KeePassXC if you need them."},
    };
    for (const Case& test : cases) {
        const Parsed parsed = read(file_of(test.root));
        ASSERT_GE(parsed.file.notes.size(), 2u);
        EXPECT_EQ(parsed.file.notes[parsed.file.notes.size() - 2], test.note);
        EXPECT_EQ(parsed.file.notes.back(), kIconsNote);
    }
}

// Converts one raw entry made of (key, value, protected) strings.
struct Converted {
    // draft receives the conversion, file the finished item, and attachments the number of
    // attachment names counted by convert_keepass_entry.
    ItemDraft draft;
    File file;
    std::uint64_t attachments = 0;
};

// Fills a RawEntry from the arguments, converts it with the shared key check and the attachment
// counter, then finishes the draft into file under the source "KeePass"; the tally is discarded.
void convert(Converted& converted, const std::vector<std::tuple<std::string, std::string, bool>>& strings,
             const std::string& tags = "", bool expires = false, const std::string& expiry = "",
             const std::vector<std::string>& attachments = {}) {
    RawEntry raw;
    for (const auto& [key, value, protect] : strings) raw.strings.emplace_back(key, value, protect);
    raw.tags = tags;
    raw.expires = expires;
    raw.expiry_time = expiry;
    raw.attachment_names = attachments;
    const KeyCheck check = key_check();
    formats::convert_keepass_entry(raw, converted.draft, &converted.attachments, &check);
    Tally tally;
    converted.draft.finish(converted.file, "KeePass", tally);
}

TEST(KeePassEntry, StandardStringsAndCustomFields) {
    Converted converted;
    // The later Title wins. Keys match in case, so "title" and "URL2" become custom fields. An
    // empty URL sets no domain. A protected string counts as hidden and its empty value shows as
    // "(empty)". An empty key is called "Custom field". Note lines follow the input order.
    convert(converted, {{"Title", "first", false},
                        {"Title", "T", false},
                        {"UserName", "u", false},
                        {"Password", "p", false},
                        {"URL", "", false},
                        {"Notes", "n", false},
                        {"title", "lower", false},
                        {"URL2", "https://x.example", false},
                        {"Code", "", true},
                        {"", "v", false}});
    const Item& item = converted.file.items.at(0);
    EXPECT_EQ(item.name, "T");
    EXPECT_EQ(item.properties.at("username"), "u");
    EXPECT_FALSE(item.properties.contains("domain"));
    EXPECT_EQ(item.properties.at("notes"),
              "n\n\nImported from KeePass:\ntitle: lower\nURL2: https://x.example\nCode: (empty)\nCustom field: v");
    EXPECT_EQ(item.moved_to_notes, (std::vector<std::string>{"custom fields", "hidden custom fields"}));

    Converted plain;
    convert(plain, {{"Title", "T", false}, {"UserName", "u", false}, {"URL", "https://t.example/", false}});
    // Only standard strings, so the notes stay empty.
    EXPECT_EQ(plain.file.items.at(0).properties.at("notes"), "");
}

TEST(KeePassEntry, OneTimePasswordLayouts) {
    const std::string secret = "JBFHX9CSUMMI2IFV";
    const char* kUnusable = "one-time password settings TamrelSafe cannot use";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> strings;
        std::string totp;   // empty: none
        std::string notes;  // the note lines after the header, when the strings moved there
    };
    // key= parameters and TOTP Seed/Settings become an otpauth URI, mapping step, size and
    // otpHashMode to period, digits and algorithm; an unknown hash becomes SHA1 and type=hotp is
    // ignored. A complete URI is kept unless it holds values the app cannot use, such as 7 digits.
    // Base64 and text secrets are re-encoded as base32. A period of 0, bad digits, lone settings,
    // an odd hex secret beside a base64 one, or a value holding & or # refuses them all: no totp,
    // and every one-time password string moves to the notes, sorted by key.
    const Case cases[] = {
        {"key parameters",
         {{"otp", "key=" + secret + "&step=60&size=8&otpHashMode=SHA512"}},
         "otpauth://totp/TamrelSafe?secret=" + secret + "&period=60&digits=8&algorithm=SHA512",
         ""},
        {"unknown hash and type",
         {{"otp", "key=" + secret + "&type=hotp&otpHashMode=md5"}},
         "otpauth://totp/TamrelSafe?secret=" + secret + "&algorithm=SHA1",
         ""},
        {"complete URI",
         {{"otp", "otpauth://totp/Site:me?secret=" + secret + "&issuer=Site"}},
         "otpauth://totp/Site:me?secret=" + secret + "&issuer=Site",
         ""},
        {"URI with 7 digits",
         {{"otp", "otpauth://totp/x?secret=" + secret + "&digits=7"}},
         "",
         "otp: otpauth://totp/x?secret=" + secret + "&digits=7"},
        {"seed and settings",
         {{"TOTP Seed", secret}, {"TOTP Settings", "30;8"}},
         "otpauth://totp/TamrelSafe?secret=" + secret + "&period=30&digits=8",
         ""},
        {"seed with bad digits",
         {{"TOTP Seed", secret}, {"TOTP Settings", "30;S"}},
         "",
         "TOTP Seed: " + secret + "\nTOTP Settings: 30;S"},
        {"seed alone", {{"TOTP Seed", secret}}, "otpauth://totp/TamrelSafe?secret=" + secret, ""},
        {"unusable otp hides the seed",
         {{"otp", "key="}, {"TOTP Seed", secret}, {"TOTP Settings", "30;6"}},
         "",
         "TOTP Seed: " + secret + "\nTOTP Settings: 30;6\notp: key="},
        {"odd hex next to base64",
         {{"TimeOtp-Secret-Hex", "123"}, {"TimeOtp-Secret-Base64", "MTIz"}},
         "",
         "TimeOtp-Secret-Base64: MTIz\nTimeOtp-Secret-Hex: 123"},
        {"base64 secret",
         {{"TimeOtp-Secret-Base64", "MTVjKQF3Ssc0RC=="}, {"TimeOtp-Algorithm", "HMAC-SHA-1"}},
         "otpauth://totp/TamrelSafe?secret=GEZDGNBVGY3TQOJQ",
         ""},
        {"text secret keeps its bytes",
         {{"TimeOtp-Secret", "\xC3\xA9t\xC3\xA9"}, {"TimeOtp-Algorithm", "HMAC-SHA-512"}},
         "otpauth://totp/TamrelSafe?secret=YOUXJQ5J&algorithm=SHA512",
         ""},
        {"period 0",
         {{"TimeOtp-Secret-Base32", secret}, {"TimeOtp-Period", "0"}},
         "",
         "TimeOtp-Period: 0\nTimeOtp-Secret-Base32: " + secret},
        {"lone settings", {{"TOTP Settings", "30;6"}}, "", "TOTP Settings: 30;6"},
        {"characters that would add parameters",
         {{"TimeOtp-Secret-Base32", secret}, {"TimeOtp-Period", "30&digits=8"}, {"TimeOtp-Length", "6#"}},
         "",
         "TimeOtp-Length: 6#\nTimeOtp-Period: 30&digits=8\nTimeOtp-Secret-Base32: " + secret},
        {"none", {}, "", ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        std::vector<std::tuple<std::string, std::string, bool>> strings;
        // Every string is given unprotected here.
        for (const auto& [key, value] : test.strings) strings.emplace_back(key, value, false);
        Converted converted;
        convert(converted, strings);
        const Item& item = converted.file.items.at(0);
        // A missing totp property is compared as "".
        EXPECT_EQ(item.properties.contains("totp") ? item.properties.at("totp") : "", test.totp);
        EXPECT_EQ(item.properties.at("notes"), test.notes.empty() ? "" : "Imported from KeePass:\n" + test.notes);
        if (!test.notes.empty()) {
            EXPECT_EQ(item.moved_to_notes, std::vector<std::string>{kUnusable});
        }
    }
}

TEST(KeePassEntry, OtpauthUrisArePercentEncoded) {
    // '=', '&', '#' and '%' in the secret are percent-encoded so they cannot start new parameters;
    // an empty period, digit count or algorithm is left out of the URI.
    EXPECT_EQ(formats::otpauth_uri("AB=&#%", "30", "", "SHA1"),
              "otpauth://totp/TamrelSafe?secret=AB%3D%26%23%25&period=30&algorithm=SHA1");
    EXPECT_EQ(formats::otpauth_uri("ABC", "", "", ""), "otpauth://totp/TamrelSafe?secret=ABC");
}

TEST(KeePassEntry, TagsExpiryAndAttachments) {
    struct Case {
        const char* name;
        std::string tags;
        bool expires;
        std::string expiry;
        std::string notes;
    };
    // Eight bytes in base64, the binary time layout the conversion reads; the case expects an ISO
    // date in the note.
    const std::string seconds_2024 = tamrel_base_64::encode(std::string("\x80\xf7\x23\xdd\x0e\x00\x00\x00", 8));
    // Tags are split on ";" and ",", trimmed, with empty ones dropped, and joined with ", ". The
    // expiry is written only when expires is set: an ISO text is kept, base64 seconds are
    // converted, and an unreadable text is written as given.
    const Case cases[] = {
        {"tags", "; work , , home ;", false, "", "Tags: work, home"},
        {"separators only", " ;, ", false, "", ""},
        {"ISO expiry", "", true, "2030-01-01T00:00:00Z", "Expires: 2030-01-01T00:00:00Z"},
        {"base64 expiry", "", true, seconds_2024, "Expires: 2024-01-01T00:00:00Z"},
        {"unreadable expiry", "", true, "soon", "Expires: soon"},
        {"expiry without the flag", "", false, "2030-01-01T00:00:00Z", ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Converted converted;
        convert(converted, {{"Title", "T", false}}, test.tags, test.expires, test.expiry);
        EXPECT_EQ(converted.file.items.at(0).properties.at("notes"),
                  test.notes.empty() ? "" : "Imported from KeePass:\n" + test.notes);
    }
    Converted converted;
    // Two nameless attachments each get their own note line and both are counted.
    convert(converted, {}, "", false, "", {"", ""});
    const Item& item = converted.file.items.at(0);
    EXPECT_EQ(item.properties.at("notes"),
              "Imported from KeePass:\nAttachment not imported: (no name)\nAttachment not imported: (no name)");
    EXPECT_EQ(item.not_imported, std::vector<std::string>{"attachments"});
    EXPECT_EQ(converted.attachments, 2u);
}

TEST(KeePassEntry, PasskeyStrings) {
    Converted only_flag;
    // A passkey flag with no other passkey strings is still reported, labelled "a passkey".
    convert(only_flag, {{"Title", "T", false}, {"KPEX_PASSKEY_FLAG_BS", "1", false}});
    EXPECT_EQ(only_flag.file.items.at(0).properties.at("notes"),
              "Imported from KeePass:\nPasskey not imported: a passkey (it has no private key)");

    Converted both_names;
    // With both user name strings present, the KPXC one goes into the label, after the relying
    // party.
    convert(both_names, {{"KPEX_PASSKEY_USERNAME", "older", false},
                         {"KPXC_PASSKEY_USERNAME", "newer", false},
                         {"KPEX_PASSKEY_CREDENTIAL_ID", "", false},
                         {"KPEX_PASSKEY_GENERATED_USER_ID", "x", false},
                         {"KPEX_PASSKEY_RELYING_PARTY", "example.com", false}});
    ASSERT_EQ(both_names.file.skipped_passkeys.size(), 1u);
    EXPECT_EQ(both_names.file.skipped_passkeys[0].label, "example.com, newer");
}

TEST(KeePassEntry, IsoDates) {
    // Writes count as 8 bytes, lowest byte first, then base64, the layout iso_date decodes.
    const auto seconds = [](std::uint64_t count) {
        std::string bytes;
        for (int index = 0; index < 8; ++index) bytes += static_cast<char>(count >> (8 * index) & 0xFF);
        return tamrel_base_64::encode(bytes);
    };
    struct Case {
        std::string text;
        const char* date;
    };
    // Seconds count from 0001-01-01: 62,135,596,800 lands on 1970-01-01, and one less gives the
    // second before. 315,537,897,599 is the last second of 9999, and one more gives "". The ISO
    // text is kept, and the 40-byte text is cut to its first 32. Other decoded lengths and other
    // texts give "".
    const Case cases[] = {
        {seconds(0), "0001-01-01T00:00:00Z"},
        {seconds(62'135'596'800), "1970-01-01T00:00:00Z"},
        {seconds(62'135'596'799), "1969-12-31T23:59:59Z"},
        {seconds(63'844'808'709), "2024-02-29T13:05:09Z"},
        {seconds(315'537'897'599), "9999-12-31T23:59:59Z"},
        {seconds(315'537'897'600), ""},
        {"2030-01-01T00:00:00Z", "2030-01-01T00:00:00Z"},
        {std::string(4, 'y') + "-" + "mm-dd" + std::string(30, 'z'), "yyyy-mm-ddzzzzzzzzzzzzzzzzzzzzzz"},
        {"AAAAAAAAAA==", ""},  // 7 bytes
        {"not base64", ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.text);
        EXPECT_EQ(iso_date(test.text), test.date);
    }
}

}  // namespace

namespace {

TEST(KeePassXml, DeepGroupPathIsCutLikeAName) {
    // Every entry's notes name its folder: a path of 200 groups of 200-byte names is cut to 256
    // bytes, not repeated whole (40 KB) in each entry.
    std::string open;
    std::string close;
    for (int level = 0; level < 200; ++level) {
        // Each name is 199 copies of one letter plus a trailing space, the letter changing with
        // the level so segments can be told apart.
        open += "<Group><Name>" + std::string(199, static_cast<char>('a' + level % 26)) + " </Name>";
        close += "</Group>";
    }
    const Parsed parsed = read(file_of(open + entry("t") + entry("u") + close));
    ASSERT_EQ(parsed.file.items.size(), 2u);
    // The top group's a's are not in the path and trailing spaces are trimmed, so the path is 199
    // b's, "/", then c's up to 256 bytes: 199 + 1 + 56.
    const std::string expected = std::string(199, 'b') + "/" + std::string(56, 'c');
    EXPECT_EQ(parsed.file.items[0].folder, expected);
    // The notes carry the same cut path, not the whole one.
    EXPECT_EQ(parsed.file.items[1].properties.at("notes"), "Imported from KeePass:\nFolder: " + expected);
}

}  // namespace
