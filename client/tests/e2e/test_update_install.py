"""The updater for real: `velto-dev update apply` run from a copy of the built bundle
hands a squashfs release image to the updater script, exits, and the script (with
the hdiutil, ditto and open stand-ins) swaps the bundles and starts the new one, or
opens the image when it cannot. A folder it may not write to is refused before
anything is torn down. What is installed is the private copy of the bytes that were
checked, whatever lies at the download's path afterwards."""
import glob
import hashlib
import json
import os
import subprocess

import pytest

from net_fixtures import wait_for
from update_fixtures import log_lines, mac, make_bundle, make_image, run_dev, update_env  # noqa: F401

OPENED = "OPENED_DMG|没有权限自动替换应用，已为你打开安装包：把里面的 VELTO 拖进「应用程序」覆盖即可"


def pending(env):
    """The status file's pending install; None without the file too."""
    try:
        with open(os.path.join(env["VELTO_DATA_DIR"], "update-status.json"), encoding="utf-8") as f:
            return json.load(f)["pending"]
    except FileNotFoundError:
        return None


def private_copies(env):
    """The checked copies an install made in the cache folder."""
    return glob.glob(os.path.join(env["VELTO_DATA_DIR"], "cache", "VELTO-update-*.install-*", "*.dmg"))


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def stub_started(stub_log):
    try:
        with open(stub_log) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


@pytest.mark.parametrize("mode,opened,started", [
    ("0", lambda bundle: [str(bundle)], "started "),
    ("1", lambda bundle: ["-g", str(bundle), "--args", "--after-update"], "started --after-update"),
])
def test_the_script_swaps_the_bundle_and_starts_the_new_one(tmp_path, mac, mode, opened, started):
    apps = tmp_path / "it's apps"  # the quoting of a path with a quote in it
    apps.mkdir()
    bundle, dev = make_bundle(apps)
    stub_log = tmp_path / "stub.log"
    image = make_image(tmp_path, "VELTO-update-0.3.0", stub_log)
    env = update_env(tmp_path, mac)
    _, last, code = run_dev(dev, env, "update", "apply", str(image), "0.3.0", mode)
    assert (last, code) == ({"result": None}, 0)
    assert pending(env) == ["0.2.47", "0.3.0", mode == "1"]

    wait_for(lambda: stub_started(stub_log), "the stub to start", timeout=60)
    assert stub_started(stub_log) == [started]
    assert (bundle / "Contents" / "MacOS" / "velto-client").read_text().startswith("#!/bin/sh")
    assert not os.path.exists(bundle / "Contents" / "MacOS" / "velto-dev"), "the old bundle is gone"
    assert not os.path.exists(str(bundle) + ".old") and not os.path.exists(str(bundle) + ".new")
    assert log_lines(mac / "open.log") == [opened(bundle)]
    attach, detach = log_lines(mac / "hdiutil.log")
    mount = attach["args"][5]
    assert attach["how"] == "extract" and detach["args"] == ["detach", mount, "-force"]
    assert not os.path.exists(mount)
    assert attach["args"][6] != str(image) and attach["sha256"] == digest(image), "the private copy was mounted"
    assert not os.path.exists(os.path.dirname(attach["args"][6])), "the copy and its folder are removed"


def test_an_image_without_an_application_leaves_the_old_bundle_and_opens_the_image(tmp_path, mac):
    bundle, dev = make_bundle(tmp_path)
    image = make_image(tmp_path, "VELTO-update-0.3.0", tmp_path / "stub.log", with_app=False)
    env = update_env(tmp_path, mac)
    _, last, _ = run_dev(dev, env, "update", "apply", str(image), "0.3.0", "0")
    assert last == {"result": None}
    wait_for(lambda: log_lines(mac / "open.log"), "the image to be opened", timeout=60)
    [copy] = private_copies(env)
    assert log_lines(mac / "open.log") == [[copy]] and digest(copy) == digest(image), "the checked copy is opened"
    assert os.path.exists(dev), "the old bundle is intact"
    assert not os.path.exists(str(bundle) + ".old")


def test_an_image_replaced_after_the_command_returns_is_not_what_gets_installed(tmp_path, mac):
    bundle, dev = make_bundle(tmp_path)
    checked = make_image(tmp_path, "VELTO-update-0.3.0", tmp_path / "checked.log")
    other = make_image(tmp_path, "other-0.3.0", tmp_path / "other.log")
    env = update_env(tmp_path, mac)
    _, last, _ = run_dev(dev, env, "update", "apply", str(checked), "0.3.0", "1")
    assert last == {"result": None}
    # Another signed release takes the checked one's place while the script waits.
    os.replace(other, checked)
    wait_for(lambda: stub_started(tmp_path / "checked.log"), "the checked release to start", timeout=60)
    assert not stub_started(tmp_path / "other.log")
    [attach, _] = log_lines(mac / "hdiutil.log")
    assert attach["sha256"] != digest(checked), "the bytes mounted are the ones checked, not the new file's"


