// How texts name devices: quoted names at their length edges, labels and by-clauses.

#include "lan/device_names.hpp"

#include <gtest/gtest.h>

namespace tamrelsafe::lan {
namespace {

// Concatenates piece times times; zero or a negative count gives an empty string.
std::string repeat(const std::string& piece, int times) {
    std::string text;
    for (int index = 0; index < times; ++index) {
        text += piece;
    }
    return text;
}

// The 32-character limit counts UTF-8 characters, not bytes: 32 copies of the two-byte é (64
// bytes) stay whole, a 33rd cuts the name to 32 and adds "...". A four-byte character as the 33rd
// character is cut; as the 32nd it is kept.
TEST(DeviceNames, QuotedNamesKeep32Characters) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"empty", "", "\"\""},
        {"short", "Laptop", "\"Laptop\""},
        {"32 characters", repeat("a", 32), "\"" + repeat("a", 32) + "\""},
        {"33 characters", repeat("a", 33), "\"" + repeat("a", 32) + "...\""},
        {"32 two-byte characters", repeat("\xc3\xa9", 32), "\"" + repeat("\xc3\xa9", 32) + "\""},
        {"33 two-byte characters", repeat("\xc3\xa9", 33), "\"" + repeat("\xc3\xa9", 32) + "...\""},
        {"a four-byte character last", repeat("a", 32) + "\xf0\x9f\x98\x80", "\"" + repeat("a", 32) + "...\""},
        {"31 and a four-byte character", repeat("a", 31) + "\xf0\x9f\x98\x80",
         "\"" + repeat("a", 31) + "\xf0\x9f\x98\x80\""},
    };
    for (const Case& test : cases) {
        // The case name is streamed into the failure message so a failing row can be identified.
        EXPECT_EQ(quote_name(test.input), test.expected) << test.name;
    }
}

// device_label quotes a non-empty name, says "the device <id>" when the record's name is empty or
// there is no record, and "an unknown device" for an empty id. by_clause prefixes " by " and uses
// its own wording when the actor is this device's id.
TEST(DeviceNames, LabelsAndByClauses) {
    tamrel_lan::Roster roster;
    const std::string named(32, 'a');
    const std::string nameless(32, 'b');
    const std::string own(32, 'c');
    // operator[] creates the records; own gets none.
    roster.device_records[named].name = "Desk";
    roster.device_records[nameless].name = "";
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"named", device_label(roster, named), "\"Desk\""},
        {"nameless record", device_label(roster, nameless), "the device " + nameless},
        {"no record", device_label(roster, own), "the device " + own},
        {"empty id", device_label(roster, ""), "an unknown device"},
        {"by another", by_clause(roster, named, own), " by \"Desk\""},
        {"by nobody", by_clause(roster, "", own), " by an unknown device"},
        {"by this device", by_clause(roster, own, own),
         " by a record that names this device, which did not make the change,"},
        {"address and colon", concat_view("10.0.0.5", ":"), "10.0.0.5:"},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(test.text, test.expected) << test.name;
    }
}

}  // namespace
}  // namespace tamrelsafe::lan
