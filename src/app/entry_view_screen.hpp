// The entry view: an entry's values read-only with Copy, Show and its one-time code, where it
// was filled in (with Forget), the passkeys of its domain, and the ways to its editor and its
// history.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "passkey/autofill_use.hpp"

namespace tamrelsafe {

class App;

// Whether a passkey of the relying party belongs to an entry of the domain: the same host, the
// entry on a host under the passkey's site, or (with subdomains) the passkey on a host under
// the entry's domain. Bytes compared; a dot must stand before the shorter name.
[[nodiscard]] bool passkey_belongs_to_entry(std::string_view relying_party, std::string_view domain, bool subdomains);

class EntryViewScreen {
public:
    explicit EntryViewScreen(App& app) : app_(app) {}

    void draw();

    // The hint that the view is read-only, shown after an attempt to type into a value: while
    // it shows, the Edit button pulses, so frames keep coming until it ends.
    [[nodiscard]] bool read_only_hint_shown() const { return read_only_hint_shown_; }
    [[nodiscard]] std::int64_t read_only_hint_until() const { return read_only_hint_until_; }
    void hide_read_only_hint() { read_only_hint_shown_ = false; }
    // Whether the last frame showed a one-time code, which counts down every second.
    [[nodiscard]] bool shows_one_time_code() const { return totp_shown_; }
    // Forgets what was read from the database (on lock).
    void forget() {
        autofill_uses_cached_ = false;
        autofill_uses_.clear();
        read_only_hint_shown_ = false;
    }

private:
    // How a value row shows its value.
    enum class ValueRow { copyable, hideable_copyable, multi_line };
    ImVec2 draw_value_row(const char* label, const char* key, std::string_view value, ValueRow kind);
    void draw_uses(const std::string& name, float width);
    void draw_passkeys(const std::string& domain, bool subdomains, float width);

    App& app_;
    bool totp_shown_ = false;
    bool read_only_hint_shown_ = false;
    std::int64_t read_only_hint_until_ = 0;
    // The autofill uses by entry name as last read, and the log they were read from.
    bool autofill_uses_cached_ = false;
    std::uint64_t autofill_uses_log_ = 0;
    std::map<std::string, std::vector<tamrel_autofill::Use>> autofill_uses_;
};

}  // namespace tamrelsafe
