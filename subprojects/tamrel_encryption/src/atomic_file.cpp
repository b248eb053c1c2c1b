/*
 * Writes a file so that readers see either the old file or the complete new one, and reads files
 * back within a size bound. Writing creates an owner-only temporary file beside the target under a
 * random name, writes the fixed-size prefix and then the body, flushes and closes it, moves it
 * into place, and flushes the folder. How it is moved in depends on the WriteTarget: it may never
 * replace an existing file, it may replace the target, or it may exchange names with the target so
 * the old file is kept. TemporaryFile deletes its file unless the move succeeded, so a failure at
 * any step leaves the target as it was. On the reading side, only regular files are opened, and a
 * body is read past the prefix or not at all.
 */
#include "atomic_file.hpp"

#include "base64.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

namespace tamrel_storage {

namespace {

constexpr int kTemporaryNameAttempts = 8;
constexpr int kExchangeAttempts = 3;  // looks at the target while it keeps changing
constexpr std::string_view kTemporaryNameInfix = ".tmp.";
// temporary_file_target counts on this size, because each random byte becomes two hex digits in
// the name.
constexpr std::size_t kTemporaryNameRandomBytes = 16;  // 32 hex digits
// Caps each write call at 1 GiB; write_all loops until the rest has been written.
constexpr std::size_t kLargestWrite = 1073741824;  // 1 GiB per write call
constexpr mode_t kOwnerOnlyFile = 0600;
constexpr mode_t kOwnerOnlyFolder = 0700;

// Creates the missing folders above `path`, outermost first, each owner-only.
void create_parent_folders(const std::string& path) {
    // The loop walks up from the parent and collects folders until it finds one that exists. It
    // also stops at the root, where a folder equals its own parent, so it cannot loop forever. The
    // folders are then created outermost first, so each mkdir has a parent. EEXIST is accepted,
    // since another process may create the same folder in between.
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path folder = parent; !folder.empty() && !std::filesystem::exists(folder);
         folder = folder.parent_path()) {
        missing.push_back(folder);
        if (folder == folder.parent_path()) {
            break;
        }
    }
    for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
        if (mkdir(folder->c_str(), kOwnerOnlyFolder) != 0 && errno != EEXIST) {
            const std::error_code error(errno, std::generic_category());
            throw std::filesystem::filesystem_error("cannot create directories", *folder, error);
        }
    }
}

std::string folder_of(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // A bare name such as "db" has an empty parent, so the current folder "." is used.
    return parent.empty() ? std::string(".") : parent.string();
}

// The ways of move_into_place (atomic_file.hpp) to move the finished file at `from` to the target.
void replace_target(const std::string& from, const WriteTarget& target) {
    if (rename(from.c_str(), target.path.c_str()) != 0) {
        throw StorageWriteError(target, errno);
    }
}

void move_without_replacing(const std::string& from, const WriteTarget& target) {
    // RENAME_NOREPLACE fails with EEXIST when anything stands at the target; EINVAL or ENOSYS mean
    // the file system or kernel lacks the flag.
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.path.c_str(), RENAME_NOREPLACE) == 0) {
        return;
    }
    if (errno == EEXIST) {
        throw StorageExistsError(target);
    }
    if (errno != EINVAL && errno != ENOSYS) {
        throw StorageWriteError(target, errno);
    }
    // A file system without the no-replace rename: a hard link fails on an existing target.
    if (link(from.c_str(), target.path.c_str()) != 0) {
        if (errno == EEXIST) {
            throw StorageExistsError(target);
        }
        throw StorageWriteError(target, errno);
    }
    // The link succeeded, so the file now stands under both names; the result of the unlink is not
    // checked.
    unlink(from.c_str());
}

