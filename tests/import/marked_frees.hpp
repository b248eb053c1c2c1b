// Include in exactly one file of a test program: it replaces the global operator new and
// delete. Every block that program frees while watching is searched for a marker text first,
// so that code that releases an exported value without wiping it is caught. Blocks are zeroed
// when handed out, so only what was written into a block counts, never what an earlier owner
// of that memory left in it.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace marked_frees {

inline constexpr char kMarker[] = "S3cr3t!";
inline bool watching = false;
inline std::atomic<int> marked_blocks = 0;  // blocks may be freed on other threads

[[gnu::noinline]] inline void check_and_free(void* block) {
    if (block == nullptr) return;
    if (watching) {
        const std::size_t size = malloc_usable_size(block);
        if (memmem(block, size, kMarker, sizeof kMarker - 1) != nullptr) ++marked_blocks;
    }
    std::free(block);
}

// Counts the freed blocks that still hold the marker while `action` runs.
template <typename Action>
int marked_blocks_freed_by(Action action) {
    marked_blocks = 0;
    watching = true;
    action();
    watching = false;
    return marked_blocks;
}

}  // namespace marked_frees

void* operator new(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    volatile char* bytes = static_cast<char*>(block);  // the whole usable size, past what was asked for
    for (std::size_t index = 0; index < malloc_usable_size(block); ++index) bytes[index] = 0;
    return block;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void operator delete(void* block) noexcept { marked_frees::check_and_free(block); }
void operator delete(void* block, std::size_t) noexcept { marked_frees::check_and_free(block); }
