// The edit log: one card per change the database's log lists, the passwords masked until shown.
#pragma once

namespace tamrelsafe {

class App;

class EditLogScreen {
public:
    explicit EditLogScreen(App& app) : app_(app) {}
    void draw();

private:
    App& app_;
};

}  // namespace tamrelsafe
