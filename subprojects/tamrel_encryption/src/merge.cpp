#include "merge.hpp"

#include "keys.hpp"
#include "line_text.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tamrel_data {

namespace {

constexpr std::string_view kCopyIdLabel{"TamrelSafe line copy 1\0", 23};
constexpr std::size_t kCopyIdBytes = 16;

// A line of one of the inputs under the id it carries during the merge; lines are copied only
// once, into the result. What the ranking and the grouping read of the line is kept here, so
// that most lines are not read again where they lie, in the order of their ids.
struct WorkLine {
    const LogLine* line = nullptr;
    std::string_view id;
    std::size_t change = 0;                // change_hash of the line
    const LineContent* content = nullptr;  // the line's content block: one block, one change
    TimeValue time = 0;
    bool time_unreadable = false;
    bool time_valid = false;

    WorkLine() = default;
    WorkLine(const LogLine& from, std::string_view carried_id, std::size_t change_of_line)
        : line(&from),
          id(carried_id),
          change(change_of_line),
          content(&from.content()),
          time(from.time),
          time_unreadable(from.time_unreadable),
          time_valid(from.time_is_valid()) {}
};

// Two views of one id text, compared without reading it where they are views of the same bytes.
bool same_id(std::string_view first, std::string_view second) {
    return (first.data() == second.data() && first.size() == second.size()) || first == second;
}

int compare_work(const WorkLine& first, const WorkLine& second) {
    return compare_lines(*first.line, first.id, *second.line, second.id);
}

// Valid time first, then the earlier time, then the smaller text.
bool is_better(const WorkLine& candidate, const WorkLine& current) {
    if (candidate.time_valid != current.time_valid) return candidate.time_valid;
    if (candidate.time != current.time) return candidate.time < current.time;
    return compare_work(candidate, current) < 0;
}

bool work_less(const WorkLine& first, const WorkLine& second) {
    if (first.time != second.time) return first.time < second.time;
    if (!same_id(first.id, second.id)) return first.id < second.id;
    if (!first.id.empty()) return false;
    return compare_work(first, second) < 0;
}

// The first eight bytes of an id as a number that orders like the bytes, so that most id
// comparisons of the sort and the search need not read the ids themselves.
std::uint64_t id_prefix(std::string_view id) {
    std::uint64_t prefix = 0;
    for (std::size_t index = 0; index < sizeof prefix; ++index) {
        prefix = (prefix << 8) | (index < id.size() ? static_cast<unsigned char>(id[index]) : 0U);
    }
    return prefix;
}

// A number to sort by and the place of what it stands for.
struct SortKey {
    std::uint64_t key;
    std::uint32_t index;
};

// Sorts the keys by number, keeping the order of equal numbers: sixteen bits at a time from the
// lowest, leaving out the positions where every number has the same bits (the high bits of
// times). Reads each key a few times instead of comparing pairs of them.
void radix_sort(std::vector<SortKey>& keys) {
    constexpr std::size_t kFewKeys = 4096;  // fewer are compared, not worth the counts' table
    if (keys.size() < kFewKeys) {
        std::stable_sort(keys.begin(), keys.end(),
                         [](const SortKey& first, const SortKey& second) { return first.key < second.key; });
        return;
    }
    constexpr unsigned kDigitBits = 16;
    constexpr std::size_t kDigits = std::size_t{1} << kDigitBits;
    constexpr unsigned kPositions = 64 / kDigitBits;
    std::vector<std::uint32_t> counts(kPositions * kDigits, 0);
    for (const SortKey& key : keys) {
        for (unsigned position = 0; position < kPositions; ++position) {
            ++counts[position * kDigits + ((key.key >> (position * kDigitBits)) & (kDigits - 1))];
        }
    }
    std::vector<SortKey> spare(keys.size());
    for (unsigned position = 0; position < kPositions; ++position) {
        std::uint32_t* count = counts.data() + position * kDigits;
        const unsigned shift = position * kDigitBits;
        if (count[(keys.front().key >> shift) & (kDigits - 1)] == keys.size()) continue;
        std::uint32_t start = 0;
        for (std::size_t digit = 0; digit < kDigits; ++digit) start += std::exchange(count[digit], start);
        for (const SortKey& key : keys) spare[count[(key.key >> shift) & (kDigits - 1)]++] = key;
        keys.swap(spare);
    }
}

constexpr std::size_t kCopyIdTextBytes = 2 * kCopyIdBytes;
using CopyIdText = std::array<char, kCopyIdTextBytes>;

// The copy id of the line's change under the id, written without allocating: the scratch
// buffer (reused between calls) holds the hashed text and is wiped afterwards.
void write_copy_id(std::string_view id, const LogLine& line, std::string& scratch, CopyIdText& out) {
    tamrel_enc::ensure_sodium();
    scratch.clear();
    scratch.reserve(kCopyIdLabel.size() + id.size() + change_text_bound(line));
    scratch.append(kCopyIdLabel);
    scratch.append(id);
    scratch.push_back('\0');
    scratch.append("{\"action\": ");
    tamrel_json::append_quoted(scratch, action_to_text(line.action()));
    scratch.append(", \"entry_name\": ");
    tamrel_json::append_quoted(scratch, line.entry_name());
    scratch.append(", \"name\": ");
    tamrel_json::append_quoted(scratch, line.entry().name);
    scratch.append(", \"properties\": {");
    bool first = true;
    for (const auto& [property, value] : line.entry().properties) {
        if (!first) scratch.append(", ");
        first = false;
        tamrel_json::append_quoted(scratch, property);
        scratch.append(": ");
        tamrel_json::append_quoted(scratch, value);
    }
    scratch.append("}}");
    unsigned char digest[kCopyIdBytes];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(scratch.data()), scratch.size(),
                       nullptr, 0);
    tamrelsafe::wipe(scratch);
    static constexpr char kHexDigits[] = "0123456789abcdef";
    for (std::size_t index = 0; index < kCopyIdBytes; ++index) {
        out[2 * index] = kHexDigits[digest[index] >> 4];
        out[2 * index + 1] = kHexDigits[digest[index] & 0x0F];
    }
}

