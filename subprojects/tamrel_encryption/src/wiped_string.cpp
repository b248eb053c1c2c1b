#include "wiped_string.hpp"

#include <sodium.h>

namespace tamrelsafe {

namespace {

// The capacity of the string's inline buffer: contents up to it are never on the heap.
std::size_t inline_capacity() { return std::string().capacity(); }

// Zeroes every byte the string owns, then empties it.
void zero_and_empty(std::string& text) {
    text.resize(text.capacity());
    sodium_memzero(text.data(), text.size());
    text.clear();
}

// The destination is empty. Inline contents are copied (the source's inline buffer is then
// zeroed); heap contents change owner.
void take_content(std::string& destination, std::string& source) {
    if (source.capacity() <= inline_capacity()) {
        destination.assign(source);
    } else {
        destination = std::move(source);
    }
    zero_and_empty(source);
}

}  // namespace

void WipedString::destroy(std::string& text) {
    zero_and_empty(text);
    std::string().swap(text);
}

void WipedString::clear(std::string& text) { zero_and_empty(text); }

std::string& WipedString::copy_assign(std::string& destination, const std::string& source) {
    if (&destination != &source) {
        zero_and_empty(destination);
        destination = source;
    }
    return destination;
}

std::string& WipedString::move_assign(std::string& destination, std::string& source) {
    if (&destination != &source) {
        zero_and_empty(destination);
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
