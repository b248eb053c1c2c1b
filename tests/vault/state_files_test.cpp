// The files next to the database: names, encryption under the vault key, owner-only
// permissions and read limits.

#include "vault/state_files.hpp"

#include <algorithm>

#include "vault/process_record.hpp"
#include "vault_test_support.hpp"

namespace tamrelsafe::testing {
namespace {

using StateFilesTest = VaultTest;

// Empty, and zero over the whole buffer the text had.
bool is_wiped(const std::string& text) {
    return text.empty() && std::string_view(text.data(), text.capacity()) == std::string(text.capacity(), '\0');
}

TEST(SidecarPath, AppendsTheSuffixToTheWholePath) {
    EXPECT_EQ(sidecar_path("/data/safe.db", kSyncAccountSuffix), "/data/safe.db.native-sync");
    EXPECT_EQ(sidecar_path("safe.db", kLanStateSuffix), "safe.db.lan");
    EXPECT_EQ(to_path(sidecar_path("safe.db", kDeviceSuffix)).parent_path(), std::filesystem::path());
}

TEST_F(StateFilesTest, WritesAnOwnerOnlyContainerUnderTheKey) {
    const std::string path = sidecar_path(database_path_, kProcessSuffix);
    std::string text = R"({"kind": "lost device"})";
    ASSERT_TRUE(write_sidecar(path, text, test_key()));

    EXPECT_TRUE(is_wiped(text));
    EXPECT_EQ(permissions_of(path), 0600u);
    const std::string bytes = read_bytes(path);
    EXPECT_EQ(bytes.substr(0, 7), "TSDB001");
    EXPECT_EQ(bytes.find("lost device"), std::string::npos);
    EXPECT_EQ(read_sidecar(path, test_key(), kProcessReadLimit), R"({"kind": "lost device"})");
    EXPECT_EQ(read_sidecar(path, other_key(), kProcessReadLimit), std::nullopt);
}

TEST_F(StateFilesTest, AFailedWriteStillWipesTheTextAndKeepsTheOldFile) {
    const std::string path = sidecar_path(database_path_, kLanStateSuffix);
    std::string first = "{}";
    ASSERT_TRUE(write_sidecar(path, first, test_key()));
    std::filesystem::permissions(folder_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    std::string second = R"({"enabled": true})";
    const bool written = write_sidecar(path, second, test_key());
    std::filesystem::permissions(folder_, std::filesystem::perms::owner_all);
    if (::geteuid() != 0) {  // root writes into read-only folders
        EXPECT_FALSE(written);
        EXPECT_EQ(read_sidecar(path, test_key(), kLanStateReadLimit), "{}");
    }
    EXPECT_TRUE(is_wiped(second));
}

TEST_F(StateFilesTest, ReadsEachFileUpToItsLimitAndNotOneByteMore) {
    struct Case {
        const char* suffix;
        std::size_t limit;
    };
    const Case cases[] = {{kSyncAccountSuffix, kSyncAccountReadLimit},
                          {kLanStateSuffix, kLanStateReadLimit},
                          {kProcessSuffix, kProcessReadLimit},
                          {kDeviceSuffix, kDeviceReadLimit},
                          {kReviewSuffix, kReviewReadLimit}};
    for (const Case& test : cases) {
        const std::string path = sidecar_path(database_path_, test.suffix);
        for (const std::size_t size : {test.limit, test.limit + 1}) {
            std::string text(size - kContainerOverheadBytes, 'x');
            ASSERT_TRUE(write_sidecar(path, text, test_key()));
            ASSERT_EQ(std::filesystem::file_size(path), size);
            EXPECT_EQ(read_sidecar(path, test_key(), test.limit).has_value(), size == test.limit)
                << test.suffix << " of " << size << " bytes";
        }
    }
}

TEST_F(StateFilesTest, TheProcessRecordAtItsLimitIsReadAndOneByteMoreIsNot) {
    Vault vault(database_path_);
    open_fresh(vault);
    const std::string path = sidecar_path(database_path_, kProcessSuffix);
    const std::string frame = R"({"kind": "change passphrase", "lost name": ""})";
    for (const std::size_t size : {kProcessReadLimit, kProcessReadLimit + 1}) {
        std::string text = frame;
        text.insert(text.size() - 2, size - kContainerOverheadBytes - frame.size(), 'n');
        ASSERT_TRUE(write_sidecar(path, text, test_key()));
        ASSERT_EQ(std::filesystem::file_size(path), size);
        const std::optional<ProcessRecord> record = vault.process_record();
        EXPECT_EQ(record.has_value(), size == kProcessReadLimit) << size;
    }
}

TEST_F(StateFilesTest, AnythingButAContainerUnderTheKeyReadsAsAbsent) {
    const std::string path = sidecar_path(database_path_, kDeviceSuffix);
    EXPECT_EQ(read_sidecar(path, test_key(), kDeviceReadLimit), std::nullopt);  // missing
    std::filesystem::create_directory(path);
    EXPECT_EQ(read_sidecar(path, test_key(), kDeviceReadLimit), std::nullopt);  // a folder
    std::filesystem::remove(path);
    write_bytes(path, "{\"own salts\": []}");
    EXPECT_EQ(read_sidecar(path, test_key(), kDeviceReadLimit), std::nullopt);  // plain text
    std::string text = "{}";
    ASSERT_TRUE(write_sidecar(path, text, other_key()));
    EXPECT_EQ(read_sidecar(path, test_key(), kDeviceReadLimit), std::nullopt);  // another key
}

TEST_F(StateFilesTest, DeletingIgnoresMissingFiles) {
    const std::string path = sidecar_path(database_path_, kProcessSuffix);
    std::string text = "{}";
    ASSERT_TRUE(write_sidecar(path, text, test_key()));
    delete_process_record(database_path_);
    EXPECT_FALSE(std::filesystem::exists(path));
    delete_process_record(database_path_);
    delete_lan_state(database_path_);
    Vault vault(database_path_);
    vault.delete_sync_account();
}

TEST_F(StateFilesTest, WritersAndReadersOfALockedVaultDoNothing) {
    Vault vault(database_path_);
    ProcessRecord record;
    record.kind = kProcessKindLostDevice;
    EXPECT_FALSE(vault.save_process(record));
    EXPECT_FALSE(vault.dismiss_compromise("abc"));
    EXPECT_EQ(vault.process_record(), std::nullopt);
    EXPECT_EQ(vault.dismissed_compromise(), "");
    const std::vector<std::string> paths = vault.sidecar_paths();
    EXPECT_EQ(paths.size(), 5u);
    EXPECT_TRUE(std::none_of(paths.begin(), paths.end(),
                             [](const std::string& path) { return std::filesystem::exists(path); }));
}

}  // namespace
}  // namespace tamrelsafe::testing
