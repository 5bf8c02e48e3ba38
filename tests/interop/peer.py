#!/usr/bin/python3
"""An independent peer of the LAN protocol (a phone, by default), written from
the protocol description with python3-cryptography and the standard library
only. It shares no code with the C++ side, so a mistake in key halves, nonce
layout or labels made there shows up as a failure here.

Commands (results are JSON lines on standard output, one object per line;
the exit status is 0 only when everything asked for happened):

  peer.py pair --uri 'kelvornad://pair?...' --identity me.json [--host H] [--port P]
      QR pairing as requester; stores the identity and the derived psk.
  peer.py session --identity me.json [--host H] [--port P] [--timeout S]
          [--ping] [--send-text T]... [--expect-text T]...
          [--receive-files DIR [--files N]] [--script FILE|-]
      Client handshake with the stored identity, then the steps in order:
      pings, texts sent, texts expected, files received; or the JSON-lines
      steps of a script ({"op": "ping" | "send_text" | "expect_text" |
      "send_image" | "expect_image" | "expect_nothing" | "receive_file" |
      "send" | "sleep" | "close", ...}; "send" sends its "header" with an
      optional text "payload"). Pings from the PC are answered throughout.
      Clip texts and images from the PC must carry the SHA-256 of their
      bytes as "hash" (and images as the end's "sha256"); a wrong one fails
      the session. send_image {"path", "unfinished"?} sends the file as a
      clip.image (with "unfinished": true, its end is never sent);
      expect_image {"path"} waits for a clip image with the file's bytes;
      expect_nothing {"seconds"} fails when any clip arrives meanwhile.
  peer.py selftest --vectors crypto_vectors.json
      Checks this peer's own constructions against known answers.

Run with Debian's /usr/bin/python3 (python3-cryptography 38).
"""

import argparse
import base64
import binascii
import hashlib
import hmac
import json
import os
import secrets
import socket
import struct
import sys
import time
import urllib.parse

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

PSK_LABEL = b"kelvornad/v1/psk"
CODE_LABEL = b"kelvornad/v1/code"
SESSION_LABEL = b"kelvornad/v1/session"
PLAIN_LIMIT = 65536
RECORD_LIMIT = 1052688
CHUNK_LIMIT = 262144
DEFAULT_PORT = 53317


class PeerError(Exception):
    pass


def emit(event, **fields):
    fields["event"] = event
    sys.stdout.write(json.dumps(fields, ensure_ascii=False, sort_keys=True) + "\n")
    sys.stdout.flush()


# --- encodings and crypto ------------------------------------------------------


def b64(data):
    return base64.b64encode(data).decode("ascii")


def unb64(text, what):
    if not isinstance(text, str):
        raise PeerError(f"{what} is not a string")
    try:
        return base64.b64decode(text.encode("ascii"), validate=True)
    except (binascii.Error, UnicodeEncodeError) as e:
        raise PeerError(f"{what} is not base64: {e}") from None


def unb64url(text):
    pad = "=" * (-len(text) % 4)
    return base64.urlsafe_b64decode(text + pad)


def compact(obj):
    """Wire JSON: no white space, keys sorted, UTF-8."""
    return json.dumps(obj, separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode("utf-8")


def hkdf(ikm, salt, info, length):
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=salt, info=info).derive(ikm)


def hmac256(key, data):
    return hmac.new(key, data, hashlib.sha256).digest()


def pairing_code(value):
    digest = hashlib.sha256(CODE_LABEL + value).digest()
    return "%06d" % (int.from_bytes(digest[:4], "big") % 1000000)


def session_keys(psk, client_nonce, server_nonce):
    """(client-to-server key, server-to-client key)."""
    okm = hkdf(psk, client_nonce + server_nonce, SESSION_LABEL, 64)
    return okm[:32], okm[32:]


def transcript_of(requester_pub, pc_pub, requester_nonce, server_nonce):
    return hashlib.sha256(requester_pub + pc_pub + requester_nonce + server_nonce).digest()


def pair_psk(shared, token, transcript):
    return hkdf(shared + (token or b""), transcript, PSK_LABEL, 32)


def gcm_nonce(counter):
    return b"\x00\x00\x00\x00" + struct.pack(">Q", counter)


def encode_message(header, payload=b""):
    head = compact(header)
    return struct.pack(">I", len(head)) + head + payload


