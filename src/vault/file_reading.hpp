#pragma once
// Reading whole files with a size limit, and moves that never replace a file; not part of
// the vault's interface.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace tamrel_enc {
class Key;
}

namespace tamrelsafe {

inline constexpr std::size_t kFileReadChunkBytes = 16384;

enum class BoundedRead { read, missing, too_large, failed };

// Reads a regular file (links followed) in 16 KiB chunks into bytes, stopping with too_large
// as soon as it holds more than the limit; exactly the limit is read.
[[nodiscard]] BoundedRead read_file_bounded(const std::string& path, std::size_t size_limit, std::string& bytes);

// Room for `bytes` in the buffer, with huge pages advised for it: a fresh buffer the size of a
// whole database would otherwise take a page fault for every 4 KiB page as it is first written.
void reserve_with_huge_pages(std::string& buffer, std::size_t bytes);

// The room kept for the text of the vault's last save of text_bytes bytes: the lines and entries
// of the next edits and the container sealed around it fit without the buffer moving.
[[nodiscard]] constexpr std::size_t saved_text_room(std::size_t text_bytes) {
    constexpr std::size_t kSpareTextBytes = 64 * 1024;
    return text_bytes + text_bytes / 16 + kSpareTextBytes;
}

// A key-encrypted state file read into text: missing tells an absent file from one that
// exists but is larger than the limit, or does not read (unreadable, not a container, another key).
enum class SidecarRead { read, missing, too_large, failed };
[[nodiscard]] SidecarRead read_sidecar_text(const std::string& path, const tamrel_enc::Key& key, std::size_t size_limit,
                                            std::string& text);

// What tells the object at the path from any other (device, inode, size, modification time);
// empty when nothing is there. An atomic replacement or an append changes it.
[[nodiscard]] std::string file_identity(const std::string& path);

// The current UTC time in whole seconds as "%Y%m%dT%H%M%S", the stamp of damaged copies and of
// state files set aside.
[[nodiscard]] std::string damaged_stamp();

// Puts a file at the first free name of first_name, first_name + "-2", "-3", ...: `place` tries
// one name and never replaces what stands there (taken: the name is in use). The name used, or
// nothing when `place` failed (errno then tells why).
enum class Placing { placed, taken, failed };
[[nodiscard]] std::optional<std::string> place_at_free_name(const std::string& first_name,
                                                            const std::function<Placing(const std::string&)>& place);

// Moves the file to the first free name of first_name, first_name + "-2", "-3", ... and
// returns that name; never replaces an existing file. Nothing when the move failed.
[[nodiscard]] std::optional<std::string> move_to_free_name(const std::string& from, const std::string& first_name);

}  // namespace tamrelsafe
