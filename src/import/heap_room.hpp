// Room for a large piece of work at the top of the process's main heap, with huge pages
// advised for it. An import allocates hundreds of thousands of small blocks, and every fresh
// 4 KiB page that malloc hands out costs a page fault when first written: tens of thousands
// of them in a fresh process, and each is slow on a virtual machine. Only malloc settings and
// advice: with another allocator (sanitizer builds) or without huge pages it changes nothing.
#pragma once

#include <cstddef>

namespace tamrel_import {

class HeapRoom {
public:
    // Grows the main heap by about `bytes` (address space only; memory is taken as it is used)
    // and advises huge pages for its free top, which the heap keeps while the object lives.
    // From then on, blocks of up to 32 MiB are served from the heap, as malloc's own adaptive
    // limit would have it once it had seen such a block freed.
    explicit HeapRoom(std::size_t bytes);
    HeapRoom(const HeapRoom&) = delete;
    HeapRoom& operator=(const HeapRoom&) = delete;
    // The heap again gives its free top back beyond malloc's usual pad.
    ~HeapRoom();

private:
    bool active_ = false;
};

// Advises huge pages for about `bytes` (at most 32 MiB) of free memory at the top of the
// calling thread's malloc arena, for a worker thread that allocates many small blocks. Its
// effect lasts while a HeapRoom lives, which keeps malloc from giving that memory back.
void advise_thread_heap(std::size_t bytes);

}  // namespace tamrel_import
