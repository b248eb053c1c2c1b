#pragma once

// Unkeyed BLAKE2b digests of the database's line identities (content digests, copy ids and the
// digests of the copy comparison), shared by the model, the merge and the comparison.

#include <cstddef>
#include <string>

namespace tamrel_data {

// The raw digest of digest_bytes (16 to 64) bytes over the input; the input is overwritten with
// zeros afterwards, also when hashing throws. Throws tamrel_enc::InitializationError.
[[nodiscard]] std::string digest_and_wipe(std::string& input, std::size_t digest_bytes);

}  // namespace tamrel_data
