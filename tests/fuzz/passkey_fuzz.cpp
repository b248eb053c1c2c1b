// The passkey and autofill use records of hidden entries, the site host and the display text
// cleaner. A passkey record is read from an entry named after its own id, so that the reader
// gets past the name check; what reads writes an entry that reads the same again.
#include "fuzz_support.hpp"
#include "json.hpp"
#include "passkey/autofill_use.hpp"
#include "passkey/p256.hpp"
#include "passkey/passkey.hpp"
#include "passkey/site_host.hpp"

#include <optional>
#include <string>

namespace {

// Builds an entry with the given name and one property, "record", holding the record text
// unchanged.
tamrel_data::DataEntry record_entry(std::string name, std::string_view record) {
    tamrel_data::DataEntry entry;
    entry.name = std::move(name);
    entry.properties.emplace("record", std::string(record));
    return entry;
}

// Takes the id member from the input's JSON and names the entry after it, so the reader gets past
// the name check and reaches the record itself. Input without an id is named after an empty id.
void read_passkey(std::string_view input) {
    std::string error;
    tamrel_json::Json value = tamrel_json::Json::parse(input, error);
    const tamrelsafe::ScopedWipe wipe(value);
    const std::optional<std::string> id = tamrel_passkey::member_bytes(value, "id");
    const tamrel_data::DataEntry entry = record_entry(tamrel_passkey::passkey_entry_name(id.value_or("")), input);
    std::optional<tamrel_passkey::Passkey> passkey = tamrel_passkey::read_passkey_with_secrets(entry);
    const std::optional<tamrel_passkey::Passkey> shown = tamrel_passkey::read_passkey_public(entry);
    // The reader with secrets and the public reader must accept and refuse the same entries.
    tamrel_fuzz::check(passkey.has_value() == shown.has_value(), "both reads agree");
    if (!passkey) return;
    // A passkey that was read must also be writable; an empty result from to_entry fails the next
    // check.
    const std::optional<tamrel_data::DataEntry> written = tamrel_passkey::to_entry(*passkey);
    tamrel_fuzz::check(written.has_value(), "a passkey read is valid");
    std::optional<tamrel_passkey::Passkey> again = tamrel_passkey::read_passkey_with_secrets(*written);
    // Key and prf are compared with equals on their views; the other fields are compared with ==.
    // The re-read must use the reader with secrets, so that key and prf come back.
    tamrel_fuzz::check(again && again->id == passkey->id && again->key.equals(passkey->key.view()) &&
                           again->prf.equals(passkey->prf.view()) && again->rp == passkey->rp &&
                           again->user == passkey->user,
                       "a written passkey reads back");
}

// Puts the input beside a second entry, "Mail", whose record is empty. The result of read_uses is
// discarded, so only what the reader does on the input is tried.
void read_use(std::string_view input) {
    tamrel_data::Database database;
    database.entries.emplace("Mail", record_entry("Mail", ""));
    // The entry name is the autofill prefix followed by 32 '0' characters.
    const std::string name = std::string(tamrel_autofill::kEntryNamePrefix) + std::string(32, '0');
    database.entries.emplace(name, record_entry(name, input));
    (void)tamrel_autofill::read_uses(database);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = tamrel_fuzz::text_of(data, size);
    read_passkey(input);
    read_use(input);
    (void)tamrelsafe::passkey::parse_public_point(input);
    // A site host must be its own host: reading a host that was returned gives the same host back.
    if (const std::optional<std::string> host = tamrel_autofill::site_host(input)) {
        tamrel_fuzz::check(tamrel_autofill::site_host(*host) == host, "a site host is its own host");
    }
    (void)tamrel_passkey::is_valid_rp_id(input);
    // Display cleaning must be idempotent: cleaned text passes through unchanged.
    const std::string shown = tamrel_passkey::display_text(input);
    tamrel_fuzz::check(tamrel_passkey::display_text(shown) == shown, "a display text has nothing left to take out");
    return 0;
}
