/*
 * Builds the error objects thrown by the encryption and database code. Each constructor hands its
 * base a code string, a message template and the finished message. Errors with fixed wording pass
 * the same text as both template and message. Those that name an entry, property, database or
 * action fill a printf-style template through format_string and also keep the unfilled template.
 * ClockWrong alone passes an empty template.
 */
#include "errors.hpp"

#include <array>
#include <cstdarg>
#include <cstdio>

namespace tamrelsafe {

// Formats into a zeroed fixed buffer. An encoding failure gives an empty string, and output longer
// than the buffer is cut to its size less one, since the string is read up to the first NUL.
// Arguments must match the format, hence the c_str() calls below.
std::string format_string(const char* format, ...) {
    std::array<char, kFormattedTextBufferBytes> buffer{};
    va_list arguments;
    va_start(arguments, format);
    const int written = std::vsnprintf(buffer.data(), buffer.size(), format, arguments);
    va_end(arguments);
    if (written < 0) {
        return {};
    }
    return std::string(buffer.data());
}

SimpleTemplateException::SimpleTemplateException(std::string code_text, std::string template_text,
                                                 std::string message_text)
    : code(std::move(code_text)), message_template(std::move(template_text)), message(std::move(message_text)) {}

}  // namespace tamrelsafe

namespace {

// For the errors whose message is their template.
struct FixedText {
    const char* code;
    const char* text;
};

// Each holds a code and a message. The message has no placeholders, so it also serves as the
// template.
constexpr FixedText kDecryption{"decryption_failed", "Could not decrypt endcrypted data."};
constexpr FixedText kInvalidKey{"invalid_key", "Key has an invalid size."};
constexpr FixedText kKeyDerivation{"key_derivation_failed", "Could not derive key."};
constexpr FixedText kUnsupportedSalt{"unsupported_salt", "The key uses parameters of a newer version."};
constexpr FixedText kInitialization{"initialization_failed", "Could not initialize libsodium."};
constexpr FixedText kDatabaseLoad{"database_load_error", "Could not load database."};

// Each %s is filled in argument order: the entry or property name first, then the database or
// entry name.
constexpr const char* kEntryDoesNotExistTemplate = "Could not find an entry with name \"%s\" in database \"%s\".";
constexpr const char* kEntryAlreadyExistsTemplate = "An entry with name \"%s\" already exists in database \"%s\".";
constexpr const char* kPropertyDoesNotExistTemplate = "Could not find a property \"%s\" in entry \"%s\".";
constexpr const char* kEntryAlreadyHasPropertyTemplate = "A property with name \"%s\" already exists in entity \"%s\".";
constexpr const char* kInvalidActionTypeTemplate = "Invalid action type \"%s\".";

}  // namespace

namespace tamrel_enc {

DecryptionError::DecryptionError() : EncryptionError(kDecryption.code, kDecryption.text, kDecryption.text) {}
InvalidKeyError::InvalidKeyError() : EncryptionError(kInvalidKey.code, kInvalidKey.text, kInvalidKey.text) {}
KeyDerivationError::KeyDerivationError()
    : EncryptionError(kKeyDerivation.code, kKeyDerivation.text, kKeyDerivation.text) {}
// The base is KeyDerivationError, reached through its three-string constructor rather than the
// no-argument one that supplies its own text.
UnsupportedSaltError::UnsupportedSaltError()
    : KeyDerivationError(kUnsupportedSalt.code, kUnsupportedSalt.text, kUnsupportedSalt.text) {}
InitializationError::InitializationError()
    : EncryptionError(kInitialization.code, kInitialization.text, kInitialization.text) {}

}  // namespace tamrel_enc

namespace tamrel_data {

using tamrelsafe::format_string;

// The message has no placeholders, and the template is left empty.
ClockWrong::ClockWrong()
    : EncryptedDBError("clock_wrong", "", "The clock of this device is before 2021: set its date and time first.") {}

EntryDoesNotExist::EntryDoesNotExist(const std::string& entry_name, const std::string& database_name)
    : EncryptedDBError("entry_does_not_exist", kEntryDoesNotExistTemplate,
                       format_string(kEntryDoesNotExistTemplate, entry_name.c_str(), database_name.c_str())) {}

EntryAlreadyExists::EntryAlreadyExists(const std::string& entry_name, const std::string& database_name)
    : EncryptedDBError("entry_already_exists", kEntryAlreadyExistsTemplate,
                       format_string(kEntryAlreadyExistsTemplate, entry_name.c_str(), database_name.c_str())) {}

PropertyDoesNotExist::PropertyDoesNotExist(const std::string& property_name, const std::string& entry_name)
    : EncryptedDBError("property_does_not_exist", kPropertyDoesNotExistTemplate,
                       format_string(kPropertyDoesNotExistTemplate, property_name.c_str(), entry_name.c_str())) {}

EntryAlreadyHasProperty::EntryAlreadyHasProperty(const std::string& property_name, const std::string& entry_name)
    : EncryptedDBError("entry_already_has_property", kEntryAlreadyHasPropertyTemplate,
                       format_string(kEntryAlreadyHasPropertyTemplate, property_name.c_str(), entry_name.c_str())) {}

// The number is written in decimal and formatted by the string form, so 7 gives Invalid action
// type "7".
InvalidActionType::InvalidActionType(int action) : InvalidActionType(std::to_string(action)) {}

InvalidActionType::InvalidActionType(const std::string& action)
    : EncryptedDBError("invalid_action_type", kInvalidActionTypeTemplate,
                       format_string(kInvalidActionTypeTemplate, action.c_str())) {}

DatabaseLoadError::DatabaseLoadError() : EncryptedDBError(kDatabaseLoad.code, kDatabaseLoad.text, kDatabaseLoad.text) {}

}  // namespace tamrel_data
