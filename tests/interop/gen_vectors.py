#!/usr/bin/python3
"""Writes tests/fixtures/crypto_vectors.json (known answers for core/crypto and
the frame layer) and tests/fixtures/cloud_vectors.json (request signatures and
a sealed snippet envelope of the cloud relay), computed with
python3-cryptography and the standard library only, so that they do not share
a mistake with the C++ code they check.

Run from anywhere with Debian's /usr/bin/python3 (python3-cryptography 38):
    tests/interop/gen_vectors.py
The output is committed; the C++ tests read it and never run this script.
"""

import base64
import hashlib
import json
import struct
from pathlib import Path

from cryptography.hazmat.primitives import hashes, hmac, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

PSK_LABEL = b"kelvornad/v1/psk"
CODE_LABEL = b"kelvornad/v1/code"
SESSION_LABEL = b"kelvornad/v1/session"
P256_ORDER = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551


def fixed(label: str, n: int = 32) -> bytes:
    """Deterministic test bytes: SHA-256 of a label, repeated as needed."""
    out = b""
    i = 0
    while len(out) < n:
        out += hashlib.sha256(f"{label}/{i}".encode()).digest()
        i += 1
    return out[:n]


def b64(b: bytes) -> str:
    return base64.b64encode(b).decode()


def b64url(b: bytes) -> str:
    return base64.urlsafe_b64encode(b).decode().rstrip("=")


def hkdf(ikm: bytes, salt: bytes, info: bytes, length: int) -> bytes:
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=salt, info=info).derive(ikm)


def hmac_sha256(key: bytes, *parts: bytes) -> bytes:
    h = hmac.HMAC(key, hashes.SHA256())
    for p in parts:
        h.update(p)
    return h.finalize()


def pairing_code(value: bytes) -> str:
    d = hashlib.sha256(CODE_LABEL + value).digest()
    return "%06d" % (struct.unpack(">I", d[:4])[0] % 1_000_000)


def derive_psk(shared: bytes, extra, salt: bytes) -> bytes:
    return hkdf(shared + (extra or b""), salt, PSK_LABEL, 32)


def p256_private(hex_scalar: str):
    scalar = int(hex_scalar, 16)
    assert 0 < scalar < P256_ORDER
    return ec.derive_private_key(scalar, ec.SECP256R1())


def p256_public(key, fmt) -> bytes:
    return key.public_key().public_bytes(serialization.Encoding.X962, fmt)


def pairing_code_vectors():
    cases = []
    for note, value in [
        ("32 zero bytes", bytes(32)),
        ("32 bytes 0xff", b"\xff" * 32),
        ("bytes 0 to 31", bytes(range(32))),
    ]:
        cases.append({"note": note, "value_hex": value.hex(), "code": pairing_code(value)})
    # Codes below 100,000 and 10,000: they must keep their leading zeros.
    for limit in (100_000, 10_000):
        i = 0
        while True:
            value = fixed(f"pairing code search {i}")
            if int(pairing_code(value)) < limit:
                break
            i += 1
        cases.append({"note": f"remainder below {limit:,}", "value_hex": value.hex(),
                      "code": pairing_code(value)})
    # A first digest word of 2^31 or more (the top bit set).
    i = 0
    while hashlib.sha256(CODE_LABEL + fixed(f"pairing code high {i}")).digest()[0] < 0x80:
        i += 1
    value = fixed(f"pairing code high {i}")
    cases.append({"note": "first digest word >= 2^31", "value_hex": value.hex(),
                  "code": pairing_code(value)})
    return cases


def derive_psk_vectors():
    shared, extra, salt = fixed("psk shared"), fixed("psk extra"), fixed("psk salt")
    return [
        {"note": "without extra value", "shared_hex": shared.hex(), "extra_hex": None,
         "salt_hex": salt.hex(), "psk_hex": derive_psk(shared, None, salt).hex()},
        {"note": "with extra value", "shared_hex": shared.hex(), "extra_hex": extra.hex(),
         "salt_hex": salt.hex(), "psk_hex": derive_psk(shared, extra, salt).hex()},
    ]


def session_key_vectors():
    psk, c, s = fixed("session psk"), fixed("session client nonce"), fixed("session server nonce")
    cases = []
    for note, first, second in [("client nonce first", c, s), ("nonces swapped", s, c)]:
        keys = hkdf(psk, first + second, SESSION_LABEL, 64)
        cases.append({"note": note, "psk_hex": psk.hex(), "client_nonce_hex": first.hex(),
                      "server_nonce_hex": second.hex(), "keys_hex": keys.hex(),
                      "client_to_server_hex": keys[:32].hex(),
                      "server_to_client_hex": keys[32:].hex()})
    return cases


