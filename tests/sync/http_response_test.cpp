/*
 * Checks that the response reader gives the same result however the bytes of a response arrive,
 * and checks the number and header helpers it depends on. The shared framing table is fed to the
 * reader in pieces of several sizes. Each feed stops when add says no more bytes are wanted, and
 * each must end with the table's fault, status and body. A second test checks what add returns
 * once the framing is complete. The last two tests fix how parse_http_number and trim_header_value
 * handle edge inputs: digit limits, signs, blanks and carriage returns.
 */
#include "sync/http_response.hpp"

#include <gtest/gtest.h>

#include "framing_cases.hpp"

namespace tamrelsafe {
namespace {

// finish reports the fault as its return value and writes the status and body through
// out-parameters; this struct gathers all three so one comparison per field can follow.
struct Verdict {
    ResponseFault fault;
    int status = 0;
    std::string body;
};

// Feeds the response in pieces of `piece` bytes until the reader has had enough, as a
// connection would, then takes the verdict.
Verdict read_in_pieces(const testing::FramingCase& c, std::size_t piece) {
    ResponseReader reader(c.cap);
    for (std::size_t at = 0; at < c.response.size(); at += piece) {
        // Once add returns false the rest of the response is never delivered. A case whose bytes
        // continue past its framing is therefore judged only on what the reader asked for.
        if (!reader.add(std::string_view(c.response).substr(at, piece))) break;
    }
    Verdict verdict;
    verdict.fault = reader.finish(verdict.status, verdict.body);
    return verdict;
}

TEST(ResponseReader, FramingTableGivesTheSameVerdictHoweverTheBytesArrive) {
    for (const testing::FramingCase& c : testing::framing_cases()) {
        // A piece of size+1 hands over the whole response in one call, 1 splits it at every byte,
        // 7 cuts at uneven offsets, and 16384 hands over a whole response or cuts only a very long
        // one.
        for (const std::size_t piece : {c.response.size() + 1, std::size_t{1}, std::size_t{7}, std::size_t{16384}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            const Verdict verdict = read_in_pieces(c, piece);
            EXPECT_EQ(verdict.fault, c.fault);
            // On any fault the status must stay 0 and the body empty, whatever the reader had
            // already seen.
            EXPECT_EQ(verdict.status, c.fault == ResponseFault::none ? c.status : 0);
            EXPECT_EQ(verdict.body, c.fault == ResponseFault::none ? c.body : "") << "never a partial body";
        }
    }
}

TEST(ResponseReader, StopsAsSoonAsTheFramingIsComplete) {
    struct Case {
        const char* name;
        std::string response;
        bool wants_more_at_end;
    };
    const Case cases[] = {
        {"content length reached", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", false},
        {"last chunk and trailers read", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false},
        {"no framing reads to the end of the stream", "HTTP/1.1 204 No Content\r\n\r\n", true},
        {"a content length over the cap stops at once", "HTTP/1.1 200 OK\r\nContent-Length: 99999\r\n\r\n", false},
    };
    for (const Case& c : cases) {
        ResponseReader reader(4096);
        // add returns whether the reader still wants bytes. "hi" completes Content-Length 2, so it
        // returns false. A 204 with neither length nor chunking reads to the end of the stream, so
        // it returns true. A Content-Length of 99999 exceeds the cap of 4096 before any body
        // arrives, so it returns false at once.
        EXPECT_EQ(reader.add(c.response), c.wants_more_at_end) << c.name;
    }
}

TEST(HttpNumbers, ParseOneToSixteenDigitsOfTheBase) {
    struct Case {
        const char* text;
        int base;
        bool accepted;
        std::uint64_t value;
    };
    const Case cases[] = {
        {"0", 10, true, 0},
        {"0443", 10, true, 443},
        {"9999999999999999", 10, true, 9999999999999999ULL},
        {"10000000000000000", 10, false, 0},  // 17 digits
        {"ffffffffffffffff", 16, true, 0xffffffffffffffffULL},
        {"aBcD", 16, true, 0xabcd},
        {"ab", 10, false, 0},
        {"", 10, false, 0},
        {"+1", 10, false, 0},
        {" 1", 10, false, 0},
        {"1g", 16, false, 0},
    };
    for (const Case& c : cases) {
        // Seeding the output with 77 shows that a rejected text leaves the output untouched,
        // rather than zeroing it or storing a partial value.
        std::uint64_t value = 77;
        EXPECT_EQ(parse_http_number(c.text, c.base, value), c.accepted) << c.text;
        // The 17-digit row fits easily in 64 bits and is still refused, so the limit is the count
        // of digits. A leading zero is accepted, while a sign, a leading blank and a digit outside
        // the base are refused.
        EXPECT_EQ(value, c.accepted ? c.value : 77) << c.text;
    }
}

TEST(HttpNumbers, TrimHeaderValueTakesBlanksAndTrailingCarriageReturns) {
    EXPECT_EQ(trim_header_value(" \t chunked \t\r"), "chunked");
    // Only trailing carriage returns are stripped; a CR at the front ends the leading-blank trim,
    // so the text is returned whole.
    EXPECT_EQ(trim_header_value("\r chunked"), "\r chunked") << "a leading CR stays";
    EXPECT_EQ(trim_header_value(" \t\r "), "");
    EXPECT_EQ(trim_header_value(""), "");
}

}  // namespace
}  // namespace tamrelsafe
