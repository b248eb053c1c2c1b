/*
 * Checks that compare_copies returns, in log order, the lines that only the first Database holds.
 * It also trims the first copy down to the lines both copies share, replays its entries from them
 * and leaves the second copy unchanged. Each case builds both copies from the same two shared
 * lines plus lines of its own, so a line that differs from its counterpart in content or time
 * counts as held only by the first. Lines with the internal entry names shown are left out of the
 * result, while the passkey line is returned.
 */
#include "copy_comparison.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using tamrel_data::Action;
using tamrel_data::Database;
using tamrel_data::LogLine;

namespace {

// Builds an ADD line whose created text is written from its own time, so lines differ only where a
// case sets them apart.
LogLine line(const std::string& id, const std::string& name, const std::string& password,
             tamrel_data::TimeValue time = tamrel_data::kEarliestLineTime) {
    LogLine made;
    made.id = id;
    made.time = time;
    tamrel_data::LineContent& content = made.edit_content();
    content.created = tamrelsafe::time_to_text(time);
    content.action = Action::add;
    content.entry_name = name;
    content.entry.name = name;
    content.entry.properties["password"] = password;
    return made;
}

// append_lines both stores the lines and replays the entries, and the entry count checked below
// relies on that.
Database copy_of(std::vector<LogLine> lines) {
    Database database;
    database.append_lines(std::move(lines));
    return database;
}

std::vector<std::string> names(const std::vector<LogLine>& lines) {
    std::vector<std::string> result;
    for (const LogLine& taken : lines) result.push_back(taken.entry_name());
    return result;
}

TEST(CopyComparison, TakesTheLinesOnlyTheFirstCopyHolds) {
    const std::vector<LogLine> shared = {line("a", "Mail", "1"), line("", "Idless", "2")};
    struct Case {
        std::string label;
        std::vector<LogLine> first_only;
        std::vector<LogLine> second_only;
        std::vector<std::string> returned;
    };
    const std::vector<Case> cases = {
        {"identical copies", {}, {}, {}},
        {"changed content under a shared id", {line("b", "Bank", "new")}, {line("b", "Bank", "old")}, {"Bank"}},
        {"another time under a shared id",
         {line("c", "Shop", "x", tamrel_data::kEarliestLineTime + 1)},
         {line("c", "Shop", "x")},
         {"Shop"}},
        {"internal lines are dropped, passkeys returned",
         {line("d", "TamrelSafe event 0011", "r"), line("e", "TamrelSafe retired key 00", "r"),
          line("f", "TamrelSafe local network device", "r"), line("g", "TamrelSafe use 00", "r"),
          line("h", "TamrelSafe passkey 00", "r")},
         {},
         {"TamrelSafe passkey 00"}},
    };
    for (const Case& test : cases) {
        std::vector<LogLine> first_lines = shared;
        first_lines.insert(first_lines.end(), test.first_only.begin(), test.first_only.end());
        std::vector<LogLine> second_lines = shared;
        second_lines.insert(second_lines.end(), test.second_only.begin(), test.second_only.end());
        // Index 1 is always the id-less shared line, because the shared lines come first in both
        // vectors.
        second_lines[1].parent_id = "whatever";  // id-less lines match whatever their parent
        Database first = copy_of(first_lines);
        const Database second = copy_of(second_lines);
        // Snapshot of the written text, used to prove that the second copy is only read.
        const std::string second_before = second.to_json_text();

        const std::vector<LogLine> returned = tamrel_passphrase::compare_copies(first, second);
        EXPECT_EQ(names(returned), test.returned) << test.label;
        // Only the two shared lines stay in the first copy, with "a" first; ASSERT stops the test
        // before log[0] is read from a shorter log.
        ASSERT_EQ(first.log.size(), 2U) << test.label;
        EXPECT_EQ(first.log[0].id, "a") << test.label;
        EXPECT_EQ(first.entries.size(), 2U) << test.label;  // replayed from the shared lines
        EXPECT_EQ(second.to_json_text(), second_before) << test.label;
    }

    Database everything = copy_of(shared);
    // Against an empty copy nothing is shared, so both lines come back in log order and the first
    // copy is left with no lines and no entries.
    const std::vector<LogLine> all = tamrel_passphrase::compare_copies(everything, Database());
    EXPECT_EQ(names(all), (std::vector<std::string>{"Mail", "Idless"}));
    EXPECT_TRUE(everything.log.empty());
    EXPECT_TRUE(everything.entries.empty());
}

}  // namespace
