// The entry editor and its password generator.
#include "app/entry_editor_screen.hpp"

#include <imgui.h>

#include <algorithm>
#include <string>

#include "app/app.hpp"
#include "platform/keys.hpp"
#include "ui/style.hpp"
#include "ui/widgets.hpp"

namespace tamrelsafe {
namespace {

// Shown under both the entry name field and the password size field when they are empty.
constexpr const char* kRequired = "This field is required";
constexpr const char* kEntryMissing = "This entry does not exist anymore.";

// Ctrl plus the letter. Key repeat is off, so holding the chord fires once.
bool chord_pressed(char letter) {
    return ImGui::GetIO().KeyCtrl && ImGui::IsKeyPressed(letter_key_index(letter), false);
}

}  // namespace

// The size field holds text, and it starts as the default length written in decimal.
EntryEditorScreen::EntryEditorScreen(App& app)
    : app_(app), password_length_text_(std::to_string(kDefaultPasswordLength)) {}

// fields_ and loaded_ both start from the stored entry. loaded_ stays unchanged as the baseline
// that update_entry compares against. A name that finds no entry leaves both empty, and both
// rolled-over flags are cleared either way.
void EntryEditorScreen::load(const std::string& name) {
    fields_ = EntryFields();
    loaded_ = EntryFields();
    entry_rolled_over_ = false;
    rolled_over_chosen_ = false;
    if (const tamrel_data::DataEntry* entry = app_.vault().find_entry(name)) {
        fields_ = EntryFields::from_entry(*entry);
        loaded_ = EntryFields::from_entry(*entry);
    }
}

void EntryEditorScreen::draw(bool editing) {
    const float frame = ImGui::GetFrameHeight();
    // When editing, the route argument names the entry. If that entry is gone, only a notice is
    // drawn, with no fields and no save bar, so nothing can be saved.
    if (editing && app_.vault().find_entry(app_.route().argument) == nullptr) {
        app_.begin_content(footer_height(), 0);
        vertical_gap(20);
        ui_text_colored(kEntryMissing, kColourBlack);
        end_content();
        return;
    }
    const float width = content_column_width();
    // The bottom reserve of one frame height plus one unit matches the save bar pinned below.
    app_.begin_content(footer_height(), frame + ui_scale(1));
    vertical_gap(20);
    ImGui::PushItemWidth(width);
    // The name field appears only when adding. When editing, save takes the name from the route,
    // so an edit cannot rename the entry.
    if (!editing) {
        draw_field("Entry Name", "entry_name", fields_.name,
                   "The name of the entry. This is what you will see in the list of entries.", "e.g. Facebook",
                   FieldKind::one_line);
    }
    draw_field("Username", "username", fields_.username, "The username used to log in to the service.",
               editing ? nullptr : "e.g. jane.doe@example.com", FieldKind::one_line);
    draw_field("Password", "password", fields_.password, "The password used to log in to the service.", nullptr,
               FieldKind::password);
    if (generator_open_) {
        ImGui::Indent(ui_scale(20));
        vertical_gap(15);
        draw_password_generator(width - ui_scale(40));
        vertical_gap(15);
        ImGui::Unindent(ui_scale(20));
    }
    draw_field("Notes", "notes", fields_.notes, "Use this field to store any other relevant information.", nullptr,
               FieldKind::multi_line);
    draw_field("Domain", "domain", fields_.domain,
               "Autofill offers this login on this domain only, and on the websites and apps you fill it in.",
               "e.g. login.example.com", FieldKind::one_line);
    vertical_gap(5);
    ui_checkbox("Also on its subdomains", &fields_.subdomains);
    ui_tooltip("e.g. on eu.shop.login.example.com for login.example.com.", TooltipPlacement::above_left);
    ui_checkbox("Also on its top level domain", &fields_.top_level_domain);
    ui_tooltip("e.g. on example.com for login.example.com, but not on its other hosts such as mail.example.com.",
               TooltipPlacement::above_left);
    if (editing && app_.entry_leaked(app_.route().argument)) {
        // This runs only for a leaked entry. While the user has not touched the checkbox, a
        // password that differs from the loaded one ticks it again on each frame. Once the
        // checkbox is clicked, rolled_over_chosen_ stops this.
        if (!rolled_over_chosen_ && !(fields_.password == loaded_.password)) entry_rolled_over_ = true;
        vertical_gap(10);
        if (ui_checkbox("This entry is rolled over", &entry_rolled_over_)) rolled_over_chosen_ = true;
    }
    ImGui::PopItemWidth();
    end_content();

    // The save bar is its own window, as wide as the column and pinned to the viewport's bottom
    // edge. It has a one-unit accent rule along its top, and the Save button sits just under the
    // rule at the right.
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const float bar_height = frame + ui_scale(1);
    ImGui::SetNextWindowPos(
        ImVec2(viewport->Pos.x + content_column_left(), viewport->Pos.y + viewport->Size.y - bar_height));
    ImGui::SetNextWindowSize(ImVec2(width, bar_height));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, kColourWhite);
    // The colour and padding are pushed before Begin so they apply to the bar window, and popped
    // after End.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin("save_bar", nullptr, kBarWindowFlags);
    const ImVec2 corner = ImGui::GetWindowPos();
    ImGui::GetWindowDrawList()->AddRectFilled(corner, ImVec2(corner.x + width, corner.y + ui_scale(1)), kColourAccent);
    const float save_width = text_width("Save") + ui_scale(40);
    ImGui::SetCursorPos(ImVec2(width - save_width, ui_scale(1)));
    const bool save_clicked = ui_button("Save", ImVec2(save_width, 0), 20);
    ImGui::End();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
    // Ctrl+S saves the same way as the button.
    if (save_clicked || chord_pressed('S')) save(editing);
}

