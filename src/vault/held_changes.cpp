// The review file and the held changes of the vault.

#include "vault/held_changes.hpp"

#include <sodium.h>

#include <unordered_map>
#include <unordered_set>

#include "base64.hpp"
#include "errors.hpp"
#include "json.hpp"
#include "keys.hpp"
#include "merge.hpp"
#include "passkey/passkey.hpp"
#include "passkey/passkey_store.hpp"
#include "retired_keys.hpp"
#include "change_records.hpp"
#include "time_value.hpp"
#include "wiped_string.hpp"
#include "vault/state_files.hpp"
#include "vault/vault.hpp"
#include "vault/vault_internal.hpp"

namespace tamrelsafe {
namespace {

using tamrel_json::Json;

// Member names of the review file: "held" is an array of objects with "line", "origin", "held at"
// and an optional "salt"; "discarded" is an array of held ids. kPasskeyChange is the one name
// listed as changed for a passkey line.
constexpr const char* kHeldMember = "held";
constexpr const char* kDiscardedMember = "discarded";
constexpr const char* kLineMember = "line";
constexpr const char* kOriginMember = "origin";
constexpr const char* kHeldAtMember = "held at";
constexpr const char* kSaltMember = "salt";
constexpr const char* kPasskeyChange = "passkey";

// The size a line counts against kMaximumHeldTextBytes: its text without parent. The text holds
// entry values, so it is wiped before the size is returned.
std::size_t text_size(const tamrel_data::LogLine& line) {
    std::string text = line.to_text_without_parent();
    ScopedWipe wipe(text);
    return text.size();
}

// The property names whose values differ between the two entries, ascending, each once.
std::vector<std::string> changed_properties(const tamrel_data::DataEntry& held, const tamrel_data::DataEntry* current) {
    // A null current entry compares against this empty entry, so every held property counts as
    // changed. Both property maps are walked together in key order, like a merge. Example: held
    // {a, b=2} against current {b=3, c}: a is only left, b differs and c is only right, giving [a,
    // b, c].
    static const tamrel_data::DataEntry empty;
    const auto& now = (current != nullptr ? *current : empty).properties;
    std::vector<std::string> changed;
    auto left = held.properties.begin();
    auto right = now.begin();
    while (left != held.properties.end() || right != now.end()) {
        if (right == now.end() || (left != held.properties.end() && left->first < right->first)) {
            changed.push_back((left++)->first);
        } else if (left == held.properties.end() || right->first < left->first) {
            changed.push_back((right++)->first);
        } else {
            if (left->second != right->second) {
                changed.push_back(left->first);
            }
            ++left;
            ++right;
        }
    }
    return changed;
}

// True only when a line equal to `line` is stored under `id`. Another line with the same id does
// not count.
bool already_in(const std::multimap<std::string, const tamrel_data::LogLine*>& lines, const std::string& id,
                const tamrel_data::LogLine& line) {
    const auto [first, last] = lines.equal_range(id);
    for (auto found = first; found != last; ++found) {
        if (*found->second == line) {
            return true;
        }
    }
    return false;
}

}  // namespace

void wipe(HeldChange& change) noexcept {
    tamrelsafe::wipe(change.title);
    tamrelsafe::wipe(change.domain);
}

// Lines without an id still get a stable key this way, so they can be held, discarded and accepted
// one by one.
std::string held_id(const tamrel_data::LogLine& line) { return line.id.empty() ? line.content_digest() : line.id; }

// The map holds pointers into database.log. It stays usable only while that log is not changed.
std::multimap<std::string, const tamrel_data::LogLine*> lines_by_id(const tamrel_data::Database& database) {
    std::multimap<std::string, const tamrel_data::LogLine*> lines;
    for (const tamrel_data::LogLine& line : database.log) {
        lines.emplace(line.id, &line);
    }
    return lines;
}

// An absent or undecryptable review file gives an empty Review. Other code treats that the same as
// a file with nothing held.
Review read_review(const std::string& database_path, const tamrel_enc::Key& key) {
    Review review;
    std::optional<std::string> text = read_sidecar(sidecar_path(database_path, kReviewSuffix), key, kReviewReadLimit);
    if (!text) {
        return review;
    }
    ScopedWipe wipe_text(*text);
    std::string error;
    Json value = Json::parse(*text, error);
    tamrelsafe::ScopedWipe wipe_value(value);
    for (const Json& element : value[kHeldMember].array_items()) {
        // A line that does not read (the core's errors and the standard ones alike) is skipped.
        try {
            Review::Held held;
            held.line = tamrel_data::LogLine::from_json(element[kLineMember]);
            held.origin = element[kOriginMember].string_value();
            held.held_at = element[kHeldAtMember].string_value();
            // A salt that is not valid hex reads as empty, the same as a salt never recorded.
            held.salt = from_hex(element[kSaltMember].string_value()).value_or(std::string());
            review.held.push_back(std::move(held));
        } catch (const std::exception&) {
        } catch (const SimpleTemplateException&) {
        }
    }
    for (const Json& element : value[kDiscardedMember].array_items()) {
        review.discarded.push_back(element.string_value());
    }
    return review;
}

// Writes the review under the vault's key. The salt member is written only when a salt is set, and
// read_review turns a missing salt back into an empty one.
bool Vault::save_review(const Review& review) {
    // Every member is moved in on its own: the copies a braced list makes would be freed unwiped.
    Json::array held;
    const ScopedWipe wipe_held(held);
    held.reserve(review.held.size());
    for (const Review::Held& item : review.held) {
        Json::object members;
        members.emplace(kLineMember, item.line.to_json());
        members.emplace(kOriginMember, item.origin);
        members.emplace(kHeldAtMember, item.held_at);
        if (!item.salt.empty()) {
            members.emplace(kSaltMember, to_hex(item.salt));
        }
        held.emplace_back(std::move(members));
    }
    Json::object top;
    top.emplace(kHeldMember, std::move(held));
    top.emplace(kDiscardedMember, Json::array(review.discarded.begin(), review.discarded.end()));
    Json value(std::move(top));
    tamrelsafe::ScopedWipe wipe_value(value);
    std::string text = value.dump();
    return write_state_file(sidecar_path(database_path_, kReviewSuffix), text);
}

void wipe_review(Review& review) {
    for (Review::Held& held : review.held) {
        tamrel_data::wipe(held.line);
    }
}

// The checks run in order: undecided, then removal, then nothing changed, then the property list.
// Example: an UPDATE with changed [domain, password] and domain "x.org" reads "Accepting it
// changes: domain, password. Its domain would be x.org, where autofill offers the entry."
std::string held_change_effect_text(const HeldChange& change) {
    if (!change.decides) {
        return "Accepting it changes nothing now: a later change of the entry decides it.";
    }
    if (change.action == "REMOVE") {
        return "Accepting it deletes the entry.";
    }
    if (change.changed.empty()) {
        return "Accepting it changes nothing.";
    }
    std::string text = change.action == "ADD" ? "Accepting it adds the entry: " : "Accepting it changes: ";
    for (std::size_t index = 0; index < change.changed.size(); ++index) {
        text.append(index == 0 ? "" : ", ").append(change.changed[index]);
    }
    if (!change.domain.empty()) {
        text.append(". Its domain would be ").append(change.domain).append(", where autofill offers the entry");
    }
    return text.append(".");
}

// With no lines, or with the vault locked, this returns held without touching the review file or
// the lines. Otherwise the new lines are appended to the review read from disk, and the file is
// written once.
HoldResult Vault::hold_lines(std::vector<tamrel_data::LogLine>& lines, const std::string& origin,
                             const tamrel_data::Database& merged, const std::string& salt) {
    if (lines.empty() || !key_) {
        return HoldResult::held;
    }
    Review review = read_review(database_path_, *key_);
    const std::unordered_set<std::string> discarded(review.discarded.begin(), review.discarded.end());
    const auto merged_lines = lines_by_id(merged);
    const std::string held_at = time_point_to_text(time_point_now());
    // Maps each held id to its index in review.held. Lines added during this call go in too, so
    // equal lines within `lines` are held only once.
    std::unordered_multimap<std::string, std::size_t> held_positions;
    std::size_t total = 0;
    for (std::size_t position = 0; position < review.held.size(); ++position) {
        held_positions.emplace(held_id(review.held[position].line), position);
        total += text_size(review.held[position].line);
    }
    // Every line must be held, or be one that needs no holding: a line left out by a limit
    // would be lost, since the caller no longer has it in either database.
    bool complete = true;
    for (tamrel_data::LogLine& line : lines) {
        const std::string id = held_id(line);
        const auto [first, last] = held_positions.equal_range(id);
        // A line needs no holding when its id was discarded before, when an equal line is already
        // in the merged database, or when an equal line is already held.
        bool needless = discarded.contains(id) || already_in(merged_lines, id, line);
        for (auto found = first; found != last && !needless; ++found) {
            needless = review.held[found->second].line == line;
        }
        if (needless) {
            continue;
        }
        const std::size_t size = text_size(line);
        // Hitting a limit stops the loop and nothing is saved. Example: with 8,388,000 bytes held,
        // a 1,000-byte line makes 8,389,000, which is more than 8,388,608, so the result is
        // review_full.
        if (review.held.size() >= kMaximumHeldLines || total + size > kMaximumHeldTextBytes) {
            complete = false;
            break;
        }
        held_positions.emplace(id, review.held.size());
        review.held.push_back({std::move(line), origin, held_at, salt});
        total += size;
    }
    // save_review runs only when every line was held or needed no holding.
    const HoldResult result = !complete             ? HoldResult::review_full
                              : save_review(review) ? HoldResult::held
                                                    : HoldResult::not_written;
    wipe_review(review);
    // The caller's lines, including those moved into the review, are wiped and cleared whatever
    // the result.
    for (tamrel_data::LogLine& line : lines) {
        tamrel_data::wipe(line);
    }
    lines.clear();
    // Drops the cached rows, so the next held_changes call reads the new file.
    forget_held_changes();
    return result;
}

void Vault::forget_held_changes() {
    if (held_changes_cache_) {
        tamrelsafe::wipe(*held_changes_cache_);
        held_changes_cache_.reset();
    }
}

// The rows are built once from the review file and database_, then cached until
// forget_held_changes. A locked vault caches an empty list.
const std::vector<HeldChange>& Vault::held_changes() {
    if (held_changes_cache_) {
        return *held_changes_cache_;
    }
    held_changes_cache_.emplace();
    if (!key_) {
        return *held_changes_cache_;
    }
    Review review = read_review(database_path_, *key_);
    const auto by_id = lines_by_id(database_);
    // For each entry name, the last line for it in database_.log. This is what decides tells a
    // held line against.
    std::unordered_map<std::string_view, const tamrel_data::LogLine*> last_of_name;
    for (const tamrel_data::LogLine& line : database_.log) {
        last_of_name[line.entry_name()] = &line;
    }
    for (const Review::Held& held : review.held) {
        const tamrel_data::LogLine& line = held.line;
        const bool passkey = tamrel_passkey::is_passkey_entry_name(line.entry_name());
        // Rows are skipped for held lines whose id and content are already in the log. Rows are
        // also skipped for reserved records other than passkeys.
        if (already_in(by_id, line.id, line) || (is_reserved_record_name(line.entry_name()) && !passkey)) {
            continue;
        }
        HeldChange change;
        change.id = held_id(line);
        if (passkey) {
            change.title = tamrel_passkey::passkey_title(line.entry());
        } else {
            change.title = line.entry_name();
        }
        change.action = tamrel_data::action_to_text(line.action());
        change.created = line.created();
        change.held_at = held.held_at;
        change.origin = held.origin;
        const auto last = last_of_name.find(line.entry_name());
        // The held line decides when the log has no line for the entry, or when the log's last
        // line for it orders before the held line.
        change.decides = last == last_of_name.end() || *last->second < line;
        // A passkey that is added or updated lists only "passkey". A removal lists nothing, and
        // the effect text then says the entry is deleted.
        if (line.action() != tamrel_data::Action::remove && passkey) {
            change.changed.emplace_back(kPasskeyChange);
        } else if (line.action() != tamrel_data::Action::remove) {
            const auto current = database_.entries.find(line.entry_name());
            change.changed =
                changed_properties(line.entry(), current == database_.entries.end() ? nullptr : &current->second);
            // The domain is shown only when it is among the changed properties.
            const auto domain = line.entry().properties.find(kDomainProperty);
            if (domain != line.entry().properties.end() &&
                std::find(change.changed.begin(), change.changed.end(), kDomainProperty) != change.changed.end()) {
                change.domain = domain->second;
            }
        }
        held_changes_cache_->push_back(std::move(change));
    }
    wipe_review(review);
    return *held_changes_cache_;
}

// An empty id discards every held line. Discarded ids are recorded so that hold_lines does not
// hold them again.
VaultEditResult Vault::discard_held(const std::string& id) {
    if (!key_) {
        return VaultEditResult::locked_or_unreadable;
    }
    Review review = read_review(database_path_, *key_);
    std::vector<Review::Held> kept;
    bool discarded_any = false;
    for (Review::Held& held : review.held) {
        std::string this_id = held_id(held.line);
        if (id.empty() || this_id == id) {
            review.discarded.push_back(std::move(this_id));
            tamrel_data::wipe(held.line);
            discarded_any = true;
        } else {
            kept.push_back(std::move(held));
        }
    }
    review.held = std::move(kept);
    // Only the newest kMaximumDiscardedIds ids are kept. Example: 2003 ids lose their first 3.
    if (review.discarded.size() > kMaximumDiscardedIds) {
        review.discarded.erase(review.discarded.begin(),
                               review.discarded.end() - static_cast<std::ptrdiff_t>(kMaximumDiscardedIds));
    }
    // When nothing matched, the file is not written and entry_missing is returned. The cache is
    // still dropped.
    const bool written = discarded_any && save_review(review);
    wipe_review(review);
    forget_held_changes();
    if (!discarded_any) {
        return VaultEditResult::entry_missing;
    }
    return written ? VaultEditResult::done : VaultEditResult::save_failed;
}

// An empty id accepts every held line. The chosen lines are replayed into their own database,
// which edit then merges into a copy of the vault.
VaultEditResult Vault::accept_held(const std::string& id, const std::string& by) {
    if (!key_) {
        return VaultEditResult::locked_or_unreadable;
    }
    Review review = read_review(database_path_, *key_);
    tamrel_data::Database accepted;
    ScopedWipe wipe_accepted(accepted);
    std::vector<Review::Held> kept;
    std::vector<std::pair<std::string, std::string>> passkeys_with_salt;  // entry name, salt
    for (Review::Held& held : review.held) {
        if (!id.empty() && held_id(held.line) != id) {
            kept.push_back(std::move(held));
            continue;
        }
        if (tamrel_passkey::is_passkey_entry_name(held.line.entry_name()) &&
            held.line.action() != tamrel_data::Action::remove && !held.salt.empty()) {
            passkeys_with_salt.emplace_back(held.line.entry_name(), held.salt);
        }
        accepted.log.push_back(std::move(held.line));
    }
    review.held = std::move(kept);
    // Stays entry_missing when no held line matched the id.
    VaultEditResult result = VaultEditResult::entry_missing;
    if (!accepted.log.empty()) {
        accepted.replay();
        result = edit([&](tamrel_data::Database& copy) {
            tamrel_data::Database merged = tamrel_data::merge(copy, accepted);
            tamrel_data::wipe(copy);
            copy = std::move(merged);
            const tamrel_passphrase::RetiredKeys retired = tamrel_passphrase::read_retired_keys(copy);
            const TimePoint now = time_point_now();
            // A passkey line written under a salt whose retired key carries a compromise gets a
            // rollover record, but only if the passkey still exists after the merge.
            for (const auto& [name, salt] : passkeys_with_salt) {
                const auto retired_key = retired.find(salt);
                if (retired_key != retired.end() && !retired_key->second.compromise.empty() &&
                    copy.entries.contains(name)) {
                    tamrel_passphrase::add_rollover(
                        copy, tamrel_passphrase::rollover_of(retired_key->second.compromise, name, false, by, now));
                }
            }
        });
        // The accepted lines leave the review file only after the edit succeeded. On failure the
        // file is unchanged, so they stay held.
        if (result == VaultEditResult::done) {
            (void)save_review(review);
        }
    }
    wipe_review(review);
    forget_held_changes();
    return result;
}

}  // namespace tamrelsafe
