/*
 * Exercises the sync reply helpers on hand-built input, with no network. Each test builds an
 * HttpResponse or Json with the two helpers below, passes it through one helper and compares exact
 * strings or enum values, so any change to wording, limits or escapes in those helpers shows up
 * here.
 */
#include "sync/sync_replies.hpp"

#include <gtest/gtest.h>

namespace tamrelsafe {
namespace {

using tamrel_json::Json;

// The error text defaults to empty, so only the cases that need transport text, such as the
// network message, pass it.
HttpResponse response(int status, std::string body, std::string error = "") {
    HttpResponse made;
    made.status = status;
    made.body = std::move(body);
    made.error = std::move(error);
    return made;
}

Json parsed(std::string_view text) {
    std::string error;
    return Json::parse(text, error);
}

TEST(SyncReplies, ClassifiesTheStatusesEveryCallShares) {
    // The object stays well-formed JSON, so the logged_out expected for it can only come from
    // where the code sits, not from a parse failure.
    const std::string late_code = "{\"padding\": \"" + std::string(4096, 'p') + "\", \"code\": \"signed_out\"}";
    struct Case {
        int status;
        std::string body;
        SyncError error;
    };
    // Status 0 stands for no reply at all. A 401 counts as signed_out only for the exact
    // lower-case code. A 302, 403, 404 or 499 classifies as ok here.
    const Case cases[] = {
        {0, "", SyncError::network},
        {401, "{\"code\": \"signed_out\"}", SyncError::signed_out},
        {401, "{\"code\": \"SIGNED_OUT\"}", SyncError::logged_out},
        {401, "", SyncError::logged_out},
        {401, late_code, SyncError::logged_out},  // the code lies past the first 4096 bytes
        {429, "", SyncError::too_many_attempts},
        {500, "", SyncError::service_failed},
        {503, "", SyncError::service_failed},
        {302, "", SyncError::ok},
        {403, "", SyncError::ok},
        {404, "", SyncError::ok},
        {499, "", SyncError::ok},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(classify_response(response(c.status, c.body)), c.error) << c.status << " " << c.body.substr(0, 30);
    }
}

TEST(SyncReplies, FailureMessagesPreferTheTransportText) {
    // With no transport text, logged_out falls back to the generic line. Network returns the
    // transport text as it is, while too_many_attempts keeps its own wording and ignores that
    // text.
    EXPECT_EQ(sync_failure_message(SyncError::logged_out, response(401, "")), "The sync service failed.");
    EXPECT_EQ(sync_failure_message(SyncError::network, response(0, "", "Cancelled.")), "Cancelled.");
    EXPECT_EQ(sync_failure_message(SyncError::too_many_attempts, response(429, "", "ignored")),
              "Too many attempts, please wait a few minutes and try again.");
}

TEST(SyncReplies, QuotesTheServiceCleanedAndCut) {
    const std::string prefix = "The sync service says: ";
    // 150 copies of a two-byte UTF-8 sequence, 300 bytes in all.
    const std::string two_byte_150 = [] {
        std::string text;
        for (int i = 0; i < 150; ++i) text += "\xC3\xA9";
        return text;
    }();
    struct Case {
        std::string text;
        std::string quoted;
    };
    // Runs of whitespace fold to one space, the ends are trimmed and controls are dropped. In the
    // long cases, 300 bytes quote as the first 200 plus "...", while one leading byte leaves 199
    // kept bytes, so the cut never ends inside a two-byte sequence.
    const Case cases[] = {
        {"  a\n\tb  ", "a b"},
        {std::string("\x01\x02\x7f", 3), ""},
        {two_byte_150, two_byte_150.substr(0, 200) + "..."},
        {"x" + two_byte_150, std::string("x").append(two_byte_150, 0, 198).append("...")},
        {"a\xE2\x80\xAE"
         "b",
         "ab"},  // U+202E dropped
        {"a\xE2\x80\x8B"
         "b",
         "a\xE2\x80\x8B"
         "b"},  // U+200B kept
        {"a\xD8\x9C"
         "b\xE2\x81\xA6",
         "ab"},  // U+061C and U+2066 dropped
        // Malformed UTF-8 goes whole, so that the bytes around a dropped mark cannot join
        // into one that the quote drops (here U+202E).
        {"\xE2\x80\xD8\x9C\xAE", ""},
        {"\xE2\x80\xE2\x80\x8E\xAE", ""},
        {"a\xE2\x80", "a"},
        {"a\x80\xBF"
         "b",
         "ab"},
        {"a\xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80"
         "b",
         "ab"},  // overlong, surrogate, beyond U+10FFFF
        {"\xF0\x9F\x94\x91 key", "\xF0\x9F\x94\x91 key"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quote_service_text(c.text), prefix + "\"" + c.quoted + "\"") << c.text;
    }
}

TEST(SyncReplies, ServiceSaysTheDetailOrTheFirstFieldMessage) {
    const std::string fallback = "Could not log in.";
    const std::string prefix = "The sync service says: ";
    EXPECT_EQ(service_says_message(parsed(R"({"detail": "No."})"), fallback), prefix + "\"No.\"");
    // The expected "y" shows that fields are taken in key order, not in the order written. The
    // next case shows that a field whose list holds no string is passed over.
    EXPECT_EQ(service_says_message(parsed(R"({"b": ["x"], "a": ["y"]})"), fallback), prefix + "\"y\"");
    EXPECT_EQ(service_says_message(parsed(R"({"a": [1], "b": ["x"]})"), fallback), prefix + "\"x\"");
    EXPECT_EQ(service_says_message(parsed(R"({"detail": 5, "name": []})"), fallback), fallback);
    EXPECT_EQ(service_says_message(parsed(R"(["x"])"), fallback), fallback);
    EXPECT_EQ(service_says_message(Json(), fallback), fallback);
}

TEST(SyncReplies, FlatJsonObjectsAreWrittenByteForByte) {
    EXPECT_EQ(flat_json_object({}), "{}");
    EXPECT_EQ(flat_json_object({{"action", "keep"}}), R"({"action": "keep"})");
    // Trace of the size: { is 1, "action" 8, ": " 2, "unlock" 8 and } 1, giving 20 bytes, so one
    // space follows the colon and none sits inside the braces.
    EXPECT_EQ(flat_json_object({{"action", "unlock"}}).size(), 20u);
    EXPECT_EQ(flat_json_object({{"email", "a\"b\\c"}, {"password", "line\nnext\x7f\xC3\xA9"}}),
              "{\"email\": \"a\\\"b\\\\c\", \"password\": \"line\\u000anext\x7f\xC3\xA9\"}");
}

TEST(SyncReplies, Validators) {
    struct UuidCase {
        Json value;
        bool valid;
    };
    // Only the lower-case 8-4-4-4-12 form passes. Upper case, a short or long last group, a moved
    // hyphen, no hyphens or a non-string all give empty text.
    const UuidCase uuids[] = {
        {Json("0123abcd-4567-89ef-0123-456789abcdef"), true},
        {Json("0123ABCD-4567-89EF-0123-456789ABCDEF"), false},
        {Json("0123abcd-4567-89ef-0123-456789abcde"), false},
        {Json("0123abcd-4567-89ef-0123-456789abcdef0"), false},
        {Json("0123abc-d4567-89ef-0123-456789abcdef"), false},
        {Json("0123abcd456789ef0123456789abcdef"), false},
        {Json(12), false},
    };
    for (const UuidCase& c : uuids) {
        EXPECT_EQ(uuid_text(c.value), c.valid ? c.value.string_value() : "") << c.value.dump();
    }

    EXPECT_EQ(json_time_text(Json("2026-12-14T01:02:03Z")), "2026-12-14T01:02:03Z");
    // The input is 45 bytes. Cut to 40, it ends inside the fraction with no closing Z, so it
    // fails.
    EXPECT_EQ(json_time_text(Json("2026-12-14T01:02:03.123456789012345678901234Z")), "") << "cut to 40 bytes first";
    EXPECT_EQ(json_time_text(Json("tomorrow")), "");
    EXPECT_EQ(json_time_text(Json(5)), "");
    EXPECT_EQ(json_time_text(Json()), "");

    // Lengths 8 through 512 pass, and letters, hyphen and underscore are accepted. Dot, space and
    // CR LF fail.
    EXPECT_FALSE(is_valid_auth_token("abcdefg"));
    EXPECT_TRUE(is_valid_auth_token("abcdefgh"));
    EXPECT_TRUE(is_valid_auth_token(std::string(512, 'a')));
    EXPECT_FALSE(is_valid_auth_token(std::string(513, 'a')));
    EXPECT_FALSE(is_valid_auth_token("abcd.efgh"));
    EXPECT_FALSE(is_valid_auth_token("abcd efgh"));
    EXPECT_FALSE(is_valid_auth_token("abcdefgh\r\nX-Injected: 1")) << "nothing that could end a header line";
    EXPECT_TRUE(is_valid_auth_token("-_-_-_-_"));

    EXPECT_TRUE(is_logged_out(SyncError::logged_out));
    EXPECT_TRUE(is_logged_out(SyncError::signed_out));
    EXPECT_FALSE(is_logged_out(SyncError::network));
}

TEST(SyncReplies, AccountLockedMessageNamesTheEndWhenKnown) {
    EXPECT_EQ(account_locked_message(""),
              "This account is locked after too many wrong passwords. Log in with the password and the unlock code "
              "from the email we sent to its address.");
    const std::string until = account_locked_message("not a time");
    EXPECT_EQ(until,
              "This account is locked after too many wrong passwords, until not a time. Log in with the "
              "password and the unlock code from the email we sent to its address.");
}

}  // namespace
}  // namespace tamrelsafe
