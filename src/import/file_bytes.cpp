/*
 * Reads a regular file into a zeroed, private anonymous mapping and wipes the bytes before the
 * mapping is released. The mapping length is a whole number of pages. Once the file reaches 2 MiB
 * it uses huge-page units and is aligned to a huge-page boundary. `read` first clears any earlier
 * contents, then opens the file without blocking and checks its size against the limit. It then
 * maps memory and reads until the size is reached or the file ends. `clear` is the one release
 * path, used by the destructor, by move assignment and by `read` failures. A move leaves its
 * source empty, so only one object ever unmaps a given area.
 */
#include "import/file_bytes.hpp"

#include <sodium.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "atomic_file.hpp"
#include "import/records.hpp"

namespace tamrel_import {

namespace {

// 2 << 20 is 2 MiB (2,097,152 bytes): both the huge-page size and the file size from which
// huge-page mapping starts.
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// For example, 5000 with a unit of 4096 gives (5000 + 4095) / 4096 = 2, times 4096 = 8192; a value
// already on a boundary is returned unchanged.
std::size_t round_up(std::size_t value, std::size_t unit) { return (value + unit - 1) / unit * unit; }

// A zeroed private mapping of `length` bytes, at a huge page boundary when it spans one or
// more huge pages; nullptr when the system has no memory for it.
char* map_zeroed(std::size_t length) {
    const bool huge = length >= kHugePageBytes;
    // One extra huge page of slack guarantees that a huge-page boundary, followed by `length`
    // bytes, lies somewhere inside the mapping.
    const std::size_t slack = huge ? kHugePageBytes : 0;
    void* area = ::mmap(nullptr, length + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) return nullptr;
    auto* start = static_cast<char*>(area);
    if (!huge) return start;
    const auto address = reinterpret_cast<std::uintptr_t>(start);
    // If the mapping starts 4096 bytes past a boundary, `aligned` is start + (2 MiB - 4096), and
    // that head is unmapped on the next line.
    char* aligned = start + (round_up(address, kHugePageBytes) - address);
    if (aligned != start) ::munmap(start, static_cast<std::size_t>(aligned - start));
    // The tail is whatever slack the head did not use, so after both unmaps exactly [aligned,
    // aligned + length) stays mapped and `clear` can unmap it with `mapped_`.
    if (const std::size_t tail = static_cast<std::size_t>(start + length + slack - (aligned + length)); tail > 0) {
        ::munmap(aligned + length, tail);
    }
    (void)::madvise(aligned, length, MADV_HUGEPAGE);  // only advice: without huge pages it works alike
    return aligned;
}

class Descriptor {
public:
    explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
    ~Descriptor() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    [[nodiscard]] int get() const { return descriptor_; }

private:
    int descriptor_;
};

}  // namespace

// The source is left null with zero sizes, so its destructor's `clear` does nothing.
FileBytes::FileBytes(FileBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

FileBytes& FileBytes::operator=(FileBytes&& other) noexcept {
    if (this != &other) {
        // The current bytes are wiped and unmapped before taking over the other's mapping, so
        // nothing leaks.
        clear();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapped_ = std::exchange(other.mapped_, 0);
    }
    return *this;
}

FileBytes::~FileBytes() { clear(); }

// Only the `size_` bytes that were read are wiped: the rest of the mapping was zero-filled and
// never written.
void FileBytes::clear() noexcept {
    if (data_ != nullptr) {
        sodium_memzero(data_, size_);
        ::munmap(data_, mapped_);
    }
    data_ = nullptr;
    size_ = 0;
    mapped_ = 0;
}

bool FileBytes::read(const std::filesystem::path& path, std::size_t limit, int& status) {
    clear();
    // From here on, every failure except an oversize file leaves the status at `success`.
    status = success;
    std::size_t size = 0;
    // Never waits for the writer of a named pipe at the path: the caller is the UI thread.
    const Descriptor file(tamrel_storage::open_regular_file(path, size));
    if (file.get() < 0) return false;
    if (size > limit) {
        status = too_large;
        return false;
    }
    // An empty file succeeds with no mapping, and `view` is then empty.
    if (size == 0) return true;
    // A 3 MiB file maps 4 MiB; a 10,000-byte file with 4096-byte pages maps 12,288 bytes.
    const std::size_t unit = size >= kHugePageBytes ? kHugePageBytes : static_cast<std::size_t>(::getpagesize());
    const std::size_t length = round_up(size, unit);
    data_ = map_zeroed(length);
    if (data_ == nullptr) return false;
    // Kept apart from `size_` because `munmap` needs the mapping length, while `size_` grows only
    // as bytes arrive.
    mapped_ = length;
    // `size_` serves both as the count of bytes read and as the write offset for the next read.
    while (size_ < size) {
        const ssize_t got = ::read(file.get(), data_ + size_, size - size_);
        // A read interrupted by a signal is retried, not treated as a failure.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            clear();
            return false;
        }
        if (got == 0) break;  // the file shrank meanwhile
        size_ += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace tamrel_import
