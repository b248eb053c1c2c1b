/*
 * Tests the import records: a File holding exported text must never free a heap block with the
 * text still in it, through copies, moves, vector regrowth or assignment, and wipe and wipe_values
 * zero bytes in place. The rest checks messages by status number, format names by number, and the
 * case helpers that fold ASCII letters only.
 */
#include "import/records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "../support/marked_frees_allocator.hpp"

namespace {

using namespace tamrel_import;
using marked_frees::kMarker;
using marked_frees::marked_blocks_freed_by;

// The short text is kMarker alone, the long one puts a prefix before it; both run, so short and
// long strings are each checked.
std::string secret(bool long_text) {
    return long_text ? std::string("a long exported value holding ") + kMarker : std::string(kMarker);
}

// Puts a marked text into the texts of each kind of record in a File, so a path that frees any of
// them unwiped is caught.
File file_of_secrets(bool long_texts) {
    File file;
    file.format = keepass_xml;
    file.source = "KeePass";
    Item& item = file.items.emplace_back();
    item.name = secret(long_texts);
    item.folder = secret(long_texts);
    item.kind = "login";
    item.properties["password"] = secret(long_texts);
    item.versions.emplace_back().changed["notes"] = secret(long_texts);
    file.skipped.emplace_back().name = secret(long_texts);
    file.skipped.back().reason = "in the trash";
    Passkey& passkey = file.passkeys.emplace_back();
    // All eight passkey strings, the private key among them.
    for (std::string* text : {&passkey.item, &passkey.credential_id, &passkey.rp_id, &passkey.rp_name,
                              &passkey.user_handle, &passkey.user_name, &passkey.display_name, &passkey.private_key}) {
        *text = secret(long_texts);
    }
    SkippedPasskey& skipped_passkey = file.skipped_passkeys.emplace_back();
    skipped_passkey.item = secret(long_texts);
    skipped_passkey.label = secret(long_texts);
    skipped_passkey.reason = "it has no user handle";
    file.notes.push_back("A note that quotes " + secret(long_texts));
    return file;
}

TEST(ImportRecords, ReleaseNoExportedTextUnwiped) {
    for (const bool long_texts : {false, true}) {
        // Must count zero: every marked block freed inside has been wiped first.
        EXPECT_EQ(marked_blocks_freed_by([&] {
                      Parsed parsed;
                      parsed.file = file_of_secrets(long_texts);
                      // The moved-from Parsed is destroyed at the end of the lambda, so its
                      // release is checked too.
                      Parsed moved = std::move(parsed);
                      std::vector<File> files;
                      for (int round = 0; round < 5; ++round)
                          files.push_back(file_of_secrets(long_texts));  // regrowth moves
                      files.front() = file_of_secrets(long_texts);       // assigned over
                  }),
                  0)
            << "long texts: " << long_texts;
    }
    // The check does catch a text released as it stands.
    EXPECT_GT(marked_blocks_freed_by([] { std::string plain = secret(true); }), 0);
}

// wipe sets each byte to zero and keeps the length: "abc" becomes three zero bytes, and an empty
// string stays empty.
TEST(ImportRecords, WipeOverwritesTheBytesAndKeepsTheSize) {
    std::string empty;
    wipe(empty);
    EXPECT_TRUE(empty.empty());
    std::string three = "abc";
    wipe(three);
    EXPECT_EQ(three, std::string(3, '\0'));
    // Only the values are zeroed, the keys stay: "nn" becomes two zero bytes under "notes".
    Properties properties = {{"password", "p"}, {"notes", "nn"}};
    wipe_values(properties);
    EXPECT_EQ(properties, (Properties{{"password", std::string(1, '\0')}, {"notes", std::string(2, '\0')}}));
}

// Statuses are given as numbers: 0 and 11 give an empty message whatever the detail, and 10 with a
// detail gives the lead-in, ": ", the detail and a period.
TEST(ImportRecords, MessagesAndFormatNames) {
    struct Case {
        int status;
        std::string detail;
        std::string message;
    };
    const std::vector<Case> cases = {
        {0, "ignored", ""},
        {11, "ignored", ""},
        {1, "", "The file is empty."},
        {8, "", "The file has more than 20000 items, TamrelSafe does not import it."},
        {9, "", "The file is nested too deeply to be an export, TamrelSafe does not import it."},
        {10, "", "The file is damaged or not an export."},
        {10, "not valid JSON, line 3: expected a value",
         "The file is damaged or not an export: not valid JSON, line 3: expected a value."},
    };
    for (const Case& test : cases) EXPECT_EQ(message(test.status, test.detail), test.message) << test.status;
    // Numbers outside the known formats, -1 and 4, give the plain word "export".
    EXPECT_EQ(format_name(0), "Bitwarden JSON export");
    EXPECT_EQ(format_name(3), "KeePassXC CSV export");
    EXPECT_EQ(format_name(-1), "export");
    EXPECT_EQ(format_name(4), "export");
}

// Only A to Z fold: "@" and "[", the neighbours of A and Z, are unchanged, and the upper- and
// lower-case é in UTF-8 stay unequal.
TEST(ImportRecords, CaseIsIgnoredForAsciiLettersOnly) {
    EXPECT_TRUE(equals_ignoring_case("Title", "title"));
    EXPECT_FALSE(equals_ignoring_case("Title", "Tit"));
    EXPECT_FALSE(equals_ignoring_case("\xC3\x89", "\xC3\xA9"));
    EXPECT_EQ(ascii_lower("AZaz@[\xC3\x89"), "azaz@[\xC3\x89");
    // A count of 0 takes the plural, like every count but 1.
    EXPECT_EQ(count_phrase(0, "item", "items"), "0 items");
    EXPECT_EQ(count_phrase(1, "item", "items"), "1 item");
}

}  // namespace
