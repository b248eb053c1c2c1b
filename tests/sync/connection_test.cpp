/*
 * Tests the connection layer behind http_exchange: certificate checks and server names against the
 * shared test sync service, plain HTTP limited to loopback, resolution and connect errors,
 * cancellation in each phase, and per-request deadlines. ScriptedServer gives byte-level control
 * of a loopback peer. cancel_after measures how soon a request ends after a cancel.
 * RequestDeadline swaps the request clock for fake_now_ns and advances it between real sleeps. The
 * fixtures reset the trust store, resolver delay and request clock in TearDown so that later tests
 * start from the defaults.
 */
#include "sync/connection.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "sync/http_exchange.hpp"
#include "test_sync_service.hpp"

namespace tamrelsafe {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using testing::TestSyncService;

// Body cap used by get(); large enough for every response these tests read.
constexpr std::size_t kCap = 65536;
// Longest time allowed from a cancel to the end of the request.
constexpr auto kCancelBound = milliseconds(200);

TestSyncService& service() { return TestSyncService::shared(); }

// A request with no body and no token.
HttpResponse get(const Url& url, std::string_view path = "/") { return http_exchange(url, "GET", path, "", "", kCap); }

// A listener on 127.0.0.1 that the test drives by hand: it may never accept (the TCP
// handshake still completes), or accept and send bytes when the test says so.
class ScriptedServer {
public:
    // The address keeps port 0, so bind takes a free port and getsockname reads the chosen one
    // back. With a backlog of 8, clients finish the TCP handshake even though nothing calls
    // accept.
    ScriptedServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // A failure is recorded but construction goes on, leaving port_ at whatever getsockname
        // left in the address.
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "cannot listen on loopback";
        }
        port_ = ntohs(address.sin_port);
    }
    // connection_ stays -1 until accept_request has run.
    ~ScriptedServer() {
        if (connection_ >= 0) ::close(connection_);
        ::close(listener_);
    }

    [[nodiscard]] Url url() const {
        Url url;
        url.https = false;
        url.host = "127.0.0.1";
        url.port = std::to_string(port_);
        return url;
    }
    // Same peer with https set. This server speaks no TLS, so the client's handshake never gets a
    // reply.
    [[nodiscard]] Url tls_url() const {
        Url tls = url();
        tls.https = true;
        return tls;
    }

    // Accepts the client and reads its request head.
    void accept_request() {
        pollfd ready{listener_, POLLIN, 0};
        // The 5 s poll makes a client that never connects fail the test instead of blocking accept
        // forever.
        ASSERT_EQ(::poll(&ready, 1, 5000), 1) << "no client came";
        connection_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        std::string head;
        char c = 0;
        while (!head.ends_with("\r\n\r\n") && ::read(connection_, &c, 1) == 1) head += c;
    }
    void send(std::string_view bytes) const {
        // MSG_NOSIGNAL turns a send to a closed peer into an error rather than SIGPIPE; a short
        // send also fails the assertion.
        ASSERT_EQ(::send(connection_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

private:
    int listener_ = -1;
    int connection_ = -1;
    int port_ = 0;
};

class HttpsConnection : public ::testing::Test {
protected:
    void SetUp() override { set_certificate_authorities(service().ca_pem()); }
    // Returns to the built-in roots, no resolver delay and the default clock, so later tests run
    // with the defaults.
    void TearDown() override {
        set_certificate_authorities("");
        set_resolver_delay(0);
        set_request_clock(nullptr);
    }
};

TEST_F(HttpsConnection, VerifiesTheServerAgainstTheTrustedAuthorities) {
    struct Case {
        const char* listener;
        const char* host;
        const char* error;  // empty: the exchange succeeds
    };
    // Each listener is a named listener of the test service with its own certificate. Every error
    // text names the host that was asked for and appends the verifier's reason.
    const Case cases[] = {
        {"https", "localhost", ""},
        {"https", "127.0.0.1", ""},
        {"https6", "::1", ""},
        {"untrusted", "localhost",
         "The certificate of localhost is not trusted: unable to get local issuer certificate."},
        {"self_signed", "localhost", "The certificate of localhost is not trusted: self-signed certificate."},
        {"expired", "localhost", "The certificate of localhost is not trusted: certificate has expired."},
        {"other_name", "localhost", "The certificate of localhost is not trusted: hostname mismatch."},
        {"other_name", "127.0.0.1", "The certificate of 127.0.0.1 is not trusted: IP address mismatch."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.listener) + " as " + c.host);
        const HttpResponse response = get(service().url(c.listener, c.host, "/x/status/200"));
        EXPECT_EQ(response.error, c.error);
        // The status is 200 only when no error is expected; any error leaves it at 0.
        EXPECT_EQ(response.status, *c.error == '\0' ? 200 : 0);
    }
}

TEST_F(HttpsConnection, SendsTheServerNameOnlyForNames) {
    // The service reports the server name it received: it gets localhost for a name, and null for
    // literal IPv4 and IPv6 addresses.
    EXPECT_EQ(nlohmann::json::parse(get(service().url("https", "localhost", "/x/sni")).body)["sni"], "localhost");
    EXPECT_TRUE(nlohmann::json::parse(get(service().url("https", "127.0.0.1", "/x/sni")).body)["sni"].is_null());
    EXPECT_TRUE(nlohmann::json::parse(get(service().url("https6", "::1", "/x/sni")).body)["sni"].is_null());
}

TEST_F(HttpsConnection, RefusesAServerThatOffersOnlyTls11) {
    // Port 0 means the service opened no such listener.
    if (service().port("tls11") == 0) GTEST_SKIP() << "the service's TLS library offers no TLS 1.1";
    const HttpResponse response = get(service().url("tls11", "localhost", "/x/status/200"));
    EXPECT_EQ(response.status, 0);
    EXPECT_TRUE(response.error.starts_with("Could not establish a secure connection to localhost: ")) << response.error;
    // The reason after the prefix comes from the TLS library, so the test asks only that some
    // reason is there.
    EXPECT_GT(response.error.size(), std::string_view("Could not establish a secure connection to localhost: ").size());
}

TEST_F(HttpsConnection, TrustsOnlyTheBuiltInRootsByDefault) {
    // An empty string leaves only the built-in roots, which do not include the test service's
    // authority.
    set_certificate_authorities("");
    EXPECT_EQ(get(service().url("https", "localhost", "/x/status/200")).error,
              "The certificate of localhost is not trusted: unable to get local issuer certificate.");

    // Text with no certificate cannot be loaded. The next call shows the failed load leaves
    // nothing behind, since a valid PEM works right after.
    set_certificate_authorities("no certificates here");
    EXPECT_EQ(get(service().url("https", "localhost", "/x/status/200")).error,
              "Could not load the certificate authorities.");
    set_certificate_authorities(service().ca_pem());
    EXPECT_EQ(get(service().url("https", "localhost", "/x/status/200")).status, 200)
        << "a failed trust store build is not kept";
}

TEST_F(HttpsConnection, PlainHttpReachesOnlyThisComputer) {
    EXPECT_EQ(get(service().url("http", "localhost", "/x/status/204")).status, 204);
    EXPECT_EQ(get(service().url("http6", "::1", "/x/status/204")).status, 204);

    Url elsewhere;
    elsewhere.https = false;
    elsewhere.host = "192.0.2.1";
    elsewhere.port = "80";
    // The request is refused with kUrlPlainHttpMessage before any connection is made.
    EXPECT_EQ(get(elsewhere).error, kUrlPlainHttpMessage) << "no password or token in clear to another host";

    struct Case {
        const char* address;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1", true}, {"127.255.0.9", true},      {"10.0.0.1", false},
        {"::1", true},       {"::ffff:127.0.0.2", true}, {"::ffff:10.0.0.1", false},
        {"::", false},       {"fe80::1", false},         {"128.0.0.1", false},
    };
    for (const Case& c : cases) {
        sockaddr_storage storage{};
        // Parses as IPv4 first; anything that fails there must be valid IPv6, or the case itself
        // is broken.
        if (inet_pton(AF_INET, c.address, &reinterpret_cast<sockaddr_in&>(storage).sin_addr) == 1) {
            storage.ss_family = AF_INET;
        } else {
            ASSERT_EQ(inet_pton(AF_INET6, c.address, &reinterpret_cast<sockaddr_in6&>(storage).sin6_addr), 1);
            storage.ss_family = AF_INET6;
        }
        // sockaddr_storage is large and aligned enough to be read as either family through its
        // sockaddr header.
        EXPECT_EQ(is_loopback_address(reinterpret_cast<const sockaddr&>(storage)), c.loopback) << c.address;
    }
}

TEST_F(HttpsConnection, ReportsNamesThatDoNotResolveAndPortsThatRefuse) {
    Url refused;
    {
        const ScriptedServer gone;  // its port is free again once it has gone
        refused = gone.url();
    }
    // The error names only the host, not the port.
    EXPECT_EQ(get(refused).error, "Could not connect to 127.0.0.1.");

    // Names ending in .invalid are reserved never to resolve. The text after the prefix comes from
    // the resolver.
    Url unknown = service().url("https", "name.invalid");
    const HttpResponse response = get(unknown);
    EXPECT_TRUE(response.error.starts_with("Could not resolve name.invalid: ")) << response.error;
}

// --- Cancellation -------------------------------------------------------------------------------

struct CancelledExchange {
    HttpResponse response;
    Clock::duration after_cancel;
};

// Runs `request` on a thread of its own, calls `cancel` after `delay`, and measures how long
// the request took to end after that.
CancelledExchange cancel_after(milliseconds delay, const std::function<HttpResponse()>& request,
                               const std::function<void()>& cancel) {
    // result and ended are written only by the worker and read only after join, which orders those
    // accesses.
    CancelledExchange result;
    Clock::time_point ended;
    std::thread worker([&] {
        result.response = request();
        ended = Clock::now();
    });
    std::this_thread::sleep_for(delay);
    const Clock::time_point cancelled = Clock::now();
    cancel();
    worker.join();
    result.after_cancel = ended - cancelled;
    return result;
}

TEST_F(HttpsConnection, CancelEndsARequestWithinTheBoundInEveryPhase) {
    // Declared before the table so it outlives the lambda that captures it by reference.
    ScriptedServer never_answers;  // accepts no connection: the TLS handshake gets no reply
    struct Case {
        const char* phase;
        std::function<HttpResponse()> request;
        int resolver_delay_ms;
    };
    // Each row stalls a different phase: a 5 s resolver delay, a TLS handshake no one answers, a
    // service endpoint that stays silent, and one that answers slowly.
    const Case cases[] = {
        {"resolving the name", [] { return get(service().url("https", "localhost")); }, 5000},
        {"the TLS handshake", [&] { return get(never_answers.tls_url()); }, 0},
        {"waiting for a silent server", [] { return get(service().url("https", "localhost", "/x/silent")); }, 0},
        {"receiving a slow answer",
         [] { return get(service().url("http", "localhost", "/x/slow/400"), "/auth/lock/"); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.phase);
        set_resolver_delay(c.resolver_delay_ms);
        // At 300 ms the cancel falls inside each stall, well before any of them would end by
        // itself.
        const CancelledExchange exchange = cancel_after(milliseconds(300), c.request, cancel_online_requests);
        EXPECT_EQ(exchange.response.status, 0);
        EXPECT_EQ(exchange.response.error, kCancelledText);
        EXPECT_LT(exchange.after_cancel, kCancelBound);
    }
    // The delay is reset before the last request, which then shows that the generation cancel does
    // not affect requests started after it.
    set_resolver_delay(0);
    EXPECT_EQ(get(service().url("https", "localhost", "/x/status/200")).status, 200) << "later requests run normally";
}

TEST_F(HttpsConnection, ThreadStopFlagEndsOnlyThatThreadsRequest) {
    std::atomic<bool> stop{false};
    // The flag is registered inside the request's own thread, because only requests of the
    // registering thread see it.
    const CancelledExchange exchange = cancel_after(
        milliseconds(300),
        [&] {
            const CancelFlagScope scope(stop);
            return get(service().url("https", "localhost", "/x/silent"));
        },
        [&] { stop = true; });
    EXPECT_EQ(exchange.response.error, kCancelledText);
    EXPECT_LT(exchange.after_cancel, kCancelBound);
}

// --- Deadlines, on a clock that the test moves ----------------------------------------------------

std::atomic<std::int64_t> fake_now_ns{0};
// One second in nanoseconds, the unit the request clock returns.
constexpr std::int64_t kSecondNs = 1'000'000'000;

class RequestDeadline : public HttpsConnection {
protected:
    // Sets fake time to zero before installing the clock, so every request in these tests starts
    // at time zero.
    void SetUp() override {
        HttpsConnection::SetUp();
        fake_now_ns = 0;
        set_request_clock([] { return fake_now_ns.load(); });
    }
    void TearDown() override {
        // If a test ended while its request was still waiting, the fake clock would never expire
        // it. Cancelling lets join return.
        if (worker_.joinable()) {
            cancel_online_requests();
            worker_.join();
        }
        HttpsConnection::TearDown();
    }
    // Starts the request on its own thread.
    void start(const Url& url) {
        // url is captured by value because the caller's Url may go away before the thread reads
        // it.
        worker_ = std::thread([this, url] {
            response_ = get(url);
            done_ = true;
        });
    }
    // Lets the client take in what was sent and start its next wait.
    static void settle() { std::this_thread::sleep_for(milliseconds(300)); }
    // Moves fake time, then sleeps for real so the client can see the new time on its next check.
    void move_clock_to(double seconds) {
        fake_now_ns = static_cast<std::int64_t>(seconds * kSecondNs);
        settle();
    }
    // Joining makes response_ safe to read; the checks after a call to finished() rely on that
    // join.
    const HttpResponse& finished() {
        worker_.join();
        return response_;
    }

    std::thread worker_;
    std::atomic<bool> done_{false};
    HttpResponse response_;
};

TEST_F(RequestDeadline, GrowsByOneSecondPerSixteenKibMoved) {
    ScriptedServer server;
    start(server.url());
    server.accept_request();
    const std::string piece(16384, 'a');
    // Content-Length 60000 keeps the response unfinished after all three pieces, so only a
    // deadline can end it.
    server.send("HTTP/1.1 200 OK\r\nContent-Length: 60000\r\n\r\n" + piece);
    settle();
    // Jumps of 25 s keep every silent gap under the 30 s limit while the total time nears the
    // deadline.
    move_clock_to(25);
    server.send(piece);
    settle();
    move_clock_to(50);
    server.send(piece);
    settle();
    // About 49 KiB moved: the deadline is 60 s + 3.0x s; each wait has had progress within 30 s.
    move_clock_to(62.9);
    EXPECT_FALSE(done_) << "the bytes moved lengthen the deadline past 60 s";
    // 63.2 s is past the grown deadline but only 13.2 s after the last progress at 50 s, so the
    // total deadline ends the request, not the silence limit.
    move_clock_to(63.2);
    EXPECT_TRUE(done_);
    EXPECT_EQ(finished().error, "127.0.0.1 did not answer in time.");
    EXPECT_EQ(response_.status, 0);
    EXPECT_TRUE(response_.body.empty()) << "never a partial body";
}

// Whatever the client waits for, a server that goes silent ends the request after 30 s with the
// same sentence: a response that stops half way, and a TLS handshake that the server never
// answers (it accepts no connection, the kernel's backlog completes the TCP handshake).
TEST_F(RequestDeadline, AWaitEndsAfterThirtySecondsWithoutProgress) {
    struct Case {
        const char* phase;
        bool tls;
        std::function<void(ScriptedServer&)> server_side;
    };
    // The TLS row needs no server-side step: the listen backlog completes the TCP connect, and
    // nothing ever answers the handshake.
    const Case cases[] = {
        {"receiving the response", false,
         [](ScriptedServer& server) {
             server.accept_request();
             server.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
         }},
        {"the TLS handshake", true, [](ScriptedServer&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.phase);
        // Reset for each row, because SetUp runs only once for the whole test.
        fake_now_ns = 0;
        done_ = false;
        ScriptedServer server;
        // finished() joined the previous row's worker, so worker_ can be assigned again; assigning
        // to a joinable std::thread would call std::terminate.
        start(c.tls ? server.tls_url() : server.url());
        c.server_side(server);
        settle();
        // 29.5 s and 30.5 s bracket the 30 s silence limit.
        move_clock_to(29.5);
        EXPECT_FALSE(done_);
        move_clock_to(30.5);
        EXPECT_TRUE(done_);
        EXPECT_EQ(finished().error, "127.0.0.1 did not answer in time.");
    }
}

TEST_F(RequestDeadline, EndsASlowResolution) {
    // The real delay is 5 s, but fake time passes 60 s within one settle, so the request's own
    // deadline ends the lookup first.
    set_resolver_delay(5000);
    start(service().url("https", "localhost"));
    settle();
    move_clock_to(60.1);
    EXPECT_TRUE(done_);
    EXPECT_EQ(finished().error, "Could not resolve localhost: no answer in time.");
}

}  // namespace
}  // namespace tamrelsafe
