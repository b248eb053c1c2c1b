// The two implementations behind base64's encode, for the tests and benchmarks that compare them.
// encode itself takes the SSSE3 one when the processor has it. Both give the same characters and
// neither reads memory at an address that depends on the bytes.
#pragma once

#include "base64.hpp"

namespace tamrel_base_64 {

enum class Encoder : unsigned char {
    scalar,  // byte by byte; runs everywhere
    ssse3,   // twelve bytes at a time in vector registers
};

// Whether this processor can run `encoder`.
[[nodiscard]] bool runs_here(Encoder encoder);

// encode_append through the given implementation, which must run here.
void encode_append_with(Encoder encoder, std::string& text, std::string_view bytes, Variant variant);

}  // namespace tamrel_base_64
