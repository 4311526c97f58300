"""Backend discovery from a test (import as `discovery`): the outside-services stand-in and a config-code signer.

    signer = CodeSigner(tmp_path)                 # a test key pair, key text and tag line
    code = signer.code({"v": 1, "seq": 5, "api": [base]})
    with OutsideSim(tmp_path, ca_dir, listeners=4) as out:
        out.txt("_boot.example.test", [["velto1.abc", "def"]])
        ... run the client with signer.env() and out.url(i) in its settings ...
        out.requests()

The signer builds codes as the operator's signing tool does: a random nonce, the
Ed25519 signature over the tag line and the payload JSON (openssl pkeyutl -rawin),
the payload as raw DEFLATE, everything after the nonce XORed with the SHA-256
keystream, then "velto1." and URL-safe Base64 without padding.
"""

import base64
import hashlib
import json
import os
import subprocess
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "service"))
from harness import StandIn  # noqa: E402
TEST_KEY_TEXT = "test-scramble-key-0123456789abcdef"  # 34 bytes
TEST_TAG_LINE = "velto-test-v1\n"                     # 14 bytes


class CodeSigner:
    def __init__(self, folder, name="signer", key_text=TEST_KEY_TEXT, tag_line=TEST_TAG_LINE):
        self.folder = os.path.join(str(folder), name)
        os.makedirs(self.folder, exist_ok=True)
        self.key = os.path.join(self.folder, "key.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", self.key], check=True,
                       capture_output=True)
        der = subprocess.run(["openssl", "pkey", "-in", self.key, "-pubout", "-outform", "DER"], check=True,
                             capture_output=True).stdout
        self.public_key = base64.b64encode(der[-32:]).decode()
        self.key_text, self.tag_line = key_text, tag_line

    def env(self):
        """What a test build needs to trust this signer's codes."""
        return {"VELTO_TEST_SIGNING_PUBKEY": self.public_key, "VELTO_TEST_BOOT_SCRAMBLE_KEY": self.key_text,
                "VELTO_TEST_BOOT_TAG_LINE": self.tag_line}

    def sign(self, message):
        path = os.path.join(self.folder, "message")
        with open(path, "wb") as f:
            f.write(message)
        return subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", self.key, "-in", path],
                              check=True, capture_output=True).stdout

    def code(self, payload, *, nonce=None, deflated=None):
        """The code of `payload` (a dict, or the JSON text as it is); `deflated`
        replaces the compressed bytes (the signature still covers the payload)."""
        text = payload if isinstance(payload, (str, bytes)) else json.dumps(payload)
        data = text.encode() if isinstance(text, str) else text
        signature = self.sign(self.tag_line.encode() + data)
        if deflated is None:
            c = zlib.compressobj(9, zlib.DEFLATED, -15)
            deflated = c.compress(data) + c.flush()
        nonce = nonce if nonce is not None else os.urandom(16)
        return "velto1." + base64.urlsafe_b64encode(nonce + scramble(self.key_text, nonce, signature + deflated)) \
            .decode().rstrip("=")


def scramble(key_text, nonce, data):
    key = hashlib.sha256(key_text.encode()).digest()
    out = bytearray(data)
    for n in range((len(data) + 31) // 32):
        stream = hashlib.sha256(key + nonce + n.to_bytes(4, "big")).digest()
        for i, b in enumerate(stream[: len(data) - 32 * n]):
            out[32 * n + i] ^= b
    return bytes(out)


class OutsideSim(StandIn):
    """sim/discovery/outside.py with `listeners` HTTPS listeners; url(i) is the i-th."""

    def __init__(self, folder, ca_dir, listeners=1, name="outside"):
        super().__init__([os.path.join(HERE, "outside.py"), "--dir", os.path.join(str(folder), name),
                          "--ca-dir", str(ca_dir), "--listeners", str(listeners)], "outside stand-in")
        self.ports, self.ca = self.info["ports"], self.info["ca"]

    def url(self, i):
        return f"https://127.0.0.1:{self.ports[i]}"

    def _control(self, path, body=None):
        return self.control_at(self.url(0), path, body)

    def txt(self, name, records):
        self._control("txt", {"name": name, "records": records})

    def package(self, name, boot, version=None):
        self._control("package", {"name": name, "version": version, "boot": boot})

    def file(self, path, body):
        self._control("files", {"path": path, "body": body})

    def faults(self, *rules):
        self._control("faults", {"rules": list(rules)})

    def requests(self):
        return self._control("log")["requests"]
