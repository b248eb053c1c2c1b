#include "secret_bytes.hpp"

#include "wiped_string.hpp"

#include <sodium.h>

#include <utility>

namespace tamrelsafe {

SecretBytes::SecretBytes(std::size_t size) : bytes_(size, '\0') {}

SecretBytes::SecretBytes(std::string_view bytes) : bytes_(bytes) {}

SecretBytes::SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
    // A short string is copied out of the source's inline buffer, and a long
    // one may leave the source another buffer: wipe whatever the source keeps.
    wipe(other.bytes_);
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
    if (this != &other) {
        wipe(bytes_);
        bytes_.assign(other.bytes_);
    }
    return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        wipe(bytes_);
        bytes_ = std::move(other.bytes_);
        wipe(other.bytes_);
    }
    return *this;
}

SecretBytes::~SecretBytes() { wipe(bytes_); }

void SecretBytes::clear() noexcept { wipe(bytes_); }

void SecretBytes::truncate(std::size_t size) noexcept {
    if (size >= bytes_.size()) {
        return;
    }
    sodium_memzero(bytes_.data() + size, bytes_.size() - size);
    bytes_.resize(size);
}

bool SecretBytes::equals(std::string_view other) const noexcept {
    return other.size() == bytes_.size() &&
           (bytes_.empty() || sodium_memcmp(bytes_.data(), other.data(), bytes_.size()) == 0);
}

}  // namespace tamrelsafe