def decode_message(plaintext):
    if len(plaintext) < 4:
        raise PeerError("short message")
    (n,) = struct.unpack(">I", plaintext[:4])
    if 4 + n > len(plaintext):
        raise PeerError("bad header length")
    return json.loads(plaintext[4:4 + n].decode("utf-8")), plaintext[4 + n:]


# --- connection ----------------------------------------------------------------


class Connection:
    def __init__(self, host, port, timeout):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.send_aead = self.recv_aead = None
        self.send_counter = self.recv_counter = 0

    def close(self):
        self.sock.close()

    def _read_exact(self, n, deadline):
        out = bytearray()
        while len(out) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise PeerError("timed out")
            self.sock.settimeout(left)
            try:
                part = self.sock.recv(n - len(out))
            except socket.timeout:
                raise PeerError("timed out") from None
            if not part:
                raise PeerError("connection closed by the PC")
            out += part
        return bytes(out)

    def send_plain(self, obj):
        body = compact(obj)
        self.sock.sendall(struct.pack(">I", len(body)) + body)

    def recv_plain(self, timeout):
        deadline = time.monotonic() + timeout
        (n,) = struct.unpack(">I", self._read_exact(4, deadline))
        if n > PLAIN_LIMIT:
            raise PeerError(f"plain frame too large: {n}")
        return json.loads(self._read_exact(n, deadline).decode("utf-8"))

    def start_sealed(self, send_key, recv_key):
        self.send_aead, self.recv_aead = AESGCM(send_key), AESGCM(recv_key)
        self.send_counter = self.recv_counter = 0

    def send(self, header, payload=b""):
        record = self.send_aead.encrypt(gcm_nonce(self.send_counter), encode_message(header, payload), None)
        self.send_counter += 1
        self.sock.sendall(struct.pack(">I", len(record)) + record)

    def recv(self, deadline):
        (n,) = struct.unpack(">I", self._read_exact(4, deadline))
        if n > RECORD_LIMIT:
            raise PeerError(f"record too large: {n}")
        record = self._read_exact(n, deadline)
        counter = self.recv_counter
        self.recv_counter += 1
        try:
            plaintext = self.recv_aead.decrypt(gcm_nonce(counter), record, None)
        except InvalidTag:
            raise PeerError("decryption failed") from None
        return decode_message(plaintext)


# --- identity file ---------------------------------------------------------------


def load_identity(path):
    try:
        with open(path, "rb") as f:
            ident = json.loads(f.read().decode("utf-8"))
    except FileNotFoundError:
        return None
    for key in ("id", "name", "platform"):
        if not isinstance(ident.get(key), str):
            raise PeerError(f"identity file {path}: missing field {key}")
    return ident


def save_identity(path, ident):
    """Atomic, mode 0600: the file holds the psk."""
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(json.dumps(ident, indent=2, ensure_ascii=False).encode("utf-8"))
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


# --- pairing ---------------------------------------------------------------------


def parse_pairing_uri(uri):
    parts = urllib.parse.urlsplit(uri)
    if parts.scheme != "kelvornad" or parts.netloc != "pair":
        raise PeerError("not a pairing link")
    fields = {}
    for item in parts.query.split("&"):
        key, sep, value = item.partition("=")
        if sep:
            fields[key] = urllib.parse.unquote(value, errors="strict")
    for key in ("p", "id", "t"):
        if key not in fields:
            raise PeerError(f"pairing link without {key}")
    token = unb64url(fields["t"])
    if len(token) != 32:
        raise PeerError("pairing token is not 32 bytes")
    hosts = [h for h in fields.get("h", "").split(",") if h]
    return {"hosts": hosts, "port": int(fields["p"]), "id": fields["id"], "name": fields.get("n", ""), "token": token}


