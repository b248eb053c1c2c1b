// The review of changes held because they were written under a replaced passphrase: the
// banner of the entry list and the review screen.
#include "app/review_screen.hpp"

#include <imgui.h>

#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "ui/style.hpp"
#include "ui/widgets.hpp"
#include "vault/display_texts.hpp"

namespace tamrelsafe {
namespace {

// This marker never reaches the vault: id_of below hands the vault an empty id in its place.
constexpr const char* kEveryChange = "*";  // the choice of "Accept all" and "Discard all"

}  // namespace

std::string change_count_text(std::size_t count) {
    // 0 gives "0 changes", 1 gives "1 change" and 3 gives "3 changes".
    return std::to_string(count) + (count == 1 ? " change" : " changes");
}

// Expects the caller to have pushed a text wrap position and opened the content column. It pops
// the one and closes the other, so the caller must return without drawing more.
bool draw_nothing_listed(std::string_view text) {
    ui_text_colored(text, kColourBlack);
    vertical_gap(10);
    const bool back = ui_button("Back", ImVec2(0, 0), 20);
    ImGui::PopTextWrapPos();
    end_content();
    return back;
}

void draw_held_changes_banner(App& app, float wrap_width) {
    // Checked first so that the held list is read only while the vault is open; a closed vault
    // shows no banner.
    if (!app.vault().is_open()) return;
    const std::size_t count = app.vault().held_changes().size();
    if (count == 0) return;
    vertical_gap(10);
    // The wrap limit is measured from the current cursor, so the message wraps at wrap_width from
    // where the banner starts. The limit is popped straight after the message, so the link below
    // keeps the previous wrap.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap_width);
    ui_text_colored(change_count_text(count) + " made under a passphrase that was replaced wait for your review.",
                    kColourRed);
    ImGui::PopTextWrapPos();
    if (ui_link_button("Review them")) app.open_review();
    vertical_gap(10);
}

// Short-circuits on a closed vault before the held list is touched.
bool ReviewScreen::has_held_changes() { return app_.vault().is_open() && !app_.vault().held_changes().empty(); }

void ReviewScreen::open() {
    discard_all_pending_ = false;
    // Navigating only from another screen leaves the route as it is when the review is already
    // showing.
    if (app_.route().screen != screen::review) app_.navigate(screen::review, {});
}

void ReviewScreen::draw() {
    Vault& vault = app_.vault();
    // Accepting or discarding changes the vault's list: draw from a copy, wiped on every way out.
    std::vector<HeldChange> held = vault.held_changes();
    const ScopedWipe wipe_held(held);
    app_.begin_content(footer_height(), footer_height());
    const float width = content_column_width();
    vertical_gap(20);
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
    // With nothing held, draw_nothing_listed pops the wrap position and closes the column opened
    // above, so this early return leaves the frame balanced.
    if (held.empty()) {
        if (draw_nothing_listed("No change waits for review.")) app_.go_back();
        return;
    }
    ui_text_colored(
        "These changes arrived under a passphrase that was replaced: from a device that had not taken the "
        "new passphrase yet, or from whoever knows the old one, e.g. a lost device. They are not in your "
        "database. Accept the changes you made, discard the others.",
        kColourBlack);
    // The loop only records clicks; the vault acts on them after the column is closed. When both
    // an accept and a discard are recorded, the accept is the one carried out.
    std::string accept_chosen;
    std::string discard_chosen;
    for (const HeldChange& change : held) {
        // Scoping ids by the change's id keeps every row's Accept and Discard buttons distinct.
        ImGui::PushID(change.id.c_str());
        vertical_gap(15);
        ImGui::PushFont(ui_font(UiFont::heading));
        std::string heading;  // names the entry
        const ScopedWipe wipe_heading(heading);
        heading.reserve(change.action.size() + 1 + change.title.size());
        heading.append(change.action).append(" ").append(change.title);
        ui_text_colored(heading, kColourBlack);
        ImGui::PopFont();
        // For example, a change with no stored time reads "At a time not stored, from " followed
        // by its origin.
        const std::string written = change.created.empty() ? std::string("At a time not stored")
                                                           : "Written on " + format_local_date(change.created) +
                                                                 " at " + format_local_time(change.created);
        ui_text_colored(written + ", from " + change.origin + ".", kColourGrey);
        ui_text_colored(held_change_effect_text(change), kColourBlack);
        if (ui_button("Accept", ImVec2(0, 0), 20)) accept_chosen = change.id;
        ImGui::SameLine();
        if (ui_button("Discard", ImVec2(0, 0), 20)) discard_chosen = change.id;
        ImGui::PopID();
    }
    vertical_gap(20);
    // The confirmation spans frames. The flag set by "Discard all..." makes later frames draw the
    // red question in place of the two buttons, until Discard all or Cancel clears it.
    if (discard_all_pending_) {
        ui_text_colored("Discard all " + std::to_string(held.size()) + " changes? They are not held again.",
                        kColourRed);
        if (ui_button("Discard all", ImVec2(0, 0), 20)) {
            discard_all_pending_ = false;
            discard_chosen = kEveryChange;
        }
        ImGui::SameLine();
        // The text after "##" is not shown; it only gives this Cancel an ImGui id of its own.
        if (ui_button("Cancel##discard_all", ImVec2(0, 0), 20)) discard_all_pending_ = false;
    } else {
        if (ui_button("Accept all", ImVec2(0, 0), 20)) accept_chosen = kEveryChange;
        ImGui::SameLine();
        if (ui_button("Discard all...", ImVec2(0, 0), 20)) discard_all_pending_ = true;
    }
    ImGui::PopTextWrapPos();
    end_content();

    // A change no longer held was resolved elsewhere meanwhile: nothing to report.
    const auto id_of = [](const std::string& chosen) { return chosen == kEveryChange ? std::string() : chosen; };
    // Starting at entry_missing means a frame with no click reports nothing.
    VaultEditResult result = VaultEditResult::entry_missing;
    if (!accept_chosen.empty()) {
        result = vault.accept_held(id_of(accept_chosen), app_.device_label());
        // Only a successful accept is shared onwards; a discard is not.
        if (result == VaultEditResult::done) app_.share_local_change();
    } else if (!discard_chosen.empty()) {
        result = vault.discard_held(id_of(discard_chosen));
    }
    // Taken before go_back can change the route, so the notice below depends only on this frame's
    // outcome.
    const bool accepted = !accept_chosen.empty() && result == VaultEditResult::done;
    if (result != VaultEditResult::entry_missing) app_.report_vault_result(result, {});
    // The last change resolved closes the screen; the notice is set after the return, which
    // empties the notices of the screen left.
    if (app_.route().screen == screen::review && vault.held_changes().empty()) app_.go_back();
    if (accepted) app_.set_notice("The change is in your database. TamrelSafe synchronizes it.");
}

}  // namespace tamrelsafe
