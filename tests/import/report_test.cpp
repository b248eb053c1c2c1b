// The import screen's texts: the report of a preview, the button label, the sentence after an
// import, and what reading a file that cannot be previewed says.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>
#include <string>
#include <vector>

#include "import/report.hpp"

namespace tamrelsafe {
namespace {

using tamrel_import::File;
using tamrel_import::Plan;

// The import button's label and the sentence after an import, for counts of entries and passkeys.
TEST(ImportTexts, TitlesAndSummaries) {
    struct Case {
        std::size_t entries;
        std::size_t passkeys;
        bool synchronized;
        std::string title;
        std::string summary;
    };
    // The synchronize sentence comes in the case with a passkey added and synchronized true; with
    // nothing added the summary is the same whether synchronized or not.
    const std::vector<Case> cases = {
        {12, 2, false, "Import 12 entries and 2 passkeys", "12 entries and 2 passkeys were added to your database."},
        {1, 0, false, "Import 1 entry", "1 entry was added to your database."},
        {0, 1, true, "Import 1 passkey", "1 passkey was added to your database. TamrelSafe synchronizes them."},
        {1, 1, false, "Import 1 entry and 1 passkey", "1 entry and 1 passkey were added to your database."},
        {0, 0, true, "Import 0 entries", "Nothing was added: every item is in your database already."},
        {0, 0, false, "Import 0 entries", "Nothing was added: every item is in your database already."},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(import_title(test.entries, test.passkeys), test.title);
        EXPECT_EQ(added_items_summary(test.entries, test.passkeys, test.synchronized), test.summary);
    }
}

// The password repeats the name; moved lists the kinds of data the item's notes take.
void add_item(File& file, const std::string& name, std::vector<std::string> moved = {}, bool totp = false) {
    tamrel_import::Item item;
    item.name = name;
    item.properties["password"] = name;
    if (totp) item.properties["totp"] = "otpauth://totp/x?secret=AAAA";
    item.moved_to_notes = std::move(moved);
    file.items.push_back(std::move(item));
}

// Only the relying party and user name are set, which are the parts the report shows.
void add_passkey(File& file, const std::string& rp, const std::string& user) {
    tamrel_import::Passkey passkey;
    passkey.rp_id = rp;
    passkey.user_name = user;
    file.passkeys.push_back(std::move(passkey));
}

// Entries planned in the given states, named by their state and position.
Plan plan_of(const File& file, const std::vector<int>& entry_states, const std::vector<int>& passkey_states) {
    Plan plan;
    // Entry i gets state entry_states[i] and the item's own name, so entry_states must not be
    // longer than file.items.
    for (std::size_t index = 0; index < entry_states.size(); ++index) {
        plan.entries.push_back({index, entry_states[index], file.items[index].name});
    }
    for (std::size_t index = 0; index < passkey_states.size(); ++index) {
        // Every passkey's name is "hidden", yet the expected lines show "a.org (ann)", so the
        // report takes passkey labels from the file, not from the plan.
        plan.passkeys.push_back({index, passkey_states[index], "hidden"});
    }
    return plan;
}

TEST(ImportTexts, ReportLines) {
    struct Case {
        const char* what;
        std::function<void(File&)> fill;
        std::vector<int> entries;
        std::vector<int> passkeys;
        std::vector<std::string> expected;
    };
    // Entry states by number: 0 added, 1 renamed, 2 in the database, 3 the same as another item of
    // the file, 4 not imported as its name is taken. Passkey states: 0 added, 1 in the database, 2
    // the same as another in the file, 3 another for the same account, 4 the same credential id. A
    // File with no format set is reported as a Bitwarden JSON export.
    const std::vector<Case> cases = {
        {"nothing at all", [](File&) {}, {}, {}, {"A Bitwarden JSON export of 0 items.", "Nothing is added."}},
        {"one item added, one renamed",
         [](File& file) {
             add_item(file, "A");
             add_item(file, "B (bob)");
         },
         {0, 1},
         {},
         {"A Bitwarden JSON export of 2 items.", "2 new entries are added.",
          "1 of them gets another name, as its name is taken: B (bob)."}},
        {"two renamed, seven in the database, one the same, one taken",
         [](File& file) {
             // Eleven items: D1 to D7 show that a list of names stops after five and adds "and 2
             // more".
             for (const char* name : {"R1", "R2", "D1", "D2", "D3", "D4", "D5", "D6", "D7", "S", "T"})
                 add_item(file, name);
         },
         {1, 1, 2, 2, 2, 2, 2, 2, 2, 3, 4},
         {},
         {"A Bitwarden JSON export of 11 items.", "2 new entries are added.",
          "2 of them get other names, as their names are taken: R1, R2.",
          "7 items are in your database already and not added again: D1, D2, D3, D4, D5 and 2 more.",
          "1 item is the same as another item of the file, added once.",
          "1 item is not imported, as their names are taken: T."}},
        {"twelve skipped items",
         [](File& file) {
             // The items count includes skipped items: twelve skipped give "12 items". The first
             // has no name and shows as "(no name)"; the list stops after ten names.
             for (int index = 0; index < 12; ++index) {
                 tamrel_import::Skipped skipped;
                 skipped.name = index == 0 ? "" : std::string("S").append(std::to_string(index));
                 skipped.reason = "in the trash";
                 file.skipped.push_back(std::move(skipped));
             }
         },
         {},
         {},
         {"A Bitwarden JSON export of 12 items.", "Nothing is added.",
          "12 items are skipped: (no name) (in the trash), S1 (in the trash), S2 (in the trash), S3 (in the trash), "
          "S4 (in the trash), S5 (in the trash), S6 (in the trash), S7 (in the trash), S8 (in the trash), S9 (in the "
          "trash) and 2 more."}},
        {"passkeys in every state",
         [](File& file) {
             // The source names the exporter in the passkey sentence: "as Bitwarden did".
             file.source = "Bitwarden";
             for (const char* rp : {"a.org", "b.org", "c.org", "d.org", "e.org"}) add_passkey(file, rp, "ann");
         },
         {},
         {0, 1, 2, 3, 4},
         {"A Bitwarden JSON export of 0 items.", "Nothing is added.",
          "1 passkey is added: a.org (ann). TamrelSafe for Android signs you in with them, as Bitwarden did.",
          "1 passkey is in your database already and not added again: b.org (ann).",
          "1 passkey is the same as another of the file, added once.",
          "1 passkey is not added, as your database or the file has another passkey for the same account, and "
          "TamrelSafe keeps one per account: d.org (ann). To use the one of the file, remove the other under Passkeys "
          "first and import again.",
          "1 passkey is not added, as your database or the file has another passkey of the same credential id: e.org "
          "(ann)."}},
        {"twelve skipped passkeys",
         [](File& file) {
             // Ten skipped passkeys get a line each, and the other two are counted in one closing
             // line.
             for (int index = 0; index < 12; ++index) {
                 tamrel_import::SkippedPasskey skipped;
                 skipped.label = std::string("p").append(std::to_string(index));
                 skipped.reason = "it has no user handle";
                 file.skipped_passkeys.push_back(std::move(skipped));
             }
         },
         {},
         {},
         {"A Bitwarden JSON export of 0 items.", "Nothing is added.",
          "Passkey not imported: p0: it has no user handle.", "Passkey not imported: p1: it has no user handle.",
          "Passkey not imported: p2: it has no user handle.", "Passkey not imported: p3: it has no user handle.",
          "Passkey not imported: p4: it has no user handle.", "Passkey not imported: p5: it has no user handle.",
          "Passkey not imported: p6: it has no user handle.", "Passkey not imported: p7: it has no user handle.",
          "Passkey not imported: p8: it has no user handle.", "Passkey not imported: p9: it has no user handle.",
          "2 more passkeys are not imported. The notes of their entries say why."}},
        {"notes of added entries only, their kinds counted, and the file's notes last",
         [](File& file) {
             file.format = tamrel_import::keepass_xml;
             file.source = "KeePassXC";
             // Only the added entries count: custom fields 2 from A and B, card details 1 from A;
             // C's SSH key and TOTP are left out, so 2 entries have a TOTP secret.
             add_item(file, "A", {"custom fields", "card details"}, true);
             add_item(file, "B", {"custom fields"}, true);
             add_item(file, "C", {"SSH key"}, true);  // not added
             file.notes.push_back("The times of the export are not kept.");
         },
         {0, 1, 2},
         {},
         {"A KeePass XML export of 3 items.", "2 new entries are added.",
          "1 of them gets another name, as its name is taken: B.",
          "1 item is in your database already and not added again: C.",
          "The notes of the new entries get what has no field of its own, below \"Imported from KeePassXC\": card "
          "details (1), custom fields (2). TamrelSafe shows notes unmasked, with them these hidden fields and card, "
          "identity or key details.",
          "2 new entries have a TOTP secret, whose one-time code the entry shows.",
          "The times of the export are not kept."}},
        {"custom fields alone add no sentence on unmasked notes",
         [](File& file) {
             // With only custom fields moved, the sentence on unmasked notes is left out; card
             // details bring it in the case above.
             file.format = tamrel_import::keepassxc_csv;
             file.source = "KeePassXC";
             add_item(file, "A", {"custom fields"});
         },
         {0},
         {},
         {"A KeePassXC CSV export of 1 item.", "1 new entry is added.",
          "The notes of the new entries get what has no field of its own, below \"Imported from KeePassXC\": custom "
          "fields (1)."}},
    };
    // Each case starts from an empty File, which its fill function then builds.
    for (const Case& test : cases) {
        File file;
        test.fill(file);
        // The plan is built from the filled File, as it takes the entries' names from there.
        const Plan plan = plan_of(file, test.entries, test.passkeys);
        EXPECT_EQ(import_report(file, plan), test.expected) << test.what;
    }
}

TEST(ImportTexts, FilesThatCannotBePreviewed) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("tamrel-import-report-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    // The 64 MiB limit is tested here on the preview path too.
    const std::string big = (folder / "big.json").string();
    {
        std::ofstream out(big, std::ios::binary);
        // 67'108'864 is 64 MiB; the one byte put there makes the file one byte over the limit
        // while only that byte is written.
        out.seekp(67'108'864);
        out.put('x');  // 64 MiB and one byte, sparse
    }
    const std::string empty = (folder / "empty.csv").string();
    // Creates a file of length zero.
    std::ofstream(empty).close();
    struct Case {
        std::string path;
        std::string message;
    };
    // The folder and the quoted name, with its quote marks, both give the cannot-read message with
    // the path as given; the quotes are not stripped. The big and the empty file give the messages
    // of their statuses instead.
    const std::vector<Case> cases = {
        {folder.string(), "TamrelSafe cannot read this file: " + folder.string()},
        {"\"" + empty + "\"", "TamrelSafe cannot read this file: \"" + empty + "\""},
        {big, "The file is larger than 64 MiB, TamrelSafe does not import it."},
        {empty, "The file is empty."},
    };
    for (const Case& test : cases) {
        const ImportPreview preview = read_import_file(test.path);
        EXPECT_EQ(preview.message, test.message) << test.path;
        // No refusal lets an item into the preview.
        EXPECT_TRUE(preview.file.items.empty());
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tamrelsafe
