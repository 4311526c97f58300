"""The coding assistant's releases as its vendor lays them out and signs them, for
the release server stand-ins (python stdlib and the gpg and zstd programs only).

Below the release address: <channel> (the version and a line feed),
<version>/manifest.json and its detached signature manifest.json.sig, and
<version>/<platform>/claude; with zst also <version>/manifest.zst.json (.sig) and
<version>/<platform>/claude.zst. A manifest is {"version", "platforms": {<platform>:
{"checksum": SHA-256, "size": bytes}}} of the file it describes.
"""

import atexit
import hashlib
import json
import os
import shutil
import subprocess
import tempfile

NAME = "releases.vendor.test"
PLATFORM = "linux-x64"


def _drop_gpg_home(home):
    subprocess.run(["gpgconf", "--homedir", home, "--kill", "gpg-agent"], capture_output=True)
    shutil.rmtree(home, ignore_errors=True)


def make_gpg_key(uid):
    """A new signing key in a new GnuPG home, whose path it returns. The home is a
    short folder of /tmp, not one below a test's folder: the agent's sockets live in
    the home, and a socket's path may not pass 107 bytes. The home and its agent go
    when the process ends."""
    home = tempfile.mkdtemp(prefix="velto-gpg.", dir="/tmp")
    atexit.register(_drop_gpg_home, home)
    subprocess.run(["gpg", "--homedir", home, "--batch", "--passphrase", "", "--quick-gen-key", uid, "ed25519",
                    "sign", "never"], check=True, capture_output=True)
    return home


def public_key(gpg_home):
    """The ASCII-armoured public key, as the VM image ships it."""
    return subprocess.run(["gpg", "--homedir", gpg_home, "--armor", "--export"], check=True,
                          capture_output=True).stdout


def put(www, rel, data):
    path = os.path.join(www, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    return path


def sign(path, gpg_home):
    subprocess.run(["gpg", "--homedir", gpg_home, "--batch", "--yes", "--detach-sign", "-o", path + ".sig", path],
                   check=True, capture_output=True)


def publish(www, gpg_home, version, binary, channel="latest", zst=False):
    """A release of `binary` below `www`, signed with the key in `gpg_home`; the
    channel file names it."""
    put(www, channel, version.encode() + b"\n")
    files = [("manifest.json", "claude", binary)]
    if zst:
        packed = subprocess.run(["zstd", "-q", "-c"], input=binary, check=True, capture_output=True).stdout
        files.append(("manifest.zst.json", "claude.zst", packed))
    for manifest, name, data in files:
        entry = {"checksum": hashlib.sha256(data).hexdigest(), "size": len(data)}
        text = json.dumps({"version": version, "platforms": {PLATFORM: entry}}).encode()
        sign(put(www, f"{version}/{manifest}", text), gpg_home)
        put(www, f"{version}/{PLATFORM}/{name}", data)
