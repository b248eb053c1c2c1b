// CPace, the balanced password-authenticated key exchange of the IRTF CFRG,
// on ristretto255 with SHA-512.
//
// Both parties derive a secret generator g from the password (PRS), the
// channel identifier (CI) and the session id (sid); each sends y * g for a
// random scalar y; both get the same 64-byte intermediate session key (ISK)
// only when they used the same password:
//
//   g   = one-way map of SHA-512(lv_cat("CPaceRistretto255", PRS, zero padding, CI, sid))
//   K   = y_own * Y_peer
//   ISK = SHA-512(lv_cat("CPaceRistretto255_ISK", sid, K) || lv_cat(Ya, ADa) || lv_cat(Yb, ADb))
//
// The padding fills the first lv items up to one 128-byte SHA-512 block.
// Both parties order Ya/ADa before Yb/ADb. Stateless; safe on any thread.
// Every operation throws tamrel_enc::InitializationError when libsodium
// cannot be initialised, and nothing else.
#pragma once

#include "lan/protocol/secret.hpp"

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace tamrel_lan {

inline constexpr std::size_t kCpacePointBytes = 32;
inline constexpr std::size_t kCpaceScalarBytes = 32;
inline constexpr std::size_t kCpaceIskBytes = 64;
inline constexpr std::string_view kCpacePairingChannel = "TamrelSafe LAN 2 pairing";
inline constexpr std::string_view kCpaceListenerData = "listener";  // ADa, party A
inline constexpr std::string_view kCpaceJoinerData = "joiner";      // ADb, party B

// lv(x): the length of x as unsigned LEB128, then x.
[[nodiscard]] std::string lv_encode(std::string_view bytes);
// lv(x1) || ... || lv(xn).
[[nodiscard]] std::string lv_cat(std::initializer_list<std::string_view> items);

// One party's contribution: the secret scalar y (below 2^252) and Y = y * g.
struct CpaceShare {
    Secret scalar;
    std::string point;
};

enum class CpaceParty { a, b };

// The secret generator point g (32 bytes).
[[nodiscard]] Secret cpace_generator(std::string_view password, std::string_view channel, std::string_view session_id);
// A fresh share {y, y * g}.
[[nodiscard]] CpaceShare cpace_start(std::string_view password, std::string_view channel, std::string_view session_id);
// The share for a given 32-byte scalar; nothing for another length or when
// y * g is the identity. For tests.
[[nodiscard]] std::optional<CpaceShare> cpace_start_with(std::string_view password, std::string_view channel,
                                                         std::string_view session_id, std::string_view scalar);
// The ISK from the own share's scalar and the peer's point (Yb for party A,
// Ya for party B); nothing when a value has the wrong length or the peer's
// point is invalid or gives the identity.
[[nodiscard]] std::optional<Secret> cpace_finish(const CpaceShare& own, std::string_view session_id,
                                                 std::string_view point_a, std::string_view data_a,
                                                 std::string_view point_b, std::string_view data_b, CpaceParty party);

}  // namespace tamrel_lan
