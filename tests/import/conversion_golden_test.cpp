// Each fixture, made by its real exporter, is recognised, converted and dumped; the dump must
// equal the golden that was reviewed once and committed. TAMREL_UPDATE_GOLDENS=1 rewrites the
// goldens instead (review the difference before committing it).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "import/recognise.hpp"
#include "import_test_support.hpp"

namespace {

using namespace tamrel_import_test;

struct Case {
    const char* fixture;
    const char* golden;
};

TEST(ConversionGolden, EachRealExportConvertsAsReviewed) {
    const Case cases[] = {
        {"keepassxc_export.xml", "keepassxc_export.xml.txt"},
        {"keepassxc_export.csv", "keepassxc_export.csv.txt"},
        {"bitwarden_export.json", "bitwarden_export.json.txt"},
        {"bitwarden_export.csv", "bitwarden_export.csv.txt"},
    };
    const bool update = std::getenv("TAMREL_UPDATE_GOLDENS") != nullptr;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.fixture);
        const std::string bytes = fixture(test.fixture);
        ASSERT_FALSE(bytes.empty());
        const std::string text = dump(tamrel_import::parse(bytes, key_check()));
        const std::string golden_path = std::string(TAMREL_TEST_DATA_DIR) + "/goldens/" + test.golden;
        if (update) {
            std::ofstream(golden_path, std::ios::binary) << text;
            continue;
        }
        EXPECT_EQ(text, read_bytes(golden_path));
    }
}

}  // namespace
