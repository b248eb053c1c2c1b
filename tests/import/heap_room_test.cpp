// The heap room of an import: it grows the main heap while it lives and leaves malloc giving
// memory back as usual afterwards.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "import/heap_room.hpp"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kGlibcMalloc = false;  // the sanitizers bring their own allocator
#else
constexpr bool kGlibcMalloc = true;
#endif

constexpr std::size_t kRoom = std::size_t{200} << 20;

TEST(HeapRoom, HoldsRoomWhileItLivesAndGivesItBackAfter) {
    if (!kGlibcMalloc) GTEST_SKIP() << "another allocator";
    {
        const tamrel_import::HeapRoom room(kRoom);
        EXPECT_GE(mallinfo2().keepcost, kRoom);
        // Small blocks are served from the room: the heap does not grow for them.
        const void* const end = ::sbrk(0);
        std::vector<void*> blocks;
        for (int index = 0; index < 20'000; ++index) {
            blocks.push_back(std::malloc(1000));  // written to: the allocations are kept
            std::memset(blocks.back(), 1, 1000);
        }
        EXPECT_EQ(::sbrk(0), end);
        for (void* block : blocks) std::free(block);
    }
    // Once a freed block joins the top, the heap shrinks back: the room does not stay with the
    // process. (The block is larger than what the small blocks left free, so it comes from the top.)
    void* volatile block = std::malloc(std::size_t{30} << 20);  // volatile: the pair is not left out
    std::free(block);
    EXPECT_LT(mallinfo2().keepcost, std::size_t{64} << 20);
}

}  // namespace
