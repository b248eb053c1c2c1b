#include "line_digest.hpp"

#include "errors.hpp"
#include "json.hpp"

#include <sodium.h>

namespace tamrel_data {

void ensure_digests_ready()
{
    static const int initialised = sodium_init();
    if (initialised < 0) throw tamrel_enc::InitializationError();
}

std::string digest_and_wipe(std::string& input, std::size_t digest_bytes)
{
    struct WipeInput {
        std::string& text;
        ~WipeInput() { tamrel_json::wipe_string(text); }
    } wipe_input{input};
    ensure_digests_ready();
    std::string digest(digest_bytes, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size(), nullptr, 0);
    return digest;
}

}  // namespace tamrel_data
