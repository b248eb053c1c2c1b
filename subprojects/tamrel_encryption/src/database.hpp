#pragma once

// The decrypted content of one database: entries by name and the append-only edit log in which
// every line carries the whole content of one entry after one change; their JSON form (the
// plaintext of the encrypted container), the identity and order of log lines, and the edits.
//
// Errors are the tamrel_data family of errors.hpp (tamrel_enc::InitializationError from the
// digests). One thread at a time per database.

#include "json.hpp"
#include "properties.hpp"
#include "time_value.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamrel_enc {
class Key;
}
namespace tamrel_storage {
struct WriteTarget;
}

namespace tamrel_data {

using tamrelsafe::TimePoint;  // nanoseconds since 1970, wall clock
using tamrelsafe::TimeValue;  // microseconds since 1970

// 2021-01-01T00:00:00Z: no new line is dated earlier, and earlier lines are not trusted.
inline constexpr TimeValue kEarliestLineTime = 1609459200000000;
// How far a line's time may lie ahead of this device's clock before it is rejected.
inline constexpr std::int64_t kToleratedClockLeadMicroseconds = 300000000;

// Any 32-bit number can be held; only the three named ones have a text.
enum class Action : std::int32_t { add = 0, remove = 1, update = 2 };

// "ADD", "REMOVE", "UPDATE"; another number or text throws InvalidActionType.
[[nodiscard]] std::string action_to_text(Action action);
[[nodiscard]] Action action_from_text(std::string_view text);

// A line's text as read, in the writer's own form: first its change (action, created, entry and
// entry_name, which a line never changes once made), then the members that place it in its log
// (empty when the id or parent needed escapes), written for the given time. A view into the text
// the line was read from (SharedText) or into a copy of its own; unchanging, shared by copies of
// the line, and the bytes it views are wiped when the last holder of them lets go.
struct KeptLineText {
    std::string_view text;
    std::size_t change_bytes = 0;
    TimeValue time = 0;

    [[nodiscard]] std::string_view change() const { return text.substr(0, change_bytes); }
    [[nodiscard]] std::string_view place() const { return text.substr(change_bytes); }
};
// Holds the bytes it views alive: the whole text it was read from, or its own copy.
using KeptText = std::shared_ptr<const KeptLineText>;

// A whole text that lines are read from (Database::from_shared_text), never changed: the kept
// texts of those lines view it instead of copying their lines, and it is wiped when the last of
// them, or anyone else holding it, lets it go. The records of the views are kept with it, many to
// a block, and are made only by the reader while it alone holds the text.
class SharedText {
public:
    explicit SharedText(std::string text) noexcept;  // the buffer is taken as it is, not copied
    ~SharedText();                                   // wipes the text
    SharedText(const SharedText&) = delete;
    SharedText& operator=(const SharedText&) = delete;

    [[nodiscard]] std::string_view text() const { return text_; }
    // The kept text of the bytes [at, at + length) of the text, holding the whole text alive.
    [[nodiscard]] static KeptText keep(const std::shared_ptr<SharedText>& whole, std::size_t at, std::size_t length,
                                       std::size_t change_bytes, TimeValue time);

private:
    static constexpr std::size_t kRecordsPerBlock = 1024;
    std::string text_;
    std::vector<std::unique_ptr<KeptLineText[]>> records_;
    std::size_t used_in_last_ = kRecordsPerBlock;
};

// A kept text of its own: a copy of the bytes.
[[nodiscard]] KeptText keep_text(std::string_view text, std::size_t change_bytes, TimeValue time);

struct DataEntry {
    std::string name;
    Properties properties;  // shared by the entry's copies until one of them changes it
    TimePoint edited = 0;   // stored as microseconds

    void touch();  // edited = now
    // Throws EntryAlreadyHasProperty when the name exists.
    void add_property(const std::string& property, const std::string& value = {});
    void set_property(const std::string& property, const std::string& value);
    // Both throw PropertyDoesNotExist when the name is absent.
    [[nodiscard]] std::string get_property(const std::string& property) const;
    void remove_property(const std::string& property);
    [[nodiscard]] std::vector<std::string> property_names() const;

    // Same name and properties; edited is not compared.
    [[nodiscard]] bool operator==(const DataEntry& other) const;

