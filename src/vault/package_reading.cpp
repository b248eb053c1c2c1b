// A package of the vault's own database mostly holds the lines of the database in memory, as
// the writer wrote them: those are recognised by their texts (a hash of their first bytes, then
// the bytes themselves) and copied from memory, and only the others are read.

#include "vault/package_reading.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "json.hpp"
#include "line_text.hpp"
#include "time_value.hpp"
#include "wiped_string.hpp"
#include "vault/replayed_names.hpp"

namespace tamrelsafe {
namespace {

using tamrel_data::DataEntry;
using tamrel_data::LogLine;
using tamrel_json::Json;

// Lines are looked up by a hash of this many first bytes (the action, the creation time and the
// entry's edit time); a line whose change text is shorter is read instead.
constexpr std::size_t kLookupBytes = 128;
// No line in the writer's form is shorter, so the log is reserved once for as many lines as the
// text could hold and never moves while it is read.
constexpr std::size_t kShortestLineBytes = 180;
constexpr TimePoint kNanosecondsPerMicrosecond = 1000;

std::size_t lookup_hash(std::string_view text) {
    return std::hash<std::string_view>{}(text.substr(0, kLookupBytes));
}

// The reader reads the line's written text back as exactly this line: its change text is kept
// in the reader's form, and its time, creation time and edit time are what the reader makes of
// their texts.
bool reads_back_as_itself(const LogLine& line) {
    return line.kept_text && line.kept_text->change_bytes >= kLookupBytes && !line.time_unreadable &&
           !line.created().empty() && line.entry().edited % kNanosecondsPerMicrosecond == 0;
}

// The lines of a log by their written texts.
class KnownLines {
public:
    explicit KnownLines(const std::vector<LogLine>& log) : log_(log) {
        index_.reserve(log.size());
        for (std::size_t at = 0; at < log.size(); ++at) {
            if (reads_back_as_itself(log[at])) index_.emplace_back(lookup_hash(log[at].kept_text->change()), at);
        }
        std::sort(index_.begin(), index_.end());
    }
    KnownLines(const KnownLines&) = delete;
    KnownLines& operator=(const KnownLines&) = delete;
    ~KnownLines() { wipe(place_); }

    // The line whose written text the text begins with, and the length of that text; null when
    // there is none. The line after the one found last is tried first: a copy of the log holds
    // most lines in the same order.
    const LogLine* find(std::string_view text, std::size_t& length) {
        if (next_ < log_.size() && matches(log_[next_], text, length)) return &log_[next_++];
        if (text.size() < kLookupBytes) return nullptr;
        const std::size_t hash = lookup_hash(text);
        for (auto at = std::lower_bound(index_.begin(), index_.end(), std::pair<std::size_t, std::size_t>(hash, 0));
             at != index_.end() && at->first == hash; ++at) {
            if (matches(log_[at->second], text, length)) {
                next_ = at->second + 1;
                return &log_[at->second];
            }
        }
        return nullptr;
    }

private:
    bool matches(const LogLine& line, std::string_view text, std::size_t& length) {
        if (!reads_back_as_itself(line)) return false;
        const tamrel_data::KeptLineText& kept = *line.kept_text;
        if (tamrel_data::kept_place_fits(line, line.id)) {
            length = kept.text.size();
            return text.starts_with(kept.text);
        }
        if (!text.starts_with(kept.change())) return false;
        place_.clear();
        tamrel_data::append_line_text_after_change(place_, line, line.id, tamrel_data::ParentMember::include);
        length = kept.change_bytes + place_.size();
        return text.substr(kept.change_bytes).starts_with(place_);
    }

