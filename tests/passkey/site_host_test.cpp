/*
 * Tests site_host, which reduces a typed or pasted address to a lower-case host, and
 * is_canonical_host, using one shared table of inputs and expected hosts. The same table checks
 * that each returned host maps to itself. It also checks that is_canonical_host holds exactly for
 * texts that site_host gives back unchanged.
 */
#include "passkey/site_host.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using tamrel_autofill::site_host;

struct Case {
    std::string input;
    std::optional<std::string> host;
};

std::string repeated(char byte, std::size_t count) { return std::string(count, byte); }

// A host of `total` bytes: labels of 63 letters joined by dots, the last one shortened.
std::string host_of_length(std::size_t total) {
    std::string host;
    while (host.size() + 64 < total) host += repeated('a', 63) + ".";
    host += repeated('b', total - host.size());
    return host;
}

std::vector<Case> cases() {
    const std::string e_acute_capital = "\xC3\x89";  // U+00C9 stays as it is
    // Surrounding white space, scheme, user info, port, path, query, fragment and trailing dots
    // are removed. The host starts after the last '@' and after a "://" found later in the text.
    // IPv6 literals, underscores, hyphens at label ends, empty labels, labels over 63 bytes and
    // hosts over 253 bytes are refused. IPv4 addresses are kept, and only ASCII letters are
    // lower-cased.
    return {
        {" \tHTTPS://User:Pw@WWW.Example.COM.:8443/Path/x?q=1#frag \t", "www.example.com"},
        {"example.com...", "example.com"},
        {"...", std::nullopt},
        {"example.com:", "example.com"},
        {"example.com:99999999", "example.com"},
        {"example.com:http", std::nullopt},
        {"https://", std::nullopt},
        {"://example.com", "example.com"},
        {"/example.com", std::nullopt},
        {"user@", std::nullopt},
        {":443", std::nullopt},
        {"", std::nullopt},
        {" \t \t", std::nullopt},
        {"a.example/login?next=https://b.example/x", "b.example"},
        {"a@b@c.example", "c.example"},
        {"[::1]", std::nullopt},
        {"[::1]:443", std::nullopt},
        {"2001:db8::1", std::nullopt},
        {"192.168.1.1:8080", "192.168.1.1"},
        {"my_host.example", std::nullopt},
        {"-a.example", std::nullopt},
        {"a-.example", std::nullopt},
        {"a--b.example", "a--b.example"},
        {"a..example", std::nullopt},
        {".example", std::nullopt},
        {repeated('a', 63) + ".example", repeated('a', 63) + ".example"},
        {repeated('a', 64) + ".example", std::nullopt},
        {host_of_length(253), host_of_length(253)},
        {host_of_length(254), std::nullopt},
        {host_of_length(253) + ".", host_of_length(253)},
        {"B\xC3\xBC"
         "cher.Example",
         "b\xC3\xBC"
         "cher.example"},
        {"CAF" + e_acute_capital + ".example", "caf" + e_acute_capital + ".example"},
        {"xn--bcher-kva.example", "xn--bcher-kva.example"},
        {"example.com\n", std::nullopt},
        {"example.com\r", std::nullopt},
        {"exa mple.com", std::nullopt},
        {"100%.example", std::nullopt},
        {"a\\b.example", std::nullopt},
    };
}

TEST(SiteHost, ReducesAddressesToCanonicalHosts) {
    for (const Case& c : cases()) {
        EXPECT_EQ(site_host(c.input), c.host) << "input: \"" << c.input << "\"";
    }
}

TEST(SiteHost, IsIdempotent) {
    for (const Case& c : cases()) {
        // Refused inputs have no host to feed back in.
        if (!c.host) continue;
        EXPECT_EQ(site_host(*c.host), c.host) << "host: \"" << *c.host << "\"";
    }
}

// The check without building the host agrees with building it, on the inputs and the hosts.
TEST(SiteHost, CanonicalHostsAreThoseGivenBackUnchanged) {
    for (const Case& c : cases()) {
        // For refused inputs the empty text is checked as well; it must be neither canonical nor
        // returned.
        for (const std::string& text : {c.input, c.host.value_or(std::string())}) {
            EXPECT_EQ(tamrel_autofill::is_canonical_host(text), site_host(text) == text) << "text: \"" << text << "\"";
        }
    }
}

}  // namespace
