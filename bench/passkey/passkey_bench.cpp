// Listing passkeys and reading autofill uses from a database in memory, and the P-256
// key-pair check of the import. The baselines parse the same records with the JSON codec
// alone, for ratios that hold on a busy machine.
#include <benchmark/benchmark.h>

#include <string>

#include "../paired_timing.hpp"
#include "database.hpp"
#include "json.hpp"
#include "passkey/autofill_use.hpp"
#include "passkey/p256.hpp"
#include "passkey/passkey.hpp"
#include "passkey/passkey_store.hpp"

namespace {

// 1000 passkeys; 10000 uses spread over kUses / kUsesPerEntry = 1000 logins, 10 uses each.
constexpr int kPasskeys = 1000;
constexpr int kUses = 10000;
constexpr int kUsesPerEntry = 10;

// Prefix and number joined: numbered("site", 7) is "site7".
std::string numbered(const char* prefix, int number) { return prefix + std::to_string(number); }

// Entries go straight into the map: the readers look at entries only, not at the log.
void insert(tamrel_data::Database& database, tamrel_data::DataEntry entry) {
    // The name is copied before the entry is moved into the map, since reading entry.name after
    // the move would not be reliable.
    std::string name = entry.name;
    database.entries.emplace(std::move(name), std::move(entry));
}

tamrel_data::Database database_of_passkeys() {
    tamrel_data::Database database;
    for (int i = 0; i < kPasskeys; ++i) {
        tamrel_passkey::Passkey passkey;
        // Sixteen zero bytes followed by the number, so every id differs; the relying party cycles
        // over 50 sites, 20 passkeys to each.
        passkey.id = std::string(16, '\0') + std::to_string(i);
        passkey.rp = numbered("site", i % 50) + ".example";
        passkey.rp_name = "Example site";
        passkey.user = numbered("user handle ", i);
        passkey.user_name = numbered("user", i) + "@example.com";
        passkey.display_name = numbered("User ", i);
        passkey.key = tamrelsafe::SecretBytes(std::string(32, 'k'));
        passkey.prf = tamrelsafe::SecretBytes(std::string(32, 'p'));
        passkey.at = "2026-12-13T10:00:00.000000Z";
        passkey.by = "Phone";
        insert(database, *tamrel_passkey::to_entry(passkey));
    }
    return database;
}

tamrel_data::Database database_of_uses() {
    tamrel_data::Database database;
    // Each login gets 10 uses: even ones a web site (site0, site2, ...), odd ones an app name with
    // a 64-character list item; 5 of each, 10000 use entries in all beside the 1000 logins.
    for (int entry = 0; entry < kUses / kUsesPerEntry; ++entry) {
        tamrel_data::DataEntry login;
        login.name = numbered("Login ", entry);
        insert(database, login);
        for (int use = 0; use < kUsesPerEntry; ++use) {
            if (use % 2 == 0) {
                insert(database, tamrel_autofill::to_entry(tamrel_autofill::Use{login.name,
                                                                                numbered("site", use) + ".example.com",
                                                                                "",
                                                                                {},
                                                                                "2026-12-13T10:00:00.000000Z",
                                                                                "Phone"}));
            } else {
                insert(database, tamrel_autofill::to_entry(tamrel_autofill::Use{login.name,
                                                                                "",
                                                                                numbered("com.example.app", use),
                                                                                {std::string(64, 'a')},
                                                                                "2026-12-13T10:00:00.000000Z",
                                                                                "Phone"}));
            }
        }
    }
    return database;
}

// Parses the "record" of every entry whose name begins with the prefix.
void parse_records(benchmark::State& state, const tamrel_data::Database& database, std::string_view prefix,
                   int records) {
    for (auto _ : state) {
        // Entries are ordered by name, so every name with the prefix sits in one run starting at
        // lower_bound; the walk stops at the first name without it.
        for (auto it = database.entries.lower_bound(prefix);
             it != database.entries.end() && it->first.starts_with(prefix); ++it) {
            std::string error;
            // at() throws if an entry under the prefix has no "record" property; an empty error
            // string is not checked.
            benchmark::DoNotOptimize(tamrel_json::Json::parse(it->second.properties.at("record"), error));
        }
    }
    // The item count comes from the caller, not from the walk, so it must match how many records
    // the prefix covers.
    state.SetItemsProcessed(state.iterations() * records);
}

void BM_BaselineParsePasskeyRecords1000(benchmark::State& state) {
    // The same database the passkey listings read, so their times can be set against plain JSON
    // parsing of the very same records.
    parse_records(state, database_of_passkeys(), tamrel_passkey::kEntryNamePrefix, kPasskeys);
}
BENCHMARK(BM_BaselineParsePasskeyRecords1000)->Unit(benchmark::kMillisecond);

void BM_ListPasskeysPublic1000(benchmark::State& state) {
    const tamrel_data::Database database = database_of_passkeys();
    for (auto _ : state) benchmark::DoNotOptimize(tamrel_passkey::list_passkeys_public(database));
    state.SetItemsProcessed(state.iterations() * kPasskeys);
}
BENCHMARK(BM_ListPasskeysPublic1000)->Unit(benchmark::kMillisecond);

// Same database and count as the public listing, so the two times differ only by what listing with
// secrets adds.
void BM_ListPasskeysWithSecrets1000(benchmark::State& state) {
    const tamrel_data::Database database = database_of_passkeys();
    for (auto _ : state) {
        std::vector<tamrel_passkey::Passkey> passkeys = tamrel_passkey::list_passkeys_with_secrets(database);
        benchmark::DoNotOptimize(passkeys);
    }
    state.SetItemsProcessed(state.iterations() * kPasskeys);
}
BENCHMARK(BM_ListPasskeysWithSecrets1000)->Unit(benchmark::kMillisecond);

void BM_BaselineParseUseRecords10k(benchmark::State& state) {
    parse_records(state, database_of_uses(), tamrel_autofill::kEntryNamePrefix, kUses);
}
BENCHMARK(BM_BaselineParseUseRecords10k)->Unit(benchmark::kMillisecond);

void BM_ReadUses10k(benchmark::State& state) {
    const tamrel_data::Database database = database_of_uses();
    for (auto _ : state) benchmark::DoNotOptimize(tamrel_autofill::read_uses(database));
    state.SetItemsProcessed(state.iterations() * kUses);
}
BENCHMARK(BM_ReadUses10k)->Unit(benchmark::kMillisecond);

// Reading the uses again after one record changed, with what the reader kept from the call
// before, in turns with reading them all anew: "again_of_anew".
void BM_ReadUsesAgain10k(benchmark::State& state) {
    tamrel_data::Database database = database_of_uses();
    tamrel_autofill::UseReader reader;
    // One read before the loop gives the reader what it keeps, so every timed read below is a
    // repeat read.
    benchmark::DoNotOptimize(reader.read(database));
    // Matches use 0 of "Login 0" except for its time, which each round sets anew.
    tamrel_autofill::Use changed{"Login 0", "site0.example.com", "", {}, "", "Phone"};
    tamrel_bench::Paired paired;
    int round = 0;
    for (auto _ : state) {
        // Seconds run 10 to 59: round 0 gives ":10", round 49 ":59", round 50 ":10" again; with 40
        // rounds no time repeats.
        changed.at = "2026-12-13T10:00:" + std::to_string(10 + round++ % 50) + ".000000Z";
        const tamrel_data::DataEntry record = tamrel_autofill::to_entry(changed);
        // insert_or_assign replaces an entry of the same name or adds one, so only one record
        // changes between reads.
        database.entries.insert_or_assign(record.name, record);
        paired.time("again", [&] { benchmark::DoNotOptimize(reader.read(database)); });
        // Both reads run in the same round, one after the other, so both see the same machine
        // load.
        paired.time("anew", [&] { benchmark::DoNotOptimize(tamrel_autofill::read_uses(database)); });
        // Manual time reports only the repeat read, converted from ms to seconds; the full read
        // shows in the counters.
        state.SetIterationTime(paired.last_ms("again") / 1000);
    }
    paired.report(state, "again", {"anew"});
}
// A fixed 40 rounds gives each median 40 samples.
BENCHMARK(BM_ReadUsesAgain10k)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_KeyPairMatches(benchmark::State& state) {
    // A 32-byte private key: 31 equal bytes and a different last byte.
    const std::string private_key = std::string(31, '\x11') + '\x22';
    const auto public_key = tamrelsafe::passkey::public_from_private(private_key);
    // The public key in uncompressed point form: a 0x04 byte, then x, then y.
    const std::string point = "\x04" + public_key->x + public_key->y;
    // The pair matches, so each round times the path where the check succeeds.
    for (auto _ : state) benchmark::DoNotOptimize(tamrelsafe::passkey::key_pair_matches(private_key, point));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeyPairMatches);

}  // namespace
