// The entry editor, of an existing entry (the route's argument) or of a new one, with the
// password generator. It owns what is typed into it and the entry as it was loaded.
#pragma once

#include <string>

#include "app/password_generator.hpp"
#include "secret_string.hpp"
#include "vault/entry_fields.hpp"

namespace tamrelsafe {

class App;

class EntryEditorScreen {
public:
    explicit EntryEditorScreen(App& app);

    void draw(bool editing);

    // Loads the entry's values into the fields (empty fields when it does not exist).
    void load(const std::string& name);
    // Stores the fields as the edited entry, or as a new entry, and shows it; or reports why not.
    void save(bool editing);
    // A new suggestion from the generator's options, or an error under the size field.
    void generate_suggestion();

    EntryFields& fields() { return fields_; }
    SecretString& suggested_password() { return suggested_password_; }
    SecretString& password_length_text() { return password_length_text_; }
    PasswordOptions& password_options() { return password_options_; }

    // Empties the fields and the suggestion (entering or leaving the new-entry editor).
    void clear_typed() {
        fields_ = EntryFields();
        suggested_password_.clear();
    }
    // Wipes the fields, the entry as loaded and the suggestion.
    void wipe() {
        clear_typed();
        loaded_ = EntryFields();
    }
    void close_generator() { generator_open_ = false; }

private:
    enum class FieldKind { one_line, password, multi_line };
    void draw_field(const char* label, const char* key, SecretString& buffer, const char* tooltip, const char* hint,
                    FieldKind kind);
    void draw_password_generator(float width);

    App& app_;
    EntryFields fields_;
    EntryFields loaded_;
    PasswordOptions password_options_;
    SecretString password_length_text_;
    SecretString suggested_password_;
    bool generator_open_ = false;
    bool entry_rolled_over_ = false;
    bool rolled_over_chosen_ = false;
};

}  // namespace tamrelsafe
