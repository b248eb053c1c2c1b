// The two CSV exports: header recognition, the cells of each record, addresses joined by
// commas, custom fields, the root group and the recycle bin, and records that are skipped.
#include "import/formats/csv_exports.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../import_test_support.hpp"

namespace {

using namespace tamrel_import;
using formats::cell;
using formats::header_index;
using formats::is_bitwarden_csv_header;
using formats::is_keepassxc_csv_header;

// Sets the format first, as a caller would, then runs the Bitwarden CSV reader.
Parsed read_bitwarden(const std::string& text) {
    Parsed parsed;
    parsed.file.format = bitwarden_csv;
    formats::bitwarden_csv(text, parsed);
    return parsed;
}

Parsed read_keepassxc(const std::string& text) {
    Parsed parsed;
    parsed.file.format = keepassxc_csv;
    formats::keepassxc_csv(text, parsed);
    return parsed;
}

// at() throws if the item or its notes are missing, failing the test instead of reading out of
// range.
std::string notes_of(const Parsed& parsed, std::size_t item = 0) {
    return parsed.file.items.at(item).properties.at("notes");
}

// Fails the test with the parser's own error text when parsing fails.
void read_csv(const std::string& text, formats::Records& records) {
    std::string error;
    bool too_many = false;
    EXPECT_TRUE(tamrel_import::parsers::csv::parse(text, 10, records, error, too_many)) << error;
}

TEST(CsvExports, HeaderTests) {
    struct Case {
        const char* header;
        bool bitwarden;
        bool keepassxc;
    };
    // A KeePassXC header needs Title, Username and Password plus URL or Group. A Bitwarden header
    // needs name and type plus login_uri or login_username. Names match in any case, and neither
    // test accepts the other's header.
    const Case cases[] = {
        {"Title,Username,Password,URL", false, true}, {"title,USERNAME,password,group", false, true},
        {"Title,Username,Password", false, false},    {"name,type,login_uri", true, false},
        {"NAME,Type,LOGIN_USERNAME", true, false},    {"name,type", false, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.header);
        formats::Records header;
        read_csv(test.header, header);
        EXPECT_EQ(is_bitwarden_csv_header(header.front()), test.bitwarden);
        EXPECT_EQ(is_keepassxc_csv_header(header.front()), test.keepassxc);
    }
    formats::Records two;
    read_csv("x,y\na", two);
    // header_index finds "y" from "Y", and the one-field record "a" has no second cell, so cell
    // gives "".
    EXPECT_EQ(cell(two[1], header_index(two[0], "Y")), "");  // record shorter than the column
}

TEST(CsvExports, BitwardenRecordsSkippedWithTheirReason) {
    // Card and the empty type are unknown kinds. Both records with an extra field are skipped
    // whatever their name: the empty name stays empty and the tab becomes a space. The short
    // record is kept.
    const Parsed parsed = read_bitwarden(
        "name,type,login_uri\n"
        "Card,card,\n"
        "Empty type,,\n"
        ",login,,extra\n"
        "Bad\tname,login,,extra\n"
        "Short,login\n");
    ASSERT_EQ(parsed.status, success);
    ASSERT_EQ(parsed.file.skipped.size(), 4u);
    const std::pair<const char*, const char*> expected[] = {
        {"Card", "of a kind TamrelSafe does not know (card)"},
        {"Empty type", "of a kind TamrelSafe does not know ()"},
        {"", "its record has more fields than the header"},
        {"Bad name", "its record has more fields than the header"},
    };
    for (std::size_t index = 0; index < 4; ++index) {
        EXPECT_EQ(parsed.file.skipped[index].name, expected[index].first);
        EXPECT_EQ(parsed.file.skipped[index].reason, expected[index].second);
    }
    ASSERT_EQ(parsed.file.items.size(), 1u);  // a record with fewer fields gets empty values
    EXPECT_EQ(parsed.file.items[0].name, "Short");
}

TEST(CsvExports, BitwardenAddressesJoinedByCommas) {
    struct Case {
        const char* cell;
        const char* notes;
    };
    // A comma splits the cell only where the next piece reads as a new address: "x=2" stays with
    // the query, while "b.example" and a full URL start new lines. Empty pieces before or after a
    // comma are dropped.
    const Case cases[] = {
        {"https://a.example/x,https://b.example/y",
         "Imported from Bitwarden:\nAddress: https://a.example/x\nAddress: https://b.example/y"},
        {"https://a.example/?q=1,x=2,b.example",
         "Imported from Bitwarden:\nAddress: https://a.example/?q=1,x=2\nAddress: b.example"},
        {"https://a.example/x,", "Imported from Bitwarden:\nAddress: https://a.example/x"},
        {"not a host,https://b.example/y",
         "Imported from Bitwarden:\nAddress: not a host\nAddress: https://b.example/y"},
        {",x=1", "Imported from Bitwarden:\nAddress: x=1"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.cell);
        const Parsed parsed = read_bitwarden(std::string("name,type,login_uri\nn,login,\"") + test.cell + "\"\n");
        EXPECT_EQ(notes_of(parsed), test.notes);
    }
}

TEST(CsvExports, BitwardenCustomFieldsAndFlags) {
    // The fields cell holds CRLF lines. "undefined" is shown as linked or empty, and a line
    // without ": " becomes a nameless custom field. The blank line and "Empty: " with no value
    // give nothing. The notes column comes first, then a blank line and the header, and the
    // archived date ends the notes.
    const Parsed parsed = read_bitwarden(
        "folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,login_totp,"
        "archivedDate\n"
        ",1,note,Note,Body,\"Linked: undefined\r\nno colon:here\r\n\r\nEmpty: \r\n\",1,,,,,2024-01-01\n");
    ASSERT_EQ(parsed.file.items.size(), 1u);
    const Item& item = parsed.file.items[0];
    EXPECT_EQ(item.kind, "secure note");
    EXPECT_EQ(item.properties.at("notes"),
              "Body\n\nImported from Bitwarden (secure note):\nLinked: (linked or empty in the export)\n"
              "Custom field: no colon:here\nArchived: 2024-01-01");
    // Favorite and reprompt have no place on an item, so they are counted in file notes.
    EXPECT_EQ(parsed.file.notes.at(0), "1 item is a favorite, TamrelSafe has no favorites.");
    EXPECT_EQ(parsed.file.notes.at(1),
              "1 item asks for the master password again before showing it, TamrelSafe has no such setting.");
}

TEST(CsvExports, BitwardenFolderColumnWinsOverCollections) {
    // Collections fill the folder only when there is no folder column; an empty folder cell still
    // wins over them.
    EXPECT_EQ(read_bitwarden("name,type,login_uri,collections\nn,login,,Team\n").file.items.at(0).folder, "Team");
    EXPECT_EQ(read_bitwarden("folder,name,type,login_uri,collections\n,n,login,,Team\n").file.items.at(0).folder, "");
}

TEST(CsvExports, KeePassXcRootGroupAndRecycleBin) {
    struct Case {
        const char* name;
        std::string records;
        std::vector<std::string> folders;
        std::vector<std::string> skipped;
    };
    // The shared first group R is cut from every path only when all records start with it; one
    // empty group or a second root keeps paths whole. A Recycle Bin group directly under that
    // root, with its subgroups, is skipped, but "Recycle Binder" is not.
    const Case cases[] = {
        {"common root", "R,a\nR/Mail,b\nR/Recycle Bin/Old,c\n", {"", "Mail"}, {"c"}},
        {"one empty group", "R,a\nR/Mail,b\nR/Recycle Bin/Old,c\n,d\n", {"R", "R/Mail", "R/Recycle Bin/Old", ""}, {}},
        {"another root", "R,a\nS/Mail,b\n", {"R", "S/Mail"}, {}},
        {"recycle bin at the top", "R/Recycle Bin,a\nR/Recycle Binder,b\n", {"Recycle Binder"}, {"a"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const Parsed parsed = read_keepassxc("Group,Title,Username,Password\n" + test.records);
        EXPECT_EQ(tamrel_import_test::folders_of(parsed.file), test.folders);
        EXPECT_EQ(tamrel_import_test::skipped_names(parsed.file, "in the Recycle Bin"), test.skipped);
    }
}

TEST(CsvExports, KeePassXcExtraColumnsBecomeCustomFields) {
    // Every column before Pin is one the reader knows, so only Pin becomes a custom field; Empty
    // has no value and adds no line. The domain is taken from the URL.
    const Parsed parsed = read_keepassxc(
        "Group,Title,Username,Password,URL,Notes,TOTP,Icon,Last Modified,Created,Pin,Empty\n"
        "Root,t,u,p,https://t.example/,,,0,2024-01-01T00:00:00Z,2024-01-01T00:00:00Z,1234,\n");
    const Item& item = parsed.file.items.at(0);
    EXPECT_EQ(item.properties.at("notes"), "Imported from KeePassXC:\nPin: 1234");
    EXPECT_EQ(item.moved_to_notes, std::vector<std::string>{"custom fields"});
    EXPECT_EQ(item.properties.at("domain"), "t.example");
}

TEST(CsvExports, RefusedTexts) {
    // The open quote runs to the end of the text, so the whole file is refused as damaged.
    Parsed unclosed = read_keepassxc("\"Title,Username,Password,URL\n");
    EXPECT_EQ(unclosed.status, damaged);
    EXPECT_EQ(unclosed.detail, "not valid CSV, line 1: a quoted field is not closed");
    // A header with no records is a success with no items and still carries one file note.
    const Parsed header_only = read_bitwarden("name,type,login_uri\n");
    EXPECT_EQ(header_only.status, success);
    EXPECT_TRUE(header_only.file.items.empty());
    EXPECT_EQ(header_only.file.notes.size(), 1u);
}

}  // namespace
