"""The Mac tools the viewer package and the wrapper apps are prepared with, as their
stand-ins in sim/macos do them: pkgutil --expand-full of the stand-in viewer package,
codesign's record and failure, plutil on XML and binary property lists, sips and
iconutil on real images."""
import io
import json
import os
import plistlib
import struct
import subprocess
import tarfile

import pytest

MACOS = os.path.join(os.environ["VELTO_SIM_DIR"], "macos")
PY = "Xpra.pkg/Payload/Applications/Xpra.app/Contents/Resources/lib/python3.12/xpra/"


@pytest.fixture
def mac(tmp_path):
    env = dict(os.environ, SIM_MACOS_HOME=str(tmp_path / "mac"))

    def run(tool, *args, check=True):
        r = subprocess.run([os.path.join(MACOS, tool), *map(str, args)], env=env, capture_output=True, text=True,
                           timeout=120)
        assert not check or r.returncode == 0, (tool, args, r.stdout, r.stderr)
        return r

    def calls(tool):
        with open(tmp_path / "mac" / f"{tool}.log", encoding="utf-8") as f:
            return [json.loads(line)["args"] for line in f]

    run.calls = calls
    return run


def test_the_viewer_package_expands_with_every_expected_text(mac, tmp_path):
    pkg = tmp_path / "viewer.pkg"
    made = json.loads(mac("viewer-pkg", pkg).stdout)
    assert made["size"] == pkg.stat().st_size and len(made["sha256"]) == 64
    mac("pkgutil", "--expand-full", pkg, tmp_path / "x")
    base = tmp_path / "x" / PY
    info = (base / "gtk" / "info.py").read_text()
    assert info.count("screen.make_display_name()") == 2
    assert (base / "platform/darwin/tray.py").read_text().count("self.macapp.set_dock_icon_pixbuf(") == 3
    assert (base / "gtk" / "__pycache__" / "info.cpython-312.pyc").exists()
    assert os.access(tmp_path / "x" / "Xpra.pkg/Payload/Applications/Xpra.app/Contents/MacOS/Xpra", os.X_OK)
    # The folder must not exist yet.
    assert mac("pkgutil", "--expand-full", pkg, tmp_path / "x", check=False).returncode == 1

    short = tmp_path / "short.pkg"
    mac("viewer-pkg", short, "--missing", "gtk/info.py")
    mac("pkgutil", "--expand-full", short, tmp_path / "y")
    assert (tmp_path / "y" / PY / "gtk" / "info.py").read_text().count("screen.make_display_name()") == 1
    assert mac.calls("pkgutil")[0] == ["--expand-full", str(pkg), str(tmp_path / "x")]


@pytest.mark.parametrize("member", ["../escape", "/abs", "link"])
def test_a_package_reaching_out_of_its_folder_is_not_expanded(mac, tmp_path, member):
    pkg = tmp_path / "bad.pkg"
    with tarfile.open(pkg, "w") as tar:
        info = tarfile.TarInfo(member)
        if member == "link":
            info.type, info.linkname = tarfile.SYMTYPE, "/etc"
            tar.addfile(info)
        else:
            info.size = 1
            tar.addfile(info, io.BytesIO(b"x"))
    r = mac("pkgutil", "--expand-full", pkg, tmp_path / "x", check=False)
    assert r.returncode == 1 and "Could not open package" in r.stderr
    assert not (tmp_path / "x").exists() and not (tmp_path / "escape").exists()


def test_codesign_records_and_fails_when_told(mac, tmp_path):
    app = tmp_path / "A.app"
    app.mkdir()
    mac("codesign", "--force", "--deep", "-s", "-", app)
    (tmp_path / "mac" / "codesign.json").write_text('{"fail": "resource fork, Finder information, or similar"}')
    r = mac("codesign", "--force", "--deep", "-s", "-", app, check=False)
    assert r.returncode == 1 and r.stderr.strip() == f"{app}: resource fork, Finder information, or similar"
    assert mac.calls("codesign") == [["--force", "--deep", "-s", "-", str(app)]] * 2


@pytest.mark.parametrize("fmt", [plistlib.FMT_XML, plistlib.FMT_BINARY])
def test_plutil_replaces_and_removes_keeping_the_format(mac, tmp_path, fmt):
    plist = tmp_path / "Info.plist"
    plist.write_bytes(plistlib.dumps({"CFBundleName": "Xpra", "CFBundleIconFile": "xpra.icns"}, fmt=fmt))
    mac("plutil", "-replace", "CFBundleName", "-string", "终端 (VM)", plist)
    mac("plutil", "-remove", "CFBundleIconFile", plist)
    data = plist.read_bytes()
    assert data.startswith(b"bplist00") == (fmt == plistlib.FMT_BINARY)
    assert plistlib.loads(data) == {"CFBundleName": "终端 (VM)"}
    assert mac("plutil", "-remove", "CFBundleIconFile", plist, check=False).returncode == 1


def test_sips_scales_and_iconutil_packs_the_pngs(mac, tmp_path):
    src = tmp_path / "icon.png"
    subprocess.run(["convert", "-size", "300x200", "xc:red", f"PNG32:{src}"], check=True, timeout=60)
    iconset = tmp_path / "a.iconset"
    iconset.mkdir()
    for side, name in [(16, "icon_16x16.png"), (32, "icon_16x16@2x.png")]:
        mac("sips", "-z", side, side, src, "--out", iconset / name)
    size = subprocess.run(["identify", "-format", "%wx%h %m", iconset / "icon_16x16@2x.png"], capture_output=True,
                          text=True, check=True, timeout=60).stdout
    assert size == "32x32 PNG"
    not_image = tmp_path / "x.png"
    not_image.write_text("text")
    assert mac("sips", "-z", "16", "16", not_image, "--out", tmp_path / "o.png", check=False).returncode == 1

    icns = tmp_path / "a.icns"
    mac("iconutil", "-c", "icns", iconset, "-o", icns)
    data = icns.read_bytes()
    assert data[:4] == b"icns" and struct.unpack(">I", data[4:8])[0] == len(data)
    kinds, at = [], 8
    while at < len(data):
        kinds.append(data[at:at + 4])
        at += struct.unpack(">I", data[at + 4:at + 8])[0]
    assert kinds == [b"icp4", b"ic11"]
    empty = tmp_path / "empty.iconset"
    empty.mkdir()
    assert mac("iconutil", "-c", "icns", empty, "-o", tmp_path / "e.icns", check=False).returncode == 1
