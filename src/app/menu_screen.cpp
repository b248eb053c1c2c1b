// The menu of an open database.
#include "app/menu_screen.hpp"

#include <imgui.h>

#include "app/app.hpp"
#include "ui/style.hpp"
#include "ui/widgets.hpp"

namespace tamrelsafe {
namespace {

// At most one action per frame; nothing when no row was clicked.
enum class MenuAction {
    nothing,
    online_sync,
    local_network,
    edit_log,
    change_passphrase,
    wrong_times,
    review,
    import,
    passkeys
};

}  // namespace

void MenuScreen::draw() {
    app_.begin_content(footer_height(), footer_height());
    const float width = content_column_width();
    vertical_gap(20);
    struct Row {
        const char* text;
        const char* id;
        MenuAction action;
        bool shown;
    };
    // The "##" ids keep each row's ImGui id apart from its text. The wrong-times and review rows
    // show only while the app has such changes.
    const Row rows[] = {
        {"Online Sync", "##online_sync", MenuAction::online_sync, true},
        {"Local Network", "##local_network", MenuAction::local_network, true},
        {"View Edit Log", "##edit_log", MenuAction::edit_log, true},
        {"Change Passphrase", "##change_passphrase", MenuAction::change_passphrase, true},
        {"Changes of Wrong Times", "##wrong_times", MenuAction::wrong_times, app_.has_wrong_times()},
        {"Changes to Review", "##review", MenuAction::review, app_.has_held_changes()},
        {"Import Passwords", "##import", MenuAction::import, true},
        {"Passkeys", "##passkeys", MenuAction::passkeys, true},
    };
    // If several rows report a click in one frame, the last one wins.
    MenuAction chosen = MenuAction::nothing;
    // Zero spacing makes the rows touch; the style is popped right after the loop.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
    for (const Row& row : rows) {
        if (row.shown && ui_list_row(row.id, row.text, width, false, true)) chosen = row.action;
    }
    ImGui::PopStyleVar();
    vertical_gap(20);
    const bool lock_clicked = ui_button("Lock", ImVec2(0, 0), 20);
    ImGui::SameLine();
    ImGui::TextDisabled("Ctrl+L");
    // The content is closed before any action runs, so lock or navigation only starts after this
    // frame's layout is complete.
    end_content();
    // Lock comes before any row choice made in the same frame.
    if (lock_clicked) {
        app_.lock();
        return;
    }
    // Every case returns; nothing runs after the chosen action.
    switch (chosen) {
        case MenuAction::edit_log:
            app_.navigate(screen::edit_log, {});
            return;
        case MenuAction::online_sync:
            app_.navigate(screen::online_sync, {});
            return;
        case MenuAction::local_network:
            app_.navigate(screen::local_network, {});
            return;
        case MenuAction::change_passphrase:
            app_.open_change_passphrase();
            return;
        case MenuAction::import:
            app_.open_transfer();
            return;
        case MenuAction::passkeys:
            app_.open_passkeys();
            return;
        case MenuAction::wrong_times:
            app_.open_wrong_times();
            return;
        case MenuAction::review:
            app_.open_review();
            return;
        case MenuAction::nothing:
            return;
    }
}

}  // namespace tamrelsafe
