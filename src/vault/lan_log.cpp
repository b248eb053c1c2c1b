// The local network event log file: frames of compressed, sealed JSON lines.

#include "vault/lan_log.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "atomic_file.hpp"
#include "json.hpp"
#include "time_value.hpp"
#include "wiped_string.hpp"
#include "vault/file_reading.hpp"
#include "vault/state_files.hpp"

namespace tamrelsafe::lan {
namespace {

using tamrel_json::Json;

constexpr std::string_view kLogHeader = "TSDB001";
constexpr std::string_view kAssociatedData = "TamrelSafe LAN 1 log";
constexpr std::size_t kLengthBytes = 4;
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::size_t kSmallestFrameLength = kNonceBytes + kTagBytes + kLengthBytes;  // L of an empty stream
constexpr std::size_t kWriteChunkBytes = 1048576;
constexpr std::size_t kWalkWindowBytes = 65536;
constexpr std::uint64_t kMaximumCount = 4294967295U;
const LogLimits kCopyLimits;

void put_le32(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xffU));
    }
}

std::uint32_t get_le32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t index = 0; index < kLengthBytes; ++index) {
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + index])) << (8 * index);
    }
    return value;
}

// zlib's working memory for the log (some 300 KiB for each deflate): blocks kept for reuse and
// wiped whenever zlib frees them, so the record text that zlib copies never stays in released
// memory, and a frame does not pay for fresh pages. Guarded by the log lock.
class ZlibPool {
public:
    ZlibPool() = default;
    ZlibPool(const ZlibPool&) = delete;
    ZlibPool& operator=(const ZlibPool&) = delete;
    static ZlibPool& instance() {
        static ZlibPool pool;
        return pool;
    }
    ~ZlibPool() {
        for (const Block& block : blocks_) {
            sodium_memzero(block.memory, block.size);
            std::free(block.memory);
        }
    }
    void attach(z_stream& stream) {
        stream.zalloc = &ZlibPool::allocate;
        stream.zfree = &ZlibPool::release;
        stream.opaque = this;
    }

private:
    struct Block {
        void* memory;
        std::size_t size;
        bool used;
    };
    static voidpf allocate(voidpf opaque, uInt items, uInt size) {
        auto& blocks = static_cast<ZlibPool*>(opaque)->blocks_;
        const std::size_t bytes = static_cast<std::size_t>(items) * size;
        for (Block& block : blocks) {
            if (!block.used && block.size == bytes) {
                block.used = true;
                return block.memory;
            }
        }
        void* memory = std::calloc(items, size);
        if (memory != nullptr) {
            blocks.push_back({memory, bytes, true});
        }
        return memory;
    }
    static void release(voidpf opaque, voidpf address) {
        for (Block& block : static_cast<ZlibPool*>(opaque)->blocks_) {
            if (block.memory == address) {
                sodium_memzero(block.memory, block.size);
                block.used = false;
            }
        }
    }
    std::vector<Block> blocks_;
};

// The text as one zlib stream at level 9 after `out`'s first `at` bytes.
void deflate_log_text(std::string_view text, std::string& out, std::size_t at) {
    z_stream stream{};
    ZlibPool::instance().attach(stream);
    if (deflateInit(&stream, Z_BEST_COMPRESSION) != Z_OK) {
        throw std::runtime_error("could not compress the log");
    }
    out.resize(at + compressBound(static_cast<uLong>(text.size())));
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + at);
    stream.avail_out = static_cast<uInt>(out.size() - at);
    const int result = deflate(&stream, Z_FINISH);
    out.resize(at + stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END) {
        throw std::runtime_error("could not compress the log");
    }
}

// Exactly `text.size()` bytes from one zlib stream, or false.
bool inflate_log_text(std::string_view stream_bytes, std::string& text) {
    z_stream stream{};
    ZlibPool::instance().attach(stream);
    if (inflateInit(&stream) != Z_OK) {
        return false;
    }
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream_bytes.data()));
    stream.avail_in = static_cast<uInt>(stream_bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(text.data());
    stream.avail_out = static_cast<uInt>(text.size());
    const int result = inflate(&stream, Z_FINISH);
    const bool whole = result == Z_STREAM_END && stream.total_out == text.size();
    inflateEnd(&stream);
    return whole;
}

