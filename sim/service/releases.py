"""Release endpoints of the service stand-in: the signed release manifest and the
release files.

Tests set the reply with /_sim/config: "manifest" (a JSON value) or "manifest_text"
(raw text, for replies that are not valid JSON or repeat a key). Or they publish a
file with /_sim/release {"kind": "corvane"|"image"|"client", "path": FILE,
"version": V, ["build": B, "arch": A, "signature": "none"|"bad", "chunks": true]};
"chunks" publishes an image's chunk manifest (make_chunks.py) beside it. Without "path"
the stand-in makes the file of a "corvane" or "image" release itself (a disk image
holding the stand-in installer package signed by STANDIN_SIGNER, or an image for the
CorvManage stand-in's "import"). The file is served at /dl/<kind>/<file name>, and the manifest's entry of that kind gets its
address, size and SHA-256 and a signature by the stand-in's release key (made at its
first use; /_sim/release-key gives its public half as VELTO_TEST_SIGNING_PUBKEY wants it).

The coding assistant's releases are the vendor's, not the service's: /_sim/release
{"kind": "claude", "version": V, ["path": FILE]} publishes FILE (the assistant
stand-in sim/vm/claude when absent) as the vendor lays a release out
(sim/vendor/release_files.py, the plain and the zstd-packed binary), signed with a
GnuPG key the stand-in makes, and makes it the newest of the channel "latest". The
first such release opens the vendor's release address on a loopback port of its own,
https://releases.vendor.test:<port>/rel/, whose certificate this stand-in's CA issues
(so the service must keep its CA in its own folder: no --ca-dir). The reply says
what uses it:
  base      the release address (VELTO_TEST_CLAUDE_RELEASE_BASE)
  resolve   "<host>:<port>:127.0.0.1", the address's host on this machine (VELTO_TEST_RESOLVE)
  key       the signing key's public half, ASCII-armoured, in a folder of /tmp that a
            VM's user can read (VELTO_TEST_CLAUDE_RELEASE_KEY: where the VM image keeps it;
            the GnuPG home beside it is the owner's alone)
  scenario  a scenario file for the stand-in VM (sim/vm/vmshared.py), for its image:
            the host through the VM's gateway in /etc/hosts, and this CA trusted
The key's folder and the GnuPG agent go when the stand-in ends.
"""

import atexit
import base64
import hashlib
import io
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import threading

import simcore
from simcore import SIM, Reply, control_route, route, user_of

# The signer of the stand-in installer package: the client's default expected signer.
STANDIN_SIGNER = "Developer ID Installer: Corvane Project (CRV2K7Q9X4)"
SIM_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FILES = {}  # (kind, name) -> path on disk
sys.path.append(os.path.join(SIM_DIR, "vendor"))
import release_files  # noqa: E402
import vendor  # noqa: E402

CLAUDE_SITE = {}  # the assistant's release site once its first release opened it
# The folders in /tmp that hold its signing key, one per run of this stand-in, where a VM's
# user can read it.
KEY_DIR_PREFIX = "velto-claude."


_KEY = []
_KEY_LOCK = threading.Lock()


def release_key_pair():
    """The stand-in's release key, made at its first use: the crypto library takes longer
    to load than the rest of the stand-in, and most runs sign nothing."""
    with _KEY_LOCK:
        if not _KEY:
            from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
            _KEY.append(Ed25519PrivateKey.generate())
        return _KEY[0]


def public_key():
    from cryptography.hazmat.primitives import serialization
    raw = release_key_pair().public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return base64.b64encode(raw).decode()


def signed_text(kind, a):
    return (f"velto-release-v1\nkind={kind}\nversion={a['version']}\nbuild={a.get('build', '')}\n"
            f"arch={a.get('arch', '')}\nsha256={a['sha256'].lower()}\nsize={a.get('size', 0)}\n")


@route("GET", "/api/manifest")
def manifest(req):
    user_of(req)
    with SIM.lock:
        text = SIM.config.get("manifest_text")
        body = SIM.config.get("manifest", {})
    return Reply(200, text if text is not None else body, {"Content-Type": "application/json"})


@route("GET", "/dl/{kind}/{name}")
def release_file(req, kind, name):
    with SIM.lock:
        path = FILES.get((kind, name))
    if path is None:
        return Reply(404, {"code": "NOT_FOUND", "error": "没有这个文件"})
    with open(path, "rb") as f:
        data = f.read()
    ranged = req.headers.get("Range", "")
    if ranged.startswith("bytes=") and "," not in ranged:
        first, _, last = ranged[6:].partition("-")
        start = int(first or 0)
        end = min(int(last), len(data) - 1) if last else len(data) - 1
        if start >= len(data):
            return Reply(416, b"", {"Content-Range": f"bytes */{len(data)}"})
        return Reply(206, data[start:end + 1],
                     {"Content-Range": f"bytes {start}-{end}/{len(data)}", "Accept-Ranges": "bytes"})
    return Reply(200, data, {"Accept-Ranges": "bytes", "Content-Type": "application/octet-stream"})


