// The calls of the sync service against the test sync service: the request bytes it
// receives, and each kind of reply mapped to its outcome and text.
#include "sync/sync_calls.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "base64.hpp"
#include "container.hpp"
#include "sync/connection.hpp"
#include "test_sync_service.hpp"

namespace tamrelsafe {
namespace {

using nlohmann::json;
using testing::TestSyncService;

// Sent as the Authorization header of the calls that carry a token, and searched for in every
// message text to show that it never leaks into one.
constexpr const char* kToken = "Tok3n-test_0123";
// Lower-case and hyphenated; RefuseWithoutSendingWhatCannotSucceed shows that upper-case and
// unhyphenated forms of the same id are refused before anything is sent.
constexpr const char* kDeviceId = "0123abcd-4567-89ef-0123-456789abcdef";

// One service is shared by all tests, so its queued reply and recorded last request persist
// between them; each call below is preceded by its own next_reply.
TestSyncService& service() { return TestSyncService::shared(); }

// A package as the core recognises one: header, 16-byte salt, nonce and a sealed body.
std::string package_of(std::size_t bytes) {
    // Header, salt and nonce take 7 + 16 + 24 = 47 bytes and the rest is filled with 'c';
    // package_of(100), for example, ends in 53 of them.
    std::string package = "TSPK001" + std::string(16, 's') + std::string(24, 'n');
    package.append(bytes - package.size(), 'c');
    return package;
}

class SyncCalls : public ::testing::Test {
protected:
    // The test service's CA is installed so TLS connections to it verify, and it is cleared in
    // TearDown so no later test inherits it.
    void SetUp() override { set_certificate_authorities(service().ca_pem()); }
    void TearDown() override { set_certificate_authorities(""); }

    static HttpResponse control(std::string_view method, std::string_view path, const json& body = nullptr) {
        // Control requests go straight through http_exchange with a 65536-byte cap rather than
        // through the sync calls; a null JSON body sends no body at all.
        return http_exchange(service().url("https"), method, path, body.is_null() ? "" : body.dump(), "", 65536);
    }
    // The next API request gets this reply from the service.
    static void next_reply(int status, const std::string& body, const char* content_type = "application/json") {
        // An ASSERT inside a helper returns only from the helper. A control reply other than 204
        // therefore fails the test, while the calling test goes on running.
        ASSERT_EQ(
            control("POST", "/_test/next-reply/", {{"status", status}, {"body", body}, {"content_type", content_type}})
                .status,
            204);
    }
    // Returns the raw bytes of the last API request the service received, headers included, for
    // byte-for-byte comparison.
    static std::string last_request() { return control("GET", "/_test/last-request/").body; }

