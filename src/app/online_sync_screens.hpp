// The online sync screens: the login form (before a database exists, and on the account screen
// without an account), the account screen with its status, Sync now and Logout, and the banner
// of a locked account over every screen. The account screen holds the sections of the online
// copies and of the account's devices.
#pragma once

#include "app/online_copies_section.hpp"
#include "app/online_devices_section.hpp"

namespace tamrelsafe {

class App;

class OnlineSyncScreens {
public:
    explicit OnlineSyncScreens(App& app) : app_(app), copies_(app), devices_(app) {}

    void draw_login_screen();
    void draw_account_screen();
    // The banner of a locked account above the message box, and its height (0 without one).
    [[nodiscard]] float account_lock_banner_height() const;
    void draw_account_lock();

private:
    void draw_login(bool back_link);
    void draw_sync_account();
    void draw_device_name(float width, bool busy);

    App& app_;
    OnlineCopiesSection copies_;
    OnlineDevicesSection devices_;
};

}  // namespace tamrelsafe
