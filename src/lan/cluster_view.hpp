// The service's installed picture of its cluster: the roster, the secrets in use with their
// log digests, the key that sessions run with, and the table that recognises a beacon by its
// window tag. A refresh builds a new one and replaces the installed one whole, under the
// service lock; secrets are wiped when a view is released.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lan/protocol/beacons.hpp"
#include "lan/protocol/roster.hpp"
#include "lan/protocol/secret.hpp"

namespace tamrelsafe::lan {

struct ClusterView {
    tamrel_lan::Roster roster;
    bool adopted_pending_roster = false;  // the roster came from a Welcome not yet merged
    std::optional<tamrel_lan::Secret> cluster_secret;
    std::vector<tamrel_lan::Secret> older_secrets;  // at most the epoch just before
    std::vector<std::string> older_digests;         // log digest under each older secret
    tamrel_lan::Secret session_psk;
    std::string session_salt;
    std::string log_digest;
    std::string log_id_digest;
    std::set<std::string> retired_salts;
    // Whose beacon a window tag is, and under which secret (0 the current one, n entry n - 1
    // of the older secrets).
    tamrel_lan::BeaconTags tags;
};

// A difference a refresh found in the roster since this device last looked.
struct RosterChange {
    std::string text;   // for the screens
    std::string event;  // for the log
    std::string peer;
    bool incident = false;
};

}  // namespace tamrelsafe::lan
