// Locking wipes what the vault kept of the file it opened: the lines' kept texts go with the
// last copy that shares them, and no block released while the vault locks still holds a secret.
// This program replaces the global operator new and delete, so that each block can be looked at
// as it is released.

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "vault_test_support.hpp"

namespace {

// Found in no block that the vault releases while it locks.
constexpr std::string_view kSecret = "Ql8-kept-line-secret-Xv2";
// Found in no block that an edit releases, saved or taken back.
constexpr std::string_view kReplacedSecret = "Wd4-replaced-secret-Jm7";
constexpr std::string_view kRefusedSecret = "Tz6-refused-secret-Hc3";
// The start of entry names short enough to be held inside their strings.
constexpr std::string_view kShortNameSecret = "Zq9-nm-";

std::atomic<bool> watching{false};
std::atomic<int> released{0};
std::atomic<int> released_with_secret{0};

void look_at(void* block) noexcept {
    if (block == nullptr || !watching.load()) {
        return;
    }
    released.fetch_add(1);
    const std::size_t size = malloc_usable_size(block);
    for (const std::string_view secret : {kSecret, kReplacedSecret, kRefusedSecret, kShortNameSecret}) {
        if (memmem(block, size, secret.data(), secret.size()) != nullptr) {
            released_with_secret.fetch_add(1);
        }
    }
}

}  // namespace

// Not inlined, so that the compiler does not take the malloc() and free() inside them for a
// mismatch with new and delete.
[[gnu::noinline]] void* operator new(std::size_t size) {
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}

// Standard algorithms take their temporary buffers from this form, and give them back to the
// plain delete below.
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}

[[gnu::noinline]] void operator delete(void* block) noexcept {
    look_at(block);
    std::free(block);
}

[[gnu::noinline]] void operator delete(void* block, std::size_t) noexcept {
    look_at(block);
    std::free(block);
}

