/*
 * Tests the merge of two copies of a database's log. Fixed edge cases and seeded random histories
 * check that the merge keeps each change once, orders and relinks its lines, and writes the same
 * log whichever copy comes first, when merged again with an input, or when lines are moved out of
 * the inputs. Helpers build lines that carry one password property, and they reduce a merged log
 * to id, time and password, or to its written log text, for comparison. A seeded History makes two
 * diverging copies from a shared start.
 */
#include "merge.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

using tamrel_data::Action;
using tamrel_data::Database;
using tamrel_data::LogLine;
using tamrel_data::TimeValue;

namespace {

constexpr TimeValue kBase = 1714557600000000;  // 2024-05-01T10:00:00Z
// A time below tamrel_data::kEarliestLineTime. The edge cases show that a line at such a time
// loses its id to the same change at a valid time, and that it sorts by its value ahead of the
// valid lines.
constexpr TimeValue kBefore2021 = tamrel_data::kEarliestLineTime - 1000;

// The content is built through edit_content with created and edited fixed from kBase. Two lines
// made from the same name, password and action therefore differ only in id and time.
LogLine line(const std::string& id, TimeValue time, const std::string& name, const std::string& password,
             Action action = Action::add) {
    LogLine result;
    result.id = id;
    result.time = time;
    tamrel_data::LineContent& content = result.edit_content();
    content.created = tamrelsafe::time_to_text(kBase);
    content.action = action;
    content.entry_name = name;
    content.entry.name = name;
    content.entry.properties["password"] = password;
    content.entry.edited = kBase * 1000;
    return result;
}

// The name is set so that the tests can check that a merge takes the first copy's name.
Database database(const std::string& name, std::vector<LogLine> lines) {
    Database result;
    result.name = name;
    result.append_lines(std::move(lines));
    return result;
}

// Holds only what the edge cases compare. The password is read with at, so each merged line must
// carry one, which line always gives it.
struct Kept {
    std::string id;
    TimeValue time;
    std::string password;
};

std::vector<Kept> kept(const Database& merged) {
    std::vector<Kept> result;
    for (const LogLine& entry : merged.log)
        result.push_back({entry.id, entry.time, entry.entry().properties.at("password")});
    return result;
}

// The log as written, without the database's name and edit time.
std::string log_text(const Database& merged) {
    const std::string text = merged.to_json_text();
    // The slice runs from the log member to where the name member starts. The members written
    // before the log, and the name, are left out, so copies with other names or edit times still
    // compare equal.
    return text.substr(text.find("\"log\": "), text.rfind("\"name\"") - text.find("\"log\": "));
}

void expect_kept(const Database& merged, const std::vector<Kept>& expected, const std::string& label) {
    const std::vector<Kept> actual = kept(merged);
    ASSERT_EQ(actual.size(), expected.size()) << label;
    for (std::size_t index = 0; index < expected.size(); ++index) {
        EXPECT_EQ(actual[index].id, expected[index].id) << label << " line " << index;
        EXPECT_EQ(actual[index].time, expected[index].time) << label << " line " << index;
        EXPECT_EQ(actual[index].password, expected[index].password) << label << " line " << index;
        // The first kept line must have an empty parent_id, and each later line must name the id
        // of the line before it, whatever parents the lines had in the inputs.
        EXPECT_EQ(merged.log[index].parent_id, index == 0 ? "" : merged.log[index - 1].id) << label;
    }
}

// The password holds a two-byte UTF-8 sequence and a newline, so the digest covers escaped text.
TEST(Merge, CopyIdsAreFixedDigests) {
    LogLine update = line("ignored", kBase, "Mail", "caf\xc3\xa9\n", Action::update);
    update.edit_content().entry.properties["username"] = "me";
    // BLAKE2b-128 over "TamrelSafe line copy 1", 0, the id, 0 and the change's JSON text,
    // computed independently of this code.
    EXPECT_EQ(tamrel_data::copy_id("0123456789abcdef0123456789abcdef", update), "0758062cb384b6b88c048330e416a124");
    // Retiming by 5 and changing created and entry.edited must leave the digest as it was, so
    // copy_id depends on the change alone and not on its times.
    LogLine later = update;
    later.time += 5;
    tamrel_data::LineContent& content = later.edit_content();
    content.created = "other";
    content.entry.edited = 1;
    EXPECT_EQ(tamrel_data::copy_id("0123456789abcdef0123456789abcdef", later), "0758062cb384b6b88c048330e416a124");
}

TEST(Merge, EdgeCases) {
    // Both lines share the id x but hold different passwords. The one at kBase + 5 keeps x, and
    // the one at kBase + 10 moves to its copy id, as the expected list shows.
    const LogLine conflict_first = line("x", kBase + 10, "A", "first");
    const LogLine conflict_second = line("x", kBase + 5, "A", "second");
    const std::string second_copy = tamrel_data::copy_id("x", conflict_first);
    const LogLine without_id = line("", kBase + 3, "B", "idless");
    LogLine with_digest = without_id;
    // with_digest is the same change at a later time under the id its content digest gives. The
    // merge keeps one line, with the digest id and the earlier time kBase + 3.
    with_digest.id = without_id.content_digest();
    with_digest.time = kBase + 4;

    // A group emptied into another id's variant: "0" sorts before every copy id, so the copy's
    // own group is met empty later.
    const LogLine early = line("0", kBase + 1, "E", "early");
    // The first copy holds late under "0" and early under its copy id. The second holds early
    // under "0". Early keeps "0" at kBase + 1, and late moves to its own copy id.
    const LogLine late = line("0", kBase + 2, "E", "late");
    LogLine earlier_copy = early;
    earlier_copy.id = tamrel_data::copy_id("0", early);

    struct Case {
        std::string label;
        std::vector<LogLine> first;
        std::vector<LogLine> second;
        std::vector<Kept> expected;
    };
    const std::vector<Case> cases = {
        {"identical copies",
         {line("b", kBase + 2, "B", "2"), line("a", kBase + 1, "A", "1")},
         {line("b", kBase + 2, "B", "2"), line("a", kBase + 1, "A", "1")},
         {{"a", kBase + 1, "1"}, {"b", kBase + 2, "2"}}},
        {"same change retimed: earlier wins",
         {line("a", kBase + 9, "A", "1")},
         {line("a", kBase + 1, "A", "1")},
         {{"a", kBase + 1, "1"}}},
        {"same change retimed: valid wins",
         {line("a", kBefore2021, "A", "1")},
         {line("a", kBase + 9, "A", "1")},
         {{"a", kBase + 9, "1"}}},
        {"one id, two changes",
         {conflict_first},
         {conflict_second},
         {{"x", kBase + 5, "second"}, {tamrel_data::copy_id("x", conflict_first), kBase + 10, "first"}}},
        {"id-less in one copy, digest id in the other",
         {without_id},
         {with_digest},
         {{with_digest.id, kBase + 3, "idless"}}},
        {"equal id-less lines", {without_id}, {without_id}, {{"", kBase + 3, "idless"}}},
        {"id-less lines at other times",
         {without_id},
         {line("", kBase + 7, "B", "idless")},
         {{"", kBase + 3, "idless"}, {"", kBase + 7, "idless"}}},
        {"empty first copy",
         {},
         {line("b", kBase + 2, "B", "2"), line("a", kBase + 1, "A", "1")},
         {{"a", kBase + 1, "1"}, {"b", kBase + 2, "2"}}},
        {"two empty copies", {}, {}, {}},
        {"invalid times lose and sort by value",
         {line("v", kBefore2021, "V", "old"), line("w", kBase, "W", "w")},
         {line("v", kBase + 50, "V", "new")},
         {{tamrel_data::copy_id("v", line("v", 0, "V", "old")), kBefore2021, "old"},
          {"w", kBase, "w"},
          {"v", kBase + 50, "new"}}},
        {"ids sharing their first bytes",
         {line("shared-prefix-2", kBase + 2, "B", "2")},
         {line("shared-prefix-1", kBase + 1, "A", "1"), line("shared-prefix-2", kBase + 2, "B", "2")},
         {{"shared-prefix-1", kBase + 1, "1"}, {"shared-prefix-2", kBase + 2, "2"}}},
        {"emptied copy group",
         {late, earlier_copy},
         {early},
         {{"0", kBase + 1, "early"}, {tamrel_data::copy_id("0", late), kBase + 2, "late"}}},
    };
    // Each case is checked from every side. Merging the other way round writes the same log,
    // merge_taking with its flag set gives it too, and merging the result with either input
    // changes nothing.
    for (const Case& test : cases) {
        const Database first = database("First", test.first);
        const Database second = database("Second", test.second);
        const Database merged = tamrel_data::merge(first, second);
        EXPECT_EQ(merged.name, "First") << test.label;
        expect_kept(merged, test.expected, test.label);
        const Database reversed = tamrel_data::merge(second, first);
        EXPECT_EQ(log_text(reversed), log_text(merged)) << test.label;
        Database first_taken = first;
        Database second_taken = second;
        EXPECT_EQ(log_text(tamrel_data::merge_taking(first_taken, second_taken, true)), log_text(merged)) << test.label;
        EXPECT_EQ(log_text(tamrel_data::merge(merged, first)), log_text(merged)) << test.label;
        EXPECT_EQ(log_text(tamrel_data::merge(merged, second)), log_text(merged)) << test.label;
        // The merged edited value is 0 for an empty log. Otherwise it is the last line's time
        // times 1000, the same scale line uses for an entry's edited value.
        if (merged.log.empty()) {
            EXPECT_EQ(merged.edited, 0) << test.label;
        } else {
            EXPECT_EQ(merged.edited, merged.log.back().time * 1000) << test.label;
        }
    }
}

// Random histories: a shared start, then two copies that each add, update, remove, retime and
// append id-less lines, with now and then one id carrying two changes.
class History {
public:
    // std::mt19937 gives the same sequence for a seed on every standard library, so a failing seed
    // can be rerun.
    explicit History(std::uint32_t seed) : random_(seed) {}

