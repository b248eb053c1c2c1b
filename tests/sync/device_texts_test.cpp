// The texts that name the account's devices on the account screen.
#include "sync/device_texts.hpp"

#include <gtest/gtest.h>

namespace tamrelsafe {
namespace {

// As the expected labels show, the fifth field marks this device and the sixth a website session.
TEST(DeviceTexts, NamesKindsAndLines) {
    const OnlineDevice app_device{"a", "Laptop", "", "", false, false};
    const OnlineDevice website{"b", "Laptop", "", "", false, true};
    const OnlineDevice unique{"c", "Desk", "", "", true, false};
    const std::vector<OnlineDevice> list{app_device, website, unique};
    EXPECT_EQ(device_kind_label(app_device), "App device");
    EXPECT_EQ(device_kind_label(website), "Website session");
    EXPECT_EQ(device_kind_label(unique), "This device");
    // Both entries named Laptop get the duplicate-name note, and empty dates print as "-".
    EXPECT_EQ(device_line_text(app_device, list), "Added -, last seen -, another device has the same name");
    EXPECT_EQ(device_line_text(website, list), "Signed in -, last seen -, another device has the same name");
    EXPECT_EQ(device_line_text(unique, list), "Added -, last seen -");
    const OnlineDevice unnamed{"d", "", "", "", false, false};
    const OnlineDevice unnamed_too{"e", "", "", "", false, false};
    // Two empty names also count as the same name.
    EXPECT_NE(device_line_text(unnamed, {unnamed, unnamed_too}).find("same name"), std::string::npos);

    struct Case {
        std::string typed;
        bool too_long;
    };
    // Blanks at either end are not counted. 100 symbols with blanks around them pass, 101 symbols
    // are too long, and blank or empty input is not too long.
    const Case cases[] = {
        {std::string(100, 'x'), false},
        {"  " + std::string(100, 'x') + "   ", false},
        {std::string(101, 'x'), true},
        {"     ", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(device_name_too_long(c.typed), c.too_long) << c.typed;
    // Sanitising drops the blanks and the bytes between them, leaving an empty name.
    EXPECT_EQ(sanitize_device_name(" \x01\xE2\x80\xAE "), "");
}

}  // namespace
}  // namespace tamrelsafe
