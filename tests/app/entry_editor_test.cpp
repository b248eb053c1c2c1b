// The entry editor's save when the vault refuses it: the editor stays with what was typed,
// and nothing of the entry's name is freed unwiped on the way.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "../support/marked_frees.hpp"
#include "app/app.hpp"
#include "headless_app.hpp"
#include "wiped_string.hpp"

namespace tamrelsafe {
namespace {

class EntryEditorTest : public HeadlessAppTest {
protected:
    EntryEditorTest() : HeadlessAppTest(ImVec2(800, 900)) {}
};

// A name that holds the marker, too long to be kept inside the string; made in one allocation,
// so that the test itself frees no marked block that it does not wipe.
std::string marked_name(std::string_view before) {
    constexpr std::string_view kAfter = " under a name longer than inline";
    std::string name;
    name.reserve(before.size() + sizeof marked_frees::kMarker + kAfter.size());
    name.append(before).append(marked_frees::kMarker).append(kAfter);
    return name;
}

TEST_F(EntryEditorTest, AFailedSaveKeepsTheFieldsAndWipesItsCopyOfTheName) {
    std::string kept = marked_name("Mail of ");
    std::string removed = marked_name("Shop of ");
    std::string reserved = marked_name("TamrelSafe passkey ");
    ScopedWipe wipe_names(kept, removed, reserved);
    for (const std::string& name : {std::cref(kept), std::cref(removed)}) {
        EntryFields fields;
        fields.name.assign(name);
        ASSERT_EQ(app_->vault().add_entry(fields), VaultEditResult::done);
    }
    {  // Another writer removes an entry.
        OpenedVault other = open_vault_with_key(database_path_, testing::test_key());
        other.database.remove_entry(removed);
        other.database.save(tamrel_storage::WriteTarget(database_path_), testing::test_key());
    }
    struct Case {
        const char* what;
        Screen route;
        std::string_view argument;  // the entry edited
        std::string_view name;      // the name typed for a new entry
    };
    const Case cases[] = {
        {"a new entry under a taken name", screen::new_entry, {}, kept},
        {"a new entry under a reserved name", screen::new_entry, {}, reserved},
        {"an entry another writer removed", screen::edit_entry, removed, {}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        std::string argument(test.argument);
        app_->navigate(test.route, std::move(argument));
        frame();
        if (!test.name.empty()) app_->edit_fields().name.assign(test.name);
        app_->edit_fields().password.assign("typed");
        const int marked = marked_frees::marked_blocks_freed_by([&] { click_item("Save"); });
        EXPECT_EQ(marked, 0);
        EXPECT_EQ(app_->route().screen, test.route);
        EXPECT_EQ(app_->edit_fields().password.view(), "typed");
        app_->go_back();
    }
}

// The notice of a database file that was damaged and written again replaces the error shown
// before, which names an entry: the old text is wiped, not freed as it is (the watch over every
// test looks).
TEST_F(EntryEditorTest, TheDamagedFileNoticeWipesTheErrorItReplaces) {
    std::string removed = marked_name("Shop of ");
    const ScopedWipe wipe_name(removed);
    app_->report_vault_result(VaultEditResult::entry_missing, removed);
    ASSERT_NE(app_->error_text().find(marked_frees::kMarker), std::string::npos);
    std::string file = testing::read_bytes(database_path_);
    file.back() = static_cast<char>(file.back() ^ 1);  // the sealed text no longer opens
    testing::write_bytes(database_path_, file);
    EntryFields fields;
    fields.name.assign("Mail");
    ASSERT_EQ(app_->vault().add_entry(fields), VaultEditResult::done);  // it writes the file again
    frame();
    EXPECT_NE(app_->error_text().find("The damaged file was kept as"), std::string::npos) << app_->error_text();
}

}  // namespace
}  // namespace tamrelsafe
