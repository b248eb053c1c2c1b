// The freed-block search: while somebody watches, every block the program frees through
// operator delete is searched for a marker text first, so that code that releases a secret
// without wiping it is caught. Tests put kMarker into the secrets they hand the code under test.
//
// This header is the interface; the search needs the replaced operator new and delete of
// marked_frees_allocator.hpp, included in exactly one file of the test program (the App test
// programs get it, with a watch over every test, from every_test_watch.cpp).
//
// To find where a marked block is freed, run the test under gdb with a breakpoint on
// marked_frees::found_marked_block.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace marked_frees {

inline constexpr char kMarker[] = "S3cr3t";  // letters and digits only: it fits in tokens too
inline std::atomic<int> watchers = 0;       // watches that are open; blocks may be freed on any thread
inline std::atomic<int> marked_blocks = 0;  // marked blocks freed since the innermost watch began

[[gnu::noinline]] inline void found_marked_block() { ++marked_blocks; }

// Searches a block that is about to be freed while somebody watches.
inline void search_freed(void* block) {
    if (block == nullptr || watchers.load(std::memory_order_relaxed) == 0) return;
    if (memmem(block, malloc_usable_size(block), kMarker, sizeof kMarker - 1) != nullptr) found_marked_block();
}

// Counts the freed blocks that still hold the marker while `action` runs. A watch around it (the
// watch over every test) sees the same blocks afterwards.
template <typename Action>
int marked_blocks_freed_by(Action action) {
    const int before = marked_blocks.exchange(0);
    ++watchers;
    action();
    --watchers;
    const int found = marked_blocks.exchange(0);
    marked_blocks += before + found;
    return found;
}

}  // namespace marked_frees
