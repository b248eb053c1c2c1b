// The entry view: an entry's values read-only, where it was filled in and the passkeys of its
// domain.
#include "app/entry_view_screen.hpp"

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "app/passkeys_screen.hpp"
#include "passkey/passkey.hpp"
#include "totp.hpp"
#include "ui/style.hpp"
#include "ui/widgets.hpp"
#include "wiped_string.hpp"

namespace tamrelsafe {
namespace {

// Six seconds in nanoseconds. It is added to app_.now() when the read-only hint starts, so the
// hint and its field notice end at the same moment.
constexpr std::int64_t kReadOnlyHintNs = 6'000'000'000;
constexpr const char* kEntryMissing = "This entry does not exist anymore.";
constexpr const char* kReadOnlyHint = "This view is read-only. Click the Edit button to make changes.";

// A property that does not compare equal to kFlagSet counts as unset, so an entry without the
// property reads as false.
bool flag_set(const tamrel_data::DataEntry& entry, std::string_view name) {
    return property_or_empty(entry, name) == kFlagSet;
}

// Whole seconds since the epoch, truncated by integer division: 12,999,999,999 ns gives 12. The
// one-time code is generated from this count and its period.
std::uint64_t wall_clock_seconds() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() /
                                      1'000'000'000);
}

}  // namespace

// Draws the entry named by the route argument, then the Edit and History buttons. A click on
// either is acted on only after end_content, so the frame's content is closed before the route
// changes.
void EntryViewScreen::draw() {
    app_.begin_content(footer_height(), 0);
    const tamrel_data::DataEntry* entry = app_.vault().find_entry(app_.route().argument);
    if (entry == nullptr) {
        vertical_gap(20);
        ui_text_colored(kEntryMissing, kColourBlack);
        end_content();
        return;
    }
    // The column's left edge is taken before any gap or row moves the cursor, so the buttons at
    // the end can be placed against the column's right edge.
    const float width = content_column_width();
    const float column_left = ImGui::GetCursorScreenPos().x;
    vertical_gap(20);
    app_.leak_marks().draw_entry_section(app_.route().argument, width);
    // The pointer found above may no longer be valid after the section draws, so the entry is
    // found again. If it is gone now, the content is closed without the rest of the view.
    entry = app_.vault().find_entry(app_.route().argument);  // marking it saved the database
    if (entry == nullptr) {
        end_content();
        return;
    }
    // Each row's item width leaves 80 scaled pixels on the right. draw_value_row reads it through
    // CalcItemWidth, and the Edit and History buttons later sit in that column.
    ImGui::PushItemWidth(width - ui_scale(80));
    const ImVec2 username_field =
        draw_value_row("Username", "username", property_or_empty(*entry, "username"), ValueRow::copyable);
    const ImVec2 password_field =
        draw_value_row("Password", "password", property_or_empty(*entry, "password"), ValueRow::hideable_copyable);
    // Reset every frame, so shows_one_time_code reports only whether this frame drew a code.
    totp_shown_ = false;
    const std::string& totp = property_or_empty(*entry, "totp");
    if (!totp.empty()) {
        // A TOTP value that does not parse shows a grey notice instead of a code. An empty value
        // shows no one-time code section at all.
        if (const std::optional<tamrel_totp::TOTPParameters> parameters = tamrel_totp::parse(totp)) {
            const std::uint64_t seconds = wall_clock_seconds();
            std::string code = tamrel_totp::generate(std::string_view(parameters->secret), seconds, parameters->period,
                                                     parameters->digits, parameters->algorithm);
            const ScopedWipe wipe_code(code);
            (void)draw_value_row("One-time code", "totp", code, ValueRow::copyable);
            ui_text_colored(one_time_code_countdown(seconds, parameters->period), kColourGrey);
            vertical_gap(5);
            totp_shown_ = true;
        } else {
            ui_text("One-time code");
            ui_text_colored("TamrelSafe cannot make codes of this entry's TOTP secret.", kColourGrey);
        }
    }
    (void)draw_value_row("Notes", "notes", property_or_empty(*entry, "notes"), ValueRow::multi_line);
    // Copied: forgetting an autofill use below saves the database, which replaces the entry.
    const std::string domain = property_or_empty(*entry, "domain");
    if (!domain.empty()) {
        (void)draw_value_row("Domain", "domain", domain, ValueRow::copyable);
        const bool subdomains = flag_set(*entry, kSubdomainsProperty);
        const bool top_level = flag_set(*entry, kTopLevelDomainProperty);
        // With both flags the text reads "Also on its subdomains. Also on its top level domain.";
        // with only the top-level flag, just the second sentence.
        if (subdomains || top_level) {
            std::string scope = subdomains ? "Also on its subdomains." : "";
            if (top_level) scope += subdomains ? " Also on its top level domain." : "Also on its top level domain.";
            ui_text_colored(scope, kColourBlack);
        }
    }
    ImGui::PopItemWidth();
    // Read before draw_uses, because that call can save the database and leave `entry` invalid.
    const bool passkeys_of_subdomains = flag_set(*entry, kSubdomainsProperty);
    draw_uses(app_.route().argument, width);  // `entry` may be gone from here on
    draw_passkeys(domain, passkeys_of_subdomains, width);

    // The buttons are drawn after the content but moved back up beside the Username and Password
    // fields, whose top-left corners draw_value_row returned. The cursor is then restored so
    // end_content sees the real bottom.
    const ImVec2 resume = ImGui::GetCursorScreenPos();
    const float button_width = text_width("Edit") + ui_scale(40);
    const float button_x = column_left + width - button_width;
    ImGui::SetCursorScreenPos(ImVec2(button_x, username_field.y));
    // While the read-only hint shows, Edit becomes a primary button driven by the frame time.
    const bool edit = read_only_hint_shown_ ? ui_primary_button("Edit", ImVec2(button_width, 0), app_.frame_time())
                                            : ui_button("Edit", ImVec2(button_width, 0), 20);
    ImGui::SetCursorScreenPos(ImVec2(button_x, password_field.y));
    const bool history = ui_button("History", ImVec2(button_width, 0), 4);
    ImGui::SetCursorScreenPos(resume);
    end_content();
    if (edit) {
        app_.navigate(screen::edit_entry, app_.route().argument);
    } else if (history) {
        app_.navigate(screen::entry_history, app_.route().argument);
    }
}

