/*
 * Indexes the second copy's log, lines with an id by id and id-less lines by a digest of their
 * text without parent, then filters the first copy's log against that index. Lines found in both
 * stay; the rest are moved out, and those of non-internal entries are returned. The first copy is
 * replayed only when its log shrank.
 */
#include "copy_comparison.hpp"

#include "keys.hpp"
#include "line_digest.hpp"
#include "retired_keys.hpp"

#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace tamrel_passphrase {

namespace {

constexpr std::size_t kLineDigestBytes = 32;

std::string text_digest(const tamrel_data::LogLine& line) {
    std::string text = line.to_text_without_parent();
    return tamrel_data::digest_and_wipe(text, kLineDigestBytes);
}

}  // namespace

std::vector<tamrel_data::LogLine> compare_copies(tamrel_data::Database& first, const tamrel_data::Database& second) {
    // Runs before the first copy is touched, so a failed initialization leaves it unchanged.
    tamrel_enc::ensure_sodium();
    std::unordered_multimap<std::string_view, const tamrel_data::LogLine*> by_id;
    std::unordered_set<std::string> digests;
    by_id.reserve(second.log.size());
    for (const tamrel_data::LogLine& line : second.log) {
        if (line.id.empty()) {
            digests.insert(text_digest(line));
        } else {
            // A multimap, since several lines may carry one id; a match still needs full line
            // equality.
            by_id.emplace(line.id, &line);
        }
    }
    const auto is_shared = [&](const tamrel_data::LogLine& line) {
        if (line.id.empty()) return digests.contains(text_digest(line));
        const auto [begin, end] = by_id.equal_range(line.id);
        for (auto candidate = begin; candidate != end; ++candidate) {
            if (*candidate->second == line) return true;
        }
        return false;
    };

    std::vector<tamrel_data::LogLine> shared;
    std::vector<tamrel_data::LogLine> taken;
    shared.reserve(first.log.size());
    // Lines are moved out, but first.log is replaced wholesale below, so no moved-from line stays
    // in use.
    for (tamrel_data::LogLine& line : first.log) {
        if (is_shared(line)) {
            shared.push_back(std::move(line));
        } else if (!is_internal_entry(line.entry_name())) {
            taken.push_back(std::move(line));
        }
    }
    // Equal sizes mean every line was kept, so the entries need no rebuilding.
    const bool changed = shared.size() != first.log.size();
    first.log = std::move(shared);
    if (changed) first.replay();
    return taken;
}

}  // namespace tamrel_passphrase
