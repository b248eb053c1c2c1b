// The test sync service itself: the REST API as the program's calls expect it, spoken by the
// service and reached through the program's own exchange.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sync/connection.hpp"
#include "sync/http_exchange.hpp"
#include "test_sync_service.hpp"

namespace tamrelsafe {
namespace {

using nlohmann::json;
using testing::TestSyncService;

struct Reply {
    int status;
    json body;
};

class SyncService : public ::testing::Test {
protected:
    // Trusts the service's own certificate authority for the exchange. It then resets the shared
    // service to two accounts, one of them inactive, so each test starts from the same state
    // whatever the previous test left.
    void SetUp() override {
        set_certificate_authorities(TestSyncService::shared().ca_pem());
        call("POST", "/_test/reset/",
             {{"accounts", json::array({{{"email", "a@example.org"}, {"password", "right horse"}},
                                        {{"email", "new@example.org"}, {"password", "pw"}, {"active", false}}})}});
    }
    // Clears the trusted authority so later tests in the same program do not keep this service's
    // trust.
    void TearDown() override { set_certificate_authorities(""); }

    static Reply call(std::string_view method, std::string_view path, const json& body = nullptr,
                      std::string_view token = "") {
        // A null body goes out as empty text, not as the JSON null.
        const HttpResponse response = http_exchange(TestSyncService::shared().url("https"), method, path,
                                                    body.is_null() ? "" : body.dump(), token, 29360128);
        // A status of 0 means no reply came back, and the error text says why. The test carries on
        // after this check.
        EXPECT_NE(response.status, 0) << response.error;
        // Parsing without exceptions lets an empty 204 body or other non-JSON text come back as a
        // discarded value instead of throwing.
        return {response.status, json::parse(response.body, nullptr, false)};
    }

