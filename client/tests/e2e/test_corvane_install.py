"""Installing the hypervisor (`velto-dev call install_corvane`, `velto-dev
corvane-install-package`, `velto-dev corvane-ensure`) with the macOS stand-ins:
hdiutil unpacks the disk image at the mount point and records what it attached,
pkgutil tells the package's signer, osascript plays the password dialog and runs
the installer stand-in, which puts the hypervisor's bundle under the Mac's
stand-in root."""
import glob
import hashlib
import json
import os
import re
import shutil
import subprocess
import tempfile

import pytest

from test_vm_create import installed_tool, mac, world  # noqa: F401 (fixtures)
from vm_fixtures import corvane, keyring, svc  # noqa: F401 (fixtures)

DEV = os.environ["VELTO_DEV"]
SIGNER = "Developer ID Installer: Corvane Project (CRV2K7Q9X4)"
CANCELLED = "你取消了管理员授权，Corvane 未安装"
BAD_SIGNER = "Corvane 安装包的开发者签名不对，已拒绝安装"


def run(env, *args, timeout=120):
    r = subprocess.run([DEV, *args], env=env, capture_output=True, text=True, timeout=timeout)
    lines = [json.loads(line) for line in r.stdout.splitlines() if line.startswith("{")]
    assert lines and "event" not in lines[-1], r.stdout + r.stderr
    return [line["payload"] for line in lines if line.get("event") == "progress"], lines[-1]


def tool_log(mac, tool):
    try:
        with open(mac / f"{tool}.log") as f:
            return [json.loads(line) for line in f]
    except FileNotFoundError:
        return []


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def package(path, signer=SIGNER):
    """A stand-in disk image holding Corvane.pkg."""
    folder = tempfile.mkdtemp()
    with open(os.path.join(folder, "Corvane.pkg"), "w") as f:
        json.dump({"identifier": "org.corvane.pkg", "signer": signer}, f)
    subprocess.run(["tar", "-cf", str(path), "-C", folder, "Corvane.pkg"], check=True)
    shutil.rmtree(folder)
    return str(path)


def mount_points(mac):
    """The mount points hdiutil was given, attach and detach."""
    return [c["args"][5] if c["args"][0] == "attach" else c["args"][2] for c in tool_log(mac, "hdiutil")]


def test_a_cancelled_password_dialog_keeps_the_package_and_a_changed_one_is_fetched_again(world, svc, mac):
    asset = svc.config()["manifest"]["corvane"]
    (mac / "osascript.json").write_text(json.dumps({"cancel": True}))
    events, last = run(world, "call", "install_corvane", "{}")
    assert last == {"error": CANCELLED}
    cached = os.path.join(world["VELTO_DATA_DIR"], "cache", "Corvane-3.2.1r4711.dmg")
    assert sha256(cached) == asset["sha256"]
    attach, detach = tool_log(mac, "hdiutil")
    assert detach["args"][:2] == ["detach", "-force"]
    mount = detach["args"][2]
    assert mount == attach["args"][5]
    assert re.fullmatch(r"velto-dmg-[A-Za-z0-9]{6}", os.path.basename(mount)) and not os.path.exists(mount)
    assert not glob.glob(os.path.join(os.path.dirname(mount), f"velto-dmg-{os.getpid()}"))
    assert [p["msg"] for p in events][0] == "正在获取 Corvane 安装包…"
    assert events[-1]["msg"] == "正在安装 Corvane（请在弹出的窗口中输入这台 Mac 的登录密码）…"
    assert any(re.fullmatch(r"下载 Corvane \d+%", p["msg"]) for p in events)

    # The cached package is changed behind the client's back: it is fetched again,
    # and only the service's bytes ever get attached.
    with open(cached, "ab") as f:
        f.write(b"tampered")
    (mac / "osascript.json").unlink()
    svc.clear_log()
    _, last = run(world, "call", "install_corvane", "{}")
    assert last == {"result": None}
    assert len(svc.requests("/dl/corvane/")) >= 1
    assert {c["sha256"] for c in tool_log(mac, "hdiutil") if c["args"][0] == "attach"} == {asset["sha256"]}
    assert not os.path.exists(cached)
    assert os.path.isfile(installed_tool(mac))

    # Installed and answering: nothing more happens.
    events, last = run(world, "call", "install_corvane", "{}")
    assert (events, last) == ([], {"result": None})


