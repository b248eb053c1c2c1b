/*
 * Reads, writes, moves and names the files kept beside a database file. read_file_bounded reads a
 * regular file up to a limit, and read_sidecar_text adds container parsing and decryption with the
 * vault key on top of it. write_sidecar goes the other way through the container writer and wipes
 * the JSON text it was given. place_at_free_name drives a numbered search for an unused name, and
 * move_to_free_name plugs a rename that never replaces a target into it, so files set aside, such
 * as damaged copies named with damaged_stamp, never overwrite one another.
 */
#include "vault/state_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <system_error>

#include "atomic_file.hpp"
#include "container.hpp"
#include "errors.hpp"
#include "keys.hpp"
#include "vault/file_reading.hpp"
#include "wiped_string.hpp"

namespace tamrelsafe {
namespace {

// Closes a file descriptor on every way out.
class FileDescriptor {
public:
    explicit FileDescriptor(int descriptor) noexcept : descriptor_(descriptor) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    // A negative descriptor, as a failed open gives, is never closed.
    ~FileDescriptor() {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
    }
    [[nodiscard]] int get() const noexcept { return descriptor_; }

private:
    int descriptor_;
};

// True when lstat fails for any reason, not only ENOENT; the no-replace move that follows still
// decides whether the name can be taken.
bool path_is_free(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) != 0;  // a failing check counts as free
}

// target_exists lets the caller go on to another name, while failed ends the search.
enum class MoveOutcome { moved, target_exists, failed };

// Renames without ever replacing an existing target.
MoveOutcome move_without_replacing(const std::string& from, const std::string& to) {
    // RENAME_NOREPLACE makes the kernel refuse with EEXIST instead of replacing, in one step with
    // no gap between a check and the rename.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return MoveOutcome::moved;
    }
    if (errno == EEXIST) {
        return MoveOutcome::target_exists;
    }
    // EINVAL, ENOSYS and ENOTSUP are taken as the no-replace flag being unavailable here; every
    // other error is a failure.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        return MoveOutcome::failed;
    }
    // A file system without the no-replace rename: a hard link fails on an existing target.
    if (::link(from.c_str(), to.c_str()) != 0) {
        return errno == EEXIST ? MoveOutcome::target_exists : MoveOutcome::failed;
    }
    // The file now has two names; if the old one cannot be removed, the new link is dropped so the
    // file stays only where it was.
    if (::unlink(from.c_str()) != 0) {
        ::unlink(to.c_str());
        return MoveOutcome::failed;
    }
    return MoveOutcome::moved;
}

}  // namespace

// Example: data at 0x1000 with a 5 MiB capacity gives first 0x200000 and last 0x400000, so one 2
// MiB stretch is advised; a buffer spanning no whole aligned huge page gets no advice.
void reserve_with_huge_pages(std::string& buffer, std::size_t bytes) {
    constexpr std::uintptr_t kHugePageBytes = std::uintptr_t{2} << 20;
    buffer.reserve(bytes);
    const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
    const std::uintptr_t first = (start + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    const std::uintptr_t last = (start + buffer.capacity()) / kHugePageBytes * kHugePageBytes;
    if (last > first) {
        (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);  // only advice
    }
}

BoundedRead read_file_bounded(const std::string& path, std::size_t size_limit, std::string& bytes) {
    bytes.clear();
    std::size_t size = 0;
    const FileDescriptor file(tamrel_storage::open_regular_file(path, size));
    if (file.get() < 0) {
        // Only ENOENT left by the failed open counts as missing; any other error is a failure.
        return errno == ENOENT ? BoundedRead::missing : BoundedRead::failed;
    }
    // The size seen at the open only sizes the first allocation; the limit is enforced on what the
    // loop actually reads, so a file that grows after the open is still caught.
    if (size > 0 && size <= size_limit) {
        bytes.reserve(size);
    }
    char chunk[kFileReadChunkBytes];
    for (;;) {
        const ssize_t count = ::read(file.get(), chunk, sizeof chunk);
        if (count == 0) {
            return BoundedRead::read;
        }
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return BoundedRead::failed;
        }
        bytes.append(chunk, static_cast<std::size_t>(count));
        // A file of exactly size_limit bytes is read; one byte more clears what was read and
        // reports too_large.
        if (bytes.size() > size_limit) {
            bytes.clear();
            return BoundedRead::too_large;
        }
    }
}

std::string file_identity(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        return {};
    }
    // Device, inode, size and modification time joined as in "64768:12:300:10.250"; a change in
    // any of them gives another text, and an empty text means lstat failed.
    return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) + ":" + std::to_string(status.st_size) +
           ":" + std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec);
}

