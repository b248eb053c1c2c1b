/*
 * Opens the socket of one online request, and for https its TLS session, then moves bytes without
 * blocking. The host is resolved on a detached thread, and each address gets a non-blocking
 * connect. The handshake runs over a socket BIO on a TLS context that all connections share and
 * the first one builds. Every wait goes through wait_until, which polls in slices and ends on
 * cancellation, on the request deadline or on a per-step limit. The deadline grows with
 * bytes_moved_. send and receive make one attempt and report what the caller must wait for.
 */
#include "sync/connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "monotonic_clock.hpp"
#include "vault/text_helpers.hpp"

// The built-in root certificates in PEM form, linked in as bytes with a separate size, so they are
// viewed by length rather than as a C string.
extern const unsigned char tamrel_root_certificates_pem[];
extern const std::size_t tamrel_root_certificates_pem_size;

namespace tamrelsafe {
namespace {

constexpr std::int64_t kNsPerMs = 1'000'000;

// The hybrid post-quantum group first, both it and X25519 with a key share; a library that
// does not know the group or this list syntax gets the classic list.
constexpr const char* kPreferredGroups = "*X25519MLKEM768/*X25519:secp256r1:secp384r1";
constexpr const char* kClassicGroups = "X25519:secp256r1:secp384r1";

// Null means monotonic_now_ns. It is atomic because request threads read it while a test may set
// it.
std::atomic<RequestClock> request_clock{nullptr};
std::atomic<int> resolver_delay_ms{0};

// The TLS context is built by the first https connection and kept; replacing the trusted
// authorities drops it so that the next connection builds a new one. Never destroyed: a
// request may still run on a worker thread while the process exits.
struct TlsState {
    std::mutex mutex;
    SSL_CTX* context = nullptr;
    std::string authorities;  // empty: the built-in root set
};

TlsState& tls_state() {
    static TlsState* const state = new TlsState;
    return *state;
}

// EINTR counts as a retry, so an interrupted call is tried again instead of ending the connection.
bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// --- A socket BIO that never raises SIGPIPE -----------------------------------------------
// OpenSSL's own socket BIO writes with write(2), which kills a process that has not ignored
// SIGPIPE when the server has gone; this one sends with MSG_NOSIGNAL.

int bio_socket(BIO* bio) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))); }

// The retry flags are cleared first, so a flag left from an earlier call cannot turn a real error
// into a retry. Only a would-block error sets retry-write, which OpenSSL reports as
// SSL_ERROR_WANT_WRITE; any other negative result reaches it as a failure.
int bio_write(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    const ssize_t sent = ::send(bio_socket(bio), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (sent < 0 && would_block(errno)) BIO_set_retry_write(bio);
    return static_cast<int>(sent);
}

// Like bio_write. A 0 from recv, the peer having closed the socket, is passed on unchanged.
int bio_read(BIO* bio, char* data, int size) {
    BIO_clear_retry_flags(bio);
    const ssize_t received = ::recv(bio_socket(bio), data, static_cast<std::size_t>(size), 0);
    if (received < 0 && would_block(errno)) BIO_set_retry_read(bio);
    return static_cast<int>(received);
}

// Flush succeeds because writes go straight to the kernel and nothing is buffered here; every
// other command answers 0.
long bio_control(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

const BIO_METHOD* socket_bio_method() {
    // Built once under the thread-safe initialization of a function-local static. If BIO_meth_new
    // fails, the null stays for the life of the process and every attach_socket fails.
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tamrel socket");
        if (made != nullptr) {
            BIO_meth_set_write(made, bio_write);
            BIO_meth_set_read(made, bio_read);
            BIO_meth_set_ctrl(made, bio_control);
        }
        return made;
    }();
    return method;
}

bool attach_socket(SSL* ssl, int socket) {
    const BIO_METHOD* method = socket_bio_method();
    BIO* bio = method == nullptr ? nullptr : BIO_new(method);
    if (bio == nullptr) return false;
    // The socket number rides in the BIO's data pointer for bio_socket. The method sets no destroy
    // callback, so freeing the BIO leaves the socket open for ~Connection to close.
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(socket)));
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);  // the SSL object owns the BIO from here
    return true;
}

// --- TLS context ------------------------------------------------------------------------------

