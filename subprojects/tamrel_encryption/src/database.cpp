#include "database.hpp"

#include "base64.hpp"
#include "container.hpp"
#include "database_text.hpp"
#include "errors.hpp"
#include "line_digest.hpp"
#include "keys.hpp"
#include "line_text.hpp"
#include "wiped_string.hpp"

#include <pthread.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace tamrel_data {

using tamrel_json::append_quoted;
using tamrel_json::Json;

namespace {

constexpr std::string_view kContentDigestLabel{"TamrelSafe line content 1\0", 26};
constexpr std::size_t kContentDigestBytes = 16;
constexpr std::size_t kIdBytes = 16;     // random bytes of a line id, written as 32 hex digits
constexpr std::size_t kIdPoolIds = 256;  // ids drawn from the system at a time

const char* const kActionTexts[] = {"ADD", "REMOVE", "UPDATE"};

// Names and contents wiped as each entry goes (clear() would free the names as they are).
void wipe_all_entries(std::map<std::string, DataEntry, std::less<>>& entries) noexcept {
    while (!entries.empty()) {
        auto node = entries.extract(entries.begin());
        tamrelsafe::wipe(node.key());
        wipe(node.mapped());
    }
}

bool is_named_action(Action action) {
    const auto number = static_cast<std::int32_t>(action);
    return number >= 0 && number <= 2;
}

void append_member_name(std::string& out, std::string_view name) {
    append_quoted(out, name);
    out.append(": ");
}

// Bumped in a child process after fork(), so that the child never hands out its parent's ids.
std::atomic<unsigned> fork_generation{0};

// Each thread draws the random bytes of its line ids kIdPoolIds ids at a time: one system call
// per line made writing an import of many lines wait mostly on the kernel.
struct LineIdPool {
    std::array<unsigned char, kIdPoolIds * kIdBytes> bytes{};
    std::size_t used = kIdPoolIds * kIdBytes;
    unsigned generation = 0;
};

std::string random_line_id() {
    static const bool fork_handler = [] {
        tamrel_enc::ensure_sodium();
        return pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1); }) == 0;
    }();
    (void)fork_handler;
    thread_local LineIdPool pool;
    const unsigned generation = fork_generation.load();
    if (pool.used == pool.bytes.size() || pool.generation != generation) {
        randombytes_buf(pool.bytes.data(), pool.bytes.size());
        pool.used = 0;
        pool.generation = generation;
    }
    constexpr char kHexDigits[] = "0123456789abcdef";
    std::string id(2 * kIdBytes, '0');
    for (std::size_t index = 0; index < kIdBytes; ++index) {
        const unsigned char byte = pool.bytes[pool.used + index];
        id[2 * index] = kHexDigits[byte >> 4];
        id[2 * index + 1] = kHexDigits[byte & 0x0F];
    }
    pool.used += kIdBytes;
    return id;
}

int compare_bytes(const std::string& first, const std::string& second) {
    const std::size_t common = std::min(first.size(), second.size());
    const int order = std::memcmp(first.data(), second.data(), common);  // unsigned bytes
    if (order != 0) return order;
    if (first.size() == second.size()) return 0;
    return first.size() < second.size() ? -1 : 1;
}

// Room for a decimal 64-bit number in quotes, and for the member names and separators of the
// fixed object shapes below (generous: the bounds only need to be at least the real length).
constexpr std::size_t kQuotedNumberBytes = 22;
constexpr std::size_t kEntryShapeBytes = 64;
constexpr std::size_t kPropertyShapeBytes = 4;
constexpr std::size_t kLineShapeBytes = 160;
constexpr std::size_t kQuotedTimeTextBytes = 29;

std::size_t entry_text_bound(const DataEntry& entry) {
    std::size_t size = kEntryShapeBytes + kQuotedNumberBytes + tamrel_json::quoted_size(entry.name);
    for (const auto& [property, value] : entry.properties) {
        size += kPropertyShapeBytes + tamrel_json::quoted_size(property) + tamrel_json::quoted_size(value);
    }
    return size;
}

}  // namespace

// The kept text of the line written whole: its id (as the given one), parent and time are
// still what the text was written for.
bool kept_place_fits(const LogLine& line, std::string_view id) {
    constexpr std::string_view kBeforeId = R"(, "id": ")";
    constexpr std::string_view kBeforeParent = R"(", "parent_id": ")";
    if (!line.kept_text || line.time_unreadable || line.time != line.kept_text->time) return false;
    const std::string_view place = line.kept_text->place();
    const std::size_t parent_at = kBeforeId.size() + id.size() + kBeforeParent.size();
    return place.size() > parent_at + line.parent_id.size() && place.starts_with(kBeforeId) &&
           place.substr(kBeforeId.size(), id.size()) == id &&
           place.substr(kBeforeId.size() + id.size(), kBeforeParent.size()) == kBeforeParent &&
           place.substr(parent_at, line.parent_id.size()) == line.parent_id &&
           place[parent_at + line.parent_id.size()] == '"';
}

