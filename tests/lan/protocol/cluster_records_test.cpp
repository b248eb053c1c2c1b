/*
 * Tests the cluster records SecretRecord, DeviceRecord and RemovalRecord. Each is written as JSON
 * with its keys in sorted order and timestamps to the microsecond, then read back with strict
 * checks on every member, while unknown members are ignored. The tests also cover the data-entry
 * names and entries built from records, and check that texts holding a cluster secret are wiped
 * before their memory is freed. with_member derives each invalid variant from a valid record's
 * JSON by changing one member.
 */
#include "lan/protocol/cluster_records.hpp"

#include "../../support/marked_frees_allocator.hpp"
#include "base64.hpp"
#include "lan/protocol/key_schedule.hpp"
#include "lan/protocol/roster.hpp"
#include "wiped_string.hpp"

#include <gtest/gtest.h>

namespace tamrel_lan {
namespace {

using tamrel_json::Json;

// Nanoseconds since the epoch. The seconds part is 1,765,000,000, the next six digits give the
// ".123456" seen in timestamp text, and the last three digits are dropped.
constexpr tamrelsafe::TimePoint kNow = 1'765'000'000'123'456'000;
// The adder id is 32 lower-case characters; the upper-case setter case below is refused.
const std::string kAdder = std::string(32, 'a');

// A parse error fails the expectation but still returns whatever value was parsed, so the caller
// goes on.
Json parse(std::string_view text) {
    std::string error;
    Json value = Json::parse(text, error);
    EXPECT_EQ(error, "") << text;
    return value;
}

// The JSON of a record with one member replaced (or removed when `value` is null).
Json with_member(const Json& record, const std::string& key, Json value) {
    // The object's members are copied, so the original record's JSON stays valid for the other
    // cases. Passing Json() deletes the key, which is how the "missing" cases are built.
    auto members = record.object_items();
    if (value.is_null()) {
        members.erase(key);
    } else {
        members[key] = std::move(value);
    }
    return Json(std::move(members));
}

DeviceRecord sample_device() {
    // The padded name is stored trimmed. The arguments are key, name, platform 1, an empty online
    // device, adder and time.
    return DeviceRecord::make(std::string(32, '\x09'), "  Kitchen laptop ", 1, "", kAdder, kNow);
}

TEST(ClusterRecords, SecretRoundTripsAndChecksEveryMember) {
    SecretRecord made = SecretRecord::generate(7, kAdder, kNow);
    // generate makes a 16-character id and a 32-byte secret for the given epoch, setter and time.
    EXPECT_EQ(made.id.size(), 16u);
    EXPECT_EQ(made.secret.size(), 32u);
    EXPECT_EQ(made.set_at, "2025-12-06T05:46:40.123456Z");
    Json json = made.to_json();
    auto read = SecretRecord::from_json(json);
    ASSERT_TRUE(read);
    // The record read back compares equal although its id is empty, because the id is not part of
    // the JSON and == ignores it.
    EXPECT_TRUE(*read == made);
    EXPECT_EQ(read->id, "");
    EXPECT_EQ(read->set_at, made.set_at);
    EXPECT_EQ(read->set_by, made.set_by);
    EXPECT_EQ(read->to_json().dump(), json.dump()) << "byte for byte";

    struct Case {
        const char* what;
        Json record;
        bool accepted;
    } cases[] = {
        {"epoch 1", with_member(json, "epoch", Json(1)), true},
        {"epoch 4294967295", with_member(json, "epoch", Json(4294967295.0)), true},
        {"epoch 0", with_member(json, "epoch", Json(0)), false},
        {"epoch 4294967296", with_member(json, "epoch", Json(4294967296.0)), false},
        {"epoch 2.5", with_member(json, "epoch", Json(2.5)), false},
        {"epoch as text", with_member(json, "epoch", Json("1")), false},
        {"31-byte secret", with_member(json, "secret", Json(tamrel_base_64::encode(std::string(31, 's')))), false},
        {"33-byte secret", with_member(json, "secret", Json(tamrel_base_64::encode(std::string(33, 's')))), false},
        {"non-canonical base64", with_member(json, "secret", Json(std::string(43, 'A') + "B")), false},
        {"newer format", with_member(json, "format", Json("TamrelSafe LAN secret 2")), false},
        {"no format", with_member(json, "format", Json()), false},
        {"upper-case setter", with_member(json, "set by", Json(std::string(32, 'A'))), false},
        {"set at missing", with_member(json, "set at", Json()), false},
        {"extra member", with_member(json, "colour", Json("green")), true},
    };
    for (const auto& test : cases)
        EXPECT_EQ(SecretRecord::from_json(test.record).has_value(), test.accepted) << test.what;
    EXPECT_FALSE(SecretRecord::from_json(Json("not an object")));
}

// A cluster secret whose base64 text holds the freed-block search's marker: every text made of
// it on the way to a record entry or a roster text is wiped before it is freed.
TEST(ClusterRecords, TheSecretsTextsAreWipedOnTheWay) {
    // The base64 text begins with the marker that marked_frees searches freed heap blocks for,
    // padded so it decodes to exactly kClusterSecretBytes.
    std::optional<std::string> bytes = tamrel_base_64::decode_canonical(
        std::string(marked_frees::kMarker) + std::string(37, 'A') + "=", tamrel_base_64::Variant::standard);
    ASSERT_TRUE(bytes.has_value());
    ASSERT_EQ(bytes->size(), kClusterSecretBytes);
    SecretRecord record = SecretRecord::generate(1, kAdder, kNow);
    record.secret = Secret(*bytes);
    tamrelsafe::wipe(*bytes);
    Roster roster;
    roster.secrets.push_back(record);

    // Each lambda wipes its own final result, so a non-zero count can only come from an
    // intermediate copy freed unwiped on the way to JSON, an entry or roster text.
    EXPECT_EQ(marked_frees::marked_blocks_freed_by([&] {
                  Json json = record.to_json();
                  json.wipe();
              }),
              0);
    EXPECT_EQ(marked_frees::marked_blocks_freed_by([&] {
                  tamrel_data::DataEntry entry = secret_entry(record);
                  tamrel_data::wipe(entry);
              }),
              0);
    EXPECT_EQ(marked_frees::marked_blocks_freed_by([&] {
                  std::string text = roster.to_text();
                  tamrelsafe::wipe(text);
              }),
              0);
}

TEST(ClusterRecords, DeviceRecordTextIsExact) {
    DeviceRecord device = sample_device();
    EXPECT_EQ(device.name, "Kitchen laptop");
    std::string key64 = tamrel_base_64::encode(device.key);
    // Keys appear in sorted order with ", " and ": " separators. "renamed at" and "renamed by"
    // start equal to the added values, and the id is the lower-case hex of device_id over the key.
    std::string expected = "{\"added at\": \"2025-12-06T05:46:40.123456Z\", \"added by\": \"" + kAdder +
                           "\", \"format\": \"TamrelSafe LAN device 1\", \"id\": \"" + device.id + "\", \"key\": \"" +
                           key64 +
                           "\", \"name\": \"Kitchen laptop\", \"online device\": \"\", \"platform\": 1, "
                           "\"renamed at\": \"2025-12-06T05:46:40.123456Z\", \"renamed by\": \"" +
                           kAdder + "\"}";
    EXPECT_EQ(device.to_json().dump(), expected);
    auto read = DeviceRecord::from_json(parse(expected));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->to_json().dump(), expected);
    EXPECT_EQ(read->key, device.key);
    // The id is derived from the key, which is why an id of another key is refused below.
    EXPECT_EQ(device.id, tamrelsafe::to_hex(device_id(device.key)));
}

TEST(ClusterRecords, DeviceRecordRefusals) {
    Json json = sample_device().to_json();
    std::string upper_id = sample_device().id;
    // Upper-casing the otherwise valid id tests that ids must be lower-case hex.
    for (char& c : upper_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* what;
        Json record;
        bool accepted;
    } cases[] = {
        {"upper-case id", with_member(json, "id", Json(upper_id)), false},
        {"id of another key", with_member(json, "id", Json(tamrelsafe::to_hex(device_id(std::string(32, '\x08'))))),
         false},
        {"31-byte key", with_member(json, "key", Json(tamrel_base_64::encode(std::string(31, 'k')))), false},
        {"platform 0", with_member(json, "platform", Json(0)), false},
        {"platform 4", with_member(json, "platform", Json(4)), false},
        {"platform 255", with_member(json, "platform", Json(255)), false},
        {"platform 1.5", with_member(json, "platform", Json(1.5)), false},
        {"platform 2.0", with_member(json, "platform", Json(2.0)), true},
        {"platform as text", with_member(json, "platform", Json("2")), false},
        {"online device", with_member(json, "online device", Json("0123abcd-4567-89ef-0a1b-2c3d4e5f6a7b")), true},
        {"upper-case online device", with_member(json, "online device", Json("0123ABCD-4567-89EF-0A1B-2C3D4E5F6A7B")),
         false},
        {"trailing space in name", with_member(json, "name", Json("Laptop ")), false},
        {"control character in name", with_member(json, "name", Json("Lap\ttop")), false},
        {"empty name", with_member(json, "name", Json("")), true},
        {"February 30", with_member(json, "added at", Json("2024-02-30T10:00:00.000000Z")), false},
        {"no fraction", with_member(json, "renamed at", Json("2024-02-03T10:00:00Z")), false},
        {"lower-case t and z", with_member(json, "added at", Json("2024-02-03t10:00:00.000000z")), false},
        {"renamed by missing", with_member(json, "renamed by", Json()), false},
        {"extra member", with_member(json, "colour", Json("green")), true},
    };
    for (const auto& test : cases)
        EXPECT_EQ(DeviceRecord::from_json(test.record).has_value(), test.accepted) << test.what;
    // An unknown member is read without complaint but dropped, so the output equals the original
    // record's text.
    EXPECT_EQ(DeviceRecord::from_json(with_member(json, "colour", Json("green")))->to_json().dump(), json.dump())
        << "extra members are not written back";
}

TEST(ClusterRecords, RemovalRecordTextRoundTrip) {
    RemovalRecord removal = RemovalRecord::make(std::string(32, 'b'), kAdder, kNow);
    std::string text = removal.to_text();
    // A removal record has only format, id, removed at and removed by, again with keys in sorted
    // order.
    EXPECT_EQ(text, "{\"format\": \"TamrelSafe LAN removal 1\", \"id\": \"" + std::string(32, 'b') +
                        "\", \"removed at\": \"2025-12-06T05:46:40.123456Z\", \"removed by\": \"" + kAdder + "\"}");
    EXPECT_EQ(RemovalRecord::from_text(text), std::optional<RemovalRecord>(removal));
    // Refused inputs include empty text, a non-object, missing members, malformed JSON, null and
    // an id that is not a string.
    for (std::string_view bad : {"", "[]", "{\"format\": \"TamrelSafe LAN removal 1\"}", "{,}", "null",
                                 "{\"format\": \"TamrelSafe LAN removal 1\", \"id\": 5}"}) {
        EXPECT_FALSE(RemovalRecord::from_text(bad)) << bad;
    }
}

TEST(ClusterRecords, EntryNamesAndEntries) {
    // Matching needs the full prefix including its trailing space and is case-sensitive.
    EXPECT_TRUE(is_record_entry("TamrelSafe local network "));
    EXPECT_FALSE(is_record_entry("TamrelSafe local network"));
    EXPECT_FALSE(is_record_entry("tamrelsafe local network device x"));
    EXPECT_EQ(secret_entry_name(12, "0123456789abcdef"), "TamrelSafe local network secret 12 0123456789abcdef");
    EXPECT_EQ(device_entry_name("ab"), "TamrelSafe local network device ab");
    EXPECT_EQ(removal_entry_name("ab"), "TamrelSafe local network removed ab");

    SecretRecord secret = SecretRecord::generate(3, kAdder, kNow);
    // The entry carries a single "lan record" property holding the record's JSON, named from the
    // epoch and the id.
    auto entry = secret_entry(secret);
    EXPECT_EQ(entry.name, secret_entry_name(3, secret.id));
    ASSERT_EQ(entry.properties.size(), 1u);
    auto read = SecretRecord::from_json(parse(entry.properties.at("lan record")));
    ASSERT_TRUE(read);
    EXPECT_TRUE(*read == secret);
    // The entry's edit time comes from the clock at creation, not from the record's time, so it is
    // later than kNow.
    EXPECT_GT(entry.edited, kNow) << "the entry is dated now";
    EXPECT_EQ(device_entry(sample_device()).name, device_entry_name(sample_device().id));
}

}  // namespace
}  // namespace tamrel_lan
