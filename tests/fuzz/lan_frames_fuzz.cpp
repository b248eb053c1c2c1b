// The transport frame reader. The input describes frames in short form, each a kind, flags,
// a two-byte body length, a padding byte and the body; every frame is padded and sealed as a
// peer would, then read. What the reader assembles is exactly the bodies sent.
#include "fuzz_support.hpp"
#include "lan/protocol/frames.hpp"

#include <algorithm>
#include <optional>
#include <string>

using namespace tamrel_lan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = tamrel_fuzz::text_of(data, size);
    CipherState sender(Secret(std::string(32, 'k')));
    CipherState receiver(Secret(std::string(32, 'k')));
    FrameReader reader;
    std::string bodies;
    int kind_in_progress = -1;  // the kind of the message being assembled
    while (input.size() >= 5) {
        const auto byte = [&input](std::size_t at) { return static_cast<unsigned char>(input[at]); };
        std::string frame(kFrameBytes, '\0');
        std::copy_n(input.data(), 4, frame.data());
        const std::size_t declared = byte(2) | (static_cast<std::size_t>(byte(3)) << 8);
        const unsigned char padding = byte(4);
        input.remove_prefix(5);
        const std::size_t body = std::min({declared, input.size(), kMaximumBodyBytes});
        std::copy_n(input.data(), body, frame.data() + kFrameHeaderBytes);
        input.remove_prefix(body);
        if (padding != 0) frame.back() = static_cast<char>(padding);
        const std::optional<std::string> record = sender.encrypt_with_ad({}, frame);
        tamrel_fuzz::check(record && record->size() == kRecordBytes, "a frame seals to one record");

        const auto kind = static_cast<unsigned char>(frame[0]);
        const auto flags = static_cast<unsigned char>(frame[1]);
        const bool sound = declared <= kMaximumBodyBytes && flags <= 1 &&
                           (padding == 0 || kFrameHeaderBytes + declared == kFrameBytes) &&
                           (kind_in_progress < 0 || kind_in_progress == kind);
        const FrameResult result = open_frame(reader, receiver, *record);
        if (!sound) {
            tamrel_fuzz::check(result == FrameResult::broken, "a malformed frame breaks the reader");
            tamrel_fuzz::check(open_frame(reader, receiver, *record) == FrameResult::broken, "broken stays broken");
            return 0;
        }
        tamrel_fuzz::check(result == (flags == 1 ? FrameResult::more_needed : FrameResult::complete),
                           "a sound frame reads");
        bodies.append(frame, kFrameHeaderBytes, declared);
        kind_in_progress = kind;
        if (result == FrameResult::complete) {
            const Message message = take_message(reader);
            tamrel_fuzz::check(message.payload == bodies, "the message is the bodies sent");
            tamrel_fuzz::check(message.kind == kind, "the message has its kind");
            bodies.clear();
            kind_in_progress = -1;
        }
    }
    return 0;
}
