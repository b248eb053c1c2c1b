// lan::ServiceSessionControl: how one database session reaches the service and the vault.
// One object per session, on the stack of LanService::run_database_session and used only by
// the worker thread that runs it. Each call takes the service lock for its own steps and never
// holds it across vault work; vault work waits for the UI thread through the host.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "keys.hpp"
#include "lan/protocol/controls.hpp"

namespace tamrelsafe::lan {

class LanService;

// Where a session's key comes from when it is not the vault's own.
enum class SessionKey {
    cluster,            // a cluster key received with a Welcome (or none: the vault's key)
    member_passphrase,  // the passphrase the user entered for the peer
    joining,            // the key of a Welcome while this device has no database yet
};

class ServiceSessionControl final : public SessionControl {
public:
    // `key`: the key the session runs with when it is not the vault's own; wiped when dropped.
    // `on_identified` runs at most once, when the responder has identified its peer.
    // `endpoint`: the connection's address and port text.
    ServiceSessionControl(LanService& service, std::optional<tamrel_enc::Key> key, SessionKey use,
                          std::function<void()> on_identified, std::string endpoint);
    // Gives back the member session slot it holds.
    ~ServiceSessionControl() override;
    ServiceSessionControl(const ServiceSessionControl&) = delete;
    ServiceSessionControl& operator=(const ServiceSessionControl&) = delete;

    [[nodiscard]] std::optional<std::string> member_id(const std::string& public_key) override;
    [[nodiscard]] bool is_retired_salt(const std::string& salt) override;
    [[nodiscard]] std::string handshake_time(const std::string& device_id) override;
    void accept_handshake_time(const std::string& device_id, const std::string& label) override;
    [[nodiscard]] std::string log_digest() override { return digest(Digest::content); }
    [[nodiscard]] std::string log_id_digest() override { return digest(Digest::ids); }
    [[nodiscard]] bool offers_package() override { return !key_.has_value() && use_ != SessionKey::joining; }
    [[nodiscard]] std::optional<std::string> package() override;
    [[nodiscard]] SessionMerge merge(const std::string& package) override;
    [[nodiscard]] bool removed() override;
    [[nodiscard]] bool removal_notice(const std::string& device_id, const std::string& payload) override;
    void log(const std::string& device_id, const std::string& event, bool incident) override;
    [[nodiscard]] bool identified(const std::string& device_id) override;
    [[nodiscard]] std::int64_t now() override;

private:
    enum class Digest { content, ids };
    // The keyed log digest of the open database under the current cluster secret; empty
    // without a secret (the vault is not asked) or when the vault step did not run.
    [[nodiscard]] std::string digest(Digest kind);

    LanService& service_;
    std::optional<tamrel_enc::Key> key_;
    SessionKey use_;
    std::function<void()> on_identified_;
    std::string endpoint_;
    bool holds_member_slot_ = false;
    std::string member_;  // the identified peer's device id text (responder only)
};

}  // namespace tamrelsafe::lan
