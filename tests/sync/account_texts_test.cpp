// The unlock code normaliser, the logged-out messages and the device name of a login.
#include "sync/account_texts.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>

namespace tamrelsafe {
namespace {

TEST(AccountTexts, UnlockCodesNormaliseToTwentySymbolsOrNothing) {
    struct Case {
        std::string_view typed;
        std::string_view code;
    };
    const Case cases[] = {
        {"abcd-efgh jkmn - pqrs tvwx", "ABCDEFGHJKMNPQRSTVWX"},
        {"0123456789ABCDEFGHJK", "0123456789ABCDEFGHJK"},
        {"oOiIlL00000000000000", "00111100000000000000"},
        {"abcdefghjkmnpqrstvwU", ""},   // U is not in the alphabet
        {"abcdefghjkmnpqrstvw.x", ""},  // punctuation other than blanks and dashes
        {"abcdefghjkmnpqrstvw", ""},    // 19 symbols
        {"abcdefghjkmnpqrstvwxy", ""},  // 21 symbols
        {" - -  --", ""},
        {"", ""},
        {"abcdefghjkmnpqrstvwx\xC3\xA9", ""},  // a 21st byte that is no symbol
    };
    for (const Case& c : cases) {
        EXPECT_EQ(normalize_unlock_code(c.typed).view(), c.code) << "typed \"" << c.typed << "\"";
    }
}

TEST(AccountTexts, LoggedOutMessageNamesTheCause) {
    EXPECT_EQ(logged_out_message(SyncError::signed_out),
              "This device was signed out after too many wrong account passwords. Log in again in Menu > Online Sync.");
    for (const SyncError other : {SyncError::logged_out, SyncError::network, SyncError::ok}) {
        EXPECT_EQ(logged_out_message(other),
                  "This device was logged out of online sync, e.g. from the website. Log in again in Menu > Online "
                  "Sync.");
    }
}

TEST(AccountTexts, DeviceNameIsTheHostNameOrNamesLinux) {
    EXPECT_EQ(device_name_for_host(""), "TamrelSafe for Linux");
    EXPECT_EQ(device_name_for_host("desk"), "TamrelSafe on desk");
    EXPECT_EQ(device_name_for_host("desk\x01\xE2\x80\xAE-2"), "TamrelSafe on desk-2") << "cleaned for records";
    EXPECT_EQ(device_name_for_host(std::string(255, 'h')).size(), 100u);

    std::array<char, 256> host{};
    ASSERT_EQ(gethostname(host.data(), host.size() - 1), 0);
    EXPECT_EQ(default_device_name(), device_name_for_host(host.data()));
}

}  // namespace
}  // namespace tamrelsafe
