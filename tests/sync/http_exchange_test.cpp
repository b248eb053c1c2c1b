/*
 * Tests http_exchange end to end against the shared test sync service over plain HTTP and TLS. The
 * tests cover the exact request bytes, every framing table row, stopping once the framing is
 * complete, how an abrupt close differs between TLS and plain HTTP, slow and chunked replies, and
 * 20 MiB uploads and downloads near the body cap. Each call takes a URL, method, path, body, token
 * and body cap, and returns an HttpResponse. In these tests an error leaves the status 0 and the
 * body empty. The fixture trusts the service's authority before each test and returns to the
 * built-in roots after it.
 */
#include "sync/http_exchange.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "framing_cases.hpp"
#include "sync/connection.hpp"
#include "test_sync_service.hpp"

namespace tamrelsafe {
namespace {

using testing::TestSyncService;

TestSyncService& service() { return TestSyncService::shared(); }

class HttpExchange : public ::testing::Test {
protected:
    void SetUp() override { set_certificate_authorities(service().ca_pem()); }
    void TearDown() override { set_certificate_authorities(""); }
};

// The text the client must report for each fault, naming the host; none gives an empty string.
std::string fault_text(ResponseFault fault, const std::string& host) {
    switch (fault) {
        case ResponseFault::invalid:
            return "Invalid response from " + host + ".";
        case ResponseFault::incomplete:
            return "Incomplete response from " + host + ".";
        case ResponseFault::too_large:
            return "The response of " + host + " is too large.";
        case ResponseFault::none:
            break;
    }
    return "";
}

TEST_F(HttpExchange, SendsTheRequestByteForByte) {
    struct Case {
        const char* method;
        const char* body;
        const char* token;
        const char* listener;
        const char* host;
        std::string expected_after_host;  // the lines after "Host: ...\r\n"
    };
    // These three lines come right after Host on every request, in this order, before any
    // authorization or content headers.
    const std::string fixed = "User-Agent: tamrelsafe-native\r\nAccept: application/json\r\nConnection: close\r\n";
    // A token adds Authorization. POST carries Content-Type and Content-Length even with an empty
    // body. PATCH carries them only when it has a body, and DELETE carries neither.
    const Case cases[] = {
        {"GET", "", "Tok3n_-abc", "https", "localhost", fixed + "Authorization: Token Tok3n_-abc\r\n\r\n"},
        {"POST", "", "", "https", "localhost", fixed + "Content-Type: application/json\r\nContent-Length: 0\r\n\r\n"},
        {"PATCH", "{\"name\": \"x\"}", "", "https6", "::1",
         fixed + "Content-Type: application/json\r\nContent-Length: 13\r\n\r\n{\"name\": \"x\"}"},
        {"DELETE", "", "", "http", "127.0.0.1", fixed + "\r\n"},
        {"PATCH", "", "", "http6", "::1", fixed + "\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " to " + c.listener);
        const Url url = service().url(c.listener, c.host, "/x/echo");
        const HttpResponse response = http_exchange(url, c.method, "/auth/devices/", c.body, c.token, 65536);
        ASSERT_EQ(response.status, 200) << response.error;
        // The service echoes the raw request as the body. The URL's /x/echo path comes before the
        // request path in the request line.
        const std::string expected = std::string(c.method) +
                                     " /x/echo/auth/devices/ HTTP/1.1\r\nHost: " + url.authority() + "\r\n" +
                                     c.expected_after_host;
        EXPECT_EQ(response.body, expected);
    }
}

// Every row of the framing table, served by the test service over plain HTTP and over TLS.
// The request carries a token and a password; no error text may show either.
TEST_F(HttpExchange, FramingTableThroughARealServer) {
    // The token goes with every request; the check at the end of the loop shows that no error text
    // contains it.
    const std::string token = "SecretToken_0123456789";
    for (const char* listener : {"http", "https"}) {
        for (const testing::FramingCase& c : testing::framing_cases()) {
            SCOPED_TRACE(std::string(c.name) + " over " + listener);
            const HttpResponse response =
                http_exchange(service().url(listener, "localhost", "/x/raw"), "POST", "/", c.response, token, c.cap);
            EXPECT_EQ(response.error, fault_text(c.fault, "localhost"));
            // Status and body are expected only on success.
            EXPECT_EQ(response.status, c.fault == ResponseFault::none ? c.status : 0);
            EXPECT_EQ(response.body, c.fault == ResponseFault::none ? c.body : "") << "never a partial body";
            EXPECT_EQ(response.error.find(token), std::string::npos);
        }
    }
}

// /x/raw-hold leaves the connection open after sending. Ending within 5 s shows the client stops
// at the end of the framing rather than waiting for a close.
TEST_F(HttpExchange, StopsReadingWhenTheFramingIsCompleteEvenIfTheServerStaysOpen) {
    const std::string responses[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
    };
    for (const std::string& bytes : responses) {
        const auto started = std::chrono::steady_clock::now();
        const HttpResponse response =
            http_exchange(service().url("https", "localhost", "/x/raw-hold"), "POST", "/", bytes, "", 65536);
        EXPECT_EQ(response.body, "hi");
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    }
}

TEST_F(HttpExchange, AnEndWithoutCloseNotificationIsAFailedConnectionOverTls) {
    const std::string cut = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello";
    // Over TLS, a close before the body is complete and without close notification is a failed
    // connection. Over plain HTTP the same cut is an incomplete response.
    EXPECT_EQ(http_exchange(service().url("https", "localhost", "/x/raw-abrupt"), "POST", "/", cut, "", 65536).error,
              "The connection to localhost failed.");
    EXPECT_EQ(http_exchange(service().url("http", "localhost", "/x/raw-abrupt"), "POST", "/", cut, "", 65536).error,
              "Incomplete response from localhost.");
}

TEST_F(HttpExchange, ServiceRepliesInChunksAndSlowly) {
    // Both endpoints reach /auth/lock/ with no credentials and must still deliver the complete 401
    // JSON.
    for (const char* misbehaviour : {"/x/chunked", "/x/slow/5"}) {
        SCOPED_TRACE(misbehaviour);
        const HttpResponse response =
            http_exchange(service().url("https", "localhost", misbehaviour), "GET", "/auth/lock/", "", "", 65536);
        EXPECT_EQ(response.status, 401) << response.error;
        EXPECT_EQ(nlohmann::json::parse(response.body)["detail"], "Authentication credentials were not provided.");
    }
}

TEST_F(HttpExchange, MovesTheLargestDatabaseBothWaysThroughTls) {
    constexpr std::size_t kUpload = 20 * 1024 * 1024;
    // 28 × 1048576 bytes: the download cap, sent exactly at its limit.
    constexpr std::size_t kDownloadCap = 29360128;
    const std::string upload(kUpload, 'u');
    unsigned char digest[crypto_hash_sha256_BYTES];
    // The SHA-256 of the upload, as lowercase hex, is compared with what the service reports it
    // received.
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(upload.data()), upload.size());
    char hex[2 * sizeof digest + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);

    const HttpResponse sunk =
        http_exchange(service().url("https", "localhost", "/x/sink"), "POST", "/snapshot/", upload, "", 65536);
    ASSERT_EQ(sunk.status, 200) << sunk.error;
    const nlohmann::json received = nlohmann::json::parse(sunk.body);
    EXPECT_EQ(received["received"], kUpload);
    EXPECT_EQ(received["sha256"], hex);

    const std::string path = "/x/big-body/" + std::to_string(kDownloadCap);
    const HttpResponse downloaded =
        http_exchange(service().url("https", "localhost", path), "GET", "/", "", "", kDownloadCap);
    ASSERT_EQ(downloaded.status, 200) << downloaded.error;
    EXPECT_EQ(downloaded.body.size(), kDownloadCap);
    EXPECT_EQ(downloaded.body.find_first_not_of('a'), std::string::npos);

    // The same 28 MiB body against a cap one byte smaller is too large.
    EXPECT_EQ(http_exchange(service().url("https", "localhost", path), "GET", "/", "", "", kDownloadCap - 1).error,
              "The response of localhost is too large.");
}

}  // namespace
}  // namespace tamrelsafe
