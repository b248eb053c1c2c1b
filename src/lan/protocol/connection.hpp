// Every byte of the local network protocol travels through these: a byte
// stream with deadlines (Connection, over TCP as TcpConnection), a listening
// socket that hands out only peers on a local network, an outgoing connect
// with a deadline and a cancel test, and the UDP socket of beacons and
// onboarding announcements.
//
// Deadlines are values of the monotonic clock in nanoseconds
// (monotonic_now_ns); a deadline is reached when the clock is at or past it.
// Nothing here throws on a network condition: failures are an empty
// optional, false or null. Sockets are IPv4, non-blocking, close-on-exec,
// waited on with poll.
#pragma once

#include "lan/protocol/addresses.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tamrelsafe::lan {

// POSIX sockets need no start-up; kept so that process start-up reads the
// same on every platform.
[[nodiscard]] bool sockets_ready();

// A byte connection. One thread reads and writes it at a time; close() may
// come from any thread and makes a waiting read or write fail.
class Connection {
public:
    virtual ~Connection() = default;
    // Exactly n bytes, or nothing (deadline, end of stream, failure, closed).
    // n = 0 gives an empty string at once.
    [[nodiscard]] virtual std::optional<std::string> read(std::size_t n, std::int64_t deadline) = 0;
    // True when every byte was sent before the deadline; empty is true.
    [[nodiscard]] virtual bool write(std::string_view bytes, std::int64_t deadline) = 0;
    // At least one byte can be read now.
    [[nodiscard]] virtual bool has_data() = 0;
    // Closed here, or the peer ended the stream with nothing left to read.
    [[nodiscard]] virtual bool peer_gone() = 0;
    virtual void close() = 0;
    // The peer's endpoint text: IP text, ":", the port.
    [[nodiscard]] virtual std::string address() const = 0;
};

class TcpConnection final : public Connection {
public:
    // Takes ownership of a connected non-blocking socket.
    TcpConnection(int socket, std::string endpoint, std::string peer_ip);
    ~TcpConnection() override;
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    [[nodiscard]] std::optional<std::string> read(std::size_t n, std::int64_t deadline) override;
    [[nodiscard]] bool write(std::string_view bytes, std::int64_t deadline) override;
    [[nodiscard]] bool has_data() override;
    [[nodiscard]] bool peer_gone() override;
    // Shuts the socket down once; the descriptor stays valid until destruction.
    void close() override;
    [[nodiscard]] std::string address() const override { return endpoint_; }
    [[nodiscard]] const std::string& peer_ip() const noexcept { return peer_ip_; }

private:
    int socket_;
    std::atomic<bool> closed_{false};
    std::string endpoint_;
    std::string peer_ip_;
};

// Connects to an IPv4 text (no host names, no port) on a local network.
// `should_stop` (may be empty) is consulted at least every 100 ms while the
// connect is pending.
[[nodiscard]] std::unique_ptr<TcpConnection> connect_tcp(const std::string& ipv4, std::uint16_t port,
                                                         std::int64_t deadline, Loopback loopback,
                                                         const std::function<bool()>& should_stop);

class TcpListener {
public:
    static constexpr int kBacklog = 16;

    TcpListener() = default;
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // Port 0 lets the system choose. Closes a socket already open.
    [[nodiscard]] bool open(std::uint16_t port);
    // One peer on a local network, or null after the time-out. A peer off the
    // local network is closed at once and its endpoint text stored in
    // `refused_endpoint`; `failed` reports a failing wait or accept.
    [[nodiscard]] std::unique_ptr<TcpConnection> accept(int timeout_ms, Loopback loopback,
                                                        std::string* refused_endpoint, bool* failed);
    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
    [[nodiscard]] bool is_open() const noexcept { return socket_ >= 0; }
    void close();

private:
    int socket_ = -1;
    std::uint16_t port_ = 0;
};

// One received UDP datagram.
struct Datagram {
    std::string bytes;   // 0 to kMaximumDatagram bytes
    std::string sender;  // IP text of the sender
    std::uint16_t sender_port = 0;
    bool sender_on_local_network = false;
};

class UdpSocket {
public:
    static constexpr std::size_t kMaximumDatagram = 2048;

    UdpSocket() = default;
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Broadcast-capable, bound to any address. A given port allows address reuse;
    // port 0 lets the system choose a port that no other socket holds or can join.
    // Closes a socket already open.
    [[nodiscard]] bool open(std::uint16_t port);
    [[nodiscard]] bool send_to(std::string_view bytes, const std::string& ipv4, std::uint16_t port);
    // To 255.255.255.255 only.
    [[nodiscard]] bool broadcast(std::string_view bytes, std::uint16_t port);
    // The next datagram within the time-out; a datagram longer than
    // kMaximumDatagram is consumed and yields nothing. Senders off the local
    // network are returned flagged, not dropped.
    [[nodiscard]] std::optional<Datagram> receive(int timeout_ms, Loopback loopback);
    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
    [[nodiscard]] bool is_open() const noexcept { return socket_ >= 0; }
    void close();

private:
    int socket_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace tamrelsafe::lan
