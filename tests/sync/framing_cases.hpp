// The framing rules of a response as one table: the bytes a server sends (and then closes
// the connection), the body cap of the request, and what the client must make of them.
// Used on the reader directly and through real exchanges with the test sync service.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "sync/http_response.hpp"

namespace tamrelsafe::testing {

// One row of the table. With fault none the client must return the status and body. Otherwise it
// must report the fault, with status 0 and no body.
struct FramingCase {
    const char* name;
    std::string response;
    // The body cap passed with the request.
    std::size_t cap;
    ResponseFault fault;  // none: success with the status and body below
    int status = 0;
    std::string body = {};
};

// The cap for most rows. The cap rows send bodies of exactly 4096 and 4097 bytes.
inline constexpr std::size_t kFramingCap = 4096;

// A response whose header block (everything before CRLF CRLF) is exactly `block_bytes` long.
inline std::string response_with_header_block(std::size_t block_bytes) {
    // block_bytes must be at least the length of this prefix, since the padding makes up the
    // difference.
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Padding: ";
    head.append(block_bytes - head.size(), 'p');
    // The counted block ends at the padding. The CRLF CRLF and the two body bytes that
    // Content-Length: 2 announces come after it.
    return head + "\r\n\r\nok";
}

// Builds a whole chunked response with chunks of at most 1000 bytes. For example, 4097 gives four
// chunks of 1000 and one of 97.
inline std::string chunked_body_of(std::size_t bytes) {
    std::string body = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t left = bytes; left > 0;) {
        const std::size_t piece = left < 1000 ? left : 1000;
        char size[16];
        // Chunk sizes are hex, so 1000 is written as 3e8. Pieces never pass 1000 bytes, so the
        // line always fits the 16-byte buffer.
        std::snprintf(size, sizeof size, "%zx\r\n", piece);
        body.append(size).append(piece, 'c').append("\r\n");
        left -= piece;
    }
    // The zero-size chunk with an empty trailer section ends the body.
    return body + "0\r\n\r\n";
}