def run_pair(args):
    link = parse_pairing_uri(args.uri)
    ident = load_identity(args.identity) or {
        "id": secrets.token_hex(8), "name": args.name, "platform": args.platform}
    hosts = [args.host] if args.host else link["hosts"]
    port = args.port or link["port"]
    conn, host, last_error = None, None, "no address in the pairing link"
    for h in hosts:
        try:
            conn, host = Connection(h, port, args.timeout), h
            break
        except OSError as e:
            last_error = f"{h}:{port}: {e}"
    if conn is None:
        raise PeerError(last_error)

    key = ec.generate_private_key(ec.SECP256R1())
    my_pub = key.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
    my_nonce = os.urandom(32)
    conn.send_plain({"id": ident["id"], "mode": "qr", "name": ident["name"], "nonce": b64(my_nonce),
                     "platform": ident["platform"], "pub": b64(my_pub), "t": "pair", "v": 1})
    answer = conn.recv_plain(args.timeout)
    if not isinstance(answer, dict) or answer.get("t") != "pair":
        raise PeerError(f"expected the PC's pair message, got {answer!r}")
    pc_pub = unb64(answer.get("pub"), "PC pub")
    server_nonce = unb64(answer.get("nonce"), "PC nonce")
    if len(pc_pub) != 65 or pc_pub[0] != 4:
        raise PeerError("PC key is not an uncompressed P-256 point")
    if len(server_nonce) != 32:
        raise PeerError("PC nonce is not 32 bytes")
    pc_point = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), pc_pub)
    shared = key.exchange(ec.ECDH(), pc_point)
    transcript = transcript_of(my_pub, pc_pub, my_nonce, server_nonce)
    token = link["token"]
    conn.send_plain({"mac": b64(hmac256(token, b"client" + transcript)), "t": "pair_proof"})
    result = conn.recv_plain(args.timeout)
    conn.close()
    kind = result.get("t") if isinstance(result, dict) else None
    if kind == "pair_rejected":
        emit("rejected")
        return False
    if kind != "pair_ok":
        raise PeerError(f"expected pair_ok, got {result!r}")
    pc_proof = unb64(result.get("mac"), "PC proof")
    if not hmac.compare_digest(pc_proof, hmac256(token, b"server" + transcript)):
        raise PeerError("bad PC proof")
    ident["psk"] = b64(pair_psk(shared, token, transcript))
    ident["pc"] = {"id": answer.get("id", link["id"]), "name": answer.get("name", link["name"]),
                   "host": host, "port": port}
    save_identity(args.identity, ident)
    emit("paired", pc_id=ident["pc"]["id"], pc_name=ident["pc"]["name"], code=pairing_code(transcript))
    return True


# --- session ---------------------------------------------------------------------


def safe_name(offered):
    name = offered.replace("\\", "/").rsplit("/", 1)[-1]
    name = "".join("_" if ord(c) < 32 or ord(c) == 127 else c for c in name).strip()
    return name if name not in ("", ".", "..") else "file"


def create_unique(folder, name):
    stem, dot, ext = name.rpartition(".")
    if not dot or not stem:
        stem, ext = name, ""
    else:
        ext = "." + ext
    n = 0
    while True:
        candidate = os.path.join(folder, name if n == 0 else f"{stem} ({n}){ext}")
        try:
            return candidate, os.open(candidate, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644)
        except FileExistsError:
            n += 1