namespace {

// line_text_bound of a line whose kept text is not written whole.
std::size_t written_line_text_bound(const LogLine& line) {
    const std::size_t change = line.kept_text
                                   ? line.kept_text->change_bytes
                                   : entry_text_bound(line.entry()) + tamrel_json::quoted_size(line.created()) +
                                         tamrel_json::quoted_size(line.entry_name());
    std::size_t size =
        kLineShapeBytes + change + tamrel_json::quoted_size(line.id) + tamrel_json::quoted_size(line.parent_id);
    if (line.time_unreadable) return size + line.raw_t.dump().size() + line.raw_time.dump().size();
    return size + kQuotedNumberBytes + kQuotedTimeTextBytes;
}

}  // namespace

std::size_t line_text_bound(const LogLine& line) {
    return kept_place_fits(line, line.id) ? line.kept_text->text.size() : written_line_text_bound(line);
}

std::size_t change_text_bound(const LogLine& line) {
    return kEntryShapeBytes + entry_text_bound(line.entry()) + tamrel_json::quoted_size(line.entry_name());
}

// Lines are written member by member in the text form, keys in bytewise order: first the change,
// then the members that place the line in its log.
namespace {

void append_content_text(std::string& out, const LineContent& content) {
    out.push_back('{');
    append_member_name(out, "action");
    append_quoted(out, action_to_text(content.action));
    out.append(", ");
    append_member_name(out, "created");
    append_quoted(out, content.created);
    out.append(", ");
    append_member_name(out, "entry");
    content.entry.append_json(out);
    out.append(", ");
    append_member_name(out, "entry_name");
    append_quoted(out, content.entry_name);
}

}  // namespace

void append_change_text(std::string& out, const LogLine& line) {
    if (line.kept_text) {
        out.append(line.kept_text->change());
        return;
    }
    append_content_text(out, line.content());
}

std::size_t hash_of_change(const LineContent& content) {
    if (!is_named_action(content.action)) {
        // Has no text; hashed from its fields (no line with a named action has its change).
        const std::hash<std::string_view> hash;
        std::size_t value = static_cast<std::size_t>(content.action);
        const auto mix = [&value](std::size_t part) { value ^= part + 0x9e3779b97f4a7c15ULL + (value << 6) + (value >> 2); };
        mix(hash(content.entry.name));
        for (const auto& [property, text] : content.entry.properties) {
            mix(hash(property));
            mix(hash(text));
        }
        mix(hash(content.entry_name));
        return value == 0 ? 1 : value;
    }
    std::string text;
    const tamrelsafe::ScopedWipe wipe_text(text);
    text.reserve(kEntryShapeBytes + entry_text_bound(content.entry) + tamrel_json::quoted_size(content.created) +
                 tamrel_json::quoted_size(content.entry_name));
    append_content_text(text, content);
    const std::optional<std::size_t> hash = hash_of_written_change(text);
    assert(hash);  // the writer's own form
    return hash.value_or(1);
}

void append_line_text(std::string& out, const LogLine& line, std::string_view id, ParentMember parent) {
    if (parent == ParentMember::include && kept_place_fits(line, id)) {
        out.append(line.kept_text->text);
        return;
    }
    append_change_text(out, line);
    append_line_text_after_change(out, line, id, parent);
}

void append_line_text_after_change(std::string& out, const LogLine& line, std::string_view id, ParentMember parent) {
    out.append(", ");
    append_member_name(out, "id");
    append_quoted(out, id);
    if (parent == ParentMember::include) {
        out.append(", ");
        append_member_name(out, "parent_id");
        append_quoted(out, line.parent_id);
    }
    out.append(", ");
    append_member_name(out, "t");
    if (line.time_unreadable) {
        // Written back exactly as read; "time" is left out when it was absent.
        line.raw_t.dump(out);
        if (!line.raw_time.is_null()) {
            out.append(", ");
            append_member_name(out, "time");
            line.raw_time.dump(out);
        }
    } else {
        append_quoted(out, tamrelsafe::int64_to_decimal(line.time));
        out.append(", ");
        append_member_name(out, "time");
        append_quoted(out, tamrelsafe::time_to_text(line.time));
    }
    out.push_back('}');
}

