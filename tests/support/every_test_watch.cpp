// Linked into a test program, this runs the freed-block search over every test, from the fixture's
// construction to its destruction: a test during which a block holding marked_frees::kMarker is
// freed fails, whatever it checks itself.
#include <gtest/gtest.h>

#include "marked_frees_allocator.hpp"

namespace {

class EveryTestWatch final : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override {
        marked_frees::marked_blocks = 0;
        ++marked_frees::watchers;
    }
    // Called before the result printer's, so a failure added here belongs to the test that ends.
    void OnTestEnd(const testing::TestInfo&) override {
        --marked_frees::watchers;
        const int found = marked_frees::marked_blocks.exchange(0);
        if (found == 0) return;
        ADD_FAILURE() << found << " blocks holding the marker \"" << marked_frees::kMarker
                      << "\" were freed unwiped during this test (break on marked_frees::found_marked_block)";
    }
};

const bool watch_installed = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new EveryTestWatch);
    return true;
}();

}  // namespace
