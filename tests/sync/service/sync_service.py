#!/usr/bin/python3
"""A sync service for the tests, written apart from the program's client.

It speaks the sync REST API (login and logout, devices, the account lock, snapshot upload,
download and history) over TLS with a certificate authority of its own, made at start, and
over plain HTTP, on loopback only. It can misbehave on request.

Usage: sync_service.py STATE_DIR
When ready it prints one JSON line: {"ca": <PEM of the trusted test CA>, "ports": {...}}.
It ends when its standard input is closed.

Ports (each on 127.0.0.1 unless said otherwise):
  https, https6   a certificate for localhost, 127.0.0.1 and ::1 (https6 listens on ::1)
  http, http6     plain HTTP (http6 on ::1)
  other_name      a certificate for other.invalid only
  expired         a certificate for localhost that expired yesterday
  self_signed     a self-signed certificate for localhost
  untrusted       a certificate for localhost from a CA that the client is not given
  tls11           the good certificate, but TLS 1.1 at most (absent when the library refuses)

Misbehaviour is asked for with a path prefix in front of the API path:
/x/<mode>/[<argument>/]<API path>.
  raw          answers with exactly the bytes of the request body, then closes in order
  raw-abrupt   the same, but closes without a TLS close notification
  raw-hold     the same, then holds the connection open until the client closes it
  silent       reads the request and never answers
  echo         answers 200 with the request as received (head and body) as its body
  sni          answers 200 {"sni": the server name the TLS client sent, or null}
  status/N     answers status N with a JSON detail
  chunked      answers the API's reply in chunked coding, with chunk extensions and trailers
  slow/MS      writes the API's reply in pieces of 16 bytes, MS milliseconds apart
  big-body/N   answers 200 with a body of N bytes
  sink         reads the request body and answers 200 {"received": n, "sha256": hex}

Test control, under /_test/ (plain JSON, no token):
  POST /_test/reset/   {"accounts": [{"email", "password", "active"}]}: forget everything
  POST /_test/lock/    {"email"}: lock the account now; answers the unlock code and the times
  POST /_test/expire-code/ {"email"}: the account's unlock code expires
  POST /_test/device/  {"email", "name", "kind"}: a further device; answers its id and token
  GET  /_test/state/   everything the service holds but the accounts' passwords and the devices' tokens
                       ("signed_out": how many tokens were signed out)
  POST /_test/next-reply/ {"status", "body", "content_type"}: the next API request gets this reply
  GET  /_test/last-request/  the last API request as received (head and body), as the body
  POST /_test/stall/   {"method", "path", "apply", "skip"}: after skip (default 0) such requests, the
                       next API request of that method whose path begins so is held without an answer
                       until the client goes away; with "apply" true it takes effect first. The state
                       counts held requests ("stalled").
  POST /_test/conflicts/ {"count"}: the next count snapshot uploads are refused as based on an old copy
"""

import base64
import binascii
import datetime
import hashlib
import http.server
import io
import ipaddress
import json
import os
import secrets
import socket
import ssl
import sys
import threading
import time
import uuid
import warnings

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

MAX_PACKAGE_BYTES = 20 * 1024 * 1024
WRONG_PASSWORDS_BEFORE_LOCK = 5
LOCK_MINUTES = 60
# Unlock codes are 20 symbols of Crockford's base32 alphabet, as the program expects them.
UNLOCK_CODE_ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"


# --- Certificates ---------------------------------------------------------------------------

def now_utc():
    return datetime.datetime.now(datetime.timezone.utc)


def new_key():
    return ec.generate_private_key(ec.SECP256R1())