void EntryEditorScreen::draw_field(const char* label, const char* key, SecretString& buffer, const char* tooltip,
                                   const char* hint, FieldKind kind) {
    const float item_width = ImGui::CalcItemWidth();
    ImGui::PushID(key);
    ui_text(label);
    // The "##" prefix hides the label text while the key keeps the ID unique. The same key names
    // this field's errors.
    const std::string field_label = std::string("##") + key;  // "##notes"
    const ImVec2 field = ImGui::GetCursorScreenPos();
    app_.take_first_field_focus();
    // Notes gets a multi-line box of a fixed scaled height.
    if (kind == FieldKind::multi_line) {
        ui_secret_multiline(field_label.c_str(), buffer, ImVec2(item_width, ui_scale(kNotesFieldHeight)), 0);
        ui_tooltip(tooltip, TooltipPlacement::above_left);
    } else if (kind == FieldKind::password) {
        // The field is 200 units shorter than the item width. For example, Show spans
        // item_width-190 to -110 and Suggest spans -100 to the end, leaving 10-unit gaps.
        ui_secret_input(field_label.c_str(), buffer, item_width - ui_scale(200),
                        app_.passwords_shown() ? 0 : ImGuiInputTextFlags_Password, nullptr);
        ui_tooltip(tooltip, TooltipPlacement::above_left);
        // The cursor after the field is saved so the two buttons can be placed on the field's row
        // without moving the next field.
        const ImVec2 after = ImGui::GetCursorScreenPos();
        ImGui::SetCursorScreenPos(ImVec2(field.x + item_width - ui_scale(190), field.y));
        if (ui_button(app_.passwords_shown() ? "Hide" : "Show", ImVec2(ui_scale(80), 0), 20)) {
            app_.toggle_passwords_shown();
        }
        ImGui::SetCursorScreenPos(ImVec2(field.x + item_width - ui_scale(100), field.y));
        if (ui_button("Suggest", ImVec2(ui_scale(100), 0), 20)) {
            // Suggest toggles the generator, and opening it generates a fresh suggestion right
            // away.
            generator_open_ = !generator_open_;
            if (generator_open_) generate_suggestion();
        }
        ui_tooltip("Click to toggle the password generator.", TooltipPlacement::above_left);
        ImGui::SetCursorScreenPos(after);
    } else {
        ui_secret_input(field_label.c_str(), buffer, item_width, 0, hint);
        ui_tooltip(tooltip, TooltipPlacement::above_left);
    }
    ui_error_list(app_.field_errors()[key]);
    vertical_gap(5);
    ImGui::PopID();
}

