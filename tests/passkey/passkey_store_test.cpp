/*
 * Tests the passkey store functions over an in-memory tamrel_data::Database: listing, finding,
 * removing and storing passkey entries, and building display titles. The helpers build passkeys
 * with fixed 32-byte secrets, ids with a chosen first byte and length, and raw entries that hold
 * only a "record" property. Tests can then plant damaged or misnamed entries beside valid ones.
 * Several tests count database.log lines before and after a call, to check exactly which add and
 * remove actions a store or remove writes, and in what order.
 */
#include "passkey/passkey_store.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using tamrel_data::Action;
using tamrel_passkey::Passkey;

// Fills each member the record writer checks with values it accepts: a 32-byte key and prf, and
// fixed at and by. rp_name, display_name and algorithm keep their defaults. The user handle has a
// default, so tests change it only to make a second account on the same site.
Passkey make_passkey(std::string id, std::string rp, std::string user_name, std::string user = "handle") {
    Passkey passkey;
    passkey.id = std::move(id);
    passkey.rp = std::move(rp);
    passkey.user = std::move(user);
    passkey.user_name = std::move(user_name);
    passkey.key = tamrelsafe::SecretBytes(std::string(32, 'k'));
    passkey.prf = tamrelsafe::SecretBytes(std::string(32, 'p'));
    passkey.at = "2026-12-13T10:00:00.000000Z";
    passkey.by = "Laptop";
    return passkey;
}

// Ids are 16 bytes by default, the shortest length the store accepts (15 is refused below). Only
// the first byte varies, so ids compare by that byte. A longer length with the same first byte
// gives an id that starts with the shorter one.
std::string id_of(char first, std::size_t length = 16) {
    std::string id(length, '\x10');
    id[0] = first;
    return id;
}

// Writes through add_entry rather than store_passkey, so one account can hold several passkeys, as
// the replacement test needs. ASSERT_TRUE in a void helper ends only this helper, not the calling
// test.
void add(tamrel_data::Database& database, const Passkey& passkey) {
    const std::optional<tamrel_data::DataEntry> entry = tamrel_passkey::to_entry(passkey);
    ASSERT_TRUE(entry);
    database.add_entry(*entry);
}

// Takes any name and any record text without going through the codec, so tests can plant entries
// the readers must refuse.
tamrel_data::DataEntry entry_of(std::string name, std::string record) {
    tamrel_data::DataEntry entry;
    entry.name = std::move(name);
    entry.properties.emplace("record", std::move(record));
    return entry;
}

std::vector<std::string> ids_of(const std::vector<Passkey>& passkeys) {
    std::vector<std::string> ids;
    for (const Passkey& passkey : passkeys) ids.push_back(passkey.id);
    return ids;
}

TEST(ListPasskeys, ReadsOnlyPasskeyEntriesThatRead) {
    tamrel_data::Database database;
    EXPECT_TRUE(tamrel_passkey::list_passkeys_public(database).empty());

    const Passkey stored = make_passkey(id_of('\x01'), "example.com", "alice");
    add(database, stored);
    // Copies a record known to parse, so the later entries differ from the stored one only in
    // their names.
    const std::string valid_record = tamrel_passkey::to_entry(stored)->properties.at("record");
    // A valid record under a name without the prefix is not a passkey.
    database.add_entry(entry_of("Example login", valid_record));
    // Damaged entries under passkey names are left out.
    database.add_entry(entry_of(tamrel_passkey::passkey_entry_name(id_of('\x02')), "{}"));
    // The bare name prefix with nothing after it is also left out, even with a valid record,
    // because that name is not the one derived from the record's id.
    database.add_entry(entry_of("TamrelSafe passkey ", valid_record));

    const std::vector<Passkey> listed = tamrel_passkey::list_passkeys_public(database);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, stored.id);
    // The public listing clears both secrets; only list_passkeys_with_secrets returns them.
    EXPECT_TRUE(listed[0].key.empty() && listed[0].prf.empty());

    std::vector<Passkey> with_secrets = tamrel_passkey::list_passkeys_with_secrets(database);
    ASSERT_EQ(with_secrets.size(), 1u);
    EXPECT_EQ(with_secrets[0].key.view(), stored.key.view());
    EXPECT_EQ(with_secrets[0].prf.view(), stored.prf.view());
}

