// What the passkeys screen keeps between frames, and the pieces of its texts.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "database.hpp"
#include "passkey/passkey.hpp"
#include "vault/leaks.hpp"

namespace tamrelsafe {

// The stored passkeys of a log without their secrets, in passkey order: for each passkey
// entry name the last line decides, as when the database's entries are rebuilt from its log.
[[nodiscard]] std::vector<tamrel_passkey::Passkey> stored_passkeys(const std::vector<tamrel_data::LogLine>& log);

// A cheap fingerprint of the log (length, and each line's time, action and id), so that
// what is read from records is read again only after the log changed.
[[nodiscard]] std::uint64_t log_fingerprint(const std::vector<tamrel_data::LogLine>& log);

// The first sentence of a leaked passkey's notice, ending in a space.
[[nodiscard]] std::string leak_notice_text(const tamrel_passphrase::LeakMark& mark);

struct PasskeysScreenState {
    // The base64url id whose removal, or deletion at the website, awaits confirmation; at
    // most one of the two is set.
    std::string pending_removal;
    std::string pending_deletion;

    // The passkeys and the leak view as last read, and the log they were read from.
    bool cached = false;
    std::uint64_t cached_log = 0;
    std::vector<tamrel_passkey::Passkey> stored;
    std::map<std::string, LeakedPasskey> leaked;

    void clear_confirmations() {
        pending_removal.clear();
        pending_deletion.clear();
    }
    // Forgets everything (on lock).
    void forget() {
        clear_confirmations();
        cached = false;
        stored.clear();
        leaked.clear();
    }
};

}  // namespace tamrelsafe
