// The local network's records and roster as a peer sends them or a database holds them: the
// roster text, the removal notice, and each record's JSON. What reads writes back the same.
#include "fuzz_support.hpp"
#include "json.hpp"
#include "lan/protocol/cluster_records.hpp"
#include "lan/protocol/roster.hpp"

#include <optional>
#include <string>

using namespace tamrel_lan;

// A roster need not write back its exact input. The check is that its written text is a fixed
// point: parsed again and written again, it gives the same text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = tamrel_fuzz::text_of(data, size);
    if (const std::optional<Roster> roster = Roster::parse(input)) {
        const std::string text = roster->to_text();
        const std::optional<Roster> again = Roster::parse(text);
        tamrel_fuzz::check(again && again->to_text() == text, "a roster reads back from its text");
        (void)roster->current_secret();
        (void)roster->devices();
    }
    // The removal notice is checked the same way as the roster: its written text must read back
    // and write the same text again.
    if (const std::optional<RemovalRecord> removal = RemovalRecord::from_text(input)) {
        const std::optional<RemovalRecord> again = RemovalRecord::from_text(removal->to_text());
        tamrel_fuzz::check(again && again->to_text() == removal->to_text(), "a removal reads back from its text");
    }
    std::string error;
    // The parse error is not looked at. Each from_json below gets whatever value parse gave and
    // must refuse it by itself when it does not fit.
    tamrel_json::Json value = tamrel_json::Json::parse(input, error);
    const tamrelsafe::ScopedWipe wipe(value);
    // The secret record's written JSON is held under its own ScopedWipe, as the parsed value is.
    // Reading it back is compared with the record's own equality.
    if (const std::optional<SecretRecord> secret = SecretRecord::from_json(value)) {
        tamrel_json::Json written = secret->to_json();
        const tamrelsafe::ScopedWipe wipe_written(written);
        tamrel_fuzz::check(SecretRecord::from_json(written) == secret, "a secret record reads back");
    }
    if (const std::optional<DeviceRecord> device = DeviceRecord::from_json(value)) {
        // A device record is compared through its JSON form rather than through equality of
        // records.
        const std::optional<DeviceRecord> again = DeviceRecord::from_json(device->to_json());
        tamrel_fuzz::check(again && again->to_json() == device->to_json(), "a device record reads back");
    }
    if (const std::optional<RemovalRecord> removal = RemovalRecord::from_json(value)) {
        // Comparing optionals directly means a refused re-read fails the check as well as a
        // different record.
        tamrel_fuzz::check(RemovalRecord::from_json(removal->to_json()) == removal, "a removal record reads back");
    }
    (void)is_record_entry(input);
    (void)is_record_time(input);
    (void)is_device_id_text(input);
    // Predicates whose results are discarded are run only for what they do on arbitrary text.
    return 0;
}
