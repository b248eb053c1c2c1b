// The HTTP response reader: any bytes give a verdict without a crash; the verdict does not
// depend on how the bytes are split into reads; a success never holds a body over the cap.
// The first byte picks the cap (a multiple of 64 up to 16320, so that inputs reach it), the
// second the size of the pieces; the rest is what the server sends.
#include "sync/http_response.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void check(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

struct Verdict {
    tamrelsafe::ResponseFault fault;
    int status = 0;
    std::string body;
    bool operator==(const Verdict&) const = default;
};

Verdict read_in_pieces(std::string_view response, std::size_t cap, std::size_t piece) {
    tamrelsafe::ResponseReader reader(cap);
    for (std::size_t at = 0; at < response.size(); at += piece) {
        if (!reader.add(response.substr(at, piece))) break;
    }
    Verdict verdict;
    verdict.fault = reader.finish(verdict.status, verdict.body);
    return verdict;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t cap = std::size_t{data[0]} * 64;
    const std::size_t piece = data[1] % 32 + 1;
    const std::string_view response(reinterpret_cast<const char*>(data + 2), size - 2);

    const Verdict whole = read_in_pieces(response, cap, response.size() + 1);
    check(read_in_pieces(response, cap, piece) == whole, "the verdict is the same however the bytes arrive");
    if (whole.fault == tamrelsafe::ResponseFault::none) {
        check(whole.status >= 100 && whole.status <= 599, "a success has a status of 100 to 599");
        check(whole.body.size() <= cap, "a success never holds more than the cap");
    } else {
        check(whole.status == 0 && whole.body.empty(), "a failure gives no status and no body");
    }
    return 0;
}