int compare_lines(const LogLine& first, std::string_view first_id, const LogLine& second, std::string_view second_id) {
    // The shortcut holds only where the texts are fully determined by these fields: an
    // unreadable time is written from its raw values, which the shortcut does not see.
    if (!first.time_unreadable && !second.time_unreadable && first_id == second_id && first.time == second.time &&
        (first.shares_content(second) || (first.same_change(second) && first.created() == second.created() &&
                                          first.entry().edited == second.entry().edited))) {
        return 0;
    }
    std::string first_text;
    std::string second_text;
    first_text.reserve(line_text_bound(first) + tamrel_json::quoted_size(first_id));
    second_text.reserve(line_text_bound(second) + tamrel_json::quoted_size(second_id));
    append_line_text(first_text, first, first_id, ParentMember::leave_out);
    append_line_text(second_text, second, second_id, ParentMember::leave_out);
    const int order = compare_bytes(first_text, second_text);
    tamrelsafe::wipe(first_text);
    tamrelsafe::wipe(second_text);
    return order;
}

namespace {

// Readers take strings out of the parsed tree instead of copying them.
Json* find_member(Json::object& members, std::string_view key) {
    const auto found = members.find(key);
    return found == members.end() ? nullptr : &found->second;
}

std::string take_string_member(Json::object& members, std::string_view key) {
    Json* member = find_member(members, key);
    return member == nullptr ? std::string() : member->take_string();
}

DataEntry entry_from_members(Json::object members) {
    const tamrelsafe::ScopedWipe wipe_left_overs(members);  // names and ignored members
    DataEntry entry;
    entry.name = take_string_member(members, "name");
    entry.edited = tamrelsafe::time_point_from_decimal_us(take_string_member(members, "edited"));
    if (Json* properties = find_member(members, "properties")) {
        Json::object property_members = properties->take_object();
        for (auto& [property, value] : property_members) {
            entry.properties.emplace_hint(entry.properties.end(), property, value.take_string());
        }
        tamrel_json::wipe(property_members);
    }
    return entry;
}

LogLine line_from_members(Json::object members) {
    const tamrelsafe::ScopedWipe wipe_left_overs(members);  // names and ignored members
    LogLine line;
    line.id = take_string_member(members, "id");
    line.parent_id = take_string_member(members, "parent_id");
    Json* time_member = find_member(members, "time");
    Json* t_member = find_member(members, "t");
    const std::string& time_text = time_member == nullptr ? std::string() : time_member->string_value();
    const std::string& t_text = t_member == nullptr ? std::string() : t_member->string_value();
    if (const auto time = tamrelsafe::time_from_text(time_text)) {
        line.time = *time;
    } else if (const auto t = tamrelsafe::time_from_decimal(t_text)) {
        line.time = *t;
    } else {
        line.time_unreadable = true;
        line.time = tamrelsafe::int64_from_text(t_text);
        if (time_member != nullptr) line.raw_time = std::move(*time_member);
        if (t_member != nullptr) line.raw_t = std::move(*t_member);
    }
    LineContent& content = line.edit_content();
    content.created = take_string_member(members, "created");
    if (content.created.empty() && !line.time_unreadable) content.created = tamrelsafe::time_to_text(line.time);
    Json* action = find_member(members, "action");
    content.action = action_from_text(action == nullptr ? std::string_view() : action->string_value());
    content.entry_name = take_string_member(members, "entry_name");
    if (Json* entry = find_member(members, "entry")) content.entry = entry_from_members(entry->take_object());
    return line;
}

}  // namespace

std::size_t change_hash(const LogLine& line) { return line.change_hash(); }

SharedText::SharedText(std::string text) noexcept : text_(std::move(text)) {}

SharedText::~SharedText() { tamrelsafe::wipe(text_); }

KeptText SharedText::keep(const std::shared_ptr<SharedText>& whole, std::size_t at, std::size_t length,
                          std::size_t change_bytes, TimeValue time) {
    SharedText& shared = *whole;
    if (shared.used_in_last_ == kRecordsPerBlock) {
        shared.records_.push_back(std::make_unique<KeptLineText[]>(kRecordsPerBlock));
        shared.used_in_last_ = 0;
    }
    KeptLineText& record = shared.records_.back()[shared.used_in_last_++];
    record = KeptLineText{std::string_view(shared.text_).substr(at, length), change_bytes, time};
    return KeptText(whole, &record);  // shares the whole text's count: no block of its own
}

namespace {

// A kept text's own copy of its bytes, in one block with its record.
struct OwnKeptText {
    std::string bytes;
    KeptLineText kept;
    explicit OwnKeptText(std::string text) : bytes(std::move(text)) {}
    OwnKeptText(const OwnKeptText&) = delete;
    OwnKeptText& operator=(const OwnKeptText&) = delete;
    ~OwnKeptText() { tamrelsafe::wipe(bytes); }
};

// Takes the text's buffer as it is.
KeptText keep_own_text(std::string& text, std::size_t change_bytes, TimeValue time) {
    auto own = std::make_shared<OwnKeptText>(std::move(text));
    own->kept = KeptLineText{own->bytes, change_bytes, time};
    return KeptText(own, &own->kept);
}

}  // namespace

KeptText keep_text(std::string_view text, std::size_t change_bytes, TimeValue time) {
    std::string copy(text);
    return keep_own_text(copy, change_bytes, time);
}

