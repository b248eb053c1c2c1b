/*
 * Checks how Roster turns an edit log into devices, removals and secrets. The Log helper appends
 * numbered lines to a tamrel_data::Database, and Roster::load reads them in order, letting a later
 * valid line for an entry name replace an earlier one and listing lines it cannot use in
 * roster.ignored with a reason. Further tests cover the order and epochs of secrets, writing a
 * roster to text and parsing it back with its digest, and the stricter Roster::parse. They also
 * cover check_removal_notice, which decides whether a removal sent by a peer is taken.
 */
#include "lan/protocol/roster.hpp"

#include "base64.hpp"
#include "lan/protocol/key_schedule.hpp"

#include <gtest/gtest.h>
#include <stdexcept>

namespace tamrel_lan {
namespace {

// A fixed time, so records made in different tests match each other.
constexpr tamrelsafe::TimePoint kNow = 1'765'000'000'000'000'000;
// Every record here names this one 32-byte key as its adder unless a test passes another.
const std::string kAdder = std::string(32, 'a');

// The device id follows from the key byte, not the name: later tests remove a device through
// device_of with the same key byte and no name.
DeviceRecord device_of(char key_byte, std::string name = "Device") {
    return DeviceRecord::make(std::string(32, key_byte), name, 1, "", kAdder, kNow);
}

// Built field by field rather than by SecretRecord::generate, so a test can choose the epoch, id
// and secret bytes, including ids that are not valid.
SecretRecord secret_of(std::uint32_t epoch, char byte, std::string id) {
    SecretRecord record;
    record.epoch = epoch;
    record.id = std::move(id);
    record.secret = Secret(std::string(32, byte));
    record.set_at = "2025-12-06T05:46:40.000000Z";
    record.set_by = kAdder;
    return record;
}

// An edit log built line by line.
struct Log {
    tamrel_data::Database database;
    // Counts the lines added so far, which gives each test the id of every line it adds.
    int next_id = 0;

