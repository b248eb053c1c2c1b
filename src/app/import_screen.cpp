/*
 * Imports another password manager's export file in three phases: choosing a file by typed path or
 * from a folder listing, previewing the plan against the open database, and, after the import,
 * offering to delete the file. draw renders the current phase and collects the user's clicks into
 * a Requests value. carry_out acts on at most one of those requests after the content ends, so
 * file_, plan_ and listing_ never change while they are being drawn. preview records the file's
 * stamp, and run_import compares it again before writing, replanning instead of importing if the
 * file changed. plan_file must run whenever file_ or skip_taken_ changes, since report_lines_ and
 * plan_fits_ follow from plan_.
 */
#include "app/import_screen.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <imgui.h>

#include "app/app.hpp"
#include "app/screen_layout.hpp"
#include "app/startup.hpp"
#include "import/report.hpp"
#include "ui/style.hpp"
#include "ui/widgets.hpp"
#include "vault/text_helpers.hpp"
#include "wiped_string.hpp"

namespace tamrelsafe {
namespace {

// Every failure sentence from delete_export_file begins with this and ends with "Delete it
// yourself.", so the user knows the file is still there.
constexpr const char* kCouldNotDelete = "TamrelSafe could not delete the file";
constexpr const char* kImportTooLarge =
    "With this file the database would be larger than 64 MiB, which TamrelSafe cannot open, so it cannot be "
    "imported. Export fewer items, or leave out very long notes, and import that file.";

// Compares names byte by byte with std::string's operator<, so "Zeta" sorts before "alpha".
bool by_name(const ImportListing& left, const ImportListing& right) { return left.name < right.name; }

}  // namespace

std::vector<ImportListing> list_import_folder(const std::string& folder) {
    std::vector<ImportListing> folders;
    std::vector<ImportListing> files;
    // An empty folder string lists nothing rather than handing an empty path to the directory
    // iterator.
    if (folder.empty()) return {};
    std::error_code error;
    // The error_code overloads keep a missing or unreadable folder from throwing. A failed open
    // leaves error set, so the loop never runs and the result is empty.
    std::filesystem::directory_iterator entries(folder, std::filesystem::directory_options::skip_permission_denied,
                                                error);
    // increment(error) ends the loop at the first failure but keeps what was gathered before it.
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        const std::string name = entries->path().filename().string();
        // Names starting with a dot are left out; the empty check guards front().
        if (name.empty() || name.front() == '.') continue;
        std::error_code status_error;
        const std::filesystem::file_status status = entries->status(status_error);  // links: what they point to
        // A link whose target is gone is neither a folder nor a regular file, so it is left out by
        // the tests below, like sockets or devices.
        if (status_error) continue;
        if (std::filesystem::is_directory(status)) {
            folders.push_back({name, true});
        } else if (std::filesystem::is_regular_file(status)) {
            files.push_back({name, false});
        }
        // The cap counts kept rows only and is checked after each one, so at most
        // kMaxListedEntries rows come back. Which rows they are depends on iteration order, not on
        // the later sort.
        if (folders.size() + files.size() >= kMaxListedEntries) break;
    }
    std::sort(folders.begin(), folders.end(), by_name);
    std::sort(files.begin(), files.end(), by_name);
    // Appending the sorted files after the sorted folders puts folders first.
    folders.insert(folders.end(), files.begin(), files.end());
    return folders;
}

std::string delete_export_file(const std::string& path) {
    struct stat status {};
    // lstat, not stat, so that a link at the path is judged itself rather than by its target.
    if (::lstat(path.c_str(), &status) != 0) {
        // A file already gone gets the short sentence, without the system's error text.
        if (errno == ENOENT) return std::string(kCouldNotDelete) + ". Delete it yourself.";
        return std::string(kCouldNotDelete) + ": " + std::strerror(errno) + ". Delete it yourself.";
    }
    // Only the regular file itself: a link put at the path (or a folder) is not deleted, and
    // unlink never follows a link.
    if (!S_ISREG(status.st_mode)) {
        return std::string(kCouldNotDelete) + ": it is no longer a regular file. Delete it yourself.";
    }
    if (::unlink(path.c_str()) != 0) {
        // ENOENT here means the file vanished between lstat and unlink; any other error carries
        // its strerror text.
        if (errno == ENOENT) return std::string(kCouldNotDelete) + ". Delete it yourself.";
        return std::string(kCouldNotDelete) + ": " + std::strerror(errno) + ". Delete it yourself.";
    }
    return "The file is deleted.";
}

std::optional<FileStamp> file_stamp(const std::string& path) {
    struct stat status {};
    // stat follows links, so the stamp describes the file the reader opened. Nanosecond
    // modification time with size and inode catches a rewrite within the same second.
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return FileStamp{status.st_dev, status.st_ino, static_cast<unsigned long long>(status.st_size),
                     status.st_mtim.tv_sec, status.st_mtim.tv_nsec};
}