class Session:
    def __init__(self, conn, ident, receive_dir):
        self.conn = conn
        self.ident = ident
        self.receive_dir = receive_dir
        self.texts = []       # clip texts received and not yet matched
        self.images = []      # clip images (bytes) received and not yet matched
        self.clips = 0        # clip texts and images received in all
        self.images_in = {}   # clip image id -> state
        self.files = []       # files completed and not yet matched
        self.pongs = 0
        self.incoming = {}    # transfer id -> state
        self.failures = []

    def handshake(self, psk, timeout):
        client_nonce = os.urandom(32)
        self.conn.send_plain({"id": self.ident["id"], "nonce": b64(client_nonce), "t": "hello", "v": 1})
        answer = self.conn.recv_plain(timeout)
        if not isinstance(answer, dict) or answer.get("t") != "hello":
            raise PeerError("session refused: " + compact(answer).decode("utf-8"))
        server_nonce = unb64(answer.get("nonce", ""), "hello answer nonce")
        c2s, s2c = session_keys(psk, client_nonce, server_nonce)
        self.conn.start_sealed(c2s, s2c)
        header, _ = self.conn.recv(time.monotonic() + timeout)
        if header.get("t") != "auth":
            raise PeerError(f"expected auth, got {header!r}")
        self.conn.send({"name": self.ident["name"], "platform": self.ident["platform"], "t": "auth"})
        emit("connected", pc_id=answer.get("id"), pc_name=header.get("name"), pc_platform=header.get("platform"))

    def pump(self, deadline):
        """Handles one incoming message; False when the deadline passed first."""
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        self.conn.sock.settimeout(left)
        try:
            first = self.conn.sock.recv(1, socket.MSG_PEEK)
        except socket.timeout:
            return False
        if not first:
            raise PeerError("connection closed by the PC")
        # A frame that has begun arrives whole or not at all.
        header, payload = self.conn.recv(time.monotonic() + 30)
        self.handle(header, payload)
        return True

    def handle(self, header, payload):
        if not isinstance(header, dict):
            emit("message", header=header, payload_size=len(payload))
            return
        kind, tid = header.get("t"), header.get("id")
        if kind == "ping":
            self.conn.send({"t": "pong"})
            emit("ping")
        elif kind == "pong":
            self.pongs += 1
            emit("pong")
        elif kind == "clip.text":
            text = payload.decode("utf-8", errors="replace")
            digest = hashlib.sha256(payload).hexdigest()
            if header.get("hash") != digest:
                self.failures.append(f"clip.text hash {header.get('hash')!r}, text has {digest}")
            self.texts.append(text)
            self.clips += 1
            emit("text", text=text, hash=header.get("hash"))
        elif kind == "clip.image" and isinstance(tid, str):
            self.images_in[tid] = {"size": header.get("size"), "hash": header.get("hash"), "data": bytearray()}
        elif kind == "chunk" and tid in self.images_in:
            self.images_in[tid]["data"] += payload
        elif kind == "end" and tid in self.images_in:
            state = self.images_in.pop(tid)
            data = bytes(state["data"])
            digest = hashlib.sha256(data).hexdigest()
            if header.get("sha256") != digest or state["hash"] != digest or state["size"] != len(data):
                self.failures.append(f"clip image {tid}: {len(data)} bytes with {digest}, announced "
                                     f"{state['size']!r} with {state['hash']!r}, end {header.get('sha256')!r}")
            self.images.append(data)
            self.clips += 1
            emit("image", size=len(data), sha256=digest)
        elif kind == "file.offer":
            self.offer(header)
        elif kind == "chunk" and tid in self.incoming:
            self.chunk(tid, header, payload)
        elif kind == "end" and tid in self.incoming:
            self.end(tid, header)
        elif kind == "file.cancel" and tid in self.incoming:
            state = self.incoming.pop(tid)
            os.close(state["fd"])
            os.unlink(state["path"])
            emit("file_cancelled", id=tid, name=state["name"])
        else:
            emit("message", header=header, payload_size=len(payload))

    def offer(self, header):
        tid = header.get("id")
        if self.receive_dir is None or not isinstance(tid, str):
            self.conn.send({"id": tid, "t": "file.reject"})
            emit("file_rejected", id=tid, name=header.get("name"))
            return
        name = header.get("name") if isinstance(header.get("name"), str) else "file"
        path, fd = create_unique(self.receive_dir, safe_name(name))
        self.incoming[tid] = {"fd": fd, "path": path, "name": name, "size": header.get("size"),
                              "album": header.get("album"), "hash": hashlib.sha256(), "seq": 0, "received": 0}
        self.conn.send({"id": tid, "t": "file.accept"})

    def fail_transfer(self, tid, reason):
        state = self.incoming.pop(tid)
        os.close(state["fd"])
        os.unlink(state["path"])
        self.failures.append(f"{state['name']}: {reason}")
        emit("file_failed", id=tid, name=state["name"], reason=reason)

    def chunk(self, tid, header, payload):
        state = self.incoming[tid]
        if header.get("seq") != state["seq"]:
            return self.fail_transfer(tid, f"chunk seq {header.get('seq')!r}, expected {state['seq']}")
        if not 0 < len(payload) <= CHUNK_LIMIT:
            return self.fail_transfer(tid, f"chunk of {len(payload)} bytes")
        state["seq"] += 1
        state["received"] += len(payload)
        state["hash"].update(payload)
        os.write(state["fd"], payload)

    def end(self, tid, header):
        state = self.incoming[tid]
        digest = state["hash"].hexdigest()
        if header.get("sha256") != digest:
            return self.fail_transfer(tid, f"sha256 {header.get('sha256')!r}, data has {digest}")
        if state["received"] != state["size"]:
            return self.fail_transfer(tid, f"{state['received']} bytes, offer said {state['size']!r}")
        self.incoming.pop(tid)
        os.fsync(state["fd"])
        os.close(state["fd"])
        info = {"id": tid, "name": state["name"], "path": state["path"], "size": state["received"],
                "sha256": digest, "album": state["album"]}
        self.files.append(info)
        emit("file", **info)

    # Steps. Each returns once it happened; PeerError when the deadline passes.

    def wait_until(self, done, what, deadline):
        while not done():
            if self.failures:
                raise PeerError("; ".join(self.failures))
            if not self.pump(deadline):
                raise PeerError(f"timed out waiting for {what}")

    def step(self, op, deadline):
        name = op.get("op")
        if name == "ping":
            target = self.pongs + 1
            self.conn.send({"t": "ping"})
            self.wait_until(lambda: self.pongs >= target, "pong", deadline)
        elif name == "send_text":
            data = op["text"].encode("utf-8")
            self.conn.send({"hash": hashlib.sha256(data).hexdigest(), "id": secrets.token_hex(8), "t": "clip.text"},
                           data)
            emit("sent_text", text=op["text"])
        elif name == "expect_text":
            want = op["text"]
            self.wait_until(lambda: want in self.texts, f"text {want!r}", deadline)
            self.texts.remove(want)
        elif name == "send_image":
            with open(op["path"], "rb") as f:
                data = f.read()
            digest = hashlib.sha256(data).hexdigest()
            iid = secrets.token_hex(8)
            self.conn.send({"hash": digest, "id": iid, "mime": "image/png", "size": len(data), "t": "clip.image"})
            for seq, at in enumerate(range(0, len(data), CHUNK_LIMIT)):
                self.conn.send({"id": iid, "seq": seq, "t": "chunk"}, data[at:at + CHUNK_LIMIT])
            if not op.get("unfinished"):
                self.conn.send({"id": iid, "sha256": digest, "t": "end"})
            emit("sent_image", size=len(data), sha256=digest)
        elif name == "expect_image":
            with open(op["path"], "rb") as f:
                want = f.read()
            self.wait_until(lambda: want in self.images, f"image {op['path']!r}", deadline)
            self.images.remove(want)
        elif name == "expect_nothing":
            before = self.clips
            until = min(deadline, time.monotonic() + float(op.get("seconds", 1)))
            while self.pump(until):
                if self.clips != before:
                    raise PeerError("a clip arrived where none was expected")
            if self.failures:
                raise PeerError("; ".join(self.failures))
        elif name == "receive_file":
            if self.receive_dir is None:
                raise PeerError("receive_file without a receive folder")
            self.wait_until(lambda: len(self.files) > 0, "a file", deadline)
            got = self.files.pop(0)
            if "album" in op and got["album"] != op["album"]:
                raise PeerError(f"file {got['name']!r} came with album {got['album']!r}, expected {op['album']!r}")
        elif name == "send":
            self.conn.send(op["header"], op.get("payload", "").encode("utf-8"))
            emit("sent", t=op["header"].get("t"))
        elif name == "sleep":
            until = min(deadline, time.monotonic() + float(op.get("seconds", 0)))
            while self.pump(until):
                pass
        elif name == "close":
            self.conn.close()
        else:
            raise PeerError(f"unknown step {op!r}")


