// What the review of held changes and the changes with wrong times keep between frames.
#pragma once

#include <optional>
#include <string>

#include "secret_string.hpp"
#include "vault/wrong_times.hpp"

namespace tamrelsafe {

// The key of a listed change: its line id, or "#" and its line index when it has none.
[[nodiscard]] std::string rejected_change_key(const RejectedChange& change);

// "1 change" or "N changes".
[[nodiscard]] std::string change_count_text(std::size_t count);

struct ReviewScreensState {
    // "Discard all..." was chosen and waits for its confirmation.
    bool discard_all_pending = false;

    // Changes with wrong times: the list as last taken, the vault's refusal generation it
    // was taken at, the change whose time field is open and what the field holds.
    std::optional<RejectedChanges> wrong_times;
    int seen_refusal_generation = 0;
    std::string dating_key;
    SecretString dating_time;
    std::string dating_error;

    void close_dating() {
        dating_key.clear();
        dating_time.clear();
        dating_error.clear();
    }
    // Forgets everything (on lock).
    void forget() {
        discard_all_pending = false;
        wrong_times.reset();
        close_dating();
    }
};

}  // namespace tamrelsafe