def test_a_second_attempt_installs_the_cached_package_without_a_download(world, svc, mac):
    (mac / "installer.json").write_text(json.dumps({"fail": "installer: The install failed."}))
    _, last = run(world, "call", "install_corvane", "{}")
    assert last["error"].startswith("Corvane 安装失败："), last
    (mac / "installer.json").unlink()
    svc.clear_log()
    _, last = run(world, "call", "install_corvane", "{}")
    assert last == {"result": None}
    assert not svc.requests("/dl/")


def test_another_signer_is_refused_before_the_installer_runs(world, mac):
    (mac / "pkgutil.json").write_text(json.dumps({"signer": "Developer ID Installer: Someone Else (ZZZZZZZZZZ)"}))
    _, last = run(world, "call", "install_corvane", "{}")
    assert last == {"error": BAD_SIGNER}
    assert not tool_log(mac, "osascript") and not tool_log(mac, "installer")
    assert [c["args"][0] for c in tool_log(mac, "hdiutil")] == ["attach", "detach"]
    assert not os.path.exists(mount_points(mac)[0])


def test_a_package_whose_digest_changed_is_never_attached(world, mac, tmp_path):
    image = package(tmp_path / "Corvane.dmg")
    _, last = run(world, "corvane-install-package", image, "0" * 64, SIGNER)
    assert last["error"].startswith("Corvane 安装包校验失败"), last
    assert not tool_log(mac, "hdiutil")
    _, last = run(world, "corvane-install-package", image, sha256(image).upper(), SIGNER)
    assert last == {"result": None}


@pytest.mark.parametrize("content,error", [
    (None, "Corvane 安装包里没有找到 Corvane.pkg"),
    ("not a disk image", "打不开 Corvane 安装包（dmg）："),
])
def test_broken_disk_images(world, mac, tmp_path, content, error):
    image = tmp_path / "Corvane.dmg"
    if content is None:
        (tmp_path / "other").write_text("x")
        subprocess.run(["tar", "-cf", str(image), "-C", str(tmp_path), "other"], check=True)
    else:
        image.write_text(content)
    _, last = run(world, "corvane-install-package", str(image), sha256(image), SIGNER)
    assert last["error"].startswith(error), last
    attached = content is None
    assert [c["args"][0] for c in tool_log(mac, "hdiutil")] == (["attach", "detach"] if attached else ["attach"])
    assert not os.path.exists(mount_points(mac)[0])


def test_the_clients_own_package_is_used_when_its_digest_matches(world, svc, mac, tmp_path):
    resources = tmp_path / "Resources"
    (resources / "corv").mkdir(parents=True)
    own = package(resources / "corv" / "Corvane-3.2.1r4711-macOSArm64.dmg")
    digest = sha256(own)
    events, last = run(world, "corvane-ensure", str(resources), digest.upper())
    assert last == {"result": installed_tool(mac)}
    assert [p["msg"] for p in events] == ["正在安装运行环境（请在弹出的窗口中输入这台 Mac 的登录密码）…"]
    assert not svc.requests("/api/manifest") and os.path.exists(own)

    # An altered own package falls back to the service's without a word.
    shutil.rmtree(mac / "root")
    with open(own, "ab") as f:
        f.write(b"x")
    events, last = run(world, "corvane-ensure", str(resources), digest)
    assert last == {"result": installed_tool(mac)}
    assert events[0]["msg"] == "正在获取 Corvane 安装包…"
    assert svc.requests("/dl/corvane/")
