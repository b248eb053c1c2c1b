// Atomic owner-only file writing: a fixed 7-byte prefix and a body go into a fresh temporary
// file beside the target (mode 0600, created exclusively, links not followed), which is
// flushed to disk and then renamed over the target (or exchanged with it: WriteTarget::swapped_out);
// the folder is flushed after the rename.
// After a write the target holds either the complete new content or what it held before.
// No lock of its own: callers that share a target serialise their writes.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tamrel_storage {

inline constexpr std::size_t kPrefixBytes = 7;
inline constexpr std::string_view kVersion1Prefix = "TSDB001";
// read_file gives nothing for a file whose body is larger than this.
inline constexpr std::size_t kMaximumReadBodyBytes = 64 * 1024 * 1024;

struct WriteTarget {
    std::string path;     // UTF-8 bytes
    bool replace = true;  // false: the write fails when the path already exists
    // false: a missing folder fails the write (ENOENT) instead of being made. A folder that went
    // away (a drive removed) is not the writer's to make again.
    bool create_folders = true;
    // With replace, when set: a regular file at the path is not replaced but exchanged with the new
    // one, and the name it then stands at (the write's temporary name) is stored here, for the
    // caller to remove or keep; empty when nothing was exchanged. Where nothing stands, a file that
    // appears meanwhile is exchanged in turn, never replaced. A folder or a link at the path is
    // never exchanged (the write treats it as without this), nor a file system without the
    // exchange (the file is replaced).
    std::string* swapped_out = nullptr;

    WriteTarget(const char* target_path);         // NOLINT(google-explicit-constructor)
    WriteTarget(std::string_view target_path);    // NOLINT(google-explicit-constructor)
    WriteTarget(const std::string& target_path);  // NOLINT(google-explicit-constructor)
};

// "Could not write " and the path. Carries the system's error number (errno) of the call that
// failed, so that a caller can say why (a full disk, a folder that takes no writes); 0 when no
// call failed (a prefix of the wrong size, a short write).
class StorageWriteError : public std::runtime_error {
public:
    explicit StorageWriteError(const WriteTarget& target, int error_number = 0);
    [[nodiscard]] int error_number() const noexcept { return error_number_; }

private:
    int error_number_;
};

// The target exists and may not be replaced; it is left unchanged. Its error number is EEXIST.
class StorageExistsError : public StorageWriteError {
public:
    explicit StorageExistsError(const WriteTarget& target);
};

// Writes prefix (exactly 7 bytes) and body. Missing parent folders are created (mode 0700;
// std::filesystem::filesystem_error when that fails) unless the target says otherwise. Every
// other failure throws StorageWriteError, or StorageExistsError for an existing target that may not be replaced;
// no temporary file is left behind (but for the file a write swapped out, which is the caller's).
void write_file(const WriteTarget& target, std::string_view body, std::string_view prefix);
// The same with the body made while it is written: write_body hands each piece of it, in order,
// to the function it is given (and may throw, which writes nothing).
using BodyWriter = std::function<void(const std::function<void(std::string_view)>&)>;
void write_file_in_pieces(const WriteTarget& target, std::string_view prefix, const BodyWriter& write_body);

// Moves the finished file at `from` to the target as a write moves its temporary file: over what
// stands there, only where nothing does (!replace), or exchanged with a regular file there
// (swapped_out, which then names `from`). The folder is not flushed. Throws as write_file does;
// the file stays at `from` then.
void move_into_place(const std::string& from, const WriteTarget& target);

// The target's name when `name` is the name of a temporary file of a write to that target: the
// target's name, ".tmp." and 32 lower-case hex digits. A write that was interrupted (the process
// killed) leaves such a file beside its target.
[[nodiscard]] std::optional<std::string_view> temporary_file_target(std::string_view name);

// write_file with the prefix "TSDB001"; the body is released afterwards.
void write_file_v1_prefix(const WriteTarget& target, std::string body);

// Opens a regular file (links followed) for reading and gives its size; -1 for anything else,
// with errno telling why (ENOENT: nothing at the path). It never waits, so that it may run on
// the UI thread: the type is asked before the open, which does not block, and asked again of
// what was opened, so a named pipe or a device at the path is refused instead of waited on.
[[nodiscard]] int open_regular_file(const std::string& path, std::size_t& size);

// The bytes of a regular file from `start` to its end; none when it cannot be opened or read,
// is no regular file, or holds more than `maximum_bytes` from `start` on (checked before
// anything is allocated). A file no longer than `start` gives empty bytes.
[[nodiscard]] std::optional<std::string> read_file_bounded(const std::string& path, std::size_t start,
                                                           std::size_t maximum_bytes);

// The bytes after the 7-byte prefix and `offset` more; empty when the file is missing,
// unreadable, no longer than that, or larger than the read limit. Never throws for bad files.
[[nodiscard]] std::string read_file(const WriteTarget& target, int offset);

}  // namespace tamrel_storage
