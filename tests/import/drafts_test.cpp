// Item drafts: entry names, the domain and the notes block, one-time passwords, earlier
// versions, the 1 MiB limit, references and the file notes.
#include "import/drafts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace tamrel_import;

// Holds what one finish call fills in, the file and the tally, so each test can check both.
struct Finished {
    File file;
    Tally tally;
};

// Fills a draft through `fill`, finishes it into a fresh file and returns both.
template <typename Fill>
Finished finish(Fill fill, const char* source = "Bitwarden") {
    // A fresh File and Tally for each call, so every count in the tally comes from this one draft.
    Finished result;
    ItemDraft draft;
    fill(draft);
    // The source defaults to "Bitwarden", which is the name the notes headers below expect.
    draft.finish(result.file, source, result.tally);
    return result;
}

// Tabs, line feeds, the C1 control U+0085 and DEL become blanks or vanish, and outer blanks are
// trimmed. U+00A0 stays. Names are cut to a byte limit that may not split a character.
TEST(Drafts, OneLineAndShortenedNames) {
    struct Case {
        std::string text;
        std::string line;
    };
    // The expected results fit a 256-byte cut. The first é ends exactly at byte 256 and is kept,
    // while the second would end at 258 and is dropped whole. In the next case the cut stops at
    // the blank after 255 'b', which is then trimmed.
    const std::string long_name = std::string(254, 'a') + "\xC3\xA9\xC3\xA9";  // 258 bytes, é at 254 and 256
    const Case cases[] = {
        {"  plain  ", "plain"},
        {"tab\tand\nline", "tab and line"},
        {"c1\xC2\x85"
         "control",
         "c1 control"},
        {"\xC2\xA0kept", "\xC2\xA0kept"},  // U+00A0 is no control
        {"\x7F", ""},
        {long_name, std::string(254, 'a') + "\xC3\xA9"},
        {std::string(255, 'b') + " " + std::string(10, 'c'), std::string(255, 'b')},  // the cut drops the blank
    };
    // Tracing by text shows which input failed, since several expected lines are empty.
    for (const Case& test : cases) {
        SCOPED_TRACE(test.text);
        EXPECT_EQ(one_line(test.text), test.line);
    }
}

// The host is lower-cased, with port, path and query dropped, and a bare host without scheme is
// accepted. Any scheme other than http and https, user information, braces, a non-numeric or empty
// port, or blanks give an empty host.
TEST(Drafts, AddressHosts) {
    struct Case {
        const char* address;
        const char* host;
    };
    const Case cases[] = {
        {"https://Mail.Example.com:8443/login?x=1", "mail.example.com"},
        {"http://example.org", "example.org"},
        {"example.org/path", "example.org"},
        {"ftp://example.org", ""},
        {"androidapp://com.example", ""},
        {"https://user@example.org", ""},
        {"https://{host}.example.org", ""},
        {"example.org:http", ""},
        {"https://example.org:/x", ""},
        {"not a host", ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.address);
        EXPECT_EQ(address_host(test.address), test.host);
    }
}

// A blank name falls back to the host of the first address that yields one (the ftp address is
// passed over), then to the username, then to "Untitled". Each fallback counts one nameless item.
// Names starting "TamrelSafe event" or "TamrelSafe passkey" get "Imported " in front without being
// counted.
TEST(Drafts, EntryNames) {
    struct Case {
        const char* name;
        const char* username;
        std::vector<const char*> addresses;
        const char* entry_name;
        std::uint64_t nameless;
    };
    const Case cases[] = {
        {"", "", {}, "Untitled", 1},
        {"", "alice", {}, "alice", 1},
        {"", "alice", {"https://www.example.com/login"}, "www.example.com", 1},
        {"", "alice", {"ftp://files.example.com", "https://second.example.com"}, "second.example.com", 1},
        {" \n ", "bob", {}, "bob", 1},
        {"TamrelSafe event 2024", "", {}, "Imported TamrelSafe event 2024", 0},
        {"TamrelSafe passkey 0123", "", {}, "Imported TamrelSafe passkey 0123", 0},
        {"Mail", "alice", {"https://mail.example.com"}, "Mail", 0},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.entry_name);
        // The lambda captures the case by reference. Every address gets an empty label.
        const Finished result = finish([&](ItemDraft& draft) {
            draft.name = test.name;
            draft.username = test.username;
            // Addresses are given in case order, which decides whose host names the item.
            for (const char* address : test.addresses) draft.addresses.emplace_back(address, "");
        });
        ASSERT_EQ(result.file.items.size(), 1u);
        EXPECT_EQ(result.file.items[0].name, test.entry_name);
        EXPECT_EQ(result.tally.nameless, test.nameless);
    }
}