def pairing_vector():
    # Two fixed scalars below the group order.
    requester_priv_hex = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721"
    pc_priv_hex = fixed("pairing pc private key").hex()
    requester, pc = p256_private(requester_priv_hex), p256_private(pc_priv_hex)
    uncompressed = serialization.PublicFormat.UncompressedPoint
    compressed = serialization.PublicFormat.CompressedPoint
    requester_pub = p256_public(requester, uncompressed)
    requester_pub_compressed = p256_public(requester, compressed)
    pc_pub = p256_public(pc, uncompressed)
    shared = pc.exchange(ec.ECDH(), requester.public_key())
    assert shared == requester.exchange(ec.ECDH(), pc.public_key())
    requester_nonce, server_nonce = fixed("pairing requester nonce"), fixed("pairing server nonce")
    token = fixed("pairing qr token")
    transcript = hashlib.sha256(requester_pub + pc_pub + requester_nonce + server_nonce).digest()
    client_proof = hmac_sha256(token, b"client", transcript)
    server_proof = hmac_sha256(token, b"server", transcript)
    psk_qr = derive_psk(shared, token, transcript)
    psk_code = derive_psk(shared, None, transcript)
    return {
        "about": "One pairing exchange. transcript = SHA-256(requester_pub || pc_pub || "
                 "requester_nonce || server_nonce); code = pairing_code(transcript); "
                 "client_proof = HMAC(token, 'client' || transcript); server_proof = "
                 "HMAC(token, 'server' || transcript); psk_qr = derive_psk(shared, token, "
                 "transcript); psk_code = derive_psk(shared, none, transcript). *_base64 "
                 "fields are the standard-base64 texts that travel on the wire or are stored.",
        "requester_private_hex": requester_priv_hex,
        "requester_public_hex": requester_pub.hex(),
        "requester_public_compressed_hex": requester_pub_compressed.hex(),
        "requester_public_compact_hex": "05" + requester_pub_compressed[1:].hex(),
        "requester_public_base64": b64(requester_pub),
        "pc_private_hex": pc_priv_hex,
        "pc_public_hex": pc_pub.hex(),
        "pc_public_base64": b64(pc_pub),
        "requester_nonce_hex": requester_nonce.hex(),
        "requester_nonce_base64": b64(requester_nonce),
        "server_nonce_hex": server_nonce.hex(),
        "server_nonce_base64": b64(server_nonce),
        "shared_hex": shared.hex(),
        "transcript_hex": transcript.hex(),
        "code": pairing_code(transcript),
        "token_hex": token.hex(),
        "token_base64url": b64url(token),
        "client_proof_hex": client_proof.hex(),
        "client_proof_base64": b64(client_proof),
        "server_proof_hex": server_proof.hex(),
        "server_proof_base64": b64(server_proof),
        "psk_qr_hex": psk_qr.hex(),
        "psk_qr_base64": b64(psk_qr),
        "psk_code_hex": psk_code.hex(),
        "psk_code_base64": b64(psk_code),
    }


def wake_vectors():
    psk = fixed("wake psk")
    cases = []
    for port, ts in [(37000, 1700000000), (0, 1700000300)]:
        text = b"wake" + str(port).encode() + str(ts).encode()
        mac = hmac_sha256(psk, text)
        cases.append({"psk_hex": psk.hex(), "psk_base64": b64(psk), "port": port, "ts": ts,
                      "mac_input": text.decode(), "mac_hex": mac.hex(), "mac_base64": b64(mac)})
    return cases


def hmac_vectors():
    key, msg = fixed("hmac key", 40), fixed("hmac message", 70)
    return [
        {"note": "empty key, empty message", "key_hex": "", "parts_hex": [],
         "mac_hex": hmac_sha256(b"").hex()},
        {"note": "empty key", "key_hex": "", "parts_hex": ["616263"],
         "mac_hex": hmac_sha256(b"", b"abc").hex()},
        {"note": "message in three parts, one empty", "key_hex": key.hex(),
         "parts_hex": [msg[:10].hex(), "", msg[10:].hex()], "mac_hex": hmac_sha256(key, msg).hex()},
        {"note": "key of exactly 64 bytes (not hashed)", "key_hex": fixed("hmac 64", 64).hex(),
         "parts_hex": [msg.hex()], "mac_hex": hmac_sha256(fixed("hmac 64", 64), msg).hex()},
        {"note": "key of 65 bytes (hashed first)", "key_hex": fixed("hmac 65", 65).hex(),
         "parts_hex": [msg.hex()], "mac_hex": hmac_sha256(fixed("hmac 65", 65), msg).hex()},
    ]


