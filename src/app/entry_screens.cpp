// The screens of the entries: list and search, view, editor and password generator.
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "app/app.hpp"
#include "app/passkeys_screen.hpp"
#include "app/text_search.hpp"
#include "monotonic_clock.hpp"
#include "passkey/autofill_use.hpp"
#include "passkey/passkey.hpp"
#include "platform/keys.hpp"
#include "totp.hpp"
#include "ui/style.hpp"
#include "ui/widgets.hpp"
#include "wiped_string.hpp"

namespace tamrelsafe {
namespace {

// Six seconds in nanoseconds, the unit now() is added to for the read-only hint's deadline.
constexpr std::int64_t kReadOnlyHintNs = 6'000'000'000;
constexpr const char* kRequired = "This field is required";
constexpr const char* kEntryMissing = "This entry does not exist anymore.";
constexpr const char* kReadOnlyHint = "This view is read-only. Click the Edit button to make changes.";
// Unscaled height of every notes field; each use goes through ui_scale.
constexpr float kNotesFieldHeight = 200;

// The kinds of editor field.
enum FieldKind : int { one_line = 0, password_field = 1, multi_line = 2 };

// Flags of the fixed bars drawn over the content: they neither move, resize, scroll nor take focus
// when they appear.
constexpr ImGuiWindowFlags kBarFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                       ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
                                       ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoCollapse |
                                       ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing;

// A flag counts as set only when the property equals kFlagSet exactly; any other value, or none,
// reads as unset.
bool flag_set(const tamrel_data::DataEntry& entry, std::string_view name) {
    return property_or_empty(entry, name) == kFlagSet;
}

// Ctrl must be held; passing false for repeat makes a held key fire once, not every repeat
// interval.
bool chord_pressed(char letter) {
    return ImGui::GetIO().KeyCtrl && ImGui::IsKeyPressed(letter_key_index(letter), false);
}

// Whole seconds since the system clock's epoch, truncated; the one-time code is made from this
// value.
std::uint64_t wall_clock_seconds() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() /
                                      1'000'000'000);
}

float text_width(const char* text) {
    return ImGui::CalcTextSize(text).x;
}

}  // namespace

// Entry list (route 4).

void App::draw_entry_list() {
    // Reserves the search band above the list; the search row is then drawn at footer_height()
    // with height row_band so both share one layout value.
    const float line = ImGui::GetTextLineHeight();
    // Two 20-unit gaps, the taller of the 50-unit menu button and the label-plus-input group, and
    // the 1-unit rule drawn under the row.
    const float row_band = ui_scale(20) + ui_scale(20) +
                           std::max(ui_scale(50), line + ui_scale(5) + ImGui::GetFrameHeight()) + ui_scale(1);
    begin_content(footer_height() + row_band, 0);
    const float width = content_column_width();
    draw_review_banner(width);
    const std::vector<std::string>& names = vault_.entry_names();
    std::optional<std::string> clicked;
    if (names.empty()) {
        vertical_gap(40);
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ui_scale(20), ui_scale(20)));
        ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 0.0f);
        ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
        ImGui::PushStyleColor(ImGuiCol_Text, kColourWhite);
        // Zero height lets ImGui size the button from its 20-unit frame padding while it spans the
        // whole column.
        if (ImGui::Button("Click here to create your first password entry!", ImVec2(width, 0))) {
            navigate(screen::new_entry, {});
        }
        if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        ImGui::PopStyleColor();
        // Pops the three style variables pushed above; the counts must match or ImGui's style
        // stack is left unbalanced.
        ImGui::PopStyleVar(3);
    } else {
        const std::string_view needle = search_text_.view();
        // Reused storage; the pointers aim into the vault's name list and are rebuilt every frame.
        filtered_names_.clear();
        for (const std::string& name : names) {
            // Keeps names containing the search text regardless of case, and only leaked ones
            // while leaked_entries_only_ is set.
            if (contains_ignoring_case(name, needle) && (!leaked_entries_only_ || entry_leaked(name))) {
                filtered_names_.push_back(&name);
            }
        }
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
        ImGuiListClipper clipper;
        // Each row is line + 40 high with no spacing between rows; the clipper relies on that
        // height to pick the visible rows.
        clipper.Begin(static_cast<int>(filtered_names_.size()), line + ui_scale(40));
        while (clipper.Step()) {
            for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
                const std::string& name = *filtered_names_[static_cast<std::size_t>(row)];
                ImGui::PushID(name.data(), name.data() + name.size());
                if (ui_list_row("##entry", name, width, row > 0, false)) clicked = name;
                ImGui::PopID();
            }
        }
        ImGui::PopStyleVar();
        vertical_gap(80);
    }
    // Navigation waits until the list loop and its pushed ID and style are done.
    if (clicked) navigate(screen::entry_view, std::move(*clicked));
    end_content();
    draw_search_row(footer_height(), row_band);

    // The empty list already offers its own create button.
    if (names.empty()) return;
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const float button = ui_scale(60);
    // 40 units from the right; the bottom margin is the larger of the bottom area plus 10 and 40.
    ImGui::SetNextWindowPos(ImVec2(viewport->Pos.x + viewport->Size.x - ui_scale(40) - button,
                                   viewport->Pos.y + viewport->Size.y -
                                       std::max(bottom_area_height() + ui_scale(10), ui_scale(40)) - button));
    ImGui::SetNextWindowSize(ImVec2(button, button));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin("create_button", nullptr,
                 ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                     ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing);
    if (ui_round_button("##create_entry", button)) navigate(screen::new_entry, {});
    ui_tooltip("Click this button to create a password entry", TooltipPlacement::above_right);
    ImGui::End();
    ImGui::PopStyleVar();
}

