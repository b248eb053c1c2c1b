/*
 * Checks the handshake state machine by pairing an initiator with a responder and driving both
 * through run_handshake, which alternates writes and reads and compares each decrypted payload
 * with what was sent. XX and IKpsk2 runs are held to the known-answer vectors in
 * noise_vectors.json. The two hybrid types, pairing and session, which add a KEM exchange, are
 * held to golden transcripts and to message sizes that follow from their field layout. Other cases
 * pin down failures: a failed state stays failed, and an out-of-turn write is refused without
 * failing the state. Once both sides finish, split() must give matching cipher states.
 */
#include "lan/protocol/handshake_state.hpp"

#include "vectors.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

using tamrel_lan::CipherState;
using tamrel_lan::DeviceKey;
using tamrel_lan::HandshakeRole;
using tamrel_lan::HandshakeState;
using tamrel_lan::HandshakeType;
using tamrel_lan::Secret;
using tamrel_lan_test::hex;
using tamrel_lan_test::unhex;

namespace {

using tamrel_lan_test::bytes_of;
using tamrel_lan_test::load_vectors;

// The public half is derived from the private one, so a private key of the wrong length gets an
// empty public key; DeviceIdentityOfAKnownKey shows public_key returning an empty string for such
// input.
DeviceKey key_from_private(const std::string& private_key) {
    return DeviceKey{Secret(private_key), tamrel_lan::public_key(private_key)};
}

// Both sides of one handshake, built from a known-answer or golden description.
struct Pair {
    HandshakeState initiator;
    HandshakeState responder;
};

// Runs the handshake messages in turn; returns every message written.
std::vector<std::string> run_handshake(Pair& pair, const std::vector<std::string>& payloads) {
    std::vector<std::string> messages;
    // The initiator writes even indices and the responder writes odd ones, so payloads must be
    // listed in handshake order. Each message is read by the other side before the next one is
    // written.
    for (std::size_t index = 0; index < payloads.size(); ++index) {
        HandshakeState& writer = index % 2 == 0 ? pair.initiator : pair.responder;
        HandshakeState& reader = index % 2 == 0 ? pair.responder : pair.initiator;
        const auto message = writer.write_message(payloads[index]);
        EXPECT_TRUE(message) << "write " << index;
        // A refused write ends the run early, so callers catch it by comparing the number of
        // returned messages with the count they expect.
        if (!message) {
            return messages;
        }
        // A failed read is recorded but does not stop the loop, and the message is still returned
        // for comparison. The failed reader writes next, and a failed state refuses writes, so the
        // run then ends.
        const auto payload = reader.read_message(*message);
        EXPECT_TRUE(payload) << "read " << index;
        if (payload) {
            EXPECT_EQ(hex(payload->view()), hex(payloads[index])) << "payload " << index;
        }
        messages.push_back(*message);
    }
    return messages;
}

// ---- published Noise vectors (types 0 and 1) --------------------------------

TEST(HandshakeState, ReproducesPublishedNoiseVectors) {
    const auto data = load_vectors("noise_vectors.json");
    for (const auto& vector : data["vectors"]) {
        const std::string name = vector["protocol_name"];
        SCOPED_TRACE(name);
        // Any protocol name that does not contain IKpsk2 is run as XX.
        const bool ik = name.find("IKpsk2") != std::string::npos;
        const auto type = ik ? HandshakeType::ikpsk2 : HandshakeType::xx;
        // XX takes three handshake messages and IKpsk2 two; any later messages in a vector are
        // transport messages.
        const std::size_t handshake_messages = ik ? 2 : 3;

        std::optional<Secret> initiator_psk;
        std::optional<Secret> responder_psk;
        std::optional<std::string> remote_static;
        if (ik) {
            // Only IK runs get a pre-shared key, and only the first entry of each list is used.
            // The initiator also gets the responder's static key in advance.
            initiator_psk = Secret(unhex(vector["init_psks"][0].get<std::string>()));
            responder_psk = Secret(unhex(vector["resp_psks"][0].get<std::string>()));
            remote_static = bytes_of(vector, "init_remote_static");
        }
        // The ephemeral keys come from the vector rather than being generated, which makes the
        // handshake bytes reproducible.
        Pair pair{
            HandshakeState(type, HandshakeRole::initiator, bytes_of(vector, "init_prologue"),
                           key_from_private(bytes_of(vector, "init_static")), remote_static, std::move(initiator_psk),
                           key_from_private(bytes_of(vector, "init_ephemeral"))),
            HandshakeState(type, HandshakeRole::responder, bytes_of(vector, "resp_prologue"),
                           key_from_private(bytes_of(vector, "resp_static")), std::nullopt, std::move(responder_psk),
                           key_from_private(bytes_of(vector, "resp_ephemeral"))),
        };

        const auto& messages = vector["messages"];
        std::vector<std::string> payloads;
        for (std::size_t i = 0; i < handshake_messages; ++i) {
            payloads.push_back(bytes_of(messages[i], "payload"));
        }
        const auto written = run_handshake(pair, payloads);
        ASSERT_EQ(written.size(), handshake_messages);
        for (std::size_t i = 0; i < handshake_messages; ++i) {
            EXPECT_EQ(hex(written[i]), messages[i]["ciphertext"]) << "message " << i;
        }
        EXPECT_TRUE(pair.initiator.finished());
        EXPECT_TRUE(pair.responder.finished());
        // Some vectors carry no final handshake hash, so this check is skipped when the field is
        // absent.
        if (vector.contains("handshake_hash")) {
            EXPECT_EQ(hex(pair.initiator.handshake_hash()), vector["handshake_hash"]);
            EXPECT_EQ(hex(pair.responder.handshake_hash()), vector["handshake_hash"]);
        }

        // Transport: the initiator sends with the first state, the responder with the second.
        auto [initiator_send, initiator_receive] = pair.initiator.split();
        // split() returns the initiator-to-responder key first on both sides, so the responder
        // binds its pair as receive, then send.
        auto [responder_receive, responder_send] = pair.responder.split();
        for (std::size_t i = handshake_messages; i < messages.size(); ++i) {
            // Transport messages keep the handshake's alternation. In an XX vector, index 2 is the
            // initiator's last handshake message, so index 3 goes from the responder to the
            // initiator.
            const bool from_initiator = i % 2 == 0;
            CipherState& sender = from_initiator ? initiator_send : responder_send;
            CipherState& receiver = from_initiator ? responder_receive : initiator_receive;
            // Associated data is empty, as in the vectors. Each sealed message is opened by the
            // peer right away, which keeps both directions in step.
            const auto sealed = sender.encrypt_with_ad("", bytes_of(messages[i], "payload"));
            ASSERT_TRUE(sealed);
            EXPECT_EQ(hex(*sealed), messages[i]["ciphertext"]) << "transport message " << i;
            const auto opened = receiver.decrypt_with_ad("", *sealed);
            ASSERT_TRUE(opened);
            EXPECT_EQ(hex(opened->view()), messages[i]["payload"]);
        }
    }
}

// ---- hybrid handshakes (types 2 and 3) ---------------------------------------

struct HybridInputs {
    // Each HybridInputs draws fresh static keys, so the hybrid tests compare the two sides with
    // each other, not with fixed bytes.
    DeviceKey initiator_static = tamrel_lan::new_device_key();
    DeviceKey responder_static = tamrel_lan::new_device_key();
    // A fixed 32-byte pre-shared key, passed on only for session handshakes.
    std::string psk = std::string(32, '\x42');
};

// Builds both sides without a given ephemeral key or KEM seed. Only a session initiator gets a
// pre-shared key and the responder's static key up front. Pairing starts with neither, so each
// side learns the other's static key during the handshake. An empty responder_psk gives the
// responder the same key as the initiator.
Pair make_pair(HandshakeType type, const HybridInputs& inputs, std::string_view responder_psk = {}) {
    const bool session = type == HandshakeType::session;
    const std::string_view prologue = session ? tamrel_lan::kSessionPrologue : tamrel_lan::kPairingPrologue;
    std::optional<std::string> remote_static;
    std::optional<Secret> initiator_psk;
    std::optional<Secret> other_psk;
    if (session) {
        remote_static = inputs.responder_static.public_key;
        initiator_psk = Secret(inputs.psk);
        other_psk = Secret(responder_psk.empty() ? std::string_view(inputs.psk) : responder_psk);
    }
    return Pair{HandshakeState(type, HandshakeRole::initiator, prologue, inputs.initiator_static, remote_static,
                               std::move(initiator_psk)),
                HandshakeState(type, HandshakeRole::responder, prologue, inputs.responder_static, std::nullopt,
                               std::move(other_psk))};
}

TEST(HandshakeState, HybridTypesAgreeOnSizesHashesKeysAndPeers) {
    struct Case {
        HandshakeType type;
        std::vector<std::size_t> payload_sizes;
        std::vector<std::size_t> message_sizes;
    };
    // Sizes follow the layout that the changed-byte offsets assume: a 32-byte ephemeral key, a
    // 1200-byte KEM public key field, a 1104-byte KEM ciphertext field, a 48-byte encrypted static
    // key, and the payload plus a 16-byte tag. Pairing message 2 with 128 bytes of payload is 32 +
    // 1200 + 48 + 144 = 1424, and session message 2 with 64 bytes is 32 + 1104 + 80 = 1216.
    // Pairing message 1 is the bare 32-byte ephemeral key, so its empty payload adds no tag.
    const Case cases[] = {
        {HandshakeType::pairing, {0, 128, 128}, {32, 1424, 1296}},
        {HandshakeType::session, {64, 64}, {1360, 1216}},
        {HandshakeType::session, {0, 0}, {1296, 1152}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        const HybridInputs inputs;
        Pair pair = make_pair(c.type, inputs);
        std::vector<std::string> payloads;
        for (std::size_t size : c.payload_sizes) {
            // Every byte of a payload equals its length, for example 128 bytes of 0x80;
            // run_handshake compares these after decryption.
            payloads.emplace_back(size, static_cast<char>(size));
        }
        // The responder of a session learns the initiator's key from message 1;
        // the initiator of pairing learns the responder's from message 2.
        const auto messages = run_handshake(pair, payloads);
        ASSERT_EQ(messages.size(), c.message_sizes.size());
        for (std::size_t i = 0; i < messages.size(); ++i) {
            EXPECT_EQ(messages[i].size(), c.message_sizes[i]) << "message " << i;
        }
        EXPECT_TRUE(pair.initiator.finished());
        EXPECT_TRUE(pair.responder.finished());
        // Equal hashes show that both sides absorbed the same transcript.
        EXPECT_EQ(pair.initiator.handshake_hash(), pair.responder.handshake_hash());
        // Both handshake types must leave each side holding the other's static public key,
        // whichever message carried it.
        EXPECT_EQ(pair.initiator.remote_static(), inputs.responder_static.public_key);
        EXPECT_EQ(pair.responder.remote_static(), inputs.initiator_static.public_key);

        auto initiator_keys = pair.initiator.split();
        auto responder_keys = pair.responder.split();
        // The initiator's first key must equal the responder's first, and likewise for the second,
        // while the two directions must differ.
        EXPECT_EQ(initiator_keys.first.key().view(), responder_keys.first.key().view());
        EXPECT_EQ(initiator_keys.second.key().view(), responder_keys.second.key().view());
        EXPECT_NE(initiator_keys.first.key().view(), initiator_keys.second.key().view());
        EXPECT_EQ(initiator_keys.first.key().size(), CipherState::kKeyBytes);
    }
}

TEST(HandshakeState, ResponderLearnsSessionPeerAfterFirstMessage) {
    const HybridInputs inputs;
    Pair pair = make_pair(HandshakeType::session, inputs);
    // An empty payload is enough here, because a session's message 1 carries the initiator's
    // encrypted static key.
    const auto first = pair.initiator.write_message("");
    ASSERT_TRUE(first);
    ASSERT_TRUE(pair.responder.read_message(*first));
    EXPECT_EQ(pair.responder.remote_static(), inputs.initiator_static.public_key);
}

TEST(HandshakeState, WrongPreSharedKeyFailsAtTheInitiatorsReadOfMessageTwo) {
    const HybridInputs inputs;
    // The responder's pre-shared key differs in every byte from the initiator's.
    Pair pair = make_pair(HandshakeType::session, inputs, std::string(32, '\x43'));
    const auto first = pair.initiator.write_message(std::string(64, 'a'));
    ASSERT_TRUE(first);
    ASSERT_TRUE(pair.responder.read_message(*first));  // the psk is mixed only at the end of message 2
    const auto second = pair.responder.write_message(std::string(64, 'b'));
    ASSERT_TRUE(second);
    // The initiator is the first side that can notice the mismatch; after its read fails, the
    // state is marked failed.
    EXPECT_FALSE(pair.initiator.read_message(*second));
    EXPECT_TRUE(pair.initiator.failed());
}

// Every encrypted field of every message, and the clear ephemeral key: one
// changed byte makes exactly that message's read fail.
TEST(HandshakeState, ChangedByteFailsTheMessageThatCarriesIt) {
    struct Case {
        const char* what;
        HandshakeType type;
        std::size_t message;
        std::size_t offset;
    };
    // The offsets assume the layout above. In pairing message 2, the KEM field spans bytes 32 to
    // 1231 and the static key starts at 1232. In pairing message 3, the static key starts at 1104
    // and the payload at 1152. With empty payloads, the last byte of each message (1295 or 1151)
    // falls in the payload tag.
    const Case cases[] = {
        {"pairing message 2: ephemeral key", HandshakeType::pairing, 1, 5},
        {"pairing message 2: KEM public key", HandshakeType::pairing, 1, 32 + 600},
        {"pairing message 2: static key", HandshakeType::pairing, 1, 32 + 1200 + 10},
        {"pairing message 2: payload tag", HandshakeType::pairing, 1, 1295},
        {"pairing message 3: KEM ciphertext", HandshakeType::pairing, 2, 500},
        {"pairing message 3: static key", HandshakeType::pairing, 2, 1104 + 3},
        {"pairing message 3: payload", HandshakeType::pairing, 2, 1104 + 48 + 5},
        {"session message 1: ephemeral key", HandshakeType::session, 0, 0},
        {"session message 1: KEM public key", HandshakeType::session, 0, 32 + 1000},
        {"session message 1: static key", HandshakeType::session, 0, 32 + 1200 + 40},
        {"session message 1: payload", HandshakeType::session, 0, 1295},
        {"session message 2: KEM ciphertext", HandshakeType::session, 1, 32 + 100},
        {"session message 2: payload", HandshakeType::session, 1, 1151},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const HybridInputs inputs;
        Pair pair = make_pair(c.type, inputs);
        // Pairing has three messages and session two. The loop breaks right after the tampered
        // message, so the failure must appear in that message and not later.
        const std::size_t count = c.type == HandshakeType::pairing ? 3 : 2;
        for (std::size_t index = 0; index < count; ++index) {
            HandshakeState& writer = index % 2 == 0 ? pair.initiator : pair.responder;
            HandshakeState& reader = index % 2 == 0 ? pair.responder : pair.initiator;
            auto message = writer.write_message("");
            ASSERT_TRUE(message);
            if (index == c.message) {
                ASSERT_LT(c.offset, message->size());
                (*message)[c.offset] ^= 0x20;
                EXPECT_FALSE(reader.read_message(*message));
                EXPECT_TRUE(reader.failed());
                // A failed state stays failed, even for the untouched message.
                (*message)[c.offset] ^= 0x20;
                EXPECT_FALSE(reader.read_message(*message));
                break;
            }
            ASSERT_TRUE(reader.read_message(*message));
        }
    }
}

TEST(HandshakeState, ShortMessageAndOutOfTurnCalls) {
    const HybridInputs inputs;
    Pair pair = make_pair(HandshakeType::session, inputs);
    // A session responder speaks second, so a write before any read is refused, and the responder
    // stays usable.
    EXPECT_FALSE(pair.responder.write_message(""));  // not the responder's turn; not a failure
    EXPECT_FALSE(pair.responder.failed());

    const auto first = pair.initiator.write_message("");
    ASSERT_TRUE(first);
    // A second write without a read in between is refused too, and again the state is not failed.
    EXPECT_FALSE(pair.initiator.write_message(""));  // twice in a row
    EXPECT_FALSE(pair.initiator.failed());
    EXPECT_FALSE(pair.initiator.read_message(*first));  // reading out of turn is a failure
    // Unlike a refused write, a read that fails marks the state failed.
    EXPECT_TRUE(pair.initiator.failed());

    // One byte short, the message is rejected and the responder fails, so the intact message is
    // refused afterwards as well.
    EXPECT_FALSE(pair.responder.read_message(std::string_view(*first).substr(0, first->size() - 1)));
    EXPECT_TRUE(pair.responder.failed());
    EXPECT_FALSE(pair.responder.read_message(*first));
}

TEST(HandshakeState, BadConstructionInputsFailTheState) {
    const HybridInputs inputs;
    struct Case {
        const char* what;
        std::optional<std::string> remote_static;
        std::optional<Secret> psk;
        std::optional<Secret> kem_seed;
        std::optional<Secret> encapsulation_seed;
    };
    // The array is not const because each case's secrets are moved into the constructor. Each case
    // gives one bad or missing input to an otherwise complete session initiator.
    Case cases[] = {
        {"31-byte remote static", std::string(31, 'r'), Secret(inputs.psk), std::nullopt, std::nullopt},
        {"no remote static", std::nullopt, Secret(inputs.psk), std::nullopt, std::nullopt},
        {"no pre-shared key", inputs.responder_static.public_key, std::nullopt, std::nullopt, std::nullopt},
        {"33-byte pre-shared key", inputs.responder_static.public_key, Secret(std::string(33, 'k')), std::nullopt,
         std::nullopt},
        {"63-byte KEM seed", inputs.responder_static.public_key, Secret(inputs.psk), Secret(std::string(63, 's')),
         std::nullopt},
        {"31-byte encapsulation seed", inputs.responder_static.public_key, Secret(inputs.psk), std::nullopt,
         Secret(std::string(31, 's'))},
    };
    for (auto& c : cases) {
        // Inputs are checked in the constructor: the state is already failed before any message,
        // and writing is then refused.
        HandshakeState state(HandshakeType::session, HandshakeRole::initiator, tamrel_lan::kSessionPrologue,
                             inputs.initiator_static, c.remote_static, std::move(c.psk), std::nullopt,
                             std::move(c.kem_seed), std::move(c.encapsulation_seed));
        EXPECT_TRUE(state.failed()) << c.what;
        EXPECT_FALSE(state.write_message("")) << c.what;
    }
}

TEST(HandshakeState, InitialHashIsPaddedNameThenPrologue) {
    const HybridInputs inputs;
    struct Case {
        HandshakeType type;
        std::string_view name;
    };
    const Case cases[] = {
        {HandshakeType::xx, "Noise_XX_25519_ChaChaPoly_BLAKE2b"},
        {HandshakeType::pairing, "TamrelSafe_XXkem_25519+MLKEM768_ChaChaPoly_BLAKE2b"},
    };
    for (const auto& c : cases) {
        // The name is zero-padded to 64 bytes, the BLAKE2b output length, and the prologue is then
        // hashed onto it. So the expected value is BLAKE2b-512 of the padded name followed by the
        // prologue. Both names fit in 64 bytes.
        std::string padded(64, '\0');
        padded.replace(0, c.name.size(), c.name);
        // kPairingPrologue is used for both types, XX included, because only the hash of whatever
        // prologue is given is checked.
        const std::string input = padded + std::string(tamrel_lan::kPairingPrologue);
        std::string expected(64, '\0');
        crypto_generichash_blake2b(reinterpret_cast<unsigned char*>(expected.data()), 64,
                                   reinterpret_cast<const unsigned char*>(input.data()), input.size(), nullptr, 0);
        // A fresh responder has written and read nothing, so handshake_hash() still holds this
        // initial value.
        const HandshakeState state(c.type, HandshakeRole::responder, tamrel_lan::kPairingPrologue,
                                   inputs.responder_static);
        EXPECT_EQ(hex(state.handshake_hash()), hex(expected)) << c.name;
    }
}

TEST(HandshakeState, LowOrderEphemeralKeyFailsTheFirstDh) {
    const HybridInputs inputs;
    Pair pair = make_pair(HandshakeType::pairing, inputs);
    // The initiator's real message 1 is discarded, and the responder reads a substitute instead.
    ASSERT_TRUE(pair.initiator.write_message(""));
    // Message 1 of type 2 is the ephemeral key alone; zero is a low-order point.
    ASSERT_TRUE(pair.responder.read_message(std::string(32, '\0')));
    EXPECT_FALSE(pair.responder.write_message(""));  // ee gives an all-zero secret
    EXPECT_TRUE(pair.responder.failed());
}

// A transcript computed once by an independent model (tools/oracles,
// the @noble packages) from fixed keys and seeds, reproduced byte for byte.
TEST(HandshakeState, HybridGoldenTranscripts) {
    const auto data = load_vectors("hybrid_handshake_golden.json");
    for (const auto& c : data["cases"]) {
        const auto type = static_cast<HandshakeType>(c["type"].get<int>());
        SCOPED_TRACE(c["type"].get<int>());
        const auto& in = c["inputs"];
        const bool session = type == HandshakeType::session;
        const DeviceKey initiator_static = key_from_private(bytes_of(in, "initiatorStatic"));
        const DeviceKey responder_static = key_from_private(bytes_of(in, "responderStatic"));
        const std::string prologue = bytes_of(in, "prologue");
        // The side that writes e1 uses the key-pair seed; the other side encapsulates with its seed.
        auto seeds_for = [&](bool writes_e1) {
            return writes_e1
                       ? std::pair{std::optional<Secret>(Secret(bytes_of(in, "kemSeed"))), std::optional<Secret>()}
                       : std::pair{std::optional<Secret>(),
                                   std::optional<Secret>(Secret(bytes_of(in, "encapsulationSeed")))};
        };
        // In a session, the initiator's message 1 carries the KEM public key. In pairing, the
        // responder's message 2 does. The other side encapsulates.
        auto [initiator_kem, initiator_encapsulation] = seeds_for(session);
        auto [responder_kem, responder_encapsulation] = seeds_for(!session);
        std::optional<Secret> initiator_psk;
        std::optional<Secret> responder_psk;
        std::optional<std::string> remote_static;
        if (session) {
            initiator_psk = Secret(bytes_of(in, "psk"));
            responder_psk = Secret(bytes_of(in, "psk"));
            remote_static = responder_static.public_key;
        }
        // Every random input is fixed here (ephemeral keys, KEM seed and encapsulation seed), so
        // the whole transcript is deterministic.
        Pair pair{HandshakeState(type, HandshakeRole::initiator, prologue, initiator_static, remote_static,
                                 std::move(initiator_psk), key_from_private(bytes_of(in, "initiatorEphemeral")),
                                 std::move(initiator_kem), std::move(initiator_encapsulation)),
                  HandshakeState(type, HandshakeRole::responder, prologue, responder_static, std::nullopt,
                                 std::move(responder_psk), key_from_private(bytes_of(in, "responderEphemeral")),
                                 std::move(responder_kem), std::move(responder_encapsulation))};
        std::vector<std::string> payloads;
        for (const auto& payload : in["payloads"]) {
            payloads.push_back(unhex(payload.get<std::string>()));
        }
        const auto messages = run_handshake(pair, payloads);
        ASSERT_EQ(messages.size(), c["messages"].size());
        for (std::size_t i = 0; i < messages.size(); ++i) {
            EXPECT_EQ(hex(messages[i]), c["messages"][i]) << "message " << i;
        }
        EXPECT_EQ(hex(pair.initiator.handshake_hash()), c["handshake_hash"]);
        EXPECT_EQ(hex(pair.responder.handshake_hash()), c["handshake_hash"]);
        // Only the responder's keys are compared with the recorded ones;
        // HybridTypesAgreeOnSizesHashesKeysAndPeers already shows that the initiator derives the
        // same pair.
        const auto [first, second] = pair.responder.split();
        EXPECT_EQ(hex(first.key().view()), c["first_key"]);
        EXPECT_EQ(hex(second.key().view()), c["second_key"]);
    }
}

}  // namespace
