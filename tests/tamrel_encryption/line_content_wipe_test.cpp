// A line's content and kept text are shared by the line's copies, and an entry's properties by
// the entry's copies (the line that set an entry and the database's entry among them): whichever
// copy goes last wipes them, also when they are destroyed without being wiped, and a copy given a
// content or properties of its own wipes those too.
#include "database.hpp"

#include "merge.hpp"

#include <gtest/gtest.h>

#include "../support/marked_frees_allocator.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using tamrel_data::Database;
using tamrel_data::DataEntry;
using tamrel_data::LogLine;

const std::string kSecret = std::string(marked_frees::kMarker) + " and more than fits inside a string";
const std::string kOtherSecret = kSecret + " and another";  // made before any watching starts

// A database of one entry whose password holds the marked secret, replayed from its line; read
// from a shared text, its line's kept text is a view into that text, which then only it holds.
Database marked_database(bool shared = false) {
    std::string text =
        R"({"log": [{"action": "ADD", "created": "2024-05-01T10:00:00.000000Z", "entry": {"edited": "1", )"
        R"("name": "Mail", "properties": {"notes": "n", "password": ")" +
        kSecret +
        R"("}}, "entry_name": "Mail", "id": "0123456789abcdef0123456789abcdef", "parent_id": "", )"
        R"("t": "1714557600000000", "time": "2024-05-01T10:00:00.000000Z"}]})";
    Database database;
    if (shared) {
        const auto whole = std::make_shared<tamrel_data::SharedText>(std::move(text));
        database = Database::from_shared_text(whole);
        EXPECT_EQ(database.log.at(0).kept_text->text.data(), whole->text().data() + whole->text().find("{\"action"));
    } else {
        database = Database::from_json_text(text);
        tamrelsafe::wipe(text);
    }
    database.replay();
    return database;
}

// Two lines whose entry holds the marked secret: one read from a text (with its kept text) and
// one made by an edit.
std::vector<LogLine> marked_lines(bool shared) {
    Database database = marked_database(shared);
    tamrel_data::DataEntry changed = database.entries.at("Mail");
    changed.properties["password"] = kSecret + " changed";
    database.update_entry(changed);
    tamrel_data::wipe(changed);
    std::vector<LogLine> lines = std::move(database.log);
    tamrel_data::wipe(database);
    return lines;
}

template <class Case>
std::vector<std::pair<Case, bool>> cases_of_both_sources(const std::vector<Case>& cases) {
    std::vector<std::pair<Case, bool>> both;
    for (const bool shared : {false, true}) {
        for (const Case& test : cases) both.emplace_back(test, shared);
    }
    return both;
}

TEST(LineContentWipe, TheLastCopyToGoWipesTheContent) {
    struct Case {
        const char* name;
        std::function<void(std::vector<LogLine>&)> release;
    };
    const std::vector<Case> cases = {
        {"destroyed", [](std::vector<LogLine>& lines) { lines.clear(); }},
        {"wiped", [](std::vector<LogLine>& lines) { tamrelsafe::wipe(lines); }},
        {"copies destroyed after the lines",
         [](std::vector<LogLine>& lines) {
             std::vector<LogLine> copies = lines;
             lines.clear();
             EXPECT_NE(copies[1].entry().properties.at("password").find(marked_frees::kMarker), std::string::npos);
         }},
        {"a copy given its own content",
         [](std::vector<LogLine>& lines) {
             std::vector<LogLine> copies = lines;
             for (LogLine& copy : copies) copy.edit_content().entry.edited += 1;
             EXPECT_FALSE(copies[0].shares_content(lines[0]));
             lines.clear();
         }},
        {"merged",
         [](std::vector<LogLine>& lines) {
             Database first;
             Database second;
             first.set_log(lines);
             second.set_log(std::move(lines));
             second.log.back().edit_content().entry.properties["notes"] = "other";  // one id, two changes
             Database merged = tamrel_data::merge(first, second);
             EXPECT_EQ(merged.log.size(), 3u);
             std::vector<LogLine> log = std::move(merged.log);
             for (Database* database : {&first, &second, &merged}) tamrel_data::wipe(*database);
         }},
    };
    for (const auto& [test, shared] : cases_of_both_sources(cases)) {
        SCOPED_TRACE(std::string(test.name) + (shared ? ", read from a shared text" : ""));
        std::vector<LogLine> lines = marked_lines(shared);
        ASSERT_EQ(lines.size(), 2u);
        ASSERT_NE(lines[0].kept_text, nullptr);
        ASSERT_NE(lines[1].kept_text, nullptr);
        EXPECT_EQ(marked_frees::marked_blocks_freed_by([&] { test.release(lines); }), 0);
    }
}