// How many input lines hold each change, by change hash (changes whose hashes collide count
// together): an open addressing table, filled once.
class ChangeCounts {
public:
    // Room for every line's change to differ (the two copies of a log share most changes, so
    // that the table is mostly under half full).
    explicit ChangeCounts(std::size_t lines) {
        std::size_t capacity = 16;
        while (capacity < lines + lines / 4) capacity *= 2;
        slots_.resize(capacity);
        shift_ = static_cast<unsigned>(64 - std::countr_zero(capacity));
    }

    void add(std::size_t hash) {
        Slot& slot = slots_[place(hash)];
        slot.hash = hash;
        ++slot.count;
    }

    [[nodiscard]] std::size_t count(std::size_t hash) const { return slots_[place(hash)].count; }

private:
    struct Slot {
        std::size_t hash = 0;
        std::size_t count = 0;  // 0: empty
    };

    // The slot of the hash, or the empty one where it would go.
    [[nodiscard]] std::size_t place(std::size_t hash) const {
        const std::size_t mask = slots_.size() - 1;
        auto index = static_cast<std::size_t>((static_cast<std::uint64_t>(hash) * 0x9E3779B97F4A7C15ULL) >> shift_);
        while (slots_[index].count != 0 && slots_[index].hash != hash) index = (index + 1) & mask;
        return index;
    }

    std::vector<Slot> slots_;
    unsigned shift_ = 0;
};

// Everything the merge keeps under one id: its group (the input lines that carry the id, as a
// range of the sorted input, then the lines appended to it) and the line chosen under the id.
// The input lines of one id are grouped by sorting instead of a map of vectors: most ids hold
// one change, met once or twice.
struct IdState {
    std::string_view id;
    std::uint64_t prefix = 0;
    std::uint32_t begin = 0;  // range of the sorted input lines
    std::uint32_t end = 0;
    bool in_group_map = false;
    std::vector<WorkLine> appended;
    bool has_chosen = false;
    WorkLine chosen;
};

class Merger {
public:
    Merger(const Database& first, const Database& second) : changes_(first.log.size() + second.log.size()) {
        sorted_.reserve(first.log.size() + second.log.size());
        collect(first);
        collect(second);
        group_sorted_lines();
        place_lines_without_id();
    }

