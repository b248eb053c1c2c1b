#pragma once
// Reading whole files with a size limit; not part of the vault's interface.

#include <cstddef>
#include <string>

namespace tamrelsafe {

inline constexpr std::size_t kFileReadChunkBytes = 16384;

enum class BoundedRead { read, missing, too_large, failed };

// Reads a regular file (links followed) in 16 KiB chunks into bytes, stopping with too_large
// as soon as it holds more than the limit; exactly the limit is read.
[[nodiscard]] BoundedRead read_file_bounded(const std::string& path, std::size_t size_limit, std::string& bytes);

}  // namespace tamrelsafe
