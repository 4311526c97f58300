"""The fusion viewer package and the wrapper apps through velto-dev, the Mac way
(VELTO_TEST_MAC_VIEWER=1), with the package served by the release server stand-in
and prepared with the Mac tool stand-ins of sim/macos (pkgutil, codesign, plutil,
sips, iconutil), whose call logs show what the client asked of them."""

import hashlib
import importlib.util
import json
import os
import plistlib
import re
import subprocess

import pytest

# The release server's harness, under a name of its own: the service stand-in's
# module, which the VM fixtures use, is also called harness.
_spec = importlib.util.spec_from_file_location(
    "vendor_harness", os.path.join(os.environ["VELTO_SIM_DIR"], "vendor", "harness.py"))
vendor_harness = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(vendor_harness)
NAME, VendorSim = vendor_harness.NAME, vendor_harness.VendorSim

DEV = os.environ["VELTO_DEV"]
MACOS = os.path.join(os.environ["VELTO_SIM_DIR"], "macos")
PKG_PATH = "dists/MacOS/arm64/Xpra-arm64-6.5.5-r0.pkg"
NO_SOURCE = "融合模式组件下载失败，这台虚拟机也没有共享文件夹可以中转"


@pytest.fixture(scope="module")
def vendor(tmp_path_factory):
    with VendorSim(tmp_path_factory.mktemp("vendor")) as v:
        yield v


class Mac:
    """One client data folder and Mac tool home, pinned to `pin` = (sha256, size)."""

    def __init__(self, tmp_path, vendor, pin, **extra):
        self.data = tmp_path / "data"
        self.home = tmp_path / "mac"
        self.env = dict(os.environ, **vendor.env(), VELTO_DATA_DIR=str(self.data), SIM_MACOS_HOME=str(self.home),
                        PATH=MACOS + os.pathsep + os.environ["PATH"], VELTO_TEST_MAC_VIEWER="1",
                        VELTO_TEST_FUSION_MIRROR_BASE=f"https://{NAME}:{vendor.port}/mirror/fusion/",
                        VELTO_TEST_FUSION_VIEWER_URL=vendor.base + PKG_PATH,
                        VELTO_TEST_FUSION_VIEWER_SHA256=pin[0], VELTO_TEST_FUSION_VIEWER_SIZE=str(pin[1]), **extra)
        self.fusion = self.data / "fusion"
        self.viewer = self.fusion / "xpra-6.5.5"

    def dev(self, *args):
        r = subprocess.run([DEV, "fusion", *args], env=self.env, capture_output=True, text=True, timeout=300)
        lines = [json.loads(line) for line in r.stdout.splitlines() if line.startswith("{")]
        assert lines, r.stderr
        return lines[:-1], lines[-1]

    def progress(self, events):
        return [e["payload"]["msg"] for e in events if e["event"] == "fusion-progress"]

    def warnings(self):
        with open(self.data / "logs" / "velto.log", encoding="utf-8") as f:
            return [line for line in f if " WARN " in line and "fusion" in line]

    def calls(self, tool):
        try:
            with open(self.home / f"{tool}.log", encoding="utf-8") as f:
                return [json.loads(line)["args"] for line in f]
        except FileNotFoundError:
            return []


def make_package(tmp_path, *extra):
    pkg = tmp_path / "viewer.pkg"
    made = json.loads(subprocess.run([os.path.join(MACOS, "viewer-pkg"), str(pkg), *extra], check=True,
                                     capture_output=True, text=True).stdout)
    return pkg.read_bytes(), (made["sha256"], made["size"])


def test_the_viewer_is_fetched_upstream_after_the_mirror_prepared_and_then_reused(tmp_path, vendor):
    vendor.faults()
    data, pin = make_package(tmp_path)
    vendor.put(PKG_PATH, data)
    mac = Mac(tmp_path, vendor, pin)
    (mac.fusion / "xpra-6.5.4" / "Xpra.app").mkdir(parents=True)
    (mac.fusion / "apps" / "terminal.app").mkdir(parents=True)

    events, last = mac.dev("viewer")
    assert last == {"result": str(mac.viewer / "Xpra.app")}, events
    mb = pin[1] // 1048576
    assert mac.progress(events) == [f"第一次用要下载融合模式组件（约 {mb} MB）…", "正在解压融合模式组件…",
                                    "正在设置融合模式组件…"]
    mirror = f"https://{NAME}:{vendor.port}/mirror/fusion/Xpra-arm64-6.5.5-r0.pkg"
    warnings = mac.warnings()
    assert len(warnings) == 1 and warnings[0].rstrip().endswith(
        f"这台电脑从 {mirror} 下载融合模式组件没成功：下载服务器返回 404 Not Found"), warnings
    marker = (mac.viewer / ".velto-ok").read_bytes()
    assert marker == f"{pin[0]}:6".encode() and len(marker) == 66
    base = mac.viewer / "Xpra.app/Contents/Resources/lib/python3.12/xpra"
    info = (base / "gtk/info.py").read_text()
    assert info.count('__import__("socket").gethostname()') == 3 and "make_display_name" not in info
    assert "def _draw_border_stock(self, border) -> None:" in (base / "opengl/backing.py").read_text()
    assert (base / "platform/darwin/tray.py").read_text().count("(lambda *a: None)(") == 3
    assert not list((base / "gtk/__pycache__").glob("info.*"))
    assert mac.calls("codesign") == [["--force", "--deep", "-s", "-", str(mac.viewer / "Xpra.app")]]
    assert sorted(p.name for p in mac.fusion.iterdir()) == [".velto-dl", "xpra-6.5.5"]
    assert list((mac.fusion / ".velto-dl").iterdir()) == []

    asked = len(vendor.requests())
    events, last = mac.dev("viewer")
    assert last == {"result": str(mac.viewer / "Xpra.app")} and mac.progress(events) == []
    assert len(vendor.requests()) == asked and len(mac.calls("codesign")) == 1

    # A marker with a line end still counts; one of an older revision does not.
    (mac.viewer / ".velto-ok").write_text(f"{pin[0]}:6\n")
    events, last = mac.dev("viewer")
    assert "result" in last and mac.progress(events) == []
    assert len(vendor.requests()) == asked
    (mac.viewer / ".velto-ok").write_text(f"{pin[0]}:5")
    events, last = mac.dev("viewer")
    assert "result" in last and len(mac.progress(events)) == 3 and len(vendor.requests()) > asked


