// The screens of the entries: list and search, view, editor and password generator.
#include <imgui.h>

#include "app/app.hpp"
#include "app/text_search.hpp"
#include "ui/style.hpp"
#include "ui/widgets.hpp"

namespace tamrelsafe {

void App::draw_entry_list() {
    begin_content(footer_height(), 0);
    end_content();
}
void App::draw_search_row(float, float) {}
void App::draw_entry_view() {}
ImVec2 App::draw_value_row(const char*, const char*, std::string_view, bool, bool, bool) { return {}; }
void App::draw_entry_editor(bool) {}
void App::draw_edit_field(const char*, const char*, SecretString&, const char*, const char*, int) {}
void App::draw_password_generator(float) {}
void App::load_entry_edit(const std::string&) {}
void App::save_entry_edit(bool) {}
void App::generate_suggestion() {}
void App::draw_menu() {}
void App::draw_edit_log() {}

}  // namespace tamrelsafe