void App::draw_search_row(float top, float height) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const float width = content_column_width();
    ImGui::SetNextWindowPos(ImVec2(viewport->Pos.x + content_column_left(), viewport->Pos.y + top));
    ImGui::SetNextWindowSize(ImVec2(width, height));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, kColourWhite);
    ImGui::Begin("filter_row", nullptr, kBarFlags);
    ImGui::PopStyleColor();
    const float line = ImGui::GetTextLineHeight();
    // Puts the label-and-input group's bottom 21 units above the row's bottom, clear of the rule.
    ImGui::SetCursorPos(ImVec2(ui_scale(20), height - ui_scale(21) - (line + ui_scale(5) + ImGui::GetFrameHeight())));
    ImGui::BeginGroup();
    ui_text("Password Search");
    const std::vector<std::string>& names = vault_.entry_names();
    // Input spans 70% of the width inside the 20-unit margins; the first entry name serves as its
    // hint.
    ui_secret_input("##filter", search_text_, std::floor(0.7f * (width - ui_scale(40))), 0,
                    names.empty() ? "" : names.front().c_str());
    ui_tooltip("Use this field to search your passwords.", TooltipPlacement::below_left);
    ImGui::EndGroup();
    // The 50-unit menu button lies 20 units from the right and 21 from the bottom.
    ImGui::SetCursorPos(ImVec2(width - ui_scale(70), height - ui_scale(71)));
    if (ui_menu_button("##menu", ui_scale(50))) navigate(screen::menu, {});
    const ImVec2 corner = ImGui::GetWindowPos();
    ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(corner.x, corner.y + height - ui_scale(1)),
                                              ImVec2(corner.x + width, corner.y + height), kColourBlack);
    ImGui::End();
}

// Entry view (route 7).

