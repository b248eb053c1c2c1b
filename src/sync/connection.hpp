// One connection to a sync server for one request: the name resolved on a thread of its own,
// non-blocking connects to the resolved addresses in turn and, for https, a TLS handshake that
// verifies the server against the root certificates built into the program.
//
// Every wait runs in short slices that check cancellation and the request's deadline, so a
// cancelled request ends within a slice. The deadline is the request's start + 60 s, plus 1 s
// for every 16 KiB moved in either direction; a single wait also ends after 30 s without
// readiness.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "sync/cancellation.hpp"
#include "sync/url.hpp"

typedef struct ssl_st SSL;

namespace tamrelsafe {

inline constexpr std::int64_t kRequestBaseTimeNs = 60'000'000'000;
inline constexpr std::uint64_t kBytesPerDeadlineSecond = 16384;
inline constexpr std::int64_t kWaitWithoutProgressNs = 30'000'000'000;
inline constexpr std::int64_t kConnectAttemptNs = 10'000'000'000;  // per resolved address
inline constexpr int kWaitSliceMs = 100;  // the longest wait between two checks of cancellation

class Connection {
public:
    enum class Readiness { readable, writable };
    enum class Outcome { none, cancelled, timed_out };  // why the last failed wait ended

    // What one call of send or receive did.
    struct Transfer {
        enum class State { moved, want_read, want_write, ended, failed } state;
        std::size_t bytes = 0;  // when moved
    };

    // `started_ns` is the request's start on the request clock (request_clock_now).
    Connection(RequestCancellation cancellation, std::int64_t started_ns);
    // Frees the TLS object (no close notification is sent), then closes the socket.
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Resolves the host, connects and, for https, completes the TLS handshake. On false `error`
    // holds one sentence for the user. Plain http dials only loopback addresses.
    [[nodiscard]] bool open(const Url& url, std::string& error);

    // Waits until the socket is ready; false when cancelled or out of time (see outcome) or when
    // the wait itself failed (outcome unchanged).
    [[nodiscard]] bool wait(Readiness readiness);

    // One send or receive through TLS or on the plain socket, never blocking.
    [[nodiscard]] Transfer send(std::string_view bytes);
    [[nodiscard]] Transfer receive(char* buffer, std::size_t size);
    // Every byte sent or received lengthens the deadline.
    void add_bytes_moved(std::uint64_t bytes) { bytes_moved_ += bytes; }

    [[nodiscard]] bool is_cancelled() const noexcept { return cancellation_.is_cancelled(); }
    [[nodiscard]] bool deadline_passed() const;
    [[nodiscard]] Outcome outcome() const noexcept { return outcome_; }

private:
    enum class WaitEnd { ready, cancelled, past_deadline, past_limit, failed };
    enum class Attempt { connected, next_address, stop };

    [[nodiscard]] std::int64_t deadline_ns() const;
    [[nodiscard]] WaitEnd wait_until(int socket, Readiness readiness, std::int64_t limit_ns);
    [[nodiscard]] bool resolve(const Url& url, addrinfo*& addresses, std::string& error);
    [[nodiscard]] Attempt connect_to(const addrinfo& address);
    [[nodiscard]] bool start_tls(const std::string& host, std::string& error);

    RequestCancellation cancellation_;
    std::int64_t started_ns_;
    std::uint64_t bytes_moved_ = 0;
    Outcome outcome_ = Outcome::none;
    int socket_ = -1;
    SSL* ssl_ = nullptr;
};

// The oldest queued OpenSSL error as text (at most 255 characters), or "unknown error"; the
// queue is cleared.
[[nodiscard]] std::string openssl_error_text();

// True for IPv4 127.0.0.0/8, IPv6 ::1 and IPv4-mapped ::ffff:127.x.x.x.
[[nodiscard]] bool is_loopback_address(const sockaddr& address);

// Trusts the certificate authorities of a PEM text instead of the built-in set (an empty text
// restores the built-in set). Connections opened afterwards use them; any thread.
void set_certificate_authorities(std::string_view pem);

// Every later resolution first sleeps this long (0 or less: none). For tests of a slow resolver.
void set_resolver_delay(int milliseconds);

// The steady clock that deadlines and waits read, in nanoseconds. Tests may replace it with
// their own (null restores the steady clock) to move time on at will.
using RequestClock = std::int64_t (*)();
void set_request_clock(RequestClock clock);
[[nodiscard]] std::int64_t request_clock_now();

}  // namespace tamrelsafe