    std::vector<LogLine> joined_lines(const Database* taken_first, const Database* taken_second) {
        for (IdState& state : input_ids_) resolve(state);
        while (!queue_.empty()) {
            IdState& state = *queue_.front();
            queue_.pop_front();
            resolve(state);
        }
        return sorted_result(taken_first, taken_second);
    }

private:
    struct SortedLine {
        std::uint64_t prefix;
        WorkLine line;
    };

    void collect(const Database& database) {
        for (const LogLine& line : database.log) {
            const std::size_t change = change_hash(line);
            changes_.add(change);
            if (line.id.empty()) {
                without_id_.emplace_back(line, std::string_view(), change);
            } else {
                sorted_.push_back({id_prefix(line.id), WorkLine(line, line.id, change)});
            }
        }
    }

    // Stable by id, so each group keeps the order in which its lines were met: by the ids'
    // prefixes first, then the rare runs of one prefix and several ids by the whole ids.
    void group_sorted_lines() {
        sort_by_prefix();
        removed_.assign(sorted_.size(), false);
        input_ids_.reserve(sorted_.size());
        for (std::uint32_t begin = 0; begin < sorted_.size();) {
            std::uint32_t end = begin + 1;
            bool one_id = true;  // most runs are one id, met in both copies
            for (; end < sorted_.size() && sorted_[end].prefix == sorted_[begin].prefix; ++end) {
                one_id = one_id && sorted_[end].line.id == sorted_[begin].line.id;
            }
            if (!one_id) {
                std::stable_sort(sorted_.begin() + begin, sorted_.begin() + end,
                                 [](const SortedLine& first, const SortedLine& second) {
                                     return first.line.id < second.line.id;
                                 });
            }
            for (std::uint32_t index = begin; index < end; ++index) {
                if (index == begin || (!one_id && sorted_[index].line.id != sorted_[index - 1].line.id)) {
                    IdState& state = input_ids_.emplace_back();
                    state.id = sorted_[index].line.id;
                    state.prefix = sorted_[index].prefix;
                    state.begin = index;
                    state.in_group_map = true;
                }
                input_ids_.back().end = index + 1;
            }
            begin = end;
        }
        prefixes_.reserve(input_ids_.size());
        for (const IdState& state : input_ids_) prefixes_.push_back(state.prefix);
    }

    void sort_by_prefix() {
        std::vector<SortKey> keys;
        keys.reserve(sorted_.size());
        for (std::uint32_t index = 0; index < sorted_.size(); ++index) keys.push_back({sorted_[index].prefix, index});
        radix_sort(keys);
        std::vector<SortedLine> sorted;
        sorted.reserve(sorted_.size());
        for (const SortKey& key : keys) sorted.push_back(sorted_[key.index]);
        sorted_.swap(sorted);
    }

    // The state of an id; null when the id has none yet.
    IdState* find_state(std::string_view id) {
        // The prefixes lie in one small array, so the search reads ids only among equal prefixes,
        // and searches those too (ids may share a prefix on purpose).
        const std::uint64_t prefix = id_prefix(id);
        const auto [first, last] = std::equal_range(prefixes_.begin(), prefixes_.end(), prefix);
        const auto begin = input_ids_.begin() + (first - prefixes_.begin());
        const auto end = input_ids_.begin() + (last - prefixes_.begin());
        const auto found = std::lower_bound(
            begin, end, id, [](const IdState& state, std::string_view wanted) { return state.id < wanted; });
        if (found != end && found->id == id) return &*found;
        if (other_ids_.empty()) return nullptr;
        const auto other = other_ids_.find(id);
        return other == other_ids_.end() ? nullptr : &other->second;
    }

    // The state of an id the merge owns the text of, created outside the group map when absent.
    IdState& state_for(std::string_view owned_id) {
        if (IdState* state = find_state(owned_id)) return *state;
        IdState& state = other_ids_[owned_id];
        state.id = owned_id;
        return state;
    }

    // An id-less line whose content digest is the id of a group joins it under that id.
    void place_lines_without_id() {
        for (WorkLine line : without_id_) {
            std::string digest = line.line->content_digest();
            IdState* state = find_state(digest);
            if (state == nullptr || !state->in_group_map) {
                loose_.push_back(line);
                continue;
            }
            line.id = own(std::move(digest));
            state->appended.push_back(line);
        }
    }