// The file at `from` and a regular file at the target change names: what stood at the target is
// at `from` afterwards (swapped_out names it). Nothing there: moved without replacing.
void move_by_exchange(const std::string& from, const WriteTarget& target, std::string& swapped_out) {
    // It is cleared first, so an empty name afterwards means nothing was swapped out. Each of the
    // kExchangeAttempts rounds looks at the target afresh.
    swapped_out.clear();
    for (int attempt = 0; attempt < kExchangeAttempts; ++attempt) {
        struct stat status {};
        if (lstat(target.path.c_str(), &status) != 0) {
            if (errno != ENOENT) {
                throw StorageWriteError(target, errno);
            }
            try {
                move_without_replacing(from, target);
                return;
            } catch (const StorageExistsError&) {
                continue;  // a file appeared meanwhile: it is exchanged in turn
            }
        }
        // lstat does not follow links, so a link is seen as not regular, and rename replaces the
        // link itself rather than the file it points to.
        if (!S_ISREG(status.st_mode)) {
            replace_target(from, target);  // a link is replaced, a folder refuses, as without the exchange
            return;
        }
        // RENAME_EXCHANGE swaps both names atomically and needs both to exist, so ENOENT means the
        // target vanished after the lstat.
        if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.path.c_str(), RENAME_EXCHANGE) != 0) {
            if (errno == ENOENT) {
                continue;  // gone meanwhile
            }
            if (errno != EINVAL && errno != ENOSYS) {
                throw StorageWriteError(target, errno);
            }
            replace_target(from, target);  // a file system without the exchange
            return;
        }
        // After the exchange, `from` holds what stood at the target. It is checked again because
        // something else may have been put there between the lstat and the exchange.
        if (lstat(from.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
            swapped_out = from;
            return;
        }
        // A folder or a link was put at the target just before the exchange: it goes back, and
        // the new file to its own name, to be looked at again.
        if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.path.c_str(), RENAME_EXCHANGE) != 0) {
            swapped_out = from;  // it stays at that name, not the writer's to remove
            return;
        }
    }
    throw StorageWriteError(target, EEXIST);  // something kept changing at the target
}

// An open temporary file; deleted again unless it was moved into place.
class TemporaryFile {
public:
    // Each attempt uses a new random name. O_EXCL and O_NOFOLLOW refuse any file or link already
    // at that name. EEXIST moves on to the next name, up to kTemporaryNameAttempts, while any
    // other error throws at once. sodium_init may be called repeatedly and must succeed before
    // randombytes_buf is used.
    explicit TemporaryFile(const WriteTarget& target) : target_(target) {
        for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
            if (sodium_init() < 0) {
                throw StorageWriteError(target_);
            }
            std::array<unsigned char, kTemporaryNameRandomBytes> random{};
            randombytes_buf(random.data(), random.size());
            name_ = target.path + std::string(kTemporaryNameInfix) +
                    tamrelsafe::to_hex(std::string_view(reinterpret_cast<const char*>(random.data()), random.size()));
            descriptor_ = open(name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kOwnerOnlyFile);
            if (descriptor_ >= 0) {
                return;
            }
            if (errno != EEXIST) {
                throw StorageWriteError(target_, errno);
            }
        }
        throw StorageWriteError(target_, EEXIST);
    }

    // The descriptor is still open here only when a write failed. Unless the move succeeded, the
    // temporary name is unlinked, so an exception anywhere before the move removes the file.
    ~TemporaryFile() {
        if (descriptor_ >= 0) {
            close(descriptor_);
        }
        if (!moved_) {
            unlink(name_.c_str());
        }
    }

    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    void write_all(std::string_view bytes) {
        while (!bytes.empty()) {
            // A partial write advances the view and loops. EINTR retries, and a zero-byte write is
            // reported with error number 0.
            const ssize_t written = write(descriptor_, bytes.data(), std::min(bytes.size(), kLargestWrite));
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written <= 0) {
                throw StorageWriteError(target_, written < 0 ? errno : 0);
            }
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
    }

    void flush_and_close() {
        // fsync comes before the rename, so the content is on disk before the new name makes it
        // visible. Both errors are collected and the fsync's is preferred. descriptor_ is set to
        // -1 either way so the destructor does not close it twice.
        const int flushed = fsync(descriptor_) == 0 ? 0 : errno;
        const int closed = close(descriptor_) == 0 ? 0 : errno;
        descriptor_ = -1;
        if (flushed != 0 || closed != 0) {
            throw StorageWriteError(target_, flushed != 0 ? flushed : closed);
        }
    }

    void move_into_place() {
        // moved_ is set only after the move returns, so a throwing move still unlinks the file.
        // After an exchange, name_ holds the old file named in swapped_out, and it is deliberately
        // kept.
        tamrel_storage::move_into_place(name_, target_);
        moved_ = true;
    }

private:
    // A reference: the WriteTarget must outlive this object, as the caller's argument does in
    // write_file_in_pieces.
    const WriteTarget& target_;
    std::string name_;
    int descriptor_ = -1;
    bool moved_ = false;
};

// The rename reaches the disk with its folder. The target already holds the complete new
// content here, so a failure is not reported as a failed write.
void flush_folder(const std::string& path) {
    const int folder = open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        fsync(folder);
        close(folder);
    }
}

}  // namespace

void move_into_place(const std::string& from, const WriteTarget& target) {
    // When replace is false, nothing is ever overwritten (StorageExistsError). With a swapped_out
    // pointer, names are exchanged and the old file is kept under the temporary name. Otherwise
    // the target is replaced.
    if (!target.replace) {
        move_without_replacing(from, target);
    } else if (target.swapped_out != nullptr) {
        move_by_exchange(from, target, *target.swapped_out);
    } else {
        replace_target(from, target);
    }
}

