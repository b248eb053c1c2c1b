/*
 * Tests the text form of a Database and of its log lines: fixed output texts, the rules for
 * reading lines, entries and whole texts, repeated members and refusals, and kept texts. A line
 * read in the writer's own form keeps that text and is written back from it, and lines made by
 * edits keep the text written for them. Every such write must give the same bytes as writing the
 * fields anew, which written_anew_of provides for comparison. Further tests cover copies of a line
 * sharing their content and kept text until one is changed or wiped, the digest and ordering of
 * lines, replay and entry access, and saving under a key.
 */
#include "database.hpp"

#include "container.hpp"
#include "errors.hpp"
#include "keys.hpp"
#include "line_text.hpp"
#include "merge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <unistd.h>
#include <string>
#include <vector>

using tamrel_data::Action;
using tamrel_data::Database;
using tamrel_data::DataEntry;
using tamrel_data::LogLine;
using tamrel_data::TimeValue;

namespace {

constexpr TimeValue kMay2024 = 1714557600000000;  // 2024-05-01T10:00:00Z

// The edit time defaults to 0 and is not stamped, so the expected texts stay fixed.
DataEntry make_entry(const std::string& name, const std::string& username, tamrel_data::TimePoint edited = 0) {
    DataEntry entry;
    entry.name = name;
    entry.properties["username"] = username;
    entry.edited = edited;
    return entry;
}

// The entry's edit time is the line time × 1000: edit times are held 1000 times finer than line
// times and are written back in line-time units.
LogLine make_line(const std::string& id, TimeValue time, Action action, const std::string& name,
                  const std::string& username = "me") {
    LogLine line;
    line.id = id;
    line.time = time;
    tamrel_data::LineContent& content = line.edit_content();
    content.created = tamrelsafe::time_to_text(time);
    content.action = action;
    content.entry_name = name;
    content.entry = make_entry(name, username, time * 1000);
    return line;
}

// The example line: ADD of "Mail" with username "me", made at 2024-05-01T10:00:00Z.
LogLine example_line() {
    LogLine line = make_line("", kMay2024, Action::add, "Mail");
    line.edit_content().entry.edited = kMay2024 * 1000;
    return line;
}

// Throws the loading errors unchanged, and the tests rely on that.
Database read(const std::string& text) { return Database::from_json_text(text); }

// The text of the database with every line written from its fields.
std::string written_anew_of(Database database) {
    // With no kept text, the writer must build every line from its fields.
    for (LogLine& line : database.log) line.kept_text.reset();
    return database.to_json_text();
}

// Wraps one line's JSON in a database text and returns what the writer gives back for it.
std::string line_text(const std::string& line_json) { return read(R"({"log": [)" + line_json + "]}").to_json_text(); }

TEST(DatabaseText, GoldenTexts) {
    LogLine line = example_line();
    EXPECT_EQ(line.content_digest(), "7e1464e4298a78cfb3fda3d7c02c2c82");

    line.id = "0123456789abcdef0123456789abcdef";
    line.parent_id = "p";
    // Members are written in sorted order, parent_id is left out, "t" is the time in microseconds
    // as a string, and "time" has six fraction digits and ends in Z.
    EXPECT_EQ(line.to_text_without_parent(),
              R"({"action": "ADD", "created": "2024-05-01T10:00:00.000000Z", "entry": {"edited": "1714557600000000", )"
              R"("name": "Mail", "properties": {"username": "me"}}, "entry_name": "Mail", )"
              R"("id": "0123456789abcdef0123456789abcdef", "t": "1714557600000000", )"
              R"("time": "2024-05-01T10:00:00.000000Z"})");

    Database database;
    database.name = "Home";
    // The extra 999 is finer than a microsecond and is dropped when written: "edited" comes out as
    // the plain microsecond count.
    database.edited = kMay2024 * 1000 + 999;
    database.set_log({line});
    EXPECT_EQ(
        database.to_json_text(),
        R"({"edited": "1714557600000000", "entries": {"Mail": {"edited": "1714557600000000", "name": "Mail", )"
        R"("properties": {"username": "me"}}}, "log": [{"action": "ADD", "created": "2024-05-01T10:00:00.000000Z", )"
        R"("entry": {"edited": "1714557600000000", "name": "Mail", "properties": {"username": "me"}}, )"
        R"("entry_name": "Mail", "id": "0123456789abcdef0123456789abcdef", "parent_id": "p", )"
        R"("t": "1714557600000000", "time": "2024-05-01T10:00:00.000000Z"}], "name": "Home"})");
    // The log part of the database text is exactly line.to_json().dump(), so both go through the
    // same writer.
    const std::string text = database.to_json_text();
    const std::size_t log_start = text.find("[") + 1;
    EXPECT_EQ(line.to_json().dump(), text.substr(log_start, text.rfind("]") - log_start));

    // An empty object reads as defaults, and all four members are still written.
    const Database empty = read("{}");
    EXPECT_EQ(empty.to_json_text(), R"({"edited": "0", "entries": {}, "log": [], "name": ""})");
    EXPECT_EQ(read(database.to_json_text()).to_json_text(), database.to_json_text());
}

// Whether a text is exactly what the writer writes for a database is told piece by piece, and
// the text's length counted so: lines written whole from the text they were read with, lines
// written anew, entries and the ends.
TEST(DatabaseText, WritesTextTellsTheWritersTextFromEveryOther) {
    Database database = read(R"({"log": [)" + example_line().to_json().dump() + "]}");
    database.name = "Home \"quoted\"";
    // Replay fills the entries from the read line before the next edit.
    database.replay();
    database.add_entry(make_entry("Shop", std::string(5000, 'x')));  // a line made here, a long piece
    LogLine by_hand = make_line("0123456789abcdef0123456789abcdef", kMay2024 + 5, Action::update, "Mail", "new");
    database.log.push_back(by_hand);  // a line with no kept text
    const std::string text = database.to_json_text();
    EXPECT_TRUE(database.writes_text(text));
    EXPECT_TRUE(read("{}").writes_text(R"({"edited": "0", "entries": {}, "log": [], "name": ""})"));
    // text_size predicts the written length without writing.
    EXPECT_EQ(database.text_size(), text.size());
    EXPECT_EQ(read("{}").text_size(),
              std::string_view(R"({"edited": "0", "entries": {}, "log": [], "name": ""})").size());

    // Positions used to change one byte inside the entries and one inside the log.
    const std::size_t in_entries = text.find("Shop");
    const std::size_t in_log = text.rfind("new");
    const struct {
        const char* what;
        std::string text;
    } others[] = {
        {"empty", ""},
        {"one byte more", text + " "},
        {"one byte less", text.substr(0, text.size() - 1)},
        {"an entry changed", std::string(text).replace(in_entries, 1, "s")},
        {"a line changed", std::string(text).replace(in_log, 1, "N")},
        {"another spacing", std::string(text).replace(text.find(": "), 2, ":")},
    };
    for (const auto& other : others) EXPECT_FALSE(database.writes_text(other.text)) << other.what;
}

TEST(DatabaseText, WritersReserveEnoughForTheirText) {
    // Every byte value, quotes, control bytes and extreme numbers, chosen to grow the most when
    // escaped; both bounds must be at least the real written size.
    std::string every_byte;
    for (int byte = 0; byte < 256; ++byte) every_byte.push_back(static_cast<char>(byte));
    LogLine line = example_line();
    line.id = std::string(40, '\x01');
    tamrel_data::LineContent& content = line.edit_content();
    content.entry_name = every_byte + "\xe2\x80\xa8\xe2\x80\xa8";
    content.entry.name = std::string(100, '"');
    content.entry.properties[every_byte] = std::string(300, '\x1f');
    content.entry.edited = std::numeric_limits<tamrel_data::TimePoint>::min();
    line.time = tamrelsafe::time_min();
    EXPECT_GE(tamrel_data::line_text_bound(line), line.to_json().dump().size());
    // Raw unreadable time values are written as given, so they count toward the bound as well.
    line.time_unreadable = true;
    line.raw_t = tamrel_json::Json(tamrel_json::Json::array{std::string(50, '\x02'), 1e300});
    line.raw_time = tamrel_json::Json(every_byte);
    EXPECT_GE(tamrel_data::line_text_bound(line), line.to_json().dump().size());
    EXPECT_GE(tamrel_data::change_text_bound(line),
              tamrel_json::Json(tamrel_json::Json::object{{"action", "ADD"},
                                                          {"entry_name", line.entry_name()},
                                                          {"name", line.entry().name},
                                                          {"properties", line.entry().to_json()["properties"]}})
                  .dump()
                  .size());
}

TEST(DatabaseText, ReadingRulesOfLines) {
    struct Case {
        std::string line;
        std::string written;  // the line as written back, from "entry_name" on
    };
    // The members before the time ones are fixed; each case shows how "time" and "t" are read and
    // written back.
    const std::string head = R"({"action": "ADD", "created": "c", "entry_name": "n", "id": "i", "parent_id": "")";
    const std::vector<Case> cases = {
        // An offset in "time" wins over a disagreeing "t"; both are written back canonical.
        {head + R"(, "time": "2024-05-01T12:00:00+02:00", "t": "5"})",
         R"("t": "1714557600000000", "time": "2024-05-01T10:00:00.000000Z"})"},
        {head + R"(, "time": "yesterday", "t": "1714557600000000"})",
         R"("t": "1714557600000000", "time": "2024-05-01T10:00:00.000000Z"})"},
        {head + R"(, "time": "yesterday"})", R"("t": null, "time": "yesterday"})"},
        {head + R"(})", R"("t": null})"},
        {head + R"(, "t": 1714557600000000})", R"("t": 1714557600000000})"},
        {head + R"(, "t": "12abc", "time": [1, {"b": 2, "a": 1}]})", R"("t": "12abc", "time": [1, {"a": 1, "b": 2}]})"},
    };
    for (const Case& test : cases) {
        const std::string written = line_text(test.line);
        EXPECT_NE(written.find(test.written), std::string::npos) << test.line << "\n" << written;
    }
    const LogLine unreadable = read(R"({"log": [)" + head + R"(, "t": "12abc", "created": ""}]})").log[0];
    EXPECT_TRUE(unreadable.time_unreadable);
    // The time is flagged unreadable but holds the leading digits of "12abc"; an empty created
    // text stays empty.
    EXPECT_EQ(unreadable.time, 12);
    EXPECT_EQ(unreadable.created(), "");
    const LogLine readable = read(R"({"log": [{"action": "ADD", "t": "1714557600000000"}]})").log[0];
    // A missing created text is filled in from "t".
    EXPECT_EQ(readable.created(), "2024-05-01T10:00:00.000000Z");
}

TEST(DatabaseText, ReadingRulesOfEntriesAndDatabases) {
    const Database database = read(
        R"({"name": "Home", "edited": "-5", "extra": 1, "entries": {"A": {"name": "A", "edited": "abc",
           "properties": {"n": 5, "s": "x"}}, "B": {"edited": "-5"}}, "log": []})");
    EXPECT_EQ(database.name, "Home");
    // Edit times are read from strings and scaled by 1000; "-5" gives -5000.
    EXPECT_EQ(database.edited, -5000);
    // An unreadable edit time gives 0, a non-string property value becomes empty, and the unknown
    // member "extra" is dropped.
    EXPECT_EQ(database.entries.at("A").edited, 0);
    EXPECT_EQ(database.entries.at("A").properties.at("n"), "");
    EXPECT_EQ(database.entries.at("B").edited, -5000);
    EXPECT_EQ(database.to_json_text().find("extra"), std::string::npos);

    // A text that is valid JSON but not an object reads as an empty database, while text that is
    // not JSON at all throws DatabaseLoadError.
    EXPECT_EQ(read("[1, 2]").to_json_text(), R"({"edited": "0", "entries": {}, "log": [], "name": ""})");
    EXPECT_THROW(read("{"), tamrel_data::DatabaseLoadError);
    EXPECT_THROW(read(""), tamrel_data::DatabaseLoadError);
    // Only the exact uppercase action texts are accepted: lowercase, a number, null or a missing
    // action each throw InvalidActionType.
    for (const std::string action : {R"("add")", "5", "null"}) {
        try {
            (void)read(R"({"log": [{"action": )" + action + "}]}");
            ADD_FAILURE() << action;
        } catch (const tamrel_data::InvalidActionType& error) {
            EXPECT_EQ(error.code, "invalid_action_type");
        }
    }
    EXPECT_THROW((void)read(R"({"log": [{"t": "1"}]})"), tamrel_data::InvalidActionType);
    EXPECT_THROW((void)tamrel_data::action_to_text(static_cast<Action>(7)), tamrel_data::InvalidActionType);
    try {
        (void)tamrel_data::action_to_text(static_cast<Action>(7));
    } catch (const tamrel_data::InvalidActionType& error) {
        // The message shows the out-of-range value as a number.
        EXPECT_EQ(error.message, "Invalid action type \"7\".");
    }
}

