// The screens of the locked state: welcome, create database and unlock.
#include "app/locked_screens.hpp"

#include <imgui.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "vault/online_copies.hpp"
#include "ui/style.hpp"
#include "ui/widgets.hpp"

namespace tamrelsafe {
namespace {

// The top margin that all three locked screens pass to begin_content.
constexpr float kLockedTopMargin = 35;
// The card's unscaled width; the card is drawn at the smaller of the column width and this width
// scaled.
constexpr float kCardWidth = 320;
constexpr const char* kRequired = "This field is required";

// A word of the forgetting warning; emphasised words are drawn red and underlined. The text views
// point into string literals, so they stay valid for the whole frame.
struct Word {
    std::string_view text;
    bool emphasised = false;
};

// Appends rather than clears, so draw_warning can mix calls with words it pushes itself. Runs of
// spaces give empty pieces, which are skipped: "a  b" yields "a" and "b".
void split_words(std::string_view text, std::vector<Word>& words) {
    while (!text.empty()) {
        const std::size_t space = text.find(' ');
        const std::string_view piece = text.substr(0, space);
        if (!piece.empty()) words.push_back(Word{piece, false});
        if (space == std::string_view::npos) break;
        text.remove_prefix(space + 1);
    }
}

void heading(const char* text) {
    ImGui::PushFont(ui_font(UiFont::heading));
    ui_text(text);
    ImGui::PopFont();
}

// The card's left edge, relative to the window, centring a card of min(column, scaled card width).
// For example, a 500 wide column and a 320 card give (500 - 320) / 2 = 90 plus the column's left,
// floored to a whole pixel.
float card_column_x() {
    const float width = content_column_width();
    return std::floor((width - std::min(width, ui_scale(kCardWidth))) / 2 + content_column_left());
}

// Opens the passphrase card, centred in the column a gap below the cursor, under its heading;
// returns the width of its fields.
float begin_passphrase_card(const char* title, float gap) {
    const float width = content_column_width();
    // Screen coordinates: the window position plus the column x, minus the horizontal scroll so
    // the card moves with scrolling; the y is the current cursor plus the scaled gap.
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetWindowPos().x + card_column_x() - ImGui::GetScrollX(),
                                     ImGui::GetCursorScreenPos().y + ui_scale(gap)));
    // This group is closed only by end_passphrase_card, so every begin_passphrase_card must be
    // paired with it.
    ImGui::BeginGroup();
    heading(title);
    vertical_gap(5);
    const float card = std::min(width, ui_scale(kCardWidth));
    ui_begin_card(card);
    // Fields are 40 scaled units narrower than the card; draw_unlock adds this back to get the
    // card width again.
    return card - ui_scale(40);
}

// Draws the card's button, closes the card, draws what follows it in the card's column and
// closes the screen; true when the button was pressed.
template <typename Below>
bool end_passphrase_card(const char* button, float field_width, Below below) {
    vertical_gap(5);
    const bool pressed = ui_button(button, ImVec2(field_width, 0), 20);
    ui_end_card();
    // Drawn inside the group after the card closes, so it lines up with the card's column.
    below();
    ImGui::EndGroup();
    // Closes the content area that the screen opened with begin_content, so this must be the
    // screen's last drawing.
    end_content();
    return pressed;
}

