// Transport records. After a handshake every message (a kind byte and a
// payload of at most 21 MiB) travels as a sequence of 16400-byte records:
// 16384-byte frames sealed with the sending direction's cipher state.
//
// Frame plaintext: kind (1 byte, the same in every frame of a message),
// flags (0x01 more frames follow, 0x00 last), body length (2 bytes,
// little-endian, at most 16380), the body, zero bytes up to 16384. Every
// record has the same length, so the wire shows only how many records a
// message took.
#pragma once

#include "lan/protocol/cipher_state.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel_lan {

inline constexpr std::size_t kMaximumPayloadBytes = 22020096;  // 21 MiB
inline constexpr std::size_t kFrameBytes = 16384;
inline constexpr std::size_t kFrameHeaderBytes = 4;
inline constexpr std::size_t kMaximumBodyBytes = kFrameBytes - kFrameHeaderBytes;
inline constexpr std::size_t kRecordBytes = kFrameBytes + CipherState::kTagBytes;

struct Message {
    std::uint8_t kind = 0;
    std::string payload;
};

// Seals one message record by record in sending order, handing each record to
// `take` as soon as it is sealed (the view lasts until `take` returns), so
// that a large message is never held sealed in memory as a whole. False, with
// nothing sealed, when the payload is too long or the cipher's counter cannot
// take all of its records; false when `take` refused a record (the records
// after it are not sealed).
[[nodiscard]] bool seal_records(CipherState& cipher, std::uint8_t kind, std::string_view payload,
                                const std::function<bool(std::string_view record)>& take);
// The records of one message in sending order; nothing when the payload is
// too long or the cipher's counter cannot take them all.
[[nodiscard]] std::optional<std::vector<std::string>> seal_message(CipherState& cipher, std::uint8_t kind,
                                                                   std::string_view payload);

// Assembles one message from its records. Use a fresh reader per message.
// Once broken it stays broken: later records are refused without decryption.
// Each record is opened into one frame buffer; the bodies of a message of
// several frames are written straight into storage reserved for the largest
// payload, so a payload is never copied to grow and only the pages it fills
// are touched (a consumer that wipes such a payload's whole capacity touches
// all of it). Every buffer that held decrypted bytes is wiped before it is
// released: the frame buffer, a message left unfinished or untaken.
struct FrameReader {
    std::optional<Message> in_progress;
    Message complete;
    bool broken = false;
    Secret frame;  // the last record's plaintext; one buffer for all records

    FrameReader() = default;
    ~FrameReader();
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;
};

enum class FrameResult : int { more_needed = 0, complete = 1, broken = 2 };

// Opens one record into the reader.
[[nodiscard]] FrameResult open_frame(FrameReader& reader, CipherState& cipher, std::string_view record);
// Moves the completed message out (the reader's completed message becomes kind 0, empty).
[[nodiscard]] Message take_message(FrameReader& reader);

}  // namespace tamrel_lan
