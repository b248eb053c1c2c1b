// ML-KEM-768 (FIPS 203) under libsodium's names and sizes.
//
// libsodium 1.0.18 has no ML-KEM; where the installed libsodium provides these
// functions, its own are used and nothing here is compiled.
//
// All functions return 0 on success and -1 on failure.
// - keypair / seed_keypair: pk (1184 bytes) and the expanded secret key
//   sk (2400 bytes: dk_PKE || ek || H(ek) || z); the seed is d || z (64 bytes).
// - enc / enc_deterministic: ct (1088 bytes) and the shared secret ss
//   (32 bytes) for pk; the deterministic form takes the 32-byte message m.
//   A public key that fails the modulus check (a coefficient >= q) is refused.
// - dec: ss from ct and sk. A secret key whose H(ek) field does not match its
//   ek is refused; a ciphertext that does not re-encrypt to itself gives the
//   implicit-rejection key J(z || ct) and still returns 0.
// No branch or table index depends on secret data.
#pragma once

#include <sodium.h>

#ifndef crypto_kem_mlkem768_PUBLICKEYBYTES

#define TAMREL_OWN_MLKEM768 1

#define crypto_kem_mlkem768_PUBLICKEYBYTES 1184U
#define crypto_kem_mlkem768_SECRETKEYBYTES 2400U
#define crypto_kem_mlkem768_CIPHERTEXTBYTES 1088U
#define crypto_kem_mlkem768_BYTES 32U
#define crypto_kem_mlkem768_SEEDBYTES 64U

extern "C" {

int crypto_kem_mlkem768_keypair(unsigned char* pk, unsigned char* sk);
int crypto_kem_mlkem768_seed_keypair(unsigned char* pk, unsigned char* sk, const unsigned char* seed);
int crypto_kem_mlkem768_enc(unsigned char* ct, unsigned char* ss, const unsigned char* pk);
int crypto_kem_mlkem768_enc_deterministic(unsigned char* ct, unsigned char* ss, const unsigned char* pk,
                                          const unsigned char* seed);
int crypto_kem_mlkem768_dec(unsigned char* ss, const unsigned char* ct, const unsigned char* sk);

}  // extern "C"

#endif
