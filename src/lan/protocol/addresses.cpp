/*
 * Decides which IPv4 and IPv6 socket addresses count as local, reads the address a user types when
 * joining another device, and lists and formats this computer's own addresses.
 * parse_member_address trims the input and sends bracketed or many-colon text to classify_ipv6 and
 * the rest to classify_host, which in turn uses parse_ipv4, parse_port and ipv4_on_local_network;
 * member_address_message turns the outcome into the text shown. local_addresses gathers interface
 * addresses through on_local_network and address_text, then format_local_addresses reparses,
 * orders, deduplicates and renders them with ipv4_text. No state is kept between calls.
 */
#include "lan/protocol/addresses.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <utility>

namespace tamrelsafe::lan {
namespace {

// Buffer size for address_text; when the text with its terminating zero does not fit, inet_ntop
// fails and the function returns empty.
constexpr std::size_t kAddressTextBytes = 65;
// Longest IPv6 text, without its zone, that classify_ipv6 copies and hands to inet_pton; anything
// longer is not_an_address.
constexpr std::size_t kMaximumIpv6Text = 64;
constexpr std::size_t kMaximumZoneText = 64;

// Characters trimmed from both ends of typed input.
constexpr std::string_view kBlanks = " \t\r\n";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::uint32_t ipv4_value(const in_addr& address) { return ntohl(address.s_addr); }

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value < 1 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Splits off an optional zone after the first '%'. Both halves must be non-empty, and the zone may
// hold only letters, digits, '-', '.' or '_'. inet_pton then judges the address part, so
// "fe80::1%eth0" is ipv6 but "fe80::1%" is not_an_address. It never returns ok.
MemberAddressResult classify_ipv6(std::string_view text) {
    if (auto percent = text.find('%'); percent != std::string_view::npos) {
        std::string_view zone = text.substr(percent + 1);
        text = text.substr(0, percent);
        if (text.empty() || zone.empty() || zone.size() > kMaximumZoneText) return MemberAddressResult::not_an_address;
        bool zone_clean = std::all_of(zone.begin(), zone.end(), [](char c) {
            return is_letter(c) || is_digit(c) || c == '-' || c == '.' || c == '_';
        });
        if (!zone_clean) return MemberAddressResult::not_an_address;
    }
    if (text.size() > kMaximumIpv6Text) return MemberAddressResult::not_an_address;
    // inet_pton needs a zero-terminated string, which a string_view does not guarantee.
    std::string address(text);
    in6_addr parsed{};
    return inet_pton(AF_INET6, address.c_str(), &parsed) == 1 ? MemberAddressResult::ipv6
                                                              : MemberAddressResult::not_an_address;
}

MemberAddress classify_host(std::string_view host, std::optional<std::string_view> port_text, Loopback loopback) {
    MemberAddress result;
    if (auto value = parse_ipv4(host)) {
        if (port_text) {
            auto port = parse_port(*port_text);
            if (!port) {
                result.result = MemberAddressResult::bad_port;
                return result;
            }
            result.port = *port;
        }
        // The port stored above is cleared again so a refused result carries none.
        if (!ipv4_on_local_network(*value, loopback)) {
            result.result = MemberAddressResult::not_local;
            result.port = 0;
            return result;
        }
        result.address = ipv4_text(*value);
        return result;
    }
    if (host.empty()) {
        result.result = MemberAddressResult::not_an_address;
        return result;
    }
    bool name_characters = std::all_of(host.begin(), host.end(),
                                       [](char c) { return is_letter(c) || is_digit(c) || c == '-' || c == '.'; });
    bool has_letter = std::any_of(host.begin(), host.end(), is_letter);
    result.result =
        name_characters && has_letter ? MemberAddressResult::host_name : MemberAddressResult::not_an_address;
    return result;
}

}  // namespace

bool ipv4_on_local_network(std::uint32_t value, Loopback loopback) {
    unsigned first = value >> 24;
    unsigned second = (value >> 16) & 0xFF;
    if (first == 10) return true;
    if (first == 172 && second >= 16 && second <= 31) return true;
    if (first == 192 && second == 168) return true;
    if (first == 169 && second == 254) return true;
    if (first == 127) return loopback == Loopback::allowed;
    return false;
}

// Copies the sockaddr into its family's own struct rather than casting it, so the caller's object
// must be at least that struct's size for the family it names. An IPv4-mapped address
// (::ffff:a.b.c.d) falls back to the IPv4 rule on its last four bytes.
bool on_local_network(const sockaddr& address, Loopback loopback) {
    if (address.sa_family == AF_INET) {
        sockaddr_in ipv4{};
        std::memcpy(&ipv4, &address, sizeof ipv4);
        return ipv4_on_local_network(ipv4_value(ipv4.sin_addr), loopback);
    }
    if (address.sa_family != AF_INET6) return false;
    sockaddr_in6 ipv6{};
    std::memcpy(&ipv6, &address, sizeof ipv6);
    const unsigned char* bytes = ipv6.sin6_addr.s6_addr;
    static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(bytes, kMappedPrefix, sizeof kMappedPrefix) == 0) {
        std::uint32_t value = (std::uint32_t{bytes[12]} << 24) | (std::uint32_t{bytes[13]} << 16) |
                              (std::uint32_t{bytes[14]} << 8) | std::uint32_t{bytes[15]};
        return ipv4_on_local_network(value, loopback);
    }
    // Checks fc00::/7, the unique-local block, where the first byte is 0xFC or 0xFD.
    if ((bytes[0] & 0xFE) == 0xFC) return true;
    // Checks fe80::/10 link-local, where the first byte is 0xFE and the top two bits of the second
    // byte are 10.
    if (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80) return true;
    static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(bytes, kLoopback, sizeof kLoopback) == 0) return loopback == Loopback::allowed;
    return false;
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
    std::uint32_t value = 0;
    for (int part = 0; part < 4; ++part) {
        std::string_view piece;
        if (part < 3) {
            auto dot = text.find('.');
            if (dot == std::string_view::npos) return std::nullopt;
            piece = text.substr(0, dot);
            text.remove_prefix(dot + 1);
        } else {
            piece = text;
        }
        if (piece.empty() || piece.size() > 3) return std::nullopt;
        if (!std::all_of(piece.begin(), piece.end(), is_digit)) return std::nullopt;
        if (piece.size() > 1 && piece[0] == '0') return std::nullopt;
        unsigned octet = 0;
        for (char c : piece) octet = octet * 10 + static_cast<unsigned>(c - '0');
        if (octet > 255) return std::nullopt;
        // Octets are shifted in left to right, so the first ends up in the top byte.
        value = (value << 8) | octet;
    }
    return value;
}