TEST(LineContentWipe, AnEntrySharesItsLinesPropertiesUntilACopyChangesThem) {
    Database database = marked_database();
    const LogLine& line = database.log.back();
    const DataEntry& stored = database.entries.at("Mail");
    EXPECT_TRUE(stored.properties.shares(line.entry().properties));

    DataEntry copy = stored;
    EXPECT_TRUE(copy.properties.shares(line.entry().properties));
    copy.properties["password"] = "changed";
    copy.properties.erase("notes");
    copy.properties.emplace("username", "me");
    EXPECT_FALSE(copy.properties.shares(line.entry().properties));
    for (const DataEntry* unchanged : {&stored, &line.entry()}) {
        EXPECT_EQ(unchanged->properties.size(), 2u);
        EXPECT_EQ(unchanged->properties.at("password"), kSecret);
        EXPECT_EQ(unchanged->properties.at("notes"), "n");
    }
    EXPECT_EQ(copy.properties.size(), 2u);
    EXPECT_EQ(copy.properties.at("password"), "changed");
    EXPECT_EQ(copy.properties.at("username"), "me");
    EXPECT_FALSE(copy == stored);
    tamrel_data::wipe(copy);
    tamrel_data::wipe(database);
}

TEST(LineContentWipe, AStoredEntryAndTheLineThatSetItAreReadIntoOneMap) {
    Database written = marked_database();
    DataEntry changed = written.entries.at("Mail");
    changed.properties["notes"] = "changed";
    written.update_entry(changed);
    DataEntry other{"Bank", {{"password", "unchanged"}}, 0};
    written.add_entry(other);
    std::string text = written.to_json_text();

    Database read = Database::from_json_text(text);
    ASSERT_EQ(read.log.size(), 3u);
    EXPECT_FALSE(read.entries.at("Mail").properties.shares(read.log[0].entry().properties));
    EXPECT_TRUE(read.entries.at("Mail").properties.shares(read.log[1].entry().properties));
    EXPECT_TRUE(read.entries.at("Bank").properties.shares(read.log[2].entry().properties));
    for (const LogLine& line : read.log) EXPECT_NE(line.kept_text, nullptr);
    EXPECT_TRUE(read.writes_text(text));
    EXPECT_EQ(read, written);
    tamrelsafe::wipe(text);
    for (DataEntry* entry : {&changed, &other}) tamrel_data::wipe(*entry);
    for (Database* database : {&written, &read}) tamrel_data::wipe(*database);
}

// A line read against its stored entry reads each value into one buffer after another: a value
// that matched is wiped before a longer one takes the buffer's place.
TEST(LineContentWipe, ReadingALineAgainstItsStoredEntryFreesNoSecret) {
    Database written;
    written.add_entry(DataEntry{"Mail", {{"a", kSecret}, {"b", kOtherSecret + " and longer still"}}, 0});
    std::string text = written.to_json_text();
    Database read;
    EXPECT_EQ(marked_frees::marked_blocks_freed_by([&] { read = Database::from_json_text(text); }), 0);
    EXPECT_TRUE(read.entries.at("Mail").properties.shares(read.log[0].entry().properties));
    tamrelsafe::wipe(text);
    for (Database* database : {&written, &read}) tamrel_data::wipe(*database);
}

TEST(LineContentWipe, TheLastHolderOfSharedPropertiesWipesThem) {
    struct Case {
        const char* name;
        std::function<void(Database&)> release;
    };
    const std::vector<Case> cases = {
        {"the log goes first",
         [](Database& database) {
             tamrelsafe::wipe(database.log);
             EXPECT_EQ(database.entries.at("Mail").properties.at("password"), kSecret);
             database.entries.clear();
         }},
        {"the entries go first",
         [](Database& database) {
             database.entries.clear();
             EXPECT_EQ(database.log.back().entry().properties.at("password"), kSecret);
             database.log.clear();
         }},
        {"a copy outlives both",
         [](Database& database) {
             const DataEntry copy = database.entries.at("Mail");
             tamrel_data::wipe(database);
             EXPECT_EQ(copy.properties.at("password"), kSecret);
         }},
        {"a copy changed and destroyed",
         [](Database& database) {
             {
                 DataEntry copy = database.entries.at("Mail");
                 copy.properties["notes"] = kOtherSecret;
                 copy.properties.erase("password");  // its own copy of the secret, wiped as it goes
             }
             tamrel_data::wipe(database);
         }},
        {"an entry updated",
         [](Database& database) {
             DataEntry changed = database.entries.at("Mail");
             changed.properties.insert_or_assign("password", kOtherSecret);
             database.update_entry(changed);
             EXPECT_TRUE(database.entries.at("Mail").properties.shares(database.log.back().entry().properties));
             tamrel_data::wipe(changed);
             database = Database();
         }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Database database = marked_database();
        EXPECT_EQ(marked_frees::marked_blocks_freed_by([&] { test.release(database); }), 0);
    }
}

// Replaying a log over entries it does not give (stored entries read from a text, say) wipes
// those entries' names as they go, as it does their properties.
TEST(LineContentWipe, ReplayWipesTheEntriesItReplaces) {
    Database database = Database::from_json_text(R"({"entries": {")" + kSecret + R"(": {"edited": "1", "name": ")" +
                                                 kSecret + R"(", "properties": {}}}, "log": []})");
    ASSERT_EQ(database.entries.size(), 1u);
    EXPECT_EQ(marked_frees::marked_blocks_freed_by([&] { database.replay(); }), 0);
    EXPECT_TRUE(database.entries.empty());
}

}  // namespace
