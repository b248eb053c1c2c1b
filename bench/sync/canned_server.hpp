// A plain-http server on loopback for the benchmarks: it answers each request with a canned
// reply chosen by the start of its request line (or the default one), then closes the
// connection. Runs on a thread of its own for the life of the program.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "sync/url.hpp"

namespace tamrelsafe::bench {

// Answers every request with the current canned reply, then closes the connection.
class CannedServer {
public:
    CannedServer() {
        std::signal(SIGPIPE, SIG_IGN);
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 16);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        std::thread([this] { serve(); }).detach();
    }

    // The reply to every request whose request line has no reply of its own.
    void set_reply(int status, const std::string& body) { set_reply_for("", status, body); }
    // The reply to requests whose request line starts with `request_line` ("GET /snapshot/ ").
    void set_reply_for(const std::string& request_line, int status, const std::string& body) {
        std::string reply = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
                            "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        const std::lock_guard guard(mutex_);
        replies_[request_line] = std::move(reply);
    }

    [[nodiscard]] Url url() const { return Url{false, "127.0.0.1", std::to_string(port_), ""}; }

private:
    void serve() {
        std::string request;
        for (;;) {
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            read_request(connection, request);
            std::string reply;
            {
                const std::lock_guard guard(mutex_);
                for (const auto& [line, canned] : replies_) {
                    if (request.compare(0, line.size(), line) == 0) reply = canned;  // the longest match wins
                }
            }
            for (std::size_t sent = 0; sent < reply.size();) {
                const ssize_t n = ::send(connection, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            ::shutdown(connection, SHUT_WR);
            char drain[256];
            while (::recv(connection, drain, sizeof drain, 0) > 0) {
            }
            ::close(connection);
        }
    }

    // The head, then as many body bytes as Content-Length says.
    static void read_request(int connection, std::string& request) {
        request.clear();
        char piece[65536];
        std::size_t wanted = std::string::npos;
        while (request.size() < wanted) {
            const ssize_t n = ::recv(connection, piece, sizeof piece, 0);
            if (n <= 0) return;
            request.append(piece, static_cast<std::size_t>(n));
            if (wanted != std::string::npos) continue;
            const std::size_t head_end = request.find("\r\n\r\n");
            if (head_end == std::string::npos) continue;
            const std::size_t length_at = request.find("Content-Length: ");
            const std::size_t length =
                length_at != std::string::npos && length_at < head_end ? std::stoul(request.substr(length_at + 16)) : 0;
            wanted = head_end + 4 + length;
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::map<std::string, std::string> replies_;
};

}  // namespace tamrelsafe::bench