std::string_view built_in_authorities() {
    return {reinterpret_cast<const char*>(tamrel_root_certificates_pem), tamrel_root_certificates_pem_size};
}

// Adds every certificate of the PEM text to the store; returns how many were added.
int add_certificates(X509_STORE* store, std::string_view pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return 0;
    int added = 0;
    // Text that fails to parse gives a null stack, whose count is -1, so the loop does not run and
    // 0 is returned. Entries without a certificate are skipped by the check below.
    STACK_OF(X509_INFO)* entries = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    for (int i = 0; i < sk_X509_INFO_num(entries); ++i) {
        const X509_INFO* entry = sk_X509_INFO_value(entries, i);
        if (entry->x509 != nullptr && X509_STORE_add_cert(store, entry->x509) == 1) ++added;
    }
    sk_X509_INFO_pop_free(entries, X509_INFO_free);
    BIO_free(bio);
    // Parsing leaves errors in the thread's queue; clearing them keeps them out of a later
    // openssl_error_text.
    ERR_clear_error();
    return added;
}

// Called under the TLS mutex. A failure leaves no context, so the next connection tries again.
SSL_CTX* build_context(const TlsState& state, std::string& error) {
    // The system's OpenSSL configuration file is not read, so it cannot change this context.
    if (OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) {
        error = "Could not initialize OpenSSL: " + openssl_error_text();
        return nullptr;
    }
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) {
        error = "Could not create a TLS context: " + openssl_error_text();
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    if (SSL_CTX_set1_groups_list(context, kPreferredGroups) != 1) {
        ERR_clear_error();
        if (SSL_CTX_set1_groups_list(context, kClassicGroups) != 1) {
            error = "Could not set the TLS key exchange groups: " + openssl_error_text();
            SSL_CTX_free(context);
            return nullptr;
        }
    }
    // A chain that does not lead to the store fails the handshake. The check of the host name or
    // address is set per connection in start_tls.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_mode(context, SSL_MODE_AUTO_RETRY);
    SSL_CTX_set_options(context, SSL_OP_CLEANSE_PLAINTEXT);
    const std::string_view pem = state.authorities.empty() ? built_in_authorities() : state.authorities;
    // An empty store would make every handshake fail verification; failing here names the real
    // cause instead.
    if (add_certificates(SSL_CTX_get_cert_store(context), pem) == 0) {
        error = "Could not load the certificate authorities.";
        SSL_CTX_free(context);
        return nullptr;
    }
    return context;
}

// Why a TLS read or write moved nothing: it waits for the socket, the peer closed the TLS
// stream in order, or it failed.
Connection::Transfer::State tls_stop_state(SSL* ssl) {
    using State = Connection::Transfer::State;
    // The _ex calls return 0 on failure, which is the value passed here. Any other error, such as
    // a connection dropped without close_notify, counts as failed.
    switch (SSL_get_error(ssl, 0)) {
        case SSL_ERROR_WANT_READ:
            return State::want_read;
        case SSL_ERROR_WANT_WRITE:
            return State::want_write;
        case SSL_ERROR_ZERO_RETURN:
            return State::ended;
        default:
            return State::failed;
    }
}

