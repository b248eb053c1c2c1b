#pragma once
// A process whose database is logged in to the test sync service (plain http on loopback),
// with a second device of the account that plays the lost one.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base64.hpp"
#include "process_fixture.hpp"
#include "sync/http_exchange.hpp"
#include "sync/sync_calls.hpp"
#include "test_sync_service.hpp"

namespace tamrelsafe::testing {

inline constexpr const char* kEmail = "owner@example.org";
inline constexpr const char* kAccountPassword = "account password 1234";
inline constexpr const char* kLostName = "Office laptop";

inline TestSyncService& sync_service() { return TestSyncService::shared(); }

inline nlohmann::json control(std::string_view method, std::string_view path, const nlohmann::json& body = nullptr) {
    const HttpResponse response =
        http_exchange(sync_service().url("http"), method, path, body.is_null() ? "" : body.dump(), "", 1 << 26);
    return response.body.empty() ? nlohmann::json() : nlohmann::json::parse(response.body, nullptr, false);
}

// The next API request gets this reply.
inline void next_reply(int status, const std::string& body) {
    control("POST", "/_test/next-reply/", {{"status", status}, {"body", body}, {"content_type", "application/json"}});
}

class OnlineProcessTest : public ProcessTest {
protected:
    OnlineProcessTest() {
        control("POST", "/_test/reset/",
                {{"accounts", nlohmann::json::array({{{"email", kEmail}, {"password", kAccountPassword}}})}});
        const LoginReply login =
            online_login(sync_service().url("http"), kEmail, SecretString(kAccountPassword), kDeviceLabel, "");
        EXPECT_EQ(login.error, SyncError::ok) << login.message;
        SyncAccount account;
        account.server = sync_service().url("http").to_string();
        account.email = kEmail;
        account.token = login.token;
        account.device_name = login.device_name;
        account.device_id = login.device_id;
        account_ = std::move(account);
        lost_id_ = control("POST", "/_test/device/", {{"email", kEmail}, {"name", kLostName}})["id"];
    }

    [[nodiscard]] static nlohmann::json account_state() { return control("GET", "/_test/state/")["accounts"][kEmail]; }
    [[nodiscard]] bool lost_device_listed() const { return account_state()["devices"].contains(lost_id_); }

    // The online copy's package bytes; empty when there is none.
    [[nodiscard]] static std::string online_package() {
        const nlohmann::json snapshots = account_state()["snapshots"];
        if (snapshots.empty()) {
            return {};
        }
        return tamrel_base_64::decode(snapshots.back()["content"].get<std::string>());
    }
    [[nodiscard]] static std::string online_snapshot_id() {
        const nlohmann::json snapshots = account_state()["snapshots"];
        return snapshots.empty() ? std::string() : snapshots.back()["id"].get<std::string>();
    }
    // Puts the database file of this device online as it is now.
    void upload_current() {
        const std::optional<std::string> package = vault_->upload_package();
        ASSERT_TRUE(package);
        const SnapshotUpload upload =
            online_upload_snapshot(sync_service().url("http"), account_->token, *package, online_snapshot_id());
        ASSERT_EQ(upload.error, SyncError::ok) << upload.message;
        account_->last_snapshot_id = upload.id;
    }

    // A lost-device plan for the account's second device, the given password typed in the form.
    [[nodiscard]] ProcessPlan lost_plan(const char* account_password) const {
        ProcessPlan plan = change_plan();
        plan.kind = ProcessKind::lost_device;
        plan.compromised = true;
        plan.lost_name = kLostName;
        plan.online_id = lost_id_;
        plan.online_name = kLostName;
        plan.account_password.assign(account_password);
        return plan;
    }

    std::string lost_id_;
};

}  // namespace tamrelsafe::testing
