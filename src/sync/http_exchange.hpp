// One HTTP/1.1 request to the sync server and its response, over a new connection that is
// closed afterwards. Every failure is reported as status 0 and one sentence for the user;
// nothing is thrown for network, protocol or server failures. A server error status (4xx,
// 5xx) is a successful exchange that the caller judges.
//
// Every buffer that held request or response bytes (the token, passwords, the database) is
// wiped before it is released. Runs wholly on the calling thread; any thread may call it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "sync/url.hpp"

namespace tamrelsafe {

inline constexpr std::size_t kSendPieceBytes = 1048576;
inline constexpr std::size_t kReadBytes = 16384;

struct HttpResponse {
    int status = 0;     // 100 to 599; 0 when there was no complete response
    std::string body;   // the decoded body; empty for 204 and 304 and on failure; wiped when destroyed
    std::string error;  // one sentence when status is 0; never holds a token or a password

    HttpResponse() = default;
    HttpResponse(HttpResponse&& other) noexcept;
    HttpResponse& operator=(HttpResponse&& other) noexcept;
    HttpResponse(const HttpResponse&) = delete;
    HttpResponse& operator=(const HttpResponse&) = delete;
    ~HttpResponse();
};

// `method` is "GET", "POST", "PATCH" or "DELETE"; `path` begins with "/" and follows the
// server address's own path; `body` is JSON (may be empty); `token` may be empty (no
// Authorization line); `cap` is the largest response body the caller accepts.
// The request is cancelled by cancel_online_requests or the calling thread's stop flag.
[[nodiscard]] HttpResponse http_exchange(const Url& url, std::string_view method, std::string_view path,
                                         std::string_view body, std::string_view token, std::size_t cap);

}  // namespace tamrelsafe
