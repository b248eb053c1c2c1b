#include "import/plan.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <deque>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "import/drafts.hpp"
#include "passkey/passkey.hpp"
#include "passkey/passkey_store.hpp"
#include "retired_keys.hpp"
#include "vault/text_helpers.hpp"
#include "wiped_string.hpp"

namespace tamrel_import {
namespace {

constexpr std::size_t kPrefixNameBytes = 125;
constexpr std::size_t kQualifierBytes = 128;
constexpr std::size_t kQualifiedBytes = 253;
constexpr std::size_t kNumberedStemBytes = 244;

// Same number of properties and, in name order, equal names and values byte for byte.
template <class Left, class Right>
bool identical(const Left& left, const Right& right) {
    return left.size() == right.size() &&
           std::equal(left.begin(), left.end(), right.begin(),
                      [](const auto& a, const auto& b) { return a.first == b.first && a.second == b.second; });
}

// A keyed digest of a property map, so that finding identical contents is a lookup rather than
// a walk over every entry or item of a name. The key is new for every plan, so a crafted file
// cannot choose contents that collide. Equal digests are always confirmed by `identical`.
class ContentDigest {
public:
    ContentDigest() { crypto_shorthash_keygen(key_.data()); }
    ~ContentDigest() { sodium_memzero(key_.data(), key_.size()); }
    ContentDigest(const ContentDigest&) = delete;
    ContentDigest& operator=(const ContentDigest&) = delete;

    template <class Map>
    std::uint64_t operator()(const Map& properties) const {
        std::uint64_t digest = properties.size();
        for (const auto& [name, value] : properties) {
            digest = mix(mix(digest, of(name)), of(value));
        }
        return digest;
    }

private:
    std::uint64_t of(std::string_view text) const {
        std::uint64_t out = 0;
        crypto_shorthash(reinterpret_cast<unsigned char*>(&out), reinterpret_cast<const unsigned char*>(text.data()),
                         text.size(), key_.data());
        return out;
    }
    static std::uint64_t mix(std::uint64_t digest, std::uint64_t part) {
        return (digest ^ part) * 0x9E3779B97F4A7C15ULL + (digest >> 29);
    }

    std::array<unsigned char, crypto_shorthash_KEYBYTES> key_{};
};

struct NameAndDigest {
    std::string_view name;
    std::uint64_t digest;
    bool operator==(const NameAndDigest&) const = default;
};

struct NameAndDigestHash {
    std::size_t operator()(const NameAndDigest& key) const {
        return std::hash<std::string_view>()(key.name) ^ static_cast<std::size_t>(key.digest);
    }
};

// The name followed by " (", the qualifier as one clean line cut to kQualifierBytes, and ")";
// empty when the qualifier is empty as one line.
std::string qualified(std::string_view name, std::string_view qualifier_text) {
    std::string qualifier = one_line(qualifier_text);
    tamrelsafe::ScopedWipe wipe_qualifier(qualifier);
    if (qualifier.empty()) return {};
    if (qualifier.size() > kQualifierBytes) {
        std::string cut = cut_text(qualifier, kQualifierBytes);
        tamrelsafe::wipe(qualifier);
        qualifier = std::move(cut);
    }
    std::string cut_name = cut_text(name, kQualifiedBytes - qualifier.size());
    std::string candidate = tamrelsafe::concat_text({cut_name, " (", qualifier, ")"});
    tamrelsafe::wipe(cut_name);
    return candidate;
}

bool same_passkey(const Passkey& left, const Passkey& right) {
    return left.credential_id == right.credential_id && left.rp_id == right.rp_id &&
           left.user_handle == right.user_handle && left.private_key == right.private_key;
}

bool same_passkey(const Passkey& imported, const tamrel_passkey::Passkey& stored) {
    return imported.credential_id == stored.id && imported.rp_id == stored.rp && imported.user_handle == stored.user &&
           stored.key.equals(imported.private_key);
}

using Account = std::pair<std::string, std::string>;  // rp id, user handle

class EntryPlanner {
public:
    EntryPlanner(const File& file, const tamrel_data::Database& database, bool skip_taken, Plan& plan)
        : file_(file), database_(database), skip_taken_(skip_taken), plan_(plan) {
        // Names in the set of given names are views of the plan's own names: no reallocation.
        plan_.entries.reserve(file.items.size());
        number_limit_ = database.entries.size() + file.items.size() + 2;
        for (const auto& [name, entry] : database.entries) {
            if (!is_hidden_record_name(name)) stored_by_content_[digest_(entry.properties)].push_back(&name);
        }
    }