    const std::vector<LogLine>& log_;
    std::vector<std::pair<std::size_t, std::size_t>> index_;  // lookup hash, line
    std::size_t next_ = 0;
    std::string place_;  // the members after a line's change, as the writer writes them
};

bool literal_at(std::string_view text, std::size_t& at, std::string_view literal) {
    if (text.substr(at, literal.size()) != literal) return false;
    at += literal.size();
    return true;
}

// The text at `at` holds the value as the writer quotes it; `at` then moves past it.
bool quoted_at(std::string_view text, std::size_t& at, std::string_view value, std::string& scratch) {
    const std::size_t size = tamrel_json::quoted_size(value);
    if (text.size() - at < size) return false;
    if (size == value.size() + 2) {  // nothing to escape
        if (text[at] != '"' || text[at + size - 1] != '"' || text.substr(at + 1, value.size()) != value) return false;
    } else {
        wipe(scratch);
        scratch.reserve(size);  // written once, never regrown
        tamrel_json::append_quoted(scratch, value);
        const bool same = text.substr(at, size) == scratch;
        wipe(scratch);
        if (!same) return false;
    }
    at += size;
    return true;
}

// The length of the entry's text as the writer writes it (DataEntry::append_json) when the
// text begins with it, else 0.
std::size_t written_entry_length(std::string_view text, const DataEntry& entry, std::string& scratch) {
    char edited[24];
    const char* edited_end = std::to_chars(edited, edited + sizeof edited, time_from_time_point(entry.edited)).ptr;
    std::size_t at = 0;
    if (!literal_at(text, at, R"({"edited": ")") ||
        !literal_at(text, at, std::string_view(edited, static_cast<std::size_t>(edited_end - edited))) ||
        !literal_at(text, at, R"(", "name": )") || !quoted_at(text, at, entry.name, scratch) ||
        !literal_at(text, at, R"(, "properties": {)")) {
        return 0;
    }
    bool first = true;
    for (const auto& [property, value] : entry.properties) {
        if ((!first && !literal_at(text, at, ", ")) || !quoted_at(text, at, property, scratch) ||
            !literal_at(text, at, ": ") || !quoted_at(text, at, value, scratch)) {
            return 0;
        }
        first = false;
    }
    return literal_at(text, at, "}}") ? at : 0;
}

bool changes_entry(const LogLine& line) {
    return line.action() == tamrel_data::Action::add || line.action() == tamrel_data::Action::update ||
           line.action() == tamrel_data::Action::remove;
}

class PackageLogReader {
public:
    PackageLogReader(const tamrel_data::Database& local, tamrel_data::Database& package)
        : local_(local), lines_(local.log), package_(package), next_entry_(local.entries.begin()) {
        streamed_.starts = [this](std::string_view member) { return start(member); };
        streamed_.take = [this](std::string& key, Json&) { take(key); };
        streamed_.read = [this](std::string& key, std::string_view rest) { return read(key, rest); };
    }
    PackageLogReader(const PackageLogReader&) = delete;
    PackageLogReader& operator=(const PackageLogReader&) = delete;
    ~PackageLogReader() {
        wipe(read_names_);
        wipe(scratch_);
    }

    bool read_all(std::string_view text) {
        package_.log.reserve(text.size() / kShortestLineBytes + 1);
        std::string error;
        Json root = Json::parse(text, error, streamed_);
        const ScopedWipe wipe_root(root);
        if (!error.empty() || given_up_ || !root.is_object() || (entries_started_ && !root["entries"].is_object()) ||
            (log_started_ && !root["log"].is_array())) {
            return false;
        }
        package_.name = root["name"].string_value();
        package_.edited = time_point_from_decimal_us(root["edited"].string_value());
        // load_database keeps the stored entries only when the log gives each of them.
        TextMarks replayed = replayed_names(package_.log);
        const auto given = [&replayed](std::string_view name) { return replayed.marked(name); };
        return std::all_of(local_names_.begin(), local_names_.end(), given) &&
               std::all_of(read_names_.begin(), read_names_.end(), given);
    }

private:
    using Kind = tamrel_json::StreamedMembers::Kind;
    enum class Reading { none, entries, log };

    Kind start(std::string_view member) {
        reading_ = Reading::none;
        if (member == "entries") {
            given_up_ = given_up_ || entries_started_;  // a repeated member replaces the earlier one
            entries_started_ = true;
            reading_ = Reading::entries;
            return Kind::object;
        }
        if (member == "log") {
            given_up_ = given_up_ || log_started_;
            log_started_ = true;
            reading_ = Reading::log;
            return Kind::array;
        }
        return Kind::none;
    }

    std::size_t read(const std::string& key, std::string_view rest) {
        if (given_up_) return 0;
        if (reading_ == Reading::entries) {
            // The text writes the entries in the order of the map: one walk finds each local one.
            while (next_entry_ != local_.entries.end() && next_entry_->first < key) ++next_entry_;
            if (next_entry_ == local_.entries.end() || next_entry_->first != key) return 0;
            const std::size_t length = written_entry_length(rest, next_entry_->second, scratch_);
            if (length > 0) local_names_.push_back(next_entry_->first);
            return length;  // 0: the parser reads the value and hands it to take
        }
        if (reading_ != Reading::log || package_.log.size() == package_.log.capacity()) {
            given_up_ = true;
            return 0;
        }
        std::size_t length = 0;
        if (const LogLine* known = lines_.find(rest, length)) {
            package_.log.push_back(*known);  // shares the content
            return length;
        }
        LogLine line;
        length = tamrel_data::read_written_line(rest, line);
        if (length == 0) {
            given_up_ = true;  // the general reader decides what such a line gives
            return 0;
        }
        package_.log.push_back(std::move(line));
        return length;
    }

    // An entry in another form, checked by the parser; only its name is needed.
    void take(const std::string& key) {
        if (reading_ == Reading::entries) {
            read_names_.push_back(key);
        } else {
            given_up_ = true;
        }
    }