void App::draw_entry_view() {
    begin_content(footer_height(), 0);
    // The entry is looked up again every frame, so one removed while the view is open turns into
    // the message below.
    const tamrel_data::DataEntry* entry = vault_.find_entry(route_.argument);
    if (entry == nullptr) {
        vertical_gap(20);
        ui_text_colored(kEntryMissing, kColourBlack);
        end_content();
        return;
    }
    const float width = content_column_width();
    // Kept so the Edit and History buttons can be right-aligned to the column after the rows are
    // drawn.
    const float column_left = ImGui::GetCursorScreenPos().x;
    vertical_gap(20);
    ImGui::PushItemWidth(width - ui_scale(80));
    // Each row returns its field's top-left corner, used later to line the buttons up with the
    // username and password fields.
    const ImVec2 username_field = draw_value_row("Username", "username", property_or_empty(*entry, "username"),
                                                 true, false, false);
    const ImVec2 password_field = draw_value_row("Password", "password", property_or_empty(*entry, "password"),
                                                 true, true, false);
    // Cleared every frame and set only when a code was actually drawn this frame.
    totp_shown_ = false;
    const std::string& totp = property_or_empty(*entry, "totp");
    if (!totp.empty()) {
        if (const std::optional<tamrel_totp::TOTPParameters> parameters = tamrel_totp::parse(totp)) {
            const std::uint64_t seconds = wall_clock_seconds();
            // Made afresh each frame from the current second, so the shown code changes on its own
            // at each period boundary.
            std::string code = tamrel_totp::generate(std::string_view(parameters->secret), seconds,
                                                     parameters->period, parameters->digits, parameters->algorithm);
            // The code's characters are wiped when this scope ends.
            const ScopedWipe wipe_code(code);
            (void)draw_value_row("One-time code", "totp", code, true, false, false);
            ui_text_colored(one_time_code_countdown(seconds, parameters->period), kColourGrey);
            vertical_gap(5);
            totp_shown_ = true;
        } else {
            ui_text("One-time code");
            ui_text_colored("TamrelSafe cannot make codes of this entry's TOTP secret.", kColourGrey);
        }
    }
    (void)draw_value_row("Notes", "notes", property_or_empty(*entry, "notes"), false, false, true);
    // Copied: forgetting an autofill use below saves the database, which replaces the entry.
    const std::string domain = property_or_empty(*entry, "domain");
    if (!domain.empty()) {
        (void)draw_value_row("Domain", "domain", domain, true, false, false);
        const bool subdomains = flag_set(*entry, kSubdomainsProperty);
        const bool top_level = flag_set(*entry, kTopLevelDomainProperty);
        if (subdomains || top_level) {
            std::string scope = subdomains ? "Also on its subdomains." : "";
            // Joins the two sentences with a space only when both flags are set, e.g. "Also on its
            // subdomains. Also on its top level domain."
            if (top_level) scope += subdomains ? " Also on its top level domain." : "Also on its top level domain.";
            ui_text_colored(scope, kColourBlack);
        }
    }
    ImGui::PopItemWidth();
    // Read before draw_entry_uses, after which `entry` may no longer be valid.
    const bool passkeys_of_subdomains = flag_set(*entry, kSubdomainsProperty);
    draw_entry_uses(route_.argument, width);  // `entry` may be gone from here on
    draw_entry_passkeys(domain, passkeys_of_subdomains, width);

    // The buttons are drawn back up beside the username and password rows; restoring this position
    // keeps the content's end where the last row left it.
    const ImVec2 resume = ImGui::GetCursorScreenPos();
    const float button_width = text_width("Edit") + ui_scale(40);
    const float button_x = column_left + width - button_width;
    ImGui::SetCursorScreenPos(ImVec2(button_x, username_field.y));
    // After an attempt to type into the read-only view the Edit button is drawn in its primary
    // style, which takes the frame time.
    const bool edit = read_only_hint_shown_ ? ui_primary_button("Edit", ImVec2(button_width, 0), frame_time_)
                                            : ui_button("Edit", ImVec2(button_width, 0), 20);
    ImGui::SetCursorScreenPos(ImVec2(button_x, password_field.y));
    const bool history = ui_button("History", ImVec2(button_width, 0), 4);
    ImGui::SetCursorScreenPos(resume);
    end_content();
    // Navigation runs after end_content so the content window is closed first.
    if (edit) {
        navigate(screen::edit_entry, route_.argument);
    } else if (history) {
        navigate(screen::entry_history, route_.argument);
    }
}

