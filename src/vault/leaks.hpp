#pragma once
// Entries and passkeys marked as leaked by a compromise record, until rolled over. The marks
// are never stored as such: every view rebuilds them from the edit log.

#include <cstdint>
#include <map>
#include <string>

#include "change_records.hpp"
#include "passkey/passkey.hpp"

namespace tamrelsafe {

// What "Mark as leaked" and "Mark as rolled over" write for an entry.
enum class LeakState { leaked, rolled_over };

struct LeakedPasskey {
    // Read without its secrets; empty texts (algorithm -7) when no readable record is found.
    tamrel_passkey::Passkey passkey;
    tamrel_passphrase::LeakMark mark;
    bool stored = false;  // the passkey's hidden entry is in the database now
};

// The summary behind the leak notice of the entry list.
struct LeakNotice {
    std::int32_t entries_marked = 0;
    std::int32_t entries_rolled_over = 0;
    std::int32_t passkeys_leaked = 0;
    std::int32_t passkeys_deleted = 0;  // deleted at the website (rolled over)
    std::string compromise;
    std::string reason;
    std::string at;
    bool all_rolled_over = false;
    bool show = false;
};

// The notice for the leaked entries and passkeys. A dismissal hides it only once everything
// is rolled over, and only for the compromise that was dismissed.
[[nodiscard]] LeakNotice leaked_passkey_summary(const std::map<std::string, tamrel_passphrase::LeakMark>& entries,
                                                const std::map<std::string, LeakedPasskey>& passkeys,
                                                const std::string& dismissed_compromise);

}  // namespace tamrelsafe
