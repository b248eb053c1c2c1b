// Wiped strings: ordinary byte strings (std::string) that hold keys, decrypted plaintext,
// database JSON texts and decoded secrets, and are overwritten with zeros before their memory
// is reused or released.
//
// WipedString groups the operations on such strings; ScopedWipe wipes them on every way out
// of a scope, exceptions included. A wipe zeroes the whole capacity, not only the text, so
// nothing left over from an earlier, longer content survives either.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

namespace tamrelsafe {

struct WipedString {
    // Zero, empty and release the heap buffer (a short text lives inline: nothing to release).
    static void destroy(std::string& text);
    // Zero and empty; the buffer is kept for reuse.
    static void clear(std::string& text);
    // Wipe the destination, then copy the source in (reusing the buffer when large enough).
    static std::string& copy_assign(std::string& destination, const std::string& source);
    // Wipe the destination, take the source's content; the source ends empty and holds no byte
    // of the moved text (a heap buffer changes owner, an inline text is copied and wiped).
    static std::string& move_assign(std::string& destination, std::string& source);
    static std::string move_construct(std::string& source);
};

// Plain construction of a byte string from [begin, end); the caller wipes the result.
template <typename Iterator>
[[nodiscard]] std::string string_from_range(Iterator begin, Iterator end) {
    return std::string(begin, end);
}

// Destroys (wipes and releases) the strings it watches when the scope ends.
class ScopedWipe {
public:
    explicit ScopedWipe(std::string& text) : first_(&text) {}
    ScopedWipe(std::string& first, std::string& second) : first_(&first), second_(&second) {}
    ~ScopedWipe() {
        WipedString::destroy(*first_);
        if (second_ != nullptr) {
            WipedString::destroy(*second_);
        }
    }
    ScopedWipe(const ScopedWipe&) = delete;
    ScopedWipe& operator=(const ScopedWipe&) = delete;

private:
    std::string* first_;
    std::string* second_ = nullptr;
};

}  // namespace tamrelsafe
