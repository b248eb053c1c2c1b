/*
 * Implements each sync call as one HTTP exchange. A call builds its request body and sends it
 * through exchange, which answers 401 itself for a token that fails is_valid_auth_token. The
 * shared statuses from classify_response can end the call first. After that the call parses the
 * JSON reply and checks the type of each member it reads before it fills a reply and marks it ok.
 * A reply that lacks what a call needs becomes unexpected_response. Bodies holding a password go
 * through exchange_secret_body. The download reads its base64 content in place and skips decoding
 * when the text's ends give the known seal mark.
 */
#include "sync/sync_calls.hpp"

#include <algorithm>
#include <optional>

#include "base64.hpp"
#include "container.hpp"
#include "lan/protocol/key_schedule.hpp"
#include "wiped_string.hpp"

namespace tamrelsafe {
namespace {

using tamrel_json::Json;

// Used only to report a package's size in whole MiB; integer division rounds down.
constexpr std::size_t kBytesPerMib = 1048576;
// The newest history entry's id must be 1 to this many bytes, or the reply counts as unexpected.
constexpr std::size_t kMaxHistoryIdBytes = 64;
// The history timestamp is cut to this many bytes; a shorter text is kept whole.
constexpr std::size_t kHistoryTimeBytes = 40;

// The exchange of every call. A token that could not be valid never goes into a header (it
// could end the header line early); the call then sees what a refused token gives, 401.
HttpResponse exchange(const Url& server, std::string_view method, std::string_view path, std::string_view body,
                      std::string_view token, std::size_t cap) {
    // An empty token is passed on unchanged: login sends none and needs no check.
    if (!token.empty() && !is_valid_auth_token(token)) {
        HttpResponse refused;
        refused.status = 401;
        return refused;
    }
    return http_exchange(server, method, path, body, token, cap);
}

// The same for a body that holds a password: the body is wiped as soon as the exchange ends.
HttpResponse exchange_secret_body(const Url& server, std::string_view method, std::string_view path, std::string& body,
                                  std::string_view token) {
    // The guard's destructor runs after exchange has returned its value, so the body stays intact
    // for the whole exchange.
    const ScopedWipe wipe_body(body);
    return exchange(server, method, path, body, token, kReplyCap);
}

// The parser's error text is dropped. Callers check the shape of every member they read, so a
// reply that does not parse ends up as unexpected.
Json parse(std::string_view body) {
    std::string error;
    return Json::parse(body, error);  // a body that does not parse is null
}

// True, with the reply's error and message set, when the shared statuses end the call.
template <typename Reply>
bool ended_by_status(const HttpResponse& response, Reply& reply) {
    // Any verdict other than ok ends the call here. With ok, the status is left for the call
    // itself to judge.
    const SyncError error = classify_response(response);
    if (error == SyncError::ok) return false;
    reply.error = error;
    reply.message = sync_failure_message(error, response);
    return true;
}

// The snapshot calls word every such failure the same way.
template <typename Reply>
bool ended_by_status_plainly(const HttpResponse& response, Reply& reply) {
    const SyncError error = classify_response(response);
    if (error == SyncError::ok) return false;
    reply.error = error;
    // The exchange's own error text when there is one, otherwise the fixed service message.
    reply.message = response.error.empty() ? std::string(kServiceFailedMessage) : response.error;
    return true;
}

// Takes the reply by value and returns it, so callers pass std::move(reply) or a fresh reply.
template <typename Reply>
Reply with_error(Reply reply, SyncError error, std::string message) {
    reply.error = error;
    reply.message = std::move(message);
    return reply;
}

template <typename Reply>
Reply unexpected(Reply reply) {
    return with_error(std::move(reply), SyncError::unexpected_response, std::string(kUnexpectedResponseMessage));
}

template <typename Reply>
Reply succeeded(Reply reply) {
    // Needed because every reply defaults to SyncError::network; this also clears any message.
    return with_error(std::move(reply), SyncError::ok, std::string());
}

bool code_is(const Json& body, std::string_view code) { return body["code"].string_value() == code; }

// GCC vectorizes loops at -O2 only when asked.
#if defined(__GNUC__) && !defined(__clang__)
#define TAMREL_VECTORIZE [[gnu::optimize("tree-vectorize")]]
#else
#define TAMREL_VECTORIZE
#endif

// A download is megabytes of base64 that this count passes over before the parser starts, so it
// counts in blocks whose sums fit a byte, which the compiler turns into vector code.
TAMREL_VECTORIZE std::size_t structure_bytes(std::string_view body) {
    // Each byte adds at most 1, so a block's sum is at most 240 and fits the unsigned char. A
    // 1000-byte body runs four full blocks and a last one of 40 bytes.
    constexpr std::size_t kBlockBytes = 240;  // whole vectors, and sums below 256
    const auto* bytes = reinterpret_cast<const unsigned char*>(body.data());
    std::size_t count = 0;
    for (std::size_t start = 0; start < body.size(); start += kBlockBytes) {
        const std::size_t end = std::min(body.size(), start + kBlockBytes);
        unsigned char in_block = 0;
        for (std::size_t at = start; at < end; ++at) {
            const unsigned char byte = bytes[at];
            // Bitwise OR of the four comparisons gives 0 or 1 without branching, which keeps the
            // inner loop vectorizable.
            in_block += static_cast<unsigned char>((byte == '{') | (byte == '[') | (byte == ':') | (byte == ','));
        }
        count += in_block;
    }
    return count;
}

// The seal mark of the package that the base64 text encodes, from the text's ends alone; empty
// when they do not decode as the ends of a longer text.
std::string package_mark_of_text(std::string_view text) {
    // The number of base64 characters that cover the longest container start, in whole
    // four-character groups.
    constexpr std::size_t kStartChars = (tamrel_storage::kLongestContainerStart + 2) / 3 * 4;
    constexpr std::size_t kTagChars = (tamrel_enc::kTagBytes + 2) / 3 * 4;  // 16 or more bytes at any padding
    // Only whole four-character groups are accepted. Requiring the start and tag slices together
    // to fit means they never overlap.
    if (text.size() % 4 != 0 || text.size() < kStartChars + kTagChars) return {};
    try {
        const std::string start = tamrel_base_64::decode(text.substr(0, kStartChars));
        const std::string end = tamrel_base_64::decode(text.substr(text.size() - kTagChars));
        // Payload length is three bytes per group minus the padding. For example, 24 characters
        // ending "==" give 18 − 2 = 16 bytes.
        const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
        // The start slice must decode to exactly the container start, so it cannot include the
        // padded last group. The end slice must lose exactly the text's padding.
        if (start.size() != tamrel_storage::kLongestContainerStart || end.size() != kTagChars / 4 * 3 - padding) {
            return {};
        }
        // The mark is built from the package length derived from the text, its first bytes, and
        // its last kTagBytes bytes.
        return tamrel_storage::seal_mark(tamrel_storage::kPackageMagic, text.size() / 4 * 3 - padding, start,
                                         std::string_view(end).substr(end.size() - tamrel_enc::kTagBytes));
    } catch (const tamrel_base_64::Base64DecodeError&) {
        return {};
    }
}

// Called only after the shared statuses have passed. A 400 with an unknown code still counts as a
// wrong password, using the service's wording when it gives one. A 403 with an unknown code counts
// as unexpected.
LoginReply judge_login(const HttpResponse& response, Json& body, const std::string& cleaned_name) {
    LoginReply reply;
    if (response.status == 400) {
        if (code_is(body, "inactive_account")) {
            return with_error(std::move(reply), SyncError::email_unconfirmed,
                              "Confirm your email address with the link we sent to it, then log in again. No email? "
                              "The website can send it again.");
        }
        if (code_is(body, "invalid_credentials")) {
            return with_error(std::move(reply), SyncError::wrong_password,
                              "The email address or the password is wrong.");
        }
        return with_error(std::move(reply), SyncError::wrong_password, service_says_message(body, "Could not log in."));
    }
    if (response.status == 403) {
        if (code_is(body, "account_locked")) {
            reply.lock_until = json_time_text(body["until"]);
            std::string message = account_locked_message(reply.lock_until);
            return with_error(std::move(reply), SyncError::account_locked, std::move(message));
        }
        if (code_is(body, "unlock_token_replaced")) {
            return with_error(std::move(reply), SyncError::unlock_code_replaced,
                              "A newer code was emailed, use the latest.");
        }
        if (code_is(body, "unlock_token_expired")) {
            return with_error(std::move(reply), SyncError::unlock_code_expired,
                              "This code expired. If the password is right, we emailed a new one.");
        }
        return unexpected(std::move(reply));
    }
    const Json& token = body["auth_token"];
    // Any status other than 400 or 403 succeeds only as 200 with a token that passes the same
    // check the header needs.
    if (response.status != 200 || !token.is_string() || !is_valid_auth_token(token.string_value())) {
        return unexpected(std::move(reply));
    }
    reply.token.assign(token.string_value());
    const Json& device = body["device"];
    // The service's name for the device, sanitized, when it sends one; otherwise the name this
    // call sent.
    reply.device_name =
        device["name"].is_string() ? tamrel_lan::sanitize_text(device["name"].string_value()) : cleaned_name;
    reply.device_id = uuid_text(device["id"]);
    // An account lock is reported only when the reply's lock member is an object.
    if (const Json& lock = body["lock"]; lock.is_object()) {
        reply.lock = AccountLock{json_time_text(lock["began"]), json_time_text(lock["ends"])};
    }
    return succeeded(std::move(reply));
}

}  // namespace

LoginReply online_login(const Url& server, std::string_view email, const SecretString& password,
                        std::string_view device_name, std::string_view unlock_code) {
    const std::string cleaned_name = tamrel_lan::sanitize_text(device_name);
    // The password is copied into the request body; exchange_secret_body wipes that copy.
    std::vector<JsonMember> members = {{"email", email}, {"password", password.view()}};
    // A device name that is empty once sanitized is left out of the request.
    if (!cleaned_name.empty()) members.emplace_back("device_name", cleaned_name);
    if (!unlock_code.empty()) members.emplace_back("unlock_token", unlock_code);
    std::string body = flat_json_object(members);
    // An empty token sends the request without authentication.
    const HttpResponse response = exchange_secret_body(server, "POST", "/auth/token/login/", body, "");
    LoginReply reply;
    if (ended_by_status(response, reply)) return reply;
    Json parsed = parse(response.body);
    // The parsed tree holds the auth token. It is wiped on return, after judge_login has copied
    // the token into reply.token.
    const tamrelsafe::ScopedWipe wipe_token(parsed);
    return judge_login(response, parsed, cleaned_name);
}

SyncError online_logout(const Url& server, const SecretString& token) {
    const HttpResponse response = exchange(server, "POST", "/auth/token/logout/", "{}", token.view(), kReplyCap);
    switch (const SyncError error = classify_response(response)) {
        case SyncError::logged_out:
            return SyncError::ok;  // the token is gone already
        case SyncError::ok:
            // Shared checks passed, but only 204 counts as a logout; any other status is
            // unexpected.
            return response.status == 204 ? SyncError::ok : SyncError::unexpected_response;
        default:
            return error;
    }
}

DeviceReply online_current_device(const Url& server, const SecretString& token) {
    const HttpResponse response = exchange(server, "GET", "/auth/devices/current/", "", token.view(), kReplyCap);
    DeviceReply reply;
    if (ended_by_status(response, reply)) return reply;
    const Json body = parse(response.body);
    reply.id = uuid_text(body["id"]);
    // Returns a fresh reply, so a failed call carries no id.
    if (response.status != 200 || reply.id.empty()) return unexpected(DeviceReply{});
    reply.name = tamrel_lan::sanitize_text(body["name"].string_value());
    return succeeded(std::move(reply));
}

DeviceListReply online_list_devices(const Url& server, const SecretString& token) {
    const HttpResponse response = exchange(server, "GET", "/auth/devices/", "", token.view(), kReplyCap);
    DeviceListReply reply;
    if (ended_by_status(response, reply)) return reply;
    const Json body = parse(response.body);
    if (response.status != 200 || !body.is_array()) return unexpected(std::move(reply));
    for (const Json& element : body.array_items()) {
        OnlineDevice device;
        device.id = uuid_text(element["id"]);
        // Entries without a valid id are skipped rather than failing the whole list, which keeps
        // OnlineDevice::id non-empty.
        if (device.id.empty()) continue;
        device.name = tamrel_lan::sanitize_text(element["name"].string_value());
        device.created = json_time_text(element["created"]);
        device.last_seen = json_time_text(element["last_seen"]);
        device.current = element["current"].bool_value();
        // Only the exact string "website" marks a website session.
        device.website = element["kind"].is_string() && element["kind"].string_value() == "website";
        reply.devices.push_back(std::move(device));
    }
    return succeeded(std::move(reply));
}

DeviceReply online_rename_device(const Url& server, const SecretString& token, std::string_view name) {
    const std::string cleaned = tamrel_lan::sanitize_text(name);
    // Refused locally, with no exchange, when nothing is left after sanitizing.
    if (cleaned.empty()) return with_error(DeviceReply{}, SyncError::refused, "Enter a name for this device.");
    // Building the body through Json quotes and escapes the name.
    const std::string body = Json(Json::object{{"name", Json(cleaned)}}).dump();
    const HttpResponse response = exchange(server, "PATCH", "/auth/devices/current/", body, token.view(), kReplyCap);
    DeviceReply reply;
    if (ended_by_status(response, reply)) return reply;
    const Json parsed = parse(response.body);
    if (response.status == 400) {
        return with_error(std::move(reply), SyncError::refused,
                          service_says_message(parsed, "The service refused the name."));
    }
    // Success needs 200 and a string name; the id may come back empty.
    if (response.status != 200 || !parsed["name"].is_string()) return unexpected(std::move(reply));
    reply.name = tamrel_lan::sanitize_text(parsed["name"].string_value());
    reply.id = uuid_text(parsed["id"]);
    return succeeded(std::move(reply));
}

SyncError online_remove_device(const Url& server, const SecretString& token, std::string_view device_id,
                               const SecretString& password) {
    // Only an id that uuid_text accepts is put into the request path.
    if (uuid_text(Json(device_id)).empty()) return SyncError::refused;
    std::string body = flat_json_object({{"current_password", password.view()}});
    const std::string path = "/auth/devices/" + std::string(device_id) + "/";
    const HttpResponse response = exchange_secret_body(server, "DELETE", path, body, token.view());
    if (const SyncError error = classify_response(response); error != SyncError::ok) return error;
    switch (response.status) {
        case 204:
            return SyncError::ok;
        case 404:
            return SyncError::not_found;
        // A 400 on removal is read as a wrong current password.
        case 400:
            return SyncError::wrong_password;
        default:
            return SyncError::unexpected_response;
    }
}

SnapshotUpload online_upload_snapshot(const Url& server, const SecretString& token, std::string_view package,
                                      std::string_view last_id) {
    // Checked before any encoding. For example, a 25,000,000-byte package is reported as 23 MiB.
    if (package.size() > kMaxPackageBytes) {
        return with_error(
            SnapshotUpload{}, SyncError::too_large,
            "The database is too large for online sync: " + std::to_string(package.size() / kBytesPerMib) +
                " MiB, the service stores at most 20 MiB.");
    }
    // {"content": "<base64>", "last_id": "<id>"}, with the package encoded straight into the body
    // (base64 needs no escaping): one allocation, one pass over the package.
    constexpr std::string_view kOpening = R"({"content": ")";
    // Drops the leading brace of the object text, so its member and closing brace follow the
    // content string.
    const std::string closing =
        last_id.empty() ? std::string("\"}") : "\", " + flat_json_object({{"last_id", last_id}}).substr(1);
    std::string body;
    // The exact final size is reserved, so the appends never reallocate.
    body.reserve(kOpening.size() + tamrel_base_64::encoded_size(package.size()) + closing.size());
    body.append(kOpening);
    tamrel_base_64::encode_append(body, package);
    body.append(closing);
    const HttpResponse response = exchange(server, "POST", "/snapshot/", body, token.view(), kReplyCap);
    SnapshotUpload reply;
    if (ended_by_status_plainly(response, reply)) return reply;
    const Json parsed = parse(response.body);
    // A 400 whose last_id member is an array is read as a conflict. The message is left empty.
    if (response.status == 400 && parsed["last_id"].is_array())
        return with_error(std::move(reply), SyncError::conflict, "");
    // An upload succeeds only as 202 with a string id; the timestamp may be empty.
    if (response.status == 202 && parsed["id"].is_string()) {
        reply.id = parsed["id"].string_value();
        reply.timestamp = parsed["timestamp"].string_value();
        return succeeded(std::move(reply));
    }
    return with_error(std::move(reply), SyncError::unexpected_response,
                      service_says_message(parsed, std::string(kUnexpectedResponseMessage)));
}

