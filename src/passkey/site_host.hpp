// The canonical host of a website address: what the program stores as an entry's
// domain, the site of an autofill use and the relying party of a passkey.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tamrel_autofill {

inline constexpr std::size_t kMaximumHostBytes = 253;
inline constexpr std::size_t kMaximumLabelBytes = 63;

// Reduces a typed or exported address to its bare host: ASCII letters lowered, spaces
// and tabs trimmed, scheme, user information, port, path, query, fragment and trailing
// dots removed. None when no host of valid labels remains (1 to 63 bytes of a-z, 0-9,
// '-' or bytes from 0x80 up, no hyphen at either end; 253 bytes at most in all).
// A text is in canonical form exactly when this returns it unchanged. Pure; any thread.
[[nodiscard]] std::optional<std::string> site_host(std::string_view text);

// Whether site_host gives the text back unchanged, found without building the host: a text of
// valid labels only (which leaves nothing for the steps above to remove or lower).
[[nodiscard]] bool is_canonical_host(std::string_view text);

}  // namespace tamrel_autofill
