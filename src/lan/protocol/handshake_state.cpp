/*
 * Runs Noise-style handshakes on libsodium for four patterns: plain XX, IKpsk2, a pairing pattern
 * that adds an ML-KEM-768 exchange to XX, and a session pattern that adds one to IKpsk2. The
 * constructor seeds the hash and chaining key from the protocol name and prologue and, for the psk
 * patterns, mixes in the responder's static key. After that, write_message and read_message
 * alternate: each runs the current message's tokens through write_token or read_token, then seals
 * or opens the payload with the hash as associated data. Every token updates the shared hash_,
 * chaining_key_ and cipher_, so both sides must process the same tokens in the same order. A
 * failure sets failed_, after which no message is written or read; split turns the final chaining
 * key into two transport cipher states.
 */
#include "lan/protocol/handshake_state.hpp"

#include "lan/protocol/crypto_support.hpp"

#include "lan/protocol/mlkem768.hpp"

#include <sodium.h>

#include <algorithm>
#include <cassert>

namespace tamrel_lan {
namespace {

using support::as_bytes;
using support::WipedHashState;

using Token = HandshakeState::Token;

constexpr std::size_t kHashBytes64 = 64;
constexpr std::size_t kDhBytes = 32;
constexpr std::size_t kKemPublicKeyBytes = crypto_kem_mlkem768_PUBLICKEYBYTES;
constexpr std::size_t kKemSecretKeyBytes = crypto_kem_mlkem768_SECRETKEYBYTES;
constexpr std::size_t kKemCiphertextBytes = crypto_kem_mlkem768_CIPHERTEXTBYTES;
constexpr std::size_t kKemSharedSecretBytes = crypto_kem_mlkem768_BYTES;

std::string_view protocol_name(HandshakeType type) {
    switch (type) {
        case HandshakeType::xx:
            return "Noise_XX_25519_ChaChaPoly_BLAKE2b";
        case HandshakeType::ikpsk2:
            return "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2b";
        case HandshakeType::pairing:
            return "TamrelSafe_XXkem_25519+MLKEM768_ChaChaPoly_BLAKE2b";
        case HandshakeType::session:
            return "Noise_IKpsk2hfs_25519+MLKEM768_ChaChaPoly_BLAKE2b";
    }
    return {};
}

// Each inner list is one message in sending order, and even indices belong to the initiator. In
// pairing, the responder sends the KEM public key (e1) in message 2 and the initiator answers with
// the ciphertext (ekem1) in message 3. In session, the initiator sends e1 first and the responder
// encapsulates.
std::vector<std::vector<Token>> patterns_of(HandshakeType type) {
    using enum HandshakeState::Token;
    switch (type) {
        case HandshakeType::xx:
            return {{e}, {e, ee, s, es}, {s, se}};
        case HandshakeType::ikpsk2:
            return {{e, es, s, ss}, {e, ee, se, psk}};
        case HandshakeType::pairing:
            return {{e}, {e, ee, e1, s, es}, {ekem1, s, se}};
        case HandshakeType::session:
            return {{e, es, e1, s, ss}, {e, ee, ekem1, se, psk}};
    }
    return {};
}

// The next `size` bytes of `in`, consumed; nothing when too few are left.
std::optional<std::string_view> take(std::string_view& in, std::size_t size) {
    if (in.size() < size) {
        return std::nullopt;
    }
    const std::string_view head = in.substr(0, size);
    in.remove_prefix(size);
    return head;
}

}  // namespace

HandshakeState::HandshakeState(HandshakeType type, HandshakeRole role, std::string_view prologue,
                               const DeviceKey& local_static, std::optional<std::string> remote_static,
                               std::optional<Secret> pre_shared_key, std::optional<DeviceKey> fixed_ephemeral,
                               std::optional<Secret> kem_key_pair_seed, std::optional<Secret> kem_encapsulation_seed)
    : type_(type),
      role_(role),
      local_static_(local_static),
      local_ephemeral_(std::move(fixed_ephemeral)),
      remote_static_(std::move(remote_static)),
      pre_shared_key_(std::move(pre_shared_key)),
      kem_key_pair_seed_(std::move(kem_key_pair_seed)),
      kem_encapsulation_seed_(std::move(kem_encapsulation_seed)) {
    ensure_sodium_initialized();
    patterns_ = patterns_of(type_);
    // A seed of the wrong length marks the state failed at once, so every later write or read is
    // refused.
    if ((kem_key_pair_seed_ && kem_key_pair_seed_->size() != kKemKeyPairSeedBytes) ||
        (kem_encapsulation_seed_ && kem_encapsulation_seed_->size() != kKemEncapsulationSeedBytes)) {
        failed_ = true;
        return;
    }

    // Every protocol name is shorter than 64 bytes, so it is padded, not hashed.
    hash_.assign(kHashBytes64, '\0');
    const std::string_view name = protocol_name(type_);
    std::copy(name.begin(), name.end(), hash_.begin());
    // The chaining key starts out equal to the padded name. The prologue goes only into the hash,
    // so if the two sides pass different prologues, a later decryption fails.
    chaining_key_ = Secret(hash_);
    mix_hash(prologue);

    // Only the psk patterns have a pre-message, the responder's static key, which the initiator
    // already knows.
    if (!uses_psk()) {
        return;
    }
    // Pre-message: <- s
    if (is_initiator()) {
        // An initiator that is given no 32-byte responder key is failed here.
        if (!remote_static_ || remote_static_->size() != kDhBytes) {
            failed_ = true;
            return;
        }
        mix_hash(*remote_static_);
    } else {
        // The responder mixes its own public key, the same bytes the initiator mixed, so both
        // hashes stay equal.
        mix_hash(local_static_.public_key);
    }
    // Checking the pre-shared key here is what lets write_token and read_token dereference it for
    // the psk token.
    if (!pre_shared_key_ || pre_shared_key_->size() != kPreSharedKeyBytes) {
        failed_ = true;
    }
}

bool HandshakeState::uses_psk() const noexcept {
    return type_ == HandshakeType::ikpsk2 || type_ == HandshakeType::session;
}

// Returns false after a failure, even when every message was processed.
bool HandshakeState::finished() const noexcept { return !failed_ && message_index_ == patterns_.size(); }

const std::vector<Token>& HandshakeState::current_pattern() const {
    assert(message_index_ < patterns_.size());
    return patterns_[message_index_];
}

// The initiator writes messages 0, 2 and so on, and the responder writes 1, 3 and so on. At index
// 1 the initiator evaluates false == true, so it must read.
bool HandshakeState::my_turn_to_write() const noexcept { return (message_index_ % 2 == 0) == is_initiator(); }

// Before any key is mixed, fields travel in the clear without a tag; afterwards each field grows
// by the tag length.
std::size_t HandshakeState::encrypted_size(std::size_t plain) const noexcept {
    return cipher_.has_key() ? plain + CipherState::kTagBytes : plain;
}

// ---- symmetric state ------------------------------------------------------

void HandshakeState::mix_hash(std::string_view data) {
    // Computes hash_ = BLAKE2b-512(hash_ || data).
    WipedHashState hash;
    crypto_generichash_blake2b_init(&hash.value, nullptr, 0, kHashBytes64);
    crypto_generichash_blake2b_update(&hash.value, as_bytes(hash_), hash_.size());
    crypto_generichash_blake2b_update(&hash.value, as_bytes(data), data.size());
    crypto_generichash_blake2b_final(&hash.value, reinterpret_cast<unsigned char*>(hash_.data()), kHashBytes64);
}

void HandshakeState::mix_key(std::string_view input_key_material) {
    // Output 0 becomes the chaining key. Output 1, cut to the cipher's key length, becomes the
    // handshake cipher's key.
    auto outputs = hkdf(chaining_key_.view(), input_key_material, 2);
    chaining_key_ = std::move(outputs[0]);
    outputs[1].truncate(CipherState::kKeyBytes);
    cipher_.set_key(std::move(outputs[1]));
}

void HandshakeState::mix_key_and_hash(std::string_view input_key_material) {
    // Used for the psk token: the middle output goes into the hash and the third becomes the
    // cipher key.
    auto outputs = hkdf(chaining_key_.view(), input_key_material, 3);
    chaining_key_ = std::move(outputs[0]);
    mix_hash(outputs[1].view());
    outputs[2].truncate(CipherState::kKeyBytes);
    cipher_.set_key(std::move(outputs[2]));
}

std::optional<std::string> HandshakeState::encrypt_and_hash(std::string_view plaintext) {
    // The ciphertext, not the plaintext, is mixed into the hash, so both sides hash the same
    // bytes. A failed seal leaves the hash unchanged.
    auto ciphertext = cipher_.encrypt_with_ad(hash_, plaintext);
    if (ciphertext) {
        mix_hash(*ciphertext);
    }
    return ciphertext;
}

std::optional<Secret> HandshakeState::decrypt_and_hash(std::string_view ciphertext) {
    // The hash advances only after the ciphertext has authenticated.
    auto plaintext = cipher_.decrypt_with_ad(hash_, ciphertext);
    if (plaintext) {
        mix_hash(ciphertext);
    }
    return plaintext;
}

bool HandshakeState::mix_dh(const Secret* private_key, const std::optional<std::string>& public_key) {
    if (private_key == nullptr || !public_key || private_key->size() != kDhBytes || public_key->size() != kDhBytes) {
        return false;
    }
    Secret shared(kDhBytes);
    if (crypto_scalarmult(shared.bytes(), private_key->bytes(), as_bytes(*public_key)) != 0) {
        return false;  // all-zero result: a low-order public key
    }
    mix_key(shared.view());
    return true;
}

// ---- KEM tokens ------------------------------------------------------------

bool HandshakeState::write_kem_public_key(std::string& out) {
    std::string public_key(kKemPublicKeyBytes, '\0');
    Secret secret_key(kKemSecretKeyBytes);
    auto* public_bytes = reinterpret_cast<unsigned char*>(public_key.data());
    // A fixed seed makes the key pair reproducible; without one, libsodium draws it at random.
    const int result = kem_key_pair_seed_ ? crypto_kem_mlkem768_seed_keypair(public_bytes, secret_key.bytes(),
                                                                             kem_key_pair_seed_->bytes())
                                          : crypto_kem_mlkem768_keypair(public_bytes, secret_key.bytes());
    if (result != 0) {
        return false;
    }
    // Sealed under the current cipher, so in both KEM patterns the public key travels encrypted,
    // since a DH token has already set a key.
    const auto sealed = encrypt_and_hash(public_key);
    if (!sealed) {
        return false;
    }
    out += *sealed;
    // Kept only until read_kem_ciphertext uses it on the peer's next message.
    own_kem_secret_key_ = std::move(secret_key);
    return true;
}

bool HandshakeState::write_kem_ciphertext(std::string& out) {
    // Requires the peer's KEM public key from an earlier e1 token.
    if (!remote_kem_public_key_ || remote_kem_public_key_->size() != kKemPublicKeyBytes) {
        return false;
    }
    std::string ciphertext(kKemCiphertextBytes, '\0');
    Secret shared(kKemSharedSecretBytes);
    auto* ciphertext_bytes = reinterpret_cast<unsigned char*>(ciphertext.data());
    const auto* public_key = as_bytes(*remote_kem_public_key_);
    const int result = kem_encapsulation_seed_
                           ? crypto_kem_mlkem768_enc_deterministic(ciphertext_bytes, shared.bytes(), public_key,
                                                                   kem_encapsulation_seed_->bytes())
                           : crypto_kem_mlkem768_enc(ciphertext_bytes, shared.bytes(), public_key);
    if (result != 0) {
        return false;
    }
    const auto sealed = encrypt_and_hash(ciphertext);
    if (!sealed) {
        return false;
    }
    out += *sealed;
    // The shared secret is mixed in only after the ciphertext is hashed, the same order that
    // read_kem_ciphertext uses on the other side.
    mix_key(shared.view());
    return true;
}

bool HandshakeState::read_kem_public_key(std::string_view& in) {
    const auto field = take(in, encrypted_size(kKemPublicKeyBytes));
    if (!field) {
        return false;
    }
    auto public_key = decrypt_and_hash(*field);
    if (!public_key) {
        return false;
    }
    remote_kem_public_key_ = std::string(public_key->view());
    return true;
}

bool HandshakeState::read_kem_ciphertext(std::string_view& in) {
    // Fails unless this side sent e1 earlier and still holds the matching secret key.
    if (own_kem_secret_key_.size() != kKemSecretKeyBytes) {
        return false;
    }
    // The secret key serves this one decapsulation, whatever its outcome.
    const Secret secret_key = std::move(own_kem_secret_key_);
    const auto field = take(in, encrypted_size(kKemCiphertextBytes));
    if (!field) {
        return false;
    }
    const auto ciphertext = decrypt_and_hash(*field);
    if (!ciphertext || ciphertext->size() != kKemCiphertextBytes) {
        return false;
    }
    Secret shared(kKemSharedSecretBytes);
    if (crypto_kem_mlkem768_dec(shared.bytes(), ciphertext->bytes(), secret_key.bytes()) != 0) {
        return false;
    }
    mix_key(shared.view());
    return true;
}

// ---- tokens ----------------------------------------------------------------

bool HandshakeState::dh_token(Token token) {
    // The ephemeral pointer is null until an e token has been processed; mix_dh then fails the
    // token.
    const Secret* ephemeral = local_ephemeral_ ? &local_ephemeral_->private_key : nullptr;
    const Secret* fixed = &local_static_.private_key;
    switch (token) {
        case Token::ee:
            return mix_dh(ephemeral, remote_ephemeral_);
        case Token::es:
            // es pairs the initiator's ephemeral key with the responder's static key, and se the
            // initiator's static key with the responder's ephemeral key. Each side uses its own
            // half, so both sides compute the same value.
            return is_initiator() ? mix_dh(ephemeral, remote_static_) : mix_dh(fixed, remote_ephemeral_);
        case Token::se:
            return is_initiator() ? mix_dh(fixed, remote_ephemeral_) : mix_dh(ephemeral, remote_static_);
        case Token::ss:
            return mix_dh(fixed, remote_static_);
        // Reached only by a token that neither caller handles, and that token fails the message.
        default:
            return false;
    }
}

bool HandshakeState::write_token(Token token, std::string& out) {
    switch (token) {
        case Token::e: {
            // A fixed ephemeral passed to the constructor is used as it is; otherwise one is
            // generated here.
            if (!local_ephemeral_) {
                local_ephemeral_ = new_device_key();
            }
            const std::string& public_key = local_ephemeral_->public_key;
            out += public_key;
            mix_hash(public_key);
            // In the psk patterns, the ephemeral key also feeds the chaining key, as the Noise psk
            // modifier requires.
            if (uses_psk()) {
                mix_key(public_key);
            }
            return true;
        }
        case Token::s: {
            // Sealed under the current key, so the static key travels encrypted whenever a DH
            // token has already run in this handshake.
            const auto sealed = encrypt_and_hash(local_static_.public_key);
            if (!sealed) {
                return false;
            }
            out += *sealed;
            return true;
        }
        case Token::psk:
            mix_key_and_hash(pre_shared_key_->view());
            return true;
        case Token::e1:
            return write_kem_public_key(out);
        case Token::ekem1:
            return write_kem_ciphertext(out);
        default:
            return dh_token(token);
    }
}

bool HandshakeState::read_token(Token token, std::string_view& in) {
    switch (token) {
        case Token::e: {
            // An ephemeral public key is always 32 clear bytes, even once a key is set.
            const auto public_key = take(in, kDhBytes);
            if (!public_key) {
                return false;
            }
            remote_ephemeral_ = std::string(*public_key);
            mix_hash(*public_key);
            if (uses_psk()) {
                mix_key(*public_key);
            }
            return true;
        }
        case Token::s: {
            const auto field = take(in, encrypted_size(kDhBytes));
            if (!field) {
                return false;
            }
            const auto public_key = decrypt_and_hash(*field);
            if (!public_key) {
                return false;
            }
            // The decrypted key is stored for the es, se and ss tokens that follow.
            remote_static_ = std::string(public_key->view());
            return true;
        }
        case Token::psk:
            mix_key_and_hash(pre_shared_key_->view());
            return true;
        case Token::e1:
            return read_kem_public_key(in);
        case Token::ekem1:
            return read_kem_ciphertext(in);
        default:
            return dh_token(token);
    }
}

// ---- messages --------------------------------------------------------------

std::optional<std::string> HandshakeState::write_message(std::string_view payload) {
    // A write out of turn is refused without marking failure, but any token or payload error does
    // mark it.
    if (failed_ || !my_turn_to_write() || message_index_ >= patterns_.size()) {
        return std::nullopt;
    }
    std::string out;
    for (const Token token : patterns_[message_index_]) {
        if (!write_token(token, out)) {
            failed_ = true;
            return std::nullopt;
        }
    }
    // The payload is sealed after all tokens. Once a key is set, even an empty payload yields a
    // tag.
    const auto sealed_payload = encrypt_and_hash(payload);
    if (!sealed_payload) {
        failed_ = true;
        return std::nullopt;
    }
    out += *sealed_payload;
    ++message_index_;
    return out;
}

std::optional<Secret> HandshakeState::read_message(std::string_view message) {
    // A read out of turn, or after the last message, marks the state failed, unlike a refused
    // write.
    if (failed_ || my_turn_to_write() || message_index_ >= patterns_.size()) {
        failed_ = true;
        return std::nullopt;
    }
    for (const Token token : patterns_[message_index_]) {
        if (!read_token(token, message)) {
            failed_ = true;
            return std::nullopt;
        }
    }
    // Everything left after the tokens is treated as the sealed payload.
    auto payload = decrypt_and_hash(message);
    if (!payload) {
        failed_ = true;
        return std::nullopt;
    }
    ++message_index_;
    return payload;
}

std::pair<CipherState, CipherState> HandshakeState::split() {
    // Splits with empty input key material, then clears the chaining key so that it cannot feed
    // any further derivation.
    auto outputs = hkdf(chaining_key_.view(), {}, 2);
    chaining_key_.clear();
    outputs[0].truncate(CipherState::kKeyBytes);
    outputs[1].truncate(CipherState::kKeyBytes);
    return {CipherState(std::move(outputs[0])), CipherState(std::move(outputs[1]))};
}

}  // namespace tamrel_lan
