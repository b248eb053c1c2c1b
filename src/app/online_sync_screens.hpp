// The online sync screens: the login form (before a database exists, and on the account screen
// without an account), the account screen with its status, Sync now and Logout, and the banner
// of a locked account over every screen.
#pragma once

namespace tamrelsafe {

class App;

class OnlineSyncScreens {
public:
    explicit OnlineSyncScreens(App& app) : app_(app) {}

    void draw_login_screen();
    void draw_account_screen();
    // The banner of a locked account above the message box, and its height (0 without one).
    [[nodiscard]] float account_lock_banner_height() const;
    void draw_account_lock();

private:
    void draw_login(bool back_link);
    void draw_sync_account();

    App& app_;
};

}  // namespace tamrelsafe
