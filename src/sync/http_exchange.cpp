/*
 * Sends one HTTP/1.1 request over a Connection and gathers its response. The head and the first
 * body piece are built in one reserved string and written by send_bytes, and any body past the
 * first 1 MiB follows from the caller's view. receive_response then feeds arrivals to a
 * ResponseReader until it stops asking, and finish yields status and body. Each failure becomes
 * one sentence in HttpResponse::error, chosen from the connection's outcome or the reader's fault.
 */
#include "sync/http_exchange.hpp"

#include <algorithm>

#include "sync/connection.hpp"
#include "sync/http_response.hpp"
#include "wiped_string.hpp"

namespace tamrelsafe {
namespace {

constexpr std::size_t kRequestHeadRoom = 512;  // the fixed header lines and the length digits

// The head of the request and the first piece of its body (all of a short body, which so goes
// out in one write), in one string reserved up front so that it never reallocates and leaves no
// stray copy of the token or the body. The rest of a long body is sent from where it lies.
std::string request_start(const Url& url, std::string_view method, std::string_view path, std::string_view body,
                          std::string_view token) {
    const std::string host = url.authority();
    const std::string_view first_piece = body.substr(0, kSendPieceBytes);
    std::string request;
    // Every variable part is counted in the reserve and the fixed lines and length digits fit in
    // kRequestHeadRoom, so no append below reallocates and leaves an unwiped copy of the token.
    request.reserve(method.size() + url.path.size() + path.size() + host.size() + token.size() + first_piece.size() +
                    kRequestHeadRoom);
    request.append(method).append(" ").append(url.path).append(path).append(" HTTP/1.1\r\n");
    request.append("Host: ").append(host).append("\r\n");
    request.append("User-Agent: tamrelsafe-native\r\n");
    request.append("Accept: application/json\r\n");
    request.append("Connection: close\r\n");
    if (!token.empty()) request.append("Authorization: Token ").append(token).append("\r\n");
    // An empty POST still declares "Content-Length: 0"; other methods without a body send neither
    // line.
    if (!body.empty() || method == "POST") {
        request.append("Content-Type: application/json\r\n");
        request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    }
    // For a 3 MiB body, the first 1 MiB goes here and http_exchange sends the other 2 MiB from
    // offset 1 MiB.
    request.append("\r\n").append(first_piece);
    return request;
}

// Writes all of the bytes in pieces of at most 1 MiB.
bool send_bytes(Connection& connection, std::string_view bytes, const std::string& host, std::string& error) {
    using State = Connection::Transfer::State;
    // sent advances only by what a transfer moved, so a partial send retries the rest; after a
    // successful wait the same unsent piece is offered again.
    for (std::size_t sent = 0; sent < bytes.size();) {
        const std::string_view piece = bytes.substr(sent, kSendPieceBytes);
        const Connection::Transfer transfer = connection.send(piece);
        bool go_on = false;
        switch (transfer.state) {
            case State::moved:
                sent += transfer.bytes;
                connection.add_bytes_moved(transfer.bytes);
                go_on = true;
                break;
            // A TLS write may first need incoming data, so readability is awaited before retrying.
            case State::want_read:
                go_on = connection.wait(Connection::Readiness::readable);
                break;
            case State::want_write:
                go_on = connection.wait(Connection::Readiness::writable);
                break;
            // These leave go_on false, which gives the generic send message unless the outcome
            // says cancelled.
            case State::ended:
            case State::failed:
                break;
        }
        if (!go_on) {
            error = connection.outcome() == Connection::Outcome::cancelled
                        ? std::string(kCancelledText)
                        : "Could not send the request to " + host + ".";
            return false;
        }
    }
    return true;
}

// Outcome::none here means the wait itself failed rather than being cancelled or running out of
// time.
std::string failed_wait_text(const Connection& connection, const std::string& host) {
    switch (connection.outcome()) {
        case Connection::Outcome::cancelled:
            return std::string(kCancelledText);
        case Connection::Outcome::timed_out:
            return host + " did not answer in time.";
        case Connection::Outcome::none:
            break;
    }
    return "The connection to " + host + " failed.";
}

std::string fault_text(ResponseFault fault, const std::string& host) {
    switch (fault) {
        case ResponseFault::too_large:
            return "The response of " + host + " is too large.";
        case ResponseFault::incomplete:
            return "Incomplete response from " + host + ".";
        case ResponseFault::invalid:
        case ResponseFault::none:
            break;
    }
    return "Invalid response from " + host + ".";
}

// Reads until the response is complete by its framing, the stream ends or something fails.
void receive_response(Connection& connection, const std::string& host, std::size_t cap, HttpResponse& response) {
    using State = Connection::Transfer::State;
    ResponseReader reader(cap);
    std::string read_buffer(kReadBytes, '\0');
    // Wiped on every return path, since it held response bytes.
    const ScopedWipe wipe_read_buffer(read_buffer);
    for (bool reading = true; reading;) {
        // Checked before each receive as well as inside waits: a server that keeps data ready
        // never makes receive wait, so without these checks cancellation and the deadline would go
        // unseen.
        if (connection.is_cancelled()) {
            response.error = kCancelledText;
            return;
        }
        if (connection.deadline_passed()) {
            response.error = host + " did not answer in time.";
            return;
        }
        const Connection::Transfer transfer = connection.receive(read_buffer.data(), read_buffer.size());
        switch (transfer.state) {
            case State::moved:
                connection.add_bytes_moved(transfer.bytes);
                // add returns false once the reader is complete or has a fault; either ends the
                // loop and finish decides.
                reading = reader.add(std::string_view(read_buffer.data(), transfer.bytes));
                break;
            case State::want_read:
            case State::want_write: {
                const auto readiness = transfer.state == State::want_read ? Connection::Readiness::readable
                                                                          : Connection::Readiness::writable;
                if (!connection.wait(readiness)) {
                    response.error = failed_wait_text(connection, host);
                    return;
                }
                break;
            }
            // The peer closed the stream; finish judges whether a whole response arrived.
            case State::ended:
                reading = false;
                break;
            case State::failed:
                response.error = "The connection to " + host + " failed.";
                return;
        }
    }
    // Status and body are filled only without a fault; otherwise status stays 0.
    if (const ResponseFault fault = reader.finish(response.status, response.body); fault != ResponseFault::none) {
        response.error = fault_text(fault, host);
    }
}

}  // namespace

HttpResponse::HttpResponse(HttpResponse&& other) noexcept
    : status(other.status), body(WipedString::move_construct(other.body)), error(std::move(other.error)) {}

HttpResponse& HttpResponse::operator=(HttpResponse&& other) noexcept {
    status = other.status;
    WipedString::move_assign(body, other.body);
    error = std::move(other.error);
    return *this;
}

HttpResponse::~HttpResponse() { tamrelsafe::wipe(body); }

HttpResponse http_exchange(const Url& url, std::string_view method, std::string_view path, std::string_view body,
                           std::string_view token, std::size_t cap) {
    HttpResponse response;
    // The clock is read here, so the 60-second base deadline counts from this exchange's start,
    // resolution and handshake included.
    Connection connection(RequestCancellation::at_request_start(), request_clock_now());
    if (!connection.open(url, response.error)) return response;
    {
        std::string start = request_start(url, method, path, body, token);
        const ScopedWipe wipe_start(start);
        if (!send_bytes(connection, start, url.host, response.error)) return response;
    }
    // The rest of a body over 1 MiB goes out from the caller's storage without a copy.
    if (body.size() > kSendPieceBytes &&
        !send_bytes(connection, body.substr(kSendPieceBytes), url.host, response.error))
        return response;
    receive_response(connection, url.host, cap, response);
    return response;
}

}  // namespace tamrelsafe
