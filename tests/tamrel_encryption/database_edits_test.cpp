/*
 * Tests how a Database is edited: adding, updating and removing entries with their errors, line
 * ids, rolling edits back with EditUndo, the time a new line gets from next_line_time, lines
 * refused for their time, appending lines, and setting or retiming line times. The helpers build
 * entries and bare log lines, and expect_chain checks the invariant that nearly every operation
 * here must keep: each line's parent is the id of the line before it, and the first line has none.
 * Times are whole microseconds, and kLead is how far a line may run ahead of the clock.
 */
#include "database.hpp"

#include "errors.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

using tamrel_data::Action;
using tamrel_data::Database;
using tamrel_data::DataEntry;
using tamrel_data::LogLine;
using tamrel_data::TimeValue;

namespace {

// The earliest time a new line may carry; next_line_time refuses a clock that is before it.
constexpr TimeValue kEarliest = tamrel_data::kEarliestLineTime;
constexpr TimeValue kLead = tamrel_data::kToleratedClockLeadMicroseconds;
// One hour in microseconds: 3600 s × 1,000,000.
constexpr TimeValue kHour = 3600000000;

// Entries differ only by name and password, so the tests tell versions apart by the password.
DataEntry make_entry(const std::string& name, const std::string& password) {
    DataEntry entry;
    entry.name = name;
    entry.properties["password"] = password;
    entry.touch();
    return entry;
}

// A line with only its id, time and names set; its action is whatever LineContent starts with,
// because these tests look at placement and time, not at replay.
LogLine line_at(const std::string& id, TimeValue time, const std::string& name = "A") {
    LogLine line;
    line.id = id;
    line.time = time;
    tamrel_data::LineContent& content = line.edit_content();
    content.created = tamrelsafe::time_to_text(time);
    content.entry_name = name;
    content.entry.name = name;
    return line;
}

// Marks the time as unreadable and keeps a raw "t" that is not a number, like a line read from a
// text whose time could not be parsed; the time field stays set so the tests can show it is
// ignored.
LogLine unreadable_line(const std::string& id, TimeValue time) {
    LogLine line = line_at(id, time);
    line.time_unreadable = true;
    line.raw_t = tamrel_json::Json("bad");
    return line;
}

std::vector<std::string> ids(const Database& database) {
    std::vector<std::string> result;
    for (const LogLine& line : database.log) result.push_back(line.id);
    return result;
}

std::vector<TimeValue> times(const Database& database) {
    std::vector<TimeValue> result;
    for (const LogLine& line : database.log) result.push_back(line.time);
    return result;
}

// The index is streamed so that a failure names the first line that breaks the chain.
void expect_chain(const Database& database) {
    for (std::size_t index = 0; index < database.log.size(); ++index) {
        EXPECT_EQ(database.log[index].parent_id, index == 0 ? "" : database.log[index - 1].id) << index;
    }
}

TEST(DatabaseEdits, AddUpdateRemoveAndTheirErrors) {
    Database database;
    database.name = "Home";
    database.add_entry(make_entry("Mail", "one"));
    // A repeated name throws EntryAlreadyExists, and the message names both the entry and the
    // database.
    try {
        database.add_entry(make_entry("Mail", "two"));
        ADD_FAILURE();
    } catch (const tamrel_data::EntryAlreadyExists& error) {
        EXPECT_EQ(error.code, "entry_already_exists");
        EXPECT_EQ(error.message, "An entry with name \"Mail\" already exists in database \"Home\".");
    }
    EXPECT_THROW(database.update_entry(make_entry("Bank", "x")), tamrel_data::EntryDoesNotExist);
    EXPECT_THROW(database.remove_entry("Bank"), tamrel_data::EntryDoesNotExist);
    // None of the three failed edits added a line.
    ASSERT_EQ(database.log.size(), 1U);

    DataEntry same = make_entry("Mail", "one");
    // Only the edit time differs, so the edit time takes no part in deciding whether the content
    // changed.
    same.edited += 12345;
    database.update_entry(same);  // same name and properties: no line
    EXPECT_EQ(database.log.size(), 1U);

    database.update_entry(make_entry("Mail", "two"));
    // Taken before removal, so the removal line can be checked to record the entry as it stood,
    // edit time included.
    DataEntry stored = database.get_entry("Mail");
    database.remove_entry("Mail");
    ASSERT_EQ(database.log.size(), 3U);
    EXPECT_TRUE(database.entries.empty());
    const LogLine& removal = database.log[2];
    EXPECT_EQ(removal.action(), Action::remove);
    EXPECT_EQ(removal.entry().properties.at("password"), "two");
    EXPECT_EQ(removal.entry().edited, stored.edited);
    expect_chain(database);
    // Every id made here is 32 lowercase hex characters, and each line gets a valid time and a
    // created text of the fixed length.
    for (const LogLine& line : database.log) {
        EXPECT_EQ(line.id.size(), 32U);
        EXPECT_EQ(line.id.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_TRUE(line.time_is_valid());
        EXPECT_EQ(line.created().size(), tamrelsafe::kTimeTextLength);
    }
    // Edits in a row get strictly rising times even when they come within the same microsecond.
    EXPECT_LT(database.log[0].time, database.log[1].time);
    EXPECT_LT(database.log[1].time, database.log[2].time);
}

// Ids are drawn ahead in batches; a batch must never be shared, neither between the lines of a
// long import nor between a process and a child forked from it.
TEST(DatabaseEdits, LineIdsAreUniqueAcrossBatchesAndForks) {
    // A thousand adds with the time carried along cross several id batches; every id has to be
    // new.
    Database database;
    TimeValue latest = 0;
    std::set<std::string> seen;
    for (int index = 0; index < 1000; ++index) {
        database.add_entry(make_entry("Entry " + std::to_string(index), "p"), latest);
        EXPECT_TRUE(seen.insert(database.log.back().id).second) << index;
    }

    // The child sends its new id back through this pipe, because its Database is a separate copy
    // after fork.
    int ids_from_child[2];
    ASSERT_EQ(pipe(ids_from_child), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // In the child, _exit ends the process without running atexit handlers or static destructors,
    // so the test framework's teardown does not run twice; the exit code tells whether all 32
    // bytes were written.
    if (child == 0) {
        database.add_entry(make_entry("In the child", "p"), latest);
        const std::string& id = database.log.back().id;
        const bool written = write(ids_from_child[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
        _exit(written ? 0 : 1);
    }
    // The parent closes the write end so that read sees end of file if the child dies without
    // writing, instead of blocking.
    close(ids_from_child[1]);
    database.add_entry(make_entry("In the parent", "p"), latest);
    std::string child_id(32, '\0');
    EXPECT_EQ(read(ids_from_child[0], child_id.data(), child_id.size()), 32);
    close(ids_from_child[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A clean exit with status 0 means the id read back is the one the child wrote.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The parent's next id and the child's must differ, and the child's id must not be any the
    // parent drew before the fork.
    EXPECT_NE(child_id, database.log.back().id);
    EXPECT_FALSE(seen.contains(child_id));
}

// Entries by name with their edit times, which DataEntry's == leaves out.
std::vector<std::pair<DataEntry, tamrel_data::TimePoint>> entries_with_times(const Database& database) {
    std::vector<std::pair<DataEntry, tamrel_data::TimePoint>> result;
    for (const auto& [name, entry] : database.entries) result.emplace_back(entry, entry.edited);
    return result;
}

TEST(DatabaseEdits, EditsTakenBackLeaveTheDatabaseAsItWas) {
    // Plain function pointers are enough here, because none of the edit lambdas capture anything.
    const struct {
        const char* what;
        void (*edits)(Database&);
    } cases[] = {
        {"add", [](Database& db) { db.add_entry(make_entry("Shop", "new")); }},
        {"update", [](Database& db) { db.update_entry(make_entry("Mail", "changed")); }},
        {"remove", [](Database& db) { db.remove_entry("Bank"); }},
        {"add then remove",
         [](Database& db) {
             db.add_entry(make_entry("Event", "x"));
             db.remove_entry("Event");
         }},
        {"two updates",
         [](Database& db) {
             db.update_entry(make_entry("Mail", "first"));
             db.update_entry(make_entry("Mail", "second"));
         }},
        {"update then remove",
         [](Database& db) {
             db.update_entry(make_entry("Bank", "first"));
             db.remove_entry("Bank");
         }},
        {"remove then add again",
         [](Database& db) {
             db.remove_entry("Mail");
             db.add_entry(make_entry("Mail", "again"));
         }},
        {"an entry added with versions",
         [](Database& db) {
             std::vector<DataEntry> contents = {make_entry("Shop", "old"), make_entry("Shop", "new")};
             TimeValue latest = db.latest_line_time();
             db.add_entry_with_versions(contents, latest);
         }},
        {"versions of a taken name",
         [](Database& db) {
             db.update_entry(make_entry("Mail", "changed"));
             std::vector<DataEntry> contents = {make_entry("Bank", "old"), make_entry("Bank", "new")};
             TimeValue latest = db.latest_line_time();
             db.add_entry_with_versions(contents, latest);
         }},
        {"an edit that throws after others",
         [](Database& db) {
             db.update_entry(make_entry("Mail", "changed"));
             db.add_entry(make_entry("Bank", "taken"));
         }},
    };
    // Each case starts from the same two entries, and EditUndo must restore the log, the entries
    // with their edit times, the edited stamp and the chain.
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.what);
        Database database;
        database.add_entry(make_entry("Mail", "one"));
        database.add_entry(make_entry("Bank", "two"));
        // A plain copy, which records no edits; it is the reference for the restore.
        const Database before = database;
        const auto entries_before = entries_with_times(database);
        {
            // The undo is neither kept nor taken back by hand, so leaving the block must roll back
            // every edit made since it was constructed.
            tamrel_data::EditUndo undo(database);
            try {
                test_case.edits(database);
            } catch (const tamrel_data::EntryAlreadyExists&) {
            }
            // Every case really changes something, even "add then remove", whose log grows while
            // its entries end as they were.
            EXPECT_FALSE(database == before);
        }
        EXPECT_TRUE(database == before);
        // Equality leaves edit times out, so they are compared on their own.
        EXPECT_EQ(entries_with_times(database), entries_before);
        EXPECT_EQ(database.edited, before.edited);
        expect_chain(database);
        database.update_entry(make_entry("Mail", "later"));  // the database edits on as before
        // The next line links to the last line kept before, which shows that the log's tail was
        // restored and not just its entries.
        EXPECT_EQ(database.log.back().parent_id, before.log.back().id);
    }
}

// keep() makes the edits stand, and a Database copied from a recording one, by construction or
// assignment, records nothing, so its edits are never rolled back.
TEST(DatabaseEdits, KeptEditsStandAndACopyRecordsNothing) {
    Database database;
    database.add_entry(make_entry("Mail", "one"));
    Database copy;
    {
        tamrel_data::EditUndo undo(database);
        database.update_entry(make_entry("Mail", "two"));
        database.add_entry(make_entry("Bank", "three"));
        copy = database;
        Database constructed = database;
        copy.remove_entry("Bank");
        constructed.remove_entry("Mail");
        // After keep(), take_back finds nothing to undo.
        undo.keep();
        undo.take_back();  // nothing left to take back once kept
    }
    EXPECT_EQ(database.log.size(), 3U);
    EXPECT_EQ(database.get_entry("Mail").properties.at("password"), "two");
    EXPECT_EQ(database.get_entry("Bank").properties.at("password"), "three");
    // The copy keeps its own removal line: three lines from the original plus one.
    EXPECT_EQ(copy.log.size(), 4U);
    EXPECT_FALSE(copy.entries.contains("Bank"));
    {
        // This undo is not kept, so the removal of "Bank" below is rolled back at the end of the
        // block while the copy's removal stays.
        tamrel_data::EditUndo undo(database);
        copy = database;  // assigned over: copy still records nothing, database still does
        copy.remove_entry("Mail");
        database.remove_entry("Bank");
    }
    EXPECT_EQ(database.log.size(), 3U);
    EXPECT_TRUE(database.entries.contains("Bank"));
    EXPECT_FALSE(copy.entries.contains("Mail"));
}

TEST(DatabaseEdits, NewLinesAreNeverBefore2021NorBeforeTheLog) {
    // next_line_time gives the later of the clock and one past the latest readable line, and
    // throws ClockWrong when the clock is before the earliest allowed time.
    EXPECT_THROW((void)tamrel_data::next_line_time({}, kEarliest - 1), tamrel_data::ClockWrong);
    EXPECT_EQ(tamrel_data::next_line_time({}, kEarliest), kEarliest);
    // Only the message is checked here; the throw itself is checked above.
    try {
        (void)tamrel_data::next_line_time({}, 0);
    } catch (const tamrel_data::ClockWrong& error) {
        EXPECT_EQ(error.message, "The clock of this device is before 2021: set its date and time first.");
    }

    const TimeValue now = tamrelsafe::time_now();
    const std::vector<LogLine> log = {line_at("a", now + kHour), line_at("b", now - kHour),
                                      unreadable_line("c", now + 2 * kHour)};
    // The latest readable time is now+1h from "a", which is after the clock, so the new time is
    // now+1h+1.
    EXPECT_EQ(tamrel_data::next_line_time(log, now), now + kHour + 1);
    // At now+3h the clock is past every readable line and its own time is used.
    EXPECT_EQ(tamrel_data::next_line_time(log, now + 3 * kHour), now + 3 * kHour);

    // An edit after a line dated an hour ahead takes that time plus one microsecond.
    Database database;
    database.append_lines(log);
    database.add_entry(make_entry("B", "x"));
    EXPECT_EQ(database.log.back().time, now + kHour + 1);
    // The parent is the last line by position ("c"), not the latest by time.
    EXPECT_EQ(database.log.back().parent_id, "c");

    // Edits in a row that carry the latest time along give the same times.
    Database in_a_row;
    in_a_row.append_lines(log);
    // The readable maximum, now+1h, is passed by reference so each edit moves it to the time it
    // used.
    TimeValue latest = in_a_row.latest_line_time();
    EXPECT_EQ(latest, now + kHour);
    in_a_row.add_entry(make_entry("B", "x"), latest);
    in_a_row.update_entry(make_entry("B", "y"), latest);
    // Repeating the same content adds no line and leaves the carried time at +2.
    in_a_row.update_entry(make_entry("B", "y"), latest);  // the same content: no line
    // Three appended lines plus two edit lines.
    EXPECT_EQ(in_a_row.log.size(), 5U);
    EXPECT_EQ(in_a_row.log[3].time, now + kHour + 1);
    EXPECT_EQ(in_a_row.log[4].time, now + kHour + 2);
    EXPECT_EQ(latest, now + kHour + 2);
    EXPECT_EQ(tamrel_data::next_line_time(in_a_row.log, now), latest + 1);

    // An entry added with its versions gives the lines of those edits in a row, the repeated
    // content left out, and the entry its last content.
    Database with_versions;
    with_versions.append_lines(log);
    TimeValue carried = with_versions.latest_line_time();
    std::vector<DataEntry> contents = {make_entry("B", "x"), make_entry("B", "y"), make_entry("B", "y"),
                                       make_entry("B", "z")};
    with_versions.add_entry_with_versions(contents, carried);
    ASSERT_EQ(with_versions.log.size(), 6U);
    const std::vector<std::pair<Action, std::string>> expected = {
        {Action::add, "x"}, {Action::update, "y"}, {Action::update, "z"}};
    for (std::size_t index = 0; index < expected.size(); ++index) {
        const LogLine& line = with_versions.log[3 + index];
        EXPECT_EQ(line.action(), expected[index].first);
        EXPECT_EQ(line.entry_name(), "B");
        EXPECT_EQ(line.entry().properties.at("password"), expected[index].second);
        EXPECT_EQ(line.time, now + kHour + 1 + static_cast<TimeValue>(index));
        EXPECT_EQ(line.parent_id, with_versions.log[2 + index].id);
    }
    EXPECT_EQ(carried, now + kHour + 3);
    EXPECT_EQ(with_versions.get_entry("B").properties.at("password"), "z");
    // Adding versions under a name that is already present throws and adds no line.
    std::vector<DataEntry> again = {make_entry("B", "w")};
    EXPECT_THROW(with_versions.add_entry_with_versions(again, carried), tamrel_data::EntryAlreadyExists);
    EXPECT_EQ(with_versions.log.size(), 6U);
}

TEST(LineTimes, RejectedLines) {
    // A fixed clock, so that the acceptance limit now + kLead is exact.
    const TimeValue now = 1800000000000000;
    const std::vector<LogLine> log = {
        line_at("0", now + kLead),      // accepted at the limit
        line_at("1", now + kLead + 1),  // ahead of the clock
        line_at("2", kEarliest - 1),    // before 2021
        line_at("3", kEarliest),        // accepted
        unreadable_line("4", now),      // unreadable whatever its time
        unreadable_line("5", kEarliest - 1),
    };
    // Lines are reported by index in log order with a reason number: 0 unreadable, 1 too early, 2
    // ahead of the clock; an unreadable line that is also too early is reported once, as
    // unreadable.
    const std::vector<tamrel_data::RejectedLine> rejected = tamrel_data::find_rejected_lines(log, now);
    ASSERT_EQ(rejected.size(), 4U);
    const std::vector<std::pair<std::uint64_t, std::int32_t>> expected = {{1, 2}, {2, 1}, {4, 0}, {5, 0}};
    for (std::size_t index = 0; index < expected.size(); ++index) {
        EXPECT_EQ(rejected[index].line, expected[index].first);
        EXPECT_EQ(static_cast<std::int32_t>(rejected[index].reason), expected[index].second);  // the fixed numbers
    }
}

TEST(LineTimes, AppendingLinesLinksAndSkipsKnownIds) {
    // append_lines relinks the lines in the order given and replays the entries.
    Database database;
    database.append_lines({line_at("a", kEarliest + 5, "X"), line_at("b", kEarliest + 1, "Y")});
    database.append_lines({line_at("a", kEarliest + 9, "Z")});  // known id: nothing added, still replayed
    EXPECT_EQ(ids(database), (std::vector<std::string>{"a", "b"}));
    // edited comes from the last line in log order, "b", not from the latest time, scaled by 1000.
    EXPECT_EQ(database.edited, (kEarliest + 1) * 1000);
    // Within one call a repeated id keeps only its first line ("c" with P), while id-less lines
    // never count as known, so both are kept.
    database.append_lines(
        {line_at("c", kEarliest, "P"), line_at("c", kEarliest, "Q"), line_at("", kEarliest), line_at("", kEarliest)});
    EXPECT_EQ(ids(database), (std::vector<std::string>{"a", "b", "c", "", ""}));
    EXPECT_TRUE(database.entries.contains("P"));
    EXPECT_FALSE(database.entries.contains("Q"));
    expect_chain(database);
    EXPECT_EQ(times(database)[0], kEarliest + 5);  // times are neither changed nor checked
}

TEST(LineTimes, SetLineTime) {
    const TimeValue now = 1800000000000000;
    Database database;
    database.append_lines({line_at("a", kEarliest + 10), line_at("b", kEarliest + 20)});
    const std::string before = database.to_json_text();
    // The index is past the log, the time is too early, or it is too far ahead: each is refused
    // with false and changes nothing.
    EXPECT_FALSE(database.set_line_time(2, kEarliest, now));
    EXPECT_FALSE(database.set_line_time(0, kEarliest - 1, now));
    EXPECT_FALSE(database.set_line_time(0, now + kLead + 1, now));
    EXPECT_EQ(database.to_json_text(), before);

    // The limit itself is accepted; the line then moves to its place by time and the chain is
    // relinked.
    EXPECT_TRUE(database.set_line_time(0, now + kLead, now));
    EXPECT_EQ(ids(database), (std::vector<std::string>{"b", "a"}));
    expect_chain(database);

    Database unreadable;
    unreadable.append_lines({unreadable_line("u", 5)});
    // Giving an unreadable line a time clears the flag and the raw "t".
    EXPECT_TRUE(unreadable.set_line_time(0, kEarliest, now));
    EXPECT_FALSE(unreadable.log[0].time_unreadable);
    EXPECT_TRUE(unreadable.log[0].raw_t.is_null());
}

TEST(LineTimes, RetimingChosenLines) {
    const TimeValue latest = kEarliest + 100 * kHour;
    // Builds a fresh log of five lines each time, because every retiming below changes the log.
    const auto three_chosen = [&] {
        Database database;
        database.append_lines({line_at("x", 7), line_at("o1", kEarliest + kHour), line_at("y", latest + 2 * kHour),
                               line_at("o2", latest), unreadable_line("z", latest + 50 * kHour)});
        return database;
    };
    // Only indices 4, 2 and 0 (z, y, x) count.
    const std::vector<std::size_t> chosen = {4, 2, 0, 2, 99};  // repeats and indices past the log ignored

    Database later = three_chosen();
    const TimeValue now = latest + 1000 * kHour;
    // The chosen lines go to the end in their former log order; since the clock is past the latest
    // unchosen line (o2), their times end at now: now-2, now-1, now.
    later.retime_lines_after_latest(chosen, now);
    EXPECT_EQ(ids(later), (std::vector<std::string>{"o1", "o2", "x", "y", "z"}));
    EXPECT_EQ(times(later), (std::vector<TimeValue>{kEarliest + kHour, latest, now - 2, now - 1, now}));
    expect_chain(later);

    Database clock_behind = three_chosen();
    // With the clock behind o2, the chosen times instead start right after it, at latest+1.
    clock_behind.retime_lines_after_latest(chosen, latest - kHour);
    EXPECT_EQ(times(clock_behind),
              (std::vector<TimeValue>{kEarliest + kHour, latest, latest + 1, latest + 2, latest + 3}));

    Database to_2021 = three_chosen();
    // The chosen lines move to the front in their former order, with times counting up from the
    // earliest allowed time.
    to_2021.retime_lines_to_2021(chosen);
    EXPECT_EQ(ids(to_2021), (std::vector<std::string>{"x", "y", "z", "o1", "o2"}));
    EXPECT_EQ(times(to_2021)[0], kEarliest);
    EXPECT_EQ(times(to_2021)[2], kEarliest + 2);

    Database untouched = three_chosen();
    const std::string before = untouched.to_json_text();
    // An index past the log and an empty choice each leave the text byte for byte unchanged.
    untouched.retime_lines_to_2021({99});
    untouched.retime_lines_after_latest({}, now);
    EXPECT_EQ(untouched.to_json_text(), before);

    // Two id-less chosen lines of the same content get the same digest as id: only the first stays.
    Database twins;
    twins.append_lines({line_at("", 5), line_at("", 5), line_at("other", kEarliest + 10)});
    // The digest covers content, not time or placement, so it can be taken before retiming.
    const std::string digest = twins.log[0].content_digest();
    twins.retime_lines_to_2021({0, 1});
    EXPECT_EQ(ids(twins), (std::vector<std::string>{digest, "other"}));
    EXPECT_EQ(twins.log[0].time, kEarliest);
}

}  // namespace
