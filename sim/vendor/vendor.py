#!/usr/bin/python3 -S
"""The coding assistant's release server stand-in: static files over HTTPS, for tests.
Prints one JSON line {"port", "ca"} when it is ready; runs until stopped.

    vendor.py --dir FOLDER [--port 0] [--name HOST ...]

FOLDER/www is served as is (the release layout: <channel>, <version>/manifest.json
and .sig, <version>/<platform>/claude); FOLDER receives the throw-away CA (the
service stand-in's kind), whose server certificate also names every --name. Every
request path is appended to FOLDER/requests.log. FOLDER/faults.json, read on every
request, bends the answers to requests whose path contains its "match" (all when
absent):

  rate         body bytes per second
  stall_after  send this many body bytes, then nothing until the client goes away
  redirect     answer with this status and a Location elsewhere
  extra        add this many bytes to the body (negative: leave them out)
"""

import argparse
import json
import os
import signal
import sys
import time
from http.server import BaseHTTPRequestHandler

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "service"))
import simcore  # noqa: E402

STALL_LIMIT = 300  # seconds a stalled answer waits before it gives up by itself
PIECE = 4096


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    folder = None

    def log_message(self, *args):
        pass

    def faults(self):
        try:
            with open(os.path.join(self.folder, "faults.json"), encoding="utf-8") as f:
                rules = json.load(f)
        except (OSError, ValueError):
            return {}
        return rules if rules.get("match", "") in self.path else {}

    def do_GET(self):
        with open(os.path.join(self.folder, "requests.log"), "a", encoding="utf-8") as f:
            f.write(self.path + "\n")
        faults = self.faults()
        if faults.get("redirect"):
            self.send_response(int(faults["redirect"]))
            self.send_header("Location", "https://elsewhere.test/")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        www = os.path.realpath(os.path.join(self.folder, "www"))
        file = os.path.realpath(os.path.join(www, self.path.split("?")[0].lstrip("/")))
        if not file.startswith(www + os.sep) or not os.path.isfile(file):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(file, "rb") as f:
            body = f.read()
        extra = int(faults.get("extra", 0))
        body = body + b"\0" * extra if extra >= 0 else body[:extra]
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.send_body(body, faults)

    def send_body(self, body, faults):
        rate = faults.get("rate")
        stall_after = faults.get("stall_after")
        start = time.monotonic()
        sent = 0
        while sent < len(body):
            if stall_after is not None and sent >= stall_after:
                self.wfile.flush()
                self.wait_for_close()
                return
            end = len(body) if stall_after is None else min(len(body), stall_after)
            piece = body[sent:min(end, sent + (PIECE if rate else 1 << 20))]
            try:
                self.wfile.write(piece)
                self.wfile.flush()
            except OSError:
                return
            sent += len(piece)
            if rate:
                ahead = sent / rate - (time.monotonic() - start)
                if ahead > 0:
                    time.sleep(ahead)

    def wait_for_close(self):
        self.connection.settimeout(STALL_LIMIT)
        try:
            self.connection.recv(1)
        except OSError:
            pass
        self.close_connection = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--name", action="append", default=[])
    args = ap.parse_args()
    os.makedirs(os.path.join(args.dir, "www"), exist_ok=True)
    Handler.folder = args.dir
    ctx, ca = simcore.make_ca(args.dir, args.name)
    server = simcore.Server(("127.0.0.1", args.port), ctx, Handler)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print(json.dumps({"port": server.server_address[1], "ca": ca}), flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
