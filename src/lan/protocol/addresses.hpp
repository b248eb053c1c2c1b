// What counts as an address on a local network, the addresses a user types
// when joining by address, this computer's own local addresses, and the text
// forms of addresses and endpoints. Only IPv4 is used; IPv6 is recognised
// only to be classified or refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sockaddr;

namespace tamrelsafe::lan {

// Default TCP port of a device in onboarding mode; a displayed address
// carries no port when it is this one.
inline constexpr std::uint16_t kPairingPort = 47432;

// Whether loopback addresses (127.0.0.0/8, ::1) count as local. Only code
// and tests set it; nothing read from outside turns it on.
enum class Loopback { refused, allowed };

// True for private, link-local and unique-local addresses (loopback only
// when allowed); any other family is false.
[[nodiscard]] bool on_local_network(const sockaddr& address, Loopback loopback);
// The IPv4 rule on a host-order value (first octet most significant).
[[nodiscard]] bool ipv4_on_local_network(std::uint32_t value, Loopback loopback);

// Strict dotted decimal: four parts of 1 to 3 digits, no leading zeros, at most 255.
[[nodiscard]] std::optional<std::uint32_t> parse_ipv4(std::string_view text);
[[nodiscard]] std::string ipv4_text(std::uint32_t value);

// IP text of an IPv4 or IPv6 socket address (no brackets, no zone); empty
// for another family.
[[nodiscard]] std::string address_text(const sockaddr& address);
// IP text, ":" and the port; ":0" for another family.
[[nodiscard]] std::string endpoint_text(const sockaddr& address);

// The outcome of reading an address typed by the user.
enum class MemberAddressResult : int {
    ok = 0,
    blank = 1,
    host_name = 2,
    not_an_address = 3,
    bad_port = 4,
    not_local = 5,
    ipv6 = 6,
};

struct MemberAddress {
    MemberAddressResult result = MemberAddressResult::ok;
    std::string address;     // IPv4 text, only with ok
    std::uint16_t port = 0;  // the typed port, 0 when none was typed
};

[[nodiscard]] MemberAddress parse_member_address(std::string_view typed, Loopback loopback);
// The text shown for a refused address; empty for ok.
[[nodiscard]] std::string_view member_address_message(MemberAddressResult result);

// This computer's local IPv4 addresses as display texts (ordinary first,
// then link-local, then loopback), with ":port" unless the port is the
// pairing port.
[[nodiscard]] std::vector<std::string> local_addresses(std::uint16_t port, Loopback loopback);
[[nodiscard]] std::vector<std::string> format_local_addresses(const std::vector<std::string>& texts,
                                                              std::uint16_t port);

}  // namespace tamrelsafe::lan
