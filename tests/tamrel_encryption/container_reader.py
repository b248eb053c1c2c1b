#!/usr/bin/python3
"""An implementation of the encrypted container written apart from the library, on PyNaCl.

    container_reader.py open PASSPHRASE CONTAINER PLAINTEXT_OUT [CONTAINER PLAINTEXT_OUT ...]
    container_reader.py key PASSPHRASE CONTAINER      (prints the container's key in hex)
    container_reader.py write MAGIC SALT_VERSION PASSPHRASE PLAINTEXT_IN CONTAINER_OUT

Layout: magic (4) | "00" | version digit | salt (16 for "1", 17 for "2") | nonce (24) |
ciphertext and tag. Key: Argon2id over the passphrase and the first 16 salt bytes; 2 passes and
64 MiB for a 16-byte salt, 3 passes and 256 MiB for a 17-byte salt ending in 0x01.
Exit status 0 on success, 1 when a container does not open (its plaintext is then not written).
"""
import functools
import os
import sys

from nacl import bindings

PARAMETERS = {16: (2, 64 * 1024 * 1024), 17: (3, 256 * 1024 * 1024)}


@functools.lru_cache(maxsize=None)  # containers of one salt are opened with one derivation
def derive(passphrase: bytes, salt: bytes) -> bytes:
    if len(salt) == 17 and salt[16] != 1:
        raise ValueError("salt of another key version")
    opslimit, memlimit = PARAMETERS[len(salt)]
    return bindings.crypto_pwhash_alg(32, passphrase, salt[:16], opslimit, memlimit,
                                      bindings.crypto_pwhash_ALG_ARGON2ID13)


def split_container(data: bytes) -> tuple:
    """The salt, nonce and ciphertext of a container."""
    if data[:4] not in (b"TSDB", b"TSPK") or data[4:6] != b"00" or data[6:7] not in (b"1", b"2"):
        raise ValueError("not a container")
    salt_length = 16 if data[6:7] == b"1" else 17
    if len(data) < 7 + salt_length + 24 + 16:
        raise ValueError("too short")
    return data[7:7 + salt_length], data[7 + salt_length:31 + salt_length], data[31 + salt_length:]


def open_container(passphrase: bytes, data: bytes) -> bytes:
    salt, nonce, ciphertext = split_container(data)
    return bindings.crypto_aead_xchacha20poly1305_ietf_decrypt(ciphertext, None, nonce, derive(passphrase, salt))


def write_container(magic: bytes, version: str, passphrase: bytes, plaintext: bytes) -> bytes:
    salt = os.urandom(16) + (b"\x01" if version == "2" else b"")
    nonce = os.urandom(24)
    ciphertext = bindings.crypto_aead_xchacha20poly1305_ietf_encrypt(plaintext, None, nonce, derive(passphrase, salt))
    return magic + b"00" + version.encode() + salt + nonce + ciphertext


def main(arguments: list) -> int:
    if arguments[0] == "key":
        passphrase, container = arguments[1:3]
        with open(container, "rb") as source:
            salt = split_container(source.read())[0]
        print(derive(passphrase.encode(), salt).hex())
        return 0
    if arguments[0] == "open":
        passphrase = arguments[1]
        status = 0
        for container, plaintext_out in zip(arguments[2::2], arguments[3::2]):
            with open(container, "rb") as source:
                data = source.read()
            try:
                plaintext = open_container(passphrase.encode(), data)
            except Exception:  # any refusal: wrong key, altered or malformed bytes
                status = 1
                continue
            with open(plaintext_out, "wb") as target:
                target.write(plaintext)
        return status
    magic, version, passphrase, plaintext_in, container_out = arguments[1:6]
    with open(plaintext_in, "rb") as source:
        plaintext = source.read()
    with open(container_out, "wb") as target:
        target.write(write_container(magic.encode(), version, passphrase.encode(), plaintext))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