    std::string add(tamrel_data::DataEntry entry, tamrel_data::Action action = tamrel_data::Action::update) {
        tamrel_data::LogLine line;
        // Ids run line-0, line-1 and so on, in the order the lines are added.
        line.id = "line-" + std::to_string(next_id++);
        tamrel_data::LineContent& content = line.edit_content();
        content.action = action;
        content.entry_name = entry.name;
        content.entry = std::move(entry);
        database.log.push_back(std::move(line));
        // The returned id lets a test name the line in the IgnoredLine it expects.
        return database.log.back().id;
    }
    std::string add_raw(std::string name, std::optional<std::string> record_text) {
        tamrel_data::DataEntry entry;
        entry.name = std::move(name);
        // With no record text the entry has no record property at all, which Roster::load reports
        // as not a record.
        if (record_text) entry.properties.emplace(std::string(kRecordProperty), *record_text);
        return add(std::move(entry));
    }
};

TEST(Roster, LoadReportsEveryUnusableLine) {
    Log log;
    DeviceRecord laptop = device_of('\x01', "Laptop");
    DeviceRecord phone = device_of('\x02', "Phone");
    log.add(device_entry(laptop));
    log.add(device_entry(phone));
    // A REMOVE action on a device entry is refused: the expected list reports it, and the phone
    // stays a member.
    std::string removal_line = log.add(device_entry(phone), tamrel_data::Action::remove);
    auto misnamed = device_entry(laptop);
    // The laptop's record is filed under the phone's entry name; record and name disagree, so it
    // is not a valid device record.
    misnamed.name = device_entry_name(phone.id);
    std::string misnamed_line = log.add(misnamed);
    std::string missing_line = log.add_raw(device_entry_name(laptop.id), std::nullopt);
    std::string array_line = log.add_raw(device_entry_name(laptop.id), "[1, 2]");
    std::string garbage_line = log.add_raw(device_entry_name(laptop.id), "{not json");
    // Names with the roster prefix but a suffix Roster::load does not know are reported. The
    // ordinary entry added last has no prefix and is passed over without a report.
    std::string short_line = log.add_raw("TamrelSafe local network abc", "{}");
    std::string bare_removed_line = log.add_raw("TamrelSafe local network removed", "{}");
    std::string unknown_line = log.add_raw("TamrelSafe local network colour blue", "{}");
    std::string bad_removal_line = log.add_raw(removal_entry_name(phone.id), "{\"format\": \"x\"}");
    log.add(secret_entry(secret_of(1, '\x11', "0123456789abcdef")));
    log.add(secret_entry(secret_of(2, '\x12', "1123456789abcdef")));
    auto leading_zero = secret_entry(secret_of(2, '\x13', "2123456789abcdef"));
    // The same record under a name whose epoch has a leading zero is refused, so the epoch in the
    // name must be written without padding.
    leading_zero.name = "TamrelSafe local network secret 02 2123456789abcdef";
    std::string leading_zero_line = log.add(leading_zero);
    // An id of 15 characters, one short of the 16 that the valid secrets use.
    auto short_id = secret_entry(secret_of(2, '\x14', "312345678abcdef"));
    std::string short_id_line = log.add(short_id);
    // Upper-case hex in the id is refused; the valid ids are all lower case.
    auto upper_id = secret_entry(secret_of(2, '\x15', "4123456789ABCDEF"));
    std::string upper_id_line = log.add(upper_id);
    log.add(secret_entry(secret_of(4, '\x16', "5123456789abcdef")));
    // Both epoch-4 lines share one entry name, and only this later one appears in the expected
    // list; with no epoch 3 before it, it is dropped as a gap.
    std::string gap_line = log.add(secret_entry(secret_of(4, '\x16', "5123456789abcdef")));
    log.add_raw("An ordinary entry", std::nullopt);

    Roster roster = Roster::load(log.database);
    // The ignored lines are expected in the order they were added to the log.
    std::vector<IgnoredLine> expected = {
        {device_entry_name(phone.id), removal_line, "a roster entry is never deleted"},
        {device_entry_name(phone.id), misnamed_line, "not a valid device record"},
        {device_entry_name(laptop.id), missing_line, "not a record"},
        {device_entry_name(laptop.id), array_line, "not a record"},
        {device_entry_name(laptop.id), garbage_line, "not a record"},
        {"TamrelSafe local network abc", short_line, "not a roster entry this version knows"},
        {"TamrelSafe local network removed", bare_removed_line, "not a roster entry this version knows"},
        {"TamrelSafe local network colour blue", unknown_line, "not a roster entry this version knows"},
        {removal_entry_name(phone.id), bad_removal_line, "not a valid removal record"},
        {leading_zero.name, leading_zero_line, "not a valid secret record"},
        {short_id.name, short_id_line, "not a valid secret record"},
        {upper_id.name, upper_id_line, "not a valid secret record"},
        {secret_entry_name(4, "5123456789abcdef"), gap_line, "a secret whose epoch does not follow one"},
    };
    EXPECT_EQ(roster.ignored, expected);
    // The phone's ignored lines leave its earlier valid record in place.
    EXPECT_TRUE(roster.is_member(phone.id)) << "a REMOVE line never takes a device out";
    ASSERT_EQ(roster.secrets.size(), 2u);
    // Of the secret lines only epochs 1 and 2 are kept, so the current secret is the epoch-2 one
    // and the next epoch is 3.
    EXPECT_EQ(roster.current_secret()->epoch, 2u);
    EXPECT_EQ(roster.current_secret()->id, "1123456789abcdef");
    EXPECT_EQ(roster.next_epoch(), 3u);
}

TEST(Roster, LaterLinesWinAndRemovalsStay) {
    Log log;
    DeviceRecord laptop = device_of('\x01', "Laptop");
    log.add(device_entry(laptop));
    DeviceRecord renamed = laptop;
    renamed.name = "Work laptop";
    log.add(device_entry(renamed));
    log.add(removal_entry(RemovalRecord::make(laptop.id, kAdder, kNow)));
    Roster roster = Roster::load(log.database);
    // The removed device's record is still held, under its latest name. It no longer counts as a
    // member, though, and devices() leaves it out.
    ASSERT_NE(roster.device(laptop.id), nullptr);
    EXPECT_EQ(roster.device(laptop.id)->name, "Work laptop");
    EXPECT_TRUE(roster.is_removed(laptop.id));
    EXPECT_FALSE(roster.is_member(laptop.id));
    EXPECT_FALSE(roster.has_members());
    EXPECT_TRUE(roster.devices().empty());
    EXPECT_TRUE(roster.ignored.empty());
}

// Only a device record that no removal names makes a member: once the last member has left, the
// records that remain make no cluster.
TEST(Roster, HasMembersWhileOneDeviceIsNotRemoved) {
    const tamrel_data::DataEntry laptop = device_entry(device_of('\x01', "Laptop"));
    const tamrel_data::DataEntry phone = device_entry(device_of('\x02', "Phone"));
    const tamrel_data::DataEntry laptop_removed =
        removal_entry(RemovalRecord::make(device_of('\x01').id, kAdder, kNow));
    const tamrel_data::DataEntry phone_removed = removal_entry(RemovalRecord::make(device_of('\x02').id, kAdder, kNow));
    // Each case lists the entries to log, in order, and whether the loaded roster should have
    // members.
    struct Case {
        const char* what;
        std::vector<tamrel_data::DataEntry> lines;
        bool has_members;
    };
    const Case cases[] = {
        {"no records", {}, false},
        {"a secret only", {secret_entry(secret_of(1, '\x03', "0000000000000001"))}, false},
        {"two devices", {laptop, phone}, true},
        {"one of two removed", {laptop, phone, laptop_removed}, true},
        {"both removed", {laptop, phone, laptop_removed, phone_removed}, false},
    };
    for (const Case& test : cases) {
        // A fresh log per case, so no case sees another case's lines.
        Log log;
        for (const tamrel_data::DataEntry& line : test.lines) {
            log.add(line);
        }
        EXPECT_EQ(Roster::load(log.database).has_members(), test.has_members) << test.what;
    }
}

TEST(Roster, SecretOrderAndEpochs) {
    {
        Log log;
        log.add(secret_entry(secret_of(2, '\x01', "0000000000000001")));
        log.add(secret_entry(secret_of(3, '\x02', "0000000000000002")));
        Roster roster = Roster::load(log.database);
        // Without an epoch 1 no secret is kept, both lines are reported, and the next epoch to
        // create is 1.
        EXPECT_TRUE(roster.secrets.empty()) << "no epoch 1";
        EXPECT_FALSE(roster.current_secret());
        EXPECT_EQ(roster.next_epoch(), 1u);
        EXPECT_EQ(roster.ignored.size(), 2u);
    }
    {
        Log log;
        log.add(secret_entry(secret_of(1, '\x01', "0000000000000001")));
        log.add(secret_entry(secret_of(2, '\x02', "0000000000000002")));
        log.add(secret_entry(secret_of(3, '\x03', "0000000000000003")));
        // A second secret with epoch 3, so two secrets share one epoch.
        log.add(secret_entry(secret_of(3, '\x04', "0000000000000004")));
        Roster roster = Roster::load(log.database);
        ASSERT_EQ(roster.secrets.size(), 4u);
        auto digest = [](char byte) { return keyed_hash(32, {}, std::string(32, byte)); };
        // Within an epoch, the secret with the smaller keyed_hash digest comes first, so the test
        // works out which one that is instead of fixing it in advance.
        char smaller = digest('\x03') < digest('\x04') ? '\x03' : '\x04';
        EXPECT_EQ(roster.secrets[0].secret.view(), std::string(32, smaller));
        EXPECT_TRUE(secret_precedes(roster.secrets[0], roster.secrets[1]));
        EXPECT_FALSE(secret_precedes(roster.secrets[1], roster.secrets[0]));
        // Secrets run newest epoch first, so the epoch-1 secret is last of the four.
        EXPECT_EQ(roster.secrets[3].epoch, 1u);
    }
    Roster last;
    last.secrets.push_back(secret_of(kLastEpoch, '\x01', "0000000000000001"));
    // A roster already at kLastEpoch has no next epoch, and next_epoch throws std::overflow_error
    // instead of wrapping.
    EXPECT_THROW((void)last.next_epoch(), std::overflow_error);
    EXPECT_EQ(
        contiguous_epochs({secret_of(1, 'a', ""), secret_of(1, 'b', ""), secret_of(2, 'c', ""), secret_of(4, 'd', "")}),
        2u);
}

TEST(Roster, TextRoundTripAndDigest) {
    Log log;
    DeviceRecord laptop = device_of('\x01', "Laptop");
    DeviceRecord phone = device_of('\x02', "Phone");
    log.add(device_entry(laptop));
    log.add(device_entry(phone));
    // The phone is removed by the laptop rather than by kAdder, so the removal names a member as
    // its remover.
    log.add(removal_entry(RemovalRecord::make(phone.id, laptop.id, kNow)));
    log.add(secret_entry(secret_of(1, '\x01', "0000000000000001")));
    log.add(secret_entry(secret_of(2, '\x02', "0000000000000002")));
    log.add(secret_entry(secret_of(2, '\x03', "0000000000000003")));
    Roster roster = Roster::load(log.database);
    std::string text = roster.to_text();
    // Text from to_text must parse back and write out again to the same text.
    auto parsed = Roster::parse(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->to_text(), text);
    EXPECT_EQ(parsed->device_records.size(), 2u);
    EXPECT_TRUE(parsed->is_removed(phone.id));
    ASSERT_EQ(parsed->secrets.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(parsed->secrets[i] == roster.secrets[i]);
        // The parsed secrets have empty ids yet compare equal to the loaded ones, so the text
        // carries no secret ids and == does not compare them.
        EXPECT_EQ(parsed->secrets[i].id, "");
    }
    EXPECT_EQ(roster_digest(text), roster_digest(parsed->to_text()));
    // A roster digest is 16 bytes, and flipping one bit of the middle character must change it.
    EXPECT_EQ(roster_digest(text).size(), 16u);
    std::string altered = text;
    altered[text.size() / 2] ^= 1;
    EXPECT_NE(roster_digest(altered), roster_digest(text));
}

TEST(Roster, ParseRefusesAnythingUnusable) {
    std::string device = device_of('\x01').to_json().dump();
    std::string secret = secret_of(1, '\x01', "").to_json().dump();
    std::string other_secret = secret_of(1, '\x02', "").to_json().dump();
    std::string late_secret = secret_of(3, '\x03', "").to_json().dump();
    std::string removal = RemovalRecord::make(std::string(32, 'c'), kAdder, kNow).to_json().dump();
    // An empty array is a valid roster with nothing in it.
    EXPECT_TRUE(Roster::parse("[]"));
    auto both = Roster::parse("[" + secret + ", " + other_secret + ", " + late_secret + "]");
    ASSERT_TRUE(both);
    // Unlike Roster::load, parse drops the epoch-3 secret after the gap without listing it in
    // ignored.
    EXPECT_EQ(both->secrets.size(), 2u) << "two secrets of one epoch kept, the gap dropped silently";
    EXPECT_TRUE(both->ignored.empty());
    // Each input here is refused whole: an object instead of an array, a device, secret or removal
    // given twice, an unknown record format, an element that is not an object, an array cut off
    // before its end, and empty text.
    for (std::string bad :
         {std::string("{}"), std::string("[") + device + ", " + device + "]", "[" + secret + ", " + secret + "]",
          "[" + removal + ", " + removal + "]", std::string("[{\"format\": \"TamrelSafe LAN device 2\"}]"),
          std::string("[1]"), std::string("[") + device, std::string("")}) {
        EXPECT_FALSE(Roster::parse(bad)) << bad;
    }
}

TEST(Roster, RemovalNoticesNeedAnAccountableRemover) {
    Log log;
    DeviceRecord self = device_of('\x01', "Self");
    DeviceRecord remover = device_of('\x02', "Remover");
    DeviceRecord other = device_of('\x03', "Other");
    for (const auto& device : {self, remover, other}) log.add(device_entry(device));
    Roster roster = Roster::load(log.database);
    auto notice = [&](const std::string& removed, const std::string& by) {
        return RemovalRecord::make(removed, by, kNow);
    };
    // The arguments are the notice, the receiving device's roster, the sending member and this
    // device. A member that removes this device and sends the notice itself is accepted.
    EXPECT_EQ(check_removal_notice(notice(self.id, remover.id), roster, remover.id, self.id),
              RemovalNoticeCheck::accepted);
    // A notice about another device is not for this one.
    EXPECT_EQ(check_removal_notice(notice(other.id, remover.id), roster, remover.id, self.id),
              RemovalNoticeCheck::not_this_device);
    // A remover whose key is in no device record is refused.
    EXPECT_EQ(check_removal_notice(notice(self.id, std::string(32, 'f')), roster, remover.id, self.id),
              RemovalNoticeCheck::remover_not_a_member);
    // The remover is a member but not the sender, so a notice this device does not yet hold must
    // come from its own remover.
    EXPECT_EQ(check_removal_notice(notice(self.id, other.id), roster, remover.id, self.id),
              RemovalNoticeCheck::remover_not_sender);
    // A record this device already holds may be passed on by any member.
    RemovalRecord known = notice(self.id, other.id);
    log.add(removal_entry(known));
    Roster later = Roster::load(log.database);
    // Once the record is in this device's log, the same record sent by a different member is
    // accepted.
    EXPECT_EQ(check_removal_notice(known, later, remover.id, self.id), RemovalNoticeCheck::accepted);
    RemovalRecord redated = known;
    redated.removed_at = "2026-01-01T00:00:00.000000Z";
    // Any change to a held record, here its date, makes it a new notice again, and then the sender
    // must be its remover.
    EXPECT_EQ(check_removal_notice(redated, later, remover.id, self.id), RemovalNoticeCheck::remover_not_sender);
}

}  // namespace
}  // namespace tamrel_lan