void App::draw_entry_uses(const std::string& name, float width) {
    // The uses are read again only after the log changed: reading them parses every record.
    if (const std::uint64_t fingerprint = log_fingerprint(vault_.log());
        !autofill_uses_cached_ || autofill_uses_log_ != fingerprint) {
        // Refilled only when the log's fingerprint differs from the one stored with the cache.
        autofill_uses_ = vault_.autofill_uses();
        autofill_uses_log_ = fingerprint;
        autofill_uses_cached_ = true;
    }
    const auto uses = autofill_uses_.find(name);
    // Entries never filled in anywhere show no section.
    if (uses == autofill_uses_.end() || uses->second.empty()) return;
    vertical_gap(15);
    ui_text("Filled in");
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width - ui_scale(100));
    // Same width as the wrap position, at least 1 so text measuring never gets a zero or negative
    // width.
    const float wrap_width = std::max(width - ui_scale(100), 1.0f);
    const float forget_width = text_width("Forget") + ui_scale(30);
    const tamrel_autofill::Use* forgotten = nullptr;
    for (const tamrel_autofill::Use& use : uses->second) {
        // Each row's ImGui ID comes from the use's own name, so rows with equal labels stay apart.
        const std::string id = tamrel_autofill::use_entry_name(use);
        ImGui::PushID(id.data(), id.data() + id.size());
        // A use with no site is labelled by its app.
        const std::string text = use.site.empty() ? "The app " + use.app : use.site;
        const ImVec2 row = ImGui::GetCursorScreenPos();
        // The Forget button is drawn first so its height is known when centring the text beside
        // it.
        ImGui::SetCursorScreenPos(ImVec2(row.x + width - forget_width, row.y));
        if (ui_button("Forget", ImVec2(forget_width, 0), 15)) forgotten = &use;
        ui_tooltip("TamrelSafe stops offering this login there.", TooltipPlacement::above_right);
        const float button_height = ImGui::GetItemRectSize().y;
        const float button_bottom = ImGui::GetItemRectMax().y;
        const float text_height = ImGui::CalcTextSize(text.data(), text.data() + text.size(), false, wrap_width).y;
        // Centres the text on the button; e.g. a 30-unit button and 18-unit text give an offset of
        // 6, and wrapped text taller than the button gets 0.
        ImGui::SetCursorScreenPos(ImVec2(row.x, row.y + std::max((button_height - text_height) / 2, 0.0f)));
        ui_text_colored(text, kColourBlack);
        // The next row starts 5 units below whichever of the text and the button reaches lower.
        ImGui::SetCursorScreenPos(
            ImVec2(row.x, std::max(ImGui::GetItemRectMax().y, button_bottom) + ui_scale(5)));
        ImGui::PopID();
    }
    ImGui::PopTextWrapPos();
    // The click is acted on only after the loop, so the list is not changed while it is walked.
    if (forgotten == nullptr) return;
    // Copied so the call does not take a reference into autofill_uses_, the cache it was found in.
    const tamrel_autofill::Use use = *forgotten;
    // A failure is reported against the entry's name; success is noted as a local change.
    if (const VaultEditResult result = vault_.forget_autofill_use(use); result != VaultEditResult::done) {
        report_vault_result(result, name);
    } else {
        note_local_change();
    }
}

// under(longer, shorter) is true when longer ends with a dot followed by shorter. With domain
// login.example.com, relying party example.com matches without the subdomain flag;
// eu.login.example.com matches only with it; xexample.com never does.
bool passkey_belongs_to_entry(std::string_view relying_party, std::string_view domain, bool subdomains) {
    const auto under = [](std::string_view longer, std::string_view shorter) {
        return longer.size() > shorter.size() + 1 && longer.ends_with(shorter) &&
               longer[longer.size() - shorter.size() - 1] == '.';
    };
    return relying_party == domain || under(domain, relying_party) || (subdomains && under(relying_party, domain));
}

void App::draw_entry_passkeys(const std::string& domain, bool subdomains, float width) {
    if (domain.empty()) return;
    std::vector<std::string> lines;
    // The leak marks are read at most once, and only after a passkey that belongs is found.
    std::optional<std::map<std::string, LeakedPasskey>> leaks;  // read once, when a passkey belongs
    for (const tamrel_passkey::Passkey& passkey : stored_passkeys(vault_.log())) {
        if (!passkey_belongs_to_entry(passkey.rp, domain, subdomains)) continue;
        if (!leaks) leaks = vault_.leaked_passkeys();
        // The user name is preferred over the display name; with neither the line is just the
        // relying party.
        const std::string& account = passkey.user_name.empty() ? passkey.display_name : passkey.user_name;
        std::string line = account.empty() ? passkey.rp : account + " at " + passkey.rp;
        const auto leak = leaks->find(tamrel_passkey::passkey_entry_name(passkey.id));
        // A passkey counts as leaked only when it has a mark that is not rolled over.
        const bool leaked = leak != leaks->end() && !leak->second.mark.rolled_over;
        if (leaked) line += " (leaked)";
        lines.push_back(std::move(line));
        // A leaked mark that came from a passphrase change adds a second explaining line under the
        // passkey.
        if (leaked && leak->second.mark.from_rollover) {
            lines.emplace_back("This passkey was protected by a passphrase that has since been changed, and may "
                               "have been leaked.");
        }
    }
    if (lines.empty()) return;
    vertical_gap(15);
    ui_text("Passkeys");
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width - ui_scale(100));
    for (const std::string& line : lines) ui_text_colored(line, kColourBlack);
    ImGui::PopTextWrapPos();
    if (ui_link_button("Manage passkeys")) open_passkeys();
}