def session_steps(args):
    if args.script:
        source = sys.stdin if args.script == "-" else open(args.script, encoding="utf-8")
        with source:
            return [json.loads(line) for line in source if line.strip()]
    steps = [{"op": "ping"}] if args.ping else []
    steps += [{"op": "send_text", "text": t} for t in args.send_text]
    steps += [{"op": "expect_text", "text": t} for t in args.expect_text]
    if args.receive_files:
        steps += [{"op": "receive_file"}] * args.files
    return steps


def run_session(args):
    ident = load_identity(args.identity)
    if ident is None:
        raise PeerError(f"no identity file {args.identity}; pair first")
    psk = unb64(ident.get("psk"), "psk")
    if len(psk) != 32:
        raise PeerError("psk is not 32 bytes")
    pc = ident.get("pc") or {}
    host = args.host or pc.get("host") or "127.0.0.1"
    port = args.port or pc.get("port") or DEFAULT_PORT
    steps = session_steps(args)
    deadline = time.monotonic() + args.timeout
    conn = Connection(host, port, args.timeout)
    session = Session(conn, ident, args.receive_files)
    try:
        session.handshake(psk, args.timeout)
        for op in steps:
            session.step(op, deadline)
            if op.get("op") == "close":
                break
    finally:
        conn.close()
        for tid in list(session.incoming):
            session.fail_transfer(tid, "connection ended")
    if session.failures:
        raise PeerError("; ".join(session.failures))
    return True