bool is_ip_literal(const std::string& host) {
    in6_addr address{};
    return inet_pton(AF_INET, host.c_str(), &address) == 1 || inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

// --- Resolution -------------------------------------------------------------------------------

struct AddressListDeleter {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddressList = std::unique_ptr<addrinfo, AddressListDeleter>;

// Shared by the requester and its resolver thread. The resolved list passes to exactly one
// side: the requester when it takes it, the resolver when the requester has given up.
struct Resolution {
    std::mutex mutex;
    std::condition_variable ready;
    // Set only by the resolver, under the mutex, and only while the requester has not given up.
    bool done = false;
    bool abandoned = false;
    int error = 0;
    AddressList addresses;
};

void resolve_into(Resolution& resolution, const std::string& host, const std::string& port) {
    if (const int delay = resolver_delay_ms.load(); delay > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int error = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    // The list is owned only on success; after an error getaddrinfo leaves nothing to free.
    AddressList resolved(error == 0 ? list : nullptr);
    const std::lock_guard lock(resolution.mutex);
    if (resolution.abandoned) return;  // nobody will read it: the list is freed here
    resolution.error = error;
    resolution.addresses = std::move(resolved);
    resolution.done = true;
    resolution.ready.notify_all();
}

}  // namespace

// --- Connection -------------------------------------------------------------------------------

Connection::Connection(RequestCancellation cancellation, std::int64_t started_ns)
    : cancellation_(cancellation), started_ns_(started_ns) {}

Connection::~Connection() {
    // SSL_free also frees the BIO it owns but not the socket, which is closed next.
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (socket_ >= 0) ::close(socket_);
}

std::int64_t Connection::deadline_ns() const {
    // Each kBytesPerDeadlineSecond bytes moved add one second to kRequestBaseTimeNs, truncated to
    // whole milliseconds. After 2.5 times that many bytes, extra_ms is 2500, so the deadline lies
    // 2.5 s past the base time.
    const auto extra_ms = static_cast<std::int64_t>(bytes_moved_ * 1000 / kBytesPerDeadlineSecond);
    return started_ns_ + kRequestBaseTimeNs + extra_ms * kNsPerMs;
}

bool Connection::deadline_passed() const { return request_clock_now() >= deadline_ns(); }

Connection::WaitEnd Connection::wait_until(int socket, Readiness readiness, std::int64_t limit_ns) {
    const unsigned events = readiness == Readiness::readable ? kSocketReadable : kSocketWritable;
    for (;;) {
        if (is_cancelled()) return WaitEnd::cancelled;
        const std::int64_t now = request_clock_now();
        const std::int64_t deadline = deadline_ns();
        // The deadline is checked before the limit, so past_deadline wins when both have passed.
        // connect_to treats that as final, while past_limit only moves it on to the next address.
        if (now >= deadline) return WaitEnd::past_deadline;
        if (now >= limit_ns) return WaitEnd::past_limit;
        // One is added so the poll does not end just short of the time and loop again with zero.
        // With 2.4 ms left it gets 2 + 1 = 3 ms.
        const std::int64_t left_ms = (std::min(deadline, limit_ns) - now) / kNsPerMs + 1;
        // Capped at kWaitSliceMs, so cancellation is checked again at least that often. A poll
        // that times out or is interrupted only starts the next round.
        const int ready = wait_socket(socket, events, static_cast<int>(std::min<std::int64_t>(kWaitSliceMs, left_ms)));
        if (ready > 0) return WaitEnd::ready;
        if (ready < 0 && errno != EINTR) return WaitEnd::failed;
    }
}

bool Connection::wait(Readiness readiness) {
    // Each handshake wait may last kWaitWithoutProgressNs from now. A failed poll leaves outcome_
    // unchanged, so start_tls then reports a certificate or OpenSSL error rather than a time-out.
    switch (wait_until(socket_, readiness, request_clock_now() + kWaitWithoutProgressNs)) {
        case WaitEnd::ready:
            return true;
        case WaitEnd::cancelled:
            outcome_ = Outcome::cancelled;
            return false;
        case WaitEnd::past_deadline:
        case WaitEnd::past_limit:
            outcome_ = Outcome::timed_out;
            return false;
        case WaitEnd::failed:
            break;
    }
    return false;
}

bool Connection::open(const Url& url, std::string& error) {
    // The name is checked before resolving and each address after it, so plain http needs both a
    // loopback name and loopback addresses.
    if (!url.https && !is_loopback_host(url.host)) {
        error = kUrlPlainHttpMessage;  // a password or token never travels in clear to another host
        return false;
    }
    if (is_cancelled()) {
        outcome_ = Outcome::cancelled;
        error = kCancelledText;
        return false;
    }
    addrinfo* resolved = nullptr;
    if (!resolve(url, resolved, error)) return false;
    const AddressList addresses(resolved);
    for (const addrinfo* entry = addresses.get(); entry != nullptr; entry = entry->ai_next) {
        // Plain http goes to this computer only: a name such as localhost may resolve elsewhere.
        if (!url.https && !is_loopback_address(*entry->ai_addr)) continue;
        const Attempt attempt = connect_to(*entry);
        // Once a socket connects, the handshake decides the result: a failed handshake tries no
        // further address.
        if (attempt == Attempt::connected) return !url.https || start_tls(url.host, error);
        if (attempt == Attempt::stop) break;
    }
    // A time-out, or a list with nothing usable (such as no loopback address for plain http), gets
    // the general message.
    error = outcome_ == Outcome::cancelled ? std::string(kCancelledText) : "Could not connect to " + url.host + ".";
    return false;
}

bool Connection::resolve(const Url& url, addrinfo*& addresses, std::string& error) {
    // Shared, so the Resolution lives until both the requester and the detached thread are done
    // with it. Host and port are copied into the thread because url may be gone before it runs.
    const auto resolution = std::make_shared<Resolution>();
    try {
        std::thread([resolution, host = url.host, port = url.port] { resolve_into(*resolution, host, port); }).detach();
    } catch (const std::system_error&) {
        // Here getaddrinfo blocks this thread, and cancellation and the deadline are seen only
        // after it returns.
        resolve_into(*resolution, url.host, url.port);  // no thread to be had: resolve here
    }
    std::unique_lock lock(resolution->mutex);
    while (!resolution->done) {
        if (is_cancelled()) {
            // Set under the lock, so a resolver that finishes later frees the list itself and the
            // requester never touches it.
            resolution->abandoned = true;
            outcome_ = Outcome::cancelled;
            error = kCancelledText;
            return false;
        }
        if (deadline_passed()) {
            resolution->abandoned = true;
            outcome_ = Outcome::timed_out;
            error = "Could not resolve " + url.host + ": no answer in time.";
            return false;
        }
        resolution->ready.wait_for(lock, std::chrono::milliseconds(kWaitSliceMs));
    }
    if (resolution->error != 0) {
        error = "Could not resolve " + url.host + ": " + gai_strerror(resolution->error);
        return false;
    }
    addresses = resolution->addresses.release();
    return true;
}

Connection::Attempt Connection::connect_to(const addrinfo& address) {
    // Non-blocking, so that connect returns at once and the wait can watch cancellation and time.
    // Close-on-exec keeps the socket out of child processes.
    const int socket =
        ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address.ai_protocol);
    if (socket < 0) return Attempt::next_address;
    if (::connect(socket, address.ai_addr, address.ai_addrlen) == 0) {
        socket_ = socket;
        return Attempt::connected;
    }
    // An interrupted non-blocking connect goes on in the background, so EINTR is waited on like
    // EINPROGRESS.
    if (errno != EINPROGRESS && errno != EINTR) {
        ::close(socket);
        return Attempt::next_address;
    }
    // kConnectAttemptNs bounds each address, so one that never answers does not use up the whole
    // deadline.
    const WaitEnd end = wait_until(socket, Readiness::writable, request_clock_now() + kConnectAttemptNs);
    int socket_error = 0;
    socklen_t length = sizeof socket_error;
    // Writability only says the attempt finished. SO_ERROR holds its result, for example a refused
    // connection.
    if (end == WaitEnd::ready && getsockopt(socket, SOL_SOCKET, SO_ERROR, &socket_error, &length) == 0 &&
        socket_error == 0) {
        socket_ = socket;
        return Attempt::connected;
    }
    ::close(socket);
    if (end == WaitEnd::cancelled) outcome_ = Outcome::cancelled;
    if (end == WaitEnd::past_deadline) outcome_ = Outcome::timed_out;
    // Cancellation and the deadline end the search, since every further address would meet the
    // same check. A failed poll or the per-address limit moves on to the next address.
    return end == WaitEnd::cancelled || end == WaitEnd::past_deadline ? Attempt::stop : Attempt::next_address;
}

bool Connection::start_tls(const std::string& host, std::string& error) {
    {
        TlsState& state = tls_state();
        const std::lock_guard lock(state.mutex);
        // Built under the mutex, so only one thread builds it. A failure sets error and leaves
        // null, so the next connection tries again.
        if (state.context == nullptr) state.context = build_context(state, error);
        if (state.context == nullptr) return false;
        // SSL_new runs under the lock, so set_certificate_authorities cannot free the context
        // between the check and this use.
        ssl_ = SSL_new(state.context);
    }
    if (ssl_ == nullptr || !attach_socket(ssl_, socket_)) {
        error = "Could not create a TLS connection: " + openssl_error_text();
        return false;
    }
    if (is_ip_literal(host)) {
        // An address is checked against the certificate's IP addresses; no server name is sent.
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str()) != 1) {
            error = "Invalid address " + host + ".";
            return false;
        }
    } else if (SSL_set_tlsext_host_name(ssl_, host.c_str()) != 1 || SSL_set1_host(ssl_, host.c_str()) != 1) {
        error = "Could not set the TLS host name: " + openssl_error_text();
        return false;
    }
    for (;;) {
        // SSL_get_error consults the thread's error queue, so errors left by earlier calls are
        // cleared first.
        ERR_clear_error();
        const int result = SSL_connect(ssl_);
        if (result > 0) return true;
        const int reason = SSL_get_error(ssl_, result);
        // wait sets outcome_ on cancellation or time-out. Any other reason, or a failed poll, ends
        // the loop with outcome_ unchanged.
        const bool waited = (reason == SSL_ERROR_WANT_READ && wait(Readiness::readable)) ||
                            (reason == SSL_ERROR_WANT_WRITE && wait(Readiness::writable));
        if (!waited) break;
    }
    if (outcome_ == Outcome::cancelled) {
        error = kCancelledText;
    } else if (outcome_ == Outcome::timed_out) {
        error = host + " did not answer in time.";
    } else if (const long verified = SSL_get_verify_result(ssl_); verified != X509_V_OK) {
        error = "The certificate of " + host + " is not trusted: " + X509_verify_cert_error_string(verified) + ".";
    } else {
        error = "Could not establish a secure connection to " + host + ": " + openssl_error_text();
    }
    return false;
}

