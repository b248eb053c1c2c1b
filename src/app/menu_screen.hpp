// The menu: the ways to the other screens of an open database, and Lock.
#pragma once

namespace tamrelsafe {

class App;

class MenuScreen {
public:
    explicit MenuScreen(App& app) : app_(app) {}
    void draw();

private:
    App& app_;
};

}  // namespace tamrelsafe