// Draws a label and a read-only field, with Show and Copy buttons laid over its right end when
// asked. Returns the field's top-left corner.
ImVec2 App::draw_value_row(const char* label, const char* key, std::string_view value, bool copy, bool hideable,
                           bool multiline) {
    const float item_width = ImGui::CalcItemWidth();
    ImGui::PushID(key);
    ui_text(label);
    const ImVec2 field = ImGui::GetCursorScreenPos();
    // A local copy, so the widget never holds the entry's own string.
    SecretString shown(value);
    // Asked before the widget is drawn, with the same "##value" ID inside this key's ID scope.
    const bool attempted = ui_edit_attempted(ImGui::GetID("##value"));
    ImGuiInputTextFlags flags = ImGuiInputTextFlags_ReadOnly;
    if (multiline) {
        ui_secret_multiline("##value", shown, ImVec2(item_width, ui_scale(kNotesFieldHeight)), flags);
    } else {
        if (hideable && !show_passwords_) flags |= ImGuiInputTextFlags_Password;
        // Width 0.95 × item width − 160 leaves room for Show at −160 and Copy at −80; e.g. 400
        // gives a 220-unit field, Show at 240–310, Copy at 320–400.
        ui_secret_input("##value", shown, std::floor(0.95f * item_width - ui_scale(160)), flags, nullptr);
    }
    const ImVec2 field_min = ImGui::GetItemRectMin();
    const ImVec2 field_max = ImGui::GetItemRectMax();
    // An attempt starts a six-second hint and stores its notice under this field's key.
    if (attempted) {
        read_only_hint_until_ = now() + kReadOnlyHintNs;
        read_only_hint_shown_ = true;
        field_notices_[key] = FieldNotice{kReadOnlyHint, read_only_hint_until_};
    }
    if (!multiline) {
        const ImVec2 after = ImGui::GetCursorScreenPos();
        if (hideable) {
            ImGui::SetCursorScreenPos(ImVec2(field.x + item_width - ui_scale(160), field.y));
            if (ui_button(show_passwords_ ? "Hide" : "Show", ImVec2(ui_scale(70), 0), 20)) {
                show_passwords_ = !show_passwords_;
            }
        }
        if (copy) {
            ImGui::SetCursorScreenPos(ImVec2(field.x + item_width - ui_scale(80), field.y));
            // Copies the original value rather than the widget's copy.
            if (ui_button("Copy", ImVec2(ui_scale(80), 0), 20)) copy_to_clipboard(value, key);
        }
        // Restores the position after the field, so the overlaid buttons don't push the next row
        // down.
        ImGui::SetCursorScreenPos(after);
    }
    if (const auto notice = field_notices_.find(key); notice != field_notices_.end()) {
        ui_note_below((std::string("##message") + key).c_str(), notice->second.text, field_min, field_max);
    }
    vertical_gap(5);
    ImGui::PopID();
    return field;
}

// Entry editor (routes 8 and 9).

void App::load_entry_edit(const std::string& name) {
    // Both copies and the rollover choice are reset first, so a missing entry leaves an empty
    // editor. edit_loaded_ is the unchanged baseline later passed to update_entry.
    edit_fields_ = EntryFields();
    edit_loaded_ = EntryFields();
    entry_rolled_over_ = false;
    rolled_over_chosen_ = false;
    if (const tamrel_data::DataEntry* entry = vault_.find_entry(name)) {
        edit_fields_ = EntryFields::from_entry(*entry);
        edit_loaded_ = EntryFields::from_entry(*entry);
    }
}

