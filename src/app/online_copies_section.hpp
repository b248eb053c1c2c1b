// The parts of the online sync account screen about online copies that this database's key
// does not open: the held copy (its passphrase, or replacing it with this database) and the
// copies kept on this device when they were replaced, each listed with a passphrase form and a
// delete question.
#pragma once

namespace tamrelsafe {

class App;

class OnlineCopiesSection {
public:
    explicit OnlineCopiesSection(App& app) : app_(app) {}

    // While a copy is held.
    void draw_replace_online_copy();
    // The copies kept beside the database, listed afresh each frame; nothing without any.
    void draw_kept_copies(float width, bool busy);

private:
    void draw_replace_question(bool damaged);

    App& app_;
};

}  // namespace tamrelsafe
