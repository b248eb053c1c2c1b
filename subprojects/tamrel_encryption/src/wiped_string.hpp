// Wiping: the one way secrets are overwritten with zeros before their memory is reused or
// released, and the one scope guard that does it on every way out of a scope.
//
// `wipe` is an overload set: each type that holds secrets has its overload beside it (strings,
// byte arrays and vectors here; DataEntry, LogLine and Database in database.hpp; Json in
// json.hpp; SecretBytes in secret_bytes.hpp). A wipe zeroes whole buffers, the capacity past the
// text included, so nothing left over from an earlier, longer content survives either, and
// leaves the value empty.
//
// Wiped<T> is a plain value that wipes itself when it goes out of scope.
//
// WipedString groups the assignments of plain strings that hold keys and plaintexts: they wipe
// what they overwrite and what they move from.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

namespace tamrelsafe {

namespace detail {
void zero_memory(void* data, std::size_t bytes) noexcept;
}  // namespace detail

// Zero the whole buffer and empty the string; the buffer is kept for reuse.
void wipe(std::string& text) noexcept;

template <typename Byte, std::size_t kCount>
requires std::is_trivially_copyable_v<Byte>
void wipe(std::array<Byte, kCount>& bytes) noexcept { detail::zero_memory(bytes.data(), sizeof bytes); }

// Plain values: the whole capacity is zeroed. Other elements: each one is wiped. Then emptied.
template <typename Element>
void wipe(std::vector<Element>& elements) noexcept {
    if constexpr (std::is_trivially_copyable_v<Element>) {
        detail::zero_memory(elements.data(), elements.capacity() * sizeof(Element));
    } else {
        for (Element& element : elements) {
            wipe(element);
        }
    }
    elements.clear();
}

struct WipedString {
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

// A plain value (a byte block, a hash state) that is wiped when it goes out of scope.
template <typename Value>
requires std::is_trivially_copyable_v<Value>
struct Wiped {
    Value value{};
    Wiped() = default;
    ~Wiped() { detail::zero_memory(&value, sizeof value); }
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
};

// Wipes the values it watches when the scope ends, on every way out, exceptions included: any
// values that have a `wipe` overload.
template <typename... Values>
class ScopedWipe {
public:
    explicit ScopedWipe(Values&... values) noexcept : values_(values...) {}
    ~ScopedWipe() {
        std::apply([](auto&... value) { (wipe(value), ...); }, values_);
    }
    ScopedWipe(const ScopedWipe&) = delete;
    ScopedWipe& operator=(const ScopedWipe&) = delete;

private:
    std::tuple<Values&...> values_;
};

}  // namespace tamrelsafe
