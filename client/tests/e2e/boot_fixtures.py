"""The rig of the discovery tests: base B (a service stand-in), three built-in bases
that are down, the outside-services stand-in (DNS-over-HTTPS resolvers, a file host,
package registries and CDNs), a code signer, and velto-dev's environment with all of
them and a private credential store. Import `rig` and the names a test uses."""

import json
import os
import socket
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.environ["VELTO_SIM_DIR"], "service"))
sys.path.insert(0, os.path.join(os.environ["VELTO_SIM_DIR"], "discovery"))
import discovery  # noqa: E402
from harness import ServiceSim  # noqa: E402
from velto_keyring import KeyringSession  # noqa: E402

DEV = os.environ["VELTO_DEV"]
SIGNATURE = "BOOT_SIGNATURE|配置码无效：可能复制不完整，或者不是官方发的"
NOT_FOUND = "BOOT_NOT_FOUND|没有找到配置码（应该以 velto1. 开头）"
DNS_NAME = "_boot.example.test"
PACKAGE = "@velto/boot"

# Listeners of the outside stand-in, by role.
DOH1, DOH2, FILES, MIRROR, REGISTRY, CDN1, CDN2 = range(7)


def dead_port():
    """A loopback port with nothing listening on it."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Rig:
    """Base B (a service stand-in), three built-in bases that are down, the outside
    services, a signer and the environment of velto-dev with all of them."""

    def __init__(self, tmp_path, keyring):
        self.tmp = tmp_path
        ca_dir = tmp_path / "ca"
        self.signer = discovery.CodeSigner(tmp_path)
        self.b = ServiceSim(tmp_path, name="base-b", ca_dir=ca_dir)
        self.out = discovery.OutsideSim(tmp_path, ca_dir, listeners=7)
        self.a, self.x, self.y = (f"https://127.0.0.1:{dead_port()}" for _ in range(3))
        self.data = tmp_path / "data"
        url = self.out.url
        self.env = keyring.env({
            "VELTO_DATA_DIR": str(self.data),
            "VELTO_TEST_CA_FILE": str(ca_dir / "ca.pem"),
            "VELTO_TEST_TIME_SCALE": "0.05",
            **self.signer.env(),
            "VELTO_TEST_API_BASES": f"{self.a} {self.x} {self.y}",
            "VELTO_TEST_BOOT_SOURCES": f"dns:{DNS_NAME} {url(FILES)}/boot/boot.txt npm:{PACKAGE}",
            "VELTO_TEST_DOH_RESOLVERS": f"{url(DOH1)}/dns-query {url(DOH2)}/dns-query",
            "VELTO_TEST_NPM_REGISTRIES": f"{url(MIRROR)} {url(REGISTRY)}",
            "VELTO_TEST_NPM_CDNS": f"{url(CDN1)} {url(CDN2)}",
        })

    def close(self):
        self.out.stop()
        self.b.stop()

    def code(self, seq, api=None, **extra):
        return self.signer.code({"v": 1, "seq": seq, "api": api or [self.b.url], **extra})

    def dev(self, *args, stdin=None):
        r = subprocess.run([DEV, *args], env=self.env, input=stdin, capture_output=True, text=True, timeout=120)
        return json.loads(r.stdout.strip().splitlines()[-1])

    def call(self, command, args=None):
        return self.dev("call", command, json.dumps(args or {}))

    def boot_json(self):
        with open(self.data / "boot.json", encoding="utf-8") as f:
            return f.read()

    def log(self):
        with open(self.data / "logs" / "velto.log", encoding="utf-8") as f:
            return f.read()

    def write_state(self, server_url):
        self.data.mkdir(exist_ok=True)
        (self.data / "state.json").write_text(json.dumps({"server_url": server_url, "email": "a@b.c"}))

    def server_url(self):
        return json.loads((self.data / "state.json").read_text())["server_url"]


@pytest.fixture
def rig(tmp_path):
    with KeyringSession(tmp_path) as keyring:
        r = Rig(tmp_path, keyring)
        try:
            yield r
        finally:
            r.close()


def wrapped(code, width=60):
    return "\n".join(code[i:i + width] for i in range(0, len(code), width))