    // The sync calls are addressed under the /api base path; SendEachRequestByteForByte reassigns
    // this per listener.
    Url server_ = service().url("https", "localhost", "/api");
    const SecretString token_{kToken};
    const SecretString password_{"pass \"word\"\n"};
};

// One row per call: what the service receives, byte for byte, for a reply it accepts; over
// TLS and over plain http.
TEST_F(SyncCalls, SendEachRequestByteForByte) {
    // The upload rows expect this string's base64 form as the content member, so the call encodes
    // the package itself.
    const std::string package = "TSPK-bytes";
    struct Case {
        const char* call;
        std::function<SyncError()> run;
        std::string request_line;
        bool with_token;
        std::string body;
        int status;
        std::string reply;
    };
    // The same device object answers login, current device and rename, so their replies parse as
    // successes.
    const std::string device = "{\"id\": \"" + std::string(kDeviceId) + "\", \"name\": \"Desk\"}";
    // In the login row the device name " Laptop\x01 " goes out as "Laptop", trimmed and without
    // the control byte. An empty name omits device_name, a code goes out as unlock_token, and an
    // empty last_id omits last_id from the upload body.
    const Case cases[] = {
        {"login", [&] { return online_login(server_, "a@example.org", password_, " Laptop\x01 ", "").error; },
         "POST /api/auth/token/login/", false,
         R"({"email": "a@example.org", "password": "pass \"word\"\u000a", "device_name": "Laptop"})", 200,
         R"({"auth_token": "abcdefgh", "device": )" + device + "}"},
        {"login with a code", [&] { return online_login(server_, "a@example.org", password_, "", "c0de").error; },
         "POST /api/auth/token/login/", false,
         R"({"email": "a@example.org", "password": "pass \"word\"\u000a", "unlock_token": "c0de"})", 200,
         R"({"auth_token": "abcdefgh"})"},
        {"logout", [&] { return online_logout(server_, token_); }, "POST /api/auth/token/logout/", true, "{}", 204, ""},
        {"current device", [&] { return online_current_device(server_, token_).error; },
         "GET /api/auth/devices/current/", true, "", 200, device},
        {"device list", [&] { return online_list_devices(server_, token_).error; }, "GET /api/auth/devices/", true, "",
         200, "[]"},
        {"rename", [&] { return online_rename_device(server_, token_, "Desk \"2\"").error; },
         "PATCH /api/auth/devices/current/", true, R"({"name": "Desk \"2\""})", 200, device},
        {"removal", [&] { return online_remove_device(server_, token_, kDeviceId, password_); },
         "DELETE /api/auth/devices/" + std::string(kDeviceId) + "/", true,
         R"({"current_password": "pass \"word\"\u000a"})", 204, ""},
        {"lock", [&] { return online_get_lock(server_, token_).error; }, "GET /api/auth/lock/", true, "", 200,
         R"({"locked": false})"},
        {"unlock", [&] { return online_decide_lock(server_, token_, true).error; }, "POST /api/auth/lock/", true,
         R"({"action": "unlock"})", 204, ""},
        {"keep locked", [&] { return online_decide_lock(server_, token_, false).error; }, "POST /api/auth/lock/", true,
         R"({"action": "keep"})", 204, ""},
        {"upload", [&] { return online_upload_snapshot(server_, token_, package, "id-1").error; },
         "POST /api/snapshot/", true, R"({"content": "VFNQSy1ieXRlcw==", "last_id": "id-1"})", 202,
         R"({"id": "id-2"})"},
        {"first upload", [&] { return online_upload_snapshot(server_, token_, package, "").error; },
         "POST /api/snapshot/", true, R"({"content": "VFNQSy1ieXRlcw=="})", 202, R"({"id": "id-2"})"},
        {"download", [&] { return online_download_snapshot(server_, token_).error; }, "GET /api/snapshot/", true, "",
         200, R"({"id": "id-2", "content": ")" + tamrel_base_64::encode(package_of(100)) + "\"}"},
        {"history", [&] { return online_snapshot_history(server_, token_).error; }, "GET /api/snapshot/history/", true,
         "", 200, R"([{"id": "id-2"}])"},
    };
    for (const Case& c : cases) {
        for (const char* listener : {"https", "http"}) {
            SCOPED_TRACE(std::string(c.call) + " over " + listener);
            // Switching the listener changes the authority and therefore the Host header expected
            // below, so both transports are compared separately.
            server_ = service().url(listener, "localhost", "/api");
            next_reply(c.status, c.reply);
            EXPECT_EQ(c.run(), SyncError::ok);
            // The fixed header order comes first. Authorization appears only on token calls, and
            // Content-Type with Content-Length only when a body is sent. A blank line follows,
            // then the body itself.
            std::string expected =
                c.request_line + " HTTP/1.1\r\nHost: " + server_.authority() +
                "\r\nUser-Agent: tamrelsafe-native\r\nAccept: application/json\r\nConnection: close\r\n";
            if (c.with_token) expected += "Authorization: Token " + std::string(kToken) + "\r\n";
            if (!c.body.empty()) {
                expected +=
                    "Content-Type: application/json\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n";
            }
            EXPECT_EQ(last_request(), expected + "\r\n" + c.body);
        }
    }
}