def name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def make_certificate(subject, key, issuer, issuer_key, *, ca, dns=(), ips=(), days=(-1, 30)):
    builder = (x509.CertificateBuilder()
               .subject_name(name(subject))
               .issuer_name(name(issuer))
               .public_key(key.public_key())
               .serial_number(x509.random_serial_number())
               .not_valid_before(now_utc() + datetime.timedelta(days=days[0]))
               .not_valid_after(now_utc() + datetime.timedelta(days=days[1]))
               .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
               .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
               .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()),
                              critical=False))
    if ca:
        builder = builder.add_extension(
            x509.KeyUsage(digital_signature=False, content_commitment=False, key_encipherment=False,
                          data_encipherment=False, key_agreement=False, key_cert_sign=True, crl_sign=True,
                          encipher_only=False, decipher_only=False), critical=True)
    else:
        names = [x509.DNSName(d) for d in dns] + [x509.IPAddress(ipaddress.ip_address(i)) for i in ips]
        builder = (builder.add_extension(x509.SubjectAlternativeName(names), critical=False)
                   .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False))
    return builder.sign(issuer_key, hashes.SHA256())


def pem(certificate):
    return certificate.public_bytes(serialization.Encoding.PEM)


def write_pair(folder, label, certificate, key):
    cert_path = os.path.join(folder, label + ".crt")
    key_path = os.path.join(folder, label + ".key")
    with open(cert_path, "wb") as f:
        f.write(pem(certificate))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return cert_path, key_path


def make_pki(folder):
    """Returns the trusted CA's PEM and, per server variant, its certificate and key files."""
    ca_key, other_ca_key = new_key(), new_key()
    ca = make_certificate("Tamrel Test CA", ca_key, "Tamrel Test CA", ca_key, ca=True)
    local = dict(dns=["localhost"], ips=["127.0.0.1", "::1"])
    variants = {}
    for label, issuer, issuer_key, extra in [
        ("good", "Tamrel Test CA", ca_key, local),
        ("other_name", "Tamrel Test CA", ca_key, dict(dns=["other.invalid"])),
        ("expired", "Tamrel Test CA", ca_key, dict(local, days=(-30, -1))),
        ("untrusted", "Untrusted Test CA", other_ca_key, local),
        ("self_signed", "localhost", None, local),
    ]:
        key = new_key()
        certificate = make_certificate("localhost", key, issuer, issuer_key or key, ca=False, **extra)
        variants[label] = write_pair(folder, label, certificate, key)
    return pem(ca).decode(), variants


# --- Sync service state -----------------------------------------------------------------------

def time_text(moment=None):
    return (moment or now_utc()).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


class ServiceState:
    def __init__(self):
        self.lock = threading.Lock()
        self.reset([])

    def reset(self, accounts):
        self.next_reply = None
        self.stall = None
        self.stalled = 0
        self.conflicts = 0
        self.last_request = b""
        self.accounts = {}
        self.signed_out_tokens = set()
        for a in accounts:
            self.accounts[a["email"]] = {
                "password": a["password"], "active": a.get("active", True), "wrong_passwords": 0,
                "lock": None, "unlock_code": None, "unlock_code_expired": False, "old_unlock_codes": [],
                "devices": {}, "snapshots": []}

    def lock_account(self, account):
        began = now_utc()
        if account["unlock_code"]:
            account["old_unlock_codes"].append(account["unlock_code"])
        account["lock"] = {"began": time_text(began),
                           "ends": time_text(began + datetime.timedelta(minutes=LOCK_MINUTES))}
        account["unlock_code"] = "".join(secrets.choice(UNLOCK_CODE_ALPHABET) for _ in range(20))
        account["unlock_code_expired"] = False
        return account["lock"]

    def add_device(self, account, device_name, kind, unlock_device=False, marked=False):
        device_id = str(uuid.uuid4())
        # The tokens of logins carry the freed-block search's marker: a client that frees one
        # unwiped fails its test. The test controls never hand them out.
        token = ("S3cr3t" if marked else "") + secrets.token_urlsafe(30)
        account["devices"][device_id] = {"id": device_id, "name": device_name, "created": time_text(),
                                         "last_seen": time_text(), "kind": kind, "token": token,
                                         "unlock_device": unlock_device}
        return account["devices"][device_id]

    def find_token(self, token):
        for account in self.accounts.values():
            for device in account["devices"].values():
                if device["token"] == token:
                    return account, device
        return None, None


STATE = ServiceState()


