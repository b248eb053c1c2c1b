// What the onboarding and joining screens show of a pairing: the devices that offer themselves
// to this device while it is in onboarding mode, the listeners a joining device found, and the
// progress of a join. Plain values, copied into the service's view.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lan/protocol/controls.hpp"

namespace tamrelsafe::lan {

// One device that offered its key to this one.
struct OfferStatus {
    std::string id;  // 32 lower-case hex characters
    std::string name;
    std::uint8_t platform = 0;
    std::string fingerprint;
    std::string address;  // address, ":" and port
    std::string offered_at;
    bool gone = false;  // the connection that carried the offer ended
};

[[nodiscard]] OfferStatus make_offer_status(const PeerDevice& peer, std::string offered_at);

// One device in onboarding mode that the search heard.
struct ListenerFound {
    std::string label;    // the short code of its onboarding id, as it shows it
    std::string address;  // IPv4 text, no port
    bool not_heard_any_more = false;
};

enum class JoinState : std::int32_t {
    idle = 0,
    searching = 1,
    connecting = 2,
    listener_shown = 3,  // the user compares both keys
    key_confirmed = 4,   // waiting for the listener's user
    waiting_for_passphrase = 5,
    passphrase_given = 6,
    waiting_for_code = 7,
    code_given = 8,
    receiving_database = 9,
    joined = 10,
    failed = 11,
};

struct JoinStatus {
    JoinState state = JoinState::idle;
    std::vector<ListenerFound> found_listeners;  // filled by the view only
    bool too_many_offering = false;              // filled by the view only
    std::string address_error;
    PeerDevice listener{{}, {}, {}, 1, {}, {}};
    bool key_confirmed = false;
    bool passphrase_refused = false;
    std::uint32_t code_tries_left = 0;
    bool code_wrong = false;
    bool new_code = false;
    std::string failure_text;
    bool warning = false;  // someone on the network may be interfering
    bool database_received = false;
};

}  // namespace tamrelsafe::lan