std::string ipv4_text(std::uint32_t value) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (!text.empty()) text += '.';
        text += std::to_string((value >> shift) & 0xFF);
    }
    return text;
}

// Returns empty for any family other than AF_INET or AF_INET6, or when inet_ntop fails. The IPv6
// scope id is not written.
std::string address_text(const sockaddr& address) {
    char buffer[kAddressTextBytes] = {};
    if (address.sa_family == AF_INET) {
        sockaddr_in ipv4{};
        std::memcpy(&ipv4, &address, sizeof ipv4);
        if (inet_ntop(AF_INET, &ipv4.sin_addr, buffer, sizeof buffer) == nullptr) return {};
    } else if (address.sa_family == AF_INET6) {
        sockaddr_in6 ipv6{};
        std::memcpy(&ipv6, &address, sizeof ipv6);
        if (inet_ntop(AF_INET6, &ipv6.sin6_addr, buffer, sizeof buffer) == nullptr) return {};
    } else {
        return {};
    }
    return buffer;
}

// The port is converted to host order from the family's struct. IPv6 text is not bracketed. For
// another family both parts are empty, giving ":0".
std::string endpoint_text(const sockaddr& address) {
    std::uint16_t port = 0;
    if (address.sa_family == AF_INET) {
        sockaddr_in ipv4{};
        std::memcpy(&ipv4, &address, sizeof ipv4);
        port = ntohs(ipv4.sin_port);
    } else if (address.sa_family == AF_INET6) {
        sockaddr_in6 ipv6{};
        std::memcpy(&ipv6, &address, sizeof ipv6);
        port = ntohs(ipv6.sin6_port);
    }
    std::string text = address_text(address);
    text += ':';
    text += std::to_string(port);
    return text;
}