// name is the entry's name, the key under which the cached uses are grouped.
void EntryViewScreen::draw_uses(const std::string& name, float width) {
    // The uses are read again only after the log changed: reading them parses every record.
    if (const std::uint64_t fingerprint = log_fingerprint(app_.vault().log());
        !autofill_uses_cached_ || autofill_uses_log_ != fingerprint) {
        autofill_uses_ = app_.vault().autofill_uses();
        autofill_uses_log_ = fingerprint;
        autofill_uses_cached_ = true;
    }
    // An entry with no uses, or with an empty list, draws nothing, not even the heading.
    const auto uses = autofill_uses_.find(name);
    if (uses == autofill_uses_.end() || uses->second.empty()) return;
    vertical_gap(15);
    ui_text("Filled in");
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width - ui_scale(100));
    const float wrap_width = std::max(width - ui_scale(100), 1.0f);
    const float forget_width = text_width("Forget") + ui_scale(30);
    // A click only records the use. The forget runs after the loop, so no save happens while the
    // list is still being drawn.
    const tamrel_autofill::Use* forgotten = nullptr;
    for (const tamrel_autofill::Use& use : uses->second) {
        const std::string id = tamrel_autofill::use_entry_name(use);
        // The ID covers the whole id string, so each row's Forget button gets a distinct ImGui ID.
        ImGui::PushID(id.data(), id.data() + id.size());
        // A use without a site is shown by its app, as "The app " followed by the app name.
        const std::string text = use.site.empty() ? "The app " + use.app : use.site;
        const ImVec2 row = ImGui::GetCursorScreenPos();
        ImGui::SetCursorScreenPos(ImVec2(row.x + width - forget_width, row.y));
        if (ui_button("Forget", ImVec2(forget_width, 0), 15)) forgotten = &use;
        ui_tooltip("TamrelSafe stops offering this login there.", TooltipPlacement::above_right);
        const float button_height = ImGui::GetItemRectSize().y;
        const float button_bottom = ImGui::GetItemRectMax().y;
        const float text_height = ImGui::CalcTextSize(text.data(), text.data() + text.size(), false, wrap_width).y;
        // The text is centred vertically on the button: a 30-pixel button and 18-pixel text put
        // the text 6 pixels lower. Text taller than the button is not raised.
        ImGui::SetCursorScreenPos(ImVec2(row.x, row.y + std::max((button_height - text_height) / 2, 0.0f)));
        ui_text_colored(text, kColourBlack);
        // The next row starts 5 scaled pixels below whichever is lower, the wrapped text or the
        // button.
        ImGui::SetCursorScreenPos(ImVec2(row.x, std::max(ImGui::GetItemRectMax().y, button_bottom) + ui_scale(5)));
        ImGui::PopID();
    }
    ImGui::PopTextWrapPos();
    if (forgotten == nullptr) return;
    // The use is copied out of the cached map before the database call, so the call does not read
    // through a pointer into that map.
    const tamrel_autofill::Use use = *forgotten;
    // A result other than done is reported against the entry's name. Only a done result is
    // recorded as a local change.
    if (const VaultEditResult result = app_.vault().forget_autofill_use(use); result != VaultEditResult::done) {
        app_.report_vault_result(result, name);
    } else {
        app_.note_local_change();
    }
}