// The domain comes from the first http or https address without user information, in lower case. A
// lone unlabelled address of scheme and host alone stays out of the notes. Every other address
// goes into the block under "Imported from <source>", the header naming a non-login kind.
TEST(Drafts, DomainAndNotesBlock) {
    struct Case {
        const char* name;
        std::string notes;
        std::vector<std::pair<const char*, const char*>> addresses;  // text, label
        const char* kind;
        std::string expected_notes;
        const char* domain;
    };
    const Case cases[] = {
        {"bare domain", "", {{"https://example.com/", ""}}, "login", "", "example.com"},
        {"bare domain in capitals", "", {{"HTTP://EXAMPLE.COM", ""}}, "login", "", "example.com"},
        {"labelled address",
         "",
         {{"https://example.com/", "host"}},
         "login",
         "Imported from Bitwarden:\nAddress (host): https://example.com/",
         "example.com"},
        {"two addresses",
         "",
         {{"https://a.example", ""}, {"https://b.example/x", ""}},
         "login",
         "Imported from Bitwarden:\nAddress: https://a.example\nAddress: https://b.example/x",
         "a.example"},
        {"other scheme",
         "",
         {{"ssh://example.com", ""}},
         "login",
         "Imported from Bitwarden:\nAddress: ssh://example.com",
         ""},
        {"user information",
         "",
         {{"https://me@example.com", ""}},
         "login",
         "Imported from Bitwarden:\nAddress: https://me@example.com",
         ""},
        {"notes without line feed",
         "own",
         {{"ftp://x", ""}},
         "login",
         "own\n\nImported from Bitwarden:\nAddress: ftp://x",
         ""},
        {"notes with one line feed",
         "own\n",
         {{"ftp://x", ""}},
         "login",
         "own\n\nImported from Bitwarden:\nAddress: ftp://x",
         ""},
        {"notes with two line feeds",
         "own\n\n",
         {{"ftp://x", ""}},
         "login",
         "own\n\nImported from Bitwarden:\nAddress: ftp://x",
         ""},
        {"secure note header",
         "",
         {{"ftp://x", ""}},
         "secure note",
         "Imported from Bitwarden (secure note):\nAddress: ftp://x",
         ""},
    };
    // Three trailing forms of own notes ("own", "own\n", "own\n\n") all end up with exactly one
    // blank line before the block.
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const Finished result = finish([&](ItemDraft& draft) {
            draft.name = test.name;
            draft.kind = test.kind;
            draft.notes = test.notes;
            for (const auto& [text, label] : test.addresses) draft.addresses.emplace_back(text, label);
        });
        const Properties& properties = result.file.items.at(0).properties;
        EXPECT_EQ(properties.at("notes"), test.expected_notes);
        // A missing domain property counts as an empty domain.
        EXPECT_EQ(properties.contains("domain") ? properties.at("domain") : "", test.domain);
        // Username and password are present on every item here, even though they are empty.
        EXPECT_EQ(properties.at("username"), "");
        EXPECT_EQ(properties.at("password"), "");
    }
}

