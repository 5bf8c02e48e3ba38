#!/usr/bin/python3
"""A stand-in for the relay service, for tests.

Written with Debian's python3, python3-cryptography and the standard library
only, and sharing no code with the program: it checks every signature itself,
so a request that the program signs wrongly is refused here.

One TLS port serves the HTTPS API under /v1/ and the WebSocket push channel at
/ws (a minimal RFC 6455 server on the raw socket). A test CA and a leaf for
localhost and 127.0.0.1 are made at start; the CA is written to <dir>/ca.pem.
A plain-HTTP control port on 127.0.0.1 sets binding codes and devices, scripts
replies per path, sends WebSocket frames, closes or drops connections, changes
what the listener does with new connections and returns the log.

    relay.py --dir <private folder> [--tls good|untrusted|wrong-name]

prints one JSON line {"port": ..., "control": ..., "ca": ...} on standard
output once both ports listen, and ends when its parent ends.

Checks of a signed request: X-Device names a known device; X-Ts is decimal
Unix milliseconds within 300 s of the relay's clock; X-Nonce is 22 characters
of URL-safe base64 (16 bytes) not used by that device in the last 10 minutes;
X-Sig is padded standard base64 of an Ed25519 signature, by the device's
enrolled key, over method, raw request target, X-Ts, X-Nonce and the hex
SHA-256 of the raw body, joined by line feeds. Refusals answer 401
{"ok":false,"error":{"code","message"}} and are logged. The first text
message on /ws must be an "auth" frame signed the same way over
GET, /ws, ts, nonce and the hash of no bytes.

Requests under /moved/ are logged and answered from the script without any
check: they are where redirect tests land.

Control endpoints (JSON bodies, JSON answers):
  GET  /log                     every logged entry so far
  POST /log/clear
  POST /code      {code, device?}            binding code; id to issue next
  POST /device    {device, seed_hex|pubkey, name?, platform?}
  POST /script    {path, status?, body?|text?|body_b64?|raw_b64?, headers?, delay?,
                   drip?: {chunk, interval}, no_length?, times?,
                   repeat?: {text, count, before?, after?}}   repeat: the body is
                                             before, the text count times, after,
                                             made while it is sent
  POST /script/clear
  POST /clock     {offset_ms}
  POST /tls       {mode: good|untrusted|wrong-name}
  POST /accept    {mode: serve|close|hold}
  POST /ws/mode   {auth: ready|error_close|silent, code?, message?}
  POST /ws/send   {device?, text?|binary_b64?|raw_b64?, repeat?}   repeat: the text so many
                                             times (until the link fails)
  POST /ws/close  {device?, code?}
  POST /ws/drop   {device?}
  POST /ws/stall  {device?}                  stop reading and answering
  GET  /ws/conns
  POST /history   {device, items}
  GET  /state                   settings, history and envelopes
  POST /envelopes/add {recipient, senderPeer, ciphertext, nonce}
"""

import argparse
import base64
import binascii
import datetime
import hashlib
import ipaddress
import json
import os
import re
import secrets
import socket
import ssl
import struct
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

MAX_BODY = 80 << 20
MAX_WS_MESSAGE = 16 << 20
TS_WINDOW_MS = 300_000
NONCE_MEMORY_S = 600
B64URL = re.compile(r"^[A-Za-z0-9_-]{22}$")
WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"  # RFC 6455, section 1.3


# ------------------------------------------------------------ certificates

def make_ca(name):
    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    now = datetime.datetime.utcnow()
    cert = (x509.CertificateBuilder()
            .subject_name(subject).issuer_name(subject)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False,
                                         key_encipherment=False, data_encipherment=False,
                                         key_agreement=False, key_cert_sign=True, crl_sign=True,
                                         encipher_only=False, decipher_only=False), critical=True)
            .sign(key, hashes.SHA256()))
    return key, cert


def make_leaf(ca_key, ca_cert, names, ips):
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.utcnow()
    alt = [x509.DNSName(n) for n in names] + [x509.IPAddress(ipaddress.ip_address(i)) for i in ips]
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, names[0])]))
            .issuer_name(ca_cert.subject)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.SubjectAlternativeName(alt), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    return key, cert