    // The shared start has 20 to 39 lines. The second copy diverges after the first has grown, so
    // its conflicting id may come from one of the first copy's new lines.
    std::pair<Database, Database> copies() {
        std::vector<LogLine> shared;
        for (int count = 20 + pick(20), i = 0; i < count; ++i) shared.push_back(next_line());
        std::vector<LogLine> first = shared;
        std::vector<LogLine> second = shared;
        diverge(first, second);
        diverge(second, first);
        return {database("first", first), database("second", second)};
    }

private:
    // Returns a value from 0 to count - 1, so count must be positive. In diverge, own holds at
    // least 20 lines.
    int pick(int count) { return static_cast<int>(random_() % static_cast<std::uint32_t>(count)); }

    // serial_ makes each id and password unique. One line in 8 has no id, times fall on kBase plus
    // 0 to 49 thousand, and one line in 10 is dated 1000 to 1002 below the earliest line time.
    LogLine next_line() {
        ++serial_;
        static const Action actions[] = {Action::add, Action::update, Action::remove};
        LogLine made = line(pick(8) == 0 ? "" : "id" + std::to_string(serial_), kBase + pick(50) * 1000,
                            "entry" + std::to_string(pick(6)), "password" + std::to_string(serial_), actions[pick(3)]);
        made.edit_content().created = tamrelsafe::time_to_text(kBase + serial_);  // id-less lines stay distinct
        if (pick(10) == 0) made.time = kBefore2021 - pick(3);
        return made;
    }

