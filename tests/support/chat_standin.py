#!/usr/bin/python3
"""A stand-in for an OpenAI-compatible chat service, for the AI action tests.

Standard library only. Listens on 127.0.0.1 with a free port, prints the port
on its first line of standard output, and serves until it is killed. Every
request is appended to the --record file as one JSON line before it is
answered: {"method", "target", "headers": [[name, value], ...], "body"}.

The answer is chosen by the first segment of the request path, so one stand-in
serves every case of a test (a base URL of http://127.0.0.1:P/<mode>/v1):

  ok             200, an answer with white space around it
  long           200, an answer of 25,000 Chinese characters
  blank          200, content of white space only
  empty_choices  200, "choices": []
  null_content   200, "content": null
  html           200, an HTML page
  sse            200, server-sent events (a server that ignores "stream": false)
  err401         401, {"error":{"message":"bad key"}}
  err400         400, {"message":"top-level text"}
  err502         502, an HTML page of 300 characters
  errhostile     500, an error message with terminal escapes, a line break and 3 MiB
  stall          nothing for 30 s
  close          the connection closes without a reply
  huge           200, 64 MiB without Content-Length
  hugecl         200, 64 MiB with Content-Length
  to-PORT        307 to http://127.0.0.1:PORT/ok/<rest>
  tofile         307 to file:///etc/hostname
  loop-N         307 to loop-(N-1), and at loop-0 the ok answer

A request in absolute form (as a client sends it to a proxy) is recorded and
answered with the ok answer whatever its path says: proxy mode.

With --tls CERT KEY it speaks https instead.
"""
import argparse
import json
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

RECORD_LOCK = threading.Lock()
ARGS = None


def chat(content):
    return {"id": "standin", "object": "chat.completion",
            "choices": [{"index": 0, "message": {"role": "assistant", "content": content},
                         "finish_reason": "stop"}]}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # quiet
        pass

    def record(self, body):
        entry = {
            "method": self.command,
            "target": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
        }
        with RECORD_LOCK:
            with open(ARGS.record, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry, ensure_ascii=False) + "\n")
                f.flush()

    def send(self, status, body, content_type="application/json", extra=()):
        data = body if isinstance(body, bytes) else body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def send_json(self, status, value):
        self.send(status, json.dumps(value, ensure_ascii=False))

    def redirect(self, location):
        self.send(307, b"", "text/plain", [("Location", location)])

    def stream(self, total, with_length):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        if with_length:
            self.send_header("Content-Length", str(total))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        chunk = b"x" * (1 << 20)
        sent = 0
        try:
            while sent < total:
                self.wfile.write(chunk)
                sent += len(chunk)
        except OSError:
            self.close_connection = True

    def do_GET(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        self.record(body)

        if self.path.startswith("http://") or self.path.startswith("https://"):
            self.send_json(200, chat("经由代理的回答"))
            return

        path = urllib.parse.urlsplit(self.path).path
        segments = path.split("/")
        mode = segments[1] if len(segments) > 1 else ""
        rest = "/".join(segments[2:])

        if mode == "ok":
            self.send_json(200, chat("\n  这是回答。 \n"))
        elif mode == "long":
            self.send_json(200, chat("长" * 25000))
        elif mode == "blank":
            self.send_json(200, chat(" \n\t "))
        elif mode == "empty_choices":
            self.send_json(200, {"choices": []})
        elif mode == "null_content":
            self.send_json(200, {"choices": [{"message": {"role": "assistant", "content": None}}]})
        elif mode == "html":
            self.send(200, "<!doctype html><html><body>Sign in</body></html>", "text/html")
        elif mode == "sse":
            event = json.dumps({"choices": [{"delta": {"content": "hi"}}]})
            self.send(200, "data: " + event + "\n\ndata: [DONE]\n\n", "text/event-stream")
        elif mode == "err401":
            self.send_json(401, {"error": {"message": "bad key", "type": "invalid_request_error"}})
        elif mode == "err400":
            self.send_json(400, {"message": "top-level text"})
        elif mode == "errhostile":
            # Terminal escapes, a bidi override, a line break and 3 MiB in the message.
            message = "\x1b]0;owned\x07\x1b[31mline1\u202e\nline2" + "z" * (3 << 20)
            self.send_json(500, {"error": {"message": message}})
        elif mode == "err502":
            page = "<html><head><title>502 Bad Gateway</title></head><body>"
            page += "网" * (300 - len(page))
            self.send(502, page, "text/html")
        elif mode == "stall":
            time.sleep(30)
            self.close_connection = True
        elif mode == "close":
            self.close_connection = True
        elif mode == "huge":
            self.stream(64 << 20, False)
        elif mode == "hugecl":
            self.stream(64 << 20, True)
        elif mode.startswith("to-"):
            self.redirect("http://127.0.0.1:%s/ok/%s" % (mode[3:], rest))
        elif mode == "tofile":
            self.redirect("file:///etc/hostname")
        elif mode.startswith("loop-"):
            n = int(mode[5:])
            if n == 0:
                self.send_json(200, chat("绕了一圈"))
            else:
                self.redirect("/loop-%d/%s" % (n - 1, rest))
        else:
            self.send_json(404, {"error": {"message": "unknown mode " + mode}})


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--record", required=True, help="file the requests are appended to")
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"), help="serve https with this certificate")
    ARGS = parser.parse_args()

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if ARGS.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(ARGS.tls[0], ARGS.tls[1])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    sys.stdout.write("%d\n" % server.server_address[1])
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