void keep_written_text(LogLine& line) {
    line.kept_text.reset();
    std::string text;
    const tamrelsafe::ScopedWipe wipe_text(text);  // when it throws before the text is kept
    text.reserve(line_text_bound(line));
    append_change_text(text, line);
    const std::size_t change_bytes = text.size();
    // As the reader keeps them: the whole line only where its ids need no escapes.
    if (tamrel_json::quoted_size(line.id) == line.id.size() + 2 &&
        tamrel_json::quoted_size(line.parent_id) == line.parent_id.size() + 2) {
        append_line_text_after_change(text, line, line.id, ParentMember::include);
    }
    line.kept_text = keep_own_text(text, change_bytes, line.time);
}

// ---------------------------------------------------------------------------------------------
// Actions

std::string action_to_text(Action action) {
    if (!is_named_action(action)) throw InvalidActionType(static_cast<int>(action));
    return kActionTexts[static_cast<int>(action)];
}

Action action_from_text(std::string_view text) {
    for (int number = 0; number < 3; ++number) {
        if (text == kActionTexts[number]) return static_cast<Action>(number);
    }
    throw InvalidActionType(std::string(text));
}

// ---------------------------------------------------------------------------------------------
// Entries

void DataEntry::touch() { edited = tamrelsafe::time_point_now(); }

void DataEntry::add_property(const std::string& property, const std::string& value) {
    if (properties.contains(property)) throw EntryAlreadyHasProperty(property, name);
    properties.emplace(property, value);
    touch();
}

void DataEntry::set_property(const std::string& property, const std::string& value) {
    properties.insert_or_assign(property, value);
    touch();
}

std::string DataEntry::get_property(const std::string& property) const {
    const auto found = properties.find(property);
    if (found == properties.end()) throw PropertyDoesNotExist(property, name);
    return found->second;
}

void DataEntry::remove_property(const std::string& property) {
    const auto found = properties.find(property);
    if (found == properties.end()) throw PropertyDoesNotExist(property, name);
    properties.erase(found);
    touch();
}

std::vector<std::string> DataEntry::property_names() const {
    std::vector<std::string> names;
    names.reserve(properties.size());
    for (const auto& property : properties) names.push_back(property.first);
    return names;
}

bool DataEntry::operator==(const DataEntry& other) const {
    return name == other.name && properties == other.properties;
}

Json DataEntry::to_json() const {
    Json::object property_members;
    for (const auto& [property, value] : properties) {
        property_members.emplace_hint(property_members.end(), property, value);
    }
    return Json::object{
        {"edited", tamrelsafe::time_point_to_decimal_us(edited)},
        {"name", name},
        {"properties", std::move(property_members)},
    };
}

DataEntry DataEntry::from_json(const Json& value) {
    Json copy = value;
    return entry_from_members(copy.take_object());
}

void DataEntry::append_json(std::string& out) const {
    out.push_back('{');
    append_member_name(out, "edited");
    append_quoted(out, tamrelsafe::time_point_to_decimal_us(edited));
    out.append(", ");
    append_member_name(out, "name");
    append_quoted(out, name);
    out.append(", ");
    append_member_name(out, "properties");
    out.push_back('{');
    bool first = true;
    for (const auto& [property, value] : properties) {
        if (!first) out.append(", ");
        first = false;
        append_member_name(out, property);
        append_quoted(out, value);
    }
    out.append("}}");
}

// ---------------------------------------------------------------------------------------------
// Lines

LogLine::LogLine(std::string parent, Action change, std::string name, DataEntry content)
    : parent_id(std::move(parent)) {
    const TimePoint now = tamrelsafe::time_point_now();
    time = tamrelsafe::time_from_time_point(now);
    content_ = std::make_shared<SharedContent>(
        LineContent{tamrelsafe::time_point_to_text(now), change, std::move(name), std::move(content)});
    id = random_line_id();
}

LogLine::SharedContent::~SharedContent() {
    tamrelsafe::wipe(content.entry_name);
    wipe(content.entry);
}

const LineContent& LogLine::no_content() {
    static const LineContent empty;
    return empty;
}

LineContent& LogLine::edit_content() {
    kept_text.reset();
    if (!content_) {
        content_ = std::make_shared<SharedContent>();
    } else if (content_.use_count() > 1) {
        content_ = std::make_shared<SharedContent>(content_->content);
    } else {
        content_->hash.store(0, std::memory_order_relaxed);
    }
    return content_->content;
}

void LogLine::share_equal_properties(const Properties& equal) {
    if (!content_ || content_.use_count() != 1) return;
    Properties& own = content_->content.entry.properties;
    if (!own.shares(equal) && own == equal) own = equal;
}

