#include "wiped_string.hpp"

#include <sodium.h>

namespace tamrelsafe {

namespace {

// The capacity of the string's inline buffer: contents up to it are never on the heap.
std::size_t inline_capacity() { return std::string().capacity(); }

// The destination is empty. Inline contents are copied (the source's inline buffer is then
// zeroed); heap contents change owner.
void take_content(std::string& destination, std::string& source) {
    if (source.capacity() <= inline_capacity()) {
        destination.assign(source);
    } else {
        destination = std::move(source);
    }
    wipe(source);
}

}  // namespace

void detail::zero_memory(void* data, std::size_t bytes) noexcept {
    if (bytes > 0) {
        sodium_memzero(data, bytes);
    }
}

void wipe(std::string& text) noexcept {
    text.resize(text.capacity());  // never reallocates: covers the bytes past the old length too
    sodium_memzero(text.data(), text.size());
    text.clear();
}

std::string& WipedString::copy_assign(std::string& destination, const std::string& source) {
    if (&destination != &source) {
        wipe(destination);
        destination = source;
    }
    return destination;
}

std::string& WipedString::move_assign(std::string& destination, std::string& source) {
    if (&destination != &source) {
        wipe(destination);
        take_content(destination, source);
    }
    return destination;
}

std::string WipedString::move_construct(std::string& source) {
    std::string destination;
    take_content(destination, source);
    return destination;
}

}  // namespace tamrelsafe
