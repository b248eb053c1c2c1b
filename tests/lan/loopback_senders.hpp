// Sockets bound to one address of 127.0.0.0/8 (Linux answers on all of it), so that a service
// on loopback sees many different senders and peers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tamrelsafe::lan::testing {

class LoopbackSocket {
public:
    // A TCP (SOCK_STREAM) or UDP (SOCK_DGRAM) socket bound to 127.0.0.<host>.
    LoopbackSocket(int type, std::uint8_t host) : socket_(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
        const sockaddr_in own = address(host, 0);
        bound_ = socket_ >= 0 && ::bind(socket_, reinterpret_cast<const sockaddr*>(&own), sizeof own) == 0;
    }
    ~LoopbackSocket() {
        if (socket_ >= 0) {
            ::close(socket_);
        }
    }
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    // TCP: connects to 127.0.0.1 at the port.
    [[nodiscard]] bool connect_to(std::uint16_t port) {
        const sockaddr_in to = address(1, port);
        return bound_ && ::connect(socket_, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    }
    // UDP: one datagram to 127.0.0.1 at the port.
    [[nodiscard]] bool send_to(std::string_view bytes, std::uint16_t port) {
        const sockaddr_in to = address(1, port);
        return bound_ && ::sendto(socket_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                                  sizeof to) == static_cast<ssize_t>(bytes.size());
    }
    // TCP: the peer ended or reset the connection within the time, without sending anything.
    [[nodiscard]] bool closed_by_peer(int within_ms) {
        pollfd waiting{socket_, POLLIN, 0};
        if (::poll(&waiting, 1, within_ms) <= 0) {
            return false;
        }
        char byte = 0;
        return ::recv(socket_, &byte, 1, MSG_DONTWAIT) <= 0;
    }

private:
    static sockaddr_in address(std::uint8_t host, std::uint16_t port) {
        sockaddr_in value{};
        value.sin_family = AF_INET;
        value.sin_port = htons(port);
        value.sin_addr.s_addr = htonl((127U << 24) | host);
        return value;
    }

    int socket_;
    bool bound_ = false;
};

}  // namespace tamrelsafe::lan::testing