SnapshotDownload online_download_snapshot(const Url& server, const SecretString& token, std::string_view known_mark) {
    const HttpResponse response = exchange(server, "GET", "/snapshot/", "", token.view(), kDownloadCap);
    SnapshotDownload reply;
    if (ended_by_status_plainly(response, reply)) return reply;
    // 404 means no online copy; the message is left empty.
    if (response.status == 404) return with_error(std::move(reply), SyncError::not_found, "");
    // Bounds the parser's work: a body with more than kMaxDownloadStructureBytes of these bytes is
    // rejected unparsed.
    if (structure_bytes(response.body) > kMaxDownloadStructureBytes) return unexpected(std::move(reply));
    // The content's text is read where it lies in the body, unless it holds escapes (base64 needs
    // none, but "\/" is allowed): the parser reads such a text into the tree.
    std::optional<std::string_view> content_in_body;
    tamrel_json::StreamedMembers streamed;
    streamed.starts = [](std::string_view member) {
        return member == "content" ? tamrel_json::StreamedMembers::Kind::string
                                   : tamrel_json::StreamedMembers::Kind::none;
    };
    // The view passed here starts at the opening quote. It returns the bytes consumed including
    // both quotes, or 0 to let the parser read the text itself. For example, "QUJD" gives end 5,
    // the view QUJD and a return of 6.
    streamed.read = [&content_in_body](std::string&, std::string_view rest) -> std::size_t {
        content_in_body.reset();  // a later member of the name replaces an earlier one
        const std::size_t end = rest.find('"', 1);
        if (end == std::string_view::npos || rest.substr(1, end - 1).find('\\') != std::string_view::npos) return 0;
        content_in_body = rest.substr(1, end - 1);
        return end + 1;
    };
    std::string error;
    const Json parsed = Json::parse(response.body, error, streamed);
    if (response.status != 200 || !parsed["id"].is_string() || !parsed["content"].is_string()) {
        return unexpected(std::move(reply));
    }
    // Points into response.body or into parsed, both of which live until the function returns.
    const std::string_view content = content_in_body ? *content_in_body : parsed["content"].string_value();
    // Without a known mark nothing is ever known. When the mark matches, content stays empty and
    // is not decoded.
    reply.known = !known_mark.empty() && package_mark_of_text(content) == known_mark;
    if (!reply.known) {
        try {
            // A decode failure leaves content empty, which is_package then rejects.
            reply.content = tamrel_base_64::decode(content);
        } catch (const tamrel_base_64::Base64DecodeError&) {
            // left empty: the copy is reported as damaged below
        }
    }
    reply.id = parsed["id"].string_value();
    reply.timestamp = parsed["timestamp"].string_value();
    reply.uploaded_by = uuid_text(parsed["uploaded_by"]);
    // The uploader's name is kept only alongside a valid uploader id.
    if (!reply.uploaded_by.empty() && parsed["uploaded_by_name"].is_string()) {
        reply.uploaded_by_name = tamrel_lan::sanitize_text(parsed["uploaded_by_name"].string_value());
    }
    if (reply.known || tamrel_storage::is_package(reply.content)) return succeeded(std::move(reply));
    // Damaged is set only when the reply named a copy, that is, a non-empty id.
    reply.damaged = !reply.id.empty();
    return with_error(std::move(reply), SyncError::unexpected_response,
                      "The online database is damaged or uses an unknown format.");
}