    std::string_view own(std::string id) {
        owned_ids_.push_back(std::move(id));
        return owned_ids_.back();
    }

    struct Variant {
        std::vector<WorkLine> lines;
        CopyIdText copy{};
        bool copy_written = false;
        WorkLine representative;

        [[nodiscard]] std::string_view copy_id() const { return {copy.data(), copy.size()}; }
    };

    // The lines of the group, taken out of the group map, each with the one view of the id.
    void take_group(IdState& state, std::vector<WorkLine>& lines) {
        lines.clear();
        for (std::uint32_t index = state.begin; index < state.end; ++index) {
            if (removed_[index]) continue;
            lines.push_back(sorted_[index].line);
            lines.back().id = state.id;
        }
        lines.insert(lines.end(), state.appended.begin(), state.appended.end());
        state.begin = state.end;
        state.appended.clear();
        state.in_group_map = false;
    }

    void resolve(IdState& state) {
        if (!state.in_group_map) return;  // taken before
        std::vector<WorkLine>& lines = scratch_lines_;
        take_group(state, lines);
        if (state.has_chosen) {
            lines.push_back(state.chosen);
            state.has_chosen = false;
        }
        if (lines.empty()) return;  // a group emptied into another id's variant yields nothing

        const std::size_t variant_count = split_into_variants(lines);
        for (std::size_t index = 0; index < variant_count; ++index) {
            Variant& variant = variants_[index];
            variant.copy_written = false;
            // Lines kept under the variant's copy id hold its change and are not among its
            // lines: when the variant holds every input line of its change, there are none.
            if (changes_.count(variant.lines.front().change) > variant.lines.size()) {
                write_copy(state.id, variant);
                gather_earlier_copies(variant);
            }
            variant.representative = best_of(variant.lines);
            variant.representative.id = state.id;
        }
        std::size_t best = 0;
        for (std::size_t index = 1; index < variant_count; ++index) {
            if (is_better(variants_[index].representative, variants_[best].representative)) best = index;
        }
        for (std::size_t index = 0; index < variant_count; ++index) {
            WorkLine representative = variants_[index].representative;
            if (index == best) {
                state.chosen = representative;
                state.has_chosen = true;
                continue;
            }
            if (!variants_[index].copy_written) write_copy(state.id, variants_[index]);
            representative.id = own(std::string(variants_[index].copy_id()));
            IdState& copy_state = state_for(representative.id);
            copy_state.in_group_map = true;  // created when absent
            copy_state.appended.push_back(representative);
            queue_.push_back(&copy_state);
        }
    }

    void write_copy(std::string_view id, Variant& variant) {
        write_copy_id(id, *variant.lines.front().line, scratch_text_, variant.copy);
        variant.copy_written = true;
    }

    // The lines hold one change: those that also carry one id, readable time, creation time and
    // edit time have one text, so neither is better (most variants are one line met in both copies).
    static WorkLine best_of(const std::vector<WorkLine>& lines) {
        const auto same_text = [](const WorkLine& first, const WorkLine& second) {
            return same_id(first.id, second.id) && !first.time_unreadable && !second.time_unreadable &&
                   first.time == second.time &&
                   (first.content == second.content || same_kept_change(*first.line, *second.line) ||
                    (first.line->created() == second.line->created() &&
                     first.line->entry().edited == second.line->entry().edited));
        };
        WorkLine best = lines.front();
        for (std::size_t index = 1; index < lines.size(); ++index) {
            if (!same_text(lines[index], best) && is_better(lines[index], best)) best = lines[index];
        }
        return best;
    }

    static bool same_change(const WorkLine& first, const WorkLine& second) {
        return first.change == second.change &&
               (first.content == second.content || first.line->same_change(*second.line));
    }

    // A line joins the first variant whose first line has the same change. The variants are
    // kept between ids, so their buffers are reused.
    std::size_t split_into_variants(const std::vector<WorkLine>& lines) {
        std::size_t count = 0;
        for (const WorkLine& line : lines) {
            std::size_t index = 0;
            while (index < count && !same_change(variants_[index].lines.front(), line)) ++index;
            if (index == count) {
                if (variants_.size() == count) variants_.emplace_back();
                variants_[count].lines.clear();
                ++count;
            }
            variants_[index].lines.push_back(line);
        }
        return count;
    }

