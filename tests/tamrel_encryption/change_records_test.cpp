/*
 * Tests how compromise, passphrase-change and rollover records are written into a Database and how
 * read_events turns the chain of changes leading to a salt into one leak mark per live entry. The
 * helpers build plain and passkey entries, retired-key records linking an old salt to a new one,
 * compromises made on "laptop" and rollovers made on "phone". expect_marks compares the map
 * read_events returns against expected rows. The scripted test also checks salts_before,
 * check_salt_before, changes and latest_compromise on the same history.
 */
#include "change_records.hpp"

#include "record_names.hpp"
#include "retired_keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using tamrel_data::Database;
using tamrel_data::DataEntry;
using tamrel_passphrase::Compromise;
using tamrel_passphrase::LeakMark;

namespace {

// Five distinct 16-byte salts used as the points of the change history; the scripted test links
// them as A → B → C and D → E.
const std::string kSaltA(16, 'A');
const std::string kSaltB(16, 'B');
const std::string kSaltC(16, 'C');
const std::string kSaltD(16, 'D');
const std::string kSaltE(16, 'E');
const std::string kPasskeyOld = "TamrelSafe passkey 0001";
const std::string kPasskeyNew = "TamrelSafe passkey 0002";

// Stores the password under the record property and calls touch before the entry is added.
DataEntry entry(const std::string& name, const std::string& password) {
    DataEntry made;
    made.name = name;
    made.properties[std::string(tamrel_data::kRecordProperty)] = password;
    made.touch();
    return made;
}

// The record property holds passkey-format JSON instead of a password; the scripted test relies on
// such entries keeping their marks after removal.
DataEntry passkey(const std::string& name) { return entry(name, R"({"format": "TamrelSafe passkey 1"})"); }

// The record a passphrase change writes: the old salt retired in favour of the new one.
void change_passphrase(Database& database, const std::string& old_salt, const std::string& new_salt,
                       const std::string& compromise, const std::string& check_salt = "") {
    // The verifier is a fixed 32-byte filler; check gets its own filler only when a check salt is
    // given, so a change without one records empty check fields.
    tamrel_passphrase::RetiredKey retired;
    retired.salt = old_salt;
    retired.new_salt = new_salt;
    retired.compromise = compromise;
    retired.retired_at = tamrelsafe::time_point_to_text(tamrelsafe::time_point_now());
    retired.verifier = std::string(32, 'v');
    retired.check_salt = check_salt;
    retired.check = check_salt.empty() ? "" : std::string(32, 'c');
    tamrel_passphrase::add_retired_key(database, retired);
}

// Every compromise is recorded as made by "laptop"; EventsLiveOnlyInTheLog reads that value back
// in the stored JSON.
Compromise compromise(const std::string& reason, std::vector<std::string> entries) {
    return tamrel_passphrase::new_compromise(reason, "laptop", std::move(entries), tamrelsafe::time_point_now());
}

// Records on "phone" whether the named entry was rolled over after the given compromise.
void rollover(Database& database, const std::string& compromise_id, const std::string& name, bool rolled_over) {
    tamrel_passphrase::add_rollover(database, tamrel_passphrase::rollover_of(compromise_id, name, rolled_over, "phone",
                                                                             tamrelsafe::time_point_now()));
}

// Mirrors the LeakMark fields the tests compare; distance counts the changes between the
// compromise's change and the salt that is read.
struct ExpectedMark {
    std::string name;
    std::string compromise;
    bool rolled_over;
    std::int32_t distance;
    bool from_rollover;
};

void expect_marks(const std::map<std::string, LeakMark>& marks, const std::vector<ExpectedMark>& expected,
                  const std::string& label) {
    // Comparing the sizes first means the loop below also proves that no unexpected entry carries
    // a mark.
    ASSERT_EQ(marks.size(), expected.size()) << label;
    for (const ExpectedMark& mark : expected) {
        const auto found = marks.find(mark.name);
        ASSERT_NE(found, marks.end()) << label << ": " << mark.name;
        EXPECT_EQ(found->second.compromise, mark.compromise) << label << ": " << mark.name;
        EXPECT_EQ(found->second.rolled_over, mark.rolled_over) << label << ": " << mark.name;
        EXPECT_EQ(found->second.distance, mark.distance) << label << ": " << mark.name;
        EXPECT_EQ(found->second.from_rollover, mark.from_rollover) << label << ": " << mark.name;
    }
}

// An event is written as an add followed by a remove of the same name in the log, so no entry
// remains; the name is the event prefix plus the 16-character id, and the stored JSON lists its
// keys in sorted order.
TEST(ChangeRecords, EventsLiveOnlyInTheLog) {
    Database database;
    const Compromise made = compromise("lost phone", {"Mail"});
    EXPECT_EQ(made.id.size(), 16U);
    tamrel_passphrase::add_compromise(database, made);
    ASSERT_EQ(database.log.size(), 2U);
    EXPECT_TRUE(database.entries.empty());
    EXPECT_EQ(database.log[0].action(), tamrel_data::Action::add);
    EXPECT_EQ(database.log[1].action(), tamrel_data::Action::remove);
    EXPECT_EQ(database.log[0].entry_name(), database.log[1].entry_name());
    EXPECT_EQ(database.log[0].entry_name().size(), tamrel_data::kEventRecordPrefix.size() + 16);
    EXPECT_EQ(database.log[0].entry().properties.at("record"),
              R"({"at": ")" + made.at +
                  R"(", "by": "laptop", "entries": ["Mail"], "format": "TamrelSafe compromise 1", )"
                  R"("id": ")" +
                  made.id + R"(", "reason": "lost phone"})");
}

