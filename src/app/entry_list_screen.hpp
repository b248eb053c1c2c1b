// The entry list: the names of the entries filtered by the search field (and to the leaked
// ones when the leak notice asks), the banners of held changes and of leaked entries, the
// search row with the menu button and the button that creates an entry.
#pragma once

#include <string>
#include <vector>

#include "secret_string.hpp"

namespace tamrelsafe {

class App;

class EntryListScreen {
public:
    explicit EntryListScreen(App& app) : app_(app) {}

    void draw();

    SecretString& search_text() { return search_text_; }
    // Wipes the search field (on lock).
    void forget() { search_text_.clear(); }

private:
    void draw_search_row(float top, float height);

    App& app_;
    SecretString search_text_;
    std::vector<const std::string*> filtered_names_;  // rebuilt every frame, kept for its storage
};

}  // namespace tamrelsafe
