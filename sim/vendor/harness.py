"""Starting and steering the release server stand-in from a test (python stdlib only).

    with VendorSim(tmp_path) as vendor:
        vendor.publish("2.1.0", b"...binary...")
        ... run the client with vendor.env() ...
        vendor.faults(rate=102400, match="/claude")

The release address is https://<NAME>:<port>/rel/ with NAME a name of the outside
world: env() makes the client resolve it to 127.0.0.1; a stand-in VM gets
hosts_line() for its /etc/hosts (the gateway 10.0.2.2 relays to the host's loopback)
and ca_pem(). Releases are signed with a GnuPG key made for the test; public_key()
is its ASCII-armoured form, as the VM image ships it.
"""

import json
import os
import select
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.append(HERE)
import release_files  # noqa: E402
from release_files import NAME, PLATFORM, make_gpg_key  # noqa: E402,F401 (re-exported)


class VendorSim:
    def __init__(self, folder):
        self.folder = os.path.join(str(folder), "vendor-sim")
        self.gpg_home = make_gpg_key("Release Signing <release@vendor.test>")
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "vendor.py"), "--dir", self.folder, "--name", NAME],
            stdout=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 30)
        line = self.proc.stdout.readline() if ready else ""
        if not line:
            self.stop()
            raise RuntimeError("release server stand-in did not start")
        info = json.loads(line)
        self.port, self.ca = info["port"], info["ca"]
        self.base = f"https://{NAME}:{self.port}/rel/"
        self.www = os.path.join(self.folder, "www", "rel")
        os.makedirs(self.www, exist_ok=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()

    def env(self):
        """What the client needs to fetch from the stand-in as from the real address."""
        return {"VELTO_TEST_CA_FILE": self.ca, "VELTO_TEST_RESOLVE": f"{NAME}:{self.port}:127.0.0.1",
                "VELTO_TEST_CLAUDE_RELEASE_BASE": self.base}

    def hosts_line(self):
        return f"10.0.2.2 {NAME}"

    def ca_pem(self):
        with open(self.ca, encoding="ascii") as f:
            return f.read()

    def public_key(self, gpg_home=None):
        return release_files.public_key(gpg_home or self.gpg_home)

    def put(self, rel, data):
        return release_files.put(self.www, rel, data)

    def publish(self, version, binary, channel="latest", zst=False, gpg_home=None):
        """A release of `binary` as the vendor lays it out, signed with the test's key
        (or the key in `gpg_home`); the channel file names it."""
        release_files.publish(self.www, gpg_home or self.gpg_home, version, binary, channel, zst)

    def faults(self, **rules):
        with open(os.path.join(self.folder, "faults.json"), "w", encoding="utf-8") as f:
            json.dump(rules, f)

    def requests(self):
        try:
            with open(os.path.join(self.folder, "requests.log"), encoding="utf-8") as f:
                return f.read().split()
        except FileNotFoundError:
            return []