// Entries and log lines are read one at a time while the text is parsed; a repeated member must
// still replace the earlier one, and a refusal must depend only on what the whole text holds.
TEST(DatabaseText, RepeatedMembersAndRefusalsOfTheWholeText) {
    const std::string line =
        R"({"action": "ADD", "created": "c", "entry": {"edited": "1", "name": "N", "properties": {}}, )"
        R"("entry_name": "N", "id": "i", "parent_id": "", "t": "1714557600000000", )"
        R"("time": "2024-05-01T10:00:00.000000Z"})";
    const std::string one_line = R"({"edited": "0", "entries": {}, "log": [)" + line + R"(], "name": ""})";
    const std::string no_line = R"({"edited": "0", "entries": {}, "log": [], "name": ""})";
    struct Case {
        std::string text;
        std::string written;
    };
    const std::vector<Case> cases = {
        {R"({"log": [{"action": "bad"}], "log": [)" + line + "]}", one_line},
        {R"({"log": [)" + line + R"(], "log": "none"})", no_line},
        {R"({"log": [)" + line + R"(], "log": {"a": 1}})", no_line},
        {R"({"entries": {"A": {"name": "A"}}, "entries": {"B": {"name": "B"}}})",
         R"({"edited": "0", "entries": {"B": {"edited": "0", "name": "B", "properties": {}}}, "log": [], "name": ""})"},
        {R"({"entries": {"B": {"name": "1"}, "A": {"name": "2"}, "B": {"name": "3"}}})",
         R"({"edited": "0", "entries": {"A": {"edited": "0", "name": "2", "properties": {}}, )"
         R"("B": {"edited": "0", "name": "3", "properties": {}}}, "log": [], "name": ""})"},
        {R"({"entries": {"A": {"name": "A"}}, "entries": [1]})", no_line},
        {R"({"name": "x", "name": "Home", "log": [)" + line + "]}",
         R"({"edited": "0", "entries": {}, "log": [)" + line + R"(], "name": "Home"})"},
    };
    for (const Case& test : cases) EXPECT_EQ(read(test.text).to_json_text(), test.written) << test.text;

    // A text cut short fails as a load error even though an invalid action came earlier in it.
    EXPECT_THROW((void)read(R"({"log": [{"action": "bad"}], "name": )"), tamrel_data::DatabaseLoadError);
    // The later "log" replaces the bad line but holds a line with no action, so the whole text is
    // still refused.
    EXPECT_THROW((void)read(R"({"log": [{"action": "bad"}, )" + line + "], \"log\": [{}]}"),
                 tamrel_data::InvalidActionType);

    // A long log keeps every line in order as it grows.
    std::string lines;
    std::string parent;
    for (int index = 0; index < 300; ++index) {
        const std::string number = std::to_string(index);
        LogLine made =
            make_line(std::string("id").append(number), kMay2024 + index, Action::add, std::string("E").append(number));
        made.parent_id = parent;
        parent = made.id;
        if (index > 0) lines += ", ";
        tamrel_data::append_line_text(lines, made, made.id, tamrel_data::ParentMember::include);
    }
    const std::string long_log = R"({"edited": "0", "entries": {}, "log": [)" + lines + R"(], "name": ""})";
    EXPECT_EQ(read(long_log).to_json_text(), long_log);
}