SnapshotUpload online_snapshot_history(const Url& server, const SecretString& token) {
    const HttpResponse response = exchange(server, "GET", "/snapshot/history/", "", token.view(), kReplyCap);
    SnapshotUpload reply;
    if (ended_by_status(response, reply)) return reply;
    const Json parsed = parse(response.body);
    if (response.status != 200 || !parsed.is_array()) return unexpected(std::move(reply));
    // An empty history means there is no copy online.
    if (parsed.array_items().empty()) return with_error(std::move(reply), SyncError::not_found, "");
    const Json& id = parsed[0]["id"];
    if (!id.is_string() || id.string_value().empty() || id.string_value().size() > kMaxHistoryIdBytes) {
        return unexpected(std::move(reply));
    }
    reply.id = id.string_value();
    reply.timestamp = parsed[0]["timestamp"].string_value().substr(0, kHistoryTimeBytes);
    return succeeded(std::move(reply));
}

LockReply online_get_lock(const Url& server, const SecretString& token) {
    const HttpResponse response = exchange(server, "GET", "/auth/lock/", "", token.view(), kReplyCap);
    LockReply reply;
    if (ended_by_status(response, reply)) return reply;
    const Json parsed = parse(response.body);
    if (response.status != 200 || !parsed["locked"].is_bool()) return unexpected(std::move(reply));
    reply.locked = parsed["locked"].bool_value();
    // The lock times are read only while the account is locked.
    if (reply.locked) {
        reply.began = json_time_text(parsed["began"]);
        reply.ends = json_time_text(parsed["ends"]);
    }
    return succeeded(std::move(reply));
}

LockReply online_decide_lock(const Url& server, const SecretString& token, bool unlock) {
    const std::string body = flat_json_object({{"action", unlock ? "unlock" : "keep"}});
    const HttpResponse response = exchange(server, "POST", "/auth/lock/", body, token.view(), kReplyCap);
    LockReply reply;
    if (ended_by_status(response, reply)) return reply;
    if (response.status == 204) return succeeded(std::move(reply));
    // Parses the body only for this check; its code decides the specific refusal.
    if (response.status == 403 && code_is(parse(response.body), "not_unlock_device")) {
        return with_error(
            std::move(reply), SyncError::not_unlock_device,
            "Only a device that logged in with the unlock code can unlock the account or keep it locked.");
    }
    return unexpected(std::move(reply));
}

}  // namespace tamrelsafe
