/*
 * Checks Url::parse against tables of accepted and refused texts. Each accepted text must yield
 * the expected scheme flag, host, port and path, print in canonical form, and parse back to an
 * equal value. Each refused text must fail with the message of the first rule it breaks. The file
 * also checks authority() and is_loopback_host on their own. The error string is filled in
 * beforehand, so the checks show that parse leaves it alone on success and overwrites it on
 * failure.
 */
#include "sync/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamrelsafe {
namespace {

struct Accepted {
    const char* text;
    bool https;
    const char* host;
    const char* port;
    const char* path;
    const char* printed;
};

TEST(Url, ParsesAndPrintsTheCanonicalForm) {
    const std::vector<Accepted> cases = {
        {"https://server", true, "server", "443", "", "https://server"},
        {"https://server:0443/api/sync/", true, "server", "443", "/api/sync", "https://server/api/sync"},
        {"https://[::1]:8443/x", true, "::1", "8443", "/x", "https://[::1]:8443/x"},
        {"https://server:443", true, "server", "443", "", "https://server"},
        {"https://server:80", true, "server", "80", "", "https://server:80"},
        {"https://server///", true, "server", "443", "", "https://server"},
        {"https://sync.example-1.org/a_b/c~d.e-f", true, "sync.example-1.org", "443", "/a_b/c~d.e-f",
         "https://sync.example-1.org/a_b/c~d.e-f"},
        {"http://localhost:8000", false, "localhost", "8000", "", "http://localhost:8000"},
        {"http://127.0.0.5", false, "127.0.0.5", "80", "", "http://127.0.0.5"},
        {"http://[::1]", false, "::1", "80", "", "http://[::1]"},
        {"http://[0:0:0:0:0:0:0:1]:80/", false, "0:0:0:0:0:0:0:1", "80", "", "http://[0:0:0:0:0:0:0:1]"},
    };
    for (const Accepted& c : cases) {
        // A marker value: a successful parse must leave the error string exactly as it was.
        std::string error = "untouched";
        const std::optional<Url> url = Url::parse(c.text, error);
        ASSERT_TRUE(url) << c.text << ": " << error;
        EXPECT_EQ(error, "untouched") << c.text;
        EXPECT_EQ(url->https, c.https) << c.text;
        EXPECT_EQ(url->host, c.host) << c.text;
        EXPECT_EQ(url->port, c.port) << c.text;
        EXPECT_EQ(url->path, c.path) << c.text;
        EXPECT_EQ(url->to_string(), c.printed) << c.text;
        // Printing and then parsing again must give an equal Url, so to_string's output must
        // itself be accepted input; error still holds the marker here.
        const std::optional<Url> again = Url::parse(url->to_string(), error);
        ASSERT_TRUE(again) << c.text;
        EXPECT_EQ(*again, *url) << c.text;
    }
}

// What a request sends after "Host: ": the port only when it is not the scheme's default.
TEST(Url, AuthorityForTheHostHeader) {
    // Defaults drop out by scheme, not by number: 80 is kept for https and 443 for http, and an
    // IPv6 host keeps its brackets when a port follows.
    const std::pair<const char*, const char*> cases[] = {
        {"https://server/api", "server"},   {"https://server:8443", "server:8443"},
        {"https://server:80", "server:80"}, {"https://[::1]:8443/x", "[::1]:8443"},
        {"http://localhost", "localhost"},  {"http://127.0.0.1:443", "127.0.0.1:443"},
    };
    for (const auto& [text, authority] : cases) {
        std::string error;
        EXPECT_EQ(Url::parse(text, error)->authority(), authority) << text;
    }
}

TEST(Url, RefusesWithTheFirstFailingRule) {
    // The expected messages come from the parser's own constants, so each case only states which
    // of the four rules rejects the text first.
    const std::string scheme(kUrlSchemeMessage), port(kUrlPortMessage), address(kUrlAddressMessage),
        plain(kUrlPlainHttpMessage);
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"https:/", scheme},
        {"HTTPS://server", scheme},
        {" https://server", scheme},
        {"ftp://server", scheme},
        {"", scheme},
        {"https://", address},
        {"http://", address},
        {"https:///x", address},
        {"https://[]", address},
        {"https://[::1", address},
        {"https://[::1]x", address},
        {"https://server:", port},
        {"https://server:0", port},
        {"https://server:65536", port},
        {"https://server:80a", port},
        {"https://server:443:1", port},
        {"https://server:00000000000000001", port},  // 17 digits
        {"https://bad_host:99999", port},            // the port is judged before the host
        {"https://bad_host", address},
        {"https://ser ver", address},
        {"https://server/a b", address},
        {"https://server/?q=1", address},
        {"https://server#top", address},
        {"https://server/%41", address},
        {"https://user@server", address},
        {"https://s\xc3\xa9rver", address},
        // Plain http only for this computer, whatever asked for it.
        {"http://server", plain},
        {"http://LOCALHOST", plain},
        {"http://localhost.", plain},
        {"http://[::ffff:127.0.0.1]", plain},
        {"http://10.0.0.1:8080", plain},
    };
    for (const auto& [text, message] : cases) {
        // Filled with other text, so the equality check proves parse replaced it rather than
        // leaving it or adding to it.
        std::string error = "earlier text";
        EXPECT_FALSE(Url::parse(text, error)) << text;
        EXPECT_EQ(error, message) << text;
    }
}

TEST(Url, LoopbackHosts) {
    // Loopback means only the exact spelling "localhost", four-part addresses starting with 127,
    // and the long and short forms of ::1. Changed case, a trailing dot, an IPv4-mapped address
    // and the short form "127.1" are all refused.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"localhost", true},         {"127.0.0.1", true},  {"127.255.0.9", true}, {"::1", true},
        {"0:0:0:0:0:0:0:1", true},   {"Localhost", false}, {"localhost.", false}, {"128.0.0.1", false},
        {"::ffff:127.0.0.1", false}, {"::2", false},       {"", false},           {"127.1", false},
    };
    for (const auto& [host, loopback] : cases) {
        EXPECT_EQ(is_loopback_host(host), loopback) << host;
    }
}

}  // namespace
}  // namespace tamrelsafe
