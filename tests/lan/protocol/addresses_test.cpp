/*
 * Checks the LAN address helpers: deciding whether a socket address or a raw IPv4 value is on the
 * local network, strict dotted-decimal parsing and printing, sorting typed member addresses into
 * result codes, ranking local address lists, and the text forms of socket endpoints.
 * socket_address builds a sockaddr_storage from literal text, and as_sockaddr hands it to the
 * functions as the generic sockaddr they take. Each table-driven test streams the offending input
 * into its failure message, so a failing row names itself.
 */
#include "lan/protocol/addresses.hpp"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace tamrelsafe::lan {
namespace {

// The port defaults to zero and is stored in network byte order by htons. If inet_pton rejects the
// text, only a non-fatal expectation fails, and the zero-filled storage is still returned with its
// family set.
sockaddr_storage socket_address(const char* text, std::uint16_t port = 0) {
    sockaddr_storage storage{};
    if (std::strchr(text, ':') != nullptr) {
        auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&storage);
        ipv6->sin6_family = AF_INET6;
        ipv6->sin6_port = htons(port);
        EXPECT_EQ(inet_pton(AF_INET6, text, &ipv6->sin6_addr), 1) << text;
    } else {
        auto* ipv4 = reinterpret_cast<sockaddr_in*>(&storage);
        ipv4->sin_family = AF_INET;
        ipv4->sin_port = htons(port);
        EXPECT_EQ(inet_pton(AF_INET, text, &ipv4->sin_addr), 1) << text;
    }
    return storage;
}

// sockaddr_storage is sized and aligned to hold any socket address type, so viewing it as sockaddr
// is the usual socket API pattern. The returned reference aliases the caller's storage, which must
// outlive its use.
const sockaddr& as_sockaddr(const sockaddr_storage& storage) { return reinterpret_cast<const sockaddr&>(storage); }

TEST(LocalNetwork, ClassifiesAddresses) {
    // The two columns give the expected answer under Loopback::refused and under
    // Loopback::allowed. Only loopback rows differ between them: 127.x, ::1 and the mapped
    // ::ffff:127.0.0.1. The edge rows 172.15 and 172.32 sit just outside 172.16–172.31, and
    // 192.169 and 169.255 sit just outside their ranges. 100.64, fec0:: and 2001:db8:: are
    // expected to be refused.
    struct Case {
        const char* address;
        bool local_without_loopback;
        bool local_with_loopback;
    } cases[] = {
        {"10.0.0.1", true, true},
        {"172.16.0.1", true, true},
        {"172.31.255.255", true, true},
        {"192.168.0.1", true, true},
        {"169.254.1.1", true, true},
        {"172.15.0.1", false, false},
        {"172.32.0.1", false, false},
        {"192.169.0.1", false, false},
        {"169.255.0.1", false, false},
        {"8.8.8.8", false, false},
        {"100.64.0.1", false, false},
        {"0.0.0.0", false, false},
        {"255.255.255.255", false, false},
        {"224.0.0.1", false, false},
        {"127.0.0.1", false, true},
        {"127.9.9.9", false, true},
        {"::1", false, true},
        {"fd12::1", true, true},
        {"fc00::1", true, true},
        {"fe80::1", true, true},
        {"fec0::1", false, false},
        {"2001:db8::1", false, false},
        {"::ffff:192.168.1.2", true, true},
        {"::ffff:8.8.8.8", false, false},
        {"::ffff:127.0.0.1", false, true},
    };
    for (const auto& test : cases) {
        auto address = socket_address(test.address);
        EXPECT_EQ(on_local_network(as_sockaddr(address), Loopback::refused), test.local_without_loopback)
            << test.address;
        EXPECT_EQ(on_local_network(as_sockaddr(address), Loopback::allowed), test.local_with_loopback) << test.address;
    }
    // An AF_UNIX address carries no IP at all, so it must come out false even when loopback is
    // allowed.
    sockaddr other{};
    other.sa_family = AF_UNIX;
    EXPECT_FALSE(on_local_network(other, Loopback::allowed));
}

TEST(LocalNetwork, ParsesStrictDottedDecimal) {
    EXPECT_EQ(parse_ipv4("192.168.1.20"), std::optional<std::uint32_t>(0xC0A80114));
    EXPECT_EQ(parse_ipv4("0.0.0.0"), std::optional<std::uint32_t>(0));
    EXPECT_EQ(parse_ipv4("255.255.255.255"), std::optional<std::uint32_t>(0xFFFFFFFF));
    for (const char* bad : {"192.168.001.20", "192.168.1", "192.168.1.20.5", "1.2.3.256", "", "1..2.3", "+1.2.3.4",
                            " 1.2.3.4", "0x1.2.3.4", "1.2.3.4 ", "1.2.3.", "1234.1.1.1"}) {
        EXPECT_FALSE(parse_ipv4(bad)) << bad;
    }
    // ipv4_text is the inverse of parse_ipv4 and prints no leading zeros.
    EXPECT_EQ(ipv4_text(0xC0A80114), "192.168.1.20");
    EXPECT_EQ(ipv4_text(0), "0.0.0.0");
}