    ~EntryPlanner() {
        for (std::string& stem : stems_) tamrelsafe::wipe(stem);
    }

    EntryPlanner(const EntryPlanner&) = delete;
    EntryPlanner& operator=(const EntryPlanner&) = delete;

    void add(std::size_t index) {
        const Item& item = file_.items[index];
        const std::uint64_t digest = digest_(item.properties);
        Planned planned{index, added, {}};
        if (const std::string* stored = stored_identical(item, digest)) {
            planned.state = in_database;
            planned.name = *stored;
        } else if (const Planned* earlier = earlier_identical(item, digest)) {
            planned.state = same_as_earlier;
            planned.name = earlier->name;
        } else if (skip_taken_ && is_taken(item.name)) {
            planned.state = not_imported_taken;
            planned.name = item.name;
        } else {
            choose_name(item, planned);
        }
        items_by_content_[{item.name, digest}].push_back(plan_.entries.size());
        plan_.entries.push_back(std::move(planned));
        if (plan_.entries.back().state == added || plan_.entries.back().state == added_renamed) {
            given_.insert(plan_.entries.back().name);
        }
    }

private:
    // The entry of the item's own name with identical properties, else the first in name order
    // whose name begins with the item's prefix and whose properties are identical.
    const std::string* stored_identical(const Item& item, std::uint64_t digest) const {
        const auto same_content = stored_by_content_.find(digest);
        if (same_content == stored_by_content_.end()) return nullptr;
        const auto own = database_.entries.find(item.name);
        if (own != database_.entries.end() && !is_hidden_record_name(own->first) &&
            identical(own->second.properties, item.properties)) {
            return &own->first;
        }
        std::string prefix = item.name.size() <= kPrefixNameBytes ? tamrelsafe::concat_text({item.name, " ("})
                                                                  : cut_text(item.name, kPrefixNameBytes);
        tamrelsafe::ScopedWipe wipe_prefix(prefix);
        for (const std::string* name : same_content->second) {
            if (name->starts_with(prefix) &&
                identical(database_.entries.find(*name)->second.properties, item.properties)) {
                return name;
            }
        }
        return nullptr;
    }

    const Planned* earlier_identical(const Item& item, std::uint64_t digest) const {
        const auto same = items_by_content_.find({item.name, digest});
        if (same == items_by_content_.end()) return nullptr;
        for (const std::size_t position : same->second) {
            const Planned& earlier = plan_.entries[position];
            if (identical(file_.items[earlier.index].properties, item.properties)) return &earlier;
        }
        return nullptr;
    }

    bool is_taken(std::string_view name) const {
        return database_.entries.contains(name) || is_hidden_record_name(name);
    }

    bool is_free(std::string_view name) const { return !is_taken(name) && !given_.contains(name); }

    void choose_name(const Item& item, Planned& planned) {
        // The item's own name, then the name qualified by its username, then by its folder; an
        // empty qualified name is no candidate.
        bool found = is_free(item.name);
        if (found) planned.name = item.name;
        const auto username = item.properties.find("username");
        for (const bool by_username : {true, false}) {
            if (found || (by_username && username == item.properties.end())) continue;
            std::string candidate = qualified(item.name, by_username ? username->second : item.folder);
            if (!candidate.empty() && is_free(candidate)) {
                planned.name = std::move(candidate);
                found = true;
            }
            tamrelsafe::wipe(candidate);
        }
        if (!found) {
            planned.name = numbered(item.name);
            found = !planned.name.empty();
        }
        if (!found) {
            planned.state = not_imported_taken;
            planned.name = item.name;
        } else {
            planned.state = planned.name == item.name ? added : added_renamed;
        }
    }

    // stem (n) for the first free n from 2 on, or "" when none up to the limit is free. The
    // numbers below the one remembered for a stem were taken or given before, and stay so: names
    // only ever join the given ones, so starting there gives the same name as starting at 2.
    std::string numbered(std::string_view name) {
        std::string stem = cut_text(name, kNumberedStemBytes);
        auto next = next_number_.find(stem);
        if (next == next_number_.end()) {
            stems_.push_back(std::move(stem));
            next = next_number_.emplace(stems_.back(), 2).first;
        }
        tamrelsafe::wipe(stem);
        std::string candidate;
        constexpr std::size_t kNumberBytes = 23;               // " (", the digits of a size_t and ")"
        candidate.reserve(next->first.size() + kNumberBytes);  // never grown: no copy of the stem is left behind
        for (; next->second <= number_limit_; ++next->second) {
            tamrelsafe::wipe(candidate);
            candidate.assign(next->first).append(" (").append(std::to_string(next->second)).append(")");
            if (is_free(candidate)) {
                ++next->second;
                return candidate;
            }
        }
        tamrelsafe::wipe(candidate);
        return {};
    }