std::size_t LogLine::change_hash() const {
    if (!content_) return hash_of_change(no_content());
    std::size_t hash = content_->hash.load(std::memory_order_relaxed);
    if (hash == 0) {
        // The kept text is one block, where the content is many.
        const std::optional<std::size_t> written =
            kept_text ? hash_of_written_change(kept_text->change()) : std::nullopt;
        hash = written ? *written : hash_of_change(content_->content);
        content_->hash.store(hash, std::memory_order_relaxed);
    }
    return hash;
}

Json LogLine::to_json() const {
    std::string text;
    text.reserve(line_text_bound(*this));
    append_line_text(text, *this, id, ParentMember::include);
    std::string error;
    Json value = Json::parse(text, error);
    tamrelsafe::wipe(text);
    return value;
}

LogLine LogLine::from_json(const Json& value) {
    Json copy = value;
    return line_from_members(copy.take_object());
}

std::string LogLine::to_text_without_parent() const {
    std::string text;
    text.reserve(line_text_bound(*this));
    append_line_text(text, *this, id, ParentMember::leave_out);
    return text;
}

std::string LogLine::content_digest() const {
    tamrel_enc::ensure_sodium();
    std::string input;
    input.reserve(kContentDigestLabel.size() + line_text_bound(*this));
    input.append(kContentDigestLabel);
    append_change_text(input, *this);
    input.push_back('}');
    return tamrelsafe::to_hex(digest_and_wipe(input, kContentDigestBytes));
}

bool same_kept_change(const LogLine& first, const LogLine& second) {
    return first.kept_text && second.kept_text && first.kept_text->change() == second.kept_text->change();
}

bool LogLine::same_change(const LogLine& other) const {
    // One text to compare is read faster than the content's many blocks.
    if (shares_content(other) || same_kept_change(*this, other)) return true;
    // Hashes already computed tell most different changes apart without reading them.
    if (content_ && other.content_) {
        const std::size_t hash = content_->hash.load(std::memory_order_relaxed);
        const std::size_t other_hash = other.content_->hash.load(std::memory_order_relaxed);
        if (hash != 0 && other_hash != 0 && hash != other_hash) return false;
    }
    return action() == other.action() && entry_name() == other.entry_name() && entry() == other.entry();
}

bool LogLine::differs(const LogLine& other) const { return id != other.id || !same_change(other); }

int LogLine::compare(const LogLine& other) const { return compare_lines(*this, id, other, other.id); }

bool LogLine::operator==(const LogLine& other) const { return id == other.id && compare(other) == 0; }

bool LogLine::operator<(const LogLine& other) const {
    if (time != other.time) return time < other.time;
    return id < other.id;
}

bool LogLine::time_is_valid() const { return !time_unreadable && time >= kEarliestLineTime; }

void LogLine::set_time(TimeValue new_time) {
    if (id.empty()) id = content_digest();
    time = new_time;
    time_unreadable = false;
    raw_time = Json();
    raw_t = Json();
}

bool log_line_less(const LogLine& first, const LogLine& second) {
    if (first.time != second.time) return first.time < second.time;
    if (first.id != second.id) return first.id < second.id;
    if (!first.id.empty()) return false;
    return first.compare(second) < 0;
}

// ---------------------------------------------------------------------------------------------
// Database

Database::Database() : loaded(tamrelsafe::time_point_now()) {}

void append_text_head(std::string& out, TimePoint edited) {
    out.append(kEditedStart);
    append_quoted(out, tamrelsafe::time_point_to_decimal_us(edited));
    out.append(kEntriesStart);
}

std::string Database::to_json_text() const { return to_json_text(0, 0); }

std::string Database::to_json_text(std::size_t room_before, std::size_t room_after) const {
    std::string out;
    to_json_text(out, room_before, room_after);
    return out;
}

namespace {

// The database text written piece by piece: the head, each entry, each line and the end, through
// `put`, which is given a string to write the piece into and then, for a line written whole from
// its kept text (as whole[at] tells), that text instead.
template <class Put, class PutKept>
void write_text_pieces(const Database& database, const std::vector<bool>& whole, Put&& put, PutKept&& put_kept) {
    put([&](std::string& out) {
        append_text_head(out, database.edited);
    });
    bool first = true;
    for (const auto& [key, entry] : database.entries) {
        put([&, &key = key, &entry = entry](std::string& out) {
            if (!first) out.append(kSeparator);
            first = false;
            append_member_name(out, key);
            entry.append_json(out);
        });
    }
    put([](std::string& out) {
        out.push_back('}');
        out.append(kLogStart);
    });
    for (std::size_t at = 0; at < database.log.size(); ++at) {
        const LogLine& line = database.log[at];
        if (at > 0) put([](std::string& out) { out.append(kSeparator); });
        if (whole[at]) {
            put_kept(std::string_view(line.kept_text->text));
        } else {
            put([&](std::string& out) {
                append_change_text(out, line);
                append_line_text_after_change(out, line, line.id, ParentMember::include);
            });
        }
    }
    put([&](std::string& out) {
        out.append(kNameStart);
        append_quoted(out, database.name);
        out.push_back('}');
    });
}

// Whether each line's kept text is written whole, decided once (the check reads the line's id,
// parent and kept text, which lie apart in memory), and bounds of the text's length and of its
// longest piece.
struct TextPlan {
    std::vector<bool> whole;
    std::size_t bound = 0;
    std::size_t largest_piece = 0;