// A → B with compromise X1 (Mail), B → C with compromise X2 (Mail, Bank and the passkeys seen),
// and a change D → E in another history with compromise X3.
TEST(ChangeRecords, ScriptedHistoryGivesTheLeakMarks) {
    Database database;
    database.add_entry(entry("Mail", "one"));
    database.add_entry(entry("Bank", "two"));
    database.add_entry(entry("Shop", "three"));
    database.add_entry(passkey(kPasskeyOld));

    const Compromise first = compromise("old laptop", {"Mail"});
    tamrel_passphrase::add_compromise(database, first);
    change_passphrase(database, kSaltA, kSaltB, first.id, kSaltD);

    database.remove_entry(kPasskeyOld);  // a passkey keeps its marks after removal
    const Compromise second = compromise("lost phone", {"Mail", "Bank", "Shop"});
    tamrel_passphrase::add_compromise(database, second);
    change_passphrase(database, kSaltB, kSaltC, second.id, kSaltE);

    const Compromise elsewhere = compromise("other branch", {"Shop"});
    tamrel_passphrase::add_compromise(database, elsewhere);
    change_passphrase(database, kSaltD, kSaltE, elsewhere.id);

    database.add_entry(passkey(kPasskeyNew));  // added after the compromise: not marked by it
    rollover(database, second.id, "Bank", true);
    rollover(database, second.id, "Shop", true);
    rollover(database, second.id, "Shop", false);       // leaked again
    rollover(database, second.id, kPasskeyNew, false);  // a leaked passkey is marked by its rollover
    rollover(database, first.id, "Bank", true);         // no mark of that pair: nothing

    // Shop's later rollover with false overrides its earlier true, and the rollover of first.id
    // for Bank is ignored because Bank's mark comes from second.id; the new passkey is marked only
    // through its rollover, so from_rollover is true.
    expect_marks(tamrel_passphrase::read_events(database, kSaltC, nullptr),
                 {
                     {"Mail", second.id, false, 0, false},  // X2 at distance 0 over X1 at distance 1
                     {"Bank", second.id, true, 0, false},
                     {"Shop", second.id, false, 0, false},
                     {kPasskeyOld, second.id, false, 0, false},
                     {kPasskeyNew, second.id, false, 0, true},
                 },
                 "from C");
    // Only changes away from the given old salts count: A → B is not followed.
    const std::set<std::string> old_salts{kSaltB};
    // With only B allowed as an old salt, A → B is skipped, yet Mail still gets X2 from B → C.
    const auto from_b_only = tamrel_passphrase::read_events(database, kSaltC, &old_salts);
    EXPECT_EQ(from_b_only.at("Mail").compromise, second.id);
    // From B, X2 is not in the history; X1 is at distance 0. The old passkey was seen before X1.
    expect_marks(tamrel_passphrase::read_events(database, kSaltB, nullptr),
                 {{"Mail", first.id, false, 0, false}, {kPasskeyOld, first.id, false, 0, false}}, "from B");

    // D is not included because D → E leads to E, not into C's chain.
    EXPECT_EQ(tamrel_passphrase::salts_before(database, kSaltC), (std::set<std::string>{kSaltA, kSaltB}));
    EXPECT_TRUE(tamrel_passphrase::salts_before(database, kSaltA).empty());
    // Both changes in C's chain carry a check salt: B → C gives E at distance 0 and A → B gives D
    // at distance 1, so the nearer one wins.
    EXPECT_EQ(tamrel_passphrase::check_salt_before(database, kSaltC), kSaltE);  // level 0 over the older D
    EXPECT_EQ(tamrel_passphrase::check_salt_before(database, kSaltB), kSaltD);
    EXPECT_EQ(tamrel_passphrase::changes(database).size(), 3U);

    const tamrel_passphrase::LeakSummary summary =
        tamrel_passphrase::latest_compromise(tamrel_passphrase::read_events(database, kSaltC, nullptr));
    // The five marks are Mail, Bank, Shop and both passkeys; of these only Bank is rolled over.
    EXPECT_EQ(summary.marked, 5);
    EXPECT_EQ(summary.rolled_over, 1);
    EXPECT_EQ(summary.compromise, second.id);
    EXPECT_EQ(summary.reason, "lost phone");
    // An empty mark map gives a summary with nothing marked.
    EXPECT_EQ(tamrel_passphrase::latest_compromise({}).marked, 0);

    // A removed entry loses its marks; added again, it starts unmarked.
    database.remove_entry("Mail");
    database.add_entry(entry("Mail", "new"));
    // The re-added Mail is treated as a new entry, so the earlier compromises do not mark it.
    EXPECT_FALSE(tamrel_passphrase::read_events(database, kSaltC, nullptr).contains("Mail"));
}