// A line read in the writer's own form keeps the text of its change and is written back from it;
// every other text, and every change of a line's id, parent or time, must still give exactly the
// bytes the writer makes of the fields.
TEST(DatabaseText, KeptChangeTextsGiveTheWritersBytes) {
    // The change part (action, created, entry, entry_name) is kept only when it is exactly the
    // writer's form; the place part (id, parent, t, time) is written anew.
    const std::string change = R"({"action": "ADD", "created": "2024-05-01T10:00:00.000000Z", "entry": {"edited": )"
                               R"("1714557600000000", "name": "Mail", "properties": {"a": "1", "b": "x/y"}}, )"
                               R"("entry_name": "Mail")";
    const std::string place = R"(, "id": "i1", "parent_id": "", "t": "1714557600000000", )"
                              R"("time": "2024-05-01T10:00:00.000000Z"})";
    const auto replaced = [&](std::string text, const std::string& from, const std::string& to) {
        return text.replace(text.find(from), from.size(), to);
    };
    struct Case {
        std::string line;
        bool kept;
    };
    // Kept cases: writer-style escapes, another action, empty properties, and quotes or
    // backslashes in names, times, ids and parents. Not kept: other escapes or letter case, a
    // numeric value, a duplicate key, unsorted keys, a missing created, other spacing, a "t" that
    // disagrees with "time", or an extra member.
    const std::vector<Case> cases = {
        {change + place, true},
        {change + R"(, "id": "i1", "parent_id": "", "t": "12abc", "time": "yesterday"})", false},
        {replaced(change, "x/y", "x\\\"\\\\\\n\\u001f\\u2028\xe2\x82\xac") + place, true},
        {replaced(change, "x/y", R"(\u001F)") + place, false},
        {replaced(change, "x/y", R"(\u000a)") + place, false},
        {replaced(change, "x/y", "\xe2\x80\xa8") + place, false},
        {replaced(change, R"("a": "1", )", R"("a": 1, )") + place, false},
        {replaced(change, R"("a": "1", )", R"("a": "1", "a": "2", )") + place, false},
        {replaced(change, "ADD", "REMOVE") + place, true},
        {replaced(change, R"({"a": "1", "b": "x/y"})", "{}") + place, true},
        {replaced(change, R"("name": "Mail")", R"("name": "M\\ail")") + place, true},
        {replaced(change, "2024-05-01T10:00:00.000000Z", R"(\"2024\\)") + place, true},
        {replaced(change, "x/y", R"(x\/y)") + place, false},
        {replaced(change, R"("entry_name": "Mail")", R"("entry_name": "M\u0061il")") + place, false},
        {replaced(change, R"("a": "1", "b": "x/y")", R"("b": "x/y", "a": "1")") + place, false},
        {replaced(change, R"("1714557600000000", "name")", R"("+1714557600000000", "name")") + place, false},
        {replaced(change, R"("created": "2024-05-01T10:00:00.000000Z", )", "") + place, false},
        {replaced(change, "{\"action\": ", "{ \"action\":") + place, false},
        {change + replaced(place, R"("t": "1714557600000000")", R"("t": "1")"), false},
        {change + replaced(place, R"("id": "i1")", R"("id": "i\"1")"), true},
        {change + replaced(place, R"("parent_id": "")", R"("parent_id": "p\\q")"), true},
        {change + place.substr(0, place.size() - 1) + R"(, "extra": 1})", false},
    };
    for (const Case& test : cases) {
        Database database = read(R"({"log": [)" + test.line + "]}");
        EXPECT_EQ(database.log[0].kept_text != nullptr, test.kept) << test.line;
        // The change is hashed from the kept text as from the content, and as the same change
        // made at another moment and edit time.
        EXPECT_EQ(database.log[0].change_hash(), tamrel_data::hash_of_change(database.log[0].content())) << test.line;
        LogLine made_later = database.log[0];
        made_later.edit_content().created = "2030-01-01T00:00:00.000000Z";
        made_later.edit_content().entry.edited += 1000;
        EXPECT_EQ(made_later.change_hash(), database.log[0].change_hash()) << test.line;
        EXPECT_EQ(database.to_json_text(), written_anew_of(database)) << test.line;
        // And with the entries the lines give.
        database.replay();
        EXPECT_EQ(database.to_json_text(), written_anew_of(database)) << test.line;
    }

    // A line whose id or parent changed in memory (to a prefix of the kept one, or the kept one
    // with more after it) is written with its own.
    const std::vector<std::pair<std::string, std::string>> placements = {
        {"i", "i"}, {"i12", "i"}, {"", "i"}, {"i1", ""}, {"i1", "ix"}, {"i1", "\""}, {"i1\"", "i"}};
    for (const auto& [id, parent] : placements) {
        // The text carries parent "i" so that the kept text has a parent to differ from.
        Database moved =
            read(R"({"log": [)" + change + replaced(place, R"("parent_id": "")", R"("parent_id": "i")") + "]}");
        ASSERT_NE(moved.log[0].kept_text, nullptr);
        moved.log[0].id = id;
        moved.log[0].parent_id = parent;
        EXPECT_EQ(moved.to_json_text(), written_anew_of(moved)) << id << " " << parent;
    }

    // An entry that is no longer what its deciding line holds is written from its members.
    Database changed = read(R"({"log": [)" + change + place + "]}");
    changed.replay();
    ASSERT_EQ(changed.entries.size(), 1u);
    // Once the entry no longer matches its line, it must be written from its members.
    changed.entries.begin()->second.properties["a"] = "changed in memory";
    const std::string changed_text = changed.to_json_text();
    EXPECT_EQ(changed_text, written_anew_of(changed));
    EXPECT_NE(changed_text.find("changed in memory"), std::string::npos);
    changed.entries.begin()->second.properties["a"] = "1";
    // Only the edit time differs here, and the entry must still be written from its members.
    changed.entries.begin()->second.edited += 1;
    EXPECT_EQ(changed.to_json_text(), written_anew_of(changed));

    // Lines that move, get new times or new ids keep their change and write the rest anew.
    std::string log;
    // Four chained lines in the writer's form, so every one keeps its text.
    for (int index = 0; index < 4; ++index) {
        LogLine line =
            make_line("id" + std::to_string(index), kMay2024 + index, Action::add, "E" + std::to_string(index));
        line.parent_id = index == 0 ? "" : "id" + std::to_string(index - 1);
        if (index > 0) log += ", ";
        tamrel_data::append_line_text(log, line, line.id, tamrel_data::ParentMember::include);
    }
    const std::string text = R"({"log": [)" + log + "]}";
    Database retimed = read(text);
    ASSERT_TRUE(std::none_of(retimed.log.begin(), retimed.log.end(),
                             [](const LogLine& line) { return line.kept_text == nullptr; }));
    // Moving id0 to a later time gives id1, id2, id3, id0; retiming index 1 then brings id2 to the
    // front.
    ASSERT_TRUE(retimed.set_line_time(0, kMay2024 + 10, kMay2024 + 10));
    retimed.retime_lines_to_2021({1});
    EXPECT_EQ(retimed.log[0].id, "id2");
    EXPECT_EQ(retimed.to_json_text(), written_anew_of(retimed));

    Database other = read(text);
    other.log[2].edit_content().entry_name.clear();  // the same id with another change: the merge gives it a copy id
    other.add_entry(make_entry("New", "you"));
    // The merged log holds the copy id, and its text must still equal the text written anew.
    const Database merged = tamrel_data::merge(read(text), other);
    EXPECT_EQ(merged.to_json_text(), written_anew_of(merged));
    EXPECT_NE(merged.to_json_text().find(tamrel_data::copy_id("id2", read(text).log[2])), std::string::npos);
}

// Lines made by the edits keep the text written for them, as lines read from a text do; it stays
// right when the line is moved or retimed later.
TEST(DatabaseText, LinesMadeByEditsKeepTheirWrittenText) {
    Database database = read(R"({"log": [)" + example_line().to_json().dump() + "]}");
    database.replay();
    database.add_entry(make_entry("New", "you"));
    DataEntry changed = make_entry("Mail", "me");
    changed.properties["notes"] = "line one\nline \"two\"";
    database.update_entry(changed);
    database.remove_entry("New");
    ASSERT_EQ(database.log.size(), 4u);
    for (std::size_t index = 1; index < database.log.size(); ++index) {
        // The kept text contains the line's own id.
        ASSERT_NE(database.log[index].kept_text, nullptr) << index;
        EXPECT_NE(database.log[index].kept_text->text.find(database.log[index].id), std::string::npos) << index;
    }
    EXPECT_EQ(database.to_json_text(), written_anew_of(database));
    // Reading the text back and writing it again gives the same bytes.
    EXPECT_EQ(read(database.to_json_text()).to_json_text(), database.to_json_text());
    // A line made by an edit, retimed and moved to the front, still writes right.
    database.retime_lines_to_2021({2});
    EXPECT_EQ(database.to_json_text(), written_anew_of(database));
}

TEST(DatabaseText, CopiesOfALineShareItsKeptTextUntilTheLastIsWiped) {
    Database database = read(R"({"log": [)" + example_line().to_json().dump() + "]}");
    ASSERT_NE(database.log[0].kept_text, nullptr);
    Database copy = database;
    // The copy shares the kept text itself, not a duplicate of it.
    EXPECT_EQ(copy.log[0].kept_text, database.log[0].kept_text);
    const std::weak_ptr<const tamrel_data::KeptLineText> kept = database.log[0].kept_text;
    tamrel_data::wipe(database);
    // Wiping one database does not free the text while a copy still holds it.
    EXPECT_FALSE(kept.expired());
    EXPECT_EQ(copy.to_json_text(), written_anew_of(copy));
    tamrel_data::wipe(copy.log[0]);
    // Wiping the last holder's line frees the text.
    EXPECT_TRUE(kept.expired());
}

// Lines read from a shared text keep views into it, no copies: the text stays alive, unchanged,
// while any line or copy of one holds it, and goes with the last of them.
TEST(DatabaseText, LinesReadFromASharedTextViewItUntilTheLastLetsGo) {
    Database made = read(R"({"log": [)" + example_line().to_json().dump() + "]}");
    made.replay();
    made.add_entry(make_entry("New", "you"));
    made.update_entry(make_entry("Mail", "line one\nline \"two\""));
    const std::string text = made.to_json_text();
    // from_shared_text makes lines that view spans of this text; the bounds checks below prove
    // they are views into it.
    auto whole = std::make_shared<tamrel_data::SharedText>(std::string(text));
    const std::weak_ptr<const tamrel_data::SharedText> watched = whole;
    Database database = Database::from_shared_text(whole);
    ASSERT_EQ(database.log.size(), 3u);
    std::vector<std::string> line_texts;
    for (const LogLine& line : database.log) {
        ASSERT_NE(line.kept_text, nullptr);
        const std::string_view kept = line.kept_text->text;
        EXPECT_GE(kept.data(), whole->text().data());
        EXPECT_LE(kept.data() + kept.size(), whole->text().data() + whole->text().size());
        line_texts.emplace_back(kept);
    }
    EXPECT_TRUE(database.writes_text(text));
    // Drops the test's own handle, so only the lines hold the text.
    whole.reset();
    LogLine copy = database.log[1];
    tamrel_data::wipe(database);
    ASSERT_FALSE(watched.expired()) << "the copy of a line holds the text";
    EXPECT_EQ(copy.kept_text->text, line_texts[1]);
    Database alone;
    alone.log.push_back(copy);
    // The line, moved alone into another database, still writes the same as when written anew.
    EXPECT_EQ(alone.to_json_text(), written_anew_of(alone));
    tamrel_data::wipe(alone);
    tamrel_data::wipe(copy);
    EXPECT_TRUE(watched.expired());
}

// Copies of a line share its content: a copy that is changed gets its own (and drops its kept
// text), the others keep theirs, and a line is compared and hashed as what it holds now.
TEST(DatabaseText, CopiesOfALineShareItsContentUntilOneIsChanged) {
    Database database = read(R"({"log": [)" + example_line().to_json().dump() + "]}");
    const std::string text = database.to_json_text();
    const LogLine& original = database.log[0];
    LogLine copy = original;
    EXPECT_TRUE(copy.shares_content(original));
    // The same address proves the content is shared, not duplicated.
    EXPECT_EQ(&copy.entry(), &original.entry());
    const std::size_t original_hash = copy.change_hash();

    // edit_content gives the copy its own content and drops its kept text; the original stays as
    // read.
    copy.edit_content().entry.properties["username"] = "you";
    EXPECT_FALSE(copy.shares_content(original));
    EXPECT_EQ(copy.kept_text, nullptr);
    ASSERT_NE(original.kept_text, nullptr);
    EXPECT_EQ(original.entry().properties.at("username"), "me");
    EXPECT_EQ(database.to_json_text(), text);
    // Comparisons use what each line holds now.
    EXPECT_FALSE(copy.same_change(original));
    EXPECT_NE(copy.compare(original), 0);
    const LogLine made = make_line("", kMay2024, Action::add, "Mail", "you");
    EXPECT_TRUE(copy.same_change(made));
    EXPECT_EQ(copy.change_hash(), made.change_hash());
    EXPECT_EQ(copy.compare(made), 0);

    // Changed again where it is the only holder: the hash it had is not kept.
    copy.edit_content().entry.properties["username"] = "me";
    EXPECT_EQ(copy.change_hash(), original_hash);
    EXPECT_TRUE(copy.same_change(original));
    EXPECT_EQ(copy.compare(original), 0);

    // Wiping clears only the copy's content; the original still holds its own.
    tamrel_data::wipe(copy);
    EXPECT_TRUE(copy.entry_name().empty());
    EXPECT_TRUE(copy.entry().properties.empty());
    EXPECT_EQ(original.entry().properties.at("username"), "me");
}

TEST(DatabaseText, LinesReadBesideAStoredEntryHoldTheirOwnPropertiesOrShareEqualOnes) {
    using Properties = tamrel_data::Properties;
    struct Case {
        const char* name;
        Properties line;
        bool shared;
    };
    const Properties stored{{"a", "1"}, {"b", "2"}, {"c", "3"}};
    const std::vector<Case> cases = {
        {"equal", stored, true},
        {"the last value differs", {{"a", "1"}, {"b", "2"}, {"c", "4"}}, false},
        {"a middle value differs", {{"a", "1"}, {"b", "0"}, {"c", "3"}}, false},
        {"the first name differs", {{"0", "1"}, {"b", "2"}, {"c", "3"}}, false},
        {"one fewer", {{"a", "1"}, {"b", "2"}}, false},
        {"one more", {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}, false},
        {"one more before", {{"a", "1"}, {"a2", "x"}, {"b", "2"}, {"c", "3"}}, false},
        {"none", {}, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Database written;
        // The line records test.line, while the stored entry is then set apart from it.
        written.add_entry(DataEntry{"Mail", test.line, 0});
        written.entries.at("Mail").properties = stored;  // stands as stored, apart from the log
        const std::string text = written.to_json_text();
        const Database read = Database::from_json_text(text);
        ASSERT_EQ(read.log.size(), 1u);
        const DataEntry& line_entry = read.log[0].entry();
        EXPECT_EQ(line_entry.properties, test.line);
        EXPECT_EQ(read.entries.at("Mail").properties, stored);
        // The line's properties share storage with the stored entry's only when they are equal;
        // any difference in a name, a value or the count keeps them apart.
        EXPECT_EQ(line_entry.properties.shares(read.entries.at("Mail").properties), test.shared);
        // Sharing must not change the bytes written back.
        EXPECT_TRUE(read.writes_text(text));
    }
}

TEST(LogLineIdentity, DigestCoversContentNotPlacement) {
    const LogLine base = example_line();
    LogLine moved = base;
    moved.id = "x";
    moved.parent_id = "y";
    moved.time = kMay2024 + 5;
    // The id, parent and time of a line are left out of its digest.
    EXPECT_EQ(moved.content_digest(), base.content_digest());
    LogLine same_microsecond = base;
    // The edit time counts only to the microsecond: +999 changes nothing, while +1000 changes the
    // digest.
    same_microsecond.edit_content().entry.edited += 999;
    EXPECT_EQ(same_microsecond.content_digest(), base.content_digest());
    LogLine next_microsecond = base;
    next_microsecond.edit_content().entry.edited += 1000;
    EXPECT_NE(next_microsecond.content_digest(), base.content_digest());
    LogLine other_created = base;
    // The created text does count.
    other_created.edit_content().created = "2024-05-01T10:00:00.000001Z";
    EXPECT_NE(other_created.content_digest(), base.content_digest());
}

TEST(LogLineIdentity, OrderIsStrictWeakWithUnreadableTimes) {
    // Lines with ids are ordered by id: "a" comes before "b".
    EXPECT_TRUE(tamrel_data::log_line_less(make_line("a", kMay2024, Action::add, "X"),
                                           make_line("b", kMay2024, Action::add, "X")));
    // The same id with another entry name is not ordered before it.
    EXPECT_FALSE(tamrel_data::log_line_less(make_line("a", kMay2024, Action::add, "X"),
                                            make_line("a", kMay2024, Action::add, "Y")));
    LogLine first = make_line("", kMay2024, Action::add, "X", "aaa");
    LogLine second = make_line("", kMay2024, Action::add, "X", "bbb");
    // Id-less lines are ordered by what they hold.
    EXPECT_TRUE(tamrel_data::log_line_less(first, second));
    EXPECT_FALSE(tamrel_data::log_line_less(second, first));

    // Two id-less lines alike in every field but the raw time of the unreadable one: their texts
    // differ, so they are ordered and never equal.
    LogLine readable = make_line("", 12, Action::add, "X");
    LogLine unreadable = readable;
    unreadable.time_unreadable = true;
    unreadable.raw_t = tamrel_json::Json("12abc");
    LogLine other_raw = unreadable;
    other_raw.raw_t = tamrel_json::Json("12xyz");
    const std::vector<LogLine> lines = {readable, unreadable, other_raw};
    // Checks the strict weak order case by case: no line is less than itself, any two distinct
    // lines are ordered one way only, and the order is transitive.
    for (const LogLine& a : lines) {
        EXPECT_FALSE(tamrel_data::log_line_less(a, a));
        for (const LogLine& b : lines) {
            if (&a == &b) continue;
            EXPECT_NE(a.compare(b), 0);
            EXPECT_NE(tamrel_data::log_line_less(a, b), tamrel_data::log_line_less(b, a));
            for (const LogLine& c : lines) {
                if (tamrel_data::log_line_less(a, b) && tamrel_data::log_line_less(b, c)) {
                    EXPECT_TRUE(tamrel_data::log_line_less(a, c));
                }
            }
        }
    }
}

TEST(DatabaseModel, ReplayEntryAccessAndEquality) {
    Database database;
    database.set_log({
        make_line("1", kMay2024, Action::add, "A", "first"),
        make_line("2", kMay2024 + 1, Action::add, "A", "second"),  // ADD of a present name replaces it
        make_line("3", kMay2024 + 2, Action::update, "B"),         // UPDATE of a missing name creates it
        make_line("4", kMay2024 + 3, Action::remove, "C"),         // REMOVE of a missing name: nothing
        make_line("5", kMay2024 + 4, Action::add, "C"),
        make_line("6", kMay2024 + 5, Action::remove, "C"),
        make_line("7", kMay2024 - 7, static_cast<Action>(9), "D"),
    });
    // Names come back sorted.
    EXPECT_EQ(database.entry_names(), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(database.get_entry("A").properties.at("username"), "second");
    EXPECT_EQ(database.edited, (kMay2024 - 7) * 1000);
    try {
        (void)database.get_entry("Z");
        ADD_FAILURE();
    } catch (const tamrel_data::EntryDoesNotExist& error) {
        EXPECT_EQ(error.message, "Could not find an entry with name \"Z\" in database \"\".");
    }

    database.entries["Bz"] = make_entry("Bz", "x");
    database.entries["b"] = make_entry("b", "x");
    // The prefix match is case-sensitive, so "b" is left out.
    EXPECT_EQ(database.entry_names_with_prefix("B"), (std::vector<std::string>{"B", "Bz"}));

    Database copy = database;
    // Equality ignores the time and parent of lines, but not their content.
    copy.log[0].time += 1;
    copy.log[0].parent_id = "other";
    EXPECT_EQ(copy, database);
    copy.log[0].edit_content().entry.properties["username"] = "changed";
    EXPECT_NE(copy, database);
    // changes_contained_in asks whether every change of this log appears in the other, in any
    // order.
    EXPECT_FALSE(database.changes_contained_in(copy));
    Database shuffled = database;
    std::reverse(shuffled.log.begin(), shuffled.log.end());
    EXPECT_TRUE(database.changes_contained_in(shuffled));
    // An empty log is contained in every log, but a non-empty one is not contained in an empty
    // log.
    EXPECT_TRUE(Database().changes_contained_in(database));
    EXPECT_FALSE(database.changes_contained_in(Database()));

    DataEntry entry = make_entry("E", "u");
    EXPECT_THROW(entry.add_property("username", "v"), tamrel_data::EntryAlreadyHasProperty);
    EXPECT_THROW((void)entry.get_property("password"), tamrel_data::PropertyDoesNotExist);
    EXPECT_THROW(entry.remove_property("password"), tamrel_data::PropertyDoesNotExist);
    // add_property without a value adds the name, and since the entry was made with edit time 0,
    // the check below shows the addition stamps it.
    entry.add_property("password");
    EXPECT_EQ(entry.property_names(), (std::vector<std::string>{"password", "username"}));
    EXPECT_GT(entry.edited, 0);
}

TEST(DatabaseModel, SaveWritesTheTextUnderTheKeyAndStampsSaved) {
    // A key and salt of the sizes the storage expects, filled with fixed bytes.
    tamrel_enc::Key key;
    key.key = std::string(tamrel_enc::kKeyBytes, '\x07');
    key.salt = std::string(tamrel_enc::kArgon2SaltBytes, '\x01');
    Database database;
    database.name = "Saved";
    database.add_entry(make_entry("Mail", "me"));
    const std::string path =
        std::string(TAMREL_BINARY_DIR) + "/database_save_test_" + std::to_string(::getpid()) + ".db";
    database.save(path, key);
    EXPECT_GT(database.saved, 0);
    EXPECT_FALSE(database.has_unsaved_changes());
    // Opening the file with the same key gives back exactly the written text.
    EXPECT_EQ(tamrel_storage::open_database(path, key), database.to_json_text());
    std::filesystem::remove(path);

    Database failed;
    tamrel_enc::Key no_header = key;
    no_header.salt = "short";
    // A salt of the wrong size throws before anything is written: saved stays 0 and no file is
    // created.
    EXPECT_THROW(failed.save(path, no_header), tamrel_enc::InvalidKeyError);
    EXPECT_EQ(failed.saved, 0);
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