WriteTarget::WriteTarget(const char* target_path) : path(target_path) {}
WriteTarget::WriteTarget(std::string_view target_path) : path(target_path) {}
WriteTarget::WriteTarget(const std::string& target_path) : path(target_path) {}

StorageWriteError::StorageWriteError(const WriteTarget& target, int error_number)
    : std::runtime_error("Could not write " + target.path), error_number_(error_number) {}
StorageExistsError::StorageExistsError(const WriteTarget& target) : StorageWriteError(target, EEXIST) {}

void write_file(const WriteTarget& target, std::string_view body, std::string_view prefix) {
    write_file_in_pieces(target, prefix, [body](const std::function<void(std::string_view)>& write) { write(body); });
}

void write_file_in_pieces(const WriteTarget& target, std::string_view prefix, const BodyWriter& write_body) {
    // A prefix of the wrong size throws before any folder or file is created. An exception from
    // write_body leaves through the TemporaryFile destructor, which removes the partial file.
    if (prefix.size() != kPrefixBytes) {
        throw StorageWriteError(target);
    }
    if (target.create_folders) {
        create_parent_folders(target.path);
    }
    TemporaryFile temporary(target);
    temporary.write_all(prefix);
    write_body([&temporary](std::string_view piece) { temporary.write_all(piece); });
    temporary.flush_and_close();
    temporary.move_into_place();
    flush_folder(target.path);
}

std::optional<std::string_view> temporary_file_target(std::string_view name) {
    // For example, "vault.db.tmp." followed by 32 lowercase hex digits gives "vault.db". The name
    // must be longer than infix plus digits, so the target part is never empty, and uppercase
    // digits are refused.
    const std::size_t digits = 2 * kTemporaryNameRandomBytes;
    if (name.size() <= kTemporaryNameInfix.size() + digits) return std::nullopt;
    const std::string_view random = name.substr(name.size() - digits);
    const bool lower_hex = std::all_of(random.begin(), random.end(), [](char digit) {
        return (digit >= '0' && digit <= '9') || (digit >= 'a' && digit <= 'f');
    });
    name.remove_suffix(digits);
    if (!lower_hex || !name.ends_with(kTemporaryNameInfix)) return std::nullopt;
    name.remove_suffix(kTemporaryNameInfix.size());
    return name;
}

void write_file_v1_prefix(const WriteTarget& target, std::string body) { write_file(target, body, kVersion1Prefix); }

// size is zeroed first and stays 0 on any failure. The stat before open keeps FIFOs and devices
// from being opened, with O_NONBLOCK guarding the same. The fstat checks the file actually opened,
// since the path may have changed after the stat.
int open_regular_file(const std::string& path, std::size_t& size) {
    size = 0;
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        return -1;
    }
    if (!S_ISREG(status.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (descriptor < 0) {
        return -1;
    }
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0) {
        close(descriptor);
        errno = EINVAL;
        return -1;
    }
    size = static_cast<std::size_t>(status.st_size);
    return descriptor;
}

std::optional<std::string> read_file_bounded(const std::string& path, std::size_t start, std::size_t maximum_bytes) {
    std::size_t size = 0;
    const int descriptor = open_regular_file(path, size);
    if (descriptor < 0) {
        return std::nullopt;
    }
    std::optional<std::string> bytes;
    // A start at or past the end gives an empty string rather than no value. For example, with
    // size 100, start 10 and a maximum of 50, the length is 90, which is over the maximum, so no
    // value is returned.
    const std::size_t length = size > start ? size - start : 0;
    if (length <= maximum_bytes) {
        bytes.emplace(length, '\0');
        std::size_t filled = 0;
        while (filled < length) {
            const ssize_t count =
                pread(descriptor, bytes->data() + filled, length - filled, static_cast<off_t>(start + filled));
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                break;
            }
            filled += static_cast<std::size_t>(count);
        }
        if (filled < length) {
            bytes.reset();  // a read error, or the file shrank meanwhile
        }
    }
    close(descriptor);
    return bytes;
}

std::string read_file(const WriteTarget& target, int offset) {
    if (offset < 0) {
        return {};
    }
    // The body starts after the fixed prefix. A missing, non-regular, oversized or unreadable file
    // all give the same empty string as an empty body.
    std::optional<std::string> body =
        read_file_bounded(target.path, kPrefixBytes + static_cast<std::size_t>(offset), kMaximumReadBodyBytes);
    return body ? std::move(*body) : std::string();
}

}  // namespace tamrel_storage