    explicit TextPlan(const Database& database) : whole(database.log.size()) {
        const auto add = [this](std::size_t piece) {
            bound += piece;
            largest_piece = std::max(largest_piece, piece);
        };
        add(kEntryShapeBytes + kQuotedNumberBytes + tamrel_json::quoted_size(database.name));
        for (const auto& [key, entry] : database.entries) {
            add(kPropertyShapeBytes + tamrel_json::quoted_size(key) + entry_text_bound(entry));
        }
        for (std::size_t at = 0; at < database.log.size(); ++at) {
            const LogLine& line = database.log[at];
            whole[at] = kept_place_fits(line, line.id);
            add(2 + (whole[at] ? line.kept_text->text.size() : written_line_text_bound(line)));
        }
    }
};

}  // namespace

void Database::to_json_text(std::string& out, std::size_t room_before, std::size_t room_after) const {
    // Entries are written from their members: with the writer's scan of plain runs that costs less
    // than finding the line that holds the same entry and comparing the two.
    const TextPlan plan(*this);
    out.clear();
    out.reserve(room_before + room_after + plan.bound);  // one buffer: the text holds every secret of the database
    out.assign(room_before, '\0');
    try {
        write_text_pieces(
            *this, plan.whole, [&out](auto&& write) { write(out); },
            [&out](std::string_view kept) { out.append(kept); });
    } catch (...) {
        tamrelsafe::wipe(out);
        throw;
    }
}

namespace {

// Hands the database's text to take piece by piece, in order, until take answers false: the pieces
// written anew go through one small buffer that never grows and is zeroed after each, the kept
// texts of lines are handed where they lie. No second text of the database's size is made.
template <class Take>
void take_text_pieces(const Database& database, Take&& take) {
    const TextPlan plan(database);
    std::string piece;
    const tamrelsafe::ScopedWipe wipe_piece(piece);
    piece.reserve(plan.largest_piece);
    bool going = true;
    write_text_pieces(
        database, plan.whole,
        [&](auto&& write) {
            if (!going) return;
            write(piece);
            going = take(std::string_view(piece));
            sodium_memzero(piece.data(), piece.size());
            piece.clear();
        },
        [&](std::string_view kept) {
            if (going) going = take(kept);
        });
}

}  // namespace

bool Database::writes_text(std::string_view text) const {
    // Each piece is compared where it falls in the text.
    std::size_t at = 0;
    bool same = true;
    take_text_pieces(*this, [&](std::string_view written) {
        same = text.substr(at, written.size()) == written;
        at += written.size();
        return same;
    });
    return same && at == text.size();
}

std::size_t Database::text_size() const {
    std::size_t size = 0;
    take_text_pieces(*this, [&size](std::string_view piece) {
        size += piece.size();
        return true;
    });
    return size;
}

namespace {

// Appends a line; when the log must grow, the texts left behind in the old storage by moving
// (short strings live inside the lines) are wiped before it is released.
void append_read_line(std::vector<LogLine>& log, LogLine line) {
    if (log.size() == log.capacity()) {
        std::vector<LogLine> larger;
        larger.reserve(std::max<std::size_t>(64, log.capacity() * 2));
        for (LogLine& moved : log) {
            larger.push_back(std::move(moved));
            wipe(moved);
        }
        log.swap(larger);
    }
    log.push_back(std::move(line));
}

// The database of a parsed text (the whole tree at once): the general reader, which also
// decides every refusal.
Database database_from_tree(Json& root) {
    Database database;
    Json::object members = root.take_object();
    const tamrelsafe::ScopedWipe wipe_left_overs(members);  // names and ignored members
    try {
        if (Json* entries = find_member(members, "entries")) {
            Json::object entry_members = entries->take_object();
            const tamrelsafe::ScopedWipe wipe_entry_members(entry_members);
            for (auto& [key, value] : entry_members) {
                database.entries.emplace_hint(database.entries.end(), key, entry_from_members(value.take_object()));
            }
        }
        database.name = take_string_member(members, "name");
        database.edited = tamrelsafe::time_point_from_decimal_us(take_string_member(members, "edited"));
        if (Json* log = find_member(members, "log")) {
            Json::array lines = log->take_array();
            const tamrelsafe::ScopedWipe wipe_lines(lines);
            database.log.reserve(lines.size());
            for (Json& line : lines) database.log.push_back(line_from_members(line.take_object()));
        }
    } catch (...) {
        wipe(database);  // a load that fails halfway: what was read so far held secrets
        throw;
    }
    return database;
}

// Reading a text with its entries and log lines taken one at a time while it is parsed, so that
// the tree of the whole text is never held: only one entry's or line's tree exists at a time.
class StreamedDatabase {
public:
    // A typical line in the writer's form takes more than this many bytes (the shortest about
    // 180): the log is reserved once for as many lines as the text could hold at this size, so
    // that it seldom moves while it is read; a text of shorter lines grows it as usual (the
    // reserved room is only address space until lines fill it).
    static constexpr std::size_t kShortestWrittenLineBytes = 256;

