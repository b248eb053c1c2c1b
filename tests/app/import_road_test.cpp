// The import as a user does it in the real program under Xvfb: the export file in the download
// folder is listed, previewed, imported and deleted from the screen, and the entries are in the
// database file afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../vault/vault_test_support.hpp"
#include "app/app.hpp"
#include "program_driver.hpp"
#include "vault/vault.hpp"

namespace tamrelsafe {
namespace {

class ImportRoad : public testing::ProgramDriver {};

// Builds the whole road in one running program, so each step starts from the screen the previous
// one left.
TEST_F(ImportRoad, ListPreviewImportReportAndDelete) {
    // Writes a database with no entries before start, so afterwards the 12 entries and 1 passkey
    // can only have come from the import.
    tamrel_data::Database().save(tamrel_storage::WriteTarget(database_), testing::test_key());
    const std::filesystem::path downloads = home_ / "Downloads";
    std::filesystem::create_directories(downloads);
    const std::filesystem::path export_file = downloads / "keepassxc_export.xml";
    std::filesystem::copy_file(
        std::filesystem::path(TAMREL_TEST_DATA_DIR) / ".." / "import" / "fixtures" / "keepassxc_export.xml",
        export_file);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(unlock(testing::kPassphrase));

    ASSERT_NO_FATAL_FAILURE(click_item("##menu"));
    ASSERT_EQ(wait_for_route(screen::menu)["route"], testing::route_number(screen::menu));
    ASSERT_NO_FATAL_FAILURE(click_item("##import"));
    ASSERT_EQ(wait_for_route(screen::transfer)["route"], testing::route_number(screen::transfer));

    ASSERT_NO_FATAL_FAILURE(click_item("##listing"));
    // The phase is "1" once the preview is ready; the error key is printed if it never gets there.
    std::map<std::string, std::string> shown = wait_for("import phase", [](const std::string& v) { return v == "1"; });
    ASSERT_EQ(shown["import phase"], "1") << shown["error"];
    EXPECT_EQ(shown["import report 0"], "A KeePass XML export of 14 items.");
    EXPECT_EQ(shown["import report 1"], "12 new entries are added.");

    // The report fills the window: the button is further down.
    ASSERT_NO_FATAL_FAILURE(xdotool({"mousemove", "--window", window_, "400", "300", "click", "--repeat", "10", "5"}));
    // The button's label carries the counts from the preview: 12 entries and 1 passkey.
    ASSERT_NO_FATAL_FAILURE(click_item("Import 12 entries and 1 passkey"));
    shown = wait_for("import phase", [](const std::string& v) { return v == "2"; });
    ASSERT_EQ(shown["import phase"], "2") << shown["error"];
    EXPECT_EQ(shown["import summary"], "12 entries and 1 passkey were added to your database.");

    ASSERT_NO_FATAL_FAILURE(click_item("Delete the file..."));
    // The predicate accepts any value, so this only waits until the confirmation's Delete button
    // is drawn, before clicking it.
    ASSERT_EQ(wait_for("item Delete 0", [](const std::string&) { return true; }).count("item Delete 0"), 1U);
    ASSERT_NO_FATAL_FAILURE(click_item("Delete"));
    // Waits for any non-empty message, not a fixed one, so a failure text still reaches the check
    // below.
    shown = wait_for("import deleted", [](const std::string& v) { return !v.empty(); });
    EXPECT_EQ(shown["import deleted"], "The file is deleted.");
    EXPECT_FALSE(std::filesystem::exists(export_file));

    ASSERT_NO_FATAL_FAILURE(click_item("Done"));
    ASSERT_EQ(wait_for_route(screen::entry_list)["route"], testing::route_number(screen::entry_list));
    // The program is ended first, so the database file read below is what it left on disk.
    EXPECT_EQ(quit(), 0);

    Vault vault(database_);
    // Opens the file with the test key, apart from the program, to count what the import stored.
    vault.adopt(open_vault_with_key(database_, testing::test_key()));
    EXPECT_EQ(vault.entry_names().size(), 12U);
    EXPECT_EQ(vault.passkeys().size(), 1U);
}

}  // namespace
}  // namespace tamrelsafe
