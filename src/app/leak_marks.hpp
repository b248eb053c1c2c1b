// The marks a compromise leaves in the application: which entries and passkeys are treated
// as leaked until rolled over, the "Leaked" badge of the entry list, the notice above the list
// that counts what is left and filters the list, and the entry's section with its marks.
// The view is read from the vault only when the edit log changed (its length or last line)
// or after it was invalidated; lookups are map lookups. UI thread only.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <map>
#include <string>

#include "change_records.hpp"
#include "vault/leaks.hpp"

namespace tamrelsafe {

class App;

// The "Leaked" tag: a warning triangle with "!" and the word, its right end at the point and
// centred on it vertically; white on a highlighted row.
void draw_leaked_badge(ImVec2 point, bool highlighted);

class LeakMarks {
public:
    explicit LeakMarks(App& app) : app_(app) {}

    // The regular entries with a mark, by name.
    const std::map<std::string, tamrel_passphrase::LeakMark>& entries();
    // The passkeys with a mark, by hidden entry name.
    const std::map<std::string, LeakedPasskey>& passkeys();
    // The entry has a mark and is not rolled over.
    [[nodiscard]] bool entry_leaked(const std::string& name);
    // The entry list shows only the leaked entries; the notice's links toggle it.
    [[nodiscard]] bool leaked_only() const { return leaked_only_; }
    void toggle_leaked_only() { leaked_only_ = !leaked_only_; }
    // Makes the next call read the marks again.
    void invalidate() { valid_ = false; }
    // On lock: everything read is forgotten and the filter is off.
    void forget();

    // Above the entry list: what is left to roll over, with its bar and links.
    void draw_notice(float width);
    // At the top of the entry view: the entry's mark and the button that changes it.
    void draw_entry_section(const std::string& name, float width);

private:
    void refresh();
    void set_entry_state(const std::string& name, LeakState state);

    App& app_;
    bool valid_ = false;
    std::map<std::string, tamrel_passphrase::LeakMark> entries_;
    std::map<std::string, LeakedPasskey> passkeys_;
    std::size_t log_size_ = 0;
    std::string last_line_id_;
    std::string dismissed_compromise_;
    LeakNotice summary_;  // of the maps and the dismissed compromise
    bool leaked_only_ = false;
};

}  // namespace tamrelsafe