def hkdf_vectors():
    ikm = fixed("hkdf ikm")
    cases = []
    for note, i, salt, info, length in [
        ("empty salt and info", ikm, b"", b"", 32),
        ("empty input key material", b"", fixed("hkdf salt"), b"info", 32),
        ("output of 100 bytes (partial last block)", ikm, fixed("hkdf salt"), b"long", 100),
    ]:
        cases.append({"note": note, "ikm_hex": i.hex(), "salt_hex": salt.hex(),
                      "info_hex": info.hex(), "length": length,
                      "okm_hex": hkdf(i, salt, info, length).hex()})
    return cases


def sealed_blob_vectors():
    key = fixed("sealed blob key")
    cases = []
    for note, aad, pt in [
        ("with associated data", b"zelto/cloud", "剪贴板 clip".encode()),
        ("empty associated data", b"", fixed("sealed blob plaintext", 100)),
        ("empty plaintext", b"ad", b""),
    ]:
        nonce = fixed("sealed nonce " + note, 12)
        blob = nonce + AESGCM(key).encrypt(nonce, pt, aad)
        cases.append({"note": note, "key_hex": key.hex(), "nonce_hex": nonce.hex(),
                      "aad_hex": aad.hex(), "plaintext_hex": pt.hex(), "blob_hex": blob.hex()})
    return cases


def frame_vectors():
    key = fixed("frame direction key")
    frames = []
    for counter, header, payload in [
        (0, {"t": "auth", "platform": "windows", "name": "PC"}, b""),
        (1, {"t": "clip.text", "id": "0123456789abcdef", "meta": {"z": 1, "a": "\u526a"}},
         "你好, zelto".encode()),
    ]:
        header_json = json.dumps(header, separators=(",", ":"), sort_keys=True,
                                 ensure_ascii=False).encode()
        plaintext = struct.pack(">I", len(header_json)) + header_json + payload
        nonce = bytes(4) + struct.pack(">Q", counter)
        record = AESGCM(key).encrypt(nonce, plaintext, None)
        frames.append({
            "counter": counter,
            "nonce_hex": nonce.hex(),
            "header": header,
            "header_json": header_json.decode(),
            "payload_hex": payload.hex(),
            "plaintext_hex": plaintext.hex(),
            "record_hex": record.hex(),
            "frame_hex": (struct.pack(">I", len(record)) + record).hex(),
        })
    return {
        "about": "Sealed frames of one direction, counters 0 and 1. plaintext = 4-byte "
                 "big-endian header length || header_json (compact, keys sorted) || payload; "
                 "nonce = 4 zero bytes || counter as 8-byte big-endian; record = "
                 "AES-256-GCM(key, nonce, plaintext, empty associated data) = ciphertext || "
                 "16-byte tag; frame = 4-byte big-endian record length || record.",
        "key_hex": key.hex(),
        "frames": frames,
    }