// One frame: LE32(L), nonce, XChaCha20-Poly1305 of LE32(text length) and the zlib stream.
std::string seal_frame(std::string_view key, std::string_view text) {
    std::string plaintext;
    ScopedWipe wipe_plaintext(plaintext);
    plaintext.reserve(kLengthBytes + compressBound(static_cast<uLong>(text.size())));
    put_le32(plaintext, static_cast<std::uint32_t>(text.size()));
    deflate_log_text(text, plaintext, kLengthBytes);
    std::string frame;
    frame.reserve(kLengthBytes + kNonceBytes + plaintext.size() + kTagBytes);
    put_le32(frame, static_cast<std::uint32_t>(kNonceBytes + plaintext.size() + kTagBytes));
    frame.resize(kLengthBytes + kNonceBytes);
    randombytes_buf(frame.data() + kLengthBytes, kNonceBytes);
    frame.resize(kLengthBytes + kNonceBytes + plaintext.size() + kTagBytes);
    unsigned long long sealed_size = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        reinterpret_cast<unsigned char*>(frame.data() + kLengthBytes + kNonceBytes), &sealed_size,
        reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(),
        reinterpret_cast<const unsigned char*>(kAssociatedData.data()), kAssociatedData.size(), nullptr,
        reinterpret_cast<const unsigned char*>(frame.data() + kLengthBytes),
        reinterpret_cast<const unsigned char*>(key.data()));
    return frame;
}

// The records of one frame's text.
void read_lines(std::string_view text, std::vector<LogItem>& items) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            return;  // the rest after the last line feed is no line
        }
        if (std::optional<LogItem> item = LogItem::from_json_line(text.substr(0, end))) {
            items.push_back(std::move(*item));
        }
        text.remove_prefix(end + 1);
    }
}

// Opens one frame at p; false when it is skipped.
void open_frame(std::string_view body, std::size_t at, std::uint32_t length, std::string_view key,
                const LogLimits& limits, std::vector<LogItem>& items) {
    if (length < kSmallestFrameLength) {
        return;
    }
    const std::size_t sealed_size = length - kNonceBytes;
    std::string plaintext(sealed_size - kTagBytes, '\0');
    ScopedWipe wipe_plaintext(plaintext);
    unsigned long long plaintext_size = 0;
    const auto* nonce = reinterpret_cast<const unsigned char*>(body.data() + at + kLengthBytes);
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            reinterpret_cast<unsigned char*>(plaintext.data()), &plaintext_size, nullptr,
            reinterpret_cast<const unsigned char*>(body.data() + at + kLengthBytes + kNonceBytes), sealed_size,
            reinterpret_cast<const unsigned char*>(kAssociatedData.data()), kAssociatedData.size(), nonce,
            reinterpret_cast<const unsigned char*>(key.data())) != 0) {
        return;
    }
    const std::uint32_t text_size = get_le32(plaintext, 0);
    if (text_size > limits.text_limit) {
        return;
    }
    std::string text(text_size, '\0');
    ScopedWipe wipe_text(text);
    if (!inflate_log_text(std::string_view(plaintext).substr(kLengthBytes, plaintext_size - kLengthBytes), text)) {
        return;
    }
    read_lines(text, items);
}

// The end of the last complete frame in the body, walking the length fields only.
std::size_t complete_frames_end(std::string_view body) {
    std::size_t at = 0;
    while (body.size() - at >= kLengthBytes) {
        const std::uint32_t length = get_le32(body, at);
        if (length > body.size() - at - kLengthBytes) {
            break;
        }
        at += kLengthBytes + length;
    }
    return at;
}

std::vector<LogItem> parse_frames(std::string_view body, std::string_view key, const LogLimits& limits) {
    std::vector<LogItem> items;
    const std::size_t end = complete_frames_end(body);
    for (std::size_t at = 0; at < end; at += kLengthBytes + get_le32(body, at)) {
        open_frame(body, at, get_le32(body, at), key, limits, items);
    }
    return items;
}

// The whole file when it is a regular file of at most twice the file limit; empty otherwise.
std::string read_whole(const std::string& path, const LogLimits& limits) {
    std::string bytes;
    if (read_file_bounded(path, static_cast<std::size_t>(2 * limits.file_limit), bytes) != BoundedRead::read) {
        bytes.clear();
    }
    return bytes;
}

