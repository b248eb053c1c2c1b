// A parse of an export whose passwords, notes and custom values hold a marker, and the release
// of its result, must free no block that still holds it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "import/recognise.hpp"
#include "import_test_support.hpp"
#include "../support/marked_frees_allocator.hpp"

namespace {

using marked_frees::kMarker;

int marked_blocks_freed_by_parse(const std::string& text, int expected_status) {
    return marked_frees::marked_blocks_freed_by([&] {
        const tamrel_import::Parsed parsed = tamrel_import::parse(text, tamrel_import_test::key_check());
        EXPECT_EQ(parsed.status, expected_status) << parsed.detail;
    });
}

TEST(Wiping, ExportedSecretsAreWipedBeforeTheirMemoryIsReleased) {
    const std::string long_secret = std::string(40, 'x') + kMarker;
    struct Case {
        const char* name;
        std::string text;
        int status;
    };
    std::vector<Case> cases = {
        {"Bitwarden JSON",
         "{\"items\":[{\"type\":1,\"name\":\"n\",\"notes\":\"" + long_secret +
             "\",\"login\":{\"username\":\"u\",\"password\":\"" + std::string(kMarker) +
             "\"},\"fields\":[{\"name\":\"PIN\","
             "\"type\":1,\"value\":\"" +
             long_secret + "\"}],\"passwordHistory\":[{\"password\":\"" + long_secret +
             "\",\"lastUsedDate\":\"2024\"},{\"password\":\"PIN: " + std::string(kMarker) + "\"}]}]}",
         tamrel_import::success},
        {"Bitwarden CSV",
         "name,type,login_uri,login_password,notes,fields\nn,login,," + long_secret + "," + std::string(kMarker) +
             ",\"Key: " + long_secret + "\"\n",
         tamrel_import::success},
        {"KeePassXC CSV", "Group,Title,Username,Password,Notes\nRoot,t,u," + long_secret + "," + kMarker + "\n",
         tamrel_import::success},
        {"KeePass XML",
         "<KeePassFile><Root><Group><Name>R</Name><Entry><String><Key>Password</Key><Value>" + long_secret +
             "</Value></String><String><Key>Code</Key><Value ProtectInMemory=\"True\">" + kMarker +
             "</Value></String><String><Key>otp</Key><Value>key=" + long_secret +
             "</Value></String><History><Entry><String><Key>Password</Key><Value>" + std::string(kMarker) +
             "</Value></String></Entry></History></Entry></Group></Root></KeePassFile>",
         tamrel_import::success},
        {"KeePass XML values that needed decoding",
         "<KeePassFile><Root><Group><Entry><String><Key>Password</Key><Value>&lt;" + long_secret +
             "</Value></String><History><Entry><String><Key>Password</Key><Value>&amp;" + long_secret +
             "</Value></String></Entry></History></Entry></Group></Root></KeePassFile>",
         tamrel_import::success},
        {"refused CSV", "Title,Username,Password,URL\nt,u," + long_secret + ",\n\"open", tamrel_import::damaged},
        {"CSV refused in the record that holds the secret",
         "Title,Username,Password,URL\nt,u," + long_secret + ",\"x\" y\n", tamrel_import::damaged},
    };
    std::string many_items;  // converted in runs on several threads
    for (int item = 0; item < 3000; ++item) {
        many_items += std::string(item == 0 ? "" : ",") + "{\"type\":1,\"name\":\"n\",\"notes\":\"" + long_secret +
                      "\",\"login\":{\"password\":\"" + kMarker + "\"}}";
    }
    cases.push_back({"Bitwarden JSON of many items", "{\"items\":[" + many_items + "]}", tamrel_import::success});
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(marked_blocks_freed_by_parse(test.text, test.status), 0);
    }
}

}  // namespace
