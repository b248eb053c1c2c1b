// A parse of an export whose passwords, notes and custom values hold a marker, and the release
// of its result, must free no block that still holds it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "import/plan.hpp"
#include "import/recognise.hpp"
#include "import/report.hpp"
#include "import_test_support.hpp"
#include "../support/marked_frees_allocator.hpp"
#include "wiped_string.hpp"

namespace {

using marked_frees::kMarker;

// Runs one parse inside marked_frees::marked_blocks_freed_by and returns how many freed blocks
// still held the marker. The Parsed result is a local of the lambda, so its destruction is counted
// too, not just the parse. The status check is an EXPECT rather than an ASSERT, so a wrong status
// is reported and the count is still returned.
int marked_blocks_freed_by_parse(const std::string& text, int expected_status) {
    return marked_frees::marked_blocks_freed_by([&] {
        const tamrel_import::Parsed parsed = tamrel_import::parse(text, tamrel_import_test::key_check());
        EXPECT_EQ(parsed.status, expected_status) << parsed.detail;
    });
}

TEST(Wiping, ExportedSecretsAreWipedBeforeTheirMemoryIsReleased) {
    // The 40 leading characters make the secret too long to be kept inline in a std::string, so it
    // lives in a heap block whose release the allocator sees. Bare kMarker values are used
    // elsewhere to cover short values as well.
    const std::string long_secret = std::string(40, 'x') + kMarker;
    struct Case {
        const char* name;
        std::string text;
        int status;
    };
    // Each case pairs an export with the status parse must return. Refused exports (damaged) are
    // here as well as accepted ones, because a parse that stops partway must still wipe what it
    // had read. The marker sits in passwords, notes, custom and hidden fields, password history,
    // protected and otp values, and values behind the entities &lt; and &amp;, so decoded copies
    // are covered along with the raw text.
    std::vector<Case> cases = {
        {"Bitwarden JSON",
         "{\"items\":[{\"type\":1,\"name\":\"n\",\"notes\":\"" + long_secret +
             "\",\"login\":{\"username\":\"u\",\"password\":\"" + std::string(kMarker) +
             "\"},\"fields\":[{\"name\":\"PIN\","
             "\"type\":1,\"value\":\"" +
             long_secret + "\"}],\"passwordHistory\":[{\"password\":\"" + long_secret +
             "\",\"lastUsedDate\":\"2024\"},{\"password\":\"PIN: " + std::string(kMarker) + "\"}]}]}",
         tamrel_import::success},
        {"Bitwarden JSON earlier value of a hidden field, dated",
         "{\"items\":[{\"type\":1,\"name\":\"n\",\"fields\":[{\"name\":\"PIN\",\"type\":1,\"value\":\"1\"}],"
         "\"passwordHistory\":[{\"password\":\"PIN: " +
             long_secret + "\",\"lastUsedDate\":\"2024-01-02T03:04:05.678Z\"}]}]}",
         tamrel_import::success},
        {"Bitwarden CSV",
         "name,type,login_uri,login_password,notes,fields\nn,login,," + long_secret + "," + std::string(kMarker) +
             ",\"Key: " + long_secret + "\"\n",
         tamrel_import::success},
        {"KeePassXC CSV", "Group,Title,Username,Password,Notes\nRoot,t,u," + long_secret + "," + kMarker + "\n",
         tamrel_import::success},
        {"KeePass XML",
         "<KeePassFile><Root><Group><Name>R</Name><Entry><String><Key>Password</Key><Value>" + long_secret +
             "</Value></String><String><Key>Code</Key><Value ProtectInMemory=\"True\">" + kMarker +
             "</Value></String><String><Key>otp</Key><Value>key=" + long_secret +
             "</Value></String><History><Entry><String><Key>Password</Key><Value>" + std::string(kMarker) +
             "</Value></String></Entry></History></Entry></Group></Root></KeePassFile>",
         tamrel_import::success},
        {"KeePass XML values that needed decoding",
         "<KeePassFile><Root><Group><Entry><String><Key>Password</Key><Value>&lt;" + long_secret +
             "</Value></String><History><Entry><String><Key>Password</Key><Value>&amp;" + long_secret +
             "</Value></String></Entry></History></Entry></Group></Root></KeePassFile>",
         tamrel_import::success},
        {"refused CSV", "Title,Username,Password,URL\nt,u," + long_secret + ",\n\"open", tamrel_import::damaged},
        {"CSV refused in the record that holds the secret",
         "Title,Username,Password,URL\nt,u," + long_secret + ",\"x\" y\n", tamrel_import::damaged},
    };
    // Each of the 3000 items holds the marker twice, in its notes (long) and its password (short).
    // Only the first item has no leading comma, so the joined text is a valid JSON array body.
    std::string many_items;  // converted in runs on several threads
    for (int item = 0; item < 3000; ++item) {
        many_items += std::string(item == 0 ? "" : ",") + "{\"type\":1,\"name\":\"n\",\"notes\":\"" + long_secret +
                      "\",\"login\":{\"password\":\"" + kMarker + "\"}}";
    }
    // Added after the table because its text is built by the loop above.
    cases.push_back({"Bitwarden JSON of many items", "{\"items\":[" + many_items + "]}", tamrel_import::success});
    for (const Case& test : cases) {
        // Names the case in any failure reported by the check below it.
        SCOPED_TRACE(test.name);
        EXPECT_EQ(marked_blocks_freed_by_parse(test.text, test.status), 0);
    }
}

// The names of a preview, each of them marked, through every state of the plan, the skipped
// items and the passkey labels of the report: planning and reporting, and releasing the plan and
// the wiped report lines, free no block that still holds one.
TEST(Wiping, PlansAndReportsWipeTheNamesTheyHold) {
    // Starts with the marker and is long enough to need a heap block, so every copy the plan or
    // report keeps is one the allocator can check.
    const std::string name = std::string(kMarker) + " under a name too long to be kept inline";
    // A different name that also holds the marker; the database below has an entry under it.
    const std::string stored = "Stored " + name;
    tamrel_import::File file;
    file.source = "Bitwarden";
    const auto add_item = [&](const std::string& item_name, tamrel_import::Properties properties) {
        tamrel_import::Item item;
        item.name = item_name;
        item.kind = "login";
        item.properties = std::move(properties);
        file.items.push_back(std::move(item));
    };
    add_item(name, {{"username", "me"}, {"password", "1"}});  // taken: qualified by its username
    add_item(name, {{"password", "2"}});                      // taken: numbered
    add_item(stored, {{"password", "3"}});                    // the same is in the database
    add_item("Twice " + name, {{"password", "4"}});
    add_item("Twice " + name, {{"password", "4"}});  // the same as the one before
    tamrel_import::Skipped skipped;
    skipped.name = name;
    skipped.reason = "in the trash";
    file.skipped.push_back(std::move(skipped));
    for (const char id : {'a', 'b'}) {  // for one account: the second is not added
        tamrel_import::Passkey passkey;
        passkey.item = name;
        passkey.credential_id = std::string(16, id);
        passkey.rp_id = "example.org";
        passkey.user_handle = "u";
        passkey.user_name = name;
        passkey.private_key = std::string(32, 'k');
        file.passkeys.push_back(std::move(passkey));
    }
    // Holds an entry named `name` (password "0"), which makes the first two items' name taken, and
    // one named `stored` (password "3"), which matches the third item.
    tamrel_data::Database database;
    tamrel_data::TimeValue latest = 0;
    for (const auto& [entry_name, password] : {std::pair(name, "0"), std::pair(stored, "3")}) {
        tamrel_data::DataEntry entry;
        entry.name = entry_name;
        entry.properties.insert({"password", password});
        database.add_entry(entry, latest);
    }
    // Plans twice, once renaming taken names and once skipping them, so the plan states of both
    // choices are released under the count.
    for (const bool skip_taken : {false, true}) {
        SCOPED_TRACE(skip_taken ? "skipping taken names" : "renaming");
        std::size_t lines_written = 0;
        // The plan and the report lines are locals of the lambda, so their release falls inside
        // the count. The lines are wiped explicitly before the vector is destroyed.
        const int marked = marked_frees::marked_blocks_freed_by([&] {
            const tamrel_import::Plan plan = tamrel_import::plan(file, database, skip_taken);
            std::vector<std::string> lines = tamrelsafe::import_report(file, plan);
            lines_written = lines.size();
            tamrelsafe::wipe(lines);
        });
        // More than 5 lines shows that a report was actually written, so a zero count cannot come
        // from an empty report.
        EXPECT_GT(lines_written, 5U);
        EXPECT_EQ(marked, 0);
    }
}

}  // namespace