// Frames of the records in order, each carrying at most the text limit.
std::string seal_records(std::string_view key, const std::vector<LogItem>& items, const LogLimits& limits) {
    std::string frames;
    std::string pending;
    ScopedWipe wipe_pending(pending);
    for (const LogItem& item : items) {
        const std::string line = item.to_json_line();
        if (line.size() > limits.text_limit) {
            continue;
        }
        if (!pending.empty() && pending.size() + line.size() > limits.text_limit) {
            frames += seal_frame(key, pending);
            pending.clear();
        }
        pending += line;
    }
    if (!pending.empty()) {
        frames += seal_frame(key, pending);
    }
    return frames;
}

constexpr TimeValue kKeptMicroseconds = 7776000000000;  // 90 days

// The time text 90 days before the given time.
std::string ninety_days_before(TimeValue time) { return time_to_text(time_sub(time, kKeptMicroseconds)); }

// The oldest time text each kind of record keeps: alerts reach 90 days back from the newest
// record of the file when that record itself is older than 90 days.
struct Cuts {
    std::string ordinary;
    std::string alert;
};

Cuts cuts_for(const std::vector<LogItem>& items, std::size_t existing_count) {
    Cuts cuts;
    cuts.ordinary = ninety_days_before(time_now());
    cuts.alert = cuts.ordinary;
    std::string newest;
    for (std::size_t index = 0; index < std::min(existing_count, items.size()); ++index) {
        newest = std::max(newest, items[index].time);
    }
    if (!newest.empty() && newest < cuts.ordinary) {
        if (const std::optional<TimeValue> time = time_from_text(newest)) {
            cuts.alert = ninety_days_before(*time);
        }
    }
    return cuts;
}

struct Candidate {
    std::string line;
    bool alert = false;
    bool selected = false;
};

// One frame of what a compaction keeps: records of the last 90 days, the newest first within
// the text budget (alerts within a quarter of it), then trimmed, earliest ordinary records
// first, until the frame fits half the file limit.
std::string compact_log(const std::vector<LogItem>& items, std::size_t existing_count, std::string_view key,
                        const LogLimits& limits) {
    const Cuts cuts = cuts_for(items, existing_count);
    std::vector<Candidate> candidates;
    for (const LogItem& item : items) {
        const bool alert = is_alert_event(item);
        if (item.time >= (alert ? cuts.alert : cuts.ordinary)) {
            candidates.push_back({item.to_json_line(), alert, false});
        }
    }
    std::uint64_t selected_size = 0;
    const auto select_from_newest = [&](bool alerts, std::uint64_t budget) {
        for (auto candidate = candidates.rbegin(); candidate != candidates.rend(); ++candidate) {
            if (candidate->alert != alerts) {
                continue;
            }
            if (selected_size + candidate->line.size() > budget) {
                return;
            }
            selected_size += candidate->line.size();
            candidate->selected = true;
        }
    };
    select_from_newest(true, limits.text_limit / 4);
    select_from_newest(false, limits.text_limit);
    for (;;) {
        std::string text;
        ScopedWipe wipe_text(text);
        std::uint64_t selected = 0;
        for (const Candidate& candidate : candidates) {
            if (candidate.selected) {
                text += candidate.line;
                ++selected;
            }
        }
        std::string frame = seal_frame(key, text);
        if (frame.size() <= limits.file_limit / 2 || selected == 0) {
            return frame;
        }
        const std::uint64_t target =
            std::min<std::uint64_t>(selected - 1, (limits.file_limit / 2) * selected / frame.size() * 9 / 10);
        std::uint64_t remove = selected - target;
        for (const bool alerts : {false, true}) {
            for (Candidate& candidate : candidates) {
                if (remove > 0 && candidate.selected && candidate.alert == alerts) {
                    candidate.selected = false;
                    --remove;
                }
            }
        }
    }
}

// What an append finds at the log's path, learnt from the size, the first bytes and the
// length fields alone: appends neither read nor decrypt the frames before them.
struct ExistingLog {
    enum class Kind {
        none,   // nothing there, or a beginning of the header cut short: nothing to keep
        other,  // not a log, or too large to read as one
        log,
    };
    Kind kind = Kind::none;
    std::uint64_t size = 0;
    std::uint64_t end = 0;  // the end of the last complete frame
};