def detail(text, **more):
    return dict(more, detail=text)


class Reply:
    def __init__(self, status, value=None):
        self.status = status
        self.body = b"" if value is None else json.dumps(value).encode()


# --- The REST API -----------------------------------------------------------------------------

def api_login(request):
    body = request.json
    account = STATE.accounts.get(body.get("email"))
    password = body.get("password")
    if account is None or not isinstance(password, str):
        return Reply(400, detail("Unable to log in with provided credentials.", code="invalid_credentials"))
    unlock_device = False
    if account["lock"] is not None:
        code = body.get("unlock_token")
        if not code or (code != account["unlock_code"] and code not in account["old_unlock_codes"]):
            return Reply(403, detail("The account is locked.", code="account_locked", until=account["lock"]["ends"]))
        if code in account["old_unlock_codes"]:
            return Reply(403, detail("A newer code was sent.", code="unlock_token_replaced"))
        if account["unlock_code_expired"]:
            return Reply(403, detail("The code expired.", code="unlock_token_expired"))
        unlock_device = True
    if password != account["password"]:
        account["wrong_passwords"] += 1
        if account["lock"] is None and account["wrong_passwords"] >= WRONG_PASSWORDS_BEFORE_LOCK:
            STATE.lock_account(account)
        return Reply(400, detail("Unable to log in with provided credentials.", code="invalid_credentials"))
    if not account["active"]:
        return Reply(400, detail("The account is not active.", code="inactive_account"))
    account["wrong_passwords"] = 0
    device_name = body.get("device_name") or "Unnamed device"
    device = STATE.add_device(account, device_name, "program", unlock_device, marked=True)
    return Reply(200, {"auth_token": device["token"], "device": {"id": device["id"], "name": device["name"]},
                       "lock": account["lock"]})


def api_logout(request, account, device):
    del account["devices"][device["id"]]
    return Reply(204)


def api_current_device(request, account, device):
    if request.command == "PATCH":
        new_name = request.json.get("name")
        if not isinstance(new_name, str) or not new_name.strip():
            return Reply(400, {"name": ["This field may not be blank."]})
        if len(new_name) > 100:
            return Reply(400, {"name": ["Ensure this field has no more than 100 characters."]})
        device["name"] = new_name
    return Reply(200, {"id": device["id"], "name": device["name"]})


def api_devices(request, account, device):
    return Reply(200, [{"id": d["id"], "name": d["name"], "created": d["created"], "last_seen": d["last_seen"],
                        "current": d is device, "kind": d["kind"]} for d in account["devices"].values()])


def api_remove_device(request, account, device, device_id):
    if request.json.get("current_password") != account["password"]:
        return Reply(400, {"current_password": ["Invalid password."]})
    removed = account["devices"].pop(device_id, None)
    if removed is None:
        return Reply(404, detail("Not found."))
    STATE.signed_out_tokens.add(removed["token"])
    return Reply(204)


def api_lock(request, account, device):
    lock = account["lock"]
    if request.command == "GET":
        return Reply(200, {"locked": False} if lock is None else dict(lock, locked=True))
    if not device["unlock_device"]:
        return Reply(403, detail("Only the device that used the unlock code may decide.", code="not_unlock_device"))
    action = request.json.get("action")
    if action not in ("unlock", "keep"):
        return Reply(400, {"action": ["Not a valid choice."]})
    if action == "unlock":
        account["lock"] = None
        account["wrong_passwords"] = 0
    return Reply(204)


