// The import screen drawn headless and clicked by label: the download folder's listing, a
// preview, the import, the report and the deletion of the export file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "../import/import_test_support.hpp"
#include "../support/marked_frees.hpp"
#include "../support/named_pipe.hpp"
#include "app/import_screen.hpp"
#include "container.hpp"
#include "drawn_text.hpp"
#include "headless_app.hpp"
#include "import/report.hpp"
#include "wiped_string.hpp"

namespace tamrelsafe {
namespace {

namespace fs = std::filesystem;

class ImportScreenTest : public HeadlessAppTest {
protected:
    explicit ImportScreenTest(const tamrel_data::Database& database = tamrel_data::Database())
        : HeadlessAppTest(ImVec2(1000, 900), database) {
        downloads_ = folder_ / "Downloads";
        fs::create_directories(downloads_);
        ::unsetenv("XDG_CONFIG_HOME");
    }

    // Copies a real export of the import's fixtures into the download folder.
    void put(const std::string& name, const std::string& fixture) {
        fs::copy_file(testing::import_fixture_path(fixture), downloads_ / name);
    }
    // Copies a fixture into the download folder with the marker after each occurrence of each of
    // the texts, as a secret. Nothing of the marked copy is left unwiped: it is made in one
    // buffer and written without a stream buffer.
    void put_marked(const std::string& name, const std::string& fixture, const std::vector<std::string>& texts) {
        const std::string original = tamrel_import_test::read_bytes(testing::import_fixture_path(fixture).string());
        std::string marked;
        ScopedWipe wipe_marked(marked);
        marked.reserve(original.size() * 2);
        for (std::size_t at = 0; at < original.size();) {
            const auto text = std::find_if(texts.begin(), texts.end(), [&](const std::string& t) {
                return original.compare(at, t.size(), t) == 0;
            });
            const std::size_t length = text == texts.end() ? 1 : text->size();
            marked.append(original, at, length);
            if (text != texts.end()) marked.append(" ").append(marked_frees::kMarker).append(" and more");
            at += length;
        }
        ASSERT_LE(marked.size(), marked.capacity());
        const int file = ::open((downloads_ / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(file, 0);
        ASSERT_EQ(::write(file, marked.data(), marked.size()), static_cast<ssize_t>(marked.size()));
        ::close(file);
    }
    ImportScreen& screen() { return app_->import_screen(); }
    // Opens the screen from the menu, as the user does.
    void open_from_menu() {
        app_->navigate(screen::menu, {});
        frame();
        click_item("##import");
        ASSERT_EQ(app_->route().screen, screen::transfer);
    }
    // Clicks the listing's row of that name.
    void click_row(const std::string& name) {
        const std::vector<ImportListing>& rows = screen().listing();
        const auto row = std::find_if(rows.begin(), rows.end(), [&](const ImportListing& r) { return r.name == name; });
        ASSERT_NE(row, rows.end()) << name;
        click_item("##listing", static_cast<int>(row - rows.begin()));
    }

    testing::ScopedHome home_{folder_};
    fs::path downloads_;
};

TEST_F(ImportScreenTest, ListPreviewImportReportAndDelete) {
    put("keepassxc_export.xml", "keepassxc_export.xml");
    put(".hidden.csv", "keepassxc_export.csv");
    fs::create_directories(downloads_ / "Zoo");
    fs::create_directories(downloads_ / "attic");
    fs::create_directories(downloads_ / ".config");
    std::ofstream(downloads_ / "Notes 10.txt") << "x";
    std::ofstream(downloads_ / "Notes 9.txt") << "x";
    ASSERT_NO_FATAL_FAILURE(open_from_menu());

    std::vector<std::string> shown;
    for (const ImportListing& row : screen().listing()) shown.push_back(row.name + (row.is_folder ? "/" : ""));
    EXPECT_EQ(shown,
              (std::vector<std::string>{"Zoo/", "attic/", "Notes 10.txt", "Notes 9.txt", "keepassxc_export.xml"}));
    EXPECT_EQ(screen().folder(), downloads_.string());

    ASSERT_NO_FATAL_FAILURE(click_row("keepassxc_export.xml"));
    ASSERT_EQ(screen().phase(), ImportScreen::Phase::preview) << screen().error();
    EXPECT_EQ(screen().path_input().view(), (downloads_ / "keepassxc_export.xml").string());
    ASSERT_GE(screen().report_lines().size(), 2U);
    EXPECT_EQ(screen().report_lines()[0].rfind("A KeePass XML export of ", 0), 0U) << screen().report_lines()[0];
    const std::size_t entries = screen().plan().count_added();
    ASSERT_GT(entries, 0U);
    EXPECT_EQ(screen().report_lines()[1], std::to_string(entries) + " new entries are added.");

    ASSERT_EQ(screen().plan().count_passkeys_added(), 1U);  // the export's one passkey
    click_item(import_title(entries, 1).c_str());
    ASSERT_EQ(screen().phase(), ImportScreen::Phase::imported) << app_->error_text();
    EXPECT_EQ(screen().summary(), std::to_string(entries) + " entries and 1 passkey were added to your database.");
    EXPECT_EQ(app_->vault().entry_names().size(), entries);

    click_item("Delete the file...");
    click_item("Cancel##delete");
    EXPECT_TRUE(fs::exists(downloads_ / "keepassxc_export.xml"));
    click_item("Delete the file...");
    click_item("Delete");
    EXPECT_EQ(screen().delete_message(), "The file is deleted.");
    EXPECT_FALSE(fs::exists(downloads_ / "keepassxc_export.xml"));

    click_item("Done");
    EXPECT_EQ(app_->route().screen, screen::entry_list);
    EXPECT_TRUE(app_->history().empty());
    EXPECT_EQ(screen().phase(), ImportScreen::Phase::choosing);
    EXPECT_TRUE(screen().delete_message().empty());
}

TEST_F(ImportScreenTest, TypedPathsAndTheSkipOption) {
    put("bitwarden_export.json", "bitwarden_export.json");
    ASSERT_NO_FATAL_FAILURE(open_from_menu());
    frame();
    click_item("Preview");
    EXPECT_EQ(screen().error(), "Type the path of the export file, or pick it below.");

    const std::string path = (downloads_ / "bitwarden_export.json").string();
    screen().path_input().assign("\"" + path + "\"");
    click_item("Preview");
    EXPECT_EQ(screen().error(), "TamrelSafe cannot read this file: \"" + path + "\"");
    EXPECT_EQ(screen().phase(), ImportScreen::Phase::choosing);

    // A name of the file is taken in the database: renamed, or with the option left out.
    EntryFields taken;
    taken.name.assign("Shop account");
    ASSERT_EQ(app_->vault().add_entry(taken), VaultEditResult::done);
    screen().path_input().assign(path);
    click_item("Preview");
    ASSERT_EQ(screen().phase(), ImportScreen::Phase::preview) << screen().error();
    const std::size_t renaming = screen().plan().count_added();
    click_item("##skip_taken");
    EXPECT_EQ(screen().plan().count_added(), renaming - 1);
    bool reported = false;
    for (const std::string& line : screen().report_lines()) {
        reported = reported || line == "1 item is not imported, as their names are taken: Shop account.";
    }
    EXPECT_TRUE(reported);

    const std::size_t passkeys = screen().plan().count_passkeys_added();
    ASSERT_GT(passkeys, 0U);
    click_item(import_title(renaming - 1, passkeys).c_str());
    ASSERT_EQ(screen().phase(), ImportScreen::Phase::imported) << app_->error_text();

    // The imported passkey is on the passkeys screen.
    app_->open_passkeys();
    frame();
    EXPECT_TRUE(testing::drawn_item_centre("Remove...").has_value());

    // Leaving and coming back starts afresh.
    ASSERT_NO_FATAL_FAILURE(open_from_menu());
    frame();
    EXPECT_EQ(screen().phase(), ImportScreen::Phase::choosing);
    EXPECT_TRUE(screen().path_input().empty());
}

// The option's label stands beside its checkbox, its first line level with the box.
TEST_F(ImportScreenTest, TheSkipOptionsLabelIsLevelWithItsCheckbox) {
    put("bitwarden_export.json", "bitwarden_export.json");
    ASSERT_NO_FATAL_FAILURE(open_from_menu());
    ASSERT_NO_FATAL_FAILURE(click_row("bitwarden_export.json"));
    ASSERT_EQ(screen().phase(), ImportScreen::Phase::preview) << screen().error();
    const auto box = std::find_if(testing::drawn_items.begin(), testing::drawn_items.end(),
                                  [](const testing::DrawnItem& item) { return item.label == "##skip_taken"; });
    ASSERT_NE(box, testing::drawn_items.end());
    const std::optional<ImVec2> label =
        testing::drawn_text_origin("Skip items whose names are taken instead of adding them under other names");
    ASSERT_TRUE(label.has_value());
    EXPECT_GT(label->x, box->max.x);
    const float box_middle = (box->min.y + box->max.y) / 2;
    const float line_middle = label->y + ImGui::GetTextLineHeight() / 2;
    EXPECT_NEAR(line_middle, box_middle, 0.5f);
}

TEST_F(ImportScreenTest, NothingToAddShowsOnlyChooseAnotherFile) {
    put("keepassxc_export.xml", "keepassxc_export.xml");
    ASSERT_NO_FATAL_FAILURE(open_from_menu());
    ASSERT_NO_FATAL_FAILURE(click_row("keepassxc_export.xml"));
    const std::size_t entries = screen().plan().count_added();
    click_item(import_title(entries, screen().plan().count_passkeys_added()).c_str());
    click_item("Done");
    ASSERT_NO_FATAL_FAILURE(open_from_menu());
    ASSERT_NO_FATAL_FAILURE(click_row("keepassxc_export.xml"));
    EXPECT_EQ(screen().report_lines()[1], "Nothing is added.");
    EXPECT_FALSE(testing::drawn_item_centre(import_title(0, 0).c_str()).has_value());
    click_item("Choose another file");
    EXPECT_EQ(screen().phase(), ImportScreen::Phase::choosing);
    EXPECT_EQ(screen().folder(), downloads_.string());
}

// Near the reader's limit the preview says that the file cannot be imported, and offers no import:
// with the option that leaves out the items whose names are taken, it fits again.
class ImportScreenNearTheLimit : public ImportScreenTest {
protected:
    ImportScreenNearTheLimit() : ImportScreenTest(testing::near_limit_database()) {}
};

TEST_F(ImportScreenNearTheLimit, APreviewBeyondTheLimitOffersNoImport) {
    static constexpr const char* kTooLarge =
        "With this file the database would be larger than 64 MiB, which TamrelSafe cannot open, so it cannot be "
        "imported. Export fewer items, or leave out very long notes, and import that file.";
    // Four items of notes of 1 MiB, the longest value the import takes, three of them named like
    // entries of the database: each adds its entry and its line, 2 MiB, where about 1 MiB is left.
    // Their passwords hold the marker: the preview's count in memory frees nothing unwiped.
    ASSERT_EQ(app_->vault().add_entry(fields("taken 1")), VaultEditResult::done);
    ASSERT_EQ(app_->vault().add_entry(fields("taken 2")), VaultEditResult::done);
    ASSERT_EQ(app_->vault().add_entry(fields("taken 3")), VaultEditResult::done);
    std::string csv =
        "\"Group\",\"Title\",\"Username\",\"Password\",\"URL\",\"Notes\",\"TOTP\",\"Icon\","
        "\"Last Modified\",\"Created\"\n";
    ScopedWipe wipe_csv(csv);
    csv.reserve(5 * tamrel_import::kMaxValueBytes);  // one buffer: nothing of it is left behind unwiped
    for (const char* title : {"taken 1", "taken 2", "taken 3", "short notes"}) {
        const std::size_t notes = std::string_view(title) == "short notes" ? 10 : tamrel_import::kMaxValueBytes;
        csv.append("\"Root\",\"").append(title).append("\",\"me\",\"pw ").append(marked_frees::kMarker);
        csv.append("\",\"\",\"")
            .append(notes, 'n')
            .append("\",\"\",\"0\",\"2026-12-14T04:46:21Z\",\"2026-12-14T04:46:21Z\"\n");
    }
    const int file = ::open((downloads_ / "long notes.csv").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, csv.data(), csv.size()), static_cast<ssize_t>(csv.size()));
    ::close(file);
    const auto file_before = tamrel_storage::read_seal_mark(tamrel_storage::kDatabaseMagic, database_path_);
    const std::size_t lines = app_->vault().log().size();
    ASSERT_NO_FATAL_FAILURE(open_from_menu());
    ASSERT_NO_FATAL_FAILURE(click_row("long notes.csv"));
    ASSERT_EQ(screen().phase(), ImportScreen::Phase::preview) << screen().error();
    ASSERT_EQ(screen().plan().count_added(), 4U);
    EXPECT_FALSE(screen().plan_fits());
    frame();
    EXPECT_TRUE(testing::drawn(kTooLarge));
    EXPECT_FALSE(testing::drawn_item_centre(import_title(4, 0).c_str()).has_value());
    EXPECT_TRUE(testing::drawn_item_centre("Choose another file").has_value());
    EXPECT_EQ(app_->vault().log().size(), lines) << "the preview counted the import in memory and took it back";
    EXPECT_EQ(tamrel_storage::read_seal_mark(tamrel_storage::kDatabaseMagic, database_path_), file_before);

    click_item("##skip_taken");
    EXPECT_EQ(screen().plan().count_added(), 1U);
    EXPECT_TRUE(screen().plan_fits());
    EXPECT_FALSE(testing::drawn(kTooLarge));
    click_item(import_title(1, 0).c_str());
    ASSERT_EQ(screen().phase(), ImportScreen::Phase::imported) << app_->error_text();
    EXPECT_EQ(app_->vault().log().size(), lines + 1);
}

// An export whose item names, login name, passwords, earlier values, notes, folder and passkey
// user name hold the marker, through every step of the screen: the preview with a renamed item, the skip option,
// another file, the import, leaving, and a preview discarded by locking. The watch over every
// test fails it when a block that still holds the marker is freed.
TEST_F(ImportScreenTest, AMarkedExportLeavesNoCopyUnwiped) {
    const std::vector<std::string> texts = {"Shop account",     "\"username\": \"alice@example.com",
                                            "current password", "first password",
                                            "PIN: 1111",        "Customer since 2019",
                                            "Wifi at home",     "Deleted login",
                                            "Shopping",         "\"userName\": \"alice@example.com"};
    ASSERT_NO_FATAL_FAILURE(put_marked("export.json", "bitwarden_export.json", texts));
    {  // The database has an entry of the shop item's marked name: the item gets another name.
        char name[64];
        std::snprintf(name, sizeof name, "Shop account %s and more", marked_frees::kMarker);
        EntryFields taken;
        taken.name.assign(name);
        ASSERT_EQ(app_->vault().add_entry(taken), VaultEditResult::done);
    }
    ASSERT_NO_FATAL_FAILURE(open_from_menu());
    ASSERT_NO_FATAL_FAILURE(click_row("export.json"));
    ASSERT_EQ(screen().phase(), ImportScreen::Phase::preview) << screen().error();
    EXPECT_TRUE(testing::text_drawn("\" is taken)"));
    click_item("##skip_taken");
    click_item("##skip_taken");
    click_item("Choose another file");
    ASSERT_NO_FATAL_FAILURE(click_row("export.json"));
    click_item(import_title(screen().plan().count_added(), screen().plan().count_passkeys_added()).c_str());
    ASSERT_EQ(screen().phase(), ImportScreen::Phase::imported) << app_->error_text();
    click_item("Done");

    ASSERT_NO_FATAL_FAILURE(open_from_menu());
    ASSERT_NO_FATAL_FAILURE(click_row("export.json"));
    ASSERT_EQ(screen().phase(), ImportScreen::Phase::preview);
    app_->lock();
    EXPECT_FALSE(screen().holds_file());
}

// A file changed between the preview and the import is read and checked again, and nothing is
// imported until the user has seen its new preview; a file that no longer reads imports nothing.
TEST_F(ImportScreenTest, AFileChangedAfterThePreviewIsCheckedAgain) {
    put("export", "keepassxc_export.xml");
    ASSERT_NO_FATAL_FAILURE(open_from_menu());
    ASSERT_NO_FATAL_FAILURE(click_row("export"));
    ASSERT_EQ(screen().phase(), ImportScreen::Phase::preview);
    const std::string title = import_title(screen().plan().count_added(), screen().plan().count_passkeys_added());

    fs::remove(downloads_ / "export");
    put("export", "keepassxc_export.csv");
    click_item(title.c_str());
    EXPECT_EQ(screen().phase(), ImportScreen::Phase::preview);
    EXPECT_TRUE(app_->vault().entry_names().empty());
    EXPECT_EQ(screen().report_lines()[0].rfind("A KeePassXC CSV export of ", 0), 0U) << screen().report_lines()[0];
    EXPECT_EQ(app_->notice_text(),
              "The file changed since the preview, and nothing was imported. Check the new preview and import again.");

    std::ofstream(downloads_ / "export", std::ios::trunc) << "not an export at all";
    click_item(import_title(screen().plan().count_added(), screen().plan().count_passkeys_added()).c_str());
    EXPECT_EQ(screen().phase(), ImportScreen::Phase::preview);
    EXPECT_TRUE(app_->vault().entry_names().empty());
    EXPECT_EQ(app_->error_text().rfind("The file changed since the preview, and nothing was imported. ", 0), 0U)
        << app_->error_text();
}

// Named pipes where the screen reads files, the file that names the download folder and the
// export: the screen reads neither as a file, and never waits for something to write to them.
TEST_F(ImportScreenTest, NamedPipesDoNotHoldUpTheScreen) {
    fs::create_directories(folder_ / ".config");
    testing::NamedPipe folder_names(folder_ / ".config" / "user-dirs.dirs");
    EXPECT_TRUE(folder_names.ends_without_a_peer([&] { open_from_menu(); }));
    EXPECT_EQ(screen().folder(), downloads_.string());

    testing::NamedPipe export_file(downloads_ / "export.json");
    EXPECT_TRUE(export_file.ends_without_a_peer([&] { screen().preview(export_file.path().string()); }));
    EXPECT_EQ(screen().phase(), ImportScreen::Phase::choosing);
    EXPECT_EQ(screen().error(), "TamrelSafe cannot read this file: " + export_file.path().string());
}

TEST(ImportExportFile, DeletesOnlyARegularFileNeverThroughALink) {
    const fs::path folder = fs::temp_directory_path() / ("tamrel-import-delete-" + std::to_string(::getpid()));
    fs::create_directories(folder / "a folder");
    std::ofstream(folder / "kept") << "x";
    fs::create_symlink(folder / "kept", folder / "link");
    std::ofstream(folder / "export.csv") << "x";
    struct Case {
        std::string path;
        std::string message;
    };
    const std::vector<Case> cases = {
        {(folder / "export.csv").string(), "The file is deleted."},
        {(folder / "export.csv").string(), "TamrelSafe could not delete the file. Delete it yourself."},
        {(folder / "link").string(),
         "TamrelSafe could not delete the file: it is no longer a regular file. Delete it yourself."},
        {(folder / "a folder").string(),
         "TamrelSafe could not delete the file: it is no longer a regular file. Delete it yourself."},
    };
    for (const Case& test : cases) EXPECT_EQ(delete_export_file(test.path), test.message) << test.path;
    EXPECT_TRUE(fs::exists(folder / "kept"));
    EXPECT_TRUE(fs::is_symlink(folder / "link"));
    EXPECT_TRUE(fs::is_directory(folder / "a folder"));
    fs::remove_all(folder);
}

TEST(ImportListingOfAFolder, AtMost500EntriesSortedFoldersFirst) {
    const fs::path folder = fs::temp_directory_path() / ("tamrel-import-listing-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    for (int index = 0; index < 600; ++index)
        std::ofstream(folder / std::string("f").append(std::to_string(index))) << "x";
    fs::create_directories(folder / "sub");
    const std::vector<ImportListing> listed = list_import_folder(folder.string());
    EXPECT_EQ(listed.size(), kMaxListedEntries);
    EXPECT_TRUE(std::is_sorted(listed.begin() + (listed.front().is_folder ? 1 : 0), listed.end(),
                               [](const ImportListing& a, const ImportListing& b) { return a.name < b.name; }));
    EXPECT_TRUE(list_import_folder((folder / "missing").string()).empty());
    EXPECT_TRUE(list_import_folder("").empty());
    fs::remove_all(folder);
}

}  // namespace
}  // namespace tamrelsafe