TEST(ListPasskeys, OrdersByRelyingPartyUserNameAndId) {
    // Added in another order than the expected one; entry names order them differently too.
    const std::vector<Passkey> expected = {
        make_passkey(id_of('\x05'), "a-b.example", "zed"),  // '-' before '.'
        make_passkey(id_of('\x06'), "a.b.example", ""),     // empty user name first
        make_passkey(id_of('\x01'), "a.b.example", "bob"),
        make_passkey(id_of('\x01', 17), "a.b.example", "bob"),  // a prefix before the longer id
        make_passkey(id_of('\xFF'), "a.b.example", "bob"),      // 0x01 before 0xFF
        make_passkey(id_of('\x02'), "a.b.example", "bob\xC3\xA9"),
    };
    tamrel_data::Database database;
    // Adding in reverse shows that the listing sorts its results rather than keeping insertion
    // order.
    for (auto it = expected.rbegin(); it != expected.rend(); ++it) add(database, *it);
    // The order compares rp, then user_name, then id, each as raw bytes. So the 0xFF id sorts
    // after the 0x01 ids as an unsigned byte, not as a negative char.
    EXPECT_EQ(ids_of(tamrel_passkey::list_passkeys_public(database)), ids_of(expected));
}

TEST(FindAndRemovePasskey, CheckIdLengthsAndEntries) {
    tamrel_data::Database database;
    const Passkey stored = make_passkey(id_of('\x01'), "example.com", "alice");
    add(database, stored);
    const std::string damaged_id = id_of('\x02');
    database.add_entry(entry_of(tamrel_passkey::passkey_entry_name(damaged_id), "not json"));

    std::optional<Passkey> found = tamrel_passkey::find_passkey(database, stored.id);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->key.view(), stored.key.view());
    // A passkey-named entry whose record fails to parse is not found, the same as an absent id.
    EXPECT_FALSE(tamrel_passkey::find_passkey(database, damaged_id));
    EXPECT_FALSE(tamrel_passkey::find_passkey(database, id_of('\x03')));

    // Ids of 15 and 65 bytes lie just outside the accepted range of 16 to 64. find and remove both
    // refuse them, and remove leaves the entry planted under such a name in place.
    for (const std::size_t length : {15u, 65u}) {
        const std::string id(length, '\x01');
        tamrel_data::DataEntry entry = entry_of(tamrel_passkey::passkey_entry_name(id), "{}");
        database.add_entry(entry);
        EXPECT_FALSE(tamrel_passkey::find_passkey(database, id)) << length;
        EXPECT_FALSE(tamrel_passkey::remove_passkey(database, id)) << length;
        EXPECT_TRUE(database.entries.contains(entry.name)) << length;
    }

    // Unlike find, remove works on a damaged entry. The first call deletes it and writes one
    // remove line; the second finds nothing and writes no line.
    const std::size_t lines = database.log.size();
    EXPECT_TRUE(tamrel_passkey::remove_passkey(database, damaged_id));
    EXPECT_FALSE(tamrel_passkey::remove_passkey(database, damaged_id));
    ASSERT_EQ(database.log.size(), lines + 1);
    EXPECT_EQ(database.log.back().action(), Action::remove);
    EXPECT_EQ(database.log.back().entry_name(), tamrel_passkey::passkey_entry_name(damaged_id));
}