    // Returns an empty string for any non-200 reply, which the tests read as a refused login. The
    // device name set here is what the snapshot test reads back as uploaded_by_name.
    static std::string login(std::string_view password = "right horse", std::string_view unlock_code = "") {
        json body = {{"email", "a@example.org"}, {"password", password}, {"device_name", "Laptop"}};
        if (!unlock_code.empty()) body["unlock_token"] = unlock_code;
        const Reply reply = call("POST", "/auth/token/login/", body);
        return reply.status == 200 ? reply.body["auth_token"].get<std::string>() : std::string();
    }
};

TEST_F(SyncService, LogsInListsRenamesAndSignsOutDevices) {
    EXPECT_EQ(call("POST", "/auth/token/login/", {{"email", "new@example.org"}, {"password", "pw"}}).body["code"],
              "inactive_account");
    EXPECT_EQ(call("POST", "/auth/token/login/", {{"email", "a@example.org"}, {"password", "no"}}).body["code"],
              "invalid_credentials");
    const std::string first = login();
    const std::string second = login();
    ASSERT_FALSE(first.empty());

    // Two logins give two devices, listed with the calling device first.
    const Reply devices = call("GET", "/auth/devices/", nullptr, first);
    ASSERT_EQ(devices.status, 200);
    ASSERT_EQ(devices.body.size(), 2u);
    EXPECT_EQ(devices.body[0]["current"], true);
    EXPECT_EQ(devices.body[1]["kind"], "program");

    EXPECT_EQ(call("PATCH", "/auth/devices/current/", {{"name", "Desk"}}, first).body["name"], "Desk");
    EXPECT_EQ(call("PATCH", "/auth/devices/current/", {{"name", " "}}, first).status, 400);

    const std::string second_id = devices.body[1]["id"];
    const std::string removal = "/auth/devices/" + second_id + "/";
    // Removing another device needs the right current password. A second removal finds nothing,
    // and the removed device's token then gets the signed_out code.
    EXPECT_EQ(call("DELETE", removal, {{"current_password", "no"}}, first).status, 400);
    EXPECT_EQ(call("DELETE", removal, {{"current_password", "right horse"}}, first).status, 204);
    EXPECT_EQ(call("DELETE", removal, {{"current_password", "right horse"}}, first).status, 404);
    EXPECT_EQ(call("GET", "/auth/devices/current/", nullptr, second).body["code"], "signed_out");

    // After logout the token is refused with a bare 401 and no code, the case the classifier
    // reports as logged_out rather than signed_out.
    EXPECT_EQ(call("POST", "/auth/token/logout/", json::object(), first).status, 204);
    const Reply after_logout = call("GET", "/auth/devices/current/", nullptr, first);
    EXPECT_EQ(after_logout.status, 401);
    EXPECT_FALSE(after_logout.body.contains("code"));
}

TEST_F(SyncService, KeepsOneOnlineCopyAndRefusesStaleUploads) {
    const std::string token = login();
    EXPECT_EQ(call("GET", "/snapshot/", nullptr, token).status, 404);
    EXPECT_EQ(call("GET", "/snapshot/history/", nullptr, token).body, json::array());

    const Reply first = call("POST", "/snapshot/", {{"content", "AAAA"}}, token);
    ASSERT_EQ(first.status, 202);
    // Each upload names the id of the upload it replaces. Reusing the first id after the second
    // upload is stale, and the service refuses it with an error list under last_id.
    const Reply second = call("POST", "/snapshot/", {{"content", "BBBB"}, {"last_id", first.body["id"]}}, token);
    ASSERT_EQ(second.status, 202);
    const Reply stale = call("POST", "/snapshot/", {{"content", "CCCC"}, {"last_id", first.body["id"]}}, token);
    EXPECT_EQ(stale.status, 400);
    EXPECT_TRUE(stale.body["last_id"].is_array());

    const Reply latest = call("GET", "/snapshot/", nullptr, token);
    EXPECT_EQ(latest.body["id"], second.body["id"]);
    EXPECT_EQ(latest.body["content"], "BBBB");
    EXPECT_EQ(latest.body["uploaded_by_name"], "Laptop");
    EXPECT_EQ(call("GET", "/snapshot/history/", nullptr, token).body[0]["id"], second.body["id"]);
}

TEST_F(SyncService, LocksTheAccountAfterWrongPasswordsUntilTheUnlockDeviceDecides) {
    const std::string before = login();
    // Five wrong passwords in a row lock the account. After that, even the right password is
    // refused, with the lock's end time.
    for (int attempt = 0; attempt < 5; ++attempt) EXPECT_TRUE(login("wrong").empty());
    const Reply locked = call("POST", "/auth/token/login/", {{"email", "a@example.org"}, {"password", "right horse"}});
    EXPECT_EQ(locked.status, 403);
    EXPECT_EQ(locked.body["code"], "account_locked");
    EXPECT_TRUE(locked.body["until"].is_string());

    // The unlock code comes from the service's test-only state route.
    const std::string code = call("GET", "/_test/state/").body["accounts"]["a@example.org"]["unlock_code"];
    const std::string unlocked_by = login("right horse", code);
    ASSERT_FALSE(unlocked_by.empty());
    // A login with the code gets in, but the account stays locked until that device, and no other,
    // unlocks it.
    EXPECT_EQ(call("GET", "/auth/lock/", nullptr, unlocked_by).body["locked"], true);
    EXPECT_EQ(call("POST", "/auth/lock/", {{"action", "unlock"}}, before).body["code"], "not_unlock_device");
    EXPECT_EQ(call("POST", "/auth/lock/", {{"action", "unlock"}}, unlocked_by).status, 204);
    EXPECT_EQ(call("GET", "/auth/lock/", nullptr, before).body["locked"], false);

    // Locking again issues a new code, so the code from the earlier lock is refused as replaced.
    const std::string old_code = call("POST", "/_test/lock/", {{"email", "a@example.org"}}).body["unlock_code"];
    call("POST", "/_test/lock/", {{"email", "a@example.org"}});
    const json replaced = {{"email", "a@example.org"}, {"password", "right horse"}, {"unlock_token", old_code}};
    EXPECT_EQ(call("POST", "/auth/token/login/", replaced).body["code"], "unlock_token_replaced");
}

}  // namespace
}  // namespace tamrelsafe