    const tamrel_data::Database& local_;
    KnownLines lines_;
    tamrel_data::Database& package_;
    tamrel_json::StreamedMembers streamed_;
    Reading reading_ = Reading::none;
    bool entries_started_ = false;
    bool log_started_ = false;
    bool given_up_ = false;
    std::map<std::string, DataEntry, std::less<>>::const_iterator next_entry_;
    std::vector<std::string_view> local_names_;  // names of entries equal to local ones, into `local`
    std::vector<std::string> read_names_;        // the other names
    std::string scratch_;                        // a quoted text with escapes, wiped after each use
};

bool written_alike(const LogLine& first, const LogLine& second) {
    return first.id == second.id && first.parent_id == second.parent_id && first.time == second.time &&
           !first.time_unreadable && !second.time_unreadable &&
           (first.shares_content(second) || tamrel_data::same_kept_change(first, second));
}

bool written_alike(const DataEntry& first, const DataEntry& second) {
    return first.name == second.name && first.properties == second.properties &&
           time_from_time_point(first.edited) == time_from_time_point(second.edited);
}

// The first member from `member` on whose name is not among the sorted names from `name` on, and
// where the names stand then: both walks go forward only.
template <class Member, class Name>
std::pair<Member, Name> first_unchanged(Member member, Member end, Name name, Name names_end) {
    for (; member != end; ++member) {
        while (name != names_end && *name < member->first) ++name;
        if (name == names_end || *name != member->first) break;
    }
    return {member, name};
}

// The same line: a copy of it, read and written alike.
bool same_line(const LogLine& first, const LogLine& second) {
    return first.shares_content(second) && first.kept_text == second.kept_text && first.id == second.id &&
           first.parent_id == second.parent_id && first.time == second.time && !first.time_unreadable &&
           !second.time_unreadable;
}

bool same_entry(const DataEntry& first, const DataEntry& second) {
    return first.edited == second.edited && first.name == second.name && first.properties == second.properties;
}

}  // namespace

bool read_package_log(std::string_view text, const tamrel_data::Database& local, tamrel_data::Database& package) {
    bool read = false;
    {
        PackageLogReader reader(local, package);
        read = reader.read_all(text);
    }
    if (!read) {
        tamrel_data::wipe(package);
        package = tamrel_data::Database();
    }
    return read;
}

std::optional<std::size_t> lines_kept_from(const tamrel_data::Database& database,
                                           const tamrel_data::Database& merged) {
    const std::size_t kept = database.log.size();
    if (merged.name != database.name || merged.log.size() < kept) return std::nullopt;
    for (std::size_t at = 0; at < kept; ++at) {
        if (!written_alike(database.log[at], merged.log[at])) return std::nullopt;
    }
    // The entries that the appended lines leave alone are written as the database's.
    std::vector<std::string_view> changed;
    for (std::size_t at = kept; at < merged.log.size(); ++at) {
        if (changes_entry(merged.log[at])) changed.push_back(merged.log[at].entry_name());
    }
    std::sort(changed.begin(), changed.end());
    auto before = first_unchanged(database.entries.begin(), database.entries.end(), changed.begin(), changed.end());
    auto after = first_unchanged(merged.entries.begin(), merged.entries.end(), changed.begin(), changed.end());
    while (before.first != database.entries.end() && after.first != merged.entries.end()) {
        if (before.first->first != after.first->first || !written_alike(before.first->second, after.first->second)) {
            return std::nullopt;
        }
        before = first_unchanged(std::next(before.first), database.entries.end(), before.second, changed.end());
        after = first_unchanged(std::next(after.first), merged.entries.end(), after.second, changed.end());
    }
    if (before.first != database.entries.end() || after.first != merged.entries.end()) return std::nullopt;
    return kept;
}

bool entries_stand(const tamrel_data::Database& database, std::span<const LogLine> appended) {
    // The line that decides each name's entry in the replay: the last one of the name.
    TextTable<const LogLine*> deciding(database.log.size() + appended.size());
    std::size_t kept_entries = 0;  // entries that lines of the database decide
    const auto decide = [&deciding](const LogLine& line) {
        bool held = false;
        const LogLine*& decided = deciding.mark(line.entry_name(), held);
        if (!held) decided = &line;
        return !held;
    };
    for (auto line = appended.rbegin(); line != appended.rend(); ++line) {
        if (changes_entry(*line)) decide(*line);
    }
    for (auto line = database.log.rbegin(); line != database.log.rend(); ++line) {
        if (changes_entry(*line) && decide(*line) && line->action() != tamrel_data::Action::remove) ++kept_entries;
    }
    // Those entries stand as the database holds them, and no other entry does.
    const auto is_appended = [appended](const LogLine* line) {
        return !appended.empty() && line >= appended.data() && line < appended.data() + appended.size();
    };
    std::size_t matched = 0;
    for (const auto& [name, entry] : database.entries) {
        const LogLine* line = deciding.marked(name);
        if (line == nullptr) return false;
        if (is_appended(line)) continue;  // changed by the appended lines
        if (line->action() == tamrel_data::Action::remove || !same_entry(entry, line->entry())) return false;
        ++matched;
    }
    return matched == kept_entries;
}

std::optional<std::size_t> appended_in_place(const tamrel_data::Database& database,
                                             const std::vector<LogLine>& joined) {
    const std::size_t kept = database.log.size();
    if (joined.size() < kept) return std::nullopt;
    for (std::size_t at = 0; at < kept; ++at) {
        if (!same_line(database.log[at], joined[at])) return std::nullopt;
    }
    if (!entries_stand(database, std::span(joined).subspan(kept))) return std::nullopt;
    return kept;
}

}  // namespace tamrelsafe
