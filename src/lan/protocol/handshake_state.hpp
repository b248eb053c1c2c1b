// One Noise handshake between two devices, for four handshake types:
//
//   0 Noise_XX_25519_ChaChaPoly_BLAKE2b
//       -> e
//       <- e, ee, s, es
//       -> s, se
//   1 Noise_IKpsk2_25519_ChaChaPoly_BLAKE2b                (<- s known)
//       -> e, es, s, ss
//       <- e, ee, se, psk
//   2 TamrelSafe_XXkem_25519+MLKEM768_ChaChaPoly_BLAKE2b    pairing
//       -> e
//       <- e, ee, e1, s, es
//       -> ekem1, s, se
//   3 Noise_IKpsk2hfs_25519+MLKEM768_ChaChaPoly_BLAKE2b     sessions (<- s known)
//       -> e, es, e1, s, ss
//       <- e, ee, ekem1, se, psk
//
// e1 sends an ML-KEM-768 public key, ekem1 the ciphertext to it; the KEM
// shared secret is mixed into the chaining key. Hash BLAKE2b-512, DH X25519,
// cipher ChaCha20-Poly1305 (CipherState).
//
// Message sizes for a payload of P bytes:
//   type 0: 32 + P, 96 + P, 64 + P     type 1: 96 + P, 48 + P
//   type 2: 32 + P, 1296 + P, 1168 + P type 3: 1296 + P, 1152 + P
// Messages are not framed: the caller reads exactly the size of the next one.
//
// Use: construct; write_message and read_message in turn (the initiator
// writes first); then split. Bad input never throws: the state becomes
// failed and every later write or read yields nothing. One thread at a time;
// every secret (chaining key, cipher key, private keys, pre-shared key, KEM
// secret key and seeds) is wiped on destruction.
#pragma once

#include "lan/protocol/cipher_state.hpp"
#include "lan/protocol/key_schedule.hpp"
#include "lan/protocol/secret.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamrel_lan {

enum class HandshakeType : int {
    xx = 0,
    ikpsk2 = 1,
    pairing = 2,  // XX with ML-KEM-768
    session = 3,  // IKpsk2 with ML-KEM-768
};

enum class HandshakeRole { initiator, responder };

inline constexpr std::string_view kPairingPrologue = "TamrelSafe LAN 2 pairing";
inline constexpr std::string_view kSessionPrologue = "TamrelSafe LAN 2 session";
inline constexpr std::size_t kPreSharedKeyBytes = 32;
inline constexpr std::size_t kKemKeyPairSeedBytes = 64;
inline constexpr std::size_t kKemEncapsulationSeedBytes = 32;

class HandshakeState {
public:
    enum class Token : std::uint32_t { e = 0, s = 1, ee = 2, es = 3, se = 4, ss = 5, psk = 6, e1 = 7, ekem1 = 8 };

    // The local static key is copied; the optional inputs are taken over.
    // `remote_static` is needed by the initiator of types 1 and 3,
    // `pre_shared_key` (32 bytes) by both sides of types 1 and 3. A fixed
    // ephemeral key and the KEM seeds (64 and 32 bytes) replace randomness,
    // for tests. Throws tamrel_enc::InitializationError only.
    HandshakeState(HandshakeType type, HandshakeRole role, std::string_view prologue, const DeviceKey& local_static,
                   std::optional<std::string> remote_static = std::nullopt,
                   std::optional<Secret> pre_shared_key = std::nullopt,
                   std::optional<DeviceKey> fixed_ephemeral = std::nullopt,
                   std::optional<Secret> kem_key_pair_seed = std::nullopt,
                   std::optional<Secret> kem_encapsulation_seed = std::nullopt);

    // The next handshake message carrying `payload`; nothing when it is not
    // this side's turn (the state stays usable) or a step fails (failed).
    [[nodiscard]] std::optional<std::string> write_message(std::string_view payload);
    // The payload of the peer's next message; nothing (and failed) when it is
    // out of turn, too short, or does not authenticate.
    [[nodiscard]] std::optional<Secret> read_message(std::string_view message);

    // After the last message: (first, second). The initiator sends with the
    // first and receives with the second; the responder the other way round.
    [[nodiscard]] std::pair<CipherState, CipherState> split();

    // 64 bytes; binds later steps to this handshake. split does not change it.
    [[nodiscard]] const std::string& handshake_hash() const noexcept { return hash_; }
    // The peer's static public key once received (or given beforehand).
    [[nodiscard]] const std::optional<std::string>& remote_static() const noexcept { return remote_static_; }
    [[nodiscard]] bool failed() const noexcept { return failed_; }
    [[nodiscard]] bool finished() const noexcept;
    [[nodiscard]] bool uses_psk() const noexcept;
    // Precondition: !finished() and not failed at construction.
    [[nodiscard]] const std::vector<Token>& current_pattern() const;

private:
    void mix_hash(std::string_view data);
    void mix_key(std::string_view input_key_material);
    void mix_key_and_hash(std::string_view input_key_material);
    [[nodiscard]] std::optional<std::string> encrypt_and_hash(std::string_view plaintext);
    [[nodiscard]] std::optional<Secret> decrypt_and_hash(std::string_view ciphertext);
    [[nodiscard]] bool mix_dh(const Secret* private_key, const std::optional<std::string>& public_key);
    [[nodiscard]] bool write_kem_public_key(std::string& out);
    [[nodiscard]] bool write_kem_ciphertext(std::string& out);
    [[nodiscard]] bool read_kem_public_key(std::string_view& in);
    [[nodiscard]] bool read_kem_ciphertext(std::string_view& in);

    [[nodiscard]] bool write_token(Token token, std::string& out);
    [[nodiscard]] bool read_token(Token token, std::string_view& in);
    [[nodiscard]] bool dh_token(Token token);
    [[nodiscard]] bool is_initiator() const noexcept { return role_ == HandshakeRole::initiator; }
    [[nodiscard]] bool my_turn_to_write() const noexcept;
    [[nodiscard]] std::size_t encrypted_size(std::size_t plain) const noexcept;

    HandshakeType type_;
    HandshakeRole role_;
    std::uint64_t message_index_ = 0;
    bool failed_ = false;
    Secret chaining_key_;
    std::string hash_;
    CipherState cipher_;
    DeviceKey local_static_;
    std::optional<DeviceKey> local_ephemeral_;
    std::optional<std::string> remote_static_;
    std::optional<std::string> remote_ephemeral_;
    std::optional<Secret> pre_shared_key_;
    Secret own_kem_secret_key_;
    std::optional<std::string> remote_kem_public_key_;
    std::optional<Secret> kem_key_pair_seed_;
    std::optional<Secret> kem_encapsulation_seed_;
    std::vector<std::vector<Token>> patterns_;
};

}  // namespace tamrel_lan
