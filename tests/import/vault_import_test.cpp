// The vault's import calls on real exports: a KeePassXC XML export of 10 000 entries with
// history, the Bitwarden export with a passkey, re-imports, the skip option and failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "../vault/vault_test_support.hpp"
#include "import/plan.hpp"
#include "import/report.hpp"
#include "import_test_support.hpp"
#include "passkey/passkey.hpp"
#include "passkey/passkey_store.hpp"

namespace tamrelsafe::testing {
namespace {

using tamrel_import_test::fixture;

constexpr std::size_t kEntries = 10'000;

// A KeePassXC XML export of `entries` entries, each with two earlier versions: the real export's
// first entry (made by keepassxc-cli) repeated under numbered titles. TAMREL_KEEPASSXC_10K may
// name a real export of exactly this shape made by keepassxc-cli from bench/side_by_side.py's
// database (10 000 entries, two earlier versions each).
std::string keepassxc_export(std::size_t entries) {
    if (const char* path = std::getenv("TAMREL_KEEPASSXC_10K")) return tamrel_import_test::read_bytes(path);
    const std::string real = fixture("keepassxc_export.xml");
    const std::size_t begin = real.find("<Entry>", real.find("<Root>"));
    const std::size_t end = real.find("</Entry>", real.find("</History>", begin)) + std::string("</Entry>").size();
    const std::string block = real.substr(begin, end - begin);
    const std::string title = "<Value>Forum</Value>";
    std::string text = real.substr(0, begin);
    for (std::size_t index = 0; index < entries; ++index) {
        std::string copy = block;
        const std::string numbered = "<Value>Forum " + std::to_string(index) + "</Value>";
        for (std::size_t at = copy.find(title); at != std::string::npos; at = copy.find(title, at + numbered.size())) {
            copy.replace(at, title.size(), numbered);
        }
        text += copy;
    }
    return text + "</Group></Root></KeePassFile>";
}

ImportPreview parsed(std::string bytes) {
    ImportPreview preview = Vault::parse_import(bytes);
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(preview.message, "") << preview.detail;
    return preview;
}

std::map<std::string, std::size_t> action_counts(const Vault& vault) {
    std::map<std::string, std::size_t> counts;
    for (const tamrel_data::LogLine& line : vault.log()) ++counts[tamrel_data::action_to_text(line.action())];
    return counts;
}

class VaultImport : public VaultTest {
protected:
    // A second vault on the same file, as after a restart.
    std::unique_ptr<Vault> reopened() const {
        auto vault = std::make_unique<Vault>(database_path_);
        vault->adopt(open_vault_with_key(database_path_, test_key()));
        EXPECT_TRUE(vault->is_open());
        return vault;
    }
};

TEST_F(VaultImport, TenThousandKeePassXcEntriesWithHistoryAndAReimport) {
    Vault vault(database_path_);
    open_fresh(vault);
    const ImportPreview preview = parsed(keepassxc_export(kEntries));
    ASSERT_EQ(preview.file.items.size(), kEntries);
    const tamrel_import::Plan previewed = vault.plan_import(preview.file, false);
    EXPECT_EQ(previewed.count_added(), kEntries);

    tamrel_import::Plan written;
    ASSERT_EQ(vault.import(preview.file, false, "Laptop", written), VaultEditResult::done);
    EXPECT_EQ(written.count_added(), kEntries);

    const std::unique_ptr<Vault> after = reopened();
    EXPECT_EQ(after->entry_names().size(), kEntries);
    const std::map<std::string, std::size_t> counts = action_counts(*after);
    EXPECT_EQ(counts.at("ADD"), kEntries);
    EXPECT_EQ(counts.at("UPDATE"), 2 * kEntries);  // the two earlier versions, then the current one
    EXPECT_EQ(counts.count("REMOVE"), 0U);

    // The same file again: everything is there already, and the database file is not written.
    const std::string file_before = read_bytes(database_path_);
    tamrel_import::Plan again;
    ASSERT_EQ(after->import(preview.file, false, "Laptop", again), VaultEditResult::done);
    EXPECT_EQ(again.count_added(), 0U);
    EXPECT_EQ(added_items_summary(again.count_added(), again.count_passkeys_added(), true),
              "Nothing was added: every item is in your database already.");
    EXPECT_EQ(import_report(preview.file, again)[1], "Nothing is added.");
    EXPECT_EQ(read_bytes(database_path_), file_before);
}

TEST_F(VaultImport, TakenNamesAreRenamedOrSkipped) {
    Vault vault(database_path_);
    open_fresh(vault);
    ASSERT_EQ(vault.add_entry(fields("Forum", "someone else")), VaultEditResult::done);
    const ImportPreview preview = parsed(fixture("keepassxc_export.xml"));

    const tamrel_import::Plan skipping = vault.plan_import(preview.file, true);
    EXPECT_EQ(skipping.entries[0].state, tamrel_import::not_imported_taken);
    tamrel_import::Plan written;
    ASSERT_EQ(vault.import(preview.file, true, "", written), VaultEditResult::done);
    EXPECT_EQ(written.count_added(), skipping.count_added());
    EXPECT_EQ(vault.find_entry("Forum")->properties.at("username"), "someone else");
    EXPECT_EQ(vault.find_entry("Forum (reader)"), nullptr);

    // Without the option the item comes in under its name qualified by its username; the rest
    // is found in the database already.
    ASSERT_EQ(vault.import(preview.file, false, "", written), VaultEditResult::done);
    EXPECT_EQ(written.count_added(), 1U);
    ASSERT_NE(vault.find_entry("Forum (reader)"), nullptr);
    EXPECT_EQ(written.entries[0].state, tamrel_import::added_renamed);
}

// The database changed after the preview: the import plans again against the file as it is
// then, and the name that was taken meanwhile gives another name instead of a failure.
TEST_F(VaultImport, PlansAgainstTheDatabaseAsItIsWhenWriting) {
    Vault vault(database_path_);
    open_fresh(vault);
    const ImportPreview preview = parsed(fixture("keepassxc_export.xml"));
    const tamrel_import::Plan previewed = vault.plan_import(preview.file, false);
    ASSERT_EQ(previewed.entries[0].name, "Forum");
    {
        const std::unique_ptr<Vault> other = reopened();
        ASSERT_EQ(other->add_entry(fields("Forum", "another device")), VaultEditResult::done);
    }
    tamrel_import::Plan written;
    ASSERT_EQ(vault.import(preview.file, false, "", written), VaultEditResult::done);
    EXPECT_EQ(written.entries[0].name, "Forum (reader)");
    EXPECT_EQ(vault.find_entry("Forum")->properties.at("username"), "another device");
    EXPECT_EQ(written.count_added(), previewed.count_added());
}

TEST_F(VaultImport, ABitwardenPasskeyIsStoredReadably) {
    Vault vault(database_path_);
    open_fresh(vault);
    const ImportPreview preview = parsed(fixture("bitwarden_export.json"));
    ASSERT_FALSE(preview.file.passkeys.empty());
    tamrel_import::Plan written;
    ASSERT_EQ(vault.import(preview.file, false, "Laptop", written), VaultEditResult::done);
    ASSERT_EQ(written.count_passkeys_added(), preview.file.passkeys.size());

    const std::unique_ptr<Vault> after = reopened();
    const std::vector<tamrel_passkey::Passkey> listed = after->passkeys();
    ASSERT_EQ(listed.size(), preview.file.passkeys.size());
    const tamrel_import::Passkey& exported = preview.file.passkeys[0];
    EXPECT_EQ(listed[0].rp, exported.rp_id);
    EXPECT_EQ(listed[0].user_name, exported.user_name);
    EXPECT_EQ(listed[0].by, "Laptop, imported from Bitwarden");
    EXPECT_EQ(imported_passkey_label(exported), exported.rp_id + " (" + exported.user_name + ")");
    const tamrel_data::DataEntry* entry = nullptr;
    for (const tamrel_data::LogLine& line : after->log()) {
        if (tamrel_passkey::is_passkey_entry_name(line.entry_name())) entry = &line.entry();
    }
    ASSERT_NE(entry, nullptr);
    const std::optional<tamrel_passkey::Passkey> full = tamrel_passkey::read_passkey_with_secrets(*entry);
    ASSERT_TRUE(full.has_value());
    EXPECT_TRUE(full->key.equals(exported.private_key));

    // Imported again: the passkey is there already.
    tamrel_import::Plan again;
    ASSERT_EQ(after->import(preview.file, false, "Laptop", again), VaultEditResult::done);
    EXPECT_EQ(again.count_passkeys_added(), 0U);
    EXPECT_EQ(again.passkeys[0].state, tamrel_import::passkey_in_database);
}

// A save that fails leaves the database file and memory as they were: nothing is half-imported.
TEST_F(VaultImport, AFailedWriteLeavesTheDatabaseAsItWas) {
    Vault vault(database_path_);
    open_fresh(vault);
    ASSERT_EQ(vault.add_entry(fields("Kept")), VaultEditResult::done);
    const ImportPreview preview = parsed(fixture("keepassxc_export.xml"));
    const std::string file_before = read_bytes(database_path_);
    const std::size_t lines_before = vault.log().size();
    tamrel_import::Plan written;
    {
        PermissionsBindThisThread bound;
        std::filesystem::permissions(folder_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        EXPECT_EQ(vault.import(preview.file, false, "", written), VaultEditResult::save_failed);
        std::filesystem::permissions(folder_, std::filesystem::perms::owner_all);
    }
    EXPECT_EQ(read_bytes(database_path_), file_before);
    EXPECT_EQ(vault.log().size(), lines_before);
    EXPECT_EQ(vault.entry_names(), std::vector<std::string>{"Kept"});

    Vault locked(database_path_);
    EXPECT_EQ(locked.import(preview.file, false, "", written), VaultEditResult::locked_or_unreadable);
}

TEST_F(VaultImport, ParseImportWipesTheBytesAndWordsRefusals) {
    std::string bytes = "   ";
    const ImportPreview preview = Vault::parse_import(bytes);
    EXPECT_TRUE(bytes.empty());
    EXPECT_NE(preview.status, 0);
    EXPECT_EQ(preview.message, tamrel_import::message(preview.status, preview.detail));
    EXPECT_FALSE(preview.message.empty());
}

}  // namespace
}  // namespace tamrelsafe::testing
