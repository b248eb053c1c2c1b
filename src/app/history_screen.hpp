// The entry history: one card per state of the entry named by the route, rebuilt from the edit
// log every frame, with a Copy button for each state's password.
#pragma once

namespace tamrelsafe {

class App;

class EntryHistoryScreen {
public:
    explicit EntryHistoryScreen(App& app) : app_(app) {}
    void draw();

private:
    App& app_;
};

}  // namespace tamrelsafe