TEST_F(SyncCalls, RepliesMapToOutcomesAndTexts) {
    const std::string says = "The sync service says: ";
    const std::string unexpected(kUnexpectedResponseMessage);
    // A successful login reply that also carries a lock object, so the ok row shows the lock does
    // not turn success into an error.
    const std::string login_reply_ok =
        R"({"auth_token": "abcdefgh", "lock": {"began": "x", "ends": "2026-12-14T02:00:00Z"}})";
    // Each lambda reduces one kind of call to its error and message, so rows of different calls
    // fit one table.
    const auto login = [&] {
        const LoginReply reply = online_login(server_, "a@example.org", password_, "", "");
        return std::pair(reply.error, reply.message);
    };
    const auto rename = [&] {
        const DeviceReply reply = online_rename_device(server_, token_, "Desk");
        return std::pair(reply.error, reply.message);
    };
    const auto devices = [&] {
        const DeviceListReply reply = online_list_devices(server_, token_);
        return std::pair(reply.error, reply.message);
    };
    const auto upload = [&] {
        const SnapshotUpload reply = online_upload_snapshot(server_, token_, "p", "");
        return std::pair(reply.error, reply.message);
    };
    const auto download = [&] {
        const SnapshotDownload reply = online_download_snapshot(server_, token_);
        return std::pair(reply.error, reply.message);
    };
    const auto lock_decision = [&] {
        const LockReply reply = online_decide_lock(server_, token_, true);
        return std::pair(reply.error, reply.message);
    };
    struct Case {
        const char* name;
        std::function<std::pair<SyncError, std::string>()> call;
        int status;
        std::string body;
        SyncError error;
        std::string message;
        const char* content_type = "application/json";
    };
    // The rows show several rules. A token of 7 bytes or one with a dot is refused as unexpected.
    // A 400 detail has its blanks collapsed and its trailing newline dropped, then is quoted after
    // the "says" prefix. A 401 is logged_out unless its code is signed_out. The devices 404 counts
    // as unexpected, while the download 404 is not_found with no text.
    const Case cases[] = {
        {"login ok", login, 200, login_reply_ok, SyncError::ok, ""},
        {"login with a 7-byte token", login, 200, R"({"auth_token": "abcdefg"})", SyncError::unexpected_response,
         unexpected},
        {"login with a token holding a dot", login, 200, R"({"auth_token": "abcd.efgh"})",
         SyncError::unexpected_response, unexpected},
        {"unconfirmed address", login, 400, R"({"code": "inactive_account"})", SyncError::email_unconfirmed,
         "Confirm your email address with the link we sent to it, then log in again. No email? The website can "
         "send it again."},
        {"wrong password", login, 400, R"({"code": "invalid_credentials"})", SyncError::wrong_password,
         "The email address or the password is wrong."},
        {"400 with a detail", login, 400, R"({"detail": "Slow  down\n"})", SyncError::wrong_password,
         says + "\"Slow down\""},
        {"400 without JSON", login, 400, "<html>", SyncError::wrong_password, "Could not log in."},
        {"locked without an end", login, 403, R"({"code": "account_locked"})", SyncError::account_locked,
         account_locked_message("")},
        {"code replaced", login, 403, R"({"code": "unlock_token_replaced"})", SyncError::unlock_code_replaced,
         "A newer code was emailed, use the latest."},
        {"code expired", login, 403, R"({"code": "unlock_token_expired"})", SyncError::unlock_code_expired,
         "This code expired. If the password is right, we emailed a new one."},
        {"another 403 code", login, 403, R"({"code": "other"})", SyncError::unexpected_response, unexpected},
        {"401 of a login", login, 401, "", SyncError::logged_out, "The sync service failed."},
        {"signed out", devices, 401, R"({"code": "signed_out"})", SyncError::signed_out, "The sync service failed."},
        {"token refused", devices, 401, R"({"detail": "Invalid token."})", SyncError::logged_out,
         "The sync service failed."},
        {"429", devices, 429, "", SyncError::too_many_attempts,
         "Too many attempts, please wait a few minutes and try again."},
        {"503", devices, 503, "", SyncError::service_failed, "The sync service failed."},
        {"404 of a list", devices, 404, "", SyncError::unexpected_response, unexpected},
        {"a body over the cap", devices, 200, "[" + std::string(70000, ' ') + "]", SyncError::network,
         "The response of localhost is too large."},
        {"malformed JSON", devices, 200, "[{", SyncError::unexpected_response, unexpected},
        {"a list as HTML", devices, 200, "<ul></ul>", SyncError::unexpected_response, unexpected, "text/html"},
        {"name refused, field form", rename, 400, R"({"z": ["later"], "name": ["Too long."]})", SyncError::refused,
         says + "\"Too long.\""},
        {"name refused without text", rename, 400, "{}", SyncError::refused, "The service refused the name."},
        {"upload conflict", upload, 400, R"({"last_id": ["changed"]})", SyncError::conflict, ""},
        {"upload answered 200", upload, 200, R"({"id": "x"})", SyncError::unexpected_response, unexpected},
        {"upload refused with a detail", upload, 400, R"({"detail": "No room."})", SyncError::unexpected_response,
         says + "\"No room.\""},
        {"download 429", download, 429, "", SyncError::too_many_attempts, "The sync service failed."},
        {"download 404", download, 404, "", SyncError::not_found, ""},
        {"download that is no package", download, 200, R"({"id": "a", "content": "bm8="})",
         SyncError::unexpected_response, "The online database is damaged or uses an unknown format."},
        {"decision from another device", lock_decision, 403, R"({"code": "not_unlock_device"})",
         SyncError::not_unlock_device,
         "Only a device that logged in with the unlock code can unlock the account or keep it locked."},
        {"decision answered 200", lock_decision, 200, "", SyncError::unexpected_response, unexpected},
    };
    // Every row, whatever its outcome, is also checked for the absence of the password and the
    // token, so no reply path can echo a secret into text shown to the user.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        next_reply(c.status, c.body, c.content_type);
        const auto [error, message] = c.call();
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(message.find("pass \"word\""), std::string::npos) << "no password in a message";
        EXPECT_EQ(message.find(kToken), std::string::npos) << "no token in a message";
    }
}