def test_a_linked_image_is_refused_before_anything_is_torn_down(tmp_path, mac):
    bundle, dev = make_bundle(tmp_path)
    image = make_image(tmp_path, "VELTO-update-0.3.0", tmp_path / "stub.log")
    link = tmp_path / "link.dmg"
    link.symlink_to(image)
    env = update_env(tmp_path, mac)
    _, last, code = run_dev(dev, env, "update", "apply", str(link), "0.3.0", "1")
    assert code == 1 and "是符号链接，不予打开" in last["error"], last
    assert pending(env) is None and not private_copies(env)
    assert os.path.exists(dev) and not log_lines(mac / "hdiutil.log") and image.exists()


def test_fuse_mounts_the_image_where_fuse_works(tmp_path, mac):
    (mac / "hdiutil.json").unlink()
    bundle, dev = make_bundle(tmp_path)
    stub_log = tmp_path / "stub.log"
    image = make_image(tmp_path, "VELTO-update-0.3.0", stub_log)
    _, last, _ = run_dev(dev, update_env(tmp_path, mac), "update", "apply", str(image), "0.3.0", "1")
    assert last == {"result": None}
    wait_for(lambda: stub_started(stub_log), "the stub to start", timeout=60)
    attach = log_lines(mac / "hdiutil.log")[0]
    if attach["how"] != "fuse":
        pytest.skip("no FUSE here: the image was extracted (tested above)")
    assert not os.path.ismount(attach["args"][5]) and not os.path.exists(attach["args"][5])


def read_only_run(folder, argv, env):
    """Runs argv with `folder` mounted read-only over itself in a mount namespace of
    its own (as root, or as root of a new user namespace)."""
    unshare = ["unshare", "-m"] if os.geteuid() == 0 else ["unshare", "-rm"]
    script = 'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$@"'
    return subprocess.run([*unshare, "sh", "-c", script, str(folder), *argv], env=env, capture_output=True, text=True,
                          timeout=120)


@pytest.mark.parametrize("mode,error", [
    ("1", "没有权限替换 {folder}"),
    ("2", "没有权限替换 {folder}"),
    ("0", OPENED),
    ("3", OPENED),
])
def test_a_read_only_folder_is_refused_before_anything_is_torn_down(tmp_path, mac, mode, error):
    if subprocess.run(["unshare", "-rm", "true"] if os.geteuid() else ["true"]).returncode != 0:
        pytest.skip("no mount namespace for a read-only folder here")
    apps = tmp_path / "apps"
    apps.mkdir()
    bundle, dev = make_bundle(apps)
    image = make_image(tmp_path, "VELTO-update-0.3.0", tmp_path / "stub.log")
    env = update_env(tmp_path, mac)
    trace = tmp_path / "execve.trace"
    r = read_only_run(apps, ["strace", "-f", "-qq", "-e", "trace=execve", "-o", str(trace), dev, "update", "apply",
                             str(image), "0.3.0", mode], env)
    last = json.loads(r.stdout.splitlines()[-1])
    assert (last, r.returncode) == ({"error": error.format(folder=apps)}, 1), r.stderr
    assert pending(env) is None
    programs = trace.read_text()
    assert "pkill" not in programs and "/bin/sh" not in programs, "no core shutdown, no script"
    assert log_lines(mac / "open.log") == ([private_copies(env)] if error == OPENED else [])
    assert len(private_copies(env)) == (1 if error == OPENED else 0), "a copy stays only for the user to open"
    assert os.path.exists(dev) and not log_lines(mac / "hdiutil.log")


def test_bad_arguments_are_refused(tmp_path, mac):
    _, dev = make_bundle(tmp_path)
    env = update_env(tmp_path, mac)
    for argv in (["apply", "x.dmg", "0.3.0", "4"], ["apply", "x.dmg", "0.3.0"], ["check", "many"]):
        r = subprocess.run([dev, "update", *argv], env=env, capture_output=True, text=True, timeout=60)
        assert r.returncode == 2 and r.stderr.startswith("usage: velto-dev update"), argv
    _, last, code = run_dev(dev, env, "update", "apply", str(tmp_path / "missing.dmg"), "0.3.0", "0")
    assert code == 1 and "missing.dmg" in last["error"] or "No such file" in last["error"], last
    _, last, _ = run_dev(dev, env, "update", "apply", str(make_image(tmp_path, "x", tmp_path / "s.log")),
                         "0.3.0/../x", "0")
    assert last == {"error": "客户端版本号不能用作文件名：0.3.0/../x"}