    // Lines already kept under the variant's copy id (by an earlier merge or pass) join it.
    void gather_earlier_copies(Variant& variant) {
        const LogLine& change = *variant.lines.front().line;
        IdState* found = find_state(variant.copy_id());
        if (found == nullptr) return;
        IdState& copies = *found;
        if (copies.in_group_map) {
            for (std::uint32_t index = copies.begin; index < copies.end; ++index) {
                if (!removed_[index] && sorted_[index].line.line->same_change(change)) {
                    variant.lines.push_back(sorted_[index].line);
                    removed_[index] = true;  // the group stays, even when empty
                }
            }
            const auto moved =
                std::stable_partition(copies.appended.begin(), copies.appended.end(),
                                      [&change](const WorkLine& line) { return !line.line->same_change(change); });
            variant.lines.insert(variant.lines.end(), moved, copies.appended.end());
            copies.appended.erase(moved, copies.appended.end());
        }
        if (copies.has_chosen && copies.chosen.line->same_change(change)) {
            variant.lines.push_back(copies.chosen);
            copies.has_chosen = false;
        }
    }

    // The lines in the order of work_less: by time first, then the runs of one time.
    static std::vector<const WorkLine*> sort_by_time(const std::vector<WorkLine>& lines) {
        constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;  // negative times first
        std::vector<SortKey> keys;
        keys.reserve(lines.size());
        for (std::uint32_t index = 0; index < lines.size(); ++index) {
            keys.push_back({static_cast<std::uint64_t>(lines[index].time) ^ kSignBit, index});
        }
        radix_sort(keys);
        std::vector<const WorkLine*> sorted;
        sorted.reserve(lines.size());
        for (const SortKey& key : keys) sorted.push_back(&lines[key.index]);
        for (std::size_t begin = 0; begin < keys.size();) {
            std::size_t end = begin + 1;
            while (end < keys.size() && keys[end].key == keys[begin].key) ++end;
            if (end - begin > 1) {
                std::sort(sorted.begin() + static_cast<std::ptrdiff_t>(begin),
                          sorted.begin() + static_cast<std::ptrdiff_t>(end),
                          [](const WorkLine* first, const WorkLine* second) { return work_less(*first, *second); });
            }
            begin = end;
        }
        return sorted;
    }

    // The joined lines in log order, each linked to the one before it; lines of an input marked
    // taken are moved out of it.
    std::vector<LogLine> sorted_result(const Database* taken_first, const Database* taken_second) {
        std::vector<WorkLine> joined = std::move(loose_);
        joined.reserve(joined.size() + input_ids_.size() + other_ids_.size());
        for (const IdState& state : input_ids_) {
            if (state.has_chosen) joined.push_back(state.chosen);
        }
        for (const auto& [id, state] : other_ids_) {
            if (state.has_chosen) joined.push_back(state.chosen);
        }
        const std::vector<const WorkLine*> sorted = sort_by_time(joined);

        // The lines kept and the ids that differ from their own, all read before any line is
        // moved: the ids are views into the lines' own texts.
        std::vector<const WorkLine*> kept;
        kept.reserve(joined.size());
        std::vector<std::pair<std::size_t, std::string>> new_ids;
        for (const WorkLine* line : sorted) {
            // Equal id-less lines (both copies held the same line) are kept once.
            if (!kept.empty() && line->id.empty() && kept.back()->id.empty() &&
                line->time == kept.back()->time && compare_work(*line, *kept.back()) == 0) {
                continue;
            }
            const bool own_id = line->id.data() == line->line->id.data() && line->id.size() == line->line->id.size();
            if (!own_id && line->line->id != line->id) new_ids.emplace_back(kept.size(), std::string(line->id));
            kept.push_back(line);
        }
        const auto is_in = [](const Database* database, const LogLine* line) {
            return database != nullptr && !database->log.empty() && line >= database->log.data() &&
                   line < database->log.data() + database->log.size();
        };
        std::vector<LogLine> result;
        result.reserve(kept.size());
        auto new_id = new_ids.begin();
        for (const WorkLine* line : kept) {
            // Each input line is kept at most once, so a line moved out is never read again.
            if (is_in(taken_first, line->line) || is_in(taken_second, line->line)) {
                result.push_back(std::move(*const_cast<LogLine*>(line->line)));
            } else {
                result.push_back(*line->line);  // shares the content
            }
            LogLine& placed = result.back();
            if (new_id != new_ids.end() && new_id->first + 1 == result.size()) {
                placed.id = std::move(new_id->second);
                ++new_id;
            }
            if (result.size() == 1) {
                placed.parent_id.clear();
            } else {
                placed.parent_id = result[result.size() - 2].id;
            }
        }
        return result;
    }

