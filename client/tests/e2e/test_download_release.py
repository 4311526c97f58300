"""`velto-dev verify-release` with a manifest signed by the openssl tool: the
signed text is built here independently of the client."""

import base64
import json
import os
import subprocess

import pytest

BAD = "SIGNATURE|发布签名校验失败，文件可能被篡改，已拒绝下载"
NONE = "SIGNATURE|这个版本没有发布签名，为了安全已拒绝下载"


@pytest.fixture
def signer(tmp_path):
    key = tmp_path / "release.pem"
    subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", str(key)], check=True)
    der = subprocess.run(["openssl", "pkey", "-in", str(key), "-pubout", "-outform", "DER"],
                         check=True, capture_output=True).stdout
    pub = base64.b64encode(der[-32:]).decode()

    def sign(text):
        msg = tmp_path / "msg"
        msg.write_bytes(text.encode())
        sig = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", str(key), "-in", str(msg)],
                             check=True, capture_output=True).stdout
        return base64.b64encode(sig).decode()

    return pub, sign


def signed_text(kind, a):
    return (f"velto-release-v1\nkind={kind}\nversion={a['version']}\nbuild={a.get('build', '')}\n"
            f"arch={a.get('arch', '')}\nsha256={a['sha256'].lower()}\nsize={a.get('size', 0)}\n")


def verify(tmp_path, pub, manifest, kind="corvane"):
    path = tmp_path / "manifest.json"
    path.write_text(json.dumps(manifest))
    env = dict(os.environ, VELTO_DATA_DIR=str(tmp_path / "data"), VELTO_TEST_SIGNING_PUBKEY=pub)
    p = subprocess.run([os.environ["VELTO_DEV"], "verify-release", kind, str(path)],
                       capture_output=True, text=True, env=env)
    out = json.loads(p.stdout.strip().splitlines()[-1])
    assert p.returncode == (0 if "result" in out else 1)
    return out.get("error", "ok")


def test_openssl_signature_verifies_and_tampering_is_caught(signer, tmp_path):
    pub, sign = signer
    asset = {"version": "7.1.2", "url": "https://downloads.invalid/c.pkg", "sha256": "AB" * 32,
             "size": 123456789, "arch": "arm64", "build": "r5", "notes": "n"}
    asset["signature"] = sign(signed_text("corvane", asset))
    manifest = {"corvane": asset, "client": None}
    assert verify(tmp_path, pub, manifest) == "ok"
    log = (tmp_path / "data" / "logs" / "velto.log").read_text()
    assert "corvane 7.1.2 发布签名有效" in log

    assert verify(tmp_path, pub, {"image": asset}, kind="image") == BAD  # signed for another kind
    assert verify(tmp_path, pub, {"corvane": dict(asset, size=123456790)}) == BAD
    assert verify(tmp_path, pub, {"corvane": dict(asset, signature="")}) == NONE
    assert verify(tmp_path, pub, {"corvane": dict(asset, signature=None)}) == NONE
    assert "corvane 7.1.2：" + NONE in (tmp_path / "data" / "logs" / "velto.log").read_text()

    unsized = {k: v for k, v in asset.items() if k != "size"}
    unsized["signature"] = sign(signed_text("corvane", unsized))  # signs size=0
    assert verify(tmp_path, pub, {"corvane": unsized}) == "ok"

    wrong_key = base64.b64encode(os.urandom(32)).decode()
    assert verify(tmp_path, wrong_key, manifest) == BAD
