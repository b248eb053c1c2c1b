// The sync server address parser: what parses prints a text that parses to the same address.
#include "fuzz_support.hpp"
#include "sync/url.hpp"

#include <optional>
#include <string>

// A refused address must carry an error. An accepted one must have a host, use https unless its
// host is loopback, and print a text that parses to an equal Url.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string error;
    const std::optional<tamrelsafe::Url> url = tamrelsafe::Url::parse(tamrel_fuzz::text_of(data, size), error);
    if (!url) {
        tamrel_fuzz::check(!error.empty(), "a refused address says why");
        return 0;
    }
    tamrel_fuzz::check(!url->host.empty(), "an address has a host");
    tamrel_fuzz::check(url->https || tamrelsafe::is_loopback_host(url->host), "plain http only on this computer");
    const std::string printed = url->to_string();
    std::string again_error;
    const std::optional<tamrelsafe::Url> again = tamrelsafe::Url::parse(printed, again_error);
    // The second parse's error is not checked. Comparing optionals also fails when the printed
    // text is refused.
    tamrel_fuzz::check(again == url, "the printed address parses to the same address");
    return 0;
}
