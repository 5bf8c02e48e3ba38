#!/usr/bin/python3
"""A small HTTPS server on 127.0.0.1 for the update tests.

usage: https_server.py DIR

Makes a throwaway CA and a server certificate for 127.0.0.1 (DIR/ca.pem is the
CA for curl's CURL_CA_BUNDLE), listens on a free port and prints "port N" on
standard error. Every request reads DIR/routes.json afresh:
  {"<path with query>": {"status": 200, "body": "text", "body_file": "path",
                         "length": true, "headers": {"Name": "value"}}}
A route without "length" (or with true) announces Content-Length; false sends
the body without one and closes the connection. "repeat": N makes the body N
bytes of "x"; "rate": B sends the body at B bytes a second; "endless": true
(without a length) repeats the body, or "x" without one, until the client goes;
"hold": PATH answers only once a file is at PATH (a server that does not answer
until the test lets it). Every request line is appended to DIR/requests.log.
"""
import datetime
import time
import ipaddress
import json
import os
import ssl
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID


def make_certs(folder):
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "zelto test CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=2))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                       content_commitment=False, key_encipherment=False, data_encipherment=False,
                                       key_agreement=False, encipher_only=False, decipher_only=False), critical=True)
          .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), critical=False)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]))
            .issuer_name(ca_name).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                           critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False)
            .sign(ca_key, hashes.SHA256()))
    with open(os.path.join(folder, "ca.pem"), "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    with open(os.path.join(folder, "server.pem"), "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))


def main():
    folder = sys.argv[1]
    make_certs(folder)

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def answer(self, with_body):
            with open(os.path.join(folder, "requests.log"), "a") as log:
                log.write(self.command + " " + self.path + "\n")
            try:
                with open(os.path.join(folder, "routes.json")) as f:
                    routes = json.load(f)
            except FileNotFoundError:
                routes = {}
            route = routes.get(self.path)
            if route is None:
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if "hold" in route:
                while not os.path.exists(route["hold"]):
                    time.sleep(0.02)
            if "body_file" in route:
                with open(route["body_file"], "rb") as f:
                    body = f.read()
            elif "repeat" in route:
                body = b"x" * route["repeat"]
            else:
                body = route.get("body", "").encode()
            self.send_response(route.get("status", 200))
            for name, value in route.get("headers", {}).items():
                self.send_header(name, value)
            if route.get("length", True):
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if not with_body:
                return
            try:
                self.send_body(body, route.get("rate"), route.get("endless", False))
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
                pass  # the client went away

        def send_body(self, body, rate, endless):
            if endless and not body:
                body = b"x" * 65536
            while True:
                if rate is None:
                    self.wfile.write(body)
                else:
                    piece = max(1, rate // 10)
                    for at in range(0, len(body), piece):
                        self.wfile.write(body[at:at + piece])
                        self.wfile.flush()
                        time.sleep(len(body[at:at + piece]) / rate)
                if not endless:
                    return

        def do_GET(self):
            self.answer(True)

        def do_HEAD(self):
            self.answer(False)

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, "server.pem"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    sys.stderr.write("port %d\n" % server.server_address[1])
    sys.stderr.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