bool passkey_belongs_to_entry(std::string_view relying_party, std::string_view domain, bool subdomains) {
    // "a.example.com" under "example.com": 13 > 12, the suffix matches, and index 1 is '.', so
    // true. For "badexample.com", index 2 is 'd', so false. The size check needs at least one
    // character before the dot.
    const auto under = [](std::string_view longer, std::string_view shorter) {
        return longer.size() > shorter.size() + 1 && longer.ends_with(shorter) &&
               longer[longer.size() - shorter.size() - 1] == '.';
    };
    // For relying party "login.example.com" and domain "example.com", only the subdomains case can
    // match. For relying party "example.com" and domain "login.example.com", the entry matches
    // always.
    return relying_party == domain || under(domain, relying_party) || (subdomains && under(relying_party, domain));
}

// Takes the domain and the subdomains flag as values copied earlier by draw, because the entry may
// be gone by the time this runs.
void EntryViewScreen::draw_passkeys(const std::string& domain, bool subdomains, float width) {
    if (domain.empty()) return;
    std::vector<std::string> lines;
    std::optional<std::map<std::string, LeakedPasskey>> leaks;  // read once, when a passkey belongs
    for (const tamrel_passkey::Passkey& passkey : stored_passkeys(app_.vault().log())) {
        if (!passkey_belongs_to_entry(passkey.rp, domain, subdomains)) continue;
        if (!leaks) leaks = app_.vault().leaked_passkeys();
        const std::string& account = passkey.user_name.empty() ? passkey.display_name : passkey.user_name;
        std::string line = account.empty() ? passkey.rp : account + " at " + passkey.rp;
        const auto leak = leaks->find(tamrel_passkey::passkey_entry_name(passkey.id));
        // A mark that has rolled over no longer counts as leaked.
        const bool leaked = leak != leaks->end() && !leak->second.mark.rolled_over;
        if (leaked) line += " (leaked)";
        lines.push_back(std::move(line));
        // A leak that came from a passphrase rollover gets an extra explanatory line after its
        // passkey line.
        if (leaked && leak->second.mark.from_rollover) {
            lines.emplace_back(
                "This passkey was protected by a passphrase that has since been changed, and may "
                "have been leaked.");
        }
    }
    // With no matching passkey, neither the heading nor the Manage link is drawn.
    if (lines.empty()) return;
    vertical_gap(15);
    ui_text("Passkeys");
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width - ui_scale(100));
    for (const std::string& line : lines) ui_text_colored(line, kColourBlack);
    ImGui::PopTextWrapPos();
    if (ui_link_button("Manage passkeys")) app_.open_passkeys();
}

