"""The image status command against the service stand-in, signed in and out, and the
search for a hand-placed image through `velto-dev find-local-image`."""

import hashlib
import json
import os
import subprocess

from service_fixtures import env, keyring, svc  # noqa: F401

DEV = os.environ["VELTO_DEV"]
NO_IMAGE = ("服务端暂时还没有 Apple 芯片的 Mac 能用的虚拟机系统，我们正在准备。准备好之后就能创建；"
            "你已购买的虚拟机和订阅不受影响。")


def dev(env, *args):
    r = subprocess.run([DEV, *args], env=env, capture_output=True, text=True, timeout=60)
    return [json.loads(line) for line in r.stdout.strip().splitlines()]


def image_asset(**over):
    a = {"version": "2026.10.25+b7", "url": "https://cdn.invalid/v/image-7.ova?t=1", "sha256": "ab" * 32,
         "size": 0, "arch": "arm64", "build": "b7",
         "chunks": {"url": "https://cdn.invalid/v/image.chunks.json", "sha256": "cd" * 32}}
    a.update(over)
    return a


def log_text(env):
    return open(os.path.join(env["VELTO_DATA_DIR"], "logs", "velto.log"), encoding="utf-8").read()


def test_image_status_signed_in_and_out(env, svc):
    images = os.path.join(env["VELTO_DATA_DIR"], "images")
    r = dev(env, "call", "image_status")[-1]["result"]
    assert r == {"available": True, "message": "", "message_i18n": {"text": ""}, "latest": "", "file_name": "",
                 "local_dir": images}
    assert "查服务端系统版本失败（取不到登录状态）：未登录" in log_text(env)

    svc.add_account("a@b.c", "pw")
    assert dev(env, "call", "login", json.dumps({"server": svc.url, "email": "a@b.c", "password": "pw"}))[-1] == \
        {"result": None}
    svc.config(manifest={"image": image_asset(), "corvane": None, "client": None})
    out = subprocess.run([DEV, "call", "image_status"], env=env, capture_output=True, text=True).stdout
    assert out.strip().splitlines()[-1] == json.dumps(
        {"result": {"available": True, "message": "", "message_i18n": {"text": ""}, "latest": "2026.10.25",
                    "file_name": "image-7.ova", "local_dir": images}}, ensure_ascii=False, separators=(",", ":"))

    svc.config(manifest={"image": image_asset(arch="x86_64")})
    r = dev(env, "call", "image_status")[-1]["result"]
    assert r == {"available": False, "message": NO_IMAGE,
                 "message_i18n": {"text": NO_IMAGE, "key": "be.img.none", "args": {}}, "latest": "", "file_name": "",
                 "local_dir": images}

    svc.config(manifest={"image": None})
    assert dev(env, "call", "image_status")[-1]["result"]["available"] is False

    svc.config(manifest_text="{")
    r = dev(env, "call", "image_status")[-1]["result"]
    assert r["available"] is True and r["latest"] == ""
    assert "查服务端系统版本失败：" in log_text(env)


def test_find_local_image_takes_the_right_file_and_no_link(tmp_path, env):
    images = os.path.join(env["VELTO_DATA_DIR"], "images")
    os.makedirs(images)
    body = os.urandom(4096)
    with open(os.path.join(images, "Image-7.OVA"), "wb") as f:
        f.write(body)
    asset = tmp_path / "asset.json"
    asset.write_text(json.dumps(image_asset(sha256=hashlib.sha256(body).hexdigest(), size=len(body))))

    lines = dev(env, "find-local-image", str(asset))
    assert lines[-1] == {"result": os.path.join(images, "Image-7.OVA")}
    assert lines[0] == {"event": "progress", "payload": {"msg": "正在校验本地系统文件 Image-7.OVA…", "pct": None,
                                                        "step": "image"}}
    assert "使用手动放置的系统文件 Image-7.OVA，不用下载" in log_text(env)

    os.rename(os.path.join(images, "Image-7.OVA"), tmp_path / "elsewhere.ova")
    os.symlink(tmp_path / "elsewhere.ova", os.path.join(images, "Image-7.OVA"))
    assert dev(env, "find-local-image", str(asset))[-1] == {"result": None}
