"""Starting and steering the service stand-in from a test (python stdlib only).

    with ServiceSim(tmp_path) as svc:
        svc.add_account("a@b.c", " pw ")
        svc.faults({"path": "/api/me", "status": 401, "times": 1})
        ... run the client with svc.env() ...
        svc.requests("/api/me")

The stand-in is a child process on a loopback port chosen at start; stop() (or the
end of the with block) ends it and waits for it.
"""

import json
import os
import select
import ssl
import subprocess
import sys
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))


class StandIn:
    """A stand-in child process started with `args` (python3 arguments) that prints one
    JSON line when it is ready (kept as `info`); stop() ends it and waits for it.
    `stderr` is where its standard error goes (default: the caller's)."""

    def __init__(self, args, what, stderr=None):
        self.proc = subprocess.Popen([sys.executable, *args], stdout=subprocess.PIPE, stderr=stderr, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 30)
        line = self.proc.stdout.readline() if ready else ""
        if not line:
            self.stop()
            raise RuntimeError(f"{what} did not start")
        self.info = json.loads(line)
        self._ctx = ssl.create_default_context(cafile=self.info["ca"])

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()

    def control_at(self, origin, path, body=None):
        """GET (or POST of `body` as JSON) of /_sim/`path` at `origin`; the answer's JSON."""
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(origin + "/_sim/" + path, data=data, method="POST" if data else "GET")
        with urllib.request.urlopen(req, context=self._ctx, timeout=10) as resp:
            return json.loads(resp.read() or b"null")


class ServiceSim(StandIn):
    def __init__(self, folder, port=0, name="service-sim", ca_dir=None, stderr=None):
        """`ca_dir`: a CA folder shared with other stand-ins (see service.py --ca-dir)."""
        self.folder = os.path.join(str(folder), name)
        extra = ["--ca-dir", str(ca_dir)] if ca_dir else []
        super().__init__([os.path.join(HERE, "service.py"), "--dir", self.folder, "--port", str(port), *extra],
                         "service stand-in", stderr)
        self.port, self.ca = self.info["port"], self.info["ca"]
        self.url = f"https://127.0.0.1:{self.port}"

    def env(self):
        """What the client needs to trust the stand-in."""
        return {"VELTO_TEST_CA_FILE": self.ca}

    def control(self, path, body=None):
        return self.control_at(self.url, path, body)

    def add_account(self, email, password, **extra):
        self.control("accounts", {"email": email, "password": password, **extra})

    def store(self, email, **lists):
        """Fills the account's store: plans, subscriptions, records, devices, pay_url."""
        self.control("store", {"email": email, **lists})

    def move_order(self, order_id, status):
        """Moves an order to "paid", "canceled" or "refunded"; the order as answered."""
        return self.control("order", {"order_id": order_id, "status": status})

    def faults(self, *rules):
        """Replaces the fault rules; see simcore.Sim.take_fault for their keys."""
        self.control("faults", {"rules": list(rules)})

    def config(self, **values):
        return self.control("config", values)

    def release(self, kind, version, path=None, **extra):
        """Publishes a file (None: the stand-in's own for "corvane" and "image") as the
        manifest's `kind` release, signed by the stand-in's release key; the entry."""
        return self.control("release", {"kind": kind, "version": version, "path": path and str(path), **extra})

    def set_boot_text(self, text):
        """What GET /api/public/boot answers (None: 404)."""
        self.config(boot_text=text)

    def release_key(self):
        """The public release key, for VELTO_TEST_SIGNING_PUBKEY."""
        return self.control("release-key")["public_key"]

    def requests(self, path=None):
        """The logged requests, oldest first; only those whose path starts with `path`."""
        log = self.control("log")["requests"]
        return [r for r in log if path is None or r["path"].startswith(path)]

    def connections(self):
        return self.control("log")["connections"]

    def clear_log(self):
        self.control("log/clear", {})


def header(record, name):
    """A header of a logged request (case-insensitive name), or None."""
    for k, v in record["headers"]:
        if k.lower() == name.lower():
            return v
    return None