void App::draw_entry_editor(bool editing) {
    const float frame = ImGui::GetFrameHeight();
    // Editing an entry that is gone shows only the message, with no save bar.
    if (editing && vault_.find_entry(route_.argument) == nullptr) {
        begin_content(footer_height(), 0);
        vertical_gap(20);
        ui_text_colored(kEntryMissing, kColourBlack);
        end_content();
        return;
    }
    const float width = content_column_width();
    // The second value reserves the save bar's height, the frame plus its 1-unit rule.
    begin_content(footer_height(), frame + ui_scale(1));
    vertical_gap(20);
    ImGui::PushItemWidth(width);
    if (!editing) {
        // Only new entries get a name field; when editing, the name comes from the route at save
        // time.
        draw_edit_field("Entry Name", "entry_name", edit_fields_.name,
                        "The name of the entry. This is what you will see in the list of entries.", "e.g. Facebook",
                        one_line);
    }
    draw_edit_field("Username", "username", edit_fields_.username, "The username used to log in to the service.",
                    editing ? nullptr : "e.g. jane.doe@example.com", one_line);
    draw_edit_field("Password", "password", edit_fields_.password, "The password used to log in to the service.",
                    nullptr, password_field);
    // Indented 20 units and given 40 less width, leaving a 20-unit margin on each side.
    if (generator_open_) {
        ImGui::Indent(ui_scale(20));
        vertical_gap(15);
        draw_password_generator(width - ui_scale(40));
        vertical_gap(15);
        ImGui::Unindent(ui_scale(20));
    }
    draw_edit_field("Notes", "notes", edit_fields_.notes, "Use this field to store any other relevant information.",
                    nullptr, multi_line);
    draw_edit_field("Domain", "domain", edit_fields_.domain,
                    "Autofill offers this login on this domain only, and on the websites and apps you fill it in.",
                    "e.g. login.example.com", one_line);
    vertical_gap(5);
    ui_checkbox("Also on its subdomains", &edit_fields_.subdomains);
    ui_tooltip("e.g. on eu.shop.login.example.com for login.example.com.", TooltipPlacement::above_left);
    ui_checkbox("Also on its top level domain", &edit_fields_.top_level_domain);
    ui_tooltip("e.g. on example.com for login.example.com, but not on its other hosts such as mail.example.com.",
               TooltipPlacement::above_left);
    if (editing && entry_leaked(route_.argument)) {
        // Until the user has clicked the checkbox, a password different from the loaded one ticks
        // it; once clicked, rolled_over_chosen_ leaves it as the user set it.
        if (!rolled_over_chosen_ && !(edit_fields_.password == edit_loaded_.password)) entry_rolled_over_ = true;
        vertical_gap(10);
        if (ui_checkbox("This entry is rolled over", &entry_rolled_over_)) rolled_over_chosen_ = true;
    }
    ImGui::PopItemWidth();
    end_content();

    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const float bar_height = frame + ui_scale(1);
    // A bar fixed to the viewport's bottom edge, as wide as the content column, with a 1-unit
    // accent rule along its top.
    ImGui::SetNextWindowPos(
        ImVec2(viewport->Pos.x + content_column_left(), viewport->Pos.y + viewport->Size.y - bar_height));
    ImGui::SetNextWindowSize(ImVec2(width, bar_height));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, kColourWhite);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin("save_bar", nullptr, kBarFlags);
    const ImVec2 corner = ImGui::GetWindowPos();
    ImGui::GetWindowDrawList()->AddRectFilled(corner, ImVec2(corner.x + width, corner.y + ui_scale(1)),
                                              kColourAccent);
    const float save_width = text_width("Save") + ui_scale(40);
    // Save is right-aligned, just below the rule.
    ImGui::SetCursorPos(ImVec2(width - save_width, ui_scale(1)));
    const bool save = ui_button("Save", ImVec2(save_width, 0), 20);
    ImGui::End();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
    // Ctrl+S saves as well, on any frame the editor is drawn.
    if (save || chord_pressed('S')) save_entry_edit(editing);
}

