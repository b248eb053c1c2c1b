#include "import/heap_room.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAMREL_SANITIZED_BUILD
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define TAMREL_SANITIZED_BUILD
#endif
#endif

namespace tamrel_import {

#if defined(__GLIBC__) && !defined(TAMREL_SANITIZED_BUILD)
namespace {

constexpr std::uintptr_t kHugePageBytes = std::uintptr_t{2} << 20;
constexpr int kUsualTopPad = 128 << 10;  // malloc's own default
// The largest block malloc may serve from the heap, and the free top it then keeps: where its
// own adaptive limits end up once it has seen such a block freed.
constexpr int kLargestHeapBlock = 32 << 20;
constexpr std::size_t kMostRoom = std::size_t{1} << 30;
constexpr std::size_t kProbeBytes = std::size_t{24} << 20;  // below kLargestHeapBlock

void advise_whole_huge_pages(std::uintptr_t start, std::uintptr_t end) {
    const std::uintptr_t first = (start + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    const std::uintptr_t last = end / kHugePageBytes * kHugePageBytes;
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);  // only advice
}

}  // namespace

HeapRoom::HeapRoom(std::size_t bytes) {
    static std::once_flag limits;
    std::call_once(limits, [] {
        (void)::mallopt(M_MMAP_THRESHOLD, kLargestHeapBlock);
        (void)::mallopt(M_TRIM_THRESHOLD, 2 * kLargestHeapBlock);
    });
    const std::size_t room = std::clamp<std::size_t>(bytes, kHugePageBytes, kMostRoom);
    (void)::mallopt(M_TOP_PAD, static_cast<int>(room));
    active_ = true;
    // Blocks that take the free top (below the size malloc maps on its own) until one makes
    // malloc grow the heap, by the pad as well. A free block elsewhere may serve one of them
    // instead: then the next asks again. Freed last first, each joins the top again, which then
    // reaches from where it began to the heap's new end. The size of the free top is asked once:
    // malloc walks all its free blocks to tell it.
    const auto end_before = reinterpret_cast<std::uintptr_t>(::sbrk(0));
    const std::size_t top_before = mallinfo2().keepcost;
    const std::uintptr_t start = end_before - std::min<std::uintptr_t>(top_before, end_before);
    if (top_before < room) {
        std::array<void*, 8> probes{};
        std::size_t top = top_before;
        for (void*& probe : probes) {
            const std::size_t size = std::min(top + 64, kProbeBytes);
            probe = std::malloc(size);
            if (probe == nullptr) break;  // no memory for the room: work as usual
            if (reinterpret_cast<std::uintptr_t>(::sbrk(0)) != end_before) break;
            if (size == kProbeBytes) top -= size;  // else a free block served it: ask again
        }
        for (auto probe = probes.rbegin(); probe != probes.rend(); ++probe) std::free(*probe);
    }
    const auto end = reinterpret_cast<std::uintptr_t>(::sbrk(0));
    advise_whole_huge_pages(start, end);  // the top, from where it began
}

HeapRoom::~HeapRoom() {
    if (active_) (void)::mallopt(M_TOP_PAD, kUsualTopPad);
}

void advise_thread_heap(std::size_t bytes) {
    // A block taken from the arena's top, advised and freed: it joins the top again, and the
    // worker's blocks are then taken from it.
    const std::size_t size = std::min(bytes, kProbeBytes);
    void* const block = std::malloc(size);
    if (block == nullptr) return;
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    advise_whole_huge_pages(start, start + size);
    std::free(block);
}

#else

HeapRoom::HeapRoom(std::size_t) {}
HeapRoom::~HeapRoom() = default;
void advise_thread_heap(std::size_t) {}

#endif

}  // namespace tamrel_import
