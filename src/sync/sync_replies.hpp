// What every call of the sync service shares: the outcome type, the judging of a response,
// the writer of small flat JSON request bodies, the user texts made from a failed reply or
// from the service's own error description, and small validators of what the service sends.
// Nothing here keeps state or takes a lock; any thread may call it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json.hpp"
#include "sync/http_exchange.hpp"
#include "vault/sync_account.hpp"  // is_valid_auth_token

namespace tamrelsafe {

enum class SyncError : int {
    ok = 0,
    network = 1,     // no HTTP response at all: the transport's text is the message
    logged_out = 2,  // 401 without "signed_out": the token is no longer valid
    signed_out = 3,  // 401 with the code "signed_out": the service signed this device out
    wrong_password = 4,
    email_unconfirmed = 5,
    too_many_attempts = 6,  // 429
    refused = 7,
    not_found = 8,
    conflict = 9,    // an upload whose last id is no longer the online copy
    too_large = 10,  // a package over 20 MiB: nothing was sent
    unexpected_response = 11,
    service_failed = 12,  // 500 or above
    account_locked = 13,
    unlock_code_replaced = 14,
    unlock_code_expired = 15,
    not_unlock_device = 16,
};

inline constexpr std::string_view kUnexpectedResponseMessage = "Unexpected response from the sync service.";
inline constexpr std::string_view kServiceFailedMessage = "The sync service failed.";
inline constexpr std::string_view kTooManyAttemptsMessage =
    "Too many attempts, please wait a few minutes and try again.";

// The 401 test reads at most this much of the body.
inline constexpr std::size_t kUnauthorisedBodyBytes = 4096;

// network for status 0, logged_out or signed_out for 401, too_many_attempts for 429,
// service_failed for 500 and above; ok for every other status, which the call judges itself.
[[nodiscard]] SyncError classify_response(const HttpResponse& response);

// The message of a failed classify_response: the 429 text, else the transport's text, else
// "The sync service failed.".
[[nodiscard]] std::string sync_failure_message(SyncError error, const HttpResponse& response);

// The service's own description of a refusal, quoted: "detail" when it is a string, else the
// first message of the first member (in key order) that holds a list of messages; else the
// fallback unchanged.
[[nodiscard]] std::string service_says_message(const tamrel_json::Json& body, const std::string& fallback);

// "The sync service says: \"<text>\"", the text cleaned of malformed UTF-8, controls and
// bidirectional marks, blanks run together, and cut to 200 bytes on a character boundary.
[[nodiscard]] std::string quote_service_text(std::string_view text);

// {"key": "value", ...} with the members in the order given, every value a string; the exact
// length is computed first and the text allocated once (it may hold a password).
using JsonMember = std::pair<std::string_view, std::string_view>;
[[nodiscard]] std::string flat_json_object(const std::vector<JsonMember>& members);

// The value's string when it is a lower-case UUID (8-4-4-4-12 hexadecimal digits), else empty.
[[nodiscard]] std::string uuid_text(const tamrel_json::Json& value);

// The value's string, cut to 40 bytes, when that is a time text; else empty.
[[nodiscard]] std::string json_time_text(const tamrel_json::Json& value);
// The same for a time text the service sent and the client kept.
[[nodiscard]] std::string service_time_text(std::string_view text);

[[nodiscard]] bool is_logged_out(SyncError error);

// The message of a locked account, naming the lock's end in local time when it is known.
[[nodiscard]] std::string account_locked_message(std::string_view ends);

}  // namespace tamrelsafe