    // With a shared text, the lines read in the writer's form keep views into it.
    explicit StreamedDatabase(std::size_t text_bytes, const std::shared_ptr<SharedText>* shared = nullptr)
        : most_lines_(text_bytes / kShortestWrittenLineBytes), shared_(shared) {
        streamed_.starts = [this](std::string_view member) { return start(member); };
        streamed_.take = [this](std::string& key, Json& value) { take(key, value); };
        streamed_.read = [this](std::string& key, std::string_view rest) { return read(key, rest); };
    }
    StreamedDatabase(const StreamedDatabase&) = delete;
    StreamedDatabase& operator=(const StreamedDatabase&) = delete;
    ~StreamedDatabase() { wipe(database_); }

    const tamrel_json::StreamedMembers& members() const { return streamed_; }
    // A line whose reading threw: the general reader then decides what the text gives.
    bool refused() const { return refused_; }

    // The database, with the rest of the text's top object (name, edited, the kind of the
    // last "entries" and "log" members).
    Database finish(Json& root) {
        Json::object members = root.take_object();
        const tamrelsafe::ScopedWipe wipe_left_overs(members);  // names and ignored members
        const Json* entries = find_member(members, "entries");
        if (entries == nullptr || !entries->is_object()) wipe_entries();
        const Json* log = find_member(members, "log");
        if (log == nullptr || !log->is_array()) wipe_log();
        database_.name = take_string_member(members, "name");
        database_.edited = tamrelsafe::time_point_from_decimal_us(take_string_member(members, "edited"));
        return std::move(database_);
    }

private:
    using Kind = tamrel_json::StreamedMembers::Kind;

    Kind start(std::string_view member) {
        reading_ = Kind::none;
        if (member == "entries") {
            wipe_entries();  // a repeated member replaces the earlier one
            reading_ = Kind::object;
        } else if (member == "log") {
            wipe_log();
            database_.log.reserve(most_lines_);
            index_stored_entries();
            reading_ = Kind::array;
        }
        return reading_;
    }

    // Entries and lines in the writer's own form, read straight from the text.
    std::size_t read(const std::string& key, std::string_view rest) {
        if (reading_ == Kind::object) {
            DataEntry entry;
            const std::size_t length = read_written_entry(rest, entry);
            if (length > 0) place_entry(key, std::move(entry));
            return length;
        }
        if (refused_) return 0;
        LogLine line;
        const std::size_t length = read_written_line(rest, line, shared_, stored_.empty() ? nullptr : &find_stored_);
        if (length > 0) append_read_line(database_.log, std::move(line));
        return length;
    }

    // Every other entry and line, from its parsed tree.
    void take(const std::string& key, Json& value) {
        if (reading_ == Kind::object) {
            place_entry(key, entry_from_members(value.take_object()));
            return;
        }
        if (refused_) return;
        try {
            append_line(line_from_members(value.take_object()));
        } catch (...) {
            refused_ = true;
        }
    }

    // A line that sets a stored entry's properties (mostly the last line of each name) shares
    // them, so that an entry and its line hold one map: a line in the writer's form is read into
    // no map of its own, another lets go of its own as soon as it was read. The stored entries
    // are those read before the log.
    void append_line(LogLine line) {
        if (!stored_.empty()) {
            const auto stored = stored_.find(line.entry_name());
            if (stored != stored_.end()) line.share_equal_properties(stored->second->properties);
        }
        append_read_line(database_.log, std::move(line));
    }

    void index_stored_entries() {
        stored_.clear();
        stored_.reserve(database_.entries.size());
        for (const auto& [key, entry] : database_.entries) stored_.emplace(key, &entry);
    }

    void place_entry(const std::string& key, DataEntry entry) {
        const std::size_t before = database_.entries.size();
        const auto place = database_.entries.try_emplace(database_.entries.end(), key);
        if (database_.entries.size() == before) wipe(place->second);  // a repeated name: the later wins
        place->second = std::move(entry);
    }

    void wipe_entries() {
        stored_.clear();
        wipe_all_entries(database_.entries);
    }

    void wipe_log() {
        tamrelsafe::wipe(database_.log);
        refused_ = false;
    }

