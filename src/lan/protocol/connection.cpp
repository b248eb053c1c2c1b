/*
 * Implements the POSIX side of the LAN transport, where every socket is created non-blocking and
 * close-on-exec, and every wait goes through poll with EINTR retried. TcpConnection reads and
 * writes in bounded chunks until a monotonic deadline, polling in slices of at most a second so
 * that the deadline or a close() from another thread is noticed between waits. close() only shuts
 * the socket down; the destructor releases the descriptor. connect_tcp and TcpListener::accept
 * admit only addresses that on_local_network accepts, and they turn on TCP_NODELAY for the
 * connections they return. UdpSocket binds to any address with broadcast allowed and reports each
 * datagram with its sender and whether that sender is local.
 */
#include "lan/protocol/connection.hpp"

#include "monotonic_clock.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tamrelsafe::lan {
namespace {

// This is also the size of the stack buffer that read uses.
constexpr std::size_t kReceiveChunk = 16384;
constexpr std::size_t kSendChunk = 65536;
constexpr int kTransferSliceMs = 1000;
// The short slice lets connect_tcp call should_stop about every 100 ms while the connect is
// pending.
constexpr int kConnectSliceMs = 100;
constexpr std::int64_t kNanosecondsPerMillisecond = 1'000'000;

// Whole milliseconds left before the deadline, at most `cap`; 0 when less
// than a millisecond is left (a zero-time poll).
int slice_ms(std::int64_t deadline, int cap) {
    std::int64_t left = deadline - monotonic_now_ns();
    // More than about a second left always meets the cap of a slice (at most 1000 ms), and
    // returning early keeps a far deadline from overflowing the int cast.
    if (left > 999'999'999) return cap;
    if (left < -999'999) return 0;
    // The division truncates, so 2.5 ms left gives 2, and 0.4 ms left gives 0, which is a
    // zero-time poll.
    return std::clamp(static_cast<int>(left / kNanosecondsPerMillisecond), 0, cap);
}

// poll's result: negative error, 0 time-out, positive ready (or in error,
// which the following call then reports).
int wait_for(int socket, short events, int timeout_ms) {
    pollfd watched{socket, events, 0};
    int result;
    do {
        result = ::poll(&watched, 1, timeout_ms);
    } while (result < 0 && errno == EINTR);
    return result;
}

// EAGAIN and EWOULDBLOCK may be different values, so both are tested.
bool retry_later(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// Small protocol messages go out at once instead of waiting to be combined; a failure here is
// ignored.
void enable_no_delay(int socket) {
    int one = 1;
    (void)setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

std::optional<sockaddr_in> ipv4_socket_address(const std::string& text, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // inet_pton takes dotted IPv4 text only, so host names fail here.
    if (inet_pton(AF_INET, text.c_str(), &address.sin_addr) != 1) return std::nullopt;
    return address;
}

std::uint16_t bound_port(int socket) {
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    // A failure reports port 0.
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return 0;
    return ntohs(bound.sin_port);
}

bool bind_any(int socket, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    return ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

void close_socket(int& socket) {
    if (socket >= 0) ::close(socket);
    // Resetting to -1 makes a second close do nothing.
    socket = -1;
}

}  // namespace

// There is nothing to start on POSIX, so this always succeeds.
bool sockets_ready() { return true; }

TcpConnection::TcpConnection(int socket, std::string endpoint, std::string peer_ip)
    : socket_(socket), endpoint_(std::move(endpoint)), peer_ip_(std::move(peer_ip)) {}

TcpConnection::~TcpConnection() {
    // The exchange makes shutdown happen once, whether or not close() already ran; the descriptor
    // itself is closed only here.
    if (!closed_.exchange(true)) ::shutdown(socket_, SHUT_RDWR);
    ::close(socket_);
}

void TcpConnection::close() {
    // Shutting down instead of closing wakes a poll or recv in another thread, and the descriptor
    // number cannot be reused before destruction.
    if (!closed_.exchange(true)) ::shutdown(socket_, SHUT_RDWR);
}

std::optional<std::string> TcpConnection::read(std::size_t n, std::int64_t deadline) {
    std::string received;
    if (n == 0) return received;
    received.reserve(n);
    char buffer[kReceiveChunk];
    while (received.size() < n) {
        // Both checks run on every pass, so a close or an elapsed deadline ends the read even
        // while data keeps arriving.
        if (closed_.load()) return std::nullopt;
        if (monotonic_now_ns() >= deadline) return std::nullopt;
        int ready = wait_for(socket_, POLLIN, slice_ms(deadline, kTransferSliceMs));
        if (ready < 0) return std::nullopt;
        // A time-out loops back to the deadline check.
        if (ready == 0) continue;
        // The read never asks for more than is still owed, so bytes beyond n stay in the socket
        // for the next read.
        std::size_t wanted = std::min(n - received.size(), kReceiveChunk);
        ssize_t count = ::recv(socket_, buffer, wanted, 0);
        // An end of stream before n bytes arrive discards what was already received.
        if (count == 0) return std::nullopt;
        if (count < 0) {
            if (retry_later(errno)) continue;
            return std::nullopt;
        }
        received.append(buffer, static_cast<std::size_t>(count));
    }
    return received;
}

bool TcpConnection::write(std::string_view bytes, std::int64_t deadline) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        if (closed_.load()) return false;
        if (monotonic_now_ns() >= deadline) return false;
        int ready = wait_for(socket_, POLLOUT, slice_ms(deadline, kTransferSliceMs));
        if (ready < 0) return false;
        if (ready == 0) continue;
        std::size_t piece = std::min(bytes.size() - sent, kSendChunk);
        // MSG_NOSIGNAL makes a closed peer give an error instead of SIGPIPE.
        ssize_t count = ::send(socket_, bytes.data() + sent, piece, MSG_NOSIGNAL);
        if (count < 0) {
            if (retry_later(errno)) continue;
            return false;
        }
        // A partial send moves the offset forward by the bytes it actually took.
        sent += static_cast<std::size_t>(count);
    }
    return true;
}

bool TcpConnection::has_data() {
    if (closed_.load()) return false;
    // A zero-time poll never blocks; the peek then looks at a byte without consuming it, and an
    // end of stream or an error gives false.
    if (wait_for(socket_, POLLIN, 0) <= 0) return false;
    char byte;
    return ::recv(socket_, &byte, 1, MSG_PEEK) > 0;
}

bool TcpConnection::peer_gone() {
    if (closed_.load()) return true;
    // Nothing readable means the peer has not been seen to leave.
    if (wait_for(socket_, POLLIN, 0) <= 0) return false;
    char byte;
    ssize_t count = ::recv(socket_, &byte, 1, MSG_PEEK);
    // Readable with zero bytes peeked means the peer ended the stream.
    if (count == 0) return true;
    if (count > 0) return false;
    // Any error other than a retryable one counts as gone.
    return !retry_later(errno);
}

std::unique_ptr<TcpConnection> connect_tcp(const std::string& ipv4, std::uint16_t port, std::int64_t deadline,
                                           Loopback loopback, const std::function<bool()>& should_stop) {
    auto address = ipv4_socket_address(ipv4, port);
    if (!address) return nullptr;
    // A non-local target is refused before a socket is created.
    if (!on_local_network(reinterpret_cast<const sockaddr&>(*address), loopback)) return nullptr;
    int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (socket < 0) return nullptr;

    if (::connect(socket, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        // A non-blocking connect normally reports EINPROGRESS, and EINTR is treated the same: the
        // connect goes on in the background.
        if (errno != EINPROGRESS && errno != EINTR) {
            ::close(socket);
            return nullptr;
        }
        for (;;) {
            int ready = wait_for(socket, POLLOUT, slice_ms(deadline, kConnectSliceMs));
            if (ready > 0) {
                int error = 0;
                socklen_t length = sizeof error;
                // A writable socket means the connect has finished; SO_ERROR tells whether it
                // succeeded.
                if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
                    ::close(socket);
                    return nullptr;
                }
                break;
            }
            // This is reached on a poll error or a time-out slice, and it checks the deadline and
            // the cancel test before the next slice.
            if (ready < 0 || monotonic_now_ns() >= deadline || (should_stop && should_stop())) {
                ::close(socket);
                return nullptr;
            }
        }
    }
    enable_no_delay(socket);
    return std::make_unique<TcpConnection>(socket, endpoint_text(reinterpret_cast<const sockaddr&>(*address)), ipv4);
}

TcpListener::~TcpListener() { close(); }

void TcpListener::close() {
    close_socket(socket_);
    port_ = 0;
}

bool TcpListener::open(std::uint16_t port) {
    // Any earlier socket is closed first, so a failed reopen leaves the listener closed with port
    // 0.
    close();
    int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (socket < 0) return false;
    // Lets a restarted listener take its port back from connections in
    // TIME_WAIT; an active listener on the port still makes bind fail.
    int one = 1;
    (void)setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (!bind_any(socket, port) || ::listen(socket, kBacklog) != 0) {
        ::close(socket);
        return false;
    }
    socket_ = socket;
    // Reading the port back reports the port the system chose when 0 was asked for.
    port_ = bound_port(socket);
    return true;
}

std::unique_ptr<TcpConnection> TcpListener::accept(int timeout_ms, Loopback loopback, std::string* refused_endpoint,
                                                   bool* failed) {
    if (failed != nullptr) *failed = false;
    if (socket_ < 0) return nullptr;
    int ready = wait_for(socket_, POLLIN, timeout_ms);
    if (ready <= 0) {
        // A plain time-out is not reported as a failure; only a poll error is.
        if (failed != nullptr) *failed = ready < 0;
        return nullptr;
    }
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // accept4 sets non-blocking and close-on-exec on the new socket in the same call.
    int socket = ::accept4(socket_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (socket < 0) {
        // A peer that gave up before we took it is no failure of ours.
        if (failed != nullptr) *failed = !(retry_later(errno) || errno == ECONNABORTED);
        return nullptr;
    }
    const auto& peer_address = reinterpret_cast<const sockaddr&>(peer);
    // The peer is checked only after accepting, so a refused peer sees its connection closed at
    // once.
    if (!on_local_network(peer_address, loopback)) {
        if (refused_endpoint != nullptr) *refused_endpoint = endpoint_text(peer_address);
        ::close(socket);
        return nullptr;
    }
    enable_no_delay(socket);
    return std::make_unique<TcpConnection>(socket, endpoint_text(peer_address), address_text(peer_address));
}

UdpSocket::~UdpSocket() { close(); }

void UdpSocket::close() {
    close_socket(socket_);
    port_ = 0;
}

bool UdpSocket::open(std::uint16_t port) {
    close();
    // The UDP socket follows the same sequence as the listener: close first, then create, set
    // options and bind.
    int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (socket < 0) return false;
    int one = 1;
    (void)setsockopt(socket, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    // A given port (discovery, onboarding) is shared by every service on the machine. A port the
    // system picks is this socket's alone: with reuse allowed, the system could pick a port that
    // another socket allowing reuse holds, or a later socket allowing reuse could bind this one's
    // (the given ports lie within the range the system picks from), and the socket bound later
    // takes the other's datagrams.
    if (port != 0) (void)setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (!bind_any(socket, port)) {
        ::close(socket);
        return false;
    }
    socket_ = socket;
    port_ = bound_port(socket);
    return true;
}

bool UdpSocket::send_to(std::string_view bytes, const std::string& ipv4, std::uint16_t port) {
    auto address = ipv4_socket_address(ipv4, port);
    if (!address || socket_ < 0) return false;
    ssize_t count = ::sendto(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
    return count >= 0 && static_cast<std::size_t>(count) == bytes.size();
}

bool UdpSocket::broadcast(std::string_view bytes, std::uint16_t port) {
    // The limited broadcast address, which covers the sender's local segment.
    return send_to(bytes, "255.255.255.255", port);
}

std::optional<Datagram> UdpSocket::receive(int timeout_ms, Loopback loopback) {
    if (socket_ < 0) return std::nullopt;
    // A time-out and a poll error both give nothing.
    if (wait_for(socket_, POLLIN, timeout_ms) <= 0) return std::nullopt;
    char buffer[kMaximumDatagram];
    sockaddr_storage sender{};
    socklen_t length = sizeof sender;
    // MSG_TRUNC makes recvfrom report the datagram's real length, so a longer
    // one is recognised and dropped instead of read cut short.
    ssize_t count =
        ::recvfrom(socket_, buffer, sizeof buffer, MSG_TRUNC, reinterpret_cast<sockaddr*>(&sender), &length);
    // With MSG_TRUNC a 3000-byte datagram reports 3000, which is more than the 2048-byte buffer,
    // so it is dropped although it has already been consumed.
    if (count < 0 || static_cast<std::size_t>(count) > sizeof buffer) return std::nullopt;
    const auto& sender_address = reinterpret_cast<const sockaddr&>(sender);
    Datagram datagram;
    datagram.bytes.assign(buffer, static_cast<std::size_t>(count));
    datagram.sender = address_text(sender_address);
    // Only IPv4 and IPv6 senders carry a port here; any other family leaves it 0.
    if (sender.ss_family == AF_INET) {
        datagram.sender_port = ntohs(reinterpret_cast<const sockaddr_in&>(sender).sin_port);
    } else if (sender.ss_family == AF_INET6) {
        datagram.sender_port = ntohs(reinterpret_cast<const sockaddr_in6&>(sender).sin6_port);
    }
    datagram.sender_on_local_network = on_local_network(sender_address, loopback);
    return datagram;
}

}  // namespace tamrelsafe::lan