void ImportScreen::open() {
    // Each opening starts from a blank state; the listing is built before navigating, so the first
    // frame already shows it.
    clear();
    list_folder(downloads_folder());
    app_.navigate(screen::transfer, {});
}

void ImportScreen::clear() {
    phase_ = Phase::choosing;
    path_.clear();
    error_.clear();
    file_.reset();
    plan_ = {};
    plan_fits_ = true;
    skip_taken_ = false;
    // The report lines and previewed path can hold item names and file paths, so they are wiped,
    // not just cleared. The folder and listing are kept on purpose, for "Choose another file".
    wipe(report_lines_);
    wipe(previewed_path_);
    previewed_stamp_.reset();
    added_entries_ = 0;
    added_passkeys_ = 0;
    synchronized_ = false;
    confirm_delete_ = false;
    delete_message_.clear();
}

void ImportScreen::list_folder(const std::string& folder) {
    folder_ = folder;
    listing_ = list_import_folder(folder);
}

void ImportScreen::preview(const std::string& path) {
    error_.clear();
    if (path.empty()) {
        error_ = "Type the path of the export file, or pick it below.";
        return;
    }
    // The stamp is taken before the read. If the file is rewritten during the read, the stamp
    // differs at import time and the file is read again.
    const std::optional<FileStamp> stamp = file_stamp(path);
    ImportPreview read = read_import_file(path);
    // A failed read changes nothing but error_. The screen stays in choosing, with the message
    // under the path field.
    if (!read.message.empty()) {
        error_ = std::move(read.message);
        return;
    }
    file_ = std::move(read.file);
    previewed_path_ = path;
    previewed_stamp_ = stamp;
    plan_file();
    phase_ = Phase::preview;
    app_.request_scroll_to_top();
    // Clears ImGui's own text buffers, which may still hold the typed path. The guard lets preview
    // run when no ImGui context exists.
    if (ImGui::GetCurrentContext() != nullptr) wipe_imgui_text_buffers();
}

void ImportScreen::plan_file() {
    // The plan depends on skip_taken_, so toggling the checkbox must replan. The old report is
    // wiped before the new one replaces it.
    plan_ = app_.vault().plan_import(*file_, skip_taken_);
    wipe(report_lines_);
    report_lines_ = import_report(*file_, plan_);
    plan_fits_ = app_.vault().import_fits(*file_, plan_, app_.device_label());
}

bool ImportScreen::previewed_file_unchanged() {
    const std::optional<FileStamp> now = file_stamp(previewed_path_);
    // A file moved away since is no reason to refuse what the user saw; a changed one is.
    if (!now || now == previewed_stamp_) return true;
    // For a changed file, false is always returned, so nothing is written this frame. On a good
    // read the new file and plan replace the old ones. On a failure file_ and the stamp stay old,
    // so the next Import click reads again.
    ImportPreview read = read_import_file(previewed_path_);
    if (!read.message.empty()) {
        std::string text = "The file changed since the preview, and nothing was imported. " + read.message;
        app_.set_error(text);
        return false;
    }
    file_ = std::move(read.file);
    // With the new stamp stored, the next Import click passes the check unless the file changes
    // again.
    previewed_stamp_ = now;
    plan_file();
    app_.set_notice(
        "The file changed since the preview, and nothing was imported. Check the new preview and "
        "import again.");
    return false;
}

void ImportScreen::run_import() {
    // Nothing is imported without a held file, or when the file changed since its preview.
    if (!file_ || !previewed_file_unchanged()) return;
    tamrel_import::Plan written;
    // The vault returns the plan it actually wrote through written; the counts and list shown
    // afterwards come from it, not from the preview's plan_.
    const VaultEditResult result = app_.vault().import(*file_, skip_taken_, app_.device_label(), written);
    if (result == VaultEditResult::name_taken) {
        // The editor's name field is not on this screen: say it where the screen shows messages.
        std::string text = "A name the import was to give is taken now, so nothing was imported. Try again.";
        app_.set_error(text);
        return;
    }
    // Other failures go to the app's general reporter. The screen stays in preview with the file
    // held, so Import can be tried again.
    if (result != VaultEditResult::done) {
        app_.report_vault_result(result, {});
        return;
    }
    added_entries_ = written.count_added();
    added_passkeys_ = written.count_passkeys_added();
    // Whether a sync was busy at the moment of import; summary() words its sentence by it.
    synchronized_ = app_.sync_busy();
    plan_ = std::move(written);
    // The parsed export is dropped once written, but previewed_path_ stays for the delete button.
    file_.reset();
    phase_ = Phase::imported;
    app_.request_scroll_to_top();
    // Only an import that added something is shared as a local change.
    if (added_entries_ + added_passkeys_ > 0) app_.share_local_change();
}