TEST(LocalNetwork, TypedAddresses) {
    struct Case {
        const char* typed;
        MemberAddressResult result;
        const char* address;
        std::uint16_t port;
    } cases[] = {
        {" 192.168.1.20 ", MemberAddressResult::ok, "192.168.1.20", 0},
        {"\t192.168.1.20\r\n", MemberAddressResult::ok, "192.168.1.20", 0},
        {"192.168.1.20:47432", MemberAddressResult::ok, "192.168.1.20", 47432},
        {"192.168.1.20:00080", MemberAddressResult::ok, "192.168.1.20", 80},
        {"192.168.1.20:0", MemberAddressResult::bad_port, "", 0},
        {"192.168.1.20:65536", MemberAddressResult::bad_port, "", 0},
        {"192.168.1.20:123456", MemberAddressResult::bad_port, "", 0},
        {"192.168.1.20:", MemberAddressResult::bad_port, "", 0},
        {"192.168.1.20:abc", MemberAddressResult::bad_port, "", 0},
        {"8.8.8.8:0", MemberAddressResult::bad_port, "", 0},
        {"8.8.8.8:80", MemberAddressResult::not_local, "", 0},
        {"127.0.0.1", MemberAddressResult::not_local, "", 0},
        {"192.168.001.20", MemberAddressResult::not_an_address, "", 0},
        {"192.168.1", MemberAddressResult::not_an_address, "", 0},
        {"192.168.1.20.5", MemberAddressResult::not_an_address, "", 0},
        {"1.2.3.256", MemberAddressResult::not_an_address, "", 0},
        {":80", MemberAddressResult::not_an_address, "", 0},
        {"nas.local", MemberAddressResult::host_name, "", 0},
        {"my-pc", MemberAddressResult::host_name, "", 0},
        {"nas:80", MemberAddressResult::host_name, "", 0},
        {"1-2", MemberAddressResult::not_an_address, "", 0},
        {"nas_1", MemberAddressResult::not_an_address, "", 0},
        {"", MemberAddressResult::blank, "", 0},
        {"   \t ", MemberAddressResult::blank, "", 0},
        {"fe80::1%eth0", MemberAddressResult::ipv6, "", 0},
        {"[::1]:47432", MemberAddressResult::ipv6, "", 0},
        {"2001:db8::1", MemberAddressResult::ipv6, "", 0},
        {"[192.168.1.20]", MemberAddressResult::not_an_address, "", 0},
        {"[]", MemberAddressResult::not_an_address, "", 0},
        {"[::1", MemberAddressResult::not_an_address, "", 0},
        {"[::1]x", MemberAddressResult::not_an_address, "", 0},
        {"fe80::1%", MemberAddressResult::not_an_address, "", 0},
        {"fe80::1%a/b", MemberAddressResult::not_an_address, "", 0},
        {"%eth0", MemberAddressResult::not_an_address, "", 0},
        {"1:2:3", MemberAddressResult::not_an_address, "", 0},
    };
    for (const auto& test : cases) {
        auto parsed = parse_member_address(test.typed, Loopback::refused);
        EXPECT_EQ(parsed.result, test.result) << '"' << test.typed << '"';
        EXPECT_EQ(parsed.address, test.address) << '"' << test.typed << '"';
        EXPECT_EQ(parsed.port, test.port) << '"' << test.typed << '"';
    }
    // The same loopback text that was not_local under Loopback::refused is accepted with its port
    // once loopback is allowed.
    auto loopback = parse_member_address("127.0.0.1:5000", Loopback::allowed);
    EXPECT_EQ(loopback.result, MemberAddressResult::ok);
    EXPECT_EQ(loopback.port, 5000);
    // ok carries no message, so callers can show the message only when it is non-empty.
    EXPECT_TRUE(member_address_message(MemberAddressResult::ok).empty());
    EXPECT_EQ(member_address_message(MemberAddressResult::bad_port),
              "The port after the colon must be a number from 1 to 65535.");
}

TEST(LocalNetwork, FormatsLocalAddressesByRank) {
    std::vector<std::string> texts = {"192.168.1.5", "169.254.3.3", "10.0.0.2",      "192.168.1.5",
                                      "127.0.0.1",   "fe80::1",     "not an address"};
    EXPECT_EQ(format_local_addresses(texts, kPairingPort),
              (std::vector<std::string>{"10.0.0.2", "192.168.1.5", "169.254.3.3", "127.0.0.1"}));
    EXPECT_EQ(format_local_addresses(texts, 50000), (std::vector<std::string>{"10.0.0.2:50000", "192.168.1.5:50000",
                                                                              "169.254.3.3:50000", "127.0.0.1:50000"}));
}

TEST(LocalNetwork, OwnAddressesEndWithLoopbackWhenAllowed) {
    auto shown = local_addresses(kPairingPort, Loopback::allowed);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), "127.0.0.1");
    // With loopback refused, the list may be empty on a host with no LAN interface, in which case
    // the loop checks nothing. Otherwise every entry must parse strictly and pass the
    // refused-loopback check.
    for (const auto& text : local_addresses(kPairingPort, Loopback::refused)) {
        auto value = parse_ipv4(text);
        ASSERT_TRUE(value) << text;
        EXPECT_TRUE(ipv4_on_local_network(*value, Loopback::refused)) << text;
    }
}

TEST(LocalNetwork, TextForms) {
    // IPv6 endpoints are expected with no brackets, so the port follows the last colon directly.
    EXPECT_EQ(endpoint_text(as_sockaddr(socket_address("fe80::1", 50000))), "fe80::1:50000");
    EXPECT_EQ(endpoint_text(as_sockaddr(socket_address("192.168.1.20", 47432))), "192.168.1.20:47432");
    // A mapped address keeps its IPv6 text and is not reduced to plain IPv4.
    EXPECT_EQ(address_text(as_sockaddr(socket_address("::ffff:10.1.2.3"))), "::ffff:10.1.2.3");
    sockaddr other{};
    other.sa_family = AF_UNIX;
    // An unknown family gives an empty address, and the endpoint form still appends ":" and the
    // zero port.
    EXPECT_EQ(address_text(other), "");
    EXPECT_EQ(endpoint_text(other), ":0");
}

}  // namespace
}  // namespace tamrelsafe::lan
