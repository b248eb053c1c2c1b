// Planning an import against a database and writing the plan.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "errors.hpp"
#include "import/passkeys.hpp"
#include "import/plan.hpp"
#include "import/records.hpp"
#include "passkey/passkey.hpp"
#include "passkey/passkey_store.hpp"
#include "time_value.hpp"

namespace {

using tamrel_import::File;
using tamrel_import::Item;
using tamrel_import::Plan;
using tamrel_import::Properties;
using tamrel_import::Version;

struct ItemSpec {
    std::string name;
    Properties properties;
    std::string folder;
};

File file_of(const std::vector<ItemSpec>& specs) {
    File file;
    file.source = "KeePassXC";
    for (const ItemSpec& spec : specs) {
        Item item;
        item.name = spec.name;
        item.properties = spec.properties;
        item.folder = spec.folder;
        item.kind = "login";
        file.items.push_back(std::move(item));
    }
    return file;
}

tamrel_data::Database database_of(const std::vector<ItemSpec>& entries) {
    tamrel_data::Database database;
    database.name = "test database";
    tamrel_data::TimeValue latest = 0;
    for (const ItemSpec& spec : entries) {
        tamrel_data::DataEntry entry;
        entry.name = spec.name;
        entry.properties.insert(spec.properties.begin(), spec.properties.end());
        database.add_entry(entry, latest);
    }
    return database;
}

std::string shown(const Plan& plan) {
    std::string text;
    for (const auto& planned : plan.entries) text += std::to_string(planned.state) + " " + planned.name + "|";
    for (const auto& planned : plan.passkeys) text += "p" + std::to_string(planned.state) + "|";
    return text;
}

const Properties kOne{{"password", "one"}};
const Properties kTwo{{"password", "two"}};
const Properties kBob{{"password", "two"}, {"username", " bob\n"}};

TEST(ImportPlan, EveryRenameCase) {
    const std::string long_name(300, 'n');
    const std::string long_user(200, 'u');
    struct Case {
        const char* what;
        std::vector<ItemSpec> database;
        std::vector<ItemSpec> items;
        bool skip_taken;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"new name", {}, {{"A", kOne}}, false, "0 A|"},
        {"identical entry of the same name", {{"A", kOne}}, {{"A", kOne}}, false, "2 A|"},
        {"identical entry under a qualified name only",
         {{"A (work)", kOne}, {"A", kTwo}},
         {{"A", kOne}},
         false,
         "2 A (work)|"},
        {"identical entry whose name merely begins with the item's", {{"AB", kOne}}, {{"A", kOne}}, false, "0 A|"},
        {"two identical items of the file", {}, {{"A", kOne}, {"A", kOne}}, false, "0 A|3 A|"},
        {"same name, other content, with a username", {}, {{"A", kOne}, {"A", kBob}}, false, "0 A|1 A (bob)|"},
        {"taken, skip option on", {{"A", kTwo}}, {{"A", kOne, "F"}}, true, "4 A|"},
        {"taken, qualified by the folder", {{"A", kTwo}}, {{"A", kOne, "F"}}, false, "1 A (F)|"},
        {"taken, folder name taken too", {{"A", kTwo}, {"A (F)", kTwo}}, {{"A", kOne, "F"}}, false, "1 A (2)|"},
        {"no username or folder: numbers from 2",
         {{"A", kTwo}, {"A (2)", kTwo}, {"A (3)", kTwo}},
         {{"A", kOne}},
         false,
         "1 A (4)|"},
        {"numbers given within the file",
         {{"A", kTwo}},
         {{"A", {{"n", "1"}}}, {"A", {{"n", "2"}}}, {"A", {{"n", "3"}}}},
         false,
         "1 A (2)|1 A (3)|1 A (4)|"},
        {"a qualified name given earlier is not free",
         {},
         {{"A", kOne}, {"A", kBob}, {"A", {{"username", "bob"}}}},
         false,
         "0 A|1 A (bob)|1 A (2)|"},
        {"earlier item left out, identical: same as earlier",
         {{"A", kTwo}},
         {{"A", kOne}, {"A", kOne}},
         true,
         "4 A|3 A|"},
        {"an empty username qualifies nothing", {{"A", kTwo}}, {{"A", {{"username", " "}}}}, false, "1 A (2)|"},
        {"a hidden record's name is never identical and never free",
         {{"TamrelSafe use x", kOne}},
         {{"TamrelSafe use x", kOne}},
         false,
         "4 TamrelSafe use x|"},
        {"long username and name are cut before joining",
         {{long_name, kTwo}},
         {{long_name, {{"username", long_user}}}},
         false,
         "1 " + std::string(125, 'n') + " (" + std::string(128, 'u') + ")|"},
        {"numbered stem cut to 244 bytes",
         {{long_name, kTwo}},
         {{long_name, kOne}},
         false,
         "1 " + std::string(244, 'n') + " (2)|"},
    };
    for (const Case& test : cases) {
        const File file = file_of(test.items);
        const tamrel_data::Database database = database_of(test.database);
        EXPECT_EQ(shown(tamrel_import::plan(file, database, test.skip_taken)), test.expected) << test.what;
    }
}

