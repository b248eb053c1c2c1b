// Reading one HTTP/1.1 response as its bytes arrive, with strict framing and hard limits:
// a header block of at most 64 KiB, a body of at most the caller's cap, framed by one
// Content-Length or by chunked coding, or (for 204, 304 and empty bodies) by the end of the
// stream. Nothing is allocated beyond what the limits allow, and every byte held is wiped.
//
// The verdict depends only on the bytes, never on how they were split into reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tamrelsafe {

inline constexpr std::size_t kMaxHeaderBlockBytes = 65536;
inline constexpr std::size_t kMaxChunkSizeLineBytes = 1024;
inline constexpr std::size_t kMaxTrailerLineBytes = 65536;

enum class ResponseFault {
    none,
    invalid,     // no header block, or one that breaks the rules
    incomplete,  // the body ended before its framing said, or its chunks are malformed
    too_large,   // the body or the response as a whole exceeds the cap
};

class ResponseReader {
public:
    // `cap` is the largest body the caller accepts.
    explicit ResponseReader(std::size_t cap);
    ~ResponseReader();  // wipes every byte received
    ResponseReader(const ResponseReader&) = delete;
    ResponseReader& operator=(const ResponseReader&) = delete;

    // Takes the next bytes received. True while the response wants more; false once it is
    // complete by its framing or has failed (reading may stop then).
    [[nodiscard]] bool add(std::string_view bytes);

    // The verdict when reading has ended (the stream ended, or add returned false). On success
    // `status` and `body` are set (the body moved out of the reader); on a fault both are left.
    [[nodiscard]] ResponseFault finish(int& status, std::string& body);

private:
    enum class Framing { none, content_length, chunked };
    enum class ChunkPhase { size_line, data, trailers, done };

    [[nodiscard]] bool read_header_block(std::size_t usable);
    [[nodiscard]] bool parse_header_block(std::string_view block);
    void scan_chunks(std::size_t usable);
    [[nodiscard]] bool wants_more() const;

    std::size_t cap_;
    std::string buffer_;  // every byte received; chunk data is gathered at its front
    ResponseFault fault_ = ResponseFault::none;
    bool complete_ = false;
    std::size_t header_searched_ = 0;  // where the search for the header block's end resumes
    std::size_t header_end_ = 0;       // 0 until the header block is parsed; then just past CRLF CRLF
    int status_ = 0;
    Framing framing_ = Framing::none;
    std::uint64_t content_length_ = 0;
    // Chunk scanner: where scanning resumes, what the current phase still needs, the data so far.
    ChunkPhase chunk_phase_ = ChunkPhase::size_line;
    std::size_t scan_at_ = 0;
    std::size_t line_searched_ = 0;  // where the search for the current line's CRLF resumes
    std::uint64_t chunk_left_ = 0;
    std::size_t chunk_data_ = 0;  // bytes of chunk data gathered at the buffer's front
};

// 1 to 16 digits of the base (10 or 16; hexadecimal digits in either case), and nothing else.
[[nodiscard]] bool parse_http_number(std::string_view text, int base, std::uint64_t& value);

// The text without leading spaces and tabs and without trailing spaces, tabs and CRs.
[[nodiscard]] std::string_view trim_header_value(std::string_view text);

}  // namespace tamrelsafe
