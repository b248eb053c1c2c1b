// The address of a sync server: parsing the typed or stored text, and printing it back in
// its one canonical form (what the account stores and the screens show and compare).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tamrelsafe {

struct Url {
    bool https = true;
    std::string host;  // as typed; an IPv6 literal without its brackets; never empty
    std::string port;  // decimal "1" to "65535" without leading zeros; "443" or "80" by default
    std::string path;  // empty, or begins with "/" and never ends with "/"

    // Checks the address text. On failure the result is empty and `error` is assigned one of
    // the messages below; on success `error` is left as it was.
    // Plain http is accepted only for this computer (is_loopback_host): a password or token
    // never travels in clear to another host.
    [[nodiscard]] static std::optional<Url> parse(std::string_view text, std::string& error);

    // "https://" or "http://", the host (in brackets when it holds a ":"), ":" and the port
    // unless it is the scheme's default, then the path. Parsing it gives the same Url.
    [[nodiscard]] std::string to_string() const;

    // The host (in brackets when it holds a ":"), then ":" and the port unless it is the
    // scheme's default: what follows "Host: " in a request.
    [[nodiscard]] std::string authority() const;

    bool operator==(const Url&) const = default;
};

// True for "localhost" exactly, an IPv4 literal 127.x.x.x and the IPv6 literal ::1.
// A name that merely resolves to a loopback address is not loopback.
[[nodiscard]] bool is_loopback_host(std::string_view host);

inline constexpr std::string_view kUrlSchemeMessage = "The server address must start with https://.";
inline constexpr std::string_view kUrlPortMessage = "Invalid server port.";
inline constexpr std::string_view kUrlAddressMessage = "Invalid server address.";
inline constexpr std::string_view kUrlPlainHttpMessage = "Plain http is only allowed for this computer, use https://.";

}  // namespace tamrelsafe
