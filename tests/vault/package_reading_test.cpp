// A package merge that recognises the lines memory holds by their texts, and saves by writing
// its new lines into the text of the last save, ends exactly as the general way ends: the
// general reader's package, the core merge of the database file with it, and the whole text
// of the result. Each case also says whether the package is read the short way at all.

#include <functional>

#include "container.hpp"
#include "errors.hpp"
#include "merge.hpp"
#include "time_value.hpp"
#include "vault/display_texts.hpp"
#include "vault/package_reading.hpp"
#include "vault/packages.hpp"
#include "vault_test_support.hpp"

namespace tamrelsafe::testing {
namespace {

// Opens a sealed package under the package magic and the test key. A package that will not open
// fails the current test instead of throwing, and the text is returned either way.
std::string plaintext_of_package(const std::string& package) {
    std::string text;
    EXPECT_TRUE(tamrel_storage::open_container(tamrel_storage::kPackageMagic, package, test_key(), text));
    return text;
}

// Seals a text into a package with the same magic and key, the reverse of plaintext_of_package;
// edited_text uses the pair to change a package's text by hand.
std::string package_of_text(const std::string& text) {
    std::string package;
    tamrel_storage::seal_container(tamrel_storage::kPackageMagic, text, test_key(), package);
    return package;
}

// The text with the first `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    // A miss fails the test and prints the text sought, so a case whose edit changed nothing
    // cannot pass while it tests the unchanged text.
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// A change made on another device: the named entry added.
auto add(const char* name) {
    // The change captures the pointer, not a copy of the name, so the name must outlive it; the
    // literals passed here do. Each added entry holds the password "new" and edit time 0.
    return [name](tamrel_data::Database& database) {
        database.add_entry(tamrel_data::DataEntry{name, {{kPasswordProperty, "new"}}, 0});
    };
}

// The same lines; with micro_edit_times, the entries' edit times as far as a text holds them.
void expect_same_lines(const std::vector<tamrel_data::LogLine>& read, const std::vector<tamrel_data::LogLine>& general,
                       const std::string& what, bool micro_edit_times = true) {
    // With micro_edit_times, both points are turned into the time a text writes before they are
    // compared, so an entry read from text matches one built in memory whenever both write the
    // same time; otherwise the points must be equal.
    const auto same_edit_time = [micro_edit_times](TimePoint one, TimePoint other) {
        return micro_edit_times ? time_from_time_point(one) == time_from_time_point(other) : one == other;
    };
    // ASSERT returns from this function on a size mismatch, so the loop never indexes past either
    // vector.
    ASSERT_EQ(read.size(), general.size()) << what;
    for (std::size_t at = 0; at < read.size(); ++at) {
        const tamrel_data::LogLine& one = read[at];
        const tamrel_data::LogLine& other = general[at];
        // Every field of a line must match, raw time texts and the unreadable flag included, so a
        // reader that parses or keeps a line's time differently from the general reader is caught
        // at that line.
        EXPECT_TRUE(one.id == other.id && one.parent_id == other.parent_id && one.time == other.time &&
                    one.time_unreadable == other.time_unreadable && one.raw_time == other.raw_time &&
                    one.raw_t == other.raw_t && one.created() == other.created() && one.same_change(other) &&
                    same_edit_time(one.entry().edited, other.entry().edited))
            << what << ", line " << at;
    }
}

// The fixture's file holds four entries written at setup; its helpers make packages from that
// file, from copies changed as databases, or from its text changed by hand.
class PackageReadingTest : public VaultTest {
protected:
    void SetUp() override {
        tamrel_data::Database database;
        database.name = "Safe";
        // The last name holds a quote and a backslash, and every note holds a line break, so each
        // text carries escapes the short reader must match.
        for (const char* name : {"Bank", "Mail", "Shop", "quote \" and \\"}) {
            database.add_entry(tamrel_data::DataEntry{name, {{kPasswordProperty, "pw"}, {kNotesProperty, "a\nb"}}, 0});
        }
        write_database(database);
        tamrel_data::wipe(database);
    }

