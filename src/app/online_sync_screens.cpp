// The online sync screens: the login form (route 2 before a database exists, route 6 without
// an account), the account screen (route 6), the wait box of the first download and the
// account lock banner.
#include "app/online_sync_screens.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "app/app.hpp"
#include "app/command_line.hpp"
#include "ui/style.hpp"
#include "ui/widgets.hpp"
#include "vault/display_texts.hpp"

namespace tamrelsafe {
namespace {

// Widths and margins here are in unscaled units; every use passes them through ui_scale.
constexpr float kCardWidth = 320;
constexpr float kLoginTopMargin = 35;
constexpr const char* kServiceWebSite = "www.tamrelsafe.com";

// The pointer points into text, so it is valid only while that string lives; an empty string shows
// as "-".
const char* or_dash(const std::string& text) { return text.empty() ? "-" : text.c_str(); }

// The wrap width of the banner's texts; its height and its drawing use the same one.
float banner_wrap_width() { return content_column_width() - 4 * ui_scale(10); }

}  // namespace

// Before a database exists, the login form is shown with a back link.
void OnlineSyncScreens::draw_login_screen() {
    app_.begin_content(ui_scale(kLoginTopMargin), 0);
    draw_login(true);
    end_content();
}

// The account screen shows the account when logged in, and otherwise the login form without a back
// link.
void OnlineSyncScreens::draw_account_screen() {
    app_.begin_content(footer_height(), 0);
    if (app_.online_sync().account()) {
        draw_sync_account();
    } else {
        draw_login(false);
    }
    end_content();
}

void OnlineSyncScreens::draw_login(bool back_link) {
    OnlineSync& sync = app_.online_sync();
    const float column = content_column_width();
    // The card is 320 scaled units, narrowed to the column when the column is smaller, and the
    // fields are 40 units narrower than the card. Example at scale 1 with a 600 column: card 320,
    // field 280, left offset floor((600-320)/2) = 140. With a 250 column: card 250, offset 0.
    const float card = std::min(column, ui_scale(kCardWidth));
    const float field = card - ui_scale(40);
    ImGui::SetCursorPos(
        ImVec2(std::floor(content_column_left() + (column - card) / 2), ImGui::GetCursorPosY() + ui_scale(100)));
    ImGui::BeginGroup();
    heading_text("Login to Tamrelsafe");
    vertical_gap(5);
    ui_begin_card(card);
    bool submitted = false;
    // Three cases: no server shows only the server message. An account whose database is not open
    // yet offers a retry and a logout. Otherwise the login form is shown.
    if (!sync.server()) {
        wrapped_text(sync.server_message(), field, kColourRed);
        ui_end_card();
    } else if (sync.account() && !app_.vault().is_open()) {
        wrapped_text("Logged in as " + sync.account()->email + ". Your database was not downloaded yet.", field,
                     kColourBlack);
        vertical_gap(5);
        // The button is checked against a running job as well, so a click during a fetch does not
        // start a second one.
        if (ui_button("Try again", ImVec2(field, 0), 20) && !app_.sync_job_running()) {
            app_.clear_error();
            sync.start_fetch();
        }
        ui_end_card();
        if (ui_link_button("Log out")) sync.log_out();
    } else {
        std::string ignored;
        // The parse error text is not needed. If the default address fails to parse, no warning is
        // shown. Servers are compared by their printed form.
        const std::optional<Url> default_server = Url::parse(kDefaultServerAddress, ignored);
        if (default_server && default_server->to_string() != sync.server()->to_string()) {
            wrapped_text("Logging in to " + sync.server()->to_string() + ", not to the TamrelSafe service.", field,
                         kColourRed);
            vertical_gap(5);
        }
        ui_text("Email");
        app_.take_first_field_focus();
        // Enter in the email field moves focus to the password while the password is empty, and
        // otherwise submits.
        if (ui_secret_input("##email", sync.login_email(), field, ImGuiInputTextFlags_EnterReturnsTrue, nullptr)) {
            if (sync.login_password().empty()) {
                sync.focus_password() = true;
            } else {
                submitted = true;
            }
        }
        ui_error_list(app_.field_errors()["email"]);
        vertical_gap(5);
        ui_text("Password");
        take_focus(sync.focus_password());
        // Enter in the password field moves focus to the unlock code while that field is shown and
        // empty, and otherwise submits.
        if (ui_secret_input("##login_password", sync.login_password(), field, kPassphraseFieldFlags, nullptr)) {
            if (sync.unlock_code_shown() && sync.unlock_code().empty()) {
                sync.focus_unlock_code() = true;
            } else {
                submitted = true;
            }
        }
        ui_error_list(app_.field_errors()["login_password"]);
        if (sync.unlock_code_shown()) {
            vertical_gap(5);
            ui_text("Unlock code from the email");
            take_focus(sync.focus_unlock_code());
            if (ui_secret_input("##unlock_code", sync.unlock_code(), field, ImGuiInputTextFlags_EnterReturnsTrue,
                                nullptr)) {
                submitted = true;
            }
            ui_error_list(app_.field_errors()["unlock_code"]);
        }
        vertical_gap(5);
        if (ui_button("Login", ImVec2(field, 0), 20)) submitted = true;
        if (sync.login_requested()) wrapped_text("Logging in once the logout is done...", field, kColourBlack);
        // The link is hidden once the unlock code field is shown, so it opens the field only once.
        if (!sync.unlock_code_shown() && ui_link_button("Account locked?")) sync.show_unlock_code();
        ui_end_card();
        wrapped_text(
            std::string("New to TamrelSafe, or forgot your password? Sign up or reset it on ") + kServiceWebSite + ".",
            card, kColourBlack);
    }
    if (back_link && ui_link_button("< Back")) app_.go_back();
    ImGui::EndGroup();
    // The login is submitted after the group closes, at most once a frame, even when Enter and the
    // button both fired.
    if (submitted) sync.submit_login();
}

void OnlineSyncScreens::draw_sync_account() {
    OnlineSync& sync = app_.online_sync();
    // The account is dereferenced without a check; draw_account_screen calls this only when an
    // account exists.
    const SyncAccount& account = *sync.account();
    const float width = content_column_width();
    const bool job_running = app_.sync_job_running();
    vertical_gap(15);
    ui_value_row("Logged in as", account.email, width, kColourBlack);
    // The new-logins lock is described here only while there is no current lock, which the banner
    // shows instead. The end time is added only when known.
    if (sync.new_logins_lock() && !sync.current_lock()) {
        std::string text = "New logins to this account are locked after too many wrong passwords";
        if (!sync.new_logins_lock()->ends.empty())
            text += ", until " + format_local_date_time(sync.new_logins_lock()->ends);
        wrapped_text(text + ". Devices signed in keep working. If it was not you, change the password.", width,
                     kColourRed);
    }
    if (sync.held_snapshot()) {
        copies_.draw_replace_online_copy();
        vertical_gap(10);
    }
    draw_device_name(width, job_running);
    ui_value_row("Last Upload", or_dash(account.last_upload), width, kColourBlack);
    ui_value_row("Last Download", or_dash(account.last_download), width, kColourBlack);
    ui_value_row("Server", sync.server() ? sync.server()->to_string() : std::string(), width, kColourBlack);
    copies_.draw_kept_copies(width, job_running);
    devices_.draw(width, job_running);
    vertical_gap(15);
    // The status line always takes one line: a spinner while a job runs, else the status, else an
    // empty placeholder of text height. This keeps the buttons below in place.
    if (job_running) {
        const ImVec2 line = ImGui::GetCursorScreenPos();
        ui_spinner(ImVec2(line.x + ui_scale(8), line.y + ImGui::GetTextLineHeight() / 2), ui_scale(6),
                   app_.frame_time());
        ImGui::SetCursorScreenPos(ImVec2(line.x + ui_scale(25), line.y));
        ui_text("Synchronizing...");
    } else if (!sync.status().empty()) {
        wrapped_text(sync.status(), width, sync.status_failed() ? kColourRed : kColourBlack);
    } else {
        ImGui::Dummy(ImVec2(width, ImGui::GetTextLineHeight()));
    }
    vertical_gap(15);
    ImGui::BeginDisabled(job_running);
    // Besides the disabled state, the click is checked against the job flag read at the top of the
    // frame.
    if (ui_button("Sync now", ImVec2(0, 0), 20) && !job_running) sync.request_sync();
    ImGui::EndDisabled();
    ImGui::SameLine();
    if (ui_button("Logout", ImVec2(0, 0), 20)) sync.log_out();
}

void OnlineSyncScreens::draw_device_name(float width, bool busy) {
    OnlineSync& sync = app_.online_sync();
    // When closed, the name is shown with a link that opens the form; the form replaces that row
    // while open.
    if (!sync.rename_form_open()) {
        ui_value_row("This device", or_dash(sync.account()->device_name), width, kColourBlack);
        if (ui_link_button("Rename this device")) sync.open_rename_form();
        return;
    }
    vertical_gap(5);
    ui_text("Device name");
    take_focus(sync.focus_rename_field());
    bool submitted = ui_secret_input("##device_name", sync.rename_field(), width,
                                     ImGuiInputTextFlags_AutoSelectAll | ImGuiInputTextFlags_EnterReturnsTrue, nullptr);
    if (!sync.rename_error().empty()) ui_error_list({sync.rename_error()});
    vertical_gap(5);
    const FormButton clicked = confirm_and_cancel_buttons("Save name", "Cancel", busy);
    if (clicked == FormButton::cancel) {
        sync.close_rename_form();
    } else if (clicked == FormButton::confirm || (submitted && !busy)) {
        sync.start_rename_device();
    }
    vertical_gap(10);
}

// The height must match what draw_account_lock lays out: both texts wrapped at the same width, the
// 5-unit gap, one button row and the top and bottom padding. Example at scale 1 with a 34-high
// text, no message and a 20-high frame: 34 + 5 + 20 + 20 = 79.
float OnlineSyncScreens::account_lock_banner_height() const {
    const OnlineSync& sync = app_.online_sync();
    if (!sync.current_lock() || !sync.account()) return 0;
    const float wrap = banner_wrap_width();
    const std::string text = account_lock_text(*sync.current_lock());
    float height = ImGui::CalcTextSize(text.c_str(), nullptr, false, wrap).y;
    if (!sync.lock_message().empty()) {
        height += ImGui::CalcTextSize(sync.lock_message().c_str(), nullptr, false, wrap).y;
    }
    return height + ui_scale(5) + ImGui::GetFrameHeight() + 2 * ui_scale(10);
}

void OnlineSyncScreens::draw_account_lock() {
    const float height = account_lock_banner_height();
    // Zero means no lock or no account, so nothing is drawn.
    if (height == 0) return;
    OnlineSync& sync = app_.online_sync();
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    // The window's pivot is its bottom-left corner, so this is the banner's bottom edge. Example:
    // viewport 800, bottom area 150, banner 79 gives 800 - 71 = 729.
    float bottom = viewport->Size.y - (app_.bottom_area_height() - height);
    const Screen shown = app_.route().screen;
    // On the entry editing screens of an open vault, the banner is raised by one frame height plus
    // one unit.
    if (app_.vault().is_open() && (shown == screen::edit_entry || shown == screen::new_entry)) {
        bottom -= ImGui::GetFrameHeight() + ui_scale(1);
    }
    const float width = content_column_width();
    ImGui::SetNextWindowPos(ImVec2(viewport->Pos.x + content_column_left(), viewport->Pos.y + bottom), ImGuiCond_Always,
                            ImVec2(0, 1));
    ImGui::SetNextWindowSize(ImVec2(width, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(ui_scale(10), ui_scale(10)));
    ImGui::Begin("account_lock", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing);
    const ImVec2 corner = ImGui::GetWindowPos();
    // A red line, one scaled unit high, marks the banner's top edge across the full width.
    ImGui::GetWindowDrawList()->AddRectFilled(corner, ImVec2(corner.x + width, corner.y + ui_scale(1)), kColourRed);
    const float wrap = banner_wrap_width();
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap);
    ui_text_colored(account_lock_text(*sync.current_lock()), kColourBlack);
    if (!sync.lock_message().empty()) ui_text_colored(sync.lock_message(), kColourRed);
    ImGui::PopTextWrapPos();
    vertical_gap(5);
    const bool job_running = app_.sync_job_running();
    ImGui::BeginDisabled(job_running);
    const bool unlock = ui_button("Unlock", ImVec2(0, 0), 20);
    ImGui::SameLine();
    const bool keep = ui_button("Keep locked", ImVec2(0, 0), 20);
    ImGui::EndDisabled();
    ImGui::End();
    ImGui::PopStyleVar();
    // The decision starts after the window has ended. Unlock passes true and Keep locked passes
    // false, and neither does anything while a job runs.
    if (!job_running && (unlock || keep)) sync.start_decide_lock(unlock);
}

}  // namespace tamrelsafe