TEST(ChangeRecords, MalformedAndLateRecordsMarkNothing) {
    // Each record is tried in a fresh database: one raw event, then an A → B change naming x1,
    // read from B.
    const auto marks_after = [](const tamrel_json::Json& record) {
        Database database;
        database.add_entry(entry("Mail", "one"));
        tamrel_passphrase::add_event(database, record);
        change_passphrase(database, kSaltA, kSaltB, "x1");
        return tamrel_passphrase::read_events(database, kSaltB, nullptr).size();
    };
    using Object = tamrel_json::Json::object;
    const std::string now = tamrelsafe::time_point_to_text(tamrelsafe::time_point_now());
    const Object valid{{"format", "TamrelSafe compromise 1"},
                       {"id", "x1"},
                       {"at", now},
                       {"entries", tamrel_json::Json::array{5, "Mail"}}};  // non-strings skipped
    // The number 5 in the entries array is skipped and "Mail" still yields one mark.
    EXPECT_EQ(marks_after(valid), 1U);
    Object empty_id = valid;
    empty_id["id"] = "";
    Object entries_not_array = valid;
    entries_not_array["entries"] = "Mail";
    Object later_than_line = valid;
    // A time after the change that follows it in the log makes the record count for nothing.
    later_than_line["at"] = "2100-01-01T00:00:00Z";
    Object at_unreadable = valid;
    at_unreadable["at"] = "soon";
    Object other_format = valid;
    other_format["format"] = "TamrelSafe compromise 2";
    // Each variant differs from the valid record in a single field, so that field alone accounts
    // for the missing mark.
    for (const Object& record : {empty_id, entries_not_array, later_than_line, at_unreadable, other_format}) {
        EXPECT_EQ(marks_after(record), 0U) << tamrel_json::Json(record).dump();
    }
}

TEST(ChangeRecords, MarkChoiceAmongCompromisesOfOneDistance) {
    // Two compromises reach Mail at the same distance; the one not rolled over is shown.
    Database database;
    database.add_entry(entry("Mail", "one"));
    const Compromise first = compromise("a", {"Mail"});
    const Compromise second = compromise("b", {"Mail"});
    tamrel_passphrase::add_compromise(database, first);
    tamrel_passphrase::add_compromise(database, second);
    // Both changes end at C, so each compromise reaches Mail at distance 0.
    change_passphrase(database, kSaltA, kSaltC, first.id);
    change_passphrase(database, kSaltB, kSaltC, second.id);
    rollover(database, first.id, "Mail", true);
    const auto marks = tamrel_passphrase::read_events(database, kSaltC, nullptr);
    // With first rolled over, the unrolled second is chosen; once second is also rolled over the
    // mark reports rolled_over as true.
    EXPECT_EQ(marks.at("Mail").compromise, second.id);
    EXPECT_FALSE(marks.at("Mail").rolled_over);
    rollover(database, second.id, "Mail", true);
    EXPECT_TRUE(tamrel_passphrase::read_events(database, kSaltC, nullptr).at("Mail").rolled_over);
}

}  // namespace
