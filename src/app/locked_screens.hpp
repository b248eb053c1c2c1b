// The screens of the locked state: welcome, create database and unlock. They own the two
// passphrase fields, which the open/create task takes and wipes.
#pragma once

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
    // Wipes both passphrase fields.
    void wipe() {
        passphrase_.clear();
        confirmation_.clear();
    }

private:
    App& app_;
    SecretString passphrase_;
    SecretString confirmation_;
    bool focus_confirmation_ = false;
};

}  // namespace tamrelsafe
