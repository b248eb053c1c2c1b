// Packages of the database file, kept online copies and the downloaded marker.

#include <filesystem>

#include "container.hpp"
#include "vault/state_files.hpp"
#include "vault_test_support.hpp"

namespace tamrelsafe::testing {
namespace {

// Each test starts from a vault opened fresh at database_path_ in SetUp. copy_path appends a copy
// name to the online-copy sidecar path, so tests can plant files in the copies' place that the
// vault never wrote.
class OnlineCopiesTest : public VaultTest {
protected:
    void SetUp() override { open_fresh(vault_); }
    std::string copy_path(const std::string& name) const {
        return sidecar_path(database_path_, kOnlineCopySuffix) + name;
    }
    // Built from database_path_ when the fixture is constructed, before SetUp opens it, so vault_
    // exists but is not yet open until SetUp runs.
    Vault vault_{database_path_};
};

TEST_F(OnlineCopiesTest, CopiesKeptInOneSecondAreNumberedAndListedInOrder) {
    const std::optional<std::string> package = vault_.upload_package();
    ASSERT_TRUE(package.has_value());
    std::vector<std::string> names;
    // Up to three tries. If the keeps straddle a second, the stamps differ, so all kept copies are
    // deleted and the keeps are repeated. After three tries the test goes on with whatever the
    // last round gave.
    for (int attempt = 0; attempt < 3; ++attempt) {  // a second may turn between the keeps
        for (const KeptPackage& kept : vault_.kept_copies()) {
            ASSERT_TRUE(vault_.delete_kept_copy(kept.name));
        }
        names.clear();
        for (int keep = 0; keep < 3; ++keep) {
            const std::optional<KeptPackage> kept = vault_.keep_online_copy(*package);
            ASSERT_TRUE(kept.has_value());
            names.push_back(kept->name);
        }
        // The first 16 characters are the stamp, in the form of "99991231T235959Z". Equal stamps
        // on the first and third copy mean all three were kept within one second.
        if (names[0].substr(0, 16) == names[2].substr(0, 16)) {
            break;
        }
    }
    const std::string stamp = names[0];
    // Copies kept within one second share the bare stamp first, then gain "-2" and "-3" in the
    // order they were kept.
    EXPECT_EQ(names, (std::vector<std::string>{stamp, stamp + "-2", stamp + "-3"}));
    // The label splits the stamp at fixed offsets, skipping the 'T' at index 8. For example,
    // "99991231T235959Z" gives "9999-12-31T23:59:59Z".
    EXPECT_EQ(kept_copy_label(stamp), stamp.substr(0, 4) + "-" + stamp.substr(4, 2) + "-" + stamp.substr(6, 2) + "T" +
                                          stamp.substr(9, 2) + ":" + stamp.substr(11, 2) + ":" + stamp.substr(13, 2) +
                                          "Z");
    // A kept copy is a database file under the package's key; re-wrapped it is the package.
    EXPECT_EQ(vault_.kept_copy_package(stamp), package);

    // Later stamps, "-10" after "-3", and names that are no copy names.
    write_bytes(copy_path(stamp + "-10"), "x");
    // A well-formed stamp written by hand is listed like any kept copy; being far in the future,
    // it sorts last.
    write_bytes(copy_path("99991231T235959Z"), "x");
    // Each is close to a copy name but must not be listed: a trailing dash with no number, an 'X'
    // where the 'Z' belongs, and a temporary-file suffix.
    for (const std::string& bad : {stamp + "-", stamp.substr(0, 15) + "X", stamp + ".tmp.0123"}) {
        write_bytes(copy_path(bad), "x");
    }
    // A folder with a valid stamp name is not a copy and must stay out of the list.
    std::filesystem::create_directory(copy_path("99991231T235958Z"));
    std::vector<std::string> listed;
    for (const KeptPackage& kept : vault_.kept_copies()) {
        listed.push_back(kept.name);
    }
    // Suffixes are ordered as numbers, so "-10" follows "-3" instead of sorting before it as text.
    // Every malformed name and the folder are absent.
    EXPECT_EQ(listed, (std::vector<std::string>{stamp, stamp + "-2", stamp + "-3", stamp + "-10", "99991231T235959Z"}));
    // Names outside the form never reach a file.
    write_bytes((folder_ / "victim").string(), "x");
    // A parent step, a slash and an empty name are each refused by both calls, and the file one
    // level up survives.
    for (const std::string& bad : {std::string("../victim"), stamp + "/x", std::string("")}) {
        EXPECT_FALSE(vault_.delete_kept_copy(bad)) << bad;
        EXPECT_FALSE(vault_.kept_copy_package(bad).has_value()) << bad;
    }
    EXPECT_TRUE(std::filesystem::exists(folder_ / "victim"));
}

// The package is the database file as it stands under the package magic, and only a file that
// opens under the vault's key is uploaded.
TEST_F(OnlineCopiesTest, TheUploadPackageNeedsTheVaultsKey) {
    const std::string file = read_bytes(database_path_);
    EXPECT_EQ(vault_.upload_package(), "TSPK" + file.substr(4));
    Vault locked(database_path_);
    EXPECT_FALSE(locked.upload_package().has_value());

    std::string changed = file;
    changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 1);
    const std::string other_key_file = [&] {
        tamrel_data::Database().save(tamrel_storage::WriteTarget(database_path_), other_key());
        return read_bytes(database_path_);
    }();
    const struct {
        const char* what;
        std::string bytes;
    } refused[] = {
        {"same salt, another key", other_key_file},
        {"a changed byte", changed},
        {"cut short", file.substr(0, file.size() - 1)},
        {"a package", "TSPK" + file.substr(4)},
    };
    for (const auto& test : refused) {
        write_bytes(database_path_, test.bytes);
        EXPECT_FALSE(vault_.upload_package().has_value()) << test.what;
    }
    std::filesystem::remove(database_path_);
    EXPECT_FALSE(vault_.upload_package().has_value()) << "no file";
}

TEST_F(OnlineCopiesTest, ADownloadedDatabaseIsMarkedUntilItsFirstOpen) {
    const std::optional<std::string> package = vault_.upload_package();
    ASSERT_TRUE(package.has_value());
    const std::string downloaded = (folder_ / "downloaded.db").string();
    EXPECT_EQ(store_downloaded_database(downloaded, read_bytes(database_path_)), StoreResult::unusable);
    EXPECT_FALSE(std::filesystem::exists(downloaded));
    ASSERT_EQ(store_downloaded_database(downloaded, *package), StoreResult::stored);
    EXPECT_EQ(store_downloaded_database(downloaded, *package), StoreResult::exists);
    EXPECT_TRUE(downloaded_database_unopened(downloaded));
    const std::string marker = sidecar_path(downloaded, kDownloadedSuffix);
    const std::string good = read_bytes(marker);
    struct Case {
        std::string marker;
        bool matches;
    };
    const std::string digest = good.substr(7, 64);
    std::string upper = digest;
    for (char& character : upper) {
        character = static_cast<char>(std::toupper(static_cast<unsigned char>(character)));
    }
    const Case cases[] = {{"TSDB001" + digest, true},
                          {"TSDB001" + upper + "\n", false},
                          {"TSDB001" + digest + "\r\n", false},
                          {"XXXXXXX" + digest + "\n", true}};
    for (const Case& test : cases) {
        write_bytes(marker, test.marker);
        EXPECT_EQ(downloaded_database_unopened(downloaded), test.matches) << test.marker;
    }
    write_bytes(marker, good);
    Vault opened(downloaded);
    opened.adopt(open_vault_with_key(downloaded, test_key()));
    ASSERT_TRUE(opened.is_open());
    EXPECT_FALSE(downloaded_database_unopened(downloaded));
    EXPECT_FALSE(delete_downloaded_database(downloaded));
    EXPECT_TRUE(std::filesystem::exists(downloaded));
}

}  // namespace
}  // namespace tamrelsafe::testing
