// Every save of the vault writes exactly the whole text that the database writer makes of the
// vault's database, whether the edit wrote only its own lines and entries into the text of the
// save before it or the whole text was written anew (after a merge, a re-dating, a key
// replacement or another writer's change).

#include <functional>
#include <optional>

#include "passkey/autofill_use.hpp"
#include "time_value.hpp"
#include "vault/packages.hpp"
#include "vault/wrong_times.hpp"
#include "vault_test_support.hpp"

namespace tamrelsafe::testing {
namespace {

class SavedTextTest : public VaultTest {
protected:
    // The file's text is the whole writer's text of the vault's log with the entries it leaves,
    // under the file's name and edit time; an edit of this vault dates the text at or after
    // `edited_from`.
    void expect_whole_text(const Vault& vault, const tamrel_enc::Key& key, const std::string& step,
                           std::optional<TimePoint> edited_from) const {
        std::string text = tamrel_storage::open_database(database_path_, key);
        tamrel_data::Database read = tamrel_data::Database::from_json_text(text);
        tamrel_data::Database whole;
        whole.name = read.name;
        whole.log = vault.log();
        whole.replay();
        whole.edited = read.edited;
        std::string written = whole.to_json_text();
        EXPECT_EQ(text, written) << step;
        if (edited_from) {
            EXPECT_GE(read.edited, *edited_from / 1000 * 1000) << step;
        }
        ScopedWipe wipe_all(text, written, read, whole);
    }
};

TEST_F(SavedTextTest, EverySaveWritesTheWholeWritersText) {
    tamrel_data::Database start;
    start.name = "Safe \"one\"";
    start.add_entry(tamrel_data::DataEntry{"old", {{kPasswordProperty, "dated 1970"}}, 0});
    start.log[0].time = 1000;  // before 2021: re-dated below
    for (const char* name : {"Mail", "Shop", "quote \" and \\ backslash", "~last"}) {
        start.add_entry(tamrel_data::DataEntry{name, {{kPasswordProperty, "pw"}}, 0});
    }
    write_database(start);
    tamrel_data::wipe(start);
    const std::string path_b = (folder_ / "b.db").string();
    std::filesystem::copy_file(database_path_, path_b);

    Vault vault(database_path_);
    vault.adopt(open_vault_with_key(database_path_, test_key()));
    ASSERT_TRUE(vault.is_open());
    const tamrel_enc::Key* key = &test_key();
    const tamrel_autofill::Use use{"Mail", "mail.example", "", {}, "2026-12-13T10:00:00.000000Z", "Phone"};
    const auto update = [&vault](const std::string& name, const std::function<void(EntryFields&)>& change) {
        const EntryFields started = EntryFields::from_entry(*vault.find_entry(name));
        EntryFields edited = started;
        change(edited);
        return vault.update_entry(edited, started, nullptr);
    };

    // Each step, and whether it ends with an edit of this vault (which dates the database).
    const struct {
        const char* what;
        std::function<bool()> step;
        bool edit = true;
    } steps[] = {
        {"an entry added first", [&] { return vault.add_entry(fields("!first")) == VaultEditResult::done; }},
        {"an entry added between", [&] { return vault.add_entry(fields("Nas")) == VaultEditResult::done; }},
        {"a note that needs escapes",
         [&] {
             return update("Mail", [](EntryFields& fields) {
                        fields.notes.assign("line\n\"quoted\" \\ tab\t \x01 \xC3\xA9 \xE2\x80\xA8 end");
                    }) == VaultEditResult::done;
         }},
        {"an escaped name updated",
         [&] {
             return update("quote \" and \\ backslash", [](EntryFields& fields) { fields.username.assign("new"); }) ==
                    VaultEditResult::done;
         }},
        {"the last entry updated twice",
         [&] {
             return update("~last", [](EntryFields& fields) { fields.password.assign("1"); }) ==
                        VaultEditResult::done &&
                    update("~last", [](EntryFields& fields) { fields.password.assign("2"); }) == VaultEditResult::done;
         }},
        {"a record added and another replaced",
         [&] {
             return vault.store_entries({tamrel_autofill::to_entry(use)}, {tamrel_data::DataEntry{"Shop", {}, 0}}) ==
                    VaultEditResult::done;
         }},
        {"a record removed", [&] { return vault.forget_autofill_use(use) == VaultEditResult::done; }},
        {"a line re-dated",
         [&] {
             const RejectedChanges changes = vault.rejected_changes();
             return changes.changes.size() == 1 &&
                    vault.date_rejected_changes(false, DatingMode::entered_time, changes.changes[0].id, 0,
                                                "2022-05-01T10:00:00Z")
                            .code == DatingCode::all_dated;
         },
         false},
        {"an edit after the re-dating", [&] { return vault.add_entry(fields("Bank")) == VaultEditResult::done; }},
        {"a package merged",
         [&] {
             Vault other(path_b);
             other.adopt(open_vault_with_key(path_b, test_key()));
             return other.add_entry(fields("from b")) == VaultEditResult::done &&
                    vault.merge_package(package_of(path_b), nullptr, Replacement::optional, kOnlineCopyOrigin, false)
                            .code == MergeCode::done;
         },
         false},
        {"an edit after the merge",
         [&] {
             return update("from b", [](EntryFields& fields) { fields.password.assign("changed"); }) ==
                    VaultEditResult::done;
         }},
        {"another writer's change, then an edit",
         [&] {
             Vault other(database_path_);
             other.adopt(open_vault_with_key(database_path_, *key));
             return other.add_entry(fields("by the other")) == VaultEditResult::done &&
                    vault.add_entry(fields("after the other")) == VaultEditResult::done;
         }},
        {"an edit after that", [&] { return vault.add_entry(fields("Zoo")) == VaultEditResult::done; }},
        {"the key replaced",
         [&] {
             key = &new_key();
             return vault.install_new_key(new_key(), KeyReplacement{}) == KeyResult::installed;
         },
         false},
        {"an edit after the replacement",
         [&] {
             return update("Bank", [](EntryFields& fields) { fields.password.assign("new key"); }) ==
                    VaultEditResult::done;
         }},
        {"an edit after unlocking again",
         [&] {
             EXPECT_TRUE(vault.lock().locked);
             vault.adopt(open_vault_with_key(database_path_, *key));
             return vault.is_open() && vault.add_entry(fields("after the unlock")) == VaultEditResult::done;
         }},
    };
    for (const auto& test : steps) {
        const TimePoint started = time_point_now();
        ASSERT_TRUE(test.step()) << test.what;
        expect_whole_text(vault, *key, test.what, test.edit ? std::optional(started) : std::nullopt);
    }
}

// The vault keeps the text it opened as the text of its last save only where the database writes
// exactly that text: a file of the same database in another spacing or member order is written
// whole by the first edit.
TEST_F(SavedTextTest, FirstEditAfterOpeningAnotherFormWritesTheWholeText) {
    tamrel_data::Database start;
    start.name = "Safe";
    for (const char* name : {"Mail", "Shop"}) {
        start.add_entry(tamrel_data::DataEntry{name, {{kPasswordProperty, "pw"}}, 0});
    }
    const std::string writers = start.to_json_text();
    tamrel_data::wipe(start);
    std::string spaced = writers;
    spaced.insert(1, " ");
    std::string reordered = writers;
    const std::size_t name_at = reordered.rfind(", \"name\": ");
    reordered = "{" + reordered.substr(name_at + 2, reordered.size() - name_at - 3) + ", " +
                reordered.substr(1, name_at - 1) + "}";
    for (const std::string& text : {writers, spaced, reordered}) {
        tamrel_storage::encrypt_and_write_database(tamrel_storage::WriteTarget(database_path_), text, test_key());
        Vault vault(database_path_);
        vault.adopt(open_vault_with_key(database_path_, test_key()));
        ASSERT_TRUE(vault.is_open()) << text;
        ASSERT_EQ(vault.entry_names(), (std::vector<std::string>{"Mail", "Shop"})) << text;
        const TimePoint started = time_point_now();
        ASSERT_EQ(vault.add_entry(fields("Bank")), VaultEditResult::done) << text;
        expect_whole_text(vault, test_key(), text, started);
    }
}

// A file whose log has no lines yet: the first edit writes the first line without a separator
// around the empty log of the text it opened, the next ones after it.
TEST_F(SavedTextTest, EditsAfterOpeningAnEmptyLog) {
    tamrel_data::Database start;
    start.name = "Safe";
    write_database(start);
    Vault vault(database_path_);
    vault.adopt(open_vault_with_key(database_path_, test_key()));
    ASSERT_TRUE(vault.is_open());
    ASSERT_TRUE(vault.log().empty());
    for (const char* name : {"Mail", "Bank", "Shop"}) {
        const TimePoint started = time_point_now();
        ASSERT_EQ(vault.add_entry(fields(name)), VaultEditResult::done) << name;
        expect_whole_text(vault, test_key(), name, started);
    }
}

}  // namespace
}  // namespace tamrelsafe::testing