    [[nodiscard]] tamrel_json::Json to_json() const;
    [[nodiscard]] static DataEntry from_json(const tamrel_json::Json& value);  // never throws
    void append_json(std::string& out) const;                                  // the text form of to_json
};

// What a line changes: the moment it was made, the action, and the entry's name and content
// after the change (for a removal, what was removed).
struct LineContent {
    std::string created;  // time text of the moment the line was made
    Action action = Action::add;
    std::string entry_name;
    DataEntry entry;
};

struct LogLine {
    std::string id;         // 32 hex characters; empty in some lines read from files
    std::string parent_id;  // the id of the line before it in the log
    TimeValue time = 0;
    bool time_unreadable = false;  // then raw_time and raw_t hold "time" and "t" as read
    tamrel_json::Json raw_time;
    tamrel_json::Json raw_t;
    // The line's text kept from a database text that held it in the writer's own form; null
    // otherwise. The writer copies its change instead of writing the content anew (edit_content
    // drops it); the rest is copied only while the line's id, parent and time are still what it
    // was written for.
    KeptText kept_text;

    LogLine() = default;
    // A new line with a random id, dated now (the edits then apply next_line_time).
    LogLine(std::string parent, Action change, std::string name, DataEntry content);

    // The content is one block shared by the line and its copies (copying a line copies none of
    // its texts), never changed while shared, and wiped when the last of them lets it go. A line
    // without one (made empty, moved from or wiped) reads an empty content.
    [[nodiscard]] const LineContent& content() const { return content_ ? content_->content : no_content(); }
    [[nodiscard]] const std::string& created() const { return content().created; }
    [[nodiscard]] Action action() const { return content().action; }
    [[nodiscard]] const std::string& entry_name() const { return content().entry_name; }
    [[nodiscard]] const DataEntry& entry() const { return content().entry; }
    // The content to change, this line's own from here on (its copies keep what they hold); the
    // kept text goes. The reference is for changes made before the line is next copied or compared.
    LineContent& edit_content();
    // The line and the other are copies of one content.
    [[nodiscard]] bool shares_content(const LogLine& other) const { return content_ == other.content_; }
    // The entry's properties become a copy of the given ones when they are equal, so that the line
    // holds no map of its own (its kept text and hash stay, as the content does not change); not
    // while copies of the line share its content.
    void share_equal_properties(const Properties& equal);

    [[nodiscard]] tamrel_json::Json to_json() const;
    // Throws InvalidActionType for an action other than the three texts.
    [[nodiscard]] static LogLine from_json(const tamrel_json::Json& value);

    // The line's JSON text without "parent_id": the text that comparisons and digests use.
    [[nodiscard]] std::string to_text_without_parent() const;
    // 32 hex characters over action, created, entry and entry name: the identity of a line
    // apart from its id, parent and time.
    [[nodiscard]] std::string content_digest() const;
    // A hash of what same_change compares (lines with the same change have equal hashes),
    // computed once per content.
    [[nodiscard]] std::size_t change_hash() const;

    [[nodiscard]] bool same_change(const LogLine& other) const;  // action, entry name, entry
    [[nodiscard]] bool differs(const LogLine& other) const;      // id, action, entry name or entry
    [[nodiscard]] int compare(const LogLine& other) const;       // 0 or the order of the texts
    [[nodiscard]] bool operator==(const LogLine& other) const;
    [[nodiscard]] bool operator<(const LogLine& other) const;  // time, then id

    // Readable and not before 2021.
    [[nodiscard]] bool time_is_valid() const;
    // A new time; an empty id first becomes the content digest.
    void set_time(TimeValue new_time);

private:
    struct SharedContent {
        LineContent content;
        mutable std::atomic<std::size_t> hash{0};  // change_hash; 0 until computed
        SharedContent() = default;
        explicit SharedContent(LineContent from) : content(std::move(from)) {}
        SharedContent(const SharedContent&) = delete;
        SharedContent& operator=(const SharedContent&) = delete;
        ~SharedContent();  // wipes the texts
    };
    [[nodiscard]] static const LineContent& no_content();
    friend void wipe(LogLine& line) noexcept;

