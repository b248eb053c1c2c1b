#pragma once

// Comparison of two copies of one database that meet across a passphrase change: the lines that
// only the first copy holds were made under a passphrase the other side replaced, so they are
// taken out of it for review instead of being merged.

#include "database.hpp"

#include <vector>

namespace tamrel_passphrase {

// Leaves in the first copy only the lines the second also holds (equal lines; id-less lines by
// the digest of their text without parent), replaying it when lines left, and returns the lines
// taken out that belong to ordinary entries (passkeys included), in log order. The second copy is
// only read. Throws tamrel_enc::InitializationError before anything changes.
[[nodiscard]] std::vector<tamrel_data::LogLine> compare_copies(tamrel_data::Database& first,
                                                               const tamrel_data::Database& second);

}  // namespace tamrel_passphrase