def standin_file(kind, version):
    folder = os.path.join(SIM.folder, "releases")
    os.makedirs(folder, exist_ok=True)
    if kind == "image":
        path = os.path.join(folder, f"velto-{version}.ova")
        subprocess.run([os.path.join(SIM_DIR, "corvane", "CorvManage"), "_sim", "mkimage", path], check=True,
                       env=dict(os.environ, SIM_CORVANE_HOME=os.path.join(folder, "corvane")))
        return path
    path = os.path.join(folder, f"Corvane-{version}.dmg")
    pkg = json.dumps({"identifier": "org.corvane.pkg", "version": version, "signer": STANDIN_SIGNER}).encode()
    with tarfile.open(path, "w") as tar:
        info = tarfile.TarInfo("Corvane.pkg")
        info.size = len(pkg)
        tar.addfile(info, io.BytesIO(pkg))
    return path


@control_route("/_sim/release-key")
def release_key(req):
    return Reply(200, {"public_key": public_key()})


def close_claude_site(site):
    shutil.rmtree(os.path.dirname(site["key"]), ignore_errors=True)


def claude_site():
    """The assistant's release site: its files, signing key and listener, made at the
    first release of the stand-in's run."""
    if CLAUDE_SITE:
        return CLAUDE_SITE
    if not os.path.exists(os.path.join(SIM.folder, "ca.key")):
        raise ValueError("the assistant's releases need the service's CA in its own folder (no --ca-dir)")
    folder = os.path.join(SIM.folder, "claude-releases")
    shutil.rmtree(folder, ignore_errors=True)
    key_dir = tempfile.mkdtemp(prefix=KEY_DIR_PREFIX, dir="/tmp")
    os.chmod(key_dir, 0o755)
    gpg_home = release_files.make_gpg_key("Release Signing <release@vendor.test>")
    site = {"gpg_home": gpg_home, "key": os.path.join(key_dir, "release.asc"),
            "www": os.path.join(folder, "www", "rel")}
    atexit.register(close_claude_site, site)
    key = site["key"]
    with open(key, "wb") as f:
        f.write(release_files.public_key(gpg_home))
    os.chmod(key, 0o644)
    os.makedirs(site["www"])
    ctx, ca = simcore.make_ca(folder, (release_files.NAME,), ca_folder=SIM.folder)
    handler = type("ClaudeReleases", (vendor.Handler,), {"folder": folder})
    server = simcore.Server(("127.0.0.1", 0), ctx, handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    site["scenario"] = os.path.join(folder, "vm-scenario.json")
    with open(ca, encoding="ascii") as f, open(site["scenario"], "w", encoding="utf-8") as g:
        # A /tmp of the VM's own, as a VM has (two VMs' fusion displays must not meet in
        # the host's), from which the VM still reads the release key: the key folder of
        # whichever run of the stand-in the VM boots beside.
        json.dump({"hosts": [f"10.0.2.2 {release_files.NAME}"], "ca_pem": f.read(), "private_tmp": True,
                   "keep_tmp": [os.path.join(os.path.dirname(key_dir), KEY_DIR_PREFIX + "*")]}, g)
    site["reply"] = {"base": f"https://{release_files.NAME}:{port}/rel/",
                     "resolve": f"{release_files.NAME}:{port}:127.0.0.1", "key": key, "scenario": site["scenario"]}
    CLAUDE_SITE.update(site)
    return CLAUDE_SITE


def claude_release(spec):
    try:
        site = claude_site()
    except ValueError as e:
        return Reply(409, {"error": str(e)})
    with open(spec.get("path") or os.path.join(SIM_DIR, "vm", "claude"), "rb") as f:
        binary = f.read()
    release_files.publish(site["www"], site["gpg_home"], spec["version"], binary, zst=True)
    return Reply(200, {"version": spec["version"], **site["reply"]})


@control_route("/_sim/release")
def release(req):
    spec = req.json()
    kind = spec["kind"]
    if kind == "claude":
        return claude_release(spec)
    path = spec.get("path") or standin_file(kind, spec["version"])
    with open(path, "rb") as f:
        data = f.read()
    name = os.path.basename(path)
    FILES[(kind, name)] = path
    port = req.headers.get("Host", "").rpartition(":")[2]
    asset = {"version": spec["version"], "build": spec.get("build", ""), "arch": spec.get("arch", "arm64"),
             "size": len(data), "sha256": hashlib.sha256(data).hexdigest(),
             "url": f"https://127.0.0.1:{port}/dl/{kind}/{name}", "notes": ""}
    if spec.get("chunks"):
        chunks = path + ".chunks.json"
        subprocess.run([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "make_chunks.py"),
                        path, chunks], check=True)
        FILES[(kind, os.path.basename(chunks))] = chunks
        with open(chunks, "rb") as f:
            asset["chunks"] = {"url": asset["url"] + ".chunks.json", "sha256": hashlib.sha256(f.read()).hexdigest()}
    signature = spec.get("signature")
    if signature != "none":
        text = signed_text(kind, asset) + ("tampered" if signature == "bad" else "")
        asset["signature"] = base64.b64encode(release_key_pair().sign(text.encode())).decode()
    SIM.config.setdefault("manifest", {})[kind] = asset
    return Reply(200, asset)