std::string ImportScreen::summary() const {
    return added_items_summary(added_entries_, added_passkeys_, synchronized_);
}

void ImportScreen::draw() {
    app_.begin_content(footer_height(), app_.bottom_area_height());
    const float width = content_column_width();
    vertical_gap(20);
    // One wrap position for every phase; draw_preview narrows it further for the checkbox label.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
    Requests requests;
    switch (phase_) {
        case Phase::choosing:
            draw_choosing(width, requests);
            break;
        case Phase::preview:
            draw_preview(width, requests);
            break;
        case Phase::imported:
            draw_imported(requests);
            break;
    }
    vertical_gap(20);
    ImGui::PopTextWrapPos();
    end_content();
    // Requests run after end_content, so a request that clears or replaces state never does so in
    // the middle of drawing.
    carry_out(requests);
}

void ImportScreen::draw_choosing(float width, Requests& requests) {
    ui_text_colored(
        "Import the passwords of another password manager from its export file: Bitwarden's .json export, not "
        "the encrypted one, or .csv export; KeePassXC's XML or CSV export (Database > Export). You see what is "
        "imported before anything is written. Nothing in your database is changed: the items are added as new "
        "entries, their passkeys as new passkeys.",
        kColourBlack);
    vertical_gap(15);
    ui_text_colored("Export file", kColourBlack);
    app_.take_first_field_focus();
    const float button = ui_scale(100);
    // The typed path is a secret input; Enter or the Preview button hands a copy of it to
    // carry_out, which wipes that copy after use.
    const bool entered =
        ui_secret_input("##import_path", path_, width - button - ui_scale(10), ImGuiInputTextFlags_EnterReturnsTrue,
                        "The path of the file, or pick it below");
    ImGui::SameLine(0, ui_scale(10));
    if (ui_button("Preview", ImVec2(button, 0), 0) || entered) requests.preview = std::string(path_.view());
    if (!error_.empty()) {
        vertical_gap(5);
        ui_text_colored(error_, kColourRed);
    }
    vertical_gap(15);
    ui_text_colored("Pick the file", kColourBlack);
    ui_text_colored(folder_.empty() ? std::string_view("No folder") : std::string_view(folder_), kColourGrey);
    vertical_gap(5);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
    const std::filesystem::path folder(folder_);
    // The parent row appears only when the folder has a parent different from itself. For "/" the
    // parent is "/" and no row is shown; for "/home" it leads to "/".
    if (!folder_.empty() && folder.has_parent_path() && folder.parent_path() != folder) {
        if (ui_list_row("##parent", "..  (the folder above)", width, true, true)) {
            requests.listing = folder.parent_path().string();
        }
    }
    for (std::size_t index = 0; index < listing_.size(); ++index) {
        const ImportListing& row = listing_[index];
        // Every row has the same "##listing" label, so the index pushed as ID keeps their ImGui
        // IDs distinct.
        ImGui::PushID(static_cast<int>(index));
        if (ui_list_row("##listing", row.is_folder ? row.name + "/" : row.name, width, false, true)) {
            const std::string full = (folder / row.name).string();
            if (row.is_folder) {
                requests.listing = full;
            } else {
                // Picking a file also fills the path field, so the path stays visible if its
                // preview fails.
                path_.assign(full);
                requests.preview = full;
            }
        }
        ImGui::PopID();
    }
    ImGui::PopStyleVar();
    // One sentence covers both cases, since list_import_folder returns nothing both for an empty
    // folder and for one it cannot open.
    if (listing_.empty() && !folder_.empty()) ui_text_colored("This folder is empty or cannot be read.", kColourGrey);
}