    tamrel_json::StreamedMembers streamed_;
    Database database_;
    std::unordered_map<std::string_view, const DataEntry*> stored_;  // by name, while the log is read
    StoredProperties find_stored_ = [this](std::string_view name) -> const Properties* {
        const auto found = stored_.find(name);
        return found == stored_.end() ? nullptr : &found->second->properties;
    };
    std::size_t most_lines_;
    const std::shared_ptr<SharedText>* shared_;
    Kind reading_ = Kind::none;
    bool refused_ = false;
};

}  // namespace

namespace {

Database read_database_text(std::string_view text, const std::shared_ptr<SharedText>* shared) {
    std::string error;
    StreamedDatabase streamed(text.size(), shared);
    Json root = Json::parse(text, error, streamed.members());
    const tamrelsafe::ScopedWipe wipe_root(root);
    if (!error.empty()) throw DatabaseLoadError();
    if (!root.is_object() || streamed.refused()) {
        // What the text gives then is rare enough to be read the general way.
        Json whole = Json::parse(text, error);
        const tamrelsafe::ScopedWipe wipe_whole(whole);
        return database_from_tree(whole);
    }
    return streamed.finish(root);
}

}  // namespace

Database Database::from_json_text(std::string_view text) { return read_database_text(text, nullptr); }

Database Database::from_shared_text(const std::shared_ptr<SharedText>& text) {
    return read_database_text(text->text(), &text);
}

void Database::save(const tamrel_storage::WriteTarget& target, const tamrel_enc::Key& key) const {
    std::string file = to_json_text(tamrel_storage::container_room_before(key), tamrel_storage::kContainerRoomAfter);
    tamrel_storage::seal_in_place(tamrel_storage::kDatabaseMagic, file, key);  // no plaintext left
    tamrel_storage::write_database_container(target, file);
    saved = tamrelsafe::time_point_now();
}

void Database::replay() {
    // Only the last line of each name decides its entry: walk back and copy that one alone.
    wipe_all_entries(entries);
    std::unordered_set<std::string_view> decided;
    decided.reserve(log.size());
    for (auto line = log.rbegin(); line != log.rend(); ++line) {
        if (!is_named_action(line->action()) || !decided.insert(line->entry_name()).second) continue;
        if (line->action() != Action::remove) entries.emplace(line->entry_name(), line->entry());
    }
    if (!log.empty()) edited = tamrelsafe::time_to_time_point(log.back().time);
}

void Database::set_log(std::vector<LogLine> lines) {
    log = std::move(lines);
    replay();
}

DataEntry Database::get_entry(const std::string& entry_name) const {
    const auto found = entries.find(entry_name);
    if (found == entries.end()) throw EntryDoesNotExist(entry_name, name);
    return found->second;
}

std::vector<std::string> Database::entry_names() const {
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (const auto& entry : entries) names.push_back(entry.first);
    return names;
}

std::vector<std::string> Database::entry_names_with_prefix(std::string_view prefix) const {
    std::vector<std::string> names;
    for (auto entry = entries.lower_bound(prefix); entry != entries.end() && entry->first.starts_with(prefix);
         ++entry) {
        names.push_back(entry->first);
    }
    return names;
}

TimePoint Database::touch() {
    edited = tamrelsafe::time_point_now();
    return edited;
}

TimePoint Database::latest_edit_time() const {
    TimePoint latest = edited;
    for (const auto& entry : entries) latest = std::max(latest, entry.second.edited);
    return latest;
}

bool Database::has_unsaved_changes() const {
    const TimePoint latest = latest_edit_time();
    return latest > loaded && latest > saved;
}

bool Database::operator==(const Database& other) const {
    if (name != other.name || log.size() != other.log.size() || entries != other.entries) return false;
    for (std::size_t index = 0; index < log.size(); ++index) {
        if (log[index].id != other.log[index].id || !log[index].same_change(other.log[index])) return false;
    }
    return true;
}

bool Database::changes_contained_in(const Database& other) const {
    std::unordered_multimap<std::size_t, const LogLine*> others;
    others.reserve(other.log.size());
    for (const LogLine& line : other.log) others.emplace(change_hash(line), &line);
    for (const LogLine& line : log) {
        const auto [begin, end] = others.equal_range(change_hash(line));
        const bool found =
            std::any_of(begin, end, [&line](const auto& candidate) { return candidate.second->same_change(line); });
        if (!found) return false;
    }
    return true;
}

void wipe(DataEntry& entry) noexcept {
    tamrelsafe::wipe(entry.name);
    entry.properties.clear();
}

void wipe(LogLine& line) noexcept {
    line.content_.reset();
    line.kept_text.reset();
}

void wipe(Database& database) noexcept {
    wipe_all_entries(database.entries);
    tamrelsafe::wipe(database.log);
}

}  // namespace tamrel_data