// The log file this process last extended, and where its frames ended then: the next append
// to the same, unchanged file need not walk its length fields again. Guarded by the log lock.
struct LastAppend {
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t end = 0;
};
LastAppend last_append;

// The file is open for reading.
ExistingLog inspect_log(int file, const LogLimits& limits) {
    struct stat status {};
    if (::fstat(file, &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::uint64_t>(status.st_size) > 2 * limits.file_limit) {
        return {ExistingLog::Kind::other, 0, 0};
    }
    const auto size = static_cast<std::uint64_t>(status.st_size);
    if (last_append.end > 0 && last_append.device == status.st_dev && last_append.inode == status.st_ino &&
        last_append.end == size) {
        return {ExistingLog::Kind::log, size, size};
    }
    last_append = {status.st_dev, status.st_ino, 0};
    char header[kLogHeader.size()] = {};
    const ssize_t got = ::pread(file, header, sizeof header, 0);
    const std::string_view start(header, got > 0 ? static_cast<std::size_t>(got) : 0);
    if (start != kLogHeader) {
        const bool cut_short = got >= 0 && start.size() == std::min<std::uint64_t>(size, kLogHeader.size()) &&
                               kLogHeader.starts_with(start);
        return {cut_short ? ExistingLog::Kind::none : ExistingLog::Kind::other, size, 0};
    }
    ExistingLog found{ExistingLog::Kind::log, size, kLogHeader.size()};
    // The length fields are read through a window of the file: few reads, whatever the number
    // of frames.
    std::string window;
    std::uint64_t window_start = 0;
    while (size - found.end >= kLengthBytes) {
        if (found.end + kLengthBytes > window_start + window.size()) {
            window.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kWalkWindowBytes, size - found.end)));
            window_start = found.end;
            const ssize_t read = ::pread(file, window.data(), window.size(), static_cast<off_t>(window_start));
            if (read < static_cast<ssize_t>(kLengthBytes)) {
                break;
            }
            window.resize(static_cast<std::size_t>(read));
        }
        const std::uint64_t length = get_le32(window, static_cast<std::size_t>(found.end - window_start));
        if (length > size - found.end - kLengthBytes) {
            break;
        }
        found.end += kLengthBytes + length;
    }
    return found;
}

void write_log(const std::string& path, const std::string& body, bool replace = true) {
    last_append = {};  // a new file may take the number of a file gone before
    tamrel_storage::WriteTarget target(path);
    target.replace = replace;
    tamrel_storage::write_file_v1_prefix(target, body);
}

// Writes the frames at the end of the last complete frame of the open file, cutting off a
// frame torn by an interrupted append, and flushes them to disk.
bool extend_in_place(int file, const ExistingLog& existing, std::string_view frames) {
    bool written = existing.size == existing.end || ::ftruncate(file, static_cast<off_t>(existing.end)) == 0;
    std::size_t done = 0;
    while (written && done < frames.size()) {
        const std::size_t piece = std::min(kWriteChunkBytes, frames.size() - done);
        const ssize_t count = ::pwrite(file, frames.data() + done, piece, static_cast<off_t>(existing.end + done));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        written = count > 0;
        done += written ? static_cast<std::size_t>(count) : 0;
    }
    return written && ::fsync(file) == 0;
}

}  // namespace

std::string LogItem::to_json_line() const {
    Json::object members{{"event", event}, {"incident", incident}, {"peer", peer}, {"time", time}};
    if (count != 1) {
        members.emplace("count", static_cast<double>(count));
    }
    return Json(std::move(members)).dump() + "\n";
}

std::optional<LogItem> LogItem::from_json_line(std::string_view line) {
    std::string error;
    const Json value = Json::parse(std::string(line), error);
    if (!error.empty() || !value.is_object()) {
        return std::nullopt;
    }
    LogItem item;
    item.time = value["time"].string_value();
    item.event = value["event"].string_value();
    item.peer = value["peer"].string_value();
    item.incident = value["incident"].bool_value();
    if (const Json& count = value["count"]; count.is_number()) {
        const double number = count.number_value();
        item.count = number < 1                                    ? 1
                     : number > static_cast<double>(kMaximumCount) ? 4294967295U
                                                                   : static_cast<std::uint32_t>(number);
    }
    return item;
}