# --- self-test against known answers -------------------------------------------


def run_selftest(args):
    with open(args.vectors, encoding="utf-8") as f:
        v = json.load(f)
    h = bytes.fromhex
    problems = []

    def check(what, got, want):
        if got != want:
            problems.append(f"{what}: got {got!r}, want {want!r}")

    for c in v["pairing_code"]["cases"]:
        check("pairing_code " + c["note"], pairing_code(h(c["value_hex"])), c["code"])
    for c in v["session_keys"]["cases"]:
        c2s, s2c = session_keys(h(c["psk_hex"]), h(c["client_nonce_hex"]), h(c["server_nonce_hex"]))
        check("session_keys " + c["note"], (c2s + s2c).hex(), c["keys_hex"])
    for c in v["derive_psk"]["cases"]:
        extra = h(c["extra_hex"]) if c["extra_hex"] else None
        check("derive_psk " + c["note"], pair_psk(h(c["shared_hex"]), extra, h(c["salt_hex"])).hex(), c["psk_hex"])
    p = v["pairing"]
    priv = ec.derive_private_key(int(p["requester_private_hex"], 16), ec.SECP256R1())
    pc_point = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), h(p["pc_public_hex"]))
    shared = priv.exchange(ec.ECDH(), pc_point)
    check("pairing shared", shared.hex(), p["shared_hex"])
    t = transcript_of(h(p["requester_public_hex"]), h(p["pc_public_hex"]), h(p["requester_nonce_hex"]),
                      h(p["server_nonce_hex"]))
    token = unb64url(p["token_base64url"])
    check("pairing transcript", t.hex(), p["transcript_hex"])
    check("pairing code", pairing_code(t), p["code"])
    check("client proof", b64(hmac256(token, b"client" + t)), p["client_proof_base64"])
    check("server proof", b64(hmac256(token, b"server" + t)), p["server_proof_base64"])
    check("psk qr", b64(pair_psk(shared, token, t)), p["psk_qr_base64"])
    check("psk code", b64(pair_psk(shared, None, t)), p["psk_code_base64"])
    aead = AESGCM(h(v["frame"]["key_hex"]))
    for fr in v["frame"]["frames"]:
        plaintext = encode_message(fr["header"], h(fr["payload_hex"]))
        check(f"frame {fr['counter']} plaintext", plaintext.hex(), fr["plaintext_hex"])
        record = aead.encrypt(gcm_nonce(fr["counter"]), plaintext, None)
        check(f"frame {fr['counter']} record", (struct.pack(">I", len(record)) + record).hex(), fr["frame_hex"])
    for problem in problems:
        emit("mismatch", detail=problem)
    emit("selftest", ok=not problems)
    return not problems


def main(argv):
    parser = argparse.ArgumentParser(prog="peer.py", description="Independent test peer of the LAN protocol.")
    sub = parser.add_subparsers(dest="command", required=True)
    pair = sub.add_parser("pair", help="QR pairing as requester")
    pair.add_argument("--uri", required=True)
    pair.add_argument("--identity", required=True)
    pair.add_argument("--name", default="Python Peer")
    pair.add_argument("--platform", default="android")
    pair.add_argument("--host")
    pair.add_argument("--port", type=int)
    pair.add_argument("--timeout", type=float, default=10)
    sess = sub.add_parser("session", help="client handshake, then steps")
    sess.add_argument("--identity", required=True)
    sess.add_argument("--host")
    sess.add_argument("--port", type=int)
    sess.add_argument("--timeout", type=float, default=10)
    sess.add_argument("--ping", action="store_true")
    sess.add_argument("--send-text", action="append", default=[])
    sess.add_argument("--expect-text", action="append", default=[])
    sess.add_argument("--receive-files", metavar="DIR")
    sess.add_argument("--files", type=int, default=1)
    sess.add_argument("--script", metavar="FILE")
    st = sub.add_parser("selftest", help="check the constructions against known answers")
    st.add_argument("--vectors", required=True)
    args = parser.parse_args(argv)
    run = {"pair": run_pair, "session": run_session, "selftest": run_selftest}[args.command]
    try:
        ok = run(args)
    except (PeerError, OSError, ValueError, KeyError, TypeError) as e:
        emit("error", error=str(e) or type(e).__name__)
        return 1
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