void EntryEditorScreen::draw_password_generator(float width) {
    ImGui::PushID("password_generator");
    const ImVec2 panel = ImGui::GetCursorScreenPos();
    ui_secret_input("##suggestion", suggested_password_, width - ui_scale(110),
                    app_.passwords_shown() ? 0 : ImGuiInputTextFlags_Password, nullptr);
    ui_tooltip("The password generated by the password generator. Click the apply button to use this password.",
               TooltipPlacement::above_left);
    const ImVec2 field_min = ImGui::GetItemRectMin();
    const ImVec2 field_max = ImGui::GetItemRectMax();
    const ImVec2 after_field = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(panel.x + width - ui_scale(100), panel.y));
    // Copy does nothing while the suggestion is empty. Its result notice is looked up under
    // "suggestion" and shown below the field.
    if (ui_button("Copy", ImVec2(ui_scale(100), 0), 20) && !suggested_password_.empty()) {
        app_.copy_to_clipboard(suggested_password_.view(), "suggestion");
    }
    ui_tooltip("Click to copy the password to the clipboard.", TooltipPlacement::above_left);
    ImGui::SetCursorScreenPos(after_field);
    if (const auto notice = app_.field_notices().find("suggestion"); notice != app_.field_notices().end()) {
        ui_note_below("##message_suggestion", notice->second.text, field_min, field_max);
    }
    vertical_gap(10);

    const ImVec2 options = ImGui::GetCursorScreenPos();
    ImGui::BeginGroup();
    ui_text("Size");
    // Typing in the size field clears its error. The field is a fifth of the panel minus 10, but
    // at most 80 units wide.
    if (ui_secret_input("##size", password_length_text_, std::min(width / 5 - ui_scale(10), ui_scale(80)),
                        ImGuiInputTextFlags_CharsDecimal, nullptr) ||
        ImGui::IsItemEdited()) {
        app_.field_errors().erase("size");
    }
    ui_tooltip("The length of the password.", TooltipPlacement::above_left);
    ImGui::EndGroup();
    // The bottom of the Size group places the error list below the options row.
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
        // The four checkboxes take the next four fifths of the width. For a width of 500 they
        // start at 100, 200, 300 and 400.
        ImGui::SetCursorScreenPos(ImVec2(options.x + width / 5 * static_cast<float>(index + 1), options.y));
        ImGui::BeginGroup();
        ImGui::PushID(index);
        ui_text(choices[index].text);
        ui_checkbox("##option", choices[index].value);
        ui_tooltip(choices[index].tooltip, TooltipPlacement::above_left);
        ImGui::PopID();
        ImGui::EndGroup();
    }
    ImGui::SetCursorScreenPos(ImVec2(options.x, options_bottom + ui_scale(5)));
    ui_error_list(app_.field_errors()["size"]);
    vertical_gap(10);
    const ImVec2 buttons = ImGui::GetCursorScreenPos();
    if (ui_button("Generate", ImVec2(0, 0), 20)) generate_suggestion();
    ui_tooltip("Generate a new password.", TooltipPlacement::above_left);
    const float apply_width = text_width("Apply") + ui_scale(40);
    const ImVec2 after_buttons = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(panel.x + width - apply_width, buttons.y));
    // Apply copies a non-empty suggestion into the password field. For a leaked entry, a changed
    // password then ticks the rolled-over box.
    if (ui_button("Apply", ImVec2(apply_width, 0), 20) && !suggested_password_.empty()) {
        fields_.password = suggested_password_;
    }
    ui_tooltip("Use this password.", TooltipPlacement::above_left);
    ImGui::SetCursorScreenPos(after_buttons);
    ImGui::PopID();
}

// Checks the size in order: missing text, then below the minimum, then above the maximum, then no
// kind of character chosen. Only the first failure is recorded, and a failure keeps the previous
// suggestion.
void EntryEditorScreen::generate_suggestion() {
    app_.field_errors().erase("size");
    const std::string_view text = password_length_text_.view();
    const int length = password_length_from_text(text);
    const char* error = nullptr;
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
        app_.field_errors()["size"] = {error};
        return;
    }
    // The length goes into the options only after it passes the checks.
    password_options_.length = length;
    suggested_password_ = generate_password(password_options_);
}

void EntryEditorScreen::save(bool editing) {
    app_.clear_field_errors();
    // Editing always saves under the route's name, whatever the field holds.
    if (editing) fields_.name.assign(app_.route().argument);
    if (fields_.name.empty()) {
        app_.field_errors()["entry_name"] = {kRequired};
        return;
    }
    // A separate copy is kept because fields_ is reset below, before the name is passed on to the
    // route.
    std::string name(fields_.name.view());
    ScopedWipe wipe_name(name);  // a refused save keeps the fields; this copy goes
    VaultEditResult result = VaultEditResult::done;
    if (editing) {
        const std::string label = app_.device_label();
        // The device label is passed only when the entry is marked rolled over. Otherwise a null
        // pointer is passed.
        result = app_.vault().update_entry(fields_, loaded_, entry_rolled_over_ ? &label : nullptr);
    } else {
        result = app_.vault().add_entry(fields_);
    }
    // A refused save reports the result under the entry's name and returns with every field kept
    // for another try.
    if (result != VaultEditResult::done) {
        app_.report_vault_result(result, name);
        return;
    }
    // After a successful save, the fields, the baseline, the flags and the suggestion are all
    // reset, and the generator closes. ImGui's text buffers are wiped only when an ImGui context
    // exists.
    fields_ = EntryFields();
    loaded_ = EntryFields();
    entry_rolled_over_ = false;
    rolled_over_chosen_ = false;
    suggested_password_.clear();
    generator_open_ = false;
    if (ImGui::GetCurrentContext() != nullptr) wipe_imgui_text_buffers();
    // The view of the saved entry opens first, and then the local change is noted.
    app_.switch_route(screen::entry_view, std::move(name));
    app_.note_local_change();
}

}  // namespace tamrelsafe