// The tab in the folder becomes a blank in item.folder, but the notes quote the folder as given.
// The notes run folder, address, one-time password, then custom values, whose own line feeds are
// kept. A value added empty gives no line and no entry in moved_to_notes.
TEST(Drafts, FolderLineAndOrderOfLines) {
    const Finished result = finish([](ItemDraft& draft) {
        draft.name = "n";
        draft.folder = "Work\tMail";
        draft.addresses.emplace_back("ftp://x", "");
        draft.totp = "not a secret!";
        draft.add_value("Custom", "value\nwith line", "custom fields");
        draft.add_value("Dropped", "", "archive date");
    });
    const Item& item = result.file.items.at(0);
    EXPECT_EQ(item.folder, "Work Mail");
    EXPECT_EQ(item.properties.at("notes"),
              "Imported from Bitwarden:\nFolder: Work\tMail\nAddress: ftp://x\nOne-time password: not a secret!\n"
              "Custom: value\nwith line");
    // A secret that is not accepted becomes a note line and leaves no totp property.
    EXPECT_FALSE(item.properties.contains("totp"));
    // moved_to_notes lists its kinds in its own order, not in the order of the notes lines.
    EXPECT_EQ(item.moved_to_notes, (std::vector<std::string>{"custom fields", "folder", "addresses",
                                                             "one-time password settings TamrelSafe cannot use"}));
}

// An accepted secret is stored as given, outer blanks included, and adds nothing to the notes.
TEST(Drafts, AcceptedOneTimePasswordIsStoredUnchanged) {
    const Finished result = finish([](ItemDraft& draft) { draft.totp = " JBSWY3DPEHPK3PXP "; });
    EXPECT_EQ(result.file.items.at(0).properties.at("totp"), " JBSWY3DPEHPK3PXP ");
    EXPECT_EQ(result.file.items.at(0).properties.at("notes"), "");
}

// At most the latest 32 earlier passwords are kept. Dropped counts those beyond 32 plus
// versions_not_built: 40 given drop p0 to p7 (8), and 40 counted plus 40 given make 8 + 40 = 48. A
// newest equal to the current password is left out without counting as dropped.
TEST(Drafts, EarlierPasswordsKeepTheLatest32) {
    struct Case {
        const char* name;
        std::size_t earlier;       // earlier passwords "p0" (oldest) to "pN-1"
        std::uint64_t not_built;   // versions counted before them
        bool last_equals_current;  // the newest earlier password is the current one
        std::size_t versions;      // kept
        std::uint64_t dropped;
        const char* oldest_kept;
    };
    const Case cases[] = {
        {"40 passwords", 40, 0, false, 32, 8, "p8"},
        {"32 passwords", 32, 0, false, 32, 0, "p0"},
        {"newest equals current", 3, 0, true, 2, 0, "p0"},
        {"600000 counted, 32 given", 32, 600'000, false, 32, 600'000, "p0"},
        {"40 counted, 40 given", 40, 40, false, 32, 48, "p8"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const Finished result = finish([&](ItemDraft& draft) {
            draft.password = "current";
            draft.versions_not_built = test.not_built;
            for (std::size_t index = 0; index < test.earlier; ++index) {
                // With last_equals_current, the final earlier password is "current" instead of
                // "pN-1".
                draft.earlier_passwords.push_back(test.last_equals_current && index + 1 == test.earlier
                                                      ? "current"
                                                      : std::string("p").append(std::to_string(index)));
            }
        });
        const Item& item = result.file.items.at(0);
        ASSERT_EQ(item.versions.size(), test.versions);
        // Version 0 is the oldest one kept.
        EXPECT_EQ(item.version_properties(0).at("password"), test.oldest_kept);
        EXPECT_EQ(result.tally.versions_dropped, test.dropped);
        EXPECT_EQ(result.tally.versions, test.versions);
        EXPECT_EQ(result.tally.entries_with_versions, 1u);
    }
}

// The earlier list a, a, b, c with current c collapses the repeated a and leaves out c, which
// equals the current password, so only a and b remain.
TEST(Drafts, EqualNeighbouringVersionsAreLeftOut) {
    const Finished result = finish([](ItemDraft& draft) {
        draft.password = "c";
        for (const char* earlier : {"a", "a", "b", "c"}) draft.earlier_passwords.push_back(earlier);
    });
    const Item& item = result.file.items.at(0);
    ASSERT_EQ(item.versions.size(), 2u);
    EXPECT_EQ(item.version_properties(0).at("password"), "a");
    EXPECT_EQ(item.version_properties(1).at("password"), "b");
}

// A value of exactly kMaxValueBytes is kept, and one byte more skips the whole item along with its
// passkeys. A skipped item keeps its raw name, even when that name is empty.
TEST(Drafts, ValuesOverOneMebibyteSkipTheItem) {
    const std::string limit(kMaxValueBytes, 'x');
    struct Case {
        const char* name;
        std::string value;
        bool skipped;
    };
    const Case cases[] = {{"Exactly", limit, false}, {"Over", limit + "x", true}, {"", limit + "x", true}};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.value.size());
        const Finished result = finish([&](ItemDraft& draft) {
            draft.name = test.name;
            // capped_value gets the draft as well as the value, and is the way an oversized value
            // reaches the skip.
            draft.notes = capped_value(draft, test.value);
            draft.passkeys.emplace_back();
        });
        if (test.skipped) {
            ASSERT_EQ(result.file.skipped.size(), 1u);
            EXPECT_EQ(result.file.skipped[0].name, test.name);  // no "Untitled" for a nameless skip
            EXPECT_EQ(result.file.skipped[0].reason, "a value is larger than 1 MiB");
            EXPECT_TRUE(result.file.items.empty());
            EXPECT_TRUE(result.file.passkeys.empty());
        } else {
            EXPECT_EQ(result.file.items.at(0).properties.at("notes").size(), kMaxValueBytes);
            // The passkey is tied to the item through the item's name.
            EXPECT_EQ(result.file.passkeys.at(0).item, test.name);
        }
    }
    // The first argument of add_value is checked against the limit too: one byte over sets
    // too_large on its own.
    ItemDraft draft;
    draft.add_value(std::string(kMaxValueBytes + 1, 'n'), "value", nullptr);
    EXPECT_TRUE(draft.too_large);
}

