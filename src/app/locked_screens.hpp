// The screens of the locked state: welcome, create database and unlock. They own the two
// passphrase fields, which the open/create task takes and wipes. The create screen names the
// online account a login made before the database existed; the unlock screen offers to
// delete a downloaded database that was never opened.
#pragma once

#include <cstdint>
#include <optional>

#include "secret_string.hpp"

namespace tamrelsafe {

class App;

class LockedScreens {
public:
    explicit LockedScreens(App& app) : app_(app) {}

    void draw_welcome();
    void draw_create_database();
    void draw_unlock();

    SecretString& passphrase() { return passphrase_; }
    SecretString& confirmation() { return confirmation_; }
    // The downloaded-database check of the unlock screen is made afresh at its next frame.
    void forget_download_check() { download_check_.reset(); }
    // Wipes both passphrase fields.
    void wipe() {
        passphrase_.clear();
        confirmation_.clear();
    }

private:
    void draw_online_account_line();
    void draw_downloaded_database_choice(float width);

    // Whether the database file is a download never opened, for the file's last-write time.
    struct DownloadCheck {
        std::int64_t write_time = 0;
        bool unopened = false;
    };

    App& app_;
    SecretString passphrase_;
    SecretString confirmation_;
    bool focus_confirmation_ = false;
    std::optional<DownloadCheck> download_check_;
};

}  // namespace tamrelsafe