TEST_F(SyncCalls, ReadTheFieldsOfSuccessfulReplies) {
    // The trailing U+202E in the device name is stripped, so the stored name is plain "Desk".
    next_reply(200, R"({"auth_token": "abcdefgh", "device": {"id": ")" + std::string(kDeviceId) +
                        R"(", "name": "Desk\u202e"}, "lock": {}})");
    const LoginReply login = online_login(server_, "a@example.org", password_, "Laptop", "");
    EXPECT_EQ(login.token.view(), "abcdefgh");
    EXPECT_EQ(login.device_name, "Desk");
    EXPECT_EQ(login.device_id, kDeviceId);
    // An empty lock object still counts as a lock; its times come back as empty strings.
    ASSERT_TRUE(login.lock.has_value()) << "an empty lock object is a lock with unknown times";
    EXPECT_EQ(login.lock->began, "");

    // On a 403 account_locked the until member is exposed as lock_until.
    next_reply(403, R"({"code": "account_locked", "until": "2026-12-14T02:00:00Z"})");
    EXPECT_EQ(online_login(server_, "a@example.org", password_, "", "").lock_until, "2026-12-14T02:00:00Z");

    // The first element has an id that is not of the device-id form and is dropped. In the second,
    // a numeric current and a capitalised kind read as false. In the third, current true and kind
    // "website" read as true.
    next_reply(200, R"([{"id": "bad"}, {"id": ")" + std::string(kDeviceId) +
                        R"(", "name": "A", "current": 1, "kind": "Website", "created": "2026-01-02T03:04:05Z"},
                        {"id": ")" +
                        std::string(kDeviceId) + R"(", "current": true, "kind": "website"}])");
    const DeviceListReply list = online_list_devices(server_, token_);
    ASSERT_EQ(list.devices.size(), 2u) << "an element without an id is skipped";
    EXPECT_FALSE(list.devices[0].current);
    EXPECT_FALSE(list.devices[0].website);
    EXPECT_EQ(list.devices[0].created, "2026-01-02T03:04:05Z");
    EXPECT_TRUE(list.devices[1].current);
    EXPECT_TRUE(list.devices[1].website);

    next_reply(200, R"({"locked": true, "began": "2026-12-14T01:00:00Z"})");
    const LockReply lock = online_get_lock(server_, token_);
    EXPECT_TRUE(lock.locked);
    EXPECT_EQ(lock.began, "2026-12-14T01:00:00Z");
    // A missing ends member reads as an empty string.
    EXPECT_EQ(lock.ends, "");
}