    std::shared_ptr<SharedContent> content_;
};

// The one order of lines: time, then id; two id-less lines by their texts. Lines whose times
// cannot both be read are never taken as equal on their times alone.
[[nodiscard]] bool log_line_less(const LogLine& first, const LogLine& second);

// A line whose time this device rejects.
struct RejectedLine {
    enum class Reason : std::int32_t { unreadable = 0, before_2021 = 1, ahead_of_clock = 2 };
    std::uint64_t line = 0;  // index in the log
    Reason reason = Reason::unreadable;
};

// The time of a new line: at least the proposed time and after every readable line of the log.
// Throws ClockWrong for a proposed time before 2021.
[[nodiscard]] TimeValue next_line_time(const std::vector<LogLine>& log, TimeValue proposed);
[[nodiscard]] std::vector<RejectedLine> find_rejected_lines(const std::vector<LogLine>& log, TimeValue now);
// The given indices below the log's length, each once, ascending.
[[nodiscard]] std::vector<std::size_t> chosen_line_indices(const std::vector<LogLine>& log,
                                                           const std::vector<std::size_t>& indices);

class EditUndo;

// Where a database's edits are recorded for taking back; a copy of the database records nothing.
struct UndoLink {
    EditUndo* undo = nullptr;
    UndoLink() = default;
    UndoLink(const UndoLink&) noexcept {}
    UndoLink& operator=(const UndoLink&) noexcept { return *this; }
};

struct Database {
    std::string name;
    std::vector<LogLine> log;
    std::map<std::string, DataEntry, std::less<>> entries;
    TimePoint edited = 0;         // the last change; the only time that is stored
    mutable TimePoint saved = 0;  // the last save by this object (bookkeeping, not content)
    TimePoint loaded;             // when this object was created or read
    UndoLink undo;                // bookkeeping, not content

    Database();

    // Reading and writing the container's plaintext. from_json_text throws DatabaseLoadError
    // for text that does not parse and InvalidActionType for a bad action; the log is not replayed.
    [[nodiscard]] std::string to_json_text() const;
    // The same text after room_before bytes (zeros) and with capacity for room_after bytes more,
    // so that a container can be sealed around it where it lies (container.hpp). What was written
    // is wiped when it throws.
    [[nodiscard]] std::string to_json_text(std::size_t room_before, std::size_t room_after) const;
    // The same, written into out, whose storage is reused when it is large enough (for a writer
    // that saves again and again: a fresh buffer of a whole database costs a page fault per page).
    void to_json_text(std::string& out, std::size_t room_before, std::size_t room_after) const;
    [[nodiscard]] static Database from_json_text(std::string_view text);
    // The same from a text that the lines in the writer's own form then keep views into instead
    // of copies of their texts (the text stays alive, unchanged, while any of them holds it).
    [[nodiscard]] static Database from_shared_text(const std::shared_ptr<SharedText>& text);
    // to_json_text would write exactly this text (checked piece by piece, without writing it whole).
    [[nodiscard]] bool writes_text(std::string_view text) const;
    // The length of the text to_json_text writes, counted piece by piece without writing it whole.
    [[nodiscard]] std::size_t text_size() const;

    // Encrypts and writes the whole database under the key as a database file and stamps saved.
    // Write and key errors propagate and leave saved unchanged.
    void save(const tamrel_storage::WriteTarget& target, const tamrel_enc::Key& key) const;

    // Rebuilds the entries from the log; edited becomes the last line's time.
    void replay();
    void set_log(std::vector<LogLine> lines);

    // Throws EntryDoesNotExist.
    [[nodiscard]] DataEntry get_entry(const std::string& entry_name) const;
    [[nodiscard]] std::vector<std::string> entry_names() const;
    [[nodiscard]] std::vector<std::string> entry_names_with_prefix(std::string_view prefix) const;

    TimePoint touch();  // edited = now
    [[nodiscard]] TimePoint latest_edit_time() const;
    [[nodiscard]] bool has_unsaved_changes() const;

    // Same name, the same line ids and changes in order, and equal entries; times are ignored.
    [[nodiscard]] bool operator==(const Database& other) const;
    // Every change of this log appears somewhere in the other's.
    [[nodiscard]] bool changes_contained_in(const Database& other) const;

