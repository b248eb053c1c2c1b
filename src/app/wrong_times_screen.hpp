// Changes with wrong times: the lines of the open database, or of a copy the vault refused,
// whose times this device rejects; checked again or dated by the user.
#pragma once

#include <optional>
#include <string>

#include "secret_string.hpp"
#include "vault/wrong_times.hpp"

namespace tamrelsafe {

class App;

// The key of a listed change: its line id, or "#" and its line index when it has none.
[[nodiscard]] std::string rejected_change_key(const RejectedChange& change);

class WrongTimesScreen {
public:
    explicit WrongTimesScreen(App& app) : app_(app) {}

    [[nodiscard]] bool has_wrong_times() const;
    // Shows the screen with the list taken afresh and no time field open.
    void open();
    void draw();
    // A database was opened: the refusals it comes with are known.
    void note_opened();
    // A copy the vault refused since the last frame opens the screen, unless the user is in
    // the middle of something that a later frame waits for.
    void check_refused_sync();
    // Forgets everything (on lock).
    void forget() {
        listed_.reset();
        close_dating();
    }

private:
    void refresh();
    void close_dating() {
        dating_key_.clear();
        dating_time_.clear();
        dating_error_.clear();
    }
    void date(DatingMode mode, const RejectedChange* change);
    void recheck();

    App& app_;
    // The list as last taken, the vault's refusal generation it was taken at, the change whose
    // time field is open and what the field holds.
    std::optional<RejectedChanges> listed_;
    int seen_refusal_generation_ = 0;
    std::string dating_key_;
    SecretString dating_time_;
    std::string dating_error_;
};

}  // namespace tamrelsafe
