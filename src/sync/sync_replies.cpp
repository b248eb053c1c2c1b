/*
 * Implements the reply handling that every sync call shares. classify_response turns a status, and
 * for 401 a bounded read of the JSON body, into a SyncError. sync_failure_message and
 * service_says_message turn a failure into a user message; the service's own text goes through
 * quote_service_text, which drops malformed UTF-8, controls and direction marks, runs blanks
 * together and cuts long text on a character boundary. flat_json_object sizes each escaped piece
 * with escaped_size before writing it with append_escaped, which follows the same per-byte rule.
 * uuid_text and the time helpers accept only exactly shaped text and give an empty string for
 * anything else.
 */
#include "sync/sync_replies.hpp"

#include <algorithm>

#include "time_value.hpp"
#include "vault/display_texts.hpp"
#include "vault/text_helpers.hpp"

namespace tamrelsafe {
namespace {

// Byte cap on the cleaned quote before "..." is added.
constexpr std::size_t kQuotedTextBytes = 200;
// Only this many leading bytes of a service time text are kept and checked.
constexpr std::size_t kTimeTextBytes = 40;
// 32 hexadecimal digits plus 4 hyphens.
constexpr std::size_t kUuidBytes = 36;

// Reads the byte as unsigned so comparisons with values such as 0x80 hold even where char is
// signed.
unsigned char byte_at(std::string_view text, std::size_t at) { return static_cast<unsigned char>(text[at]); }

// U+061C, U+200E, U+200F, U+202A to U+202E and U+2066 to U+2069: invisible direction marks
// and embeddings, which the quote drops.
bool is_dropped_mark(std::string_view sequence) {
    // The one two-byte mark is matched whole. Every other dropped mark is three bytes led by 0xE2,
    // and its second byte selects which range of third bytes is dropped.
    if (sequence == "\xD8\x9C") return true;
    if (sequence.size() != 3 || byte_at(sequence, 0) != 0xE2) return false;
    const unsigned char second = byte_at(sequence, 1);
    const unsigned char third = byte_at(sequence, 2);
    if (second == 0x80) return third == 0x8E || third == 0x8F || (third >= 0xAA && third <= 0xAE);
    return second == 0x81 && third >= 0xA6 && third <= 0xA9;
}

// Covers every ASCII control, the space itself and DEL; quote_service_text turns each of these
// bytes into at most one space.
bool is_control_or_blank(unsigned char byte) { return byte <= 0x20 || byte == 0x7F; }

// Bytes of a JSON string value between its quotes, as flat_json_object writes them.
std::size_t escaped_size(std::string_view text) {
    std::size_t size = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        size += byte == '"' || byte == '\\' ? 2 : byte < 0x20 ? 6 : 1;
    }
    return size;
}

// Writes exactly what escaped_size counts, byte by byte, so the reservation in flat_json_object
// matches what is appended.
void append_escaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            out += "\\u00";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else {
            out += c;
        }
    }
}

}  // namespace

// Only statuses 0, 401, 429 and 500 or above are judged here. Any other status, including other
// 4xx and 3xx codes, returns ok and is left to the caller.
SyncError classify_response(const HttpResponse& response) {
    if (response.status == 0) return SyncError::network;
    if (response.status == 401) {
        std::string error;
        // Only a string "code" equal to "signed_out" within the first kUnauthorisedBodyBytes gives
        // signed_out; every other 401 becomes logged_out.
        const tamrel_json::Json body =
            tamrel_json::Json::parse(std::string_view(response.body).substr(0, kUnauthorisedBodyBytes), error);
        const tamrel_json::Json& code = body["code"];
        return code.is_string() && code.string_value() == "signed_out" ? SyncError::signed_out : SyncError::logged_out;
    }
    if (response.status == 429) return SyncError::too_many_attempts;
    if (response.status >= 500) return SyncError::service_failed;
    return SyncError::ok;
}

// For 429 the transport's text is ignored in favour of the fixed wait message.
std::string sync_failure_message(SyncError error, const HttpResponse& response) {
    if (error == SyncError::too_many_attempts) return std::string(kTooManyAttemptsMessage);
    return response.error.empty() ? std::string(kServiceFailedMessage) : response.error;
}

