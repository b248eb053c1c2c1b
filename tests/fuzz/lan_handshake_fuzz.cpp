// The handshake reader of pairing and session connections: the first byte picks the handshake
// type and which message the input stands for (the responder reading message 1, or the
// initiator reading message 2 after its own message 1). Bad bytes fail the state, never more.
#include "fuzz_support.hpp"
#include "lan/protocol/handshake_state.hpp"

#include <optional>
#include <string>

using namespace tamrel_lan;

namespace {

DeviceKey fixed_key(char fill) {
    DeviceKey key;
    key.private_key = Secret(std::string(32, fill));
    key.public_key = public_key(key.private_key.view());
    return key;
}

HandshakeState make(HandshakeType type, HandshakeRole role) {
    const bool session = type == HandshakeType::session;
    const DeviceKey local = fixed_key(role == HandshakeRole::initiator ? 'i' : 'r');
    std::optional<std::string> remote;
    std::optional<Secret> psk;
    if (session) {
        if (role == HandshakeRole::initiator) remote = fixed_key('r').public_key;
        psk = Secret(std::string(kPreSharedKeyBytes, 'p'));
    }
    return HandshakeState(type, role, session ? kSessionPrologue : kPairingPrologue, local, remote, std::move(psk),
                          fixed_key(role == HandshakeRole::initiator ? 'e' : 'f'),
                          Secret(std::string(kKemKeyPairSeedBytes, 'k')),
                          Secret(std::string(kKemEncapsulationSeedBytes, 'c')));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = tamrel_fuzz::text_of(data, size);
    if (input.empty()) return 0;
    const auto choice = static_cast<unsigned char>(input[0]);
    input.remove_prefix(1);
    const HandshakeType type = (choice & 1) ? HandshakeType::session : HandshakeType::pairing;
    if (choice & 2) {
        HandshakeState initiator = make(type, HandshakeRole::initiator);
        tamrel_fuzz::check(initiator.write_message("").has_value(), "the initiator writes message 1");
        const std::optional<Secret> payload = initiator.read_message(input);
        tamrel_fuzz::check(payload.has_value() != initiator.failed(), "a refused message fails the state");
        if (initiator.failed()) tamrel_fuzz::check(!initiator.write_message("").has_value(), "failed stays failed");
    } else {
        HandshakeState responder = make(type, HandshakeRole::responder);
        const std::optional<Secret> payload = responder.read_message(input);
        tamrel_fuzz::check(payload.has_value() != responder.failed(), "a refused message fails the state");
        // An ephemeral key of low order reads, but the answer's key agreement then fails.
        if (payload && !responder.write_message("")) tamrel_fuzz::check(responder.failed(), "a failed answer fails");
    }
    return 0;
}
