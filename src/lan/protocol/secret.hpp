// tamrel_lan::Secret: a byte string for keys, subkeys, cluster secrets and
// handshake values. Its bytes are overwritten with zeros whenever they are
// released: on destruction, on assignment, on clear(), and when it is moved
// from (the source is left empty). The bytes never move to a new buffer behind
// the caller's back: there is no append or resize.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tamrel_lan {

class Secret {
public:
    Secret() = default;
    // `size` zero bytes, to be filled through bytes().
    explicit Secret(std::size_t size);
    // A copy of `bytes`.
    explicit Secret(std::string_view bytes);

    Secret(const Secret& other);
    Secret(Secret&& other) noexcept;
    Secret& operator=(const Secret& other);
    Secret& operator=(Secret&& other) noexcept;
    ~Secret();

    [[nodiscard]] std::size_t size() const noexcept { return bytes_.size(); }
    [[nodiscard]] bool empty() const noexcept { return bytes_.empty(); }
    [[nodiscard]] std::string_view view() const noexcept { return bytes_; }
    [[nodiscard]] const unsigned char* bytes() const noexcept {
        return reinterpret_cast<const unsigned char*>(bytes_.data());
    }
    [[nodiscard]] unsigned char* bytes() noexcept { return reinterpret_cast<unsigned char*>(bytes_.data()); }

    // Wipes the bytes and leaves the secret empty.
    void clear() noexcept;
    // Keeps the first `size` bytes and wipes the rest (no reallocation).
    void truncate(std::size_t size) noexcept;

    // Constant-time comparison of contents (lengths are compared openly).
    [[nodiscard]] bool equals(std::string_view other) const noexcept;

private:
    std::string bytes_;
};

}  // namespace tamrel_lan
