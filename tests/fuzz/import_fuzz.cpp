// The import's readers of export files: the strict CSV, JSON and XML readers and the passkey
// key material (base64, PEM, DER PKCS#8). Nothing may crash or read past the input; a refusal
// says why.
#include "fuzz_support.hpp"
#include "import/key_material.hpp"
#include "import/parsers/csv.hpp"
#include "import/parsers/json.hpp"
#include "import/parsers/xml.hpp"

#include <string>
#include <vector>

namespace parsers = tamrel_import::parsers;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = tamrel_fuzz::text_of(data, size);
    std::string error;
    bool too_many = false;
    std::vector<parsers::csv::Record> records;
    if (!parsers::csv::parse(input, 1000, records, error, too_many)) tamrel_fuzz::check(!error.empty(), "csv says why");
    tamrel_fuzz::check(records.size() <= 1000, "csv keeps to its record limit");

    parsers::json::Document json;
    bool too_deep = false;
    error.clear();
    if (!json.parse(input, 64, error, too_deep)) tamrel_fuzz::check(!error.empty(), "json says why");

    parsers::xml::Document xml(input, 64);
    int event = parsers::xml::element_start;
    for (std::size_t events = 0; event != parsers::xml::document_end && event != parsers::xml::failure; ++events) {
        tamrel_fuzz::check(events <= input.size() + 1, "xml ends");
        event = xml.parse();
        if (event == parsers::xml::element_start) (void)xml.attribute("name");
    }
    if (event == parsers::xml::failure) tamrel_fuzz::check(!xml.error().empty(), "xml says why");

    for (const bool whitespace : {false, true}) (void)tamrel_import::decode_base64(input, whitespace);
    (void)tamrel_import::read_pem(input, "PRIVATE KEY");
    tamrel_import::Pkcs8Key key;
    tamrel_import::read_pkcs8(input, key);
    key.clear();
    (void)tamrel_import::is_p256_scalar(input);
    return 0;
}