// Example: {"detail": 5, "email": ["taken"]} has a "detail" that is no string, so the result is
// The sync service says: "taken".
std::string service_says_message(const tamrel_json::Json& body, const std::string& fallback) {
    if (const tamrel_json::Json& detail = body["detail"]; detail.is_string()) {
        return quote_service_text(detail.string_value());
    }
    for (const auto& [key, value] : body.object_items()) {  // keys in ascending byte order
        if (!value.array_items().empty() && value[0].is_string()) return quote_service_text(value[0].string_value());
    }
    return fallback;
}

std::string quote_service_text(std::string_view text) {
    std::string cleaned;
    cleaned.reserve(std::min(text.size(), kQuotedTextBytes + 4));
    // Whole sequences are judged, and a byte that starts no well-formed one is dropped alone:
    // the bytes around a dropped one can never join into a character that is dropped itself.
    for (std::size_t at = 0; at < text.size();) {
        // A length of 0 is treated as a byte that starts no well-formed sequence, and only that
        // byte is skipped.
        const std::size_t length = utf8_sequence_length(text, at);
        if (length == 0) {
            ++at;
            continue;
        }
        const std::string_view sequence = text.substr(at, length);
        at += length;
        if (is_dropped_mark(sequence)) continue;
        // A control or blank becomes one space, but never at the start and never right after
        // another space. Example: "a\r\n b" becomes "a b".
        if (length == 1 && is_control_or_blank(byte_at(sequence, 0))) {
            if (!cleaned.empty() && cleaned.back() != ' ') cleaned += ' ';
        } else {
            cleaned += sequence;
        }
    }
    while (!cleaned.empty() && cleaned.back() == ' ') cleaned.pop_back();
    // The cut walks back over continuation bytes (10xxxxxx) so that no character is split.
    // Example: with a 3-byte character at bytes 199 to 201, byte 200 is a continuation byte, so
    // the cut lands at 199 and the result is 199 bytes plus "...".
    if (cleaned.size() > kQuotedTextBytes) {
        std::size_t cut = kQuotedTextBytes;
        while (cut > 0 && (static_cast<unsigned char>(cleaned[cut]) & 0xC0) == 0x80) --cut;
        cleaned.resize(cut);
        cleaned += "...";
    }
    return "The sync service says: \"" + cleaned + "\"";
}

// The reservation counts 2 for the braces and, for each member, its escaped key and value, 4 for
// the two pairs of quotes and 4 for the ": " and ", " separators, so the appends stay within the
// reserved capacity.
std::string flat_json_object(const std::vector<JsonMember>& members) {
    std::size_t size = 2;
    for (const auto& [key, value] : members) size += escaped_size(key) + escaped_size(value) + 4 + 4;
    std::string out;
    out.reserve(size);
    out += '{';
    for (const auto& [key, value] : members) {
        // A size above 1 means a member has already been written, so every member except the first
        // is preceded by ", ".
        if (out.size() > 1) out += ", ";
        out += '"';
        append_escaped(out, key);
        out += "\": \"";
        append_escaped(out, value);
        out += '"';
    }
    out += '}';
    return out;
}

// Only lower-case hexadecimal digits are accepted, so an upper-case UUID gives an empty string.
// Hyphens must stand at offsets 8, 13, 18 and 23, which gives groups of 8, 4, 4, 4 and 12 digits.
std::string uuid_text(const tamrel_json::Json& value) {
    const std::string& text = value.string_value();
    if (text.size() != kUuidBytes) return {};
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        const bool hyphen_place = at == 8 || at == 13 || at == 18 || at == 23;
        const bool fits = hyphen_place ? c == '-' : (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        if (!fits) return {};
    }
    return text;
}

std::string json_time_text(const tamrel_json::Json& value) { return service_time_text(value.string_value()); }

std::string service_time_text(std::string_view text) {
    // The text is cut before it is judged, so a longer text is accepted or refused on its first 40
    // bytes alone.
    text = text.substr(0, kTimeTextBytes);
    return time_from_text(text) ? std::string(text) : std::string();
}

// Covers both kinds of 401: the token is no longer valid either way.
bool is_logged_out(SyncError error) { return error == SyncError::logged_out || error == SyncError::signed_out; }

std::string account_locked_message(std::string_view ends) {
    std::string message = "This account is locked after too many wrong passwords";
    // An empty `ends` means the end of the lock is unknown, and the sentence ends without a time.
    if (!ends.empty()) message += ", until " + format_local_date_time(ends);
    message += ". Log in with the password and the unlock code from the email we sent to its address.";
    return message;
}

}  // namespace tamrelsafe
