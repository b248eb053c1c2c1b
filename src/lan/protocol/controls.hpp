// How pairing and sessions reach the local network service. The protocol
// holds no lock: each call takes the service lock for its own duration, calls
// that touch the database wait for the UI thread through the vault executor,
// and only the joiner's waits for the user's passphrase and code block
// beyond that. Every call comes from the worker thread that runs the
// pairing or session.
#pragma once

#include "secret_string.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tamrel_enc {
class Key;
}

namespace tamrelsafe::lan {

// The other device of a pairing. Until its hello has been verified only the
// address is filled.
struct PeerDevice {
    std::string id;   // 16 bytes: device_id of the key
    std::string key;  // 32-byte static public key from the handshake
    std::string name;
    std::uint8_t platform = 0;
    std::string fingerprint;  // 35 characters
    std::string address;      // endpoint text
};

enum class ChallengeKind : int { passphrase = 0, code = 1 };

// The user's answer, on the listener, to the joiner's key it was offered.
enum class KeyDecision : int { undecided = 0, accepted = 1, rejected = 2 };  // rejected: also no such offer

// The user's comparison, on the joiner, of the listener's key.
enum class JoinerDecision : int { undecided = 0, keys_match = 1, keys_differ = 2, cancelled = 3 };  // or stopping

// The listener side of pairing (a member in onboarding mode).
class ListenerControl {
public:
    virtual ~ListenerControl() = default;
    // Offers the joiner's key to the user; false ends the pairing at once.
    [[nodiscard]] virtual bool register_offer(const PeerDevice& peer) = 0;
    // Never blocks.
    [[nodiscard]] virtual KeyDecision key_decision(const PeerDevice& peer) = 0;
    // Onboarding ended or the service is stopping.
    [[nodiscard]] virtual bool should_stop() = 0;
    virtual void show_code(const PeerDevice& peer, const std::string& code, int tries) = 0;
    // Admits one passphrase or code check; false when locked out or at the limit.
    [[nodiscard]] virtual bool begin_challenge(const PeerDevice& peer) = 0;
    virtual void end_challenge() = 0;
    // Counts a failed check; true exactly when it reached the lockout.
    [[nodiscard]] virtual bool record_failed_challenge(const PeerDevice& peer, ChallengeKind kind) = 0;
    // The roster as JSON array text, the joiner already in it; empty ends the pairing (the
    // roster could not be read).
    [[nodiscard]] virtual std::string welcome_roster(const PeerDevice& peer) = 0;
    [[nodiscard]] virtual std::uint16_t session_port() = 0;
    // Writes the joined device's record; `online_device` is a UUID text or empty.
    [[nodiscard]] virtual bool commit(const PeerDevice& peer, const std::string& online_device) = 0;
    virtual void log(const PeerDevice& peer, const std::string& event, bool incident) = 0;
};

// The joiner side of pairing (a device that wants to join).
class JoinerControl {
public:
    virtual ~JoinerControl() = default;
    virtual void show_listener(const PeerDevice& peer) = 0;
    // Never blocks.
    [[nodiscard]] virtual JoinerDecision decision() = 0;
    // Blocks until the user supplies a passphrase, or none when cancelled.
    [[nodiscard]] virtual std::optional<SecretString> wait_for_passphrase(bool again) = 0;
    // Blocks until the user supplies a code, or none when cancelled.
    [[nodiscard]] virtual std::optional<std::string> wait_for_code(int tries_left, bool again, bool new_code) = 0;
    [[nodiscard]] virtual bool store_welcome(const PeerDevice& peer, const std::string& roster_text,
                                             std::uint16_t session_port, const tamrel_enc::Key& key) = 0;
    virtual void finished(const PeerDevice& peer) = 0;
    // The 16 bytes of this device's online sync device id, or empty.
    [[nodiscard]] virtual std::string online_device() = 0;
    [[nodiscard]] virtual std::string replaced_passphrase_text(const std::string& listener_salt) = 0;
    [[nodiscard]] virtual std::string own_replaced_passphrase_text(const SecretString& passphrase) = 0;
    virtual void log(const PeerDevice& peer, const std::string& event, bool incident) = 0;
};

// What the control made of a package that the peer sent.
enum class SessionMerge : int {
    merged = 0,           // this database now holds nothing the package lacked
    merged_has_more = 1,  // merged; this database holds lines the package lacked
    refused = 2,
    unreadable = 3,      // opened under the session's own key, but did not replace this database's passphrase
    rejected_times = 4,  // refused for changes with times this device rejects
};
[[nodiscard]] constexpr bool was_merged(SessionMerge merge) {
    return merge == SessionMerge::merged || merge == SessionMerge::merged_has_more;
}

// Both sides of a database session.
class SessionControl {
public:
    virtual ~SessionControl() = default;
    // The device id text of the member with this key (this device excluded).
    [[nodiscard]] virtual std::optional<std::string> member_id(const std::string& public_key) = 0;
    [[nodiscard]] virtual bool is_retired_salt(const std::string& salt) = 0;
    // The TAI64N label of the last accepted handshake of that device, or empty.
    [[nodiscard]] virtual std::string handshake_time(const std::string& device_id) = 0;
    virtual void accept_handshake_time(const std::string& device_id, const std::string& label) = 0;
    // Keyed log digest of the database; empty without a cluster secret.
    [[nodiscard]] virtual std::string log_digest() = 0;
    [[nodiscard]] virtual std::string log_id_digest() { return {}; }
    [[nodiscard]] virtual bool offers_package() = 0;
    [[nodiscard]] virtual std::optional<std::string> package() = 0;
    [[nodiscard]] virtual SessionMerge merge(const std::string& package) = 0;
    [[nodiscard]] virtual bool removed() = 0;
    [[nodiscard]] virtual bool removal_notice(const std::string& device_id, const std::string& payload) = 0;
    virtual void log(const std::string& device_id, const std::string& event, bool incident) = 0;
    [[nodiscard]] virtual bool identified(const std::string& /*device_id*/) { return true; }
    // Wall clock, nanoseconds since 1970.
    [[nodiscard]] virtual std::int64_t now() = 0;
};

}  // namespace tamrelsafe::lan