// The forgetting warning, filled greedily word by word; each line centred, "NOT" red and
// underlined.
void draw_warning(float width) {
    std::vector<Word> words;
    split_words("If you forget your passphrase, you will", words);
    words.push_back(Word{"NOT", true});
    split_words("be able to recover your database.", words);
    const float space = ImGui::CalcTextSize(" ").x;
    const float line_height = ImGui::GetTextLineHeight();
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    ImDrawList* draw_list = ImGui::GetWindowDrawList();
    float top = origin.y;
    std::size_t first = 0;
    // Greedy fill. The first word of a line is always taken even if it is wider than the width, so
    // the loop always advances. With width 100, space 5 and words 40, 30, 50: 40 + 5 + 30 = 75
    // fits, 75 + 5 + 50 = 130 does not, so the line holds two words.
    while (first < words.size()) {
        float line_width =
            ImGui::CalcTextSize(words[first].text.data(), words[first].text.data() + words[first].text.size()).x;
        std::size_t end = first + 1;
        while (end < words.size()) {
            const std::string_view text = words[end].text;
            const float word_width = ImGui::CalcTextSize(text.data(), text.data() + text.size()).x;
            if (line_width + space + word_width > width) break;
            line_width += space + word_width;
            ++end;
        }
        // The centring offset is floored to a pixel; it goes negative when a single word is wider
        // than the width.
        float x = origin.x + std::floor((width - line_width) / 2);
        for (std::size_t index = first; index < end; ++index) {
            const std::string_view text = words[index].text;
            const float word_width = ImGui::CalcTextSize(text.data(), text.data() + text.size()).x;
            const ImU32 colour = words[index].emphasised ? kColourRed : kColourBlack;
            draw_list->AddText(ImVec2(x, top), colour, text.data(), text.data() + text.size());
            if (words[index].emphasised) {
                // The underline sits at the font size below the line's top and is one scaled pixel
                // tall.
                const float underline = top + ImGui::GetFontSize();
                draw_list->AddRectFilled(ImVec2(x, underline), ImVec2(x + word_width, underline + ui_scale(1)), colour);
            }
            x += word_width + space;
        }
        top += line_height;
        first = end;
    }
    // Draw-list text does not move the cursor, so this reserves the drawn height; without it the
    // next items would overlap the warning.
    ImGui::Dummy(ImVec2(width, top - origin.y));
}

}  // namespace

void LockedScreens::draw_welcome() {
    app_.begin_content(ui_scale(kLockedTopMargin), 0);
    const float width = content_column_width();
    heading("Welcome to TamrelSafe!");
    vertical_gap(5);
    vertical_gap(15);
    ImGui::Indent(ui_scale(20));
    // The wrap edge is the column width minus 40, which matches the 20 unit indent on both sides.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width - ui_scale(40));
    ui_text_colored(
        "TamrelSafe keeps your passwords in an encrypted file on this device. Sync between your "
        "devices is optional, and the server cannot read it.",
        kColourBlack);
    ImGui::PopTextWrapPos();
    ImGui::Unindent(ui_scale(20));
    vertical_gap(20);
    const ImVec2 button(width, 0);
    constexpr float padding = 20;
    if (ui_button("This is my first time using TamrelSafe!", button, padding)) {
        app_.navigate(screen::create_database, {});
    }
    vertical_gap(5);
    if (ui_button("I have an online account!", button, padding)) app_.navigate(screen::online_login, {});
    vertical_gap(5);
    if (ui_button("I have TamrelSafe on a device nearby!", button, padding)) {
        app_.prepare_join();
    }
    end_content();
}

void LockedScreens::draw_create_database() {
    app_.begin_content(ui_scale(kLockedTopMargin), 0);
    const float width = content_column_width();
    // The origin is taken before the intro text so that an accent frame can be drawn around it
    // afterwards. The frame's bottom is the bottom of the last item drawn before the frame.
    const ImVec2 box_origin = ImGui::GetCursorScreenPos();
    vertical_gap(20);
    ImGui::Indent(ui_scale(20));
    const float inner = width - ui_scale(40);
    ui_text_centered("Please enter a passphrase to encrypt your new database.", inner, kColourBlack);
    vertical_gap(5);
    ui_text_centered("Your passphrase will be required to unlock your database every time you start the app.", inner,
                     kColourBlack);
    vertical_gap(5);
    draw_warning(inner);
    ImGui::Unindent(ui_scale(20));
    vertical_gap(15);
    ImGui::GetWindowDrawList()->AddRect(box_origin, ImVec2(box_origin.x + width, ImGui::GetItemRectMax().y),
                                        kColourAccent);

    const float field_width = begin_passphrase_card("New Database", 40);
    bool submitted = false;
    ui_text("Passphrase");
    app_.take_first_field_focus();
    // When the first field returns true and the confirmation is still empty, focus moves to the
    // confirmation field instead of submitting.
    if (ui_secret_input("##passphrase", passphrase_, field_width, kPassphraseFieldFlags, nullptr)) {
        if (confirmation_.empty()) {
            focus_confirmation_ = true;
        } else {
            submitted = true;
        }
    }
    ui_tooltip("The passphrase is used to encrypt your data. It is not stored on this device.",
               TooltipPlacement::above_left);
    ui_error_list(app_.field_errors()["passphrase"]);
    vertical_gap(5);
    ui_text("Confirm passphrase");
    // focus_confirmation_ is handed to take_focus, which can move keyboard focus to the
    // confirmation field.
    take_focus(focus_confirmation_);
    if (ui_secret_input("##passphrase_confirmation", confirmation_, field_width, kPassphraseFieldFlags, nullptr)) {
        submitted = true;
    }
    ui_error_list(app_.field_errors()["passphrase_confirmation"]);
    // Pressing the button submits just as the fields do; the online account line is drawn under
    // the card.
    if (end_passphrase_card("Create", field_width, [this] { draw_online_account_line(); })) submitted = true;

    if (!submitted) return;
    // Errors are cleared first, and an empty passphrase is checked before a mismatch, so at most
    // one field error shows at a time.
    app_.clear_field_errors();
    if (passphrase_.empty()) {
        app_.field_errors()["passphrase"] = {kRequired};
    } else if (!(passphrase_ == confirmation_)) {
        app_.field_errors()["passphrase_confirmation"] = {"The passphrases do not match."};
    } else {
        // Starts the create task, which takes the two passphrase fields owned by this screen.
        app_.start_task(App::kCreateTask);
    }
}

