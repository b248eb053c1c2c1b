// Include in exactly one file of a test program: it replaces the global operator new and
// delete with ones that feed the freed-block search of marked_frees.hpp. Blocks are zeroed
// when handed out, so only what was written into a block counts, never what an earlier owner
// of that memory left in it.
#pragma once

#include <malloc.h>

#include <cstdlib>
#include <new>

#include "marked_frees.hpp"

namespace marked_frees {
// Not inlined: the compiler would otherwise see free() of what operator new returned.
[[gnu::noinline]] inline void search_and_free(void* block) {
    search_freed(block);
    std::free(block);
}
}  // namespace marked_frees

void* operator new(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    volatile char* bytes = static_cast<char*>(block);  // the whole usable size, past what was asked for
    const std::size_t usable = malloc_usable_size(block);
    for (std::size_t index = 0; index < usable; ++index) bytes[index] = 0;
    return block;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void operator delete(void* block) noexcept { marked_frees::search_and_free(block); }
void operator delete(void* block, std::size_t) noexcept { marked_frees::search_and_free(block); }