TEST_F(SyncCalls, RefuseWithoutSendingWhatCannotSucceed) {
    control("GET", "/x/status/204/");  // a known last request
    // Every refusal below must leave this recorded request unchanged.
    const std::string before = last_request();
    // A name made only of blanks and a control byte is empty after cleaning, so it is refused with
    // a prompt.
    EXPECT_EQ(online_rename_device(server_, token_, " \x01\t ").message, "Enter a name for this device.");
    EXPECT_EQ(online_remove_device(server_, token_, "0123ABCD-4567-89EF-0123-456789ABCDEF", password_),
              SyncError::refused);
    EXPECT_EQ(online_remove_device(server_, token_, "0123abcd456789ef0123456789abcdef", password_), SyncError::refused);
    const SnapshotUpload too_large =
        online_upload_snapshot(server_, token_, std::string(kMaxPackageBytes + 1, 'p'), "");
    EXPECT_EQ(too_large.error, SyncError::too_large);
    // One byte over the limit still reads as 20 MiB, so the size in the message is given in whole
    // MiB.
    EXPECT_EQ(too_large.message,
              "The database is too large for online sync: 20 MiB, the service stores at most 20 MiB.");
    EXPECT_EQ(online_upload_snapshot(server_, token_, std::string(30 * 1048576, 'p'), "").message,
              "The database is too large for online sync: 30 MiB, the service stores at most 20 MiB.");
    const SecretString injected("abcdefgh\r\nX-Injected: 1");
    // A token holding CR LF is answered as logged_out without a request, since it could end a
    // header line.
    EXPECT_EQ(online_list_devices(server_, injected).error, SyncError::logged_out)
        << "a token that could end a header line is never sent";
    EXPECT_EQ(last_request(), before) << "nothing reached the service";
}

// The largest package goes up and comes back through the real service.
TEST_F(SyncCalls, SnapshotAtTheSizeLimitRoundTrips) {
    // Resetting the service with a single account gives this test a clean account, independent of
    // earlier tests.
    control("POST", "/_test/reset/", {{"accounts", json::array({{{"email", "a@example.org"}, {"password", "pw"}}})}});
    const LoginReply login = online_login(service().url("https"), "a@example.org", SecretString("pw"), "Laptop", "");
    ASSERT_EQ(login.error, SyncError::ok) << login.message;
    const std::string package = package_of(kMaxPackageBytes);
    const SnapshotUpload uploaded = online_upload_snapshot(service().url("https"), login.token, package, "");
    ASSERT_EQ(uploaded.error, SyncError::ok) << uploaded.message;
    const SnapshotDownload downloaded = online_download_snapshot(service().url("https"), login.token);
    ASSERT_EQ(downloaded.error, SyncError::ok) << downloaded.message;
    EXPECT_EQ(downloaded.id, uploaded.id);
    EXPECT_TRUE(downloaded.content == package);
    // The download reports which device uploaded it, by the id and name that the login registered.
    EXPECT_EQ(downloaded.uploaded_by, login.device_id);
    EXPECT_EQ(downloaded.uploaded_by_name, "Laptop");
    // Uploading against a last id other than the current snapshot's is a conflict.
    EXPECT_EQ(online_upload_snapshot(service().url("https"), login.token, "TSPK", "stale-id").error,
              SyncError::conflict);
}

TEST_F(SyncCalls, DownloadReadsABodyUpToItsCapAndNoMore) {
    // The largest package, and a padding member that brings the body to the cap and past it.
    const std::string package = package_of(kMaxPackageBytes);
    // The head opens a padding member "x". The spaces are sized as body_bytes minus the head minus
    // 2, so the closing quote and brace make the body exactly body_bytes long.
    const std::string head = R"({"id": "a", "content": ")" + tamrel_base_64::encode(package) + R"(", "x": ")";
    struct Case {
        const char* name;
        std::size_t body_bytes;
        SyncError error;
        std::string message;
    };
    const Case cases[] = {
        {"at the cap", kDownloadCap, SyncError::ok, ""},
        {"one byte over", kDownloadCap + 1, SyncError::network, "The response of localhost is too large."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        next_reply(200, head + std::string(c.body_bytes - head.size() - 2, ' ') + "\"}");
        const SnapshotDownload reply = online_download_snapshot(server_, token_);
        EXPECT_EQ(reply.error, c.error);
        EXPECT_EQ(reply.message, c.message);
        // The content comes back only when the download succeeds; one byte over the cap yields no
        // partial package.
        EXPECT_EQ(reply.content == package, c.error == SyncError::ok);
    }
}