// The username holds two {REF: texts but counts once, the password counts once, and the lower-case
// {ref: is not counted, so the total is 2.
TEST(Drafts, ReferencesAreCountedOncePerValue) {
    const Finished result = finish([](ItemDraft& draft) {
        draft.username = "{REF:U@I:1} and {REF:P@I:1}";
        draft.password = "{REF:P@I:2}";
        draft.notes = "{ref:lower case}";
    });
    EXPECT_EQ(result.tally.references, 2u);
}

// Even with an empty tally, the note on times of creation and change is always added.
TEST(Drafts, FileNotes) {
    File empty;
    empty.add_notes(Tally{});
    EXPECT_EQ(empty.notes,
              std::vector<std::string>{
                  "Times of creation and change are not kept: the edit log dates each entry by the import."});

    // Counts of 1 take the singular and larger counts the plural. The notes come in a fixed order,
    // with the note on times last, and name the file's source.
    File file;
    file.source = "KeePassXC";
    file.add_notes(Tally{1, 2, 1, 2, 1, 5, 2, 1});
    EXPECT_EQ(file.notes,
              (std::vector<std::string>{
                  "1 attachment is not imported: TamrelSafe keeps no files. The notes of their entries name "
                  "them; save them from KeePassXC first.",
                  "2 entries have earlier versions, 5 in all: each is written as an earlier change of its "
                  "entry, in the edit log, dated by the import.",
                  "1 earlier version is not imported, beyond the latest 32 of an entry.",
                  "1 value refers to other entries with {REF:...}: TamrelSafe imports them as written.",
                  "2 items have no name: each is named after its address or username, or Untitled.",
                  "2 items are favorites, TamrelSafe has no favorites.",
                  "1 item asks for the master password again before showing it, TamrelSafe has no such "
                  "setting.",
                  "Times of creation and change are not kept: the edit log dates each entry by the import.",
              }));
}

}  // namespace
