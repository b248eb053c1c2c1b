// Passkey key material: base64, PEM and PKCS#8 decoding of any bytes ends in a result, never
// a crash; what decodes re-encodes to the same bytes; a P-256 key is always 32 bytes; and the
// scalar range agrees with OpenSSL's comparison against the group order.
#include <cstdint>
#include <string>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "base64.hpp"
#include "fuzz_support.hpp"
#include "import/key_material.hpp"

using tamrel_import::KeyKind;

namespace {

bool scalar_in_range_by_openssl(std::string_view bytes) {
    if (bytes.size() != 32) return false;
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    BIGNUM* scalar = BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), 32, nullptr);
    const bool in_range = !BN_is_zero(scalar) && BN_cmp(scalar, EC_GROUP_get0_order(group)) < 0;
    BN_free(scalar);
    EC_GROUP_free(group);
    return in_range;
}

void check_key(std::string_view der) {
    tamrel_import::Pkcs8Key key;
    tamrel_import::read_pkcs8(der, key);
    if (key.kind == KeyKind::p256) {
        tamrel_fuzz::check(key.key.size() == 32, "a P-256 key is 32 bytes");
    } else {
        tamrel_fuzz::check(key.key.empty() && key.public_key.empty(), "other kinds hold no key material");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = tamrel_fuzz::text_of(data, size);
    check_key(input);
    tamrel_fuzz::check(tamrel_import::is_p256_scalar(input) == scalar_in_range_by_openssl(input),
                       "the scalar range agrees with OpenSSL");

    for (const bool whitespace : {false, true}) {
        if (const auto decoded = tamrel_import::decode_base64(input, whitespace)) {
            const std::string encoded = tamrel_base_64::encode(*decoded);
            tamrel_fuzz::check(tamrel_import::decode_base64(encoded, false) == decoded, "decoded bytes re-encode");
            check_key(*decoded);
        }
    }
    if (const auto block = tamrel_import::read_pem(input, "PRIVATE KEY")) check_key(*block);

    // Elements of every tag, one after another, stay inside the input.
    tamrel_import::DerReader reader(input);
    std::string_view value;
    for (int steps = 0; steps < 64 && reader.position < reader.size; ++steps) {
        const std::uint64_t before = reader.position;
        if (!reader.read(static_cast<unsigned char>(input[reader.position]), value)) break;
        tamrel_fuzz::check(reader.position > before && reader.position <= reader.size, "an element lies inside");
        tamrel_fuzz::check(value.data() >= input.data() && value.data() + value.size() <= input.data() + input.size(),
                           "a value lies inside");
    }
    return 0;
}