void App::draw_edit_field(const char* label, const char* key, SecretString& buffer, const char* tooltip,
                          const char* hint, int kind) {
    const float item_width = ImGui::CalcItemWidth();
    ImGui::PushID(key);
    ui_text(label);
    const ImVec2 field = ImGui::GetCursorScreenPos();
    take_focus(focus_first_field_);
    if (kind == multi_line) {
        ui_secret_multiline("##value", buffer, ImVec2(item_width, ui_scale(kNotesFieldHeight)), 0);
        ui_tooltip(tooltip, TooltipPlacement::above_left);
    } else if (kind == password_field) {
        // Width item − 200 leaves room for Show at −190 and Suggest at −100; e.g. 400 gives a
        // 200-unit field, Show at 210–290, Suggest at 300–400.
        ui_secret_input("##value", buffer, item_width - ui_scale(200),
                        show_passwords_ ? 0 : ImGuiInputTextFlags_Password, nullptr);
        ui_tooltip(tooltip, TooltipPlacement::above_left);
        const ImVec2 after = ImGui::GetCursorScreenPos();
        ImGui::SetCursorScreenPos(ImVec2(field.x + item_width - ui_scale(190), field.y));
        if (ui_button(show_passwords_ ? "Hide" : "Show", ImVec2(ui_scale(80), 0), 20)) {
            show_passwords_ = !show_passwords_;
        }
        ImGui::SetCursorScreenPos(ImVec2(field.x + item_width - ui_scale(100), field.y));
        if (ui_button("Suggest", ImVec2(ui_scale(100), 0), 20)) {
            // Opening the generator makes a suggestion at once, so a bad size shows its error
            // immediately.
            generator_open_ = !generator_open_;
            if (generator_open_) generate_suggestion();
        }
        ui_tooltip("Click to toggle the password generator.", TooltipPlacement::above_left);
        ImGui::SetCursorScreenPos(after);
    } else {
        ui_secret_input("##value", buffer, item_width, 0, hint);
        ui_tooltip(tooltip, TooltipPlacement::above_left);
    }
    ui_error_list(field_errors_[key]);
    vertical_gap(5);
    ImGui::PopID();
}

void App::draw_password_generator(float width) {
    ImGui::PushID("password_generator");
    const ImVec2 panel = ImGui::GetCursorScreenPos();
    ui_secret_input("##suggestion", suggested_password_, width - ui_scale(110),
                    show_passwords_ ? 0 : ImGuiInputTextFlags_Password, nullptr);
    ui_tooltip("The password generated by the password generator. Click the apply button to use this password.",
               TooltipPlacement::above_left);
    const ImVec2 field_min = ImGui::GetItemRectMin();
    const ImVec2 field_max = ImGui::GetItemRectMax();
    const ImVec2 after_field = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(panel.x + width - ui_scale(100), panel.y));
    // Nothing is copied while the suggestion is empty.
    if (ui_button("Copy", ImVec2(ui_scale(100), 0), 20) && !suggested_password_.empty()) {
        copy_to_clipboard(suggested_password_.view(), "suggestion");
    }
    ui_tooltip("Click to copy the password to the clipboard.", TooltipPlacement::above_left);
    ImGui::SetCursorScreenPos(after_field);
    if (const auto notice = field_notices_.find("suggestion"); notice != field_notices_.end()) {
        ui_note_below("##message_suggestion", notice->second.text, field_min, field_max);
    }
    vertical_gap(10);

    const ImVec2 options = ImGui::GetCursorScreenPos();
    ImGui::BeginGroup();
    ui_text("Size");
    // Any change to the size clears its error until the next generation checks it again.
    if (ui_secret_input("##size", password_length_text_, std::min(width / 5 - ui_scale(10), ui_scale(80)),
                        ImGuiInputTextFlags_CharsDecimal, nullptr) ||
        ImGui::IsItemEdited()) {
        field_errors_.erase("size");
    }
    ui_tooltip("The length of the password.", TooltipPlacement::above_left);
    ImGui::EndGroup();
    // The row's bottom is taken from the size group; the checkboxes start at the same height.
    const float options_bottom = ImGui::GetItemRectMax().y;
    struct Option {
        const char* text;
        bool* value;
        const char* tooltip;
    };
    const Option choices[] = {
        {"Lowercase", &password_options_.lowercase, "Include lowercase letters in the password."},
        {"Uppercase", &password_options_.uppercase, "Include uppercase letters in the password."},
        {"Digits", &password_options_.digits, "Include numbers in the password."},
        {"Symbols", &password_options_.symbols, "Include symbols in the password."},
    };
    for (int index = 0; index < 4; ++index) {
        // Splits the width into five columns: size in the first, the four kinds in the rest; e.g.
        // at 500 the kinds start at 100, 200, 300 and 400.
        ImGui::SetCursorScreenPos(ImVec2(options.x + width / 5 * static_cast<float>(index + 1), options.y));
        ImGui::BeginGroup();
        ImGui::PushID(index);
        ui_text(choices[index].text);
        ui_checkbox("##option", choices[index].value);
        ui_tooltip(choices[index].tooltip, TooltipPlacement::above_left);
        ImGui::PopID();
        ImGui::EndGroup();
    }
    // Moves below the options row, since each option was placed by absolute position.
    ImGui::SetCursorScreenPos(ImVec2(options.x, options_bottom + ui_scale(5)));
    ui_error_list(field_errors_["size"]);
    vertical_gap(10);
    const ImVec2 buttons = ImGui::GetCursorScreenPos();
    if (ui_button("Generate", ImVec2(0, 0), 20)) generate_suggestion();
    ui_tooltip("Generate a new password.", TooltipPlacement::above_left);
    const float apply_width = text_width("Apply") + ui_scale(40);
    const ImVec2 after_buttons = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(panel.x + width - apply_width, buttons.y));
    // Applying copies a non-empty suggestion into the password field and leaves the panel open.
    if (ui_button("Apply", ImVec2(apply_width, 0), 20) && !suggested_password_.empty()) {
        edit_fields_.password = suggested_password_;
    }
    ui_tooltip("Use this password.", TooltipPlacement::above_left);
    ImGui::SetCursorScreenPos(after_buttons);
    ImGui::PopID();
}

