#include "merge.hpp"

#include "base64.hpp"
#include "line_digest.hpp"
#include "line_text.hpp"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tamrel_data {

namespace {

constexpr std::string_view kCopyIdLabel{"TamrelSafe line copy 1\0", 23};
constexpr std::size_t kCopyIdBytes = 16;

// A line of one of the inputs under the id it carries during the merge; lines are copied only
// once, into the result.
struct WorkLine {
    const LogLine* line = nullptr;
    std::string_view id;
};

using Group = std::vector<WorkLine>;

int compare_work(const WorkLine& first, const WorkLine& second)
{
    return compare_lines(*first.line, first.id, *second.line, second.id);
}

// Valid time first, then the earlier time, then the smaller text.
bool is_better(const WorkLine& candidate, const WorkLine& current)
{
    const bool candidate_valid = candidate.line->time_is_valid();
    if (candidate_valid != current.line->time_is_valid()) return candidate_valid;
    if (candidate.line->time != current.line->time) return candidate.line->time < current.line->time;
    return compare_work(candidate, current) < 0;
}

bool work_less(const WorkLine& first, const WorkLine& second)
{
    if (first.line->time != second.line->time) return first.line->time < second.line->time;
    if (first.id != second.id) return first.id < second.id;
    if (!first.id.empty()) return false;
    return compare_work(first, second) < 0;
}

WorkLine best_of(const Group& lines)
{
    WorkLine best = lines.front();
    for (std::size_t index = 1; index < lines.size(); ++index) {
        if (is_better(lines[index], best)) best = lines[index];
    }
    return best;
}

class Merger {
public:
    Merger(const Database& first, const Database& second)
    {
        group_lines(first);
        group_lines(second);
        place_lines_without_id();
    }

    std::vector<LogLine> joined_lines()
    {
        std::vector<std::string_view> initial;
        initial.reserve(groups_.size());
        for (const auto& group : groups_) initial.push_back(group.first);
        std::sort(initial.begin(), initial.end());
        queue_.assign(initial.begin(), initial.end());
        while (!queue_.empty()) {
            const std::string_view id = queue_.front();
            queue_.pop_front();
            resolve(id);
        }
        return sorted_result();
    }

private:
    void group_lines(const Database& database)
    {
        for (const LogLine& line : database.log) {
            if (line.id.empty()) {
                without_id_.push_back(&line);
            } else {
                groups_[line.id].push_back({&line, line.id});
            }
        }
    }

    // An id-less line whose content digest is the id of a group joins it under that id.
    void place_lines_without_id()
    {
        for (const LogLine* line : without_id_) {
            std::string digest = line->content_digest();
            const auto group = groups_.find(digest);
            if (group == groups_.end()) {
                loose_.push_back({line, {}});
                continue;
            }
            group->second.push_back({line, own(std::move(digest))});
        }
    }

    std::string_view own(std::string id)
    {
        owned_ids_.push_back(std::move(id));
        return owned_ids_.back();
    }

    struct Variant {
        Group lines;
        std::string_view copy;
        WorkLine representative;
    };

    void resolve(std::string_view id)
    {
        const auto group = groups_.find(id);
        if (group == groups_.end()) return;  // taken before
        Group lines = std::move(group->second);
        groups_.erase(group);
        if (const auto kept = chosen_.find(id); kept != chosen_.end()) {
            lines.push_back(kept->second);
            chosen_.erase(kept);
        }
        if (lines.empty()) return;  // a group emptied into another id's variant yields nothing

        std::vector<Variant> variants = split_into_variants(lines);
        for (Variant& variant : variants) {
            variant.copy = own(copy_id(id, *variant.lines.front().line));
            gather_earlier_copies(variant);
            variant.representative = best_of(variant.lines);
            variant.representative.id = id;
        }
        std::size_t best = 0;
        for (std::size_t index = 1; index < variants.size(); ++index) {
            if (is_better(variants[index].representative, variants[best].representative)) best = index;
        }
        for (std::size_t index = 0; index < variants.size(); ++index) {
            WorkLine representative = variants[index].representative;
            if (index == best) {
                chosen_.insert_or_assign(id, representative);
                continue;
            }
            representative.id = variants[index].copy;
            groups_[representative.id].push_back(representative);
            queue_.push_back(representative.id);
        }
    }

