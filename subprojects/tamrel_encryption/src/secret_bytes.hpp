// SecretBytes: a byte string for keys, subkeys, shared secrets and other key material. Its
// bytes are wiped (the whole buffer) whenever they are released: on destruction, on assignment,
// on clear(), and when it is moved from (the source is left empty). The bytes never move to a
// new buffer behind the caller's back: there is no append or resize.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tamrelsafe {

class SecretBytes {
public:
    SecretBytes() = default;
    // `size` zero bytes, to be filled through bytes().
    explicit SecretBytes(std::size_t size);
    // A copy of `bytes`.
    explicit SecretBytes(std::string_view bytes);

    SecretBytes(const SecretBytes& other);
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(const SecretBytes& other);
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes();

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

// The wipe overload of SecretBytes (see wiped_string.hpp): clear().
inline void wipe(SecretBytes& secret) noexcept { secret.clear(); }

}  // namespace tamrelsafe