void LockedScreens::draw_unlock() {
    app_.begin_content(ui_scale(kLockedTopMargin), 0);
    const float field_width = begin_passphrase_card("Unlock Database", 100);
    bool submitted = false;
    ui_text("Passphrase");
    app_.take_first_field_focus();
    if (ui_secret_input("##unlock_passphrase", passphrase_, field_width, kPassphraseFieldFlags, nullptr)) {
        submitted = true;
    }
    ui_error_list(app_.field_errors()["passphrase"]);
    const float card = field_width + ui_scale(40);
    // The lambda captures card by reference; it is called inside end_passphrase_card during this
    // call.
    if (end_passphrase_card("Unlock", field_width, [&] { draw_downloaded_database_choice(card); })) submitted = true;

    if (!submitted) return;
    app_.clear_field_errors();
    if (passphrase_.empty()) {
        app_.field_errors()["passphrase"] = {kRequired};
    } else {
        app_.start_task(App::kUnlockTask);
    }
}

void LockedScreens::draw_online_account_line() {
    OnlineSync& sync = app_.online_sync();
    // Without an account, a login link is offered; with one, the account's email is shown with a
    // way to log out.
    if (!sync.account()) {
        if (ui_link_button("Have an online account? Login here!")) app_.navigate(screen::online_login, {});
        return;
    }
    wrapped_text("Logged in to online sync as " + sync.account()->email + ".",
                 std::min(content_column_width(), ui_scale(kCardWidth)), kColourBlack);
    if (ui_link_button("Log out")) {
        sync.log_out();
        app_.set_notice({});
        app_.go_back();
    }
}

void LockedScreens::draw_downloaded_database_choice(float width) {
    struct stat status {};
    // The choice is hidden when the database file cannot be stat'ed, for example because it does
    // not exist.
    if (::stat(app_.vault().database_path().c_str(), &status) != 0) return;
    const std::int64_t write_time =
        static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
    // The file is checked again only when its modification time changes, not on every frame.
    if (!download_check_ || download_check_->write_time != write_time) {
        download_check_ = DownloadCheck{write_time, downloaded_database_unopened(app_.vault().database_path())};
    }
    // Hidden when the file was opened before, or while any task runs.
    if (!download_check_->unopened || app_.task() != App::kNoTask) return;
    OnlineSync& sync = app_.online_sync();
    vertical_gap(15);
    wrapped_text(
        "This database was downloaded from the online sync and was never opened on this device. If no "
        "passphrase opens it, e.g. because it is damaged, delete it:",
        width, kColourGrey);
    // The links are disabled while a sync job runs.
    ImGui::BeginDisabled(app_.sync_job_running());
    if (!sync.account()) {
        if (ui_link_button("Delete it and start again")) app_.redownload_database(false);
    } else {
        // "Download again" appears only when a server is known. Both remaining links call
        // redownload_database, differing only in its flag.
        if (sync.server() && ui_link_button("Download again")) app_.redownload_database(true);
        if (ui_link_button("Log out")) app_.redownload_database(false);
    }
    ImGui::EndDisabled();
}

}  // namespace tamrelsafe
