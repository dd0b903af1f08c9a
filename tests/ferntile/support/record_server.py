#!/usr/bin/python3
"""A loopback HTTP server for the panel's curl tests.

Prints "PORT <n>" once listening, then one JSON line per request received:
{"method", "target", "headers": [[name, value], ...] in order, "body": text}.
Answers by path:
  /status/<n>[/<body>]  status n with that body ("" when none)
  /hold                 waits until /release is asked (at most 10 s), then 200
  /release              200
  anything else         200 "ok"
"""
import json
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

released = threading.Event()
out_lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        record = {
            "method": self.command,
            "target": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
        }
        with out_lock:
            sys.stdout.write(json.dumps(record) + "\n")
            sys.stdout.flush()
        path = urllib.parse.urlsplit(self.path).path
        status, reply = 200, b"ok"
        if path.startswith("/status/"):
            parts = path.split("/", 3)
            status = int(parts[2])
            reply = urllib.parse.unquote(parts[3]).encode() if len(parts) > 3 else b""
        elif path == "/hold":
            released.wait(10)
        elif path == "/release":
            released.set()
        elif path == "/newline":
            reply = b"line\n"
        self.send_response(status)
        if status not in (204, 304):
            self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        if status not in (204, 304):
            self.wfile.write(reply)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = handle_any


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
sys.stdout.write("PORT %d\n" % server.server_address[1])
sys.stdout.flush()
server.serve_forever()
