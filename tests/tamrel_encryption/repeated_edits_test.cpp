#include "repeated_edits.hpp"

#include "database.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using tamrel_data::Database;
using tamrel_data::DataEntry;
using tamrel_data::RecordedEdits;

namespace {

constexpr std::size_t kRoomBefore = 7;
constexpr std::size_t kRoomAfter = 16;

DataEntry entry_of(const std::string& name, const std::string& password) {
    DataEntry entry;
    entry.name = name;
    entry.properties["password"] = password;
    entry.properties["url"] = "https://example.org/" + name;
    entry.touch();
    return entry;
}

// A database as the vault holds it after opening its file: a few hundred entries with history,
// names that need escapes or sort at either end, and lines that keep their text from the file.
Database opened_database(std::size_t entries) {
    Database database;
    database.name = "Safe \"one\"";
    for (std::size_t index = 0; index < entries; ++index) {
        database.add_entry(entry_of("Entry " + std::to_string(1000 + index), "pw" + std::to_string(index)));
    }
    if (entries >= 5) {
        for (const char* name : {"\x01 control", "quote \" and \\ backslash", "line\xE2\x80\xA8separator",
                                 "\xC3\xA9t\xC3\xA9", "~last", " first"}) {
            database.add_entry(entry_of(name, "secret"));
        }
        database.update_entry(entry_of("Entry 1003", "changed"));
        database.remove_entry("Entry 1004");
    }
    return Database::from_json_text(database.to_json_text());
}

struct EditCase {
    const char* what;
    std::size_t entries;
    std::function<void(Database&)> edit;
};

// The edits the vault's key replacement and other record writers make, at every place in the
// order of the entries.
const EditCase kCases[] = {
    {"added first, between and last", 300,
     [](Database& database) {
         database.add_entry(entry_of("!first", "a"));
         database.add_entry(entry_of("Entry 1004", "back again"));  // where a removed entry stood
         database.add_entry(entry_of("Entry 10500", "b"));
         database.add_entry(entry_of("\xF0\x9F\x94\x91 key", "c"));
     }},
    {"updated first, last and escaped", 300,
     [](Database& database) {
         database.update_entry(entry_of(" first", "new"));
         database.update_entry(entry_of("~last", "new"));
         database.update_entry(entry_of("quote \" and \\ backslash", "new"));
         database.update_entry(entry_of("\x01 control", "new"));
     }},
    {"an event: added and removed at once", 300,
     [](Database& database) {
         database.add_entry(entry_of("Event 1", "record"));
         database.remove_entry("Event 1");
         database.update_entry(entry_of("Entry 1010", "after the event"));
     }},
    {"removed and updated twice", 300,
     [](Database& database) {
         database.remove_entry("Entry 1000");
         database.remove_entry("line\xE2\x80\xA8separator");
         database.update_entry(entry_of("Entry 1020", "once"));
         database.update_entry(entry_of("Entry 1020", "twice"));
     }},
    {"an update to equal content", 300,
     [](Database& database) { database.update_entry(database.get_entry("Entry 1001")); }},
    {"the first entry of an empty database", 0,
     [](Database& database) { database.add_entry(entry_of("only", "one")); }},
    {"added and removed in an empty database", 0,
     [](Database& database) {
         database.add_entry(entry_of("gone", "one"));
         database.remove_entry("gone");
     }},
};

// The text written with the edits made again equals the whole database written after them: the
// one read from the text with the edits made again (a writer that reads it all), and the edited
// one itself.
TEST(RepeatedEdits, TheTextWithTheEditsIsTheWholeWrite) {
    for (const EditCase& test : kCases) {
        const Database before = opened_database(test.entries);
        const std::string text = before.to_json_text();
        Database edited = before;
        test.edit(edited);
        const RecordedEdits edits = tamrel_data::recorded_edits(edited, before.log.size());

        std::string spliced = "earlier content of the buffer";
        ASSERT_TRUE(tamrel_data::repeat_edits_in_text(text, edits, spliced, kRoomBefore, kRoomAfter)) << test.what;
        EXPECT_EQ(spliced.substr(0, kRoomBefore), std::string(kRoomBefore, '\0')) << test.what;
        EXPECT_GE(spliced.capacity(), spliced.size() + kRoomAfter) << test.what;

        Database read = Database::from_json_text(text);
        RecordedEdits again = edits;
        tamrel_data::repeat_edits(read, again);
        EXPECT_TRUE(again.lines.empty()) << test.what;
        EXPECT_TRUE(read == edited) << test.what;
        std::string whole;
        read.to_json_text(whole, kRoomBefore, kRoomAfter);
        EXPECT_EQ(spliced, whole) << test.what;
        EXPECT_EQ(spliced.substr(kRoomBefore), edited.to_json_text()) << test.what;

        // Made where the text lies: the same text in the same buffer, nothing past its end.
        std::string in_place;
        in_place.reserve(text.size() + text.size() / 2 + 1024);
        in_place = text;
        const char* const storage = in_place.data();
        const std::span<const tamrel_data::LogLine> lines(edited.log.data() + before.log.size(), edits.lines.size());
        ASSERT_TRUE(tamrel_data::repeat_edits_in_place(in_place, lines, edited.edited)) << test.what;
        EXPECT_EQ(in_place, edited.to_json_text()) << test.what;
        EXPECT_EQ(in_place.data(), storage) << test.what;
        EXPECT_EQ(std::string_view(in_place.data(), text.size()).find_first_not_of('\0', in_place.size()),
                  std::string_view::npos)
            << test.what << ": the text's old end left behind";
        // A buffer without the room is left as it was.
        std::string small = text;
        small.shrink_to_fit();
        if (small.capacity() < in_place.size()) {
            EXPECT_FALSE(tamrel_data::repeat_edits_in_place(small, lines, edited.edited)) << test.what;
            EXPECT_EQ(small, text) << test.what;
        }
    }
}

// Texts that the splice cannot place edits in without reading them are refused, and the caller
// reads them whole.
TEST(RepeatedEdits, TextsOfAnotherFormAreRefused) {
    Database edited = opened_database(0);
    const std::size_t first_line = edited.log.size();
    edited.add_entry(entry_of("Entry 1001", "between the others"));
    const RecordedEdits edits = tamrel_data::recorded_edits(edited, first_line);
    const std::string member = R"("Entry 1000": {"edited": "1", "name": "Entry 1000", "properties": {}})";
    const std::string other = R"("Entry 1002": {"edited": "1", "name": "Entry 1002", "properties": {}})";
    const std::string tail = R"(}, "log": [], "name": ""})";
    const std::string head = R"({"edited": "1", "entries": {)";
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"compact", R"({"edited":"1","entries":{},"log":[],"name":""})"},
        {"members out of order", head + other + ", " + member + tail},
        {"a member twice", head + member + ", " + member + tail},
        {"an entry that is no object", head + R"("Entry 1000": "text")" + tail},
        {"cut inside a member", head + member.substr(0, 30)},
        {"cut inside the log", head + member + R"(}, "log": [{"id": ")"},
        {"no name at the end", head + member + R"(}, "log": []})"},
        {"something after the name", head + member + tail + " "},
        {"empty", ""},
    };
    for (const auto& test : cases) {
        std::string out = "earlier";
        EXPECT_FALSE(tamrel_data::repeat_edits_in_text(test.text, edits, out, kRoomBefore, kRoomAfter)) << test.what;
        EXPECT_TRUE(out.empty()) << test.what;
        std::string in_place = test.text;
        in_place.reserve(test.text.size() + 4096);
        EXPECT_FALSE(tamrel_data::repeat_edits_in_place(in_place, edits.lines, edits.edited)) << test.what;
        EXPECT_EQ(in_place, test.text) << test.what;
    }
    // The same members in order are taken.
    std::string out;
    EXPECT_TRUE(tamrel_data::repeat_edits_in_text(head + member + ", " + other + tail, edits, out, 0, 0));
    EXPECT_NE(out.find(R"("Entry 1000": {"edited": "1", "name": "Entry 1000", "properties": {}}, "Entry 1001": )"),
              std::string::npos)
        << out;
}

}  // namespace
