// The review of changes held because they were written under a replaced passphrase: the
// banner of the entry list and the review screen; and the pieces the wrong-times screen shares.
#pragma once

#include <string>
#include <string_view>

namespace tamrelsafe {

class App;

// "1 change" or "N changes".
[[nodiscard]] std::string change_count_text(std::size_t count);

// A review screen with nothing to list: the text and "Back"; closes the content column. True
// when Back was pressed.
[[nodiscard]] bool draw_nothing_listed(std::string_view text);

// The banner of the entry list while changes wait for review, with the way to the review.
void draw_held_changes_banner(App& app, float wrap_width);

class ReviewScreen {
public:
    explicit ReviewScreen(App& app) : app_(app) {}

    [[nodiscard]] bool has_held_changes();
    // Shows the screen with no "Discard all" confirmation pending.
    void open();
    void draw();
    void forget() { discard_all_pending_ = false; }

private:
    App& app_;
    // "Discard all..." was chosen and waits for its confirmation.
    bool discard_all_pending_ = false;
};

}  // namespace tamrelsafe