TEST(ImportPlan, CutsBeforeACharacterAndTheSpacesBeforeIt) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"abc", 3, "abc"},
        {"abcd", 3, "abc"},
        {"ab\xC3\xA9", 3, "ab"},  // the cut would split é
        {"a  \xC3\xA9", 4, "a"},  // back before é, then over the spaces
        {"   xyz", 2, ""},        // nothing but spaces before the cut
        {"ab\xF0\x9F\x99\x82", 5, "ab"},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(tamrel_import::cut_text(test.text, test.limit), test.expected) << test.text;
    }
}

// 20 000 items of one name and different content take the numbers 2 to 20 000 one after the
// other: remembering the next number keeps this linear (a search from 2 each time is not).
TEST(ImportPlan, ManyItemsOfOneNameTakeTheNextNumbersInLinearTime) {
    constexpr std::size_t kItems = 20'000;
    std::vector<ItemSpec> specs;
    for (std::size_t index = 0; index < kItems; ++index) specs.push_back({"Untitled", {{"n", std::to_string(index)}}});
    const File file = file_of(specs);
    const tamrel_data::Database database = database_of({});
    const auto start = std::chrono::steady_clock::now();
    const Plan plan = tamrel_import::plan(file, database, false);
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(plan.count_added(), kItems);
    EXPECT_EQ(plan.entries[0].name, "Untitled");
    EXPECT_EQ(plan.entries[1].name, "Untitled (2)");
    EXPECT_EQ(plan.entries.back().name, "Untitled (20000)");
    EXPECT_LT(seconds, 2.0);  // about 20 ms; the quadratic search took minutes
}

// A re-import of 20 000 items of one name, each already in the database as "X (n)": every one
// is found by its content, not by a walk over all "X (" names.
TEST(ImportPlan, ReimportAgainstManyNumberedEntriesIsLinear) {
    constexpr std::size_t kItems = 20'000;
    std::vector<ItemSpec> specs;
    std::vector<ItemSpec> stored;
    for (std::size_t index = 0; index < kItems; ++index) {
        specs.push_back({"X", {{"n", std::to_string(index)}}});
        stored.push_back({index == 0 ? "X" : "X (" + std::to_string(index + 1) + ")", {{"n", std::to_string(index)}}});
    }
    const File file = file_of(specs);
    const tamrel_data::Database database = database_of(stored);
    const auto start = std::chrono::steady_clock::now();
    const Plan plan = tamrel_import::plan(file, database, false);
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(plan.count_added(), 0U);
    EXPECT_EQ(plan.entries[7].state, tamrel_import::in_database);
    EXPECT_EQ(plan.entries[7].name, "X (8)");
    EXPECT_LT(seconds, 2.0);
}

// Passkeys ---------------------------------------------------------------------------------

tamrel_import::Passkey exported(char id, char user, char key, const std::string& user_name = "ann") {
    tamrel_import::Passkey passkey;
    passkey.item = "Site";
    passkey.credential_id = std::string(16, id);
    passkey.rp_id = "example.org";
    passkey.rp_name = "Example";
    passkey.user_handle = std::string(1, user);
    passkey.user_name = user_name;
    passkey.private_key = std::string(32, key);
    passkey.counter = 7;
    passkey.not_backed_up = true;
    return passkey;
}

void store(tamrel_data::Database& database, const tamrel_import::Passkey& from) {
    ASSERT_TRUE(tamrel_passkey::store_passkey(database,
                                              tamrel_import::stored_passkey(from, "2024-01-01T00:00:00Z", "a device")));
}

TEST(ImportPlan, PasskeyStates) {
    struct Case {
        const char* what;
        std::vector<tamrel_import::Passkey (*)()> stored;
        std::vector<tamrel_import::Passkey (*)()> file;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"new", {}, {[] { return exported('a', 'u', 1); }}, "p0|"},
        {"twice the same", {}, {[] { return exported('a', 'u', 1); }, [] { return exported('a', 'u', 1); }}, "p0|p2|"},
        {"same id, other key",
         {},
         {[] { return exported('a', 'u', 1); }, [] { return exported('a', 'u', 2); }},
         "p0|p4|"},
        {"same account, other id",
         {},
         {[] { return exported('a', 'u', 1); }, [] { return exported('b', 'u', 1); }},
         "p0|p3|"},
        {"account stored already",
         {[] { return exported('c', 'u', 3); }},
         {[] { return exported('a', 'u', 1); }, [] { return exported('b', 'u', 1); }},
         "p3|p3|"},
        {"stored, only the user name differs",
         {[] { return exported('a', 'u', 1, "old name"); }},
         {[] { return exported('a', 'u', 1); }},
         "p1|"},
        {"stored with another key",
         {[] { return exported('a', 'u', 2); }},
         {[] { return exported('a', 'u', 1); }},
         "p4|"},
    };
    for (const Case& test : cases) {
        tamrel_data::Database database = database_of({});
        for (auto make : test.stored) store(database, make());
        File file = file_of({});
        for (auto make : test.file) file.passkeys.push_back(make());
        const Plan plan = tamrel_import::plan(file, database, false);
        EXPECT_EQ(shown(plan), test.expected) << test.what;
        for (const auto& planned : plan.passkeys) {
            EXPECT_EQ(planned.name, tamrel_passkey::passkey_entry_name(file.passkeys[planned.index].credential_id));
        }
        EXPECT_EQ(plan.count_passkeys_added(),
                  static_cast<std::size_t>(std::count(test.expected.begin(), test.expected.end(), '0')))
            << test.what;
    }
}