def pem_cert(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


def pem_key(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def server_context(folder, name, key, cert):
    cert_path, key_path = os.path.join(folder, name + ".crt"), os.path.join(folder, name + ".key")
    with open(cert_path, "wb") as f:
        f.write(pem_cert(cert))
    fd = os.open(key_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(pem_key(key))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.set_alpn_protocols(["http/1.1"])
    ctx.load_cert_chain(cert_path, key_path)
    return ctx


def make_contexts(folder):
    ca_key, ca_cert = make_ca("relay stand-in test CA")
    other_key, other_cert = make_ca("relay stand-in untrusted CA")
    with open(os.path.join(folder, "ca.pem"), "wb") as f:
        f.write(pem_cert(ca_cert))
    good = make_leaf(ca_key, ca_cert, ["localhost"], ["127.0.0.1"])
    untrusted = make_leaf(other_key, other_cert, ["localhost"], ["127.0.0.1"])
    wrong_name = make_leaf(ca_key, ca_cert, ["other.invalid"], [])
    return {
        "good": server_context(folder, "good", *good),
        "untrusted": server_context(folder, "untrusted", *untrusted),
        "wrong-name": server_context(folder, "wrong-name", *wrong_name),
    }


# ------------------------------------------------------------ state

def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.log = []
        self.code = None
        self.next_device = None
        self.devices = {}        # id -> {"key", "name", "platform"}
        self.nonces = {}         # id -> {nonce: seen at}
        self.scripts = {}        # path -> [reply]
        self.clock_offset_ms = 0
        self.tls_mode = "good"
        self.accept_mode = "serve"
        self.ws_auth = {"auth": "ready"}
        self.ws_conns = []
        self.settings = {}
        self.history = {}
        self.envelopes = []

    def now_ms(self):
        return int(time.time() * 1000) + self.clock_offset_ms

    def add_log(self, entry):
        entry["at_ms"] = int(time.time() * 1000)
        with self.lock:
            self.log.append(entry)

    def take_script(self, path):
        with self.lock:
            queue = self.scripts.get(path)
            if not queue:
                return None
            reply = queue[0]
            if "times" in reply:
                reply["times"] -= 1
                if reply["times"] <= 0:
                    queue.pop(0)
            return dict(reply)

    def check_signature(self, device, ts_text, nonce, sig_text, method, target, body):
        """None when the signature is good, else (code, message)."""
        with self.lock:
            dev = self.devices.get(device)
        if dev is None:
            return ("unknown_device", "unknown device")
        if not re.fullmatch(r"-?[0-9]{1,19}", ts_text or ""):
            return ("bad_ts", "X-Ts is not decimal")
        if abs(self.now_ms() - int(ts_text)) > TS_WINDOW_MS:
            return ("stale_ts", "X-Ts outside the 300 s window")
        if not B64URL.fullmatch(nonce or "") or len(b64url_decode(nonce)) != 16 or \
                base64.urlsafe_b64encode(b64url_decode(nonce)).decode().rstrip("=") != nonce:
            return ("bad_nonce", "X-Nonce is not 16 bytes of unpadded URL-safe base64")
        now = time.time()
        with self.lock:
            seen = self.nonces.setdefault(device, {})
            for n in [n for n, t in seen.items() if now - t > NONCE_MEMORY_S]:
                del seen[n]
            if nonce in seen:
                return ("replay", "X-Nonce already used")
        try:
            if len(sig_text or "") != 88:
                raise binascii.Error("length")
            sig = base64.b64decode(sig_text, validate=True)
            if len(sig) != 64:
                raise binascii.Error("length")
        except (binascii.Error, ValueError):
            return ("bad_sig", "X-Sig is not padded standard base64 of 64 bytes")
        text = "\n".join([method, target, ts_text, nonce, hashlib.sha256(body).hexdigest()])
        try:
            dev["key"].verify(sig, text.encode())
        except InvalidSignature:
            return ("bad_sig", "signature does not verify")
        with self.lock:
            if nonce in self.nonces.setdefault(device, {}):
                return ("replay", "X-Nonce already used")
            self.nonces[device][nonce] = now
        return None


STATE = State()


# ------------------------------------------------------------ WebSocket

def unmask(data, mask):
    n = len(data)
    key = (mask * (n // 4 + 1))[:n]
    return (int.from_bytes(data, "big") ^ int.from_bytes(key, "big")).to_bytes(n, "big")


class WsConn:
    def __init__(self, handler, query_device):
        self.rfile = handler.rfile
        self.sock = handler.connection
        self.wlock = threading.Lock()
        self.query_device = query_device
        self.device = None
        self.authed = False
        self.alive = True
        self.closing = False
        self.stalled = threading.Event()

    def send_raw(self, data):
        with self.wlock:
            self.sock.sendall(data)

    def send_frame(self, opcode, payload, fin=True):
        head = bytes([(0x80 if fin else 0) | opcode])
        n = len(payload)
        if n < 126:
            head += bytes([n])
        elif n < 65536:
            head += bytes([126]) + struct.pack(">H", n)
        else:
            head += bytes([127]) + struct.pack(">Q", n)
        self.send_raw(head + payload)

    def send_text(self, text):
        self.send_frame(1, text.encode())

    def send_json(self, value):
        self.send_text(json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False))

    def close(self, code=1000):
        """The closing handshake: the close frame now, the end of the link once
        the client answers it (or after 2 s)."""
        if self.closing:
            return
        self.closing = True
        try:
            self.send_frame(8, struct.pack(">H", code))
        except OSError:
            pass
        timer = threading.Timer(2.0, self.drop, kwargs={"graceful": True})
        timer.daemon = True
        timer.start()

    def fail(self, code):
        """A protocol error of the client: the close frame, then the end at once."""
        try:
            self.send_frame(8, struct.pack(">H", code))
        except OSError:
            pass
        self.drop(graceful=True)

    def drop(self, graceful=False):
        self.alive = False
        try:
            if not graceful:
                # An abrupt end: no close frame, a reset instead of a FIN.
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def read_exact(self, n):
        data = self.rfile.read(n)
        if data is None or len(data) < n:
            raise EOFError()
        return data

    def run(self):
        message, message_op = None, None
        while self.alive:
            if self.stalled.is_set():
                # A half-open link: nothing read, nothing answered, nothing closed.
                while self.alive:
                    time.sleep(0.05)
                return
            b0, b1 = self.read_exact(2)
            fin, opcode, masked, n = b0 & 0x80, b0 & 0x0F, b1 & 0x80, b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self.read_exact(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self.read_exact(8))[0]
            if not masked:
                STATE.add_log({"kind": "ws-refused", "reason": "unmasked frame", "device": self.device})
                self.fail(1002)
                return
            if n > MAX_WS_MESSAGE:
                self.fail(1009)
                return
            mask = self.read_exact(4)
            payload = unmask(self.read_exact(n), mask)
            if self.stalled.is_set():
                continue
            if opcode >= 8:
                if not fin or n > 125:
                    self.fail(1002)
                    return
                if opcode == 8:
                    STATE.add_log({"kind": "ws-close", "device": self.device, "payload_hex": payload.hex()})
                    if not self.closing:
                        self.fail(struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else 1000)
                    self.drop(graceful=True)
                    return
                if opcode == 9:
                    STATE.add_log({"kind": "ws-ping", "device": self.device})
                    self.send_frame(10, payload)
                continue
            if opcode in (1, 2):
                if message is not None:
                    self.fail(1002)
                    return
                message, message_op = payload, opcode
            elif opcode == 0:
                if message is None:
                    self.fail(1002)
                    return
                message += payload
            else:
                self.fail(1002)
                return
            if len(message) > MAX_WS_MESSAGE:
                self.fail(1009)
                return
            if fin:
                data, op = message, message_op
                message, message_op = None, None
                self.on_message(op, data)

    def on_message(self, opcode, data):
        if opcode != 1:
            STATE.add_log({"kind": "ws-binary", "device": self.device, "hex": data.hex()})
            return
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError:
            self.fail(1007)
            return
        try:
            frame = json.loads(text)
        except ValueError:
            frame = None
        STATE.add_log({"kind": "ws-frame", "device": self.device, "text": text, "frame": frame})
        if not self.authed and isinstance(frame, dict) and frame.get("t") == "auth":
            self.on_auth(frame)

    def on_auth(self, frame):
        device = frame.get("device")
        fields = [frame.get(k) for k in ("device", "ts", "nonce", "sig")]
        refusal = None
        if not all(isinstance(v, str) for v in fields):
            refusal = ("bad_auth", "auth fields must be texts")
        elif device != self.query_device:
            refusal = ("device_mismatch", "auth device differs from the query")
        else:
            refusal = STATE.check_signature(device, frame["ts"], frame["nonce"], frame["sig"], "GET", "/ws", b"")
        STATE.add_log({"kind": "ws-auth", "device": device, "verdict": "ok" if refusal is None else refusal[0]})
        if refusal is not None:
            self.send_json({"t": "error", "code": refusal[0], "message": refusal[1]})
            self.close(1008)
            return
        self.device = device
        self.authed = True
        with STATE.lock:
            mode = dict(STATE.ws_auth)
        if mode["auth"] == "ready":
            self.send_json({"t": "ready"})
        elif mode["auth"] == "error_close":
            error = {"t": "error", "message": mode.get("message", "refused")}
            if "code" in mode:
                error["code"] = mode["code"]
            self.send_json(error)
            self.close(1008)


def pick_conns(device):
    with STATE.lock:
        conns = [c for c in STATE.ws_conns if c.alive]
    if device is not None:
        conns = [c for c in conns if c.device == device or c.query_device == device]
    return conns


# ------------------------------------------------------------ HTTPS API

def envelope(data):
    return {"ok": True, "data": data}


def refusal(code, message):
    return {"ok": False, "error": {"code": code, "message": message}}


def script_body(s):
    """A scripted reply's body as (length, blocks). A repeated text is made
    block by block while it is sent: a reply of tens of megabytes starts at
    once, its headers first, and never needs its size in memory (on a loaded
    machine, building one whole took seconds before the first byte went)."""
    if "repeat" not in s:
        if "body" in s:
            body = json.dumps(s["body"], separators=(",", ":"), ensure_ascii=False).encode()
        elif "body_b64" in s:
            body = base64.b64decode(s["body_b64"])
        else:
            body = s.get("text", "").encode()
        return len(body), iter((body,))
    r = s["repeat"]
    before, text, after = r.get("before", "").encode(), r["text"].encode(), r.get("after", "").encode()
    count = int(r["count"])

    def blocks():
        yield before
        per_block = max(1, (64 << 10) // max(1, len(text)))
        block = text * per_block
        left = count
        while left >= per_block:
            yield block
            left -= per_block
        yield text * left
        yield after

    return len(before) + len(text) * count + len(after), blocks()


class ApiHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "relay-standin"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def send_json(self, status, value, extra_headers=None):
        body = json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        for k, v in (extra_headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def handle_any(self, method):
        target = self.path
        split = urlsplit(target)
        if split.path == "/ws" and method == "GET":
            return self.ws_upgrade(split)
        length = int(self.headers.get("Content-Length") or 0)
        if length > MAX_BODY:
            return self.send_json(413, refusal("too_large", "body too large"))
        body = self.rfile.read(length) if length else b""
        entry = {
            "kind": "http", "method": method, "target": target,
            "headers": {k: v for k, v in self.headers.items()
                        if k.lower().startswith("x-") or k.lower() in ("content-type", "expect")},
            "body": body.decode("utf-8", "replace"), "body_len": len(body),
        }
        if split.path.startswith("/moved/"):
            # The landing place of redirect tests: scripted replies, no checks.
            entry["verdict"] = "unchecked"
            STATE.add_log(entry)
            script = STATE.take_script(split.path)
            if script is None:
                return self.send_json(404, refusal("not_found", "no such endpoint"))
            return self.serve_script(script)
        if split.path == "/v1/enroll":
            verdict, device = self.check_enroll(body), None
        else:
            device = self.headers.get("X-Device")
            verdict = STATE.check_signature(device, self.headers.get("X-Ts"), self.headers.get("X-Nonce"),
                                            self.headers.get("X-Sig"), method, target, body)
        entry["verdict"] = "ok" if verdict is None else verdict[0]
        STATE.add_log(entry)
        if verdict is not None:
            status = 403 if verdict[0] == "bad_code" else 401
            return self.send_json(status, refusal(*verdict))
        script = STATE.take_script(split.path)
        if script is not None:
            return self.serve_script(script)
        if split.path == "/v1/enroll":
            return self.enroll(body)
        return self.route(method, split, device, body)

    def check_enroll(self, body):
        with STATE.lock:
            code = STATE.code
        if code is None or self.headers.get("X-Enroll-Code") != code:
            return ("bad_code", "绑定码无效或已过期")
        try:
            doc = json.loads(body)
            assert isinstance(doc, dict)
            assert all(isinstance(doc.get(k), str) for k in ("name", "platform", "pubkey"))
            raw = b64url_decode(doc["pubkey"])
            assert len(doc["pubkey"]) == 43 and len(raw) == 32
        except (ValueError, AssertionError, binascii.Error):
            return ("bad_request", "enrolment body must hold name, platform and pubkey")
        return None

    def enroll(self, body):
        doc = json.loads(body)
        with STATE.lock:
            device = STATE.next_device or "dev_" + secrets.token_hex(6)
            STATE.devices[device] = {
                "key": ed25519.Ed25519PublicKey.from_public_bytes(b64url_decode(doc["pubkey"])),
                "pubkey": doc["pubkey"], "name": doc["name"], "platform": doc["platform"],
            }
        return self.send_json(200, envelope({"device": device}))

    def route(self, method, split, device, body):
        path, query = split.path, parse_qs(split.query)
        try:
            doc = json.loads(body) if body else None
        except ValueError:
            return self.send_json(400, refusal("bad_json", "body is not JSON"))
        with STATE.lock:
            settings = STATE.settings.setdefault(
                device, {"ai_key_set": False, "retention_days": 30, "mail_enabled": False})
            if path == "/v1/settings" and method == "GET":
                data = dict(settings)
            elif path == "/v1/settings" and method == "POST":
                if not isinstance(doc, dict):
                    return self.send_json(400, refusal("bad_json", "settings must be an object"))
                for k in ("retention_days", "mail_enabled"):
                    if k in doc:
                        settings[k] = doc[k]
                if "deepseek_key" in doc:
                    settings["ai_key_set"] = bool(doc["deepseek_key"])
                data = dict(settings)
            elif path == "/v1/history" and method == "GET":
                items = STATE.history.get(device, [])
                data = {"items": items, "total": len(items), "retention_days": settings["retention_days"],
                        "query": {k: v[0] for k, v in query.items()}}
            elif path == "/v1/history/clear" and method == "POST":
                data = {"cleared": len(STATE.history.pop(device, []))}
            elif path == "/v1/devices" and method == "GET":
                data = {"items": [{"device": d, "name": v["name"], "platform": v["platform"]}
                                  for d, v in STATE.devices.items()]}
            elif path == "/v1/mail/test" and method == "POST":
                data = {"sent": True}
            elif path == "/v1/snippet-envelopes" and method == "POST":
                keys = ("recipient", "sender_peer", "nonce", "ciphertext")
                if not isinstance(doc, dict) or not all(isinstance(doc.get(k), str) for k in keys):
                    return self.send_json(400, refusal("bad_envelope", "envelope needs four texts"))
                STATE.envelopes.append({"recipient": doc["recipient"], "senderPeer": doc["sender_peer"],
                                        "nonce": doc["nonce"], "ciphertext": doc["ciphertext"],
                                        "device": device})
                data = {"stored": len(STATE.envelopes)}
            elif path == "/v1/snippet-envelopes" and method == "GET":
                recipient = query.get("recipient", [""])[0]
                data = {"items": [{k: e[k] for k in ("senderPeer", "ciphertext", "nonce")}
                                  for e in STATE.envelopes if e["recipient"] == recipient]}
            else:
                data = None
        if data is None:
            return self.send_json(404, refusal("not_found", "no such endpoint"))
        return self.send_json(200, envelope(data))

    def serve_script(self, s):
        if s.get("delay"):
            time.sleep(float(s["delay"]))
        if "raw_b64" in s:
            self.wfile.write(base64.b64decode(s["raw_b64"]))
            self.close_connection = True
            return
        length, blocks = script_body(s)
        self.send_response(int(s.get("status", 200)))
        self.send_header("Content-Type", s.get("content_type", "application/json"))
        if not s.get("no_length"):
            self.send_header("Content-Length", str(length))
        self.send_header("Connection", "close")
        for k, v in s.get("headers", {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.close_connection = True
        drip = s.get("drip")
        try:
            if drip:
                chunk = int(drip.get("chunk", 1))
                pending = b""
                for block in blocks:
                    pending += block
                    while len(pending) >= chunk:
                        self.drip_out(pending[:chunk], drip)
                        pending = pending[chunk:]
                if pending:
                    self.drip_out(pending, drip)
            else:
                for block in blocks:
                    self.wfile.write(block)
        except OSError:
            pass

    def drip_out(self, piece, drip):
        self.wfile.write(piece)
        self.wfile.flush()
        time.sleep(float(drip.get("interval", 0.1)))

    def ws_upgrade(self, split):
        query_device = parse_qs(split.query).get("device", [""])[0]
        key = self.headers.get("Sec-WebSocket-Key")
        ok = (self.headers.get("Upgrade", "").lower() == "websocket"
              and "upgrade" in self.headers.get("Connection", "").lower()
              and self.headers.get("Sec-WebSocket-Version") == "13" and key)
        STATE.add_log({"kind": "ws-open", "target": self.path, "device": query_device, "accepted": bool(ok)})
        if not ok:
            return self.send_json(400, refusal("bad_upgrade", "not a WebSocket upgrade"))
        accept = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
        self.send_response(101)
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", accept)
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        self.connection.settimeout(None)
        conn = WsConn(self, query_device)
        with STATE.lock:
            STATE.ws_conns.append(conn)
        try:
            conn.run()
        except (EOFError, OSError, ssl.SSLError):
            pass
        finally:
            conn.alive = False
            with STATE.lock:
                STATE.ws_conns.remove(conn)
            STATE.add_log({"kind": "ws-end", "device": conn.device})


class TlsServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, contexts):
        super().__init__(address, ApiHandler)
        self.contexts = contexts

    def finish_request(self, request, client_address):
        with STATE.lock:
            accept_mode, tls_mode = STATE.accept_mode, STATE.tls_mode
        if accept_mode == "close":
            # Reset only once the client has spoken: a reset that lands before
            # the client has checked its connect reads as "could not connect"
            # rather than as a dropped connection, and which one it is would
            # depend on scheduling.
            request.settimeout(5)
            try:
                request.recv(1)
            except OSError:
                pass
            request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return
        if accept_mode == "hold":
            STATE.add_log({"kind": "held"})
            deadline = time.time() + 60
            while time.time() < deadline and STATE.accept_mode == "hold":
                time.sleep(0.05)
            return
        request.settimeout(30)
        try:
            conn = self.contexts[tls_mode].wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            STATE.add_log({"kind": "tls-fail", "error": str(e)})
            return
        try:
            self.RequestHandlerClass(conn, client_address, self)
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        pass


# ------------------------------------------------------------ control port

class ControlHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, value, status=200):
        body = json.dumps(value, ensure_ascii=False).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def do_GET(self):
        if self.path == "/log":
            with STATE.lock:
                return self.answer({"entries": list(STATE.log)})
        if self.path == "/ws/conns":
            return self.answer({"open": [{"device": c.device, "query_device": c.query_device, "authed": c.authed}
                                         for c in pick_conns(None)]})
        if self.path == "/state":
            with STATE.lock:
                return self.answer({"settings": STATE.settings, "history": STATE.history,
                                    "envelopes": STATE.envelopes,
                                    "devices": {d: {k: v[k] for k in ("pubkey", "name", "platform")}
                                                for d, v in STATE.devices.items()}})
        return self.answer({"error": "unknown"}, 404)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        doc = json.loads(self.rfile.read(length) or b"{}")
        try:
            result = self.dispatch(self.path, doc)
        except Exception as e:  # the test sees what went wrong
            return self.answer({"error": repr(e)}, 500)
        return self.answer(result if result is not None else {"ok": True})

    def dispatch(self, path, doc):
        s = STATE
        if path == "/log/clear":
            with s.lock:
                s.log.clear()
        elif path == "/code":
            with s.lock:
                s.code, s.next_device = doc["code"], doc.get("device")
        elif path == "/device":
            if "seed_hex" in doc:
                key = ed25519.Ed25519PrivateKey.from_private_bytes(bytes.fromhex(doc["seed_hex"])).public_key()
            else:
                key = ed25519.Ed25519PublicKey.from_public_bytes(b64url_decode(doc["pubkey"]))
            raw = key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
            with s.lock:
                s.devices[doc["device"]] = {"key": key, "name": doc.get("name", "test"),
                                            "platform": doc.get("platform", "windows"),
                                            "pubkey": base64.urlsafe_b64encode(raw).decode().rstrip("=")}
        elif path == "/script":
            reply = {k: v for k, v in doc.items() if k != "path"}
            with s.lock:
                s.scripts.setdefault(doc["path"], []).append(reply)
        elif path == "/script/clear":
            with s.lock:
                s.scripts.clear()
        elif path == "/clock":
            with s.lock:
                s.clock_offset_ms = int(doc["offset_ms"])
        elif path == "/tls":
            with s.lock:
                s.tls_mode = doc["mode"]
        elif path == "/accept":
            with s.lock:
                s.accept_mode = doc["mode"]
        elif path == "/ws/mode":
            with s.lock:
                s.ws_auth = dict(doc)
        elif path == "/ws/send":
            conns = pick_conns(doc.get("device"))
            for c in conns:
                try:
                    if "text" in doc:
                        for _ in range(int(doc.get("repeat", 1))):
                            c.send_text(doc["text"])
                    elif "binary_b64" in doc:
                        c.send_frame(2, base64.b64decode(doc["binary_b64"]))
                    else:
                        c.send_raw(base64.b64decode(doc["raw_b64"]))
                except OSError:
                    pass
            return {"sent": len(conns)}
        elif path == "/ws/close":
            conns = pick_conns(doc.get("device"))
            for c in conns:
                c.close(int(doc.get("code", 1000)))
            return {"closed": len(conns)}
        elif path == "/ws/drop":
            conns = pick_conns(doc.get("device"))
            for c in conns:
                c.drop()
            return {"dropped": len(conns)}
        elif path == "/ws/stall":
            conns = pick_conns(doc.get("device"))
            for c in conns:
                c.stalled.set()
            return {"stalled": len(conns)}
        elif path == "/history":
            with s.lock:
                s.history[doc["device"]] = list(doc["items"])
        elif path == "/envelopes/add":
            with s.lock:
                s.envelopes.append({k: doc[k] for k in ("recipient", "senderPeer", "ciphertext", "nonce")})
        else:
            raise KeyError(path)
        return None


def watch_parent(parent):
    while True:
        if os.getppid() != parent:
            os._exit(0)
        time.sleep(0.2)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--dir", required=True, help="private folder for the CA and the keys")
    ap.add_argument("--tls", default="good", choices=["good", "untrusted", "wrong-name"])
    args = ap.parse_args()
    STATE.tls_mode = args.tls
    contexts = make_contexts(args.dir)
    api = TlsServer(("127.0.0.1", 0), contexts)
    control = ThreadingHTTPServer(("127.0.0.1", 0), ControlHandler)
    control.daemon_threads = True
    for server in (api, control):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    threading.Thread(target=watch_parent, args=(os.getppid(),), daemon=True).start()
    print(json.dumps({"port": api.server_address[1], "control": control.server_address[1],
                      "ca": os.path.join(args.dir, "ca.pem")}), flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