void App::generate_suggestion() {
    field_errors_.erase("size");
    const std::string_view text = password_length_text_.view();
    const int length = password_length_from_text(text);
    const char* error = nullptr;
    // Only the first failing check is reported; an empty field is called required before its
    // parsed length is looked at.
    if (text.empty()) {
        error = kRequired;
    } else if (length < kMinimumPasswordLength) {
        error = "This field can't be less than 1.";
    } else if (length > kMaximumPasswordLength) {
        error = "This field can't be more than 2048.";
    } else if (!password_options_.lowercase && !password_options_.uppercase && !password_options_.digits &&
               !password_options_.symbols) {
        error = "Select at least one kind of character.";
    }
    if (error != nullptr) {
        field_errors_["size"] = {error};
        return;
    }
    // The length is stored in the options only when every check has passed.
    password_options_.length = length;
    suggested_password_ = generate_password(password_options_);
}

void App::save_entry_edit(bool editing) {
    field_errors_.clear();
    // When editing, the name is always the route's entry, since no name field is shown.
    if (editing) edit_fields_.name.assign(route_.argument);
    if (edit_fields_.name.empty()) {
        field_errors_["entry_name"] = {kRequired};
        return;
    }
    // Copied now because the fields are wiped below before the route switch.
    std::string name(edit_fields_.name.view());
    VaultEditResult result = VaultEditResult::done;
    if (editing) {
        const std::string label = device_label();
        // The device label goes with the update only when the entry is marked rolled over.
        result = vault_.update_entry(edit_fields_, edit_loaded_, entry_rolled_over_ ? &label : nullptr);
    } else {
        result = vault_.add_entry(edit_fields_);
    }
    // On failure the typed fields are kept so the user can correct them and save again.
    if (result != VaultEditResult::done) {
        report_vault_result(result, name);
        return;
    }
    edit_fields_ = EntryFields();
    edit_loaded_ = EntryFields();
    entry_rolled_over_ = false;
    rolled_over_chosen_ = false;
    suggested_password_.clear();
    generator_open_ = false;
    // Typed text is wiped from ImGui's own buffers too, but only while an ImGui context exists.
    if (ImGui::GetCurrentContext() != nullptr) wipe_imgui_text_buffers();
    // Shows the saved entry in place of the editor, then records the change.
    switch_route(screen::entry_view, std::move(name));
    note_local_change();
}

}  // namespace tamrelsafe