    static std::vector<Variant> split_into_variants(const Group& lines)
    {
        std::vector<Variant> variants;
        for (const WorkLine& line : lines) {
            const auto same = std::find_if(variants.begin(), variants.end(), [&line](const Variant& variant) {
                return variant.lines.front().line->same_change(*line.line);
            });
            if (same == variants.end()) {
                variants.push_back({{line}, {}, {}});
            } else {
                same->lines.push_back(line);
            }
        }
        return variants;
    }

    // Lines already kept under the variant's copy id (by an earlier merge or pass) join it.
    void gather_earlier_copies(Variant& variant)
    {
        const LogLine& change = *variant.lines.front().line;
        if (const auto copies = groups_.find(variant.copy); copies != groups_.end()) {
            Group& others = copies->second;
            const auto moved = std::stable_partition(others.begin(), others.end(), [&change](const WorkLine& line) {
                return !line.line->same_change(change);
            });
            variant.lines.insert(variant.lines.end(), moved, others.end());
            others.erase(moved, others.end());  // the group stays, even when empty
        }
        if (const auto kept = chosen_.find(variant.copy); kept != chosen_.end() && kept->second.line->same_change(change)) {
            variant.lines.push_back(kept->second);
            chosen_.erase(kept);
        }
    }

    std::vector<LogLine> sorted_result()
    {
        std::vector<WorkLine> joined = std::move(loose_);
        joined.reserve(joined.size() + chosen_.size());
        for (const auto& kept : chosen_) joined.push_back(kept.second);
        std::sort(joined.begin(), joined.end(), work_less);

        std::vector<LogLine> result;
        result.reserve(joined.size());
        const WorkLine* last_kept = nullptr;
        for (const WorkLine& line : joined) {
            // Equal id-less lines (both copies held the same line) are kept once.
            if (last_kept != nullptr && line.id.empty() && last_kept->id.empty() &&
                line.line->time == last_kept->line->time && compare_work(line, *last_kept) == 0) {
                continue;
            }
            last_kept = &line;
            result.push_back(*line.line);
            if (result.back().id != line.id) result.back().id = std::string(line.id);
        }
        return result;
    }

    std::unordered_map<std::string_view, Group> groups_;
    std::unordered_map<std::string_view, WorkLine> chosen_;
    std::deque<std::string_view> queue_;
    std::vector<const LogLine*> without_id_;
    std::vector<WorkLine> loose_;
    std::deque<std::string> owned_ids_;  // digests and copy ids the views point into
};

}  // namespace

std::string copy_id(std::string_view id, const LogLine& line)
{
    std::string input;
    input.reserve(kCopyIdLabel.size() + id.size() + change_text_bound(line));
    input.append(kCopyIdLabel);
    input.append(id);
    input.push_back('\0');
    input.append("{\"action\": ");
    tamrel_json::append_quoted(input, action_to_text(line.action));
    input.append(", \"entry_name\": ");
    tamrel_json::append_quoted(input, line.entry_name);
    input.append(", \"name\": ");
    tamrel_json::append_quoted(input, line.entry.name);
    input.append(", \"properties\": {");
    bool first = true;
    for (const auto& [property, value] : line.entry.properties) {
        if (!first) input.append(", ");
        first = false;
        tamrel_json::append_quoted(input, property);
        input.append(": ");
        tamrel_json::append_quoted(input, value);
    }
    input.append("}}");
    return tamrelsafe::to_hex(digest_and_wipe(input, kCopyIdBytes));
}

Database merge(const Database& first, const Database& second)
{
    Merger merger(first, second);
    Database merged;
    merged.name = first.name;
    merged.append_lines(merger.joined_lines());
    return merged;
}

}  // namespace tamrel_data
