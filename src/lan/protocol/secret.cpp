#include "lan/protocol/secret.hpp"

#include <sodium.h>

#include <utility>

namespace tamrel_lan {
namespace {

void wipe(std::string& bytes) noexcept {
    // Wipe the whole buffer, not just the length: bytes past the end may hold
    // what an earlier truncate() cut off.
    if (bytes.capacity() > 0) {
        sodium_memzero(bytes.data(), bytes.capacity());
    }
    bytes.clear();
}

}  // namespace

Secret::Secret(std::size_t size) : bytes_(size, '\0') {}

Secret::Secret(std::string_view bytes) : bytes_(bytes) {}

Secret::Secret(const Secret& other) : bytes_(other.bytes_) {}

Secret::Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_)) {
    // A short string is copied out of the source's inline buffer, and a long
    // one may leave the source another buffer: wipe whatever the source keeps.
    wipe(other.bytes_);
}

Secret& Secret::operator=(const Secret& other) {
    if (this != &other) {
        wipe(bytes_);
        bytes_.assign(other.bytes_);
    }
    return *this;
}

Secret& Secret::operator=(Secret&& other) noexcept {
    if (this != &other) {
        wipe(bytes_);
        bytes_ = std::move(other.bytes_);
        wipe(other.bytes_);
    }
    return *this;
}

Secret::~Secret() { wipe(bytes_); }

void Secret::clear() noexcept { wipe(bytes_); }

void Secret::truncate(std::size_t size) noexcept {
    if (size >= bytes_.size()) {
        return;
    }
    sodium_memzero(bytes_.data() + size, bytes_.size() - size);
    bytes_.resize(size);
}

bool Secret::equals(std::string_view other) const noexcept {
    return other.size() == bytes_.size() &&
           (bytes_.empty() || sodium_memcmp(bytes_.data(), other.data(), bytes_.size()) == 0);
}

}  // namespace tamrel_lan
