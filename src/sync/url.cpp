/*
 * Parses a sync server address into a Url and prints it back. parse takes the scheme and its
 * default port, splits the rest at the first slash into authority and path, and splits the
 * authority into a host (bracketed for IPv6) and an optional port. It checks each part against a
 * narrow ASCII set, strips trailing slashes from the path, and refuses plain http unless the host
 * is loopback. authority and to_string leave out a default port and put back brackets around a
 * host that holds a colon, which is the form parse reads back.
 */
#include "sync/url.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace tamrelsafe {
namespace {

constexpr std::string_view kHttpsPrefix = "https://";
constexpr std::string_view kHttpPrefix = "http://";
constexpr std::string_view kHttpsDefaultPort = "443";
constexpr std::string_view kHttpDefaultPort = "80";
// Bounds the digit count while still allowing leading zeros, such as "0000000000000443".
constexpr std::size_t kMaxPortDigits = 16;
constexpr unsigned long kMaxPort = 65535;

// Character classes of the "C" locale: ASCII letters and digits only.
bool is_ascii_alphanumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Allows no underscore, percent sign or non-ASCII character in a name. A ':' can only get here
// from inside brackets, because an unbracketed colon starts the port.
bool is_host_text(std::string_view host) {
    return std::all_of(host.begin(), host.end(),
                       [](char c) { return is_ascii_alphanumeric(c) || c == '-' || c == '.' || c == ':'; });
}

// No '?', '#' or '%' is allowed, so an address with a query, a fragment or percent-encoding is
// refused.
bool is_path_text(std::string_view path) {
    return std::all_of(path.begin(), path.end(), [](char c) {
        return is_ascii_alphanumeric(c) || std::string_view("/-._~").find(c) != std::string_view::npos;
    });
}

// 1 to 16 decimal digits with a value of 1 to 65535, normalised without leading zeros.
std::optional<std::string> normalised_port(std::string_view text) {
    if (text.empty() || text.size() > kMaxPortDigits) return std::nullopt;
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // The value saturates at 65536, so long digit runs cannot overflow. Example: "99999"
        // climbs 9, 99, 999, 9999, then saturates at 65536 and is refused; "0443" becomes "443";
        // "0" is refused.
        value = std::min(value * 10 + static_cast<unsigned long>(c - '0'), kMaxPort + 1);
    }
    if (value < 1 || value > kMaxPort) return std::nullopt;
    return std::to_string(value);
}

std::optional<Url> fail(std::string& error, std::string_view message) {
    error.assign(message);
    return std::nullopt;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text, std::string& error) {
    Url url;
    std::string_view rest;
    if (text.starts_with(kHttpsPrefix)) {
        url.https = true;
        url.port = kHttpsDefaultPort;
        rest = text.substr(kHttpsPrefix.size());
    } else if (text.starts_with(kHttpPrefix)) {
        url.https = false;
        url.port = kHttpDefaultPort;
        rest = text.substr(kHttpPrefix.size());
    } else {
        return fail(error, kUrlSchemeMessage);
    }

    // With no slash the whole rest is the authority and the path is empty; otherwise the path
    // keeps its leading slash.
    const std::size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

    std::string_view host;
    std::optional<std::string_view> port_text;
    // Example: "[::1]:8080" gives host "::1" and port text "8080". A missing ']' or anything after
    // it other than ':' is an address error.
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return fail(error, kUrlAddressMessage);
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return fail(error, kUrlAddressMessage);
            port_text = after.substr(1);
        }
    } else {
        // Example: "example.org:" gives an empty port text, which normalised_port refuses with the
        // port message.
        const std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    }

    // The port is checked before the host, so "bad host:0" reports the port message and not the
    // address message.
    if (port_text) {
        std::optional<std::string> port = normalised_port(*port_text);
        if (!port) return fail(error, kUrlPortMessage);
        url.port = std::move(*port);
    }
    if (host.empty() || !is_host_text(host) || !is_path_text(path)) return fail(error, kUrlAddressMessage);

    url.host = host;
    // Trailing slashes are removed: "/api//" becomes "/api", and "/" becomes empty because
    // find_last_not_of gives npos and npos + 1 wraps to 0.
    url.path = path.substr(0, path.find_last_not_of('/') + 1);
    if (!url.https && !is_loopback_host(url.host)) return fail(error, kUrlPlainHttpMessage);
    return url;
}

std::string Url::authority() const {
    std::string text;
    // A host holds ':' only when it came from brackets, so brackets are put back exactly for IPv6
    // literals.
    if (host.find(':') != std::string::npos) {
        text += '[';
        text += host;
        text += ']';
    } else {
        text += host;
    }
    if (port != (https ? kHttpsDefaultPort : kHttpDefaultPort)) {
        text += ':';
        text += port;
    }
    return text;
}

std::string Url::to_string() const {
    std::string text(https ? kHttpsPrefix : kHttpPrefix);
    text += authority();
    text += path;
    return text;
}

bool is_loopback_host(std::string_view host) {
    // The name test is exact and case-sensitive.
    if (host == "localhost") return true;
    // inet_pton needs a NUL-terminated string, so the view is copied first.
    const std::string text(host);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        // Any address whose first octet is 127 counts as loopback.
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
    }
    return false;
}

}  // namespace tamrelsafe