TEST(StorePasskey, ReplacesThePasskeysOfTheSameAccount) {
    tamrel_data::Database database;
    const Passkey first = make_passkey(id_of('\x01'), "example.com", "alice");
    const Passkey second = make_passkey(id_of('\x02'), "example.com", "alice (work)");
    const Passkey other_handle = make_passkey(id_of('\x03'), "example.com", "alice", "another handle");
    const Passkey other_site = make_passkey(id_of('\x04'), "example.org", "alice");
    // Two passkeys of one account, as another program may have left them.
    for (const Passkey& passkey : {first, second, other_handle, other_site}) add(database, passkey);

    // replacement matches first on rp, user handle and user name. second shares rp and handle but
    // has another user name, and is still removed, while other_handle keeps the name but is kept.
    // So an account is matched by rp and user handle, not by user name.
    const Passkey replacement = make_passkey(id_of('\x09'), "example.com", "alice");
    const std::size_t lines = database.log.size();
    ASSERT_TRUE(tamrel_passkey::store_passkey(database, replacement));
    // Three log lines: one remove for each replaced passkey (first, then second), then the add.
    // The removals come before the new entry.
    ASSERT_EQ(database.log.size(), lines + 3);
    const auto line = [&](std::size_t offset) -> const tamrel_data::LogLine& { return database.log[lines + offset]; };
    EXPECT_EQ(line(0).action(), Action::remove);
    EXPECT_EQ(line(0).entry_name(), tamrel_passkey::passkey_entry_name(first.id));
    EXPECT_EQ(line(1).action(), Action::remove);
    EXPECT_EQ(line(1).entry_name(), tamrel_passkey::passkey_entry_name(second.id));
    EXPECT_EQ(line(2).action(), Action::add);
    EXPECT_EQ(line(2).entry_name(), tamrel_passkey::passkey_entry_name(replacement.id));

    // The listing orders other_handle (user_name "alice", id 0x03) before the replacement (same
    // name, id 0x09), and puts example.org last.
    EXPECT_EQ(ids_of(tamrel_passkey::list_passkeys_public(database)),
              (std::vector<std::string>{other_handle.id, replacement.id, other_site.id}));
}

TEST(StorePasskey, RefusesTakenNamesAndInvalidPasskeys) {
    tamrel_data::Database database;
    const Passkey stored = make_passkey(id_of('\x01'), "example.com", "alice");
    ASSERT_TRUE(tamrel_passkey::store_passkey(database, stored));
    // Copies the whole database, log included, so the test can show that the refused calls change
    // nothing.
    const tamrel_data::Database before = database;

    Passkey same_id = make_passkey(stored.id, "example.com", "alice", "new handle");
    // An id already in use is refused even though the handle differs, so no replacement of other
    // passkeys happens either.
    EXPECT_FALSE(tamrel_passkey::store_passkey(database, same_id));
    Passkey invalid = make_passkey(id_of('\x02'), "example.com", "alice");
    // A 31-byte key fails the writer's check, so the store refuses it and leaves the database as
    // it was.
    invalid.key.truncate(31);
    EXPECT_FALSE(tamrel_passkey::store_passkey(database, invalid));
    EXPECT_TRUE(database == before);
    EXPECT_EQ(database.log.size(), before.log.size());
}

TEST(PasskeyTitle, NamesTheAccountForDisplay) {
    struct Case {
        const char* what;
        std::string user_name;
        std::string display_name;
        std::string title;
    };
    // The title uses the user name and falls back to the display name only when the user name is
    // empty. It drops the parentheses when the chosen name shows nothing once display_text strips
    // control and direction characters. A user name of control characters alone does not fall back
    // to the display name.
    const Case cases[] = {
        {"user name", "alice", "Alice", "Passkey for example.com (alice)"},
        {"display name when no user name", "", "Alice", "Passkey for example.com (Alice)"},
        {"no names", "", "", "Passkey for example.com"},
        {"control characters only", "\x01\n\t", "Alice", "Passkey for example.com"},
        {"direction marks",
         "\xE2\x80\xAE"
         "ecila\xE2\x81\xA6",
         "", "Passkey for example.com (ecila)"},
    };
    for (const Case& c : cases) {
        Passkey passkey = make_passkey(id_of('\x01'), "example.com", c.user_name);
        passkey.display_name = c.display_name;
        EXPECT_EQ(tamrel_passkey::passkey_title(*tamrel_passkey::to_entry(passkey)), c.title) << c.what;
    }
    // An entry whose record does not read still gets a plain title rather than failing.
    EXPECT_EQ(tamrel_passkey::passkey_title(entry_of(tamrel_passkey::passkey_entry_name(id_of('\x01')), "{}")),
              "Passkey");
}

}  // namespace