def api_snapshot(request, account, device):
    snapshots = account["snapshots"]
    if request.command == "GET":
        if not snapshots:
            return Reply(404, detail("Not found."))
        latest = snapshots[-1]
        uploader = account["devices"].get(latest["uploaded_by"])
        return Reply(200, {"id": latest["id"], "timestamp": latest["timestamp"], "content": latest["content"],
                           "uploaded_by": latest["uploaded_by"],
                           "uploaded_by_name": uploader["name"] if uploader else None})
    body = request.json
    content = body.get("content")
    try:
        package = base64.b64decode(content, validate=True) if isinstance(content, str) else None
    except binascii.Error:
        package = None
    if package is None:
        return Reply(400, {"content": ["Not valid base64."]})
    if len(package) > MAX_PACKAGE_BYTES:
        return Reply(400, {"content": ["The database is too large."]})
    last_id = body.get("last_id")
    if STATE.conflicts > 0:
        STATE.conflicts -= 1
        return Reply(400, {"last_id": ["The snapshot changed since this one."]})
    if last_id is not None and (not snapshots or snapshots[-1]["id"] != last_id):
        return Reply(400, {"last_id": ["The snapshot changed since this one."]})
    snapshot = {"id": str(uuid.uuid4()), "timestamp": time_text(), "content": content, "uploaded_by": device["id"]}
    snapshots.append(snapshot)
    return Reply(202, {"id": snapshot["id"], "timestamp": snapshot["timestamp"]})


def api_history(request, account, device):
    return Reply(200, [{"id": s["id"], "timestamp": s["timestamp"]} for s in reversed(account["snapshots"])])


def authorised(handler):
    def call(request, *arguments):
        words = request.headers.get("Authorization", "").split(" ")
        if len(words) != 2 or words[0] != "Token":
            return Reply(401, detail("Authentication credentials were not provided."))
        account, device = STATE.find_token(words[1])
        if device is None:
            if words[1] in STATE.signed_out_tokens:
                return Reply(401, detail("This device was signed out.", code="signed_out"))
            return Reply(401, detail("Invalid token."))
        device["last_seen"] = time_text()
        return handler(request, account, device, *arguments)
    return call


ROUTES = {
    ("POST", "/auth/token/login/"): api_login,
    ("POST", "/auth/token/logout/"): authorised(api_logout),
    ("GET", "/auth/devices/current/"): authorised(api_current_device),
    ("PATCH", "/auth/devices/current/"): authorised(api_current_device),
    ("GET", "/auth/devices/"): authorised(api_devices),
    ("GET", "/auth/lock/"): authorised(api_lock),
    ("POST", "/auth/lock/"): authorised(api_lock),
    ("GET", "/snapshot/"): authorised(api_snapshot),
    ("POST", "/snapshot/"): authorised(api_snapshot),
    ("GET", "/snapshot/history/"): authorised(api_history),
}


def test_control(request, path):
    body = request.json if isinstance(request.json, dict) else {}
    if path == "/_test/next-reply/":
        STATE.next_reply = body
        return Reply(204)
    if path == "/_test/reset/":
        STATE.reset(body.get("accounts", []))
        return Reply(204)
    if path == "/_test/state/":
        # The accounts' passwords are what tests type, and the devices' tokens are what clients
        # hold: both are left out, so that no test holds a copy it did not type.
        accounts = {email: public_account(account) for email, account in STATE.accounts.items()}
        return Reply(200, {"accounts": accounts, "signed_out": len(STATE.signed_out_tokens),
                           "stalled": STATE.stalled})
    if path == "/_test/stall/":
        STATE.stall = body
        return Reply(204)
    if path == "/_test/conflicts/":
        STATE.conflicts = int(body.get("count", 0))
        return Reply(204)
    account = STATE.accounts.get(body.get("email"))
    if account is None:
        return Reply(404, detail("No such account."))
    if path == "/_test/lock/":
        return Reply(200, dict(STATE.lock_account(account), unlock_code=account["unlock_code"]))
    if path == "/_test/expire-code/":
        account["unlock_code_expired"] = True
        return Reply(204)
    if path == "/_test/device/":
        device = STATE.add_device(account, body.get("name", ""), body.get("kind", "program"))
        return Reply(200, {"id": device["id"], "token": device["token"]})
    return Reply(404, detail("Not found."))


def public_account(account):
    public = {key: value for key, value in account.items() if key not in ("password", "devices")}
    public["devices"] = {device_id: {key: value for key, value in device.items() if key != "token"}
                         for device_id, device in account["devices"].items()}
    return public


