/*
 * Tests the error types from errors.hpp and the format_string helper. A table of throwing lambdas
 * checks that each error carries its fixed code and its filled-in message. Further tests cover the
 * raw message templates and which handlers catch which errors. A last test checks that
 * format_string truncates long output.
 */
#include "errors.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace {

using tamrelsafe::SimpleTemplateException;

// One table row: a label for failure output, a lambda that throws the error under test, and the
// code and message that error must carry.
struct ErrorCase {
    const char* name;
    std::function<void()> raise;
    const char* code;
    const char* message;
};

// Each error's code and message, as callers and users see them (the odd spellings are kept:
// stored texts and other programs compare them).
TEST(Errors, CarryTheirCodesAndMessages) {
    // InvalidActionType is covered with both integer and text arguments, and a negative number
    // keeps its sign in the message.
    const std::vector<ErrorCase> cases = {
        {"decryption", [] { throw tamrel_enc::DecryptionError(); }, "decryption_failed",
         "Could not decrypt endcrypted data."},
        {"invalid key", [] { throw tamrel_enc::InvalidKeyError(); }, "invalid_key", "Key has an invalid size."},
        {"key derivation", [] { throw tamrel_enc::KeyDerivationError(); }, "key_derivation_failed",
         "Could not derive key."},
        {"unsupported salt", [] { throw tamrel_enc::UnsupportedSaltError(); }, "unsupported_salt",
         "The key uses parameters of a newer version."},
        {"initialization", [] { throw tamrel_enc::InitializationError(); }, "initialization_failed",
         "Could not initialize libsodium."},
        {"clock", [] { throw tamrel_data::ClockWrong(); }, "clock_wrong",
         "The clock of this device is before 2021: set its date and time first."},
        {"no entry", [] { throw tamrel_data::EntryDoesNotExist("Bank", "Home"); }, "entry_does_not_exist",
         "Could not find an entry with name \"Bank\" in database \"Home\"."},
        {"entry exists", [] { throw tamrel_data::EntryAlreadyExists("Bank", "Home"); }, "entry_already_exists",
         "An entry with name \"Bank\" already exists in database \"Home\"."},
        {"no property", [] { throw tamrel_data::PropertyDoesNotExist("totp", "Bank"); }, "property_does_not_exist",
         "Could not find a property \"totp\" in entry \"Bank\"."},
        {"property exists", [] { throw tamrel_data::EntryAlreadyHasProperty("totp", "Bank"); },
         "entry_already_has_property", "A property with name \"totp\" already exists in entity \"Bank\"."},
        {"action -1", [] { throw tamrel_data::InvalidActionType(-1); }, "invalid_action_type",
         "Invalid action type \"-1\"."},
        {"action 7", [] { throw tamrel_data::InvalidActionType(7); }, "invalid_action_type",
         "Invalid action type \"7\"."},
        {"action text", [] { throw tamrel_data::InvalidActionType(std::string("MOVE")); }, "invalid_action_type",
         "Invalid action type \"MOVE\"."},
        {"load", [] { throw tamrel_data::DatabaseLoadError(); }, "database_load_error", "Could not load database."},
    };
    for (const ErrorCase& error_case : cases) {
        try {
            error_case.raise();
            // This line runs only if the lambda returns normally. An exception not derived from
            // SimpleTemplateException is not caught here and leaves the loop, and gtest then
            // reports the whole test as failed.
            ADD_FAILURE() << error_case.name << ": nothing thrown";
        } catch (const SimpleTemplateException& error) {
            // The row name is streamed after each check so that a failed comparison names its
            // case.
            EXPECT_EQ(error.code, error_case.code) << error_case.name;
            EXPECT_EQ(error.message, error_case.message) << error_case.name;
        }
    }
}

TEST(Errors, TemplatesKeepTheirPlaceholders) {
    const tamrel_data::EntryDoesNotExist missing("a", "b");
    // The template keeps both %s placeholders unfilled, while message holds the substituted names.
    EXPECT_EQ(missing.message_template, "Could not find an entry with name \"%s\" in database \"%s\".");
    const tamrel_enc::DecryptionError fixed;
    // An error built without arguments has a template that is already its final message.
    EXPECT_EQ(fixed.message_template, fixed.message);
}

TEST(Errors, FamiliesCatchTheirMembersAndStandardHandlersDoNot) {
    bool caught_as_derivation = false;
    try {
        // UnsupportedSaltError is caught through KeyDerivationError, yet the caught object still
        // reports its own code rather than the family's.
        throw tamrel_enc::UnsupportedSaltError();
    } catch (const tamrel_enc::KeyDerivationError& error) {
        caught_as_derivation = true;
        EXPECT_EQ(error.code, "unsupported_salt");
    }
    EXPECT_TRUE(caught_as_derivation);

    // Each library's errors share one base: EncryptionError for the tamrel_enc errors and
    // EncryptedDBError for the tamrel_data errors.
    EXPECT_THROW(throw tamrel_enc::UnsupportedSaltError(), tamrel_enc::EncryptionError);
    EXPECT_THROW(throw tamrel_data::ClockWrong(), tamrel_data::EncryptedDBError);

    bool caught_as_standard = false;
    try {
        // The inner handler for std::exception must not match, which shows these errors do not
        // derive from std::exception. The outer catch absorbs the error so the test checks the
        // flag instead of ending with an uncaught exception.
        try {
            throw tamrel_enc::DecryptionError();
        } catch (const std::exception&) {
            caught_as_standard = true;
        }
    } catch (const tamrel_enc::DecryptionError&) {
    }
    EXPECT_FALSE(caught_as_standard);
}

TEST(FormatString, CutsLongResultsToTheBuffer) {
    // A 10000-character argument comes back as exactly 8191 characters, so overlong output is cut
    // short rather than rejected.
    const std::string long_argument(10000, 'x');
    const std::string result = tamrelsafe::format_string("%s", long_argument.c_str());
    EXPECT_EQ(result, std::string(8191, 'x'));
    // Short output is returned whole, with each argument substituted for its placeholder.
    EXPECT_EQ(tamrelsafe::format_string("%s=%d", "n", -3), "n=-3");
}

}  // namespace
