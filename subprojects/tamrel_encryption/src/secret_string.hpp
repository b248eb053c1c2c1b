// SecretString: secret text (passphrases, tokens, entry fields being edited or shown) kept in
// libsodium's guarded heap, wiped when released.
//
// The text runs from the start of the buffer to the first NUL; every byte after it up to the
// capacity is kept zero. Capacities are 0 (no buffer) or 64 times a power of two; a string
// grows but never shrinks while it lives. Copies are deep, a move hands the buffer over and
// leaves the source empty. Comparison takes time that depends only on the length.
// Not shared between threads without the caller's own lock.
#pragma once

#include <cstddef>
#include <string_view>

namespace tamrelsafe {

class SecretString {
public:
    static constexpr std::size_t kMinimumCapacity = 64;

    SecretString() = default;
    explicit SecretString(std::string_view text);  // throws std::bad_alloc
    SecretString(const SecretString& other);
    SecretString(SecretString&& other) noexcept;
    SecretString& operator=(const SecretString& other);
    SecretString& operator=(SecretString&& other) noexcept;
    ~SecretString();

    // Replaces the text; the buffer is reused when large enough. Throws std::bad_alloc and then
    // leaves the string as it was.
    void assign(std::string_view text);
    // Releases the buffer (wiped); the string is empty and has no buffer.
    void clear();
    // Makes the capacity at least `bytes`: the smallest of 64, 128, 256, ... that holds them.
    void reserve(std::size_t bytes);

    [[nodiscard]] std::string_view view() const;
    [[nodiscard]] const char* c_str() const;  // "" without a buffer
    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] bool empty() const;

    // The writable buffer and its size, for a text field that edits the string in place; both
    // first give an empty string a zeroed buffer of 64 bytes.
    [[nodiscard]] char* data();
    [[nodiscard]] std::size_t capacity();

    friend bool operator==(const SecretString& left, const SecretString& right);

private:
    char* buffer_ = nullptr;
    std::size_t capacity_ = 0;
};

}  // namespace tamrelsafe
