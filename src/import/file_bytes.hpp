// The bytes of an export file, read into memory of their own: a private anonymous mapping with
// huge pages advised, so that reading a large export costs a few page faults instead of one per
// 4 KiB page. The bytes are wiped before the mapping is released.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace tamrel_import {

class FileBytes {
public:
    FileBytes() = default;
    FileBytes(FileBytes&& other) noexcept;
    FileBytes& operator=(FileBytes&& other) noexcept;
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;
    ~FileBytes();

    [[nodiscard]] std::string_view view() const noexcept { return {data_, size_}; }
    // Wipes the bytes and releases their memory; the object is then empty.
    void clear() noexcept;

    // Reads the file's bytes, at most `limit` of them. False with status too_large when the
    // file holds more, false with status 0 for every other failure (missing, not a regular
    // file, unreadable, out of memory); the bytes are then empty. A file that shrinks while it
    // is read gives the bytes that were there. Never waits: a named pipe or a device at the
    // path is refused without being waited on.
    [[nodiscard]] bool read(const std::filesystem::path& path, std::size_t limit, int& status);

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;    // bytes read
    std::size_t mapped_ = 0;  // length of the mapping
};

}  // namespace tamrel_import