def device_key_vectors():
    cases = []
    for label in ("device seed 1", "device seed 2"):
        seed = fixed(label)
        pub = ed25519.Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(
            serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        cases.append({"seed_hex": seed.hex(), "public_key_base64url": b64url(pub)})
    return cases


SNIPPET_AAD_LABEL = b"kelvornad/snip/"
SNIPPET_FIELDS = ("id", "title", "text", "pinned", "created_at", "updated_at", "version", "deleted",
                  "deleted_at")


def relay_signing_vectors():
    """Requests and auth frames of the relay, signed with Ed25519 (deterministic)."""
    cases = []
    for note, label, method, path, ts, body in [
        ("GET with a query, no body", "relay seed 1", "GET", "/v1/history?before=1700000000000&limit=40",
         1700000123456, b""),
        ("POST with a JSON body", "relay seed 1", "POST", "/v1/mail/test", 1700000999000,
         json.dumps({"pass": "p", "user": "我@example.com"}, separators=(",", ":"), sort_keys=True,
                    ensure_ascii=False).encode()),
        ("POST without body", "relay seed 2", "POST", "/v1/history/clear", 1, b""),
        ("auth frame of the push channel", "relay seed 2", "GET", "/ws", 1712345678901, b""),
        ("negative time stamp", "relay seed 1", "GET", "/v1/devices", -5, b""),
    ]:
        seed = fixed(label)
        key = ed25519.Ed25519PrivateKey.from_private_bytes(seed)
        nonce = b64url(fixed("relay nonce " + note, 16))
        text = "\n".join([method, path, str(ts), nonce, hashlib.sha256(body).hexdigest()])
        sig = key.sign(text.encode())
        cases.append({"note": note, "seed_hex": seed.hex(), "method": method, "path": path, "ts": ts,
                      "nonce": nonce, "body": body.decode(), "signing_string": text,
                      "sig_base64": b64(sig)})
    return cases


def snippet_envelope_vector():
    psk = fixed("snippet envelope psk")
    recipient, sender = "0123456789abcdef", "fedcba9876543210"
    snippets = [
        {"id": "s1", "title": "地址", "text": "第一行\n\t\"引号\" \\ \u001f", "pinned": True,
         "created_at": 1700000000000, "updated_at": 1700000005000, "version": 3, "deleted": False,
         "deleted_at": None},
        {"id": "s2", "title": "", "text": "", "pinned": False, "created_at": 1, "updated_at": 2,
         "version": 18446744073709551615, "deleted": True, "deleted_at": 1700000009000},
    ]
    plaintext = json.dumps([{k: s[k] for k in SNIPPET_FIELDS} for s in snippets], separators=(",", ":"),
                           ensure_ascii=False).encode()
    aad = SNIPPET_AAD_LABEL + recipient.encode() + b"/" + sender.encode()
    nonce = fixed("snippet envelope nonce", 12)
    blob = nonce + AESGCM(psk).encrypt(nonce, plaintext, aad)
    return {
        "about": "An envelope sealed for recipient by sender: aad = 'kelvornad/snip/' || recipient || '/' "
                 "|| sender; blob = nonce || AES-256-GCM(psk, nonce, plaintext, aad); plaintext = compact "
                 "JSON array of snippet records, nine keys in declaration order, deleted_at null when none.",
        "psk_base64": b64(psk), "recipient": recipient, "sender": sender, "snippets": snippets,
        "plaintext": plaintext.decode(), "aad": aad.decode(), "nonce_base64": b64(nonce),
        "ciphertext_base64": b64(blob),
    }


def write_cloud_vectors():
    vectors = {
        "about": "Known answers for the cloud relay, computed independently by tests/interop/gen_vectors.py "
                 "with python3-cryptography.",
        "relay_signing": {
            "about": "signing_string = method, path (with query), decimal ts, nonce and hex SHA-256 of the "
                     "body, joined by line feeds; sig = Ed25519(seed, signing_string) as padded standard "
                     "base64. The auth frame signs GET and /ws with an empty body.",
            "cases": relay_signing_vectors()},
        "snippet_envelope": snippet_envelope_vector(),
    }
    out = Path(__file__).resolve().parents[1] / "fixtures" / "cloud_vectors.json"
    out.write_text(json.dumps(vectors, indent=2, ensure_ascii=False) + "\n", encoding="utf-8")
    print(f"wrote {out}")


def main():
    vectors = {
        "about": "Known answers for the program's cryptography, computed independently by "
                 "tests/interop/gen_vectors.py with python3-cryptography. Byte strings are "
                 "lower-case hex (*_hex), texts are given as they appear on the wire.",
        "pairing_code": {"about": "pairing_code(value): SHA-256('kelvornad/v1/code' || value), "
                         "first 4 bytes big-endian, modulo 1,000,000, six digits.",
                         "cases": pairing_code_vectors()},
        "derive_psk": {"about": "HKDF-SHA256(ikm = shared || extra, salt, info "
                       "'kelvornad/v1/psk', 32).", "cases": derive_psk_vectors()},
        "session_keys": {"about": "HKDF-SHA256(ikm = psk, salt = client_nonce || server_nonce, "
                         "info 'kelvornad/v1/session', 64); bytes 0-31 client to server, "
                         "32-63 server to client.", "cases": session_key_vectors()},
        "pairing": pairing_vector(),
        "wake_mac": {"about": "HMAC-SHA256(psk, 'wake' || decimal port || decimal ts).",
                     "cases": wake_vectors()},
        "hmac_sha256": {"about": "HMAC-SHA256(key, concatenation of parts).",
                        "cases": hmac_vectors()},
        "hkdf_sha256": {"about": "HKDF-SHA256 (RFC 5869) edge cases.", "cases": hkdf_vectors()},
        "sealed_blob": {"about": "seal format: blob = nonce(12) || AES-256-GCM ciphertext || "
                        "tag(16) under key with aad; a real seal draws the nonce at random.",
                        "cases": sealed_blob_vectors()},
        "frame": frame_vectors(),
        "device_key": {"about": "Ed25519 public key of a 32-byte seed (RFC 8032), URL-safe "
                       "base64 without padding.", "cases": device_key_vectors()},
    }
    out = Path(__file__).resolve().parents[1] / "fixtures" / "crypto_vectors.json"
    out.write_text(json.dumps(vectors, indent=2, ensure_ascii=False) + "\n", encoding="utf-8")
    print(f"wrote {out}")
    write_cloud_vectors()


if __name__ == "__main__":
    main()