    const File& file_;
    const tamrel_data::Database& database_;
    const bool skip_taken_;
    Plan& plan_;
    std::size_t number_limit_ = 0;
    ContentDigest digest_;
    // Names of the database's ordinary entries by the digest of their properties, in name order.
    std::unordered_map<std::uint64_t, std::vector<const std::string*>> stored_by_content_;
    // Positions in the plan of the items seen so far, by their own name and content digest.
    std::unordered_map<NameAndDigest, std::vector<std::size_t>, NameAndDigestHash> items_by_content_;
    std::unordered_set<std::string_view> given_;
    // The next number to try for each stem of numbered names; the stems are kept apart, to be wiped.
    std::deque<std::string> stems_;
    std::unordered_map<std::string_view, std::size_t> next_number_;
};

void plan_passkeys(const File& file, const tamrel_data::Database& database, Plan& plan) {
    std::set<Account> stored_accounts;
    for (tamrel_passkey::Passkey& stored : tamrel_passkey::list_passkeys_with_secrets(database)) {
        stored_accounts.emplace(stored.rp, stored.user);
    }
    std::set<Account> added_accounts;
    std::unordered_map<std::string, std::size_t> first_of_name;
    plan.passkeys.reserve(file.passkeys.size());
    for (std::size_t index = 0; index < file.passkeys.size(); ++index) {
        const Passkey& passkey = file.passkeys[index];
        PlannedPasskey planned{index, passkey_added, tamrel_passkey::passkey_entry_name(passkey.credential_id)};
        const auto first = first_of_name.find(planned.name);
        if (const auto stored_entry = database.entries.find(planned.name); stored_entry != database.entries.end()) {
            const std::optional<tamrel_passkey::Passkey> stored =
                tamrel_passkey::read_passkey_with_secrets(stored_entry->second);
            planned.state =
                stored && same_passkey(passkey, *stored) ? passkey_in_database : passkey_credential_conflict;
        } else if (first != first_of_name.end()) {
            planned.state = same_passkey(file.passkeys[first->second], passkey) ? passkey_same_as_earlier
                                                                                : passkey_credential_conflict;
        } else {
            Account account(passkey.rp_id, passkey.user_handle);
            if (stored_accounts.contains(account) || added_accounts.contains(account)) {
                planned.state = passkey_account_taken;
            } else {
                added_accounts.insert(std::move(account));
            }
        }
        if (first == first_of_name.end()) first_of_name.emplace(planned.name, index);
        plan.passkeys.push_back(std::move(planned));
    }
}

}  // namespace

PlannedRecord& PlannedRecord::operator=(PlannedRecord&& other) noexcept {
    index = other.index;
    state = other.state;
    tamrelsafe::WipedString::move_assign(name, other.name);
    return *this;
}

PlannedRecord::~PlannedRecord() { tamrelsafe::wipe(name); }

std::size_t Plan::count_added() const {
    return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [](const Planned& planned) {
        return planned.state == added || planned.state == added_renamed;
    }));
}

std::size_t Plan::count_passkeys_added() const {
    return static_cast<std::size_t>(std::count_if(passkeys.begin(), passkeys.end(), [](const PlannedPasskey& planned) {
        return planned.state == passkey_added;
    }));
}

bool is_hidden_record_name(std::string_view name) {
    return tamrel_passphrase::is_internal_entry(name) || tamrel_passkey::is_passkey_entry_name(name);
}

std::string cut_text(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    while (end > 0 && text[end - 1] == ' ') --end;
    return std::string(text.substr(0, end));
}

Plan plan(const File& file, const tamrel_data::Database& database, bool skip_taken) {
    Plan result;
    {
        EntryPlanner planner(file, database, skip_taken, result);
        for (std::size_t index = 0; index < file.items.size(); ++index) planner.add(index);
    }
    plan_passkeys(file, database, result);
    return result;
}

}  // namespace tamrel_import