    // The database file as the general reader reads it.
    tamrel_data::Database file_database(const std::string& path) const {
        std::string text = tamrel_storage::open_database(path, test_key());
        ScopedWipe wipe_text(text);
        // The plain text is wiped when this returns, after load_database has built the database
        // from it; load_database can throw EncryptedDBError, which the first test catches.
        return load_database(text);
    }

    // A copy of the database file changed as a database of its own, as a package.
    std::string other_copy(const std::function<void(tamrel_data::Database&)>& change) const {
        return other_copy_of(database_path_, change);
    }
    std::string other_copy_of(const std::string& from,
                              const std::function<void(tamrel_data::Database&)>& change) const {
        tamrel_data::Database other = file_database(from);
        change(other);
        // Every copy is saved to the same other.db, so a later call overwrites it and only the
        // returned package keeps the change.
        const std::string path = (folder_ / "other.db").string();
        other.save(tamrel_storage::WriteTarget(path), test_key());
        tamrel_data::wipe(other);
        return package_of(path);
    }

    // The database in the vault's memory: its lines and each entry as memory holds it (the file,
    // which is its last save, names them).
    tamrel_data::Database memory_of(const Vault& vault) const {
        // Starts from the file for the name, edit time and entry names, then takes the log and
        // each named entry from the vault; an entry the vault holds that the file does not name is
        // not taken.
        tamrel_data::Database memory = file_database(database_path_);
        memory.log = vault.log();
        for (auto& [name, entry] : memory.entries) {
            const tamrel_data::DataEntry* held = vault.find_entry(name);
            EXPECT_NE(held, nullptr) << name;
            if (held != nullptr) entry = *held;
        }
        return memory;
    }

    // Lines are compared with their edit times as exact points. Names must come in the expected
    // entries' order, so any extra entry in the vault fails as well.
    static void expect_memory(const Vault& vault, const tamrel_data::Database& expected, const std::string& what) {
        expect_same_lines(vault.log(), expected.log, what, false);
        std::vector<std::string> names;
        for (const auto& [name, entry] : expected.entries) {
            names.push_back(name);
            const tamrel_data::DataEntry* held = vault.find_entry(name);
            ASSERT_NE(held, nullptr) << what << ", " << name;
            EXPECT_TRUE(held->name == entry.name && held->properties == entry.properties &&
                        held->edited == entry.edited)
                << what << ", " << name;
        }
        EXPECT_EQ(vault.entry_names(), names) << what;
    }