def dispatch(request, path):
    with STATE.lock:
        if path.startswith("/_test/"):
            return test_control(request, path)
        if not isinstance(request.json, dict):
            return Reply(400, detail("JSON parse error."))
        if request.command == "DELETE" and path.startswith("/auth/devices/"):
            return authorised(api_remove_device)(request, path[len("/auth/devices/"):].rstrip("/"))
        route = ROUTES.get((request.command, path))
        if route is None:
            return Reply(404, detail("Not found."))
        return route(request)


# --- HTTP -------------------------------------------------------------------------------------

REASONS = http.server.BaseHTTPRequestHandler.responses


def head_bytes(status, fields):
    reason = REASONS.get(status, ("Unknown",))[0]
    lines = ["HTTP/1.1 %d %s" % (status, reason)] + ["%s: %s" % f for f in fields] + ["", ""]
    return "\r\n".join(lines).encode()


def plain_reply(reply):
    fields = [("Content-Type", "application/json"), ("Connection", "close")]
    if reply.status != 204:
        fields.append(("Content-Length", str(len(reply.body))))
    return head_bytes(reply.status, fields) + reply.body


def chunked_reply(reply):
    fields = [("Content-Type", "application/json"), ("Transfer-Encoding", "chunked"), ("Connection", "close")]
    out = [head_bytes(reply.status, fields)]
    body = reply.body
    for at in range(0, len(body), 7):
        piece = body[at:at + 7]
        out.append(b"%x;ext=1;name=\"v\"\r\n" % len(piece) + piece + b"\r\n")
    out.append(b"0\r\nX-Trailer: yes\r\nX-Checksum: none\r\n\r\n")
    return b"".join(out)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TamrelTestSync/1"

    def log_message(self, *arguments):
        pass

    def handle(self):
        self.close_connection = True
        self.raw_head = b""
        while not self.raw_head.endswith(b"\r\n\r\n"):
            line = self.rfile.readline(65537)
            if not line or len(self.raw_head) > 1 << 20:
                return
            self.raw_head += line
        connection_input, self.rfile = self.rfile, io.BytesIO(self.raw_head)
        self.raw_requestline = self.rfile.readline(65537)
        parsed = self.parse_request()
        self.rfile = connection_input
        if not parsed:
            return
        length = int(self.headers.get("Content-Length", "0") or "0")
        self.raw_body = self.rfile.read(length) if length > 0 else b""
        try:
            self.json = json.loads(self.raw_body) if self.raw_body else {}
        except ValueError:
            self.json = None
        self.serve(self.path.split("?")[0])

    def serve(self, path):
        if not path.startswith("/_test/"):
            with STATE.lock:
                STATE.last_request, canned, STATE.next_reply = self.raw_head + self.raw_body, STATE.next_reply, None
                stall, waiting = None, STATE.stall
                if waiting is not None and self.command == waiting.get("method") and \
                        path.startswith(waiting.get("path", "")):
                    if waiting.get("skip", 0) > 0:
                        waiting["skip"] -= 1
                    else:
                        STATE.stall, stall = None, waiting
            if stall is not None:
                if stall.get("apply"):
                    dispatch(self, path)
                with STATE.lock:
                    STATE.stalled += 1
                return self.hold()
            if canned is not None:
                content = canned.get("body", "").encode()
                fields = [("Content-Type", canned.get("content_type", "application/json")),
                          ("Content-Length", str(len(content)))]
                return self.send(head_bytes(canned["status"], fields) + content)
        elif path == "/_test/last-request/":
            return self.send(head_bytes(200, [("Content-Length", str(len(STATE.last_request)))]) + STATE.last_request)
        parts = path.split("/")
        if len(parts) < 3 or parts[1] != "x":
            return self.send(plain_reply(dispatch(self, path)))
        mode = parts[2]
        argument = parts[3] if len(parts) > 3 else ""
        rest = "/" + "/".join(parts[4:] if mode in ("status", "slow", "big-body") else parts[3:])
        if mode == "raw":
            return self.send(self.raw_body)
        if mode == "raw-abrupt":
            self.send(self.raw_body)
            self.server.abrupt_close(self.connection)
            return
        if mode == "raw-hold":
            self.send(self.raw_body)
            return self.hold()
        if mode == "silent":
            return self.hold()
        if mode == "sni":
            return self.send(plain_reply(Reply(200, {"sni": getattr(HANDSHAKE, "server_name", None)})))
        if mode == "echo":
            received = self.raw_head + self.raw_body
            return self.send(head_bytes(200, [("Content-Length", str(len(received)))]) + received)
        if mode == "status":
            return self.send(plain_reply(Reply(int(argument), detail("Status %s on request." % argument))))
        if mode == "big-body":
            size = int(argument)
            return self.send(head_bytes(200, [("Content-Length", str(size))]) + b"a" * size)
        if mode == "sink":
            value = {"received": len(self.raw_body), "sha256": hashlib.sha256(self.raw_body).hexdigest()}
            return self.send(plain_reply(Reply(200, value)))
        if mode == "chunked":
            return self.send(chunked_reply(dispatch(self, rest)))
        if mode == "slow":
            data = plain_reply(dispatch(self, rest))
            for at in range(0, len(data), 16):
                self.send(data[at:at + 16])
                time.sleep(int(argument) / 1000)
            return
        return self.send(plain_reply(Reply(404, detail("No such misbehaviour."))))

    def send(self, data):
        try:
            self.connection.sendall(data)
        except OSError:
            pass

    def hold(self):
        """Keeps the connection until the client closes it (or two minutes pass)."""
        self.connection.settimeout(120)
        try:
            while self.connection.recv(4096):
                pass
        except OSError:
            pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64

    def __init__(self, address, family, context):
        self.address_family = family
        self.context = context
        super().__init__(address, Handler)

    def finish_request(self, request, client_address):
        request.settimeout(120)
        HANDSHAKE.server_name = None
        if self.context is not None:
            try:
                request = self.context.wrap_socket(request, server_side=True)
            except (OSError, ssl.SSLError):
                return  # the client refused our certificate, or never spoke
        try:
            Handler(request, client_address, self)
        except (OSError, ssl.SSLError):
            pass
        self.orderly_close(request)

    def orderly_close(self, request):
        """A TLS close notification, then the end of the stream."""
        try:
            request.settimeout(5)
            if isinstance(request, ssl.SSLSocket):
                request = request.unwrap()
            request.shutdown(socket.SHUT_WR)
        except (OSError, ssl.SSLError, ValueError):
            pass

    def abrupt_close(self, request):
        try:
            request.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def shutdown_request(self, request):
        pass  # finish_request closed it