bool is_alert_event(const LogItem& item) {
    static const std::set<std::string, std::less<>> kinds{
        "pairing_passphrase_failure", "pairing_code_failure",       "pairing_lockout",
        "pairing_challenge_refused",  "pairing_key_mismatch",       "roster_member_added",
        "removed_from_cluster",       "session_incomplete",         "session_replaced_passphrase",
        "online_retired_key",         "online_replaced_passphrase", "online_copy_replaced",
        "log_records_dropped"};
    return kinds.contains(item.event);
}

std::unique_lock<std::mutex> log_file_lock() {
    static std::mutex mutex;
    return std::unique_lock<std::mutex>(mutex);
}

std::vector<LogItem> read_log_file(const std::string& path, std::string_view key, const LogLimits& limits) {
    const auto lock = log_file_lock();
    const std::string bytes = read_whole(path, limits);
    if (!std::string_view(bytes).starts_with(kLogHeader)) {
        return {};
    }
    return parse_frames(std::string_view(bytes).substr(kLogHeader.size()), key, limits);
}

bool is_whole_log_file(const std::string& path, const LogLimits& limits) {
    const auto lock = log_file_lock();
    return is_whole_log_file_held(path, std::nullopt, limits);
}

bool is_whole_log_file_held(const std::string& path, std::optional<std::string_view> key, const LogLimits& limits) {
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (file < 0) {
        return false;
    }
    const LastAppend appended = last_append;  // nothing is appended here
    const ExistingLog existing = inspect_log(file, limits);
    last_append = appended;
    ::close(file);
    if (existing.kind != ExistingLog::Kind::log || existing.end <= kLogHeader.size() || existing.end != existing.size) {
        return false;
    }
    if (!key) {
        return true;
    }
    const std::string bytes = read_whole(path, limits);
    return std::string_view(bytes).starts_with(kLogHeader) &&
           !parse_frames(std::string_view(bytes).substr(kLogHeader.size()), *key, limits).empty();
}

bool append_log_file(const std::string& path, std::string_view key, const std::vector<LogItem>& items,
                     const LogLimits& limits) {
    if (items.empty()) {
        return true;
    }
    const auto lock = log_file_lock();
    const std::string frames = seal_records(key, items, limits);
    ExistingLog existing;
    if (const int file = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW); file >= 0) {
        existing = inspect_log(file, limits);
        if (existing.kind == ExistingLog::Kind::log && existing.end + frames.size() <= limits.file_limit) {
            const bool extended = extend_in_place(file, existing, frames);
            const bool written = ::close(file) == 0 && extended;
            last_append.end = written ? existing.end + frames.size() : 0;
            return written;
        }
        ::close(file);
    } else if (errno != ENOENT) {
        existing.kind = ExistingLog::Kind::other;  // a link, or a file this process may not write
    }
    if (existing.kind != ExistingLog::Kind::log) {
        // What stands there is no log (or too large to be one): keep it aside, never over it.
        if (existing.kind == ExistingLog::Kind::other &&
            !move_to_free_name(path, path + kDamagedSuffix + damaged_stamp())) {
            return false;
        }
        write_log(path, frames);
        return true;
    }
    const std::string bytes = read_whole(path, limits);
    if (bytes.size() < existing.end) {
        return false;  // it changed or no longer reads: the caller keeps the records
    }
    const std::string_view body =
        std::string_view(bytes).substr(kLogHeader.size(), static_cast<std::size_t>(existing.end) - kLogHeader.size());
    std::vector<LogItem> all = parse_frames(body, key, limits);
    const std::size_t existing_count = all.size();
    all.insert(all.end(), items.begin(), items.end());
    write_log(path, compact_log(all, existing_count, key, limits));
    return true;
}

bool copy_log_file(const std::string& source_path, std::string_view old_key, std::string_view new_key,
                   const std::string& target_path) {
    const auto lock = log_file_lock();
    struct stat status {};
    if (::stat(source_path.c_str(), &status) != 0) {
        return true;
    }
    const std::string bytes = read_whole(source_path, kCopyLimits);
    std::vector<LogItem> items;
    if (std::string_view(bytes).starts_with(kLogHeader)) {
        items = parse_frames(std::string_view(bytes).substr(kLogHeader.size()), old_key, kCopyLimits);
    }
    write_log(target_path.empty() ? source_path : target_path, compact_log(items, items.size(), new_key, kCopyLimits),
              target_path.empty());
    return true;
}

}  // namespace tamrelsafe::lan