    // Adds 0 to 14 lines, then retimes up to 3 lines anywhere in the copy, shared ones included.
    // One time in three it adds a change under an id from the other copy, and it skips that change
    // when the chosen line has no id.
    void diverge(std::vector<LogLine>& own, const std::vector<LogLine>& other) {
        for (int count = pick(15), i = 0; i < count; ++i) own.push_back(next_line());
        for (int count = pick(4), i = 0; i < count; ++i) {
            LogLine& retimed = own[static_cast<std::size_t>(pick(static_cast<int>(own.size())))];
            retimed.set_time(kBase + pick(50) * 1000);  // an id-less line gets its digest as id
        }
        if (pick(3) == 0 && !other.empty()) {
            LogLine conflicting = next_line();  // another change under an id the other copy has
            conflicting.id = other[static_cast<std::size_t>(pick(static_cast<int>(other.size())))].id;
            if (!conflicting.id.empty()) own.push_back(conflicting);
        }
    }

    std::mt19937 random_;
    int serial_ = 0;
};

// A change apart from its id and times; every generated change has a password of its own.
std::string change_key(const LogLine& entry) {
    // Clearing the id, the times, created and edited gives a retimed line, a line moved to a copy
    // id and an id-less line taken under its digest the same key. The text leaves out the parent,
    // which the merge rewrites.
    LogLine key = entry;
    key.id.clear();
    key.time = 0;
    tamrel_data::LineContent& content = key.edit_content();
    content.created.clear();
    content.entry.edited = 0;
    return key.to_text_without_parent();
}

TEST(Merge, PropertiesOverRandomHistories) {
    for (std::uint32_t seed = 1; seed <= 300; ++seed) {
        History history(seed);
        const auto [first, second] = history.copies();
        const Database merged = tamrel_data::merge(first, second);
        const std::string label = "seed " + std::to_string(seed);

        ASSERT_EQ(log_text(tamrel_data::merge(second, first)), log_text(merged)) << label;
        ASSERT_EQ(log_text(tamrel_data::merge(merged, first)), log_text(merged)) << label;
        ASSERT_EQ(log_text(tamrel_data::merge(merged, second)), log_text(merged)) << label;
        // A copy merged with itself must give its own log back.
        ASSERT_EQ(log_text(tamrel_data::merge(merged, merged)), log_text(merged)) << label;
        // Moving the kept lines out of the inputs gives the same log, and an input not taken
        // from stays as it was.
        Database first_taken = first;
        Database second_taken = second;
        ASSERT_EQ(log_text(tamrel_data::merge_taking(first_taken, second_taken, true)), log_text(merged)) << label;
        Database first_kept = first;
        second_taken = second;
        ASSERT_EQ(log_text(tamrel_data::merge_taking(first_kept, second_taken)), log_text(merged)) << label;
        // merge_taking without the flag must leave the first database equal to what it was.
        ASSERT_TRUE(first_kept == first) << label;
        // Copies read from their texts (each line keeps its text and shares no content with the
        // other copy's lines) give the same log, alone and with a copy held in memory.
        const Database first_read = Database::from_json_text(first.to_json_text());
        const Database second_read = Database::from_json_text(second.to_json_text());
        ASSERT_EQ(log_text(tamrel_data::merge(first_read, second_read)), log_text(merged)) << label;
        ASSERT_EQ(log_text(tamrel_data::merge(second_read, first)), log_text(merged)) << label;

        // No change is lost, and none is there twice.
        ASSERT_TRUE(first.changes_contained_in(merged)) << label;
        ASSERT_TRUE(second.changes_contained_in(merged)) << label;
        std::set<std::string> ids;
        for (const LogLine& kept_line : merged.log) {
            // Id-less lines are skipped because several of them may stand in one log with an empty
            // id.
            if (!kept_line.id.empty()) {
                ASSERT_TRUE(ids.insert(kept_line.id).second) << label;
            }
        }
        std::set<std::string> changes;
        for (const Database* copy : {&first, &second}) {
            for (const LogLine& input : copy->log) changes.insert(change_key(input));
        }
        std::set<std::string> merged_changes;
        for (const LogLine& kept_line : merged.log) merged_changes.insert(change_key(kept_line));
        ASSERT_EQ(merged_changes, changes) << label;
        // The log size must equal the number of distinct change keys, so no change stands on two
        // lines, for example under its id and under a copy id.
        ASSERT_EQ(merged.log.size(), changes.size()) << label;

        // The log is in order and its entries are its replay.
        for (std::size_t index = 1; index < merged.log.size(); ++index) {
            // Adjacent lines may be equal under log_line_less, so the check needs only that no
            // line sorts before the one ahead of it.
            ASSERT_FALSE(tamrel_data::log_line_less(merged.log[index], merged.log[index - 1])) << label;
        }
        Database replayed = merged;
        replayed.replay();
        // Replaying the merged log must rebuild exactly the entries the merge produced.
        ASSERT_EQ(replayed.entries, merged.entries) << label;
    }
}

// Where appended_lines_start answers, merge_logs gives exactly the first log followed by the
// second's lines from that place on, linked: the lines of the first themselves, then copies of the
// second's. Pairs: random copies, a merged copy with one, and a merged copy without id-less lines
// with itself and with lines appended to it (some of which are another line's change under its copy
// id, without an id, under an id it has, or dated earlier).
TEST(Merge, AppendedLinesStartAnswersOnlyWhatTheMergeGives) {
    // Counts the pairs where appended_lines_start gave a place. The final check keeps the test
    // from passing only because none was answered.
    int answered = 0;
    for (std::uint32_t seed = 1; seed <= 200; ++seed) {
        History history(seed);
        const auto [first, second] = history.copies();
        const Database merged = tamrel_data::merge(first, second);
        std::vector<LogLine> with_ids;  // the merged lines that have ids
        for (const LogLine& kept_line : merged.log) {
            if (!kept_line.id.empty()) with_ids.push_back(kept_line);
        }
        // clean leaves out the id-less lines, so that appended lines can follow it.
        const Database clean = database("clean", with_ids);
        std::mt19937 random(seed);
        Database pulled = clean;
        std::vector<LogLine> added;
        // Each appended line is dated 1000 after the one before it, so unless case 1 moves a line
        // back, the appended lines come after clean's last line.
        TimeValue time = clean.log.empty() ? kBase : clean.log.back().time;
        for (int count = 1 + static_cast<int>(random() % 4), i = 0; i < count; ++i) {
            time += 1000;
            const std::string serial = std::to_string(seed) + "-" + std::to_string(i);
            added.push_back(line("new" + serial, time, "entry" + serial, "pulled" + serial));
            // Cases 0 to 3 each come up once in 12. They drop the id, date the line before kBase,
            // reuse clean's first id, or repeat the last change under its copy id. The other 8 in
            // 12 leave a plain new line.
            switch (random() % 12) {
                case 0:
                    added.back().id.clear();
                    break;
                case 1:
                    added.back().time = kBase - 5000;
                    break;
                case 2:
                    added.back().id = clean.log.front().id;
                    break;
                case 3:  // kept under the copy id of the last line's change: the merge joins the two
                    added.back() = clean.log.back();
                    added.back().id = tamrel_data::copy_id(clean.log.back().id, clean.log.back());
                    added.back().time = time;
                    break;
                default:
                    break;
            }
        }
        for (LogLine& appended : added) {  // linked as they are, a repeated id too
            // The lines are pushed onto the log directly, not through append_lines, so their
            // order, ids and times stay exactly as made here.
            appended.parent_id = pulled.log.empty() ? std::string() : pulled.log.back().id;
            pulled.log.push_back(appended);
        }
        const Database& pull = pulled;
        const std::string label = "seed " + std::to_string(seed);
        for (const auto& [one, other] : {std::pair{&first, &second}, std::pair{&merged, &first},
                                         std::pair{&clean, &clean}, std::pair{&clean, &pull}}) {
            // With no answer, nothing is claimed and the pair is skipped.
            const std::optional<std::size_t> start = tamrel_data::appended_lines_start(*one, *other);
            if (!start) continue;
            ++answered;
            const std::vector<LogLine> joined = tamrel_data::merge_logs(*one, *other);
            // For example, if one holds 30 lines, other holds 33 and start is 28, the joined log
            // holds 30 + 33 - 28 = 35 lines.
            ASSERT_EQ(joined.size(), one->log.size() + other->log.size() - *start) << label;
            for (std::size_t at = 0; at < joined.size(); ++at) {
                // With the same numbers, position 31 maps to other->log[28 + 31 - 30], that is
                // other->log[29].
                const LogLine& source = at < one->log.size() ? one->log[at] : other->log[*start + at - one->log.size()];
                const std::string parent = at == 0 ? std::string() : joined[at - 1].id;
                // The joined lines must share the sources' content and the same kept_text pointer.
                // Only parent_id is relinked, so the joined lines are the inputs' lines and not
                // rebuilt from text.
                ASSERT_TRUE(joined[at].shares_content(source) && joined[at].id == source.id &&
                            joined[at].time == source.time && joined[at].parent_id == parent &&
                            joined[at].kept_text == source.kept_text)
                    << label << ", line " << at;
            }
        }
    }
    // With 200 seeds and 4 pairs each there are 800 chances, and more than 200 of them must be
    // answered.
    EXPECT_GT(answered, 200);
}

}  // namespace
