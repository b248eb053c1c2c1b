/*
 * Splits a message into fixed-size frames sealed under a CipherState and reassembles them on the
 * receiving side. seal_records checks the length and counter room up front, then fills one reused
 * frame buffer per chunk and hands each sealed record on; seal_message collects those records into
 * a vector. open_frame decrypts each record into the reader's frame buffer, validates the header
 * and the zero padding, and appends the body to the in-progress message. The last frame moves that
 * message into complete, where take_message collects it. Any bad record marks the reader broken
 * and wipes the partial payload.
 */
#include "lan/protocol/frames.hpp"

#include "lan/protocol/secret.hpp"
#include "wiped_string.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace tamrel_lan {
namespace {

constexpr std::uint8_t kMoreFrames = 0x01;
constexpr std::uint8_t kLastFrame = 0x00;

// This is ceiling division with a floor of one: an empty payload takes one frame, 16380 bytes take
// one and 16381 take two.
std::size_t frames_for(std::size_t payload_bytes) {
    return std::max<std::size_t>(1, (payload_bytes + kMaximumBodyBytes - 1) / kMaximumBodyBytes);
}

}  // namespace

bool seal_records(CipherState& cipher, std::uint8_t kind, std::string_view payload,
                  const std::function<bool(std::string_view record)>& take) {
    if (payload.size() > kMaximumPayloadBytes) return false;
    // Written as a subtraction so that the comparison cannot overflow. A 40000-byte payload needs
    // 3 frames, so the counter must be at most kExhaustedNonce minus 3.
    if (cipher.nonce() > CipherState::kExhaustedNonce - frames_for(payload.size())) return false;
    Secret frame(kFrameBytes);
    std::size_t position = 0;
    // A do-while loop, so that an empty payload still yields one last frame with a zero body
    // length.
    do {
        std::size_t body = std::min(payload.size() - position, kMaximumBodyBytes);
        bool more = position + body < payload.size();
        unsigned char* bytes = frame.bytes();
        // Zeroing the whole frame on every pass keeps the padding after a short body at zero,
        // which open_frame requires, and removes the previous chunk's bytes.
        std::memset(bytes, 0, kFrameBytes);
        bytes[0] = kind;
        bytes[1] = more ? kMoreFrames : kLastFrame;
        // The body length is stored little-endian: 16380 becomes 0xFC 0x3F.
        bytes[2] = static_cast<unsigned char>(body & 0xFF);
        bytes[3] = static_cast<unsigned char>(body >> 8);
        if (body > 0) std::memcpy(bytes + kFrameHeaderBytes, payload.data() + position, body);
        // Each frame uses up one value of the cipher's counter, which is why the check above
        // counts frames.
        auto record = cipher.encrypt_with_ad({}, frame.view());
        if (!record || !take(*record)) return false;
        position += body;
    } while (position < payload.size());
    return true;
}

std::optional<std::vector<std::string>> seal_message(CipherState& cipher, std::uint8_t kind, std::string_view payload) {
    std::vector<std::string> records;
    // Reserves for the clamped size, so that an oversized payload does not reserve a huge vector
    // before seal_records refuses it.
    records.reserve(frames_for(std::min(payload.size(), kMaximumPayloadBytes)));
    if (!seal_records(cipher, kind, payload, [&](std::string_view record) {
            records.emplace_back(record);
            return true;
        })) {
        return std::nullopt;
    }
    return records;
}

namespace {

// A message of several frames is written straight into storage for the largest payload: only
// the pages it fills are ever touched, and it is never copied to grow.
void drop_in_progress(FrameReader& reader) {
    if (reader.in_progress) {
        std::string& payload = reader.in_progress->payload;
        sodium_memzero(payload.data(), payload.size());  // the rest of the storage was never written
    }
    reader.in_progress.reset();
}

FrameResult refuse(FrameReader& reader) {
    // The broken flag is sticky: every later open_frame call returns broken at once.
    reader.broken = true;
    drop_in_progress(reader);
    return FrameResult::broken;
}

}  // namespace

FrameReader::~FrameReader() {
    drop_in_progress(*this);
    tamrelsafe::wipe(complete.payload);
}

FrameResult open_frame(FrameReader& reader, CipherState& cipher, std::string_view record) {
    // A record of the wrong length is refused without decrypting it.
    if (reader.broken || record.size() != kRecordBytes) return refuse(reader);
    // Re-creates the frame buffer after a completed message cleared it.
    if (reader.frame.size() != kFrameBytes) reader.frame = Secret(kFrameBytes);
    if (!cipher.decrypt_into({}, record, reader.frame.bytes())) return refuse(reader);
    const unsigned char* bytes = reader.frame.bytes();
    std::uint8_t kind = bytes[0];
    std::uint8_t flags = bytes[1];
    std::size_t body = static_cast<std::size_t>(bytes[2]) | (static_cast<std::size_t>(bytes[3]) << 8);
    // Flags other than 0 or 1, and bodies longer than a frame can carry, are rejected, so the
    // padding pointer below stays inside the frame.
    if (flags > kMoreFrames || body > kMaximumBodyBytes) return refuse(reader);
    const unsigned char* padding = bytes + kFrameHeaderBytes + body;
    // Non-zero padding is refused, matching the zero fill done on the sealing side.
    if (std::any_of(padding, bytes + kFrameBytes, [](unsigned char b) { return b != 0; })) return refuse(reader);
    auto& message = reader.in_progress;
    // Every frame of a message must carry the same kind, and the running total may not pass the 21
    // MiB limit.
    if (message && (message->kind != kind || message->payload.size() + body > kMaximumPayloadBytes)) {
        return refuse(reader);
    }
    if (!message) {
        message.emplace(Message{kind, {}});
        // Only a message flagged as having more frames reserves the full maximum, so a
        // single-frame message stays small.
        if (flags == kMoreFrames) message->payload.reserve(kMaximumPayloadBytes);
    }
    message->payload.append(reinterpret_cast<const char*>(bytes) + kFrameHeaderBytes, body);
    if (flags == kMoreFrames) return FrameResult::more_needed;
    // An earlier message that was never taken is wiped before it is overwritten.
    tamrelsafe::wipe(reader.complete.payload);
    reader.complete = std::move(*message);
    message.reset();
    // The frame buffer is released once a message completes; the next record re-creates it above.
    reader.frame.clear();
    return FrameResult::complete;
}

Message take_message(FrameReader& reader) {
    // The completed message is reset explicitly, because a moved-from string is valid but its
    // contents are unspecified.
    Message message = std::move(reader.complete);
    reader.complete = Message{};
    return message;
}

}  // namespace tamrel_lan