    // A package of the database file's text changed as text.
    std::string edited_text(const std::function<std::string(std::string)>& change) const {
        // The change gets the decrypted text of a package of the current file and returns the text
        // to seal, which lets cases hand the readers spacing, escapes or members written by hand.
        return package_of_text(change(plaintext_of_package(package_of(database_path_))));
    }
};

TEST_F(PackageReadingTest, TheShortWayEndsAsTheGeneralWay) {
    const auto update_and_remove = [](tamrel_data::Database& database) {
        database.update_entry(tamrel_data::DataEntry{"Mail", {{kPasswordProperty, "changed"}}, 0});
        database.remove_entry("Shop");
    };
    const auto edit_here = [](Vault& vault) {
        // Bank's password is changed from the fields the edit started with, then Here is added;
        // the vault saves both to the file.
        const EntryFields started = EntryFields::from_entry(*vault.find_entry("Bank"));
        EntryFields edited = started;
        edited.password.assign("changed here");
        EXPECT_EQ(vault.update_entry(edited, started, nullptr), VaultEditResult::done);
        EXPECT_EQ(vault.add_entry(fields("Here")), VaultEditResult::done);
    };
    const struct {
        const char* name;
        std::function<void(Vault&)> local;  // edits of the open vault before the package is made
        std::function<std::string()> package;
        bool short_way;  // the package is read the short way
        bool new_line = false;  // the general reader adds a line of its own (its id and time are new)
    } cases[] = {
        {"equal to the file", nullptr, [&] { return package_of(database_path_); }, true},
        {"a few new lines", nullptr, [&] { return other_copy(add("New")); }, true},
        {"lines updated and removed there", nullptr, [&] { return other_copy(update_and_remove); }, true},
        {"lines updated and added here, the package holds them", edit_here,
         [&] { return other_copy(add("There")); }, true},
        {"lines updated and added here, the package lacks them", edit_here,
         [&] { return package_of((folder_ / "base.db").string()); }, true},
        {"a line of the file re-dated there", nullptr,
         [&] { return other_copy([](tamrel_data::Database& database) { database.log[1].time = 1700000000000000; }); },
         true},
        {"stored entries that differ from the log here",
         [&](Vault& vault) {
             // Rewrites the password written just before the "Mail" member, which is Bank's in
             // this text, so it reads "stored" while the log still gives "pw". Reopening makes
             // memory hold that stored entry, as the check below confirms.
             std::string text = tamrel_storage::open_database(database_path_, test_key());
             text = replaced(text, R"("password": "pw"}}, "Mail")", R"("password": "stored"}}, "Mail")");
             tamrel_storage::encrypt_and_write_database(tamrel_storage::WriteTarget(database_path_), text, test_key());
             vault.adopt(open_vault_with_key(database_path_, test_key()));
             EXPECT_EQ(vault.find_entry("Bank")->properties.at(kPasswordProperty), "stored");
             wipe(text);
         },
         [&] { return other_copy(add("New")); }, true},
        {"a line dated before the file's lines",
         nullptr,
         [&] {
             return other_copy([](tamrel_data::Database& database) {
                 database.add_entry(tamrel_data::DataEntry{"Early", {}, 0});
                 database.log.back().time = 1700000000000000;  // 2023
             });
         },
         true},
        {"an entry written with other spacing", nullptr,
         [&] { return edited_text([](std::string text) { return replaced(text, R"({"edited": ")", R"({ "edited": ")"); }); },
         true},
        {"a line whose name is escaped otherwise", nullptr,
         [&] {
             return edited_text([](std::string text) {
                 return replaced(text, R"("entry_name": "Mail")", R"("entry_name": "M\u0061il")");
             });
         },
         false},
        {"a stored entry that no line gives", nullptr,
         [&] {
             return edited_text([](std::string text) {
                 // Lost is stored under entries while no line adds it, so the general reader makes
                 // a line of its own for it, which is the case marked new_line.
                 return replaced(text, R"("entries": {)", R"("entries": {"Lost": {"name": "Lost"}, )");
             });
         },
         false, true},
        {"second entries and log", nullptr,
         [&] {
             // Inserted before the text's last character, these give the object a second entries
             // member and a second log member, which the short way must decline.
             return edited_text(
                 [](std::string text) { return text.insert(text.size() - 1, R"(, "entries": {}, "log": [])"); });
         },
         false},
        {"damaged: no JSON", nullptr, [] { return package_of_text("{\"log\": [}"); }, false},
        {"damaged: an action of another spelling", nullptr,
         [&] { return edited_text([](std::string text) { return replaced(text, R"("ADD")", R"("add")"); }); }, false},
        {"damaged: cut short", nullptr,
         [&] {
             // Dropping the last byte cuts the sealed container itself short.
             std::string package = package_of(database_path_);
             package.pop_back();
             return package;
         },
         false},
    };
    // base.db keeps the file as setup wrote it. Each case restarts from it, and one case sends it
    // as a package that lacks the local edits.
    std::filesystem::copy_file(database_path_, folder_ / "base.db");
    for (const auto& c : cases) {
        std::filesystem::copy_file(folder_ / "base.db", database_path_, std::filesystem::copy_options::overwrite_existing);
        Vault vault(database_path_);
        vault.adopt(open_vault_with_key(database_path_, test_key()));
        ASSERT_TRUE(vault.is_open()) << c.name;
        // Local edits run before the package is made, so a package copied from the file already
        // holds the edits the vault saved.
        if (c.local) c.local(vault);
        const std::string package = c.package();
        const std::string file_before = read_bytes(database_path_);

        // The general way: the reader's package merged into the file's database, written whole.
        tamrel_data::Database own = file_database(database_path_);
        std::string text;
        const bool opens = tamrel_storage::open_container(tamrel_storage::kPackageMagic, package, test_key(), text);
        tamrel_data::Database general;
        // readable is false when the container does not open or load_database throws
        // EncryptedDBError; only then must the vault report the package damaged.
        bool readable = opens;
        try {
            if (opens) general = load_database(text);
        } catch (const tamrel_data::EncryptedDBError&) {
            readable = false;
        }
        tamrel_data::Database read;
        // The short reader is tried only when the container opened, and it must accept exactly the
        // cases marked short_way.
        EXPECT_EQ(opens && read_package_log(text, own, read), c.short_way) << c.name;
        if (c.short_way) {
            expect_same_lines(read.log, general.log, c.name);
            EXPECT_EQ(read.name, general.name) << c.name;
        }

        const MergeResult result = vault.merge_package(package, nullptr, Replacement::optional, kOnlineCopyOrigin, false);
        if (!readable) {
            EXPECT_EQ(result, (MergeResult{MergeCode::damaged, false})) << c.name;
            EXPECT_EQ(read_bytes(database_path_), file_before) << c.name;
        } else {
            // The expected end is the core merge of the file's database with the general reader's
            // package.
            tamrel_data::Database merged = tamrel_data::merge(own, general);
            // The general reader's own line has a new id and time, so its lines cannot be compared
            // with merged. Only the line count, the result code and the Lost entry are checked.
            if (c.new_line) {
                EXPECT_EQ(result.code, MergeCode::done) << c.name;
                EXPECT_EQ(vault.log().size(), merged.log.size()) << c.name;
                EXPECT_NE(vault.find_entry("Lost"), nullptr) << c.name;
                tamrel_data::wipe(merged);
                // Wiped here because continue skips the wipe at the loop's end.
                ScopedWipe wipe_all(own, text, general, read);
                continue;
            }
            // The result's flag is whether the merged log differs from the package's, as when the
            // package lacks the local edits.
            EXPECT_EQ(result, (MergeResult{MergeCode::done, logs_differ(merged.log, general.log)})) << c.name;
            // The file is rewritten only when the merge changed its log. The decrypted file must
            // then be exactly the writer's whole text of the merged database, however the vault
            // wrote it.
            if (logs_differ(merged.log, own.log)) {
                EXPECT_EQ(tamrel_storage::open_database(database_path_, test_key()), merged.to_json_text()) << c.name;
            } else {
                EXPECT_EQ(read_bytes(database_path_), file_before) << c.name;
            }
            expect_same_lines(vault.log(), merged.log, c.name);
            tamrel_data::wipe(merged);
        }
        ScopedWipe wipe_all(own, text, general, read);
    }
}

// A merge whose joined log is memory's log with lines appended applies those lines to memory where
// it lies instead of replaying the whole log; every merge, that way or the general one, ends
// exactly as the core merge of memory with the package ends: the same lines, entries (with their
// edit times) and file text, and the same result. A merge refused or not saved leaves memory and
// the file as they were.
TEST_F(PackageReadingTest, MergesEndAsTheCoreMergeOfMemoryWithThePackage) {
    // Each case restarts from base.db and builds its package from it, so no package holds an
    // earlier case's edits.
    const std::string base_path = (folder_ / "base.db").string();
    std::filesystem::copy_file(database_path_, base_path);
    // Within one package Mail is updated, Shop is removed and added again, and Gone is added and
    // removed, so a name's lines are undone and redone before New is added.
    const auto changes = [](tamrel_data::Database& database) {
        database.update_entry(tamrel_data::DataEntry{"Mail", {{kPasswordProperty, "changed"}}, 0});
        database.remove_entry("Shop");
        database.add_entry(tamrel_data::DataEntry{"Gone", {}, 0});
        database.remove_entry("Gone");
        database.add_entry(tamrel_data::DataEntry{"Shop", {{kNotesProperty, "back"}}, 0});
        database.add_entry(tamrel_data::DataEntry{"New", {}, 0});
    };
    const auto add_here = [](const char* name) {
        return [name](Vault& vault) { EXPECT_EQ(vault.add_entry(fields(name)), VaultEditResult::done); };
    };
    const struct {
        const char* name;
        std::function<std::string()> package;
        std::function<void(Vault&)> local;  // edits of the open vault, before or after the package is made
        // With package_first set, the package is made before the local edits, so its new lines are
        // older than the local ones.
        bool package_first = false;
        bool in_place = true;  // the joined log is memory's log with lines appended
        MergeCode code = MergeCode::done;
        bool read_only = false;  // the folder refuses the save
        bool pulled = true;      // the package holds memory's lines, then others after them
        bool written_elsewhere = false;  // another writer replaces the file before the merge
    } cases[] = {
        {"lines added, updated, removed and added again there", [&] { return other_copy_of(base_path, changes); }},
        {"the package holds what memory holds", [&] { return package_of(base_path); }},
        {"own lines the package lacks, older than its new lines",
         [&] { return other_copy_of(base_path, add("There")); }, add_here("Here"), false, true, MergeCode::done, false,
         false},
        {"own lines the package lacks, newer than its new lines",
         [&] { return other_copy_of(base_path, add("There")); }, add_here("Here"), true, false, MergeCode::done, false,
         false},
        {"a line dated before memory's lines",
         [&] {
             return other_copy_of(base_path, [](tamrel_data::Database& database) {
                 database.add_entry(tamrel_data::DataEntry{"Early", {}, 0});
                 database.log.back().time = 1700000000000000;  // 2023
             });
         },
         nullptr, false, false, MergeCode::done, false, false},
        {"stored entries that differ from the log", [&] { return other_copy_of(base_path, add("New")); },
         [&](Vault& vault) {
             std::string text = tamrel_storage::open_database(database_path_, test_key());
             const std::string from = R"("password": "pw"}}, "Mail")";
             text.replace(text.find(from), from.size(), R"("password": "stored"}}, "Mail")");
             tamrel_storage::encrypt_and_write_database(tamrel_storage::WriteTarget(database_path_), text, test_key());
             vault.adopt(open_vault_with_key(database_path_, test_key()));
             EXPECT_EQ(vault.find_entry("Bank")->properties.at(kPasswordProperty), "stored");
             wipe(text);
         },
         true, false},
        {"a new line linked after another line",
         [&] {
             std::string text = plaintext_of_package(other_copy_of(base_path, add("New")));
             // Adding 14 skips the text "parent_id": " of the last such member, which belongs to
             // the last line. The 32 characters after it are replaced, so that line names a parent
             // other than the one its writer gave.
             const std::size_t parent = text.rfind(R"("parent_id": ")") + 14;
             text.replace(parent, 32, std::string(32, '0'));
             return package_of_text(text);
         }},
        {"the file written by another writer since memory's last save",
         [&] { return other_copy_of(base_path, changes); }, nullptr, false, true, MergeCode::done, false, true, true},
        {"a new line dated an hour ahead",
         [&] {
             return other_copy_of(base_path, [](tamrel_data::Database& database) {
                 database.add_entry(tamrel_data::DataEntry{"Later", {}, 0});
                 // Dated an hour past now; the merge must refuse it as wrong_times and leave
                 // memory and the file unchanged.
                 database.log.back().time = time_now() + 3600000000;
             });
         },
         nullptr, false, true, MergeCode::wrong_times},
        {"the save fails", [&] { return other_copy_of(base_path, changes); }, nullptr, false, true,
         MergeCode::write_failed, true},
    };
    for (const auto& c : cases) {
        std::filesystem::copy_file(base_path, database_path_, std::filesystem::copy_options::overwrite_existing);
        Vault vault(database_path_);
        vault.adopt(open_vault_with_key(database_path_, test_key()));
        ASSERT_TRUE(vault.is_open()) << c.name;
        std::string package;
        if (c.package_first) package = c.package();
        if (c.local) c.local(vault);
        if (!c.package_first) package = c.package();

        // Taken before the merge; the refusal cases compare the vault against this snapshot
        // afterwards.
        tamrel_data::Database memory = memory_of(vault);
        std::string text;
        ASSERT_TRUE(tamrel_storage::open_container(tamrel_storage::kPackageMagic, package, test_key(), text));
        tamrel_data::Database read = load_database(text);
        tamrel_data::Database expected = tamrel_data::merge(memory, read);
        if (c.written_elsewhere) {
            tamrel_data::Database other = file_database(base_path);
            other.add_entry(tamrel_data::DataEntry{"Elsewhere", {}, 0});
            // The other writer saves the setup file plus Elsewhere, so the merge finds the file
            // changed since memory's last save.
            write_database(other);
            // The merge reads the file into memory's copy first.
            tamrel_data::Database with_file = tamrel_data::merge(memory, other);
            tamrel_data::wipe(expected);
            expected = tamrel_data::merge(with_file, read);
            ScopedWipe wipe_other(other, with_file);
        }
        std::vector<tamrel_data::LogLine> joined = tamrel_data::merge_logs(memory, read);
        // With package_first, There is older than Here, so joining puts There before Here.
        // Memory's log is then no longer a prefix, and in_place is false for that case.
        EXPECT_EQ(appended_in_place(memory, joined).has_value(), c.in_place) << c.name;
        tamrel_data::Database package_read;  // as the vault reads it: memory's lines are copies of them
        // The short reader must accept every package of this test; the lines it shares with memory
        // are read as copies of memory's.
        EXPECT_TRUE(read_package_log(text, memory, package_read)) << c.name;
        // In the case where the own lines are older, the package lacks Here, so pulled is false
        // even though the joined log, Here then There, is in place.
        EXPECT_EQ(tamrel_data::appended_lines_start(memory, package_read).has_value(), c.pulled) << c.name;
        const std::string file_before = read_bytes(database_path_);

        MergeResult result;
        if (c.read_only) {
            const PermissionsBindThisThread permissions_bind;
            // With only owner_read and owner_exec the folder can be listed but not written, so the
            // save fails. owner_all restores it before any check or later save.
            std::filesystem::permissions(folder_,
                                         std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
            result = vault.merge_package(package, nullptr, Replacement::optional, kOnlineCopyOrigin, false);
            std::filesystem::permissions(folder_, std::filesystem::perms::owner_all);
        } else {
            result = vault.merge_package(package, nullptr, Replacement::optional, kOnlineCopyOrigin, false);
        }
        if (c.code != MergeCode::done) {
            // The flag is set only for a failed save whose expected log differs from the
            // package's; a refusal for wrong times reports no local changes.
            const bool local_changes = c.code == MergeCode::write_failed && logs_differ(expected.log, read.log);
            EXPECT_EQ(result, (MergeResult{c.code, local_changes})) << c.name;
            expect_memory(vault, memory, c.name);
            EXPECT_EQ(read_bytes(database_path_), file_before) << c.name;
        } else {
            EXPECT_EQ(result, (MergeResult{MergeCode::done, logs_differ(expected.log, read.log)})) << c.name;
            expect_memory(vault, expected, c.name);
            // The file must hold the writer's whole text of the expected database when another
            // writer changed it or the merge changed memory's log; otherwise its bytes stay as
            // they were.
            if (c.written_elsewhere || logs_differ(expected.log, memory.log)) {
                EXPECT_EQ(tamrel_storage::open_database(database_path_, test_key()), expected.to_json_text()) << c.name;
            } else {
                EXPECT_EQ(read_bytes(database_path_), file_before) << c.name;
            }
        }
        if (c.read_only) {
            // Nothing of the failed merge stayed behind: merged again, it ends as the first would have.
            EXPECT_EQ(vault.merge_package(package, nullptr, Replacement::optional, kOnlineCopyOrigin, false).code,
                      MergeCode::done);
            expect_memory(vault, expected, c.name);
            EXPECT_EQ(tamrel_storage::open_database(database_path_, test_key()), expected.to_json_text()) << c.name;
        }
        // The text of the last save the vault keeps is the file's: an edit afterwards writes
        // memory's database whole.
        EXPECT_EQ(vault.add_entry(fields("After")), VaultEditResult::done) << c.name;
        tamrel_data::Database after = memory_of(vault);
        after.edited = file_database(database_path_).edited;
        EXPECT_EQ(tamrel_storage::open_database(database_path_, test_key()), after.to_json_text()) << c.name;
        ScopedWipe wipe_all(memory, text, read, expected, joined, after, package_read);
    }
}

}  // namespace
}  // namespace tamrelsafe::testing
