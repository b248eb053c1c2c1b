/*
 * Draws the parts of the online sync screen for online copies that this database's key does not
 * open. While OnlineSync holds a snapshot, draw_replace_online_copy shows either a damaged-copy
 * notice or a passphrase form that submits through submit_package_passphrase, and in both cases a
 * replace question below. draw_kept_copies lists each kept copy with a delete question, a merge
 * form, or links that open one of them. The passphrases, the copy whose form is open and the
 * errors all live in OnlineSync; this section draws them and passes the clicks on.
 */
#include "app/online_copies_section.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "app/app.hpp"
#include "ui/style.hpp"
#include "ui/widgets.hpp"
#include "vault/display_texts.hpp"

namespace tamrelsafe {
namespace {

// Unscaled width; it is scaled by ui_scale and never wider than the content column.
constexpr float kPassphraseFieldWidth = 320;

}  // namespace

void OnlineCopiesSection::draw_replace_online_copy() {
    OnlineSync& sync = app_.online_sync();
    // Nothing is drawn while no snapshot is held.
    if (!sync.held_snapshot()) return;
    const float width = content_column_width();
    const std::string origin = snapshot_origin_text(*sync.held_snapshot());
    vertical_gap(15);
    // A copy that the vault's own salt cannot open gets no passphrase form, only the replace
    // question.
    if (sync.pending_snapshot_uses_vault_salt()) {
        wrapped_text(
            "The online database cannot be opened with this database's passphrase: it is damaged, or another "
            "device uploaded something that is not a database of yours. Online sync stops until it is "
            "replaced.",
            width, kColourBlack);
        if (!origin.empty()) {
            vertical_gap(5);
            wrapped_text(origin, width, kColourBlack);
        }
        vertical_gap(10);
        draw_replace_question(true);
        return;
    }
    wrapped_text("The remote database passphrase does not match the passphrase on this device.", width, kColourBlack);
    vertical_gap(5);
    if (!origin.empty()) {
        wrapped_text(origin +
                         " If you used no device of yours with online sync at that time, a device that is no longer "
                         "yours may have uploaded it: do not enter a passphrase for it, and check the devices on this "
                         "screen.",
                     width, kColourBlack);
        vertical_gap(5);
    }
    wrapped_text(
        "Enter the passphrase of the online database to merge it with this one. Your database is protected "
        "by that passphrase from then on, on this device as well.",
        width, kColourBlack);
    vertical_gap(10);
    // A running package key job disables only the field and shows a spinner. Any running sync job
    // disables the Unlock button and blocks submission.
    const bool key_job = sync.running_job() == SyncJob::package_key;
    const bool busy = app_.sync_job_running();
    const float field = std::min(ui_scale(kPassphraseFieldWidth), width);
    ui_text("Remote database passphrase");
    app_.take_first_field_focus();
    ImGui::BeginDisabled(key_job);
    // Enter in the field submits as the button does; both are collected here and acted on after
    // the whole section is drawn.
    bool submitted =
        ui_secret_input("##package_passphrase", sync.package_passphrase(), field, kPassphraseFieldFlags, nullptr);
    ImGui::EndDisabled();
    ui_error_list(app_.field_errors()[kPackagePassphraseField]);
    vertical_gap(5);
    ImGui::BeginDisabled(busy);
    if (ui_button("Unlock", ImVec2(field, 0), 20)) submitted = true;
    ImGui::EndDisabled();
    if (key_job) {
        const ImVec2 after = ImGui::GetCursorScreenPos();
        ui_spinner(ImVec2(after.x + ui_scale(8), after.y + ui_scale(12)), ui_scale(6), app_.frame_time());
    }
    vertical_gap(10);
    draw_replace_question(false);
    // Runs after the replace question is drawn, and only while no sync job runs.
    if (submitted && !busy) sync.submit_package_passphrase();
}

void OnlineCopiesSection::draw_replace_question(bool damaged) {
    OnlineSync& sync = app_.online_sync();
    // Two steps: the link opens the question, which confirms the replacement or cancels it.
    if (!sync.replace_confirmation_open()) {
        if (ui_link_button("Replace the online copy...")) sync.set_replace_confirmation(true);
        return;
    }
    // The damaged case leaves out the advice about another device's new passphrase.
    wrapped_text(damaged ? "Replace the online copy with this database? The online copy is kept on this device and "
                           "listed on this screen."
                         : "Replace the online copy with this database? It may be another device's new passphrase: if "
                           "you changed the passphrase on another device, enter that passphrase above instead. The "
                           "online copy is kept on this device, listed on this screen, and can still be merged once "
                           "you know its passphrase.",
                 content_column_width(), kColourRed);
    vertical_gap(5);
    // Whether a sync job runs is passed to the buttons along with their labels.
    switch (confirm_and_cancel_buttons("Replace the online copy", "Cancel##replace_online", app_.sync_job_running())) {
        case FormButton::confirm:
            sync.replace_online_copy();
            return;
        case FormButton::cancel:
            sync.set_replace_confirmation(false);
            return;
        case FormButton::none:
            return;
    }
}

void OnlineCopiesSection::draw_kept_copies(float width, bool busy) {
    OnlineSync& sync = app_.online_sync();
    // A copy of the list, so deleting a kept copy during the loop leaves this frame's iteration
    // intact.
    const std::vector<KeptPackage> copies = app_.vault().kept_copies();
    if (copies.empty()) return;
    vertical_gap(15);
    heading_text("Online copies kept on this device");
    vertical_gap(5);
    const bool key_job = sync.running_job() == SyncJob::kept_package_key;
    const float field = std::min(ui_scale(kPassphraseFieldWidth), width);
    for (const KeptPackage& copy : copies) {
        // The copy's name scopes its widget ids, so the same labels can repeat across copies.
        ImGui::PushID(copy.name.c_str());
        // The copy's label gives both the date and the time of the replacement.
        wrapped_text("Replaced on " + format_local_date(copy.label) + " at " + format_local_time(copy.label) +
                         ": it uses another passphrase. Enter it to merge the copy with this database, which takes "
                         "that passphrase then.",
                     width, kColourBlack);
        // The delete question is checked before the merge form, so a copy shows only one of them.
        if (sync.kept_delete_target() == copy.name) {
            wrapped_text("Delete it? What only it holds is lost.", width, kColourRed);
            if (ui_button("Delete", ImVec2(0, 0), 20)) sync.delete_kept_copy(copy.name);
            ImGui::SameLine();
            if (ui_button("Cancel##kept_delete", ImVec2(0, 0), 20)) sync.close_kept_forms();
        } else if (sync.kept_merge_target() == copy.name) {
            take_focus(sync.focus_kept_passphrase());
            ImGui::BeginDisabled(key_job);
            bool submitted =
                ui_secret_input("##kept_passphrase", sync.kept_passphrase(), field, kPassphraseFieldFlags, nullptr);
            ImGui::EndDisabled();
            if (!sync.kept_copy_error().empty()) ui_error_list({sync.kept_copy_error()});
            const FormButton clicked = confirm_and_cancel_buttons("Merge", "Cancel##kept", busy);
            if (clicked == FormButton::cancel) {
                sync.close_kept_forms();
            } else if (clicked == FormButton::confirm || (submitted && !busy)) {
                sync.start_kept_package_key();
            }
        } else {
            // These links open a form for this copy, replacing the links on the next frame.
            if (ui_link_button("Enter its passphrase")) sync.open_kept_merge(copy.name);
            ImGui::SameLine();
            if (ui_link_button("Delete")) sync.open_kept_delete(copy.name);
        }
        vertical_gap(5);
        ImGui::PopID();
    }
}

}  // namespace tamrelsafe
