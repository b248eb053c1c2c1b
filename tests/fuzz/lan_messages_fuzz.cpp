// The readers of the local network's pairing and session messages, beacons, announcements and
// typed addresses. A message reader that accepts bytes writes exactly those bytes back.
#include "fuzz_support.hpp"
#include "lan/protocol/addresses.hpp"
#include "lan/protocol/beacons.hpp"
#include "lan/protocol/key_schedule.hpp"
#include "lan/protocol/pairing_messages.hpp"
#include "lan/protocol/session_messages.hpp"

#include <optional>
#include <string>

namespace {

using namespace tamrel_lan;
using namespace tamrelsafe::lan;

// Reads the input as a Message through its static from_bytes and, only when that accepts it,
// requires to_bytes to give back exactly the input bytes. A reader that accepts two encodings of
// one message would fail here, since only one of them can be written back. Refused input is never
// a failure.
template <typename Message>
void round_trip(std::string_view input, const char* what) {
    if (const std::optional<Message> message = Message::from_bytes(input)) {
        tamrel_fuzz::check(message->to_bytes() == input, what);
    }
}

}  // namespace

// Every input goes through every reader in turn; no leading byte picks a reader, so the same bytes
// are tried as each message type, reply, field, address and text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = tamrel_fuzz::text_of(data, size);
    round_trip<ListenerHello>(input, "ListenerHello writes what it read");
    round_trip<JoinerHello>(input, "JoinerHello writes what it read");
    round_trip<Accept>(input, "Accept writes what it read");
    round_trip<Pass>(input, "Pass writes what it read");
    round_trip<PassResult>(input, "PassResult writes what it read");
    round_trip<CodeAttempt>(input, "CodeAttempt writes what it read");
    round_trip<CodeResult>(input, "CodeResult writes what it read");
    round_trip<Welcome>(input, "Welcome writes what it read");
    round_trip<Ack>(input, "Ack writes what it read");
    round_trip<Hello>(input, "Hello writes what it read");
    round_trip<SessionOpen>(input, "SessionOpen writes what it read");
    // The session reply is read into its time text, and session_reply_bytes must rebuild the whole
    // input from that text alone.
    if (const std::optional<std::string> time = session_reply_time(input)) {
        tamrel_fuzz::check(session_reply_bytes(*time) == input, "the session reply writes what it read");
    }
    if (const std::optional<std::string> name = read_name_field(input)) {
        tamrel_fuzz::check(name_field(*name) == input, "the name field writes what it read");
    }
    if (const std::optional<std::string> digest = read_digest(input)) {
        tamrel_fuzz::check(digest_message(*digest) == input, "the digest message writes what it read");
    }
    // Compares optionals: if the UUID text does not read back, uuid_bytes gives an empty optional
    // and the check fails, just as it would for different bytes.
    if (const std::optional<std::string> bytes = uuid_bytes(input)) {
        tamrel_fuzz::check(uuid_bytes(uuid_text(*bytes)) == bytes, "a UUID reads back from its text");
    }
    (void)read_abort_reason(input);
    (void)announcement_id(input);
    (void)beacon_tag(input);

    // A beacon: the datagram as received, and a beacon sealed from the input's bytes.
    static const ClusterKeys keys = ClusterKeys::derive(std::string(32, '\x01'));
    // The same member id is used to open the received datagram and to seal and open the beacon
    // built below.
    const std::string member(16, 'm');
    (void)open_beacon(keys, input, member);
    // Needs 43 bytes: 8 for the time, 2 for the port, a 17-byte slot for the salt and 16 for the
    // digest. The digest starts at 27 = 10 + 17, so the slot is 17 bytes even when only 16 of them
    // are taken.
    if (input.size() >= 8 + 2 + 17 + 16) {
        MemberBeacon beacon;
        beacon.id = member;
        beacon.time = 0;
        // Big-endian: input bytes 00 00 00 00 00 00 01 02 give a time of 258.
        for (int i = 0; i < 8; ++i) beacon.time = (beacon.time << 8) | static_cast<unsigned char>(input[i]);
        // Bytes 8 and 9 give the port, high byte first, so 0x1F 0x90 gives 8080.
        beacon.port = static_cast<std::uint16_t>(static_cast<unsigned char>(input[8]) << 8 |
                                                 static_cast<unsigned char>(input[9]));
        // The lowest bit of byte 10 picks a 16- or 17-byte salt, so both lengths reach
        // seal_beacon. The salt itself begins with that byte.
        beacon.salt = std::string(input.substr(10, input[10] & 1 ? 16 : 17));
        beacon.digest = std::string(input.substr(27, 16));
        const std::string datagram = seal_beacon(keys, beacon);
        // An empty datagram means seal_beacon refused the content; only a datagram it produced
        // must open again.
        if (!datagram.empty()) {
            const std::optional<MemberBeacon> opened = open_beacon(keys, datagram, member);
            // Time, port, salt and digest must survive sealing. The id is not compared, since the
            // member passed to open_beacon is the one that sealed it.
            tamrel_fuzz::check(opened && opened->time == beacon.time && opened->port == beacon.port &&
                                   opened->salt == beacon.salt && opened->digest == beacon.digest,
                               "a sealed beacon opens to its content");
        }
    }

    // Typed addresses and peer texts.
    for (const Loopback loopback : {Loopback::refused, Loopback::allowed}) {
        // Each address is parsed under both loopback modes, and the check below uses the same mode
        // the parse used.
        const MemberAddress address = parse_member_address(input, loopback);
        if (address.result == MemberAddressResult::ok) {
            const std::optional<std::uint32_t> ipv4 = parse_ipv4(address.address);
            // An accepted address must also parse as plain IPv4 and count as local under the same
            // loopback mode.
            tamrel_fuzz::check(ipv4 && ipv4_on_local_network(*ipv4, loopback), "an accepted address is local");
        }
    }
    if (const std::optional<std::uint32_t> ipv4 = parse_ipv4(input)) {
        // Compares optionals, so an IPv4 text that fails to parse back also fails the check.
        tamrel_fuzz::check(parse_ipv4(ipv4_text(*ipv4)) == ipv4, "an IPv4 address reads back from its text");
    }
    const std::string clean = sanitize_text(input);
    // Cleaning must be idempotent: a second pass over cleaned text finds nothing more to change.
    tamrel_fuzz::check(sanitize_text(clean) == clean, "a cleaned text stays as it is");
    return 0;
}
