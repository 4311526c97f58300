#!/usr/bin/python3
"""The outside services of backend discovery on loopback: DNS-over-HTTPS resolvers,
package registries, package-file CDNs and plain HTTPS files, all HTTPS with the
service stand-in's CA. One process serves several listeners (one per outside host a
test names); every listener answers every path form, and the request log tells
which listener was asked. Prints one JSON line {"ports": [...], "ca": ...} when ready.

    outside.py --dir FOLDER --ca-dir CA_FOLDER --listeners N

Served (GET):
  /dns-query?dns=Q       RFC 8484: Q decoded with dnspython and kept in the log; the
                         answer holds the TXT records set for the name, each record
                         a list of character-strings, one record per resource record.
  /{name}/latest         {"name", "version"} of a package with a version ("/" of a
                         scoped name escaped as %2F), else 404.
  /{name}/{v}/files/boot.txt, /npm/{name}@{v}/boot.txt, /{name}@{v}/boot.txt
                         the package's boot.txt, for its version and for "latest".
  any other path         the text set for it with /_sim/files, else 404.
Control (POST, any listener):
  /_sim/txt      {"name", "records": [[str, ...], ...]}
  /_sim/package  {"name", "version" (or null), "boot"}
  /_sim/files    {"path", "body"}
  /_sim/faults   {"rules": [{"port"?, "path"? (prefix), "status" | "cut": true}]}
                 "cut" sends a head promising more body than it then sends.
  /_sim/log      (GET) {"requests": [{"port", "path", "dns"}]}, "dns" the query in
                 Base64 (standard) when it was a DoH request.
"""

import argparse
import base64
import json
import os
import signal
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "service"))
import simcore  # noqa: E402

import dns.message  # noqa: E402
import dns.rdataclass  # noqa: E402
import dns.rdatatype  # noqa: E402
import dns.rdtypes.ANY.TXT  # noqa: E402
import dns.rrset  # noqa: E402

LOCK = threading.Lock()
TXT = {}        # lower-case name without trailing dot -> [[bytes strings], ...]
PACKAGES = {}   # name -> {"version", "boot"}
FILES = {}      # path -> text
FAULTS = []
LOG = []


def package_paths(name, pkg):
    """Every path that serves the package's boot.txt, and its /latest path."""
    paths = {}
    versions = ["latest"] + ([pkg["version"]] if pkg.get("version") else [])
    for v in versions:
        for p in (f"/{name}/{v}/files/boot.txt", f"/npm/{name}@{v}/boot.txt", f"/{name}@{v}/boot.txt"):
            paths[p] = pkg["boot"]
    return paths


def dns_answer(raw_query):
    query = dns.message.from_wire(raw_query)
    reply = dns.message.make_response(query)
    name = query.question[0].name.to_text(omit_final_dot=True).lower()
    with LOCK:
        records = TXT.get(name, [])
    for strings in records:
        rdata = dns.rdtypes.ANY.TXT.TXT(dns.rdataclass.IN, dns.rdatatype.TXT, [s.encode() for s in strings])
        rrset = dns.rrset.RRset(query.question[0].name, dns.rdataclass.IN, dns.rdatatype.TXT)
        rrset.add(rdata, 60)
        reply.answer.append(rrset)
    return reply.to_wire()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", content_type="text/plain; charset=utf-8", declared=None):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body) if declared is None else declared))
        self.end_headers()
        self.wfile.write(body)
        if declared is not None:
            self.wfile.flush()
            self.close_connection = True

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length") or 0)) or b"{}")
        path = self.path
        with LOCK:
            if path == "/_sim/txt":
                TXT[body["name"].rstrip(".").lower()] = body["records"]
            elif path == "/_sim/package":
                PACKAGES[body["name"]] = {"version": body.get("version"), "boot": body["boot"]}
            elif path == "/_sim/files":
                FILES[body["path"]] = body["body"]
            elif path == "/_sim/faults":
                FAULTS[:] = body["rules"]
            else:
                return self.reply(404)
        self.reply(200, b"{}", "application/json")

    def do_GET(self):
        if self.path == "/_sim/log":
            with LOCK:
                return self.reply(200, json.dumps({"requests": LOG}), "application/json")
        port = self.server.server_address[1]
        path, _, query = self.path.partition("?")
        raw_dns = None
        if path == "/dns-query":
            q = urllib.parse.parse_qs(query).get("dns", [""])[0]
            raw_dns = base64.urlsafe_b64decode(q + "=" * (-len(q) % 4))
        with LOCK:
            LOG.append({"port": port, "path": self.path,
                        "dns": base64.b64encode(raw_dns).decode() if raw_dns is not None else None})
            fault = next((r for r in FAULTS if r.get("port", port) == port and path.startswith(r.get("path", ""))),
                         None)
            served = dict(FILES)
            for name, pkg in PACKAGES.items():
                served.update(package_paths(name, pkg))
                if pkg.get("version"):
                    escaped = name.replace("/", "%2F", 1)
                    served[f"/{escaped}/latest"] = json.dumps({"name": name, "version": pkg["version"]})
        if raw_dns is not None:
            body, content_type = dns_answer(raw_dns), "application/dns-message"
        elif path in served:
            body, content_type = served[path], "text/plain; charset=utf-8"
        else:
            body, content_type = None, None
        if fault and "status" in fault:
            return self.reply(fault["status"], "stand-in fault")
        if body is None:
            return self.reply(404, "not found")
        if fault and fault.get("cut"):
            data = body if isinstance(body, bytes) else body.encode()
            return self.reply(200, data[: len(data) // 2], content_type, declared=len(data) + 100)
        self.reply(200, body, content_type)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--ca-dir", required=True)
    ap.add_argument("--listeners", type=int, default=1)
    args = ap.parse_args()
    ctx, ca = simcore.make_ca(args.dir, ca_folder=args.ca_dir)
    servers = [simcore.Server(("127.0.0.1", 0), ctx, Handler) for _ in range(args.listeners)]
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print(json.dumps({"ports": [s.server_address[1] for s in servers], "ca": ca}), flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