TEST_F(SyncCalls, DownloadRefusesTooMuchStructureBeforeParsing) {
    // The members bring 6 structural bytes ("{", three ":", two ","); the rest are commas in a string.
    const auto download_with_structure = [&](std::size_t structure) {
        // With structure 1000 the body holds 6 structural bytes and 994 commas, all inside a
        // string. The 1001 case is refused, so the count is taken over raw bytes without regard to
        // strings.
        next_reply(200, R"({"id": "a", "content": ")" + tamrel_base_64::encode(package_of(100)) + R"(", "x": ")" +
                            std::string(structure - 6, ',') + "\"}");
        return online_download_snapshot(server_, token_).error;
    };
    EXPECT_EQ(download_with_structure(1000), SyncError::ok);
    EXPECT_EQ(download_with_structure(1001), SyncError::unexpected_response);
}

// A download of a copy whose seal mark the caller knows is recognised by the ends of its text
// and not decoded; any other copy is decoded in full, also from a text with escapes.
TEST_F(SyncCalls, ADownloadOfAKnownSealingIsNotDecoded) {
    // Bytes 0xff make '/' in the text, which a service may send escaped.
    const auto package = [](std::size_t bytes, char last) {
        std::string made = package_of(bytes);
        // Six 0xff bytes at offset 60 lie beyond the 47-byte header. They put '/' characters into
        // the base64 text, which the escaped cases then send as "\/".
        made.replace(60, 6, 6, '\xff');
        made.back() = last;
        return made;
    };
    // The mark is taken over the whole package. A changed last byte or a changed length therefore
    // gives a mark that no longer matches.
    const auto mark = [](const std::string& bytes) { return tamrel_storage::seal_mark("TSPK", bytes); };
    const auto escaped = [](const std::string& text) {
        std::string out;
        for (const char byte : text) {
            if (byte == '/') out.push_back('\\');
            out.push_back(byte);
        }
        return out;
    };
    struct Case {
        const char* name;
        std::string content_text;
        std::string known_mark;
        bool known;
        std::string content;
    };
    const std::string p = package(300, 'a');
    // A known copy comes back with known set and an empty content, because it is not decoded. Any
    // mismatch, an empty mark or a copy too short returns the decoded package in full.
    const Case cases[] = {
        {"known", tamrel_base_64::encode(p), mark(p), true, ""},
        {"known, one padding character", tamrel_base_64::encode(package(301, 'a')), mark(package(301, 'a')), true, ""},
        {"known, two padding characters", tamrel_base_64::encode(package(302, 'a')), mark(package(302, 'a')), true, ""},
        {"known, with escapes", escaped(tamrel_base_64::encode(p)), mark(p), true, ""},
        {"another tag", tamrel_base_64::encode(p), mark(package(300, 'b')), false, p},
        {"another length", tamrel_base_64::encode(p), mark(package(303, 'a')), false, p},
        {"no mark known", tamrel_base_64::encode(p), "", false, p},
        {"with escapes, not known", escaped(tamrel_base_64::encode(p)), "", false, p},
        {"a copy too short to tell by its ends", tamrel_base_64::encode(package_of(63)), mark(package_of(63)), false,
         package_of(63)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A timestamp member is added to every reply so each case also checks that it is read when
        // the content is not decoded.
        next_reply(200, R"({"id": "a", "content": ")" + c.content_text + R"(", "timestamp": "t"})");
        const SnapshotDownload reply = online_download_snapshot(server_, token_, c.known_mark);
        EXPECT_EQ(reply.error, SyncError::ok) << reply.message;
        EXPECT_EQ(reply.known, c.known);
        EXPECT_TRUE(reply.content == c.content);
        EXPECT_EQ(reply.timestamp, "t");
    }
    // A later content member replaces an earlier one, also when the earlier one was known.
    next_reply(200, std::string(R"({"id": "a", "content": ")")
                        .append(tamrel_base_64::encode(p))
                        .append(R"(", "content": ")")
                        .append(tamrel_base_64::encode(package(300, 'b')))
                        .append(R"("})"));
    // The first content matches the mark, but the second member replaces it, so the result is the
    // decoded second package and is not known.
    const SnapshotDownload replaced = online_download_snapshot(server_, token_, mark(p));
    EXPECT_FALSE(replaced.known);
    EXPECT_TRUE(replaced.content == package(300, 'b'));
}

}  // namespace
}  // namespace tamrelsafe