void ImportScreen::draw_preview(float width, Requests& requests) {
    ImGui::PushFont(ui_font(UiFont::heading));
    ui_text_colored(std::filesystem::path(previewed_path_).filename().string(), kColourBlack);
    ImGui::PopFont();
    vertical_gap(10);
    for (const std::string& line : report_lines_) {
        ui_text_colored(line, kColourBlack);
        vertical_gap(5);
    }
    vertical_gap(5);
    // Toggling only asks for a replan; carry_out does it, and only while a file is held.
    if (ui_checkbox("##skip_taken", &skip_taken_)) requests.replan = true;
    // On the checkbox's line the label takes the text baseline of the checkbox's own frame
    // padding; aligning it to the style's frame padding would set it lower than the box.
    ImGui::SameLine();
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width - ui_scale(40));
    ui_text_colored("Skip items whose names are taken instead of adding them under other names", kColourBlack);
    ImGui::PopTextWrapPos();
    vertical_gap(10);
    const std::size_t entries = plan_.count_added();
    const std::size_t passkeys = plan_.count_passkeys_added();
    // A plan that does not fit hides the Import button, as does a plan with nothing to add;
    // "Choose another file" always stays.
    if (!plan_fits_) {
        ui_text_colored(kImportTooLarge, kColourRed);
        vertical_gap(10);
    } else if (entries + passkeys > 0) {
        if (ui_button(import_title(entries, passkeys).c_str(), ImVec2(0, 0), 20)) requests.import = true;
        ImGui::SameLine();
    }
    if (ui_button("Choose another file", ImVec2(0, 0), 20)) requests.choose_another = true;
    if (entries > 0) {
        vertical_gap(15);
        ui_text_colored("New entries", kColourBlack);
        std::size_t shown = 0;
        for (const tamrel_import::Planned& planned : plan_.entries) {
            if (planned.state != tamrel_import::added && planned.state != tamrel_import::added_renamed) continue;
            // Shows at most kShownNewEntries names. With 450 new entries, 300 names are listed and
            // then "and 150 more".
            if (shown == kShownNewEntries) {
                ui_text_colored("and " + std::to_string(entries - kShownNewEntries) + " more", kColourGrey);
                break;
            }
            ++shown;
            if (planned.state == tamrel_import::added) {
                ui_text_colored(planned.name, kColourBlack);
            } else {
                // A renamed entry shows its new name, then its name in the file, found through
                // planned.index in file_->items. The line is wiped after drawing because it holds
                // item names.
                std::string line =
                    concat_text({planned.name, "   (\"", file_->items[planned.index].name, "\" is taken)"});
                ui_text_colored(line, kColourBlack);
                wipe(line);
            }
        }
    }
    if (passkeys > 0) {
        vertical_gap(15);
        ui_text_colored("New passkeys", kColourBlack);
        for (const tamrel_import::PlannedPasskey& planned : plan_.passkeys) {
            if (planned.state == tamrel_import::passkey_added) {
                // Only passkeys to be added are listed, each label wiped once drawn.
                std::string label = imported_passkey_label(file_->passkeys[planned.index]);
                ui_text_colored(label, kColourBlack);
                wipe(label);
            }
        }
    }
}

void ImportScreen::draw_imported(Requests& requests) {
    ui_text_colored(summary(), kColourBlack);
    vertical_gap(10);
    ui_text_colored(
        "The export file holds your passwords unencrypted. Delete it now, and empty the trash if it goes there.",
        kColourRed);
    // The passkey warning appears only when passkeys were actually added.
    if (added_passkeys_ > 0) {
        ui_text_colored(
            "It also holds the private keys of the passkeys imported: anyone with a copy of it can sign in with "
            "them. If it may have been copied, create new passkeys at those websites and remove these.",
            kColourRed);
    }
    ui_text_colored(previewed_path_, kColourGrey);
    vertical_gap(10);
    // Once a delete has been tried, its message replaces the buttons, so each import offers
    // deletion once. Otherwise a first click asks to confirm and a second deletes.
    if (!delete_message_.empty()) {
        ui_text_colored(delete_message_, kColourBlack);
        vertical_gap(10);
    } else if (confirm_delete_) {
        ui_text_colored("Delete the file? This cannot be undone.", kColourRed);
        if (ui_button("Delete", ImVec2(0, 0), 20)) {
            delete_message_ = delete_export_file(previewed_path_);
            confirm_delete_ = false;
        }
        ImGui::SameLine();
        if (ui_button("Cancel##delete", ImVec2(0, 0), 20)) confirm_delete_ = false;
        vertical_gap(10);
    } else {
        if (ui_button("Delete the file...", ImVec2(0, 0), 20)) confirm_delete_ = true;
        ImGui::SameLine();
    }
    if (ui_button("Done", ImVec2(0, 0), 20)) requests.done = true;
}

// The else-if chain carries out at most one request per frame, with listing first.
void ImportScreen::carry_out(Requests& requests) {
    if (requests.listing) {
        list_folder(*requests.listing);
        app_.request_scroll_to_top();
    } else if (requests.preview) {
        preview(*requests.preview);
        // The path copy taken from the field is wiped once the preview has used it.
        wipe(*requests.preview);
    } else if (requests.import) {
        run_import();
    } else if (requests.choose_another) {
        const std::string folder = folder_;
        clear();
        // Listing the same folder again shows files added since it was last read.
        list_folder(folder);
        app_.request_scroll_to_top();
    } else if (requests.replan && file_) {
        plan_file();
    } else if (requests.done) {
        // Done leaves the screen for the entry list on its own.
        app_.show_entry_list_alone();
    }
}

}  // namespace tamrelsafe
