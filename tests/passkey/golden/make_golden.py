#!/usr/bin/env python3
"""Writes the golden record files of the passkey and autofill use tests, independently
of the code under test: the record JSON in the codec's text form (members in byte order
of their keys, ": " and ", ", the codec's string escapes) and the hidden entry names
(unkeyed BLAKE2b-128 over the label and length-prefixed fields)."""
import base64
import hashlib
import pathlib

HERE = pathlib.Path(__file__).parent


def quoted(value: bytes) -> bytes:
    out = bytearray(b'"')
    i = 0
    while i < len(value):
        byte = value[i]
        if value[i:i + 3] in (b"\xe2\x80\xa8", b"\xe2\x80\xa9"):
            out += b"\\u2028" if value[i + 2] == 0xA8 else b"\\u2029"
            i += 3
            continue
        simple = {0x22: b'\\"', 0x5C: b"\\\\", 0x08: b"\\b", 0x0C: b"\\f", 0x0A: b"\\n", 0x0D: b"\\r", 0x09: b"\\t"}
        if byte in simple:
            out += simple[byte]
        elif byte < 0x20:
            out += b"\\u%04x" % byte
        else:
            out.append(byte)
        i += 1
    return bytes(out + b'"')


def dump(value) -> bytes:
    if isinstance(value, int):
        return b"%d" % value
    if isinstance(value, bytes):
        return quoted(value)
    if isinstance(value, list):
        return b"[" + b", ".join(dump(item) for item in value) + b"]"
    return b"{" + b", ".join(quoted(k) + b": " + dump(v) for k, v in sorted(value.items())) + b"}"


def b64url(data: bytes) -> bytes:
    return base64.urlsafe_b64encode(data).rstrip(b"=")


def field(data: bytes) -> bytes:
    return len(data).to_bytes(8, "little") + data


def name(prefix: bytes, digest_input: bytes) -> bytes:
    return prefix + hashlib.blake2b(digest_input, digest_size=16).hexdigest().encode()


def passkey(id_, rp, rp_name, user, user_name, display_name, key, prf, at, by):
    record = {b"format": b"TamrelSafe passkey 1", b"id": b64url(id_), b"rp": rp, b"rp name": rp_name,
              b"user": b64url(user), b"user name": user_name, b"display name": display_name,
              b"algorithm": -7, b"key": b64url(key), b"prf": b64url(prf), b"at": at, b"by": by}
    return name(b"TamrelSafe passkey ", b"TamrelSafe passkey 1" + field(id_)), dump(record)


def use(entry, at, by, site=b"", app=b"", certificates=()):
    record = {b"format": b"TamrelSafe use 1", b"entry": entry, b"at": at, b"by": by}
    digest_input = b"TamrelSafe use 1" + field(entry)
    if site:
        record[b"site"] = site
        digest_input += field(b"site") + field(site)
    else:
        record[b"app"] = app
        record[b"certificates"] = list(certificates)
        digest_input += field(b"app") + field(app)
    for certificate in certificates:
        digest_input += field(certificate)
    return name(b"TamrelSafe use ", digest_input), dump(record)


def write(stem, named_record):
    entry_name, record = named_record
    (HERE / (stem + ".name")).write_bytes(entry_name)
    (HERE / (stem + ".json")).write_bytes(record)


AT = b"2026-12-13T10:00:00.000000Z"
write("passkey-plain", passkey(bytes(range(16)), b"example.com", b"Example", b"\x01\x02\x03", b"alice@example.com",
                               b"Alice", bytes(range(32, 64)), bytes(range(64, 96)), AT, b"Laptop (Linux)"))
write("passkey-escapes", passkey(bytes(range(200, 264 - 8)), b"xn--bcher-kva.example", b"Caf\xc3\xa9 \xff",
                                 bytes([0xFF] * 64), b"quote \" backslash \\ tab\t nl\n",
                                 b"ctl\x01\x1f sep\xe2\x80\xa8\xe2\x80\xa9 del\x7f", bytes([0xAB] * 32),
                                 bytes([0xCD] * 32), b"", b""))
write("use-site", use(b"Example login", AT, b"Phone", site=b"accounts.example.com"))
write("use-app", use(b"Example login", AT, b"Phone", app=b"com.Example.app_2",
                     certificates=[b"0" * 63 + b"1", b"ab" * 32]))
