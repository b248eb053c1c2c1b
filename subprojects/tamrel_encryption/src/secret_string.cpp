/*
 * SecretString keeps a NUL-terminated text in a lazily allocated libsodium guarded buffer. The
 * length is not stored: size() is the strnlen of the buffer up to its capacity, so every operation
 * keeps all bytes past the text zero. Growth copies the text into a larger zero-filled buffer and
 * frees the old one, and a move hands the buffer over and leaves the source empty.
 */
#include "secret_string.hpp"

#include <sodium.h>

#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <utility>

namespace tamrelsafe {

namespace {

void ensure_guarded_heap() {
    static std::once_flag once;
    static int result = -1;
    // sodium_init must run before sodium_malloc. It runs once, and a negative result makes every
    // later growth throw bad_alloc.
    std::call_once(once, [] { result = sodium_init(); });
    if (result < 0) {
        throw std::bad_alloc();
    }
}

std::size_t grown_capacity(std::size_t bytes) {
    // Above half of size_t the doubling could overflow; below it, the loop stops at a capacity
    // under twice the request.
    if (bytes > std::numeric_limits<std::size_t>::max() / 2) {
        throw std::bad_alloc();
    }
    std::size_t capacity = SecretString::kMinimumCapacity;
    // Example: a request of three times kMinimumCapacity gets four times kMinimumCapacity.
    while (capacity < bytes) {
        capacity *= 2;
    }
    return capacity;
}

bool points_into(const char* pointer, const char* buffer, std::size_t capacity) {
    // std::less and std::greater_equal give a total order even for pointers into unrelated
    // buffers, where the built-in comparisons do not.
    return buffer != nullptr && std::greater_equal<const char*>()(pointer, buffer) &&
           std::less<const char*>()(pointer, buffer + capacity);
}

}  // namespace

SecretString::SecretString(std::string_view text) { assign(text); }

SecretString::SecretString(const SecretString& other) { assign(other.view()); }

SecretString::SecretString(SecretString&& other) noexcept
    : buffer_(std::exchange(other.buffer_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}

SecretString& SecretString::operator=(const SecretString& other) {
    if (this != &other) {
        assign(other.view());
    }
    return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
    if (this != &other) {
        clear();
        buffer_ = std::exchange(other.buffer_, nullptr);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

SecretString::~SecretString() { clear(); }

void SecretString::assign(std::string_view text) {
    // A view into this very buffer stays valid across a growth: the text is carried over.
    const bool inside = points_into(text.data(), buffer_, capacity_);
    // The offset is taken before reserve may replace the buffer, and the source is rebuilt from it
    // afterwards.
    const std::size_t offset = inside ? static_cast<std::size_t>(text.data() - buffer_) : 0;
    // One extra byte for the terminating zero.
    reserve(text.size() + 1);
    const char* source = inside ? buffer_ + offset : text.data();
    if (!text.empty()) {
        std::memmove(buffer_, source, text.size());
    }
    // The old tail is zeroed too, which terminates the text and keeps size() right when the new
    // text is shorter.
    sodium_memzero(buffer_ + text.size(), capacity_ - text.size());
}

void SecretString::clear() {
    if (buffer_ != nullptr) {
        sodium_free(buffer_);
    }
    buffer_ = nullptr;
    capacity_ = 0;
}

void SecretString::reserve(std::size_t bytes) {
    if (capacity_ >= bytes) {
        return;
    }
    const std::size_t capacity = grown_capacity(bytes);
    ensure_guarded_heap();
    auto* grown = static_cast<char*>(sodium_malloc(capacity));
    if (grown == nullptr) {
        throw std::bad_alloc();
    }
    // Measured before clear frees the old buffer.
    const std::size_t length = size();
    if (length > 0) {
        std::memcpy(grown, buffer_, length);
    }
    sodium_memzero(grown + length, capacity - length);
    clear();
    buffer_ = grown;
    capacity_ = capacity;
}

std::string_view SecretString::view() const {
    return buffer_ == nullptr ? std::string_view() : std::string_view(buffer_, size());
}

const char* SecretString::c_str() const { return buffer_ == nullptr ? "" : buffer_; }

std::size_t SecretString::size() const { return buffer_ == nullptr ? 0 : strnlen(buffer_, capacity_); }

bool SecretString::empty() const { return buffer_ == nullptr || buffer_[0] == '\0'; }

char* SecretString::data() {
    // Allocates on first use, so callers always get a writable, zero-filled buffer of at least
    // kMinimumCapacity bytes.
    reserve(kMinimumCapacity);
    return buffer_;
}

std::size_t SecretString::capacity() {
    reserve(kMinimumCapacity);
    return capacity_;
}

bool operator==(const SecretString& left, const SecretString& right) {
    const std::string_view left_text = left.view();
    const std::string_view right_text = right.view();
    if (left_text.size() != right_text.size()) {
        return false;
    }
    return left_text.empty() || sodium_memcmp(left_text.data(), right_text.data(), left_text.size()) == 0;
}

}  // namespace tamrelsafe