    // Edits: each appends one line dated by next_line_time and changes the entries. They throw
    // ClockWrong (clock before 2021), EntryAlreadyExists or EntryDoesNotExist before anything
    // changes. An update to equal content does nothing.
    void add_entry(const DataEntry& entry);
    void remove_entry(const std::string& entry_name);
    void update_entry(const DataEntry& entry);
    // The same edits for many changes in a row: `latest` starts as latest_line_time() and each
    // edit keeps it current, so that no edit scans the whole log for its time.
    void add_entry(const DataEntry& entry, TimeValue& latest);
    void update_entry(const DataEntry& entry, TimeValue& latest);
    // An entry with its earlier contents, oldest first, all under the first one's name: the first
    // is added and the entry then changed to each later one, as add_entry and update_entry in a
    // row would (a content equal to the one before adds no line). The contents are moved into
    // the lines, which leaves them to be wiped by the caller; only the last is copied, into the
    // entries. Throws EntryAlreadyExists or ClockWrong, changing nothing.
    void add_entry_with_versions(std::vector<DataEntry>& contents, TimeValue& latest);
    // The latest time of a readable line; 0 for none.
    [[nodiscard]] TimeValue latest_line_time() const;

    // Links lines into the chain of parent ids (a line whose id is present is skipped) and replays.
    void append_lines(std::vector<LogLine> lines);
    // Lines already linked after the last one of the log, moved out of the span onto its end; the
    // entries and edited change as replay() of the whole log would leave them (only the last line
    // of a name decides its entry, so the earlier lines need not be read again), and EditUndo
    // takes the entries back as it takes back the edits.
    void append_replayed(std::span<LogLine> lines);
    // Sorts by log_line_less, drops repeated ids, relinks and replays.
    void sort_log();
    // False, changing nothing, for an index past the log or a time outside [2021, now + 300 s].
    [[nodiscard]] bool set_line_time(std::size_t index, TimeValue new_time, TimeValue now);
    // The chosen lines get 2021-01-01T00:00:00Z plus 0, 1, 2... microseconds, then the log is sorted.
    void retime_lines_to_2021(const std::vector<std::size_t>& indices);
    // The chosen lines get consecutive times ending at now, after every other readable line.
    void retime_lines_after_latest(const std::vector<std::size_t>& indices, TimeValue now);

private:
    // Without `latest` the time comes from next_line_time over the whole log.
    void append_line(Action action, const std::string& entry_name, DataEntry content, TimeValue* latest);
    void add_entry_at(const DataEntry& entry, TimeValue* latest);
    void update_entry_at(const DataEntry& entry, TimeValue* latest);
};

// Takes back the edits add_entry, update_entry and remove_entry made to a database while this
// is in place: the log is cut back to its length at the start, each changed entry gets its
// earlier value back and the edit time its earlier time. Only those edits are recorded, so the
// caller makes no other change meanwhile. The earlier values it holds are wiped either way.
class EditUndo {
public:
    explicit EditUndo(Database& database) noexcept;
    EditUndo(const EditUndo&) = delete;
    EditUndo& operator=(const EditUndo&) = delete;
    ~EditUndo();  // takes back what was not kept

    void keep() noexcept;  // the edits stand
    void take_back() noexcept;

private:
    friend struct Database;
    using Entries = std::map<std::string, DataEntry, std::less<>>;
    struct Change {
        enum class Kind { none, added, updated, removed } kind = Kind::none;  // none: not made
        std::string name;
        std::optional<DataEntry> before;  // an updated entry's value
        Entries::node_type removed;       // a removed entry
    };
    // Called before an edit of the name changes anything.
    Change& record(const std::string& name);
    void finish(bool take_back) noexcept;

    Database& database_;
    std::size_t lines_;
    TimePoint edited_;
    std::vector<Change> changes_;
    bool done_ = false;
};

// The texts that carry secrets, wiped (tamrelsafe::wipe): an entry's name; its properties and a
// line's content and kept text, let go (wiped unless a copy of the entry or line still holds
// them); a database's entries and log lines, which are then removed.
void wipe(DataEntry& entry) noexcept;
void wipe(LogLine& line) noexcept;
void wipe(Database& database) noexcept;

}  // namespace tamrel_data