std::string damaged_stamp() {
    constexpr std::size_t kStampBytes = 16;  // "%Y%m%dT%H%M%S" and its NUL
    const std::time_t now = std::time(nullptr);
    std::tm fields{};
    char buffer[kStampBytes] = {};
    if (gmtime_r(&now, &fields) == nullptr || std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%S", &fields) == 0) {
        // A fixed stamp of the same form when the clock or the formatting fails.
        return "00000000T000000";
    }
    return buffer;
}

std::optional<std::string> place_at_free_name(const std::string& first_name,
                                              const std::function<Placing(const std::string&)>& place) {
    std::string candidate = first_name;
    // Tries first_name, then first_name-2, first_name-3 and on, e.g. "db.kept-X" then
    // "db.kept-X-2"; the loop ends only when place reports placed or failed.
    for (unsigned long long counter = 2;; ++counter) {
        switch (place(candidate)) {
            case Placing::placed:
                return candidate;
            case Placing::failed:
                return std::nullopt;
            case Placing::taken:
                break;  // the next name
        }
        candidate = first_name + "-" + std::to_string(counter);
    }
}

std::optional<std::string> move_to_free_name(const std::string& from, const std::string& first_name) {
    return place_at_free_name(first_name, [&from](const std::string& candidate) {
        // Names plainly in use are skipped cheaply; the no-replace move still guards against a
        // file arriving between this check and the move.
        if (!path_is_free(candidate)) {
            return Placing::taken;
        }
        switch (move_without_replacing(from, candidate)) {
            case MoveOutcome::moved:
                return Placing::placed;
            case MoveOutcome::target_exists:
                return Placing::taken;  // taken meanwhile
            case MoveOutcome::failed:
                break;
        }
        return Placing::failed;
    });
}

std::string sidecar_path(const std::string& text, const char* suffix) {
    std::string path;
    path.reserve(text.size() + std::char_traits<char>::length(suffix));
    path.append(text).append(suffix);
    return path;
}

std::filesystem::path to_path(const std::string& utf8_path) { return std::filesystem::path(utf8_path); }

bool write_sidecar(const std::string& path, std::string& json_text, const tamrel_enc::Key& key, bool replace) {
    bool written = false;
    try {
        tamrel_storage::WriteTarget target(path);
        target.replace = replace;
        // The JSON text is handed over as a copy, so the caller's string stays whole until it is
        // wiped below; any caught exception makes the write count as failed.
        tamrel_storage::encrypt_and_write_database(target, std::string(json_text), key);
        written = true;
    } catch (const std::exception&) {
    } catch (const tamrel_enc::EncryptionError&) {
    }
    // Reached on success and after every caught exception, so the caller's text is wiped whatever
    // happened.
    tamrelsafe::wipe(json_text);
    return written;
}

SidecarRead read_sidecar_text(const std::string& path, const tamrel_enc::Key& key, std::size_t size_limit,
                              std::string& text) {
    std::string bytes;
    switch (read_file_bounded(path, size_limit, bytes)) {
        case BoundedRead::read:
            break;
        case BoundedRead::missing:
            return SidecarRead::missing;
        case BoundedRead::too_large:
            return SidecarRead::too_large;
        case BoundedRead::failed:
            return SidecarRead::failed;
    }
    const std::optional<tamrel_storage::EncryptedFile> file = tamrel_storage::EncryptedFile::parse_database(bytes);
    if (!file) {
        return SidecarRead::failed;
    }
    try {
        // text is assigned only when decryption succeeds; on failure the caller's string keeps
        // what it held.
        text = tamrel_enc::decrypt(file->sealed, key);
        return SidecarRead::read;
    } catch (const std::exception&) {
    } catch (const tamrel_enc::EncryptionError&) {
    }
    return SidecarRead::failed;
}

std::optional<std::string> read_sidecar(const std::string& path, const tamrel_enc::Key& key, std::size_t size_limit) {
    std::string text;
    // missing, too_large and failed all become nothing here.
    if (read_sidecar_text(path, key, size_limit, text) != SidecarRead::read) {
        return std::nullopt;
    }
    return text;
}

void remove_file_quietly(const std::string& path) {
    std::error_code ignored;
    // The error_code overload reports errors instead of throwing, and the code is then dropped.
    std::filesystem::remove(to_path(path), ignored);
}

void delete_lan_state(const std::string& database_path) {
    remove_file_quietly(sidecar_path(database_path, kLanStateSuffix));
}

void delete_process_record(const std::string& database_path) {
    remove_file_quietly(sidecar_path(database_path, kProcessSuffix));
}

}  // namespace tamrelsafe
