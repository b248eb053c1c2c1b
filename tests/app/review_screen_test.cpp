// The review of held changes drawn headless, clicked by its buttons' labels: a discard that
// cannot be written shows its failure and keeps the change listed. The held entries' names carry
// the freed-block search's marker: no frame of the screen frees a copy of them unwiped.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../support/marked_frees.hpp"
#include "app/app.hpp"
#include "headless_app.hpp"

namespace tamrelsafe {
namespace {

constexpr const char* kSaveFailed = "Could not save the database, your changes were not stored.";

class ReviewScreenTest : public HeadlessAppTest {
protected:
    ReviewScreenTest() : HeadlessAppTest(ImVec2(1000, 900)) {}

    // Holds an entry for each name, its name ending in the marker.
    void hold(const std::vector<std::string>& names) {
        std::vector<tamrel_data::LogLine> lines;
        for (const std::string& plain : names) {
            std::string name;
            const ScopedWipe wipe_name(name);
            name.reserve(plain.size() + 32);
            name.append(plain).append(" entry of ").append(marked_frees::kMarker);
            lines.emplace_back("", tamrel_data::Action::add, name, tamrel_data::DataEntry{name, {}, 0});
        }
        ASSERT_EQ(app_->vault().hold_lines(lines, "the lost phone", tamrel_data::Database(), ""), HoldResult::held);
    }
    // The click with the database's folder read-only, also for root.
    void click_read_only(const char* label) {
        const testing::PermissionsBindThisThread permissions_bind;
        std::filesystem::permissions(folder_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        click_item(label);
        std::filesystem::permissions(folder_, std::filesystem::perms::owner_all);
    }
};

TEST_F(ReviewScreenTest, AFailedDiscardShowsItsFailureAndKeepsTheChange) {
    ASSERT_NO_FATAL_FAILURE(hold({"Shop", "Cafe"}));
    app_->open_review();
    frame();

    ASSERT_NO_FATAL_FAILURE(click_read_only("Discard"));
    EXPECT_EQ(app_->error_text(), kSaveFailed) << "one change";
    EXPECT_EQ(app_->vault().held_changes().size(), 2u);

    ASSERT_NO_FATAL_FAILURE(click_item("Discard all..."));
    ASSERT_NO_FATAL_FAILURE(click_read_only("Discard all"));
    EXPECT_EQ(app_->error_text(), kSaveFailed) << "all changes";
    EXPECT_EQ(app_->vault().held_changes().size(), 2u);
    EXPECT_EQ(app_->route().screen, screen::review) << "the changes stay listed";

    // Written again: the discard goes through and the last one closes the screen.
    app_->clear_error();
    ASSERT_NO_FATAL_FAILURE(click_item("Discard"));
    EXPECT_EQ(app_->error_text(), "");
    EXPECT_EQ(app_->vault().held_changes().size(), 1u);
    ASSERT_NO_FATAL_FAILURE(click_item("Discard"));
    EXPECT_TRUE(app_->vault().held_changes().empty());
    EXPECT_NE(app_->route().screen, screen::review);
}

}  // namespace
}  // namespace tamrelsafe