HANDSHAKE = threading.local()  # what the TLS client sent in the handshake of this thread's connection


def remember_server_name(connection, server_name, context):
    HANDSHAKE.server_name = server_name


def tls_context(files, maximum=None):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(*files)
    context.sni_callback = remember_server_name
    if maximum is not None:
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
        context.minimum_version = ssl.TLSVersion.TLSv1
        context.maximum_version = maximum
    return context


def start(family, host, context):
    server = Server((host, 0), family, context)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def main():
    warnings.simplefilter("ignore", DeprecationWarning)  # TLS 1.1 is offered on purpose
    folder = sys.argv[1]
    ca_pem, files = make_pki(folder)
    v4, v6 = (socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")
    ports = {
        "https": start(*v4, tls_context(files["good"])),
        "https6": start(*v6, tls_context(files["good"])),
        "http": start(*v4, None),
        "http6": start(*v6, None),
    }
    for label in ("other_name", "expired", "self_signed", "untrusted"):
        ports[label] = start(*v4, tls_context(files[label]))
    try:
        ports["tls11"] = start(*v4, tls_context(files["good"], ssl.TLSVersion.TLSv1_1))
    except (ssl.SSLError, ValueError):
        pass
    print(json.dumps({"ca": ca_pem, "ports": ports}), flush=True)
    sys.stdin.read()  # until the test closes our input
    os._exit(0)


if __name__ == "__main__":
    main()