Connection::Transfer Connection::send(std::string_view bytes) {
    using State = Transfer::State;
    if (ssl_ != nullptr) {
        std::size_t written = 0;
        // Without partial-write mode, success means every byte was written. After want_write, the
        // caller must retry with the same bytes, as OpenSSL requires.
        if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) == 1) return {State::moved, written};
        return {tls_stop_state(ssl_)};
    }
    const ssize_t sent = ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // On the plain socket the count may be smaller than the bytes given, and the caller sends the
    // rest.
    if (sent > 0) return {State::moved, static_cast<std::size_t>(sent)};
    return {sent < 0 && would_block(errno) ? State::want_write : State::failed};
}

Connection::Transfer Connection::receive(char* buffer, std::size_t size) {
    using State = Transfer::State;
    if (ssl_ != nullptr) {
        std::size_t read = 0;
        if (SSL_read_ex(ssl_, buffer, size, &read) == 1) return {State::moved, read};
        return {tls_stop_state(ssl_)};
    }
    const ssize_t received = ::recv(socket_, buffer, size, 0);
    if (received > 0) return {State::moved, static_cast<std::size_t>(received)};
    if (received == 0) return {State::ended};
    return {would_block(errno) ? State::want_read : State::failed};
}

// --- Process-wide settings --------------------------------------------------------------------

