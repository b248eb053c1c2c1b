// The database loader and what reads a loaded database: the input is the plaintext of a
// database file, or two of them separated by a zero byte, which are then merged both ways.
#include "database.hpp"
#include "errors.hpp"
#include "fuzz_support.hpp"
#include "lan/protocol/roster.hpp"
#include "merge.hpp"
#include "passkey/autofill_use.hpp"
#include "passkey/passkey_store.hpp"

#include <optional>
#include <string>

namespace {

// Returns the loaded database, or nullopt when the loader throws either of the two load errors
// caught here; any other exception leaves the fuzz target and stops the run as a crash.
std::optional<tamrel_data::Database> load(std::string_view text) {
    try {
        return tamrel_data::Database::from_json_text(text);
    } catch (const tamrel_data::DatabaseLoadError&) {
    } catch (const tamrel_data::InvalidActionType&) {
    }
    return std::nullopt;
}

// Everything that reads a loaded database.
void read_all(const tamrel_data::Database& database) {
    // The written text is the reference for the round-trip checks that follow: loading it must
    // succeed, and writing that copy must give the same bytes again.
    const std::string text = database.to_json_text();
    const std::optional<tamrel_data::Database> again = load(text);
    tamrel_fuzz::check(again.has_value(), "a loaded database writes a text that loads");
    tamrel_fuzz::check(again->to_json_text() == text, "load-write-load keeps the text");
    // Each log line's kept text is cleared on a copy and the copy is written again; an equal text
    // means any kept text matches what the writer makes from the line's other fields.
    tamrel_data::Database anew = *again;
    for (tamrel_data::LogLine& line : anew.log) line.kept_text.reset();
    tamrel_fuzz::check(anew.to_json_text() == text, "kept line texts are the writer's own bytes");
    (void)tamrel_data::find_rejected_lines(database.log, 1'765'000'000'000'000'000);
    (void)tamrel_lan::Roster::load(database);
    (void)tamrel_passkey::list_passkeys_with_secrets(database);
    (void)tamrel_autofill::read_uses(database);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Only the first zero byte splits; without one the second text is empty.
    const auto [first_text, second_text] = tamrel_fuzz::split_at_zero(tamrel_fuzz::text_of(data, size));
    const std::optional<tamrel_data::Database> first = load(first_text);
    // The first database is read whether or not the second one loads.
    if (first) read_all(*first);
    const std::optional<tamrel_data::Database> second = load(second_text);
    // The merge needs both databases, so the checks below run only when both texts loaded.
    if (!first || !second) return 0;
    // An InvalidActionType from either merge or from reading the merge ends this input quietly;
    // only one direction is passed to read_all, and the other is used just for the log size
    // comparison.
    try {
        const tamrel_data::Database one_way = tamrel_data::merge(*first, *second);
        const tamrel_data::Database other_way = tamrel_data::merge(*second, *first);
        read_all(one_way);
        // The log line count must not depend on which database is passed first.
        tamrel_fuzz::check(one_way.log.size() == other_way.log.size(), "both orders keep the same changes");
    } catch (const tamrel_data::InvalidActionType&) {
    }
    return 0;
}