MemberAddress parse_member_address(std::string_view typed, Loopback loopback) {
    auto first = typed.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {MemberAddressResult::blank, {}, 0};
    // find_last_not_of cannot be npos here, because a non-blank was already found.
    std::string_view text = typed.substr(first, typed.find_last_not_of(kBlanks) - first + 1);

    if (text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos) return {MemberAddressResult::not_an_address, {}, 0};
        std::string_view after = text.substr(close + 1);
        std::string_view inside = text.substr(1, close - 1);
        // After ']' the rest must be empty or start with ':'. Any port there is not read, since an
        // IPv6 outcome is never ok.
        if ((!after.empty() && after.front() != ':') || inside.empty()) {
            return {MemberAddressResult::not_an_address, {}, 0};
        }
        return {classify_ipv6(inside), {}, 0};
    }
    auto colons = std::count(text.begin(), text.end(), ':');
    if (colons >= 2) return {classify_ipv6(text), {}, 0};
    if (colons == 1) {
        auto colon = text.find(':');
        return classify_host(text.substr(0, colon), text.substr(colon + 1), loopback);
    }
    return classify_host(text, std::nullopt, loopback);
}

std::string_view member_address_message(MemberAddressResult result) {
    switch (result) {
        case MemberAddressResult::ok:
            return {};
        case MemberAddressResult::blank:
            return "Enter the address the other device shows.";
        case MemberAddressResult::host_name:
            return "Enter the address in numbers, as the other device shows it, e.g. 192.168.1.20. Names are not "
                   "looked up.";
        case MemberAddressResult::not_an_address:
            return "That is not an address. Enter the numbers the other device shows, e.g. 192.168.1.20.";
        case MemberAddressResult::bad_port:
            return "The port after the colon must be a number from 1 to 65535.";
        case MemberAddressResult::not_local:
            return "That address is not on a local network. TamrelSafe only joins devices at addresses that start with "
                   "10., 172.16. to 172.31., 192.168. or 169.254.";
        case MemberAddressResult::ipv6:
            return "TamrelSafe does not join devices over IPv6 yet. Enter the IPv4 address the other device shows, "
                   "e.g. "
                   "192.168.1.20.";
    }
    // Covers values outside the enumerators, such as an int cast into the enum.
    return {};
}

std::vector<std::string> local_addresses(std::uint16_t port, Loopback loopback) {
    std::vector<std::string> texts;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
            if (item->ifa_addr == nullptr || item->ifa_addr->sa_family != AF_INET) continue;
            if (!on_local_network(*item->ifa_addr, loopback)) continue;
            texts.push_back(address_text(*item->ifa_addr));
        }
        // Freed only when getifaddrs succeeded.
        freeifaddrs(list);
    }
    if (loopback == Loopback::allowed) texts.emplace_back("127.0.0.1");
    return format_local_addresses(texts, port);
}

std::vector<std::string> format_local_addresses(const std::vector<std::string>& texts, std::uint16_t port) {
    std::vector<std::pair<int, std::uint32_t>> ranked;
    ranked.reserve(texts.size());
    for (const auto& text : texts) {
        auto value = parse_ipv4(text);
        if (!value) continue;
        // (169 << 8) | 254 is 0xA9FE, compared with the top 16 bits of the value.
        int rank = (*value >> 24) == 127 ? 2 : (*value >> 16) == ((169u << 8) | 254u) ? 1 : 0;
        ranked.emplace_back(rank, *value);
    }
    std::sort(ranked.begin(), ranked.end());
    ranked.erase(std::unique(ranked.begin(), ranked.end()), ranked.end());
    std::vector<std::string> shown;
    shown.reserve(ranked.size());
    for (const auto& [rank, value] : ranked) {
        std::string text = ipv4_text(value);
        if (port != kPairingPort) {
            text += ':';
            text += std::to_string(port);
        }
        shown.push_back(std::move(text));
    }
    return shown;
}

}  // namespace tamrelsafe::lan