std::string openssl_error_text() {
    // Only the oldest queued error is described; the rest are cleared with it.
    const unsigned long code = ERR_get_error();
    std::string text = "unknown error";
    if (code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text = buffer;
    }
    ERR_clear_error();
    return text;
}

bool is_loopback_address(const sockaddr& address) {
    if (address.sa_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
    }
    if (address.sa_family == AF_INET6) {
        const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
        // Byte 12 is the first byte of the embedded IPv4 address, so ::ffff:127.x.y.z counts too.
        return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    }
    return false;
}

void set_certificate_authorities(std::string_view pem) {
    TlsState& state = tls_state();
    const std::lock_guard lock(state.mutex);
    state.authorities.assign(pem);
    SSL_CTX_free(state.context);  // connections in flight hold their own reference
    // The next start_tls builds a context with these authorities; an empty text goes back to the
    // built-in set.
    state.context = nullptr;
}

void set_resolver_delay(int milliseconds) { resolver_delay_ms.store(milliseconds); }

void set_request_clock(RequestClock clock) { request_clock.store(clock); }

std::int64_t request_clock_now() {
    // Read on each call, so a clock set later applies to requests already running.
    const RequestClock clock = request_clock.load();
    return clock != nullptr ? clock() : monotonic_now_ns();
}

}  // namespace tamrelsafe