def test_a_test_build_pins_the_stand_in_package_when_no_digest_is_given(tmp_path, vendor):
    """A test build carries the stand-in package's digest and size as its own pin, so
    the Mac way prepares the viewer with no digest given, where a build without one
    would refuse the download."""
    vendor.faults()
    data, pin = make_package(tmp_path)
    vendor.put(PKG_PATH, data)
    mac = Mac(tmp_path, vendor, pin)
    for name in ("VELTO_TEST_FUSION_VIEWER_SHA256", "VELTO_TEST_FUSION_VIEWER_SIZE"):
        del mac.env[name]
    events, last = mac.dev("viewer")
    assert last == {"result": str(mac.viewer / "Xpra.app")}, events
    assert (mac.viewer / ".velto-ok").read_text() == f"{pin[0]}:6"


def big_file(size=3 << 20):
    data = hashlib.sha256(b"viewer").digest() * (size // 32)
    return data, (hashlib.sha256(data).hexdigest(), len(data))


@pytest.mark.parametrize("faults, why", [
    ({"extra": 1}, "文件比预期的大"),
    ({"extra": -1}, "下载不完整（{n1} / {n} 字节）"),
    ({"other": True}, "校验不符"),
    ({"stall_after": 65536}, "下载卡住了（30 秒没有数据）"),
    ({"rate": 1 << 20}, "这台电脑下载也很慢（"),
])
def test_the_download_rules_end_an_attempt_and_leave_no_part_file(tmp_path, vendor, faults, why):
    # At a tenth of real time, 1 MiB/s of real bytes is about 100 KB/s to the client,
    # and its 20 s and 30 s limits pass in 2 s and 3 s.
    data, pin = big_file()
    if faults.pop("other", False):
        data = bytes(reversed(data))
    vendor.put(PKG_PATH, data)
    vendor.faults(match="/rel/dists", **faults)
    mac = Mac(tmp_path, vendor, pin, VELTO_TEST_TIME_SCALE="0.1")
    events, last = mac.dev("viewer")
    vendor.faults()
    assert last == {"error": NO_SOURCE}
    warnings = mac.warnings()
    assert len(warnings) == 2, warnings
    upstream = warnings[1].split("下载融合模式组件没成功：", 1)[1].rstrip()
    expected = why.format(n=pin[1], n1=pin[1] - 1)
    assert upstream.startswith(expected), upstream
    if "KB/s" in why:
        rate = int(re.fullmatch(r"这台电脑下载也很慢（(\d+) KB/s）", upstream).group(1))
        assert rate < 150
    assert list((mac.fusion / ".velto-dl").iterdir()) == []
    assert not (mac.viewer / ".velto-ok").exists()


def test_a_viewer_of_another_version_is_refused_and_left_unmarked(tmp_path, vendor):
    vendor.faults()
    data, pin = make_package(tmp_path, "--missing", "gtk/info.py")
    vendor.put(PKG_PATH, data)
    mac = Mac(tmp_path, vendor, pin)
    events, last = mac.dev("viewer")
    assert last == {"error": "融合模式组件版本不对：gtk/info.py 里要改的地方找到 1 处，应该是 2 处"}
    assert not (mac.viewer / ".velto-ok").exists() and mac.calls("codesign") == []
    base = mac.viewer / "Xpra.app/Contents/Resources/lib/python3.12/xpra"
    # The entries before it are written, the ones after it are not.
    assert "def applicationDidBecomeActive_" in (base / "platform/darwin/events.py").read_text()
    assert "osxapp.set_dock_icon_pixbuf(icon)" in (base / "platform/darwin/gui.py").read_text()


@pytest.fixture
def prepared(tmp_path, vendor):
    vendor.faults()
    data, pin = make_package(tmp_path)
    vendor.put(PKG_PATH, data)
    mac = Mac(tmp_path, vendor, pin)
    assert "result" in mac.dev("viewer")[1]
    return mac


def image(tmp_path, name, fmt):
    path = tmp_path / name
    subprocess.run(["convert", "-size", "64x64", "xc:#3366cc", f"{fmt}:{path}"], check=True)
    return path


def test_a_wrapper_carries_its_names_identifier_and_icon_and_is_reused(prepared, tmp_path):
    mac = prepared
    app = mac.fusion / "apps" / "terminal.app"
    assert mac.dev("wrapper", "terminal")[1] == {"result": str(app / "Contents/MacOS/Xpra")}
    info = plistlib.loads((app / "Contents/Info.plist").read_bytes())
    assert info["CFBundleName"] == info["CFBundleDisplayName"] == "终端 (VM)"
    assert info["CFBundleIdentifier"].endswith(".terminal") and info["CFBundleIconFile"] == "xpra.icns"
    assert not (app / "Contents/Resources/.velto-icon").exists()
    signed = len(mac.calls("codesign"))

    png = image(tmp_path, "icon.png", "png")
    assert "result" in mac.dev("wrapper", "terminal", "--icon", str(png))[1]
    info = plistlib.loads((app / "Contents/Info.plist").read_bytes())
    assert info["CFBundleIconFile"] == "velto-app.icns" and "CFBundleIconName" not in info
    assert info["CFBundleName"] == "终端 (VM)"
    res = app / "Contents/Resources"
    assert (res / "velto-app.icns").stat().st_size > 0 and (res / ".velto-icon").stat().st_size == 0
    assert (res / "velto-app.png").read_bytes() == png.read_bytes() and not (res / "velto-app.iconset").exists()
    sizes = [(a[1], a[-1].rsplit("/", 1)[1]) for a in mac.calls("sips")]
    assert len(sizes) == 10 and ("1024", "icon_512x512@2x.png") in sizes and ("16", "icon_16x16.png") in sizes
    assert len(mac.calls("codesign")) == signed + 1

    assert "result" in mac.dev("wrapper", "terminal", "--icon", str(png))[1]
    assert len(mac.calls("codesign")) == signed + 1

    jpeg = image(tmp_path, "icon.jpg", "jpeg")
    assert "result" in mac.dev("wrapper", "terminal", "--icon", str(jpeg))[1]
    assert not (res / ".velto-icon").exists() and not (res / "velto-app.icns").exists()
    assert len(mac.calls("codesign")) == signed + 2

    assert "result" in mac.dev("wrapper", "claude")[1]
    info = plistlib.loads((mac.fusion / "apps/claude.app/Contents/Info.plist").read_bytes())
    assert info["CFBundleName"] == "Claude (VM)" and info["CFBundleIdentifier"].endswith(".claude")


def test_a_failing_icon_tool_leaves_the_viewers_icon_and_a_failing_signature_ends_it(prepared, tmp_path):
    mac = prepared
    png = image(tmp_path, "icon.png", "png")
    bad = tmp_path / "bin"
    bad.mkdir()
    (bad / "sips").write_text("#!/bin/sh\necho broken >&2\nexit 1\n")
    (bad / "sips").chmod(0o755)
    mac.env["PATH"] = str(bad) + os.pathsep + mac.env["PATH"]
    assert "result" in mac.dev("wrapper", "terminal", "--icon", str(png))[1]
    res = mac.fusion / "apps/terminal.app/Contents/Resources"
    assert not (res / ".velto-icon").exists()
    info = plistlib.loads((res.parent / "Info.plist").read_bytes())
    assert info["CFBundleIconFile"] == "xpra.icns" and info["CFBundleName"] == "终端 (VM)"

    (mac.home / "codesign.json").write_text(json.dumps({"fail": "no identity"}))
    last = mac.dev("wrapper", "claude")[1]
    assert last["error"].startswith("签名失败：") and "no identity" in last["error"]


def test_a_package_left_behind_is_used_when_it_checks_out_and_fetched_again_when_not(tmp_path, vendor):
    vendor.faults()
    data, pin = make_package(tmp_path)
    vendor.put(PKG_PATH, data)
    mac = Mac(tmp_path, vendor, pin)
    left = mac.fusion / ".velto-dl" / pin[0]
    left.parent.mkdir(parents=True)
    left.write_bytes(data)
    asked = len(vendor.requests())
    assert "result" in mac.dev("viewer")[1]
    assert len(vendor.requests()) == asked and mac.warnings() == [] and not left.exists()

    (mac.viewer / ".velto-ok").unlink()
    left.write_bytes(bytes(reversed(data)))
    assert "result" in mac.dev("viewer")[1]
    assert vendor.requests()[asked:] == ["/mirror/fusion/Xpra-arm64-6.5.5-r0.pkg", "/rel/" + PKG_PATH]