    ChangeCounts changes_;
    std::vector<SortedLine> sorted_;       // the input lines with an id, sorted by id
    std::vector<bool> removed_;            // input lines moved into a variant of another id
    std::vector<IdState> input_ids_;       // the ids of the input lines, ascending (the first queue)
    std::vector<std::uint64_t> prefixes_;  // of input_ids_, for the search
    std::unordered_map<std::string_view, IdState> other_ids_;  // digests and copy ids met later
    std::deque<IdState*> queue_;                               // ids queued while resolving
    std::vector<WorkLine> without_id_;
    std::vector<WorkLine> loose_;
    std::vector<WorkLine> scratch_lines_;
    std::string scratch_text_;  // the text of a copy id, wiped after each use
    std::vector<Variant> variants_;
    std::deque<std::string> owned_ids_;  // digests and copy ids the views point into
};

}  // namespace

std::string copy_id(std::string_view id, const LogLine& line) {
    std::string scratch;
    CopyIdText text{};
    write_copy_id(id, line, scratch, text);
    return std::string(text.data(), text.size());
}

namespace {

Database merge_lines(const Database& first, const Database& second, const Database* taken_first,
                     const Database* taken_second) {
    Merger merger(first, second);
    Database merged;
    merged.name = first.name;
    // The joined lines carry distinct ids (or none), already linked into one chain.
    merged.log = merger.joined_lines(taken_first, taken_second);
    merged.replay();
    return merged;
}

}  // namespace

Database merge(const Database& first, const Database& second) { return merge_lines(first, second, nullptr, nullptr); }

std::vector<LogLine> merge_logs(const Database& first, const Database& second) {
    Merger merger(first, second);
    return merger.joined_lines(nullptr, nullptr);
}

std::optional<std::size_t> appended_lines_start(const Database& first, const Database& second) {
    // Then the merge groups each id's lines into one change (a line of first and its copy, or a
    // line of second alone), keeps first's line of each pair, needs no copy id (no change is met
    // under another id), and its order by time and id is the order of the lines as they stand.
    const std::vector<LogLine>& own = first.log;
    const std::vector<LogLine>& other = second.log;
    const std::size_t kept = own.size();
    if (other.size() < kept) return std::nullopt;
    ChangeCounts changes(other.size());
    ChangeCounts id_prefixes(other.size());  // distinct prefixes: distinct ids
    const LogLine* before = nullptr;
    for (std::size_t at = 0; at < other.size(); ++at) {
        const LogLine& line = at < kept ? own[at] : other[at];
        if (at < kept) {
            const LogLine& copy = other[at];
            if (!copy.shares_content(line) || copy.id != line.id || copy.time != line.time || copy.time_unreadable ||
                line.parent_id != (before == nullptr ? std::string_view() : std::string_view(before->id))) {
                return std::nullopt;
            }
        }
        if (line.id.empty() || line.time_unreadable) return std::nullopt;
        if (before != nullptr && (line.time < before->time || (line.time == before->time && !(before->id < line.id)))) {
            return std::nullopt;
        }
        const std::size_t change = change_hash(line);
        const std::uint64_t prefix = id_prefix(line.id);
        if (changes.count(change) != 0 || id_prefixes.count(prefix) != 0) return std::nullopt;
        changes.add(change);
        id_prefixes.add(prefix);
        before = &line;
    }
    return kept;
}

Database merge_taking(Database& first, Database& second, bool take_first) {
    return merge_lines(first, second, take_first ? &first : nullptr, &second);
}

}  // namespace tamrel_data