// Writing ----------------------------------------------------------------------------------

std::vector<std::string> actions_of(const tamrel_data::Database& database, const std::string& name) {
    std::vector<std::string> actions;
    for (const tamrel_data::LogLine& line : database.log) {
        if (line.entry_name() == name) actions.push_back(tamrel_data::action_to_text(line.action()));
    }
    return actions;
}

TEST(ImportWrite, VersionsBecomeSuccessiveChangesWithRisingTimes) {
    File file = file_of({{"Changed", {{"password", "now"}}}, {"Back and forth", {{"password", "now"}}}});
    const auto password = [](const char* text) { return Version{{{"password", text}}, {}}; };
    file.items[0].versions = {password("first"), password("second")};
    file.items[1].versions = {password("first"), password("first")};
    tamrel_data::Database database = database_of({});
    const Plan plan = tamrel_import::plan(file, database, false);
    EXPECT_EQ(file.write(plan, database, "Laptop"), plan.count_added());

    EXPECT_EQ(actions_of(database, "Changed"), (std::vector<std::string>{"ADD", "UPDATE", "UPDATE"}));
    EXPECT_EQ(actions_of(database, "Back and forth"), (std::vector<std::string>{"ADD", "UPDATE"}));
    EXPECT_EQ(database.log[0].entry().properties.at("password"), "first");
    EXPECT_EQ(database.entries.at("Changed").properties.at("password"), "now");
    for (std::size_t index = 1; index < database.log.size(); ++index) {
        EXPECT_LT(database.log[index - 1].time, database.log[index].time);
    }
}

TEST(ImportWrite, NothingIsWrittenWhenThePlanNoLongerFits) {
    File file = file_of({{"First", kOne}, {"Taken later", kOne}});
    file.passkeys.push_back(exported('a', 'u', 1));
    tamrel_data::Database database = database_of({{"Kept", kTwo}});
    const Plan plan = tamrel_import::plan(file, database, false);
    database.add_entry({"Taken later", {{"password", "other"}}, 0});
    const tamrel_data::Database before = database;
    try {
        (void)file.write(plan, database, "");
        FAIL() << "no error";
    } catch (const tamrel_data::EntryAlreadyExists& error) {
        EXPECT_NE(error.message.find("Taken later"), std::string::npos) << error.message;
    }
    EXPECT_TRUE(database == before);

    // Two passkeys of one account in a plan made by hand.
    File two = file_of({{"First", kOne}});
    two.passkeys.push_back(exported('a', 'u', 1));
    two.passkeys.push_back(exported('b', 'u', 2));
    Plan forged = tamrel_import::plan(two, database, false);
    ASSERT_EQ(forged.passkeys[1].state, tamrel_import::passkey_account_taken);
    forged.passkeys[1].state = tamrel_import::passkey_added;
    EXPECT_THROW((void)two.write(forged, database, ""), tamrel_data::EntryAlreadyExists);
    EXPECT_TRUE(database == before);

    // An index outside the file.
    Plan outside = tamrel_import::plan(two, database_of({}), false);
    outside.entries[0].index = 5;
    EXPECT_THROW((void)two.write(outside, database, ""), tamrel_data::EntryAlreadyExists);
    EXPECT_TRUE(database == before);
}

TEST(ImportWrite, PasskeysAreStoredByTheDeviceWithTheirOwnPrf) {
    for (const std::string label : {"", "Laptop"}) {
        File file = file_of({});
        file.source = "Bitwarden";
        file.passkeys.push_back(exported('a', 'u', 1));
        file.passkeys.push_back(exported('b', 'v', 1));
        tamrel_data::Database database = database_of({});
        const Plan plan = tamrel_import::plan(file, database, false);
        EXPECT_EQ(file.write(plan, database, label), 0U);
        const std::vector<tamrel_passkey::Passkey> stored = tamrel_passkey::list_passkeys_with_secrets(database);
        ASSERT_EQ(stored.size(), 2U);
        const std::string by = label.empty() ? "Imported from Bitwarden" : "Laptop, imported from Bitwarden";
        EXPECT_EQ(stored[0].by, by);
        EXPECT_EQ(stored[0].algorithm, tamrel_passkey::kAlgorithmEs256);
        EXPECT_TRUE(stored[0].key.equals(std::string(32, 1)));
        EXPECT_EQ(stored[0].prf.size(), 32U);
        EXPECT_FALSE(stored[1].prf.equals(stored[0].prf.view()));
        EXPECT_EQ(stored[0].user_name, "ann");
    }
}

}  // namespace