namespace tamrelsafe::testing {
namespace {

class LockWipeTest : public VaultTest {
protected:
    // The database file of three entries whose passwords are the secret.
    void write_secret_entries() {
        tamrel_data::Database database;
        for (const char* name : {"Bank", "Mail", "Shop"}) {
            database.add_entry(tamrel_data::DataEntry{name, {{"password", std::string(kSecret)}}, 0});
        }
        write_database(database);
        tamrel_data::wipe(database);
    }
};

// The blocks released while the work runs: how many, and how many held the secret.
template <typename Work>
std::pair<int, int> released_during(Work work) {
    released = 0;
    released_with_secret = 0;
    watching = true;
    work();
    watching = false;
    return {released.load(), released_with_secret.load()};
}

TEST_F(LockWipeTest, LockingReleasesNoKeptLineTextUnwiped) {
    // The watch itself: a released string with the secret is seen.
    const auto [control_released, control_found] = released_during([] {
        auto* text = new std::string(std::string(kSecret) + " and some more text");
        delete text;
    });
    ASSERT_GE(control_released, 1);
    ASSERT_GE(control_found, 1);

    write_secret_entries();
    Vault vault(database_path_);
    vault.adopt(open_vault_with_key(database_path_, test_key()));
    ASSERT_TRUE(vault.is_open());
    ASSERT_EQ(vault.log().size(), 3u);
    std::weak_ptr<const tamrel_data::KeptLineText> kept = vault.log().front().kept_text;
    ASSERT_FALSE(kept.expired()) << "the lines read from the file keep their texts";
    ASSERT_NE(kept.lock()->text.find(kSecret), std::string::npos);
    // An edit copies the database and installs the copy: the texts stay shared, not copied.
    const EntryFields started = EntryFields::from_entry(*vault.find_entry("Mail"));
    EntryFields edited = started;
    edited.username.assign("me");
    ASSERT_EQ(vault.update_entry(edited, started, nullptr), VaultEditResult::done);
    EXPECT_EQ(vault.log().front().kept_text, kept.lock());
    // The edit's own line keeps the text it was saved with, secret included, until the lock.
    std::weak_ptr<const tamrel_data::KeptLineText> made = vault.log().back().kept_text;
    ASSERT_FALSE(made.expired());
    ASSERT_NE(made.lock()->text.find(kSecret), std::string::npos);

    const auto [lock_released, lock_found] = released_during([&vault] { EXPECT_TRUE(vault.lock().locked); });
    EXPECT_TRUE(kept.expired());
    EXPECT_TRUE(made.expired());
    EXPECT_GT(lock_released, 0);
    EXPECT_EQ(lock_found, 0) << "blocks released with the secret still in them";
}

// The lines read from the file view its text, which the vault also keeps as the text of its last
// save: a line copied out keeps its bytes, unchanged, through the saves that write around them
// and through the lock, and the text is wiped when that line lets it go last.
TEST_F(LockWipeTest, ALineCopiedOutKeepsTheFilesTextUntilItGoes) {
    write_secret_entries();
    Vault vault(database_path_);
    vault.adopt(open_vault_with_key(database_path_, test_key()));
    ASSERT_TRUE(vault.is_open());
    std::optional<tamrel_data::LogLine> copy = vault.log().front();
    ASSERT_NE(copy->kept_text, nullptr);
    const std::string line_text(copy->kept_text->text);
    ASSERT_NE(line_text.find(kSecret), std::string::npos);
    const std::weak_ptr<const tamrel_data::KeptLineText> kept = copy->kept_text;
    for (const char* username : {"first", "second"}) {
        const EntryFields started = EntryFields::from_entry(*vault.find_entry("Mail"));
        EntryFields edited = started;
        edited.username.assign(username);
        ASSERT_EQ(vault.update_entry(edited, started, nullptr), VaultEditResult::done);
        EXPECT_EQ(vault.log().front().kept_text, copy->kept_text) << username;
        EXPECT_EQ(copy->kept_text->text, line_text) << username;
    }

    EXPECT_EQ(released_during([&vault] { EXPECT_TRUE(vault.lock().locked); }).second, 0);
    ASSERT_FALSE(kept.expired());
    EXPECT_EQ(copy->kept_text->text, line_text);
    const auto [released_last, found_last] = released_during([&copy] { copy.reset(); });
    EXPECT_TRUE(kept.expired());
    EXPECT_GT(released_last, 0);
    EXPECT_EQ(found_last, 0) << "the text was released with the secret still in it";
}

// The file's text is opened where the file was read and either kept as the text of the vault's
// last save or wiped: no block released while a vault opens, edits after re-reading a file
// another writer changed, and locks still holds a secret, whatever the form of the file's text.
TEST_F(LockWipeTest, OpeningAndRereadingReleaseNoTextUnwiped) {
    tamrel_data::Database database;
    for (const char* name : {"Bank", "Mail"}) {
        database.add_entry(tamrel_data::DataEntry{name, {{"password", std::string(kSecret)}}, 0});
    }
    std::string writers = database.to_json_text();
    std::string spaced = writers;
    spaced.insert(1, " ");
    tamrel_data::wipe(database);
    const EntryFields by_other = fields("by the other", "me", std::string(kSecret));
    for (const std::string* text : {&writers, &spaced}) {
        tamrel_storage::encrypt_and_write_database(tamrel_storage::WriteTarget(database_path_), *text, test_key());
        const auto [open_released, open_found] = released_during([this, &by_other] {
            Vault vault(database_path_);
            vault.adopt(open_vault_with_key(database_path_, test_key()));
            ASSERT_TRUE(vault.is_open());
            Vault other(database_path_);
            other.adopt(open_vault_with_key(database_path_, test_key()));
            ASSERT_EQ(other.add_entry(by_other), VaultEditResult::done);
            ASSERT_EQ(vault.add_entry(fields("Shop")), VaultEditResult::done);  // re-reads the file
            ASSERT_EQ(vault.entry_names().size(), 4u);
        });
        EXPECT_GT(open_released, 0);
        EXPECT_EQ(open_found, 0) << "blocks released with the secret still in them";
    }
    ScopedWipe wipe_texts(writers, spaced);
}

// Entry names short enough to be held inside their strings are wiped wherever the vault lets
// them go, also where a list of them grows.
TEST_F(LockWipeTest, ShortEntryNamesAreReleasedWiped) {
    tamrel_data::Database database;
    for (int index = 0; index < 100; ++index) {
        const std::string name = std::string(kShortNameSecret) + std::to_string(1000 + index);
        ASSERT_LE(name.size(), 15u);
        database.add_entry(tamrel_data::DataEntry{name, {}, 0});
    }
    write_database(database);
    tamrel_data::wipe(database);
    const auto [released_blocks, found] = released_during([this] {
        Vault vault(database_path_);
        vault.adopt(open_vault_with_key(database_path_, test_key()));
        ASSERT_EQ(vault.entry_names().size(), 100u);
        ASSERT_EQ(vault.add_entry(fields(std::string(kShortNameSecret) + "new")), VaultEditResult::done);
    });
    EXPECT_GT(released_blocks, 0);
    EXPECT_EQ(found, 0) << "blocks released with a name still in them";
}

// What the vault read of the autofill uses (the records' texts and the uses, which name their
// entry) goes with the lock, wiped.
TEST_F(LockWipeTest, LockingWipesTheAutofillUsesRead) {
    const std::string entry(kSecret);
    tamrel_data::Database database;
    database.add_entry(tamrel_data::DataEntry{entry, {}, 0});
    for (const char* site : {"a.example", "b.example"}) {
        database.add_entry(tamrel_autofill::to_entry(
            tamrel_autofill::Use{entry, site, "", {}, "2026-12-13T10:00:00.000000Z", "Phone"}));
    }
    write_database(database);
    tamrel_data::wipe(database);

    const auto released_by_lock = [this, &entry](bool read_uses) {
        Vault vault(database_path_);
        vault.adopt(open_vault_with_key(database_path_, test_key()));
        EXPECT_TRUE(vault.is_open());
        if (read_uses) {
            for (int call = 0; call < 2; ++call) {
                const auto uses = vault.autofill_uses();
                EXPECT_EQ(uses.contains(entry) ? uses.at(entry).size() : 0u, 2u);
            }
        }
        return released_during([&vault] { EXPECT_TRUE(vault.lock().locked); });
    };
    const auto [plain_released, plain_found] = released_by_lock(false);
    const auto [read_released, read_found] = released_by_lock(true);
    EXPECT_EQ(plain_found, 0);
    EXPECT_EQ(read_found, 0) << "blocks released with the secret still in them";
    // Each record was kept with its text and its use: they are released by the lock.
    EXPECT_GE(read_released, plain_released + 4);
}

// An edit changes the open database in place: the value it replaces, and on a failed save the
// value it brought, are wiped before their blocks are released.
TEST_F(LockWipeTest, EditsReleaseNoReplacedOrRefusedValueUnwiped) {
    write_database(tamrel_data::Database());
    Vault vault(database_path_);
    vault.adopt(open_vault_with_key(database_path_, test_key()));
    ASSERT_TRUE(vault.is_open());
    EntryFields fields;
    fields.name.assign("Bank");
    fields.password.assign(kReplacedSecret);
    ASSERT_EQ(vault.add_entry(fields), VaultEditResult::done);
    const EntryFields started = EntryFields::from_entry(*vault.find_entry("Bank"));
    EntryFields edited = started;
    edited.password.assign("plain");
    const auto [saved_released, saved_found] =
        released_during([&] { EXPECT_EQ(vault.update_entry(edited, started, nullptr), VaultEditResult::done); });
    EXPECT_GT(saved_released, 0);
    EXPECT_EQ(saved_found, 0) << "the replaced value released unwiped";

    const EntryFields now = EntryFields::from_entry(*vault.find_entry("Bank"));
    EntryFields refused = now;
    refused.password.assign(kRefusedSecret);
    const PermissionsBindThisThread permissions_bind;
    std::filesystem::permissions(folder_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    const auto [failed_released, failed_found] = released_during([&] {
        EXPECT_EQ(vault.update_entry(refused, now, nullptr), VaultEditResult::save_failed);
        fields.name.assign("Shop");
        fields.password.assign(kRefusedSecret);
        EXPECT_EQ(vault.add_entry(fields), VaultEditResult::save_failed);
    });
    std::filesystem::permissions(folder_, std::filesystem::perms::owner_all);
    EXPECT_GT(failed_released, 0);
    EXPECT_EQ(failed_found, 0) << "a value of a failed edit released unwiped";
    EXPECT_EQ(vault.entry_names(), std::vector<std::string>{"Bank"});
    EXPECT_EQ(vault.find_entry("Bank")->properties.at(kPasswordProperty), "plain");
}

// A package merge recognises the lines memory holds by their texts and reads the rest: what it
// held of the package (copies of lines, entries read or parsed, the text) goes wiped, whether
// it read the package the short way or fell back to the general reader.
TEST_F(LockWipeTest, APackageMergeReleasesNoSecretUnwiped) {
    // Made without a temporary copy of the secret, so that no block released unwiped before the
    // watch hands its bytes on to a block that the merge releases.
    tamrel_data::Database database;
    tamrel_data::DataEntry entry;
    entry.properties["password"].assign(kSecret);
    for (const char* name : {"Bank", "Mail"}) {
        entry.name = name;
        database.add_entry(entry);
    }
    write_database(database);
    std::filesystem::copy_file(database_path_, folder_ / "local.db");
    entry.name = "New";
    database.add_entry(entry);
    const std::string other_path = (folder_ / "other.db").string();
    database.save(tamrel_storage::WriteTarget(other_path), test_key());
    tamrel_data::wipe(database);
    tamrel_data::wipe(entry);
    std::string text = tamrel_storage::open_database(other_path, test_key());
    const auto package_with = [&text](const std::string& from, const std::string& to) {
        std::string changed;
        changed.reserve(text.size() + to.size());  // replaced where it lies: no unwiped copy is left
        changed = text;
        changed.replace(changed.find(from), from.size(), to);
        std::string package;
        tamrel_storage::seal_container(tamrel_storage::kPackageMagic, changed, test_key(), package);
        wipe(changed);
        return package;
    };
    const struct {
        const char* name;
        std::string package;
    } cases[] = {
        {"an entry parsed", package_with(R"({"edited": ")", R"({ "edited": ")")},
        {"the general reader", package_with(R"("entry_name": "Mail")", R"("entry_name": "M\u0061il")")},
    };
    wipe(text);
    for (const auto& c : cases) {
        std::filesystem::copy_file(folder_ / "local.db", database_path_,
                                   std::filesystem::copy_options::overwrite_existing);
        Vault vault(database_path_);
        vault.adopt(open_vault_with_key(database_path_, test_key()));
        ASSERT_TRUE(vault.is_open());
        const auto [released_count, found] = released_during([&] {
            EXPECT_EQ(vault.merge_package(c.package, nullptr, Replacement::optional, kOnlineCopyOrigin, false),
                      (MergeResult{MergeCode::done, false}));
        });
        ASSERT_NE(vault.find_entry("New"), nullptr);
        EXPECT_GT(released_count, 0) << c.name;
        EXPECT_EQ(found, 0) << c.name << ": blocks released with the secret still in them";
    }
}

}  // namespace
}  // namespace tamrelsafe::testing
