// How the two sides of a pairing reach the service: lan::ServiceListenerControl serves one
// accepted connection while this device is in onboarding mode, lan::ServiceJoinerControl the
// join of this device. One object per pairing, on the stack of the worker that runs it and used
// only by that thread. Each call takes the service lock for its own steps and never holds it
// across vault work, which waits for the UI thread through the host.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lan/join_status.hpp"
#include "lan/protocol/controls.hpp"
#include "vault/passphrase_check.hpp"

namespace tamrelsafe::lan {

class Connection;
class LanService;

class ServiceListenerControl final : public ListenerControl {
public:
    // The connection is the one this pairing runs on; the caller owns both for longer.
    ServiceListenerControl(LanService& service, Connection& connection) : service_(service), connection_(connection) {}

    [[nodiscard]] bool register_offer(const PeerDevice& peer) override;
    [[nodiscard]] KeyDecision key_decision(const PeerDevice& peer) override;
    [[nodiscard]] bool should_stop() override;
    void show_code(const PeerDevice& peer, const std::string& code, int tries) override;
    [[nodiscard]] bool begin_challenge(const PeerDevice& peer) override;
    void end_challenge() override;
    [[nodiscard]] bool record_failed_challenge(const PeerDevice& peer, ChallengeKind kind) override;
    // This device's roster with the joiner added; a device still alone makes its own record and
    // the first cluster secret here, which commit stores. Empty when the vault did not answer:
    // the pairing then fails rather than founding a second cluster.
    [[nodiscard]] std::string welcome_roster(const PeerDevice& peer) override;
    [[nodiscard]] std::uint16_t session_port() override;
    [[nodiscard]] bool commit(const PeerDevice& peer, const std::string& online_device) override;
    void log(const PeerDevice& peer, const std::string& event, bool incident) override;

private:
    LanService& service_;
    Connection& connection_;
};

class ServiceJoinerControl final : public JoinerControl {
public:
    // `attempt` is the number of the join this pairing runs for; `stop` is set once it was given
    // up or the service stops.
    ServiceJoinerControl(LanService& service, std::uint64_t attempt, std::shared_ptr<std::atomic<bool>> stop)
        : service_(service), attempt_(attempt), stop_(std::move(stop)) {}

    void show_listener(const PeerDevice& peer) override;
    [[nodiscard]] JoinerDecision decision() override;
    [[nodiscard]] std::optional<SecretString> wait_for_passphrase(bool refused) override;
    [[nodiscard]] std::optional<std::string> wait_for_code(int tries_left, bool wrong, bool new_code) override;
    [[nodiscard]] bool store_welcome(const PeerDevice& peer, const std::string& roster_text, std::uint16_t session_port,
                                     const tamrel_enc::Key& key) override;
    void finished(const PeerDevice& /*peer*/) override {}
    [[nodiscard]] std::string online_device() override;
    [[nodiscard]] std::string replaced_passphrase_text(const std::string& listener_salt) override;
    [[nodiscard]] std::string own_replaced_passphrase_text(const SecretString& passphrase) override;
    void log(const PeerDevice& peer, const std::string& event, bool incident) override;

    // The retired keys of the open database; empty while joining without one.
    [[nodiscard]] PassphraseCheck passphrase_check();
    // store_welcome set the stored state's mark for a new key at the next start.
    [[nodiscard]] bool marked_new_key() const { return marked_new_key_; }

private:
    // Stores the change of the join status that `change` makes and wakes the screens, unless this
    // join was given up. False when it was.
    bool show(const std::function<void(JoinStatus&)>& change);
    // Waits until the user fills the slot (the passphrase or the code) or this join is given up;
    // takes what the slot holds, nothing when given up. Without the lock.
    template <typename Value>
    std::optional<Value> take_when_given(std::optional<Value>& slot);

    LanService& service_;
    std::uint64_t attempt_;
    std::shared_ptr<std::atomic<bool>> stop_;
    bool marked_new_key_ = false;
};

}  // namespace tamrelsafe::lan