// The rows pin these rules. Content-Length and a single Transfer-Encoding that is exactly chunked,
// in any case, are the only framings, and they exclude each other. Repeated equal lengths pass
// after blanks are trimmed; differing lengths or non-digits are invalid. Chunk extensions and
// trailers are skipped, and bytes after the framing are ignored. 204 and 304 carry no body.
inline std::vector<FramingCase> framing_cases() {
    using F = ResponseFault;
    // Only the status line. Each row adds its own headers and the blank line.
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
    // Exactly kFramingCap bytes: the body at the cap, and, with one byte more, the body just over
    // it.
    const std::string at_cap(kFramingCap, 'b');
    // A close inside the header block, or before any byte, is invalid; a close inside a body,
    // chunk or trailers is incomplete. A status line must be HTTP/1.0 or 1.1 with a code from 100
    // to 599, with a space or the line end after it. A header block may be kMaxHeaderBlockBytes
    // long but not one byte more. A Content-Length over the cap is too_large, while a chunked body
    // over the cap ends as incomplete. 70000 stray bytes after a 204 on a 64-byte cap are
    // too_large.
    return {
        {"content length", ok + "Content-Length: 5\r\n\r\nhello", kFramingCap, F::none, 200, "hello"},
        {"bytes past the content length are ignored", ok + "Content-Length: 5\r\n\r\nhelloEXTRA", kFramingCap, F::none,
         200, "hello"},
        {"lower-case header name", ok + "content-length: 2\r\n\r\nhi", kFramingCap, F::none, 200, "hi"},
        {"repeated equal content length", ok + "Content-Length: 2\r\nContent-Length:  2 \r\n\r\nhi", kFramingCap,
         F::none, 200, "hi"},
        {"conflicting content length", ok + "Content-Length: 10\r\nContent-Length: 11\r\n\r\n0123456789", kFramingCap,
         F::invalid},
        {"content length that is no number", ok + "Content-Length: 1x\r\n\r\nhi", kFramingCap, F::invalid},
        {"chunked with extensions and trailers",
         chunked + "5;ext=1\r\nhello\r\n6 ; name=\"x\"\r\n world\r\n0\r\nX-Trailer: 1\r\nX-Other: 2\r\n\r\nEXTRA",
         kFramingCap, F::none, 200, "hello world"},
        {"chunked in mixed case", ok + "Transfer-Encoding: Chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n", kFramingCap, F::none,
         200, "hi"},
        {"a list of transfer codings", ok + "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n", kFramingCap,
         F::invalid},
        {"identity coding", ok + "Transfer-Encoding: identity\r\n\r\nhi", kFramingCap, F::invalid},
        {"two transfer encodings",
         ok + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n", kFramingCap,
         F::invalid},
        {"content length and chunked", ok + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\nhi", kFramingCap,
         F::invalid},
        {"204 without a body", "HTTP/1.1 204 No Content\r\n\r\n", kFramingCap, F::none, 204, ""},
        {"bytes after a 204 are dropped", "HTTP/1.1 204 No Content\r\n\r\nstray", kFramingCap, F::none, 204, ""},
        {"304 without a body", "HTTP/1.1 304 Not Modified\r\n\r\n", kFramingCap, F::none, 304, ""},
        {"empty body without framing", ok + "X-Note: none\r\n\r\n", kFramingCap, F::none, 200, ""},
        {"a body without framing", ok + "\r\nhello", kFramingCap, F::incomplete},
        {"a server error is a response", "HTTP/1.1 503 Busy\r\nContent-Length: 2\r\n\r\n{}", kFramingCap, F::none, 503,
         "{}"},
        {"HTTP/1.0 404 of exactly 12 characters", "HTTP/1.0 404\r\n\r\n", kFramingCap, F::none, 404, ""},
        {"HTTP/2 status line", "HTTP/2 200 OK\r\nContent-Length: 0\r\n\r\n", kFramingCap, F::invalid},
        {"status 99", "HTTP/1.1 099 Low\r\n\r\n", kFramingCap, F::invalid},
        {"status 600", "HTTP/1.1 600 High\r\n\r\n", kFramingCap, F::invalid},
        {"no space after the status", "HTTP/1.1 2000 OK\r\n\r\n", kFramingCap, F::invalid},
        {"header block of 64 KiB", response_with_header_block(kMaxHeaderBlockBytes), kFramingCap, F::none, 200, "ok"},
        {"header block of 64 KiB and one byte", response_with_header_block(kMaxHeaderBlockBytes + 1), kFramingCap,
         F::invalid},
        {"body at the cap", ok + "Content-Length: 4096\r\n\r\n" + at_cap, kFramingCap, F::none, 200, at_cap},
        {"body one byte over the cap", ok + "Content-Length: 4097\r\n\r\n" + at_cap + "b", kFramingCap, F::too_large},
        {"chunked body at the cap", chunked_body_of(kFramingCap), kFramingCap, F::none, 200,
         std::string(kFramingCap, 'c')},
        {"chunked body one byte over the cap", chunked_body_of(kFramingCap + 1), kFramingCap, F::incomplete},
        {"unframed bytes past every limit", "HTTP/1.1 204 No Content\r\n\r\n" + std::string(70000, 'x'), 64,
         F::too_large},
        {"closed within the header block", "HTTP/1.1 200 OK\r\nContent-Len", kFramingCap, F::invalid},
        {"closed before anything", "", kFramingCap, F::invalid},
        {"closed within a content-length body", ok + "Content-Length: 10\r\n\r\nhello", kFramingCap, F::incomplete},
        {"closed within a chunk", chunked + "a\r\nhello", kFramingCap, F::incomplete},
        {"closed before the last chunk", chunked + "2\r\nhi\r\n", kFramingCap, F::incomplete},
        {"closed within the trailers", chunked + "2\r\nhi\r\n0\r\nX-Trailer: 1\r\n", kFramingCap, F::incomplete},
        {"chunk size line over 1024 bytes", chunked + "2;" + std::string(1100, 'e') + "\r\nhi\r\n0\r\n\r\n",
         kFramingCap, F::incomplete},
        {"chunk data without its CRLF", chunked + "2\r\nhiX\r\n0\r\n\r\n", kFramingCap, F::incomplete},
        {"chunk size that is no number", chunked + "zz\r\nhi\r\n0\r\n\r\n", kFramingCap, F::incomplete},
    };
}

}  // namespace tamrelsafe::testing