// Returns the field's top-left screen position, taken below the label. draw uses it to line up the
// Edit and History buttons.
ImVec2 EntryViewScreen::draw_value_row(const char* label, const char* key, std::string_view value, ValueRow kind) {
    const bool multiline = kind == ValueRow::multi_line;
    const bool hideable = kind == ValueRow::hideable_copyable;
    const float item_width = ImGui::CalcItemWidth();
    ImGui::PushID(key);
    ui_text(label);
    const ImVec2 field = ImGui::GetCursorScreenPos();
    SecretString shown(value);
    // The field and its Copy button are named by the key ("##notes", "Copy##notes").
    const std::string field_label = std::string("##") + key;
    // Queried with the field's ID before the field is drawn this frame.
    const bool attempted = ui_edit_attempted(ImGui::GetID(field_label.c_str()));
    ImGuiInputTextFlags flags = ImGuiInputTextFlags_ReadOnly;
    if (multiline) {
        ui_secret_multiline(field_label.c_str(), shown, ImVec2(item_width, ui_scale(kNotesFieldHeight)), flags);
    } else {
        if (hideable && !app_.passwords_shown()) flags |= ImGuiInputTextFlags_Password;
        // The single-line field leaves room for Show at 160 and Copy at 80 scaled pixels from the
        // right. With an item width of 400 at scale 1, the field is floor(380 - 160) = 220 wide.
        ui_secret_input(field_label.c_str(), shown, std::floor(0.95f * item_width - ui_scale(160)), flags, nullptr);
    }
    const ImVec2 field_min = ImGui::GetItemRectMin();
    const ImVec2 field_max = ImGui::GetItemRectMax();
    if (attempted) {
        // Every attempt restarts the six-second window; the hint stays until hidden from outside.
        read_only_hint_until_ = app_.now() + kReadOnlyHintNs;
        read_only_hint_shown_ = true;
        app_.show_field_notice(key, kReadOnlyHint, read_only_hint_until_);
    }
    if (!multiline) {
        const ImVec2 after = ImGui::GetCursorScreenPos();
        if (hideable) {
            ImGui::SetCursorScreenPos(ImVec2(field.x + item_width - ui_scale(160), field.y));
            if (ui_button(app_.passwords_shown() ? "Hide" : "Show", ImVec2(ui_scale(70), 0), 20)) {
                app_.toggle_passwords_shown();
            }
        }
        ImGui::SetCursorScreenPos(ImVec2(field.x + item_width - ui_scale(80), field.y));
        // The visible label is "Copy", and the "##key" suffix keeps each row's button ID distinct.
        if (ui_button(("Copy" + field_label).c_str(), ImVec2(ui_scale(80), 0), 20)) {
            // Copies the value itself, not the masked text, even while passwords are hidden.
            app_.copy_to_clipboard(value, key);
        }
        ImGui::SetCursorScreenPos(after);
    }
    // Notices are looked up by the row's key, so a notice set for "password" shows under the
    // Password field.
    if (const auto notice = app_.field_notices().find(key); notice != app_.field_notices().end()) {
        ui_note_below((std::string("##message") + key).c_str(), notice->second.text, field_min, field_max);
    }
    vertical_gap(5);
    ImGui::PopID();
    return field;
}

}  // namespace tamrelsafe
