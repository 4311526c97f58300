"""A VM's shared folder through `velto-dev call`: the folders `share_check` refuses and
what it reports for one it accepts; `set_share_dir` re-mapping the hypervisor's
folder and moving the files onto another volume (a tmpfs), leaving same-name entries,
links and FIFOs complete where they were; the old mapping back after a failed add;
`open_share_dir` handing the folder to the system, recreated when it was deleted;
`pick_share_dir` showing the folder chooser on a virtual display, starting beside
the current folder, answered by typing a path or cancelled with Escape."""
import contextlib
import json
import os
import shutil
import subprocess
import tempfile

import pytest

from desktop import search, x_session
from net_fixtures import log_text, need_root, wait_for
from vm_fixtures import CORVMANAGE, SIM, VM, corvane  # noqa: F401 (fixture)

DEV = os.environ["VELTO_DEV"]
ID = "0000abcd"
OTHER = "0000beef"


@pytest.fixture
def base():
    """A folder outside the system's temporary folder, which is never shareable."""
    need_root()
    folder = tempfile.mkdtemp(prefix="velto-share-", dir="/srv")
    yield folder
    subprocess.run(["umount", "-R", "-l", folder], capture_output=True)
    shutil.rmtree(folder, ignore_errors=True)


@contextlib.contextmanager
def tmpfs(path):
    os.makedirs(path)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", path], check=True)
    try:
        yield path
    finally:
        subprocess.run(["umount", "-l", path], check=True)


@pytest.fixture
def share_env(corvane, base, tmp_path):
    """HOME and the data folder under `base`; the VM "dev box" off, its share in VELTO-Shared mapped by the
    hypervisor; a second VM with a folder of its own."""
    home = os.path.join(base, "home")
    old = os.path.join(home, "VELTO-Shared", "dev-box")
    other = os.path.join(base, "other")
    os.makedirs(old)
    os.makedirs(other)
    os.makedirs(tmp_path / "mac")
    env = dict(corvane.env, HOME=home, VELTO_DATA_DIR=os.path.join(base, "data"), SIM_MACOS_HOME=str(tmp_path / "mac"),
               PATH=os.path.join(SIM, "macos") + os.pathsep + os.environ["PATH"])
    corvane.run("_sim", "addvm", VM)
    corvane.run("sharedfolder", "add", VM, "--name", "velto-share", "--hostpath", old, "--automount",
                "--auto-mount-point", "/home/vmuser/Shared")
    os.makedirs(env["VELTO_DATA_DIR"], exist_ok=True)
    with open(os.path.join(env["VELTO_DATA_DIR"], "state.json"), "w", encoding="utf-8") as f:
        json.dump({"server_url": "", "email": "", "image_version": "", "image_sha256": "", "template_ready": False,
                   "selected": "", "share_root_pinned": True, "hostx_cli": "",
                   "vms": [{"id": ID, "name": "dev box", "machine": VM, "share_dir": old},
                           {"id": OTHER, "name": "other", "machine": "VELTO-" + OTHER, "share_dir": other}]}, f)
    return env, old


def call(env, command, **args):
    r = subprocess.run([DEV, "call", command, json.dumps(args)], env=env, capture_output=True, text=True, timeout=120)
    return json.loads(r.stdout.strip().splitlines()[-1])


def set_share_dir_field(env, folder):
    path = os.path.join(env["VELTO_DATA_DIR"], "state.json")
    with open(path, encoding="utf-8") as f:
        state = json.load(f)
    state["vms"][0]["share_dir"] = folder
    with open(path, "w", encoding="utf-8") as f:
        json.dump(state, f)


def share_dir(env):
    with open(os.path.join(env["VELTO_DATA_DIR"], "state.json"), encoding="utf-8") as f:
        return json.load(f)["vms"][0]["share_dir"]


def mapped(corvane):
    return corvane.info(VM).get("SharedFolderPathMachineMapping1")


def test_check_refuses_what_cannot_be_shared(corvane, base, share_env):
    env, old = share_env
    home = env["HOME"]
    os.makedirs(os.path.join(home, "Library", "x"))
    os.makedirs(os.path.join(old, "inner"))
    open(os.path.join(base, "file"), "w").close()
    in_tmp = tempfile.mkdtemp()
    cases = [
        ("x", "请选择一个完整的文件夹路径"),
        (os.path.join(base, "missing"), f"找不到这个文件夹：{base}/missing: No such file or directory"),
        (os.path.join(base, "file"), "选的不是文件夹"),
        ("/", "不能直接共享整个磁盘，请在里面新建一个文件夹再选"),
        (home, "不能共享整个用户目录（或它的上级），请选一个专门的文件夹"),
        (base, "不能共享整个用户目录（或它的上级），请选一个专门的文件夹"),
        ("/usr/share", "这是系统目录，不能共享：/usr"),
        (in_tmp, "这是系统目录，不能共享：/tmp"),
        (os.path.join(home, "Library", "x"), f"这是系统目录，不能共享：{home}/Library"),
        (env["VELTO_DATA_DIR"], "这是 VELTO 存放数据和虚拟机的位置，不能共享"),
        (os.path.join(base, "other"), "这个位置和另一台虚拟机的共享文件夹重叠了，请换一个"),
        (old + "/", "这就是现在的共享文件夹"),
        (os.path.join(old, "inner"), "新文件夹不能在现在的共享文件夹里面，也不能是它的上级"),
    ]
    try:
        for path, text in cases:
            assert call(env, "share_check", id=ID, path=path)["error"] == text, path
    finally:
        os.rmdir(in_tmp)
    with tmpfs(os.path.join(base, "disk")) as disk:
        assert call(env, "share_check", id=ID, path=disk)["error"] == "不能直接共享整个磁盘，请在里面新建一个文件夹再选"
        # A folder on a read-only volume: refused after every other test, with the reason.
        os.makedirs(os.path.join(disk, "in"))
        subprocess.run(["mount", "-o", "remount,ro", disk], check=True)
        r = call(env, "share_check", id=ID, path=os.path.join(disk, "in"))
        assert r["error"] == "这个文件夹写不进去（只读或没有权限），请换一个: Read-only file system", r
    assert call(env, "share_check", id="nope", path="/x")["error"] == "找不到这台虚拟机"

    fresh = os.path.join(base, "new")
    os.makedirs(os.path.join(fresh, "a"))
    open(os.path.join(old, "one"), "w").close()
    os.makedirs(os.path.join(old, ".clipboard"))
    r = call(env, "share_check", id=ID, path=f"  {fresh}\t")
    assert r == {"result": {"path": fresh, "old_files": 2, "new_files": 1, "warnings": []}}
    assert os.listdir(fresh) == ["a"]  # the probe is gone again
    docs = os.path.join(home, "Documents", "share")
    os.makedirs(docs)
    assert call(env, "share_check", id=ID, path=docs)["result"]["warnings"] == ["mac_privacy"]
    # An empty path: the VM's default folder, made on the spot (a free name beside the
    # old one, which is not empty).
    set_share_dir_field(env, fresh)
    r = call(env, "share_check", id=ID, path="")["result"]
    assert r["path"].startswith(old + "-") and os.path.isdir(r["path"]) and r["old_files"] == 1, r


def test_a_home_in_a_system_folder_keeps_its_own_folders_shareable(corvane, base, share_env):
    """A home under /tmp (or root's under /var on the Mac): the default folder the client
    makes there, and other folders of that home, can be shared; /tmp outside it cannot."""
    env, _ = share_env
    home = tempfile.mkdtemp(prefix="velto-home-")
    outside = tempfile.mkdtemp(prefix="velto-outside-")
    try:
        env = dict(env, HOME=home)
        os.makedirs(os.path.join(home, "work"))
        os.makedirs(os.path.join(home, "Library", "x"))
        r = call(env, "share_check", id=ID, path="")
        assert r.get("result", {}).get("path", "").startswith(home + "/"), r
        assert call(env, "share_check", id=ID, path=os.path.join(home, "work"))["result"]["path"] == \
            os.path.join(home, "work")
        for path, text in [(outside, "这是系统目录，不能共享：/tmp"),
                           (os.path.join(home, "Library", "x"), f"这是系统目录，不能共享：{home}/Library"),
                           (home, "不能共享整个用户目录（或它的上级），请选一个专门的文件夹")]:
            assert call(env, "share_check", id=ID, path=path)["error"] == text, path
    finally:
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(outside, ignore_errors=True)


def test_change_moves_the_files_onto_another_volume(corvane, base, share_env):
    env, old = share_env
    os.makedirs(os.path.join(old, "tree", "deep"))
    blob = os.urandom(3 << 20)
    with open(os.path.join(old, "tree", "deep", "f"), "wb") as f:
        f.write(blob)
    with open(os.path.join(old, "same"), "w") as f:
        f.write("old")
    os.makedirs(os.path.join(old, "linked"))
    os.symlink("/etc/passwd", os.path.join(old, "linked", "pw"))
    os.mkfifo(os.path.join(old, "pipe"))
    os.makedirs(os.path.join(old, ".clipboard"))

    corvane.run("_sim", "setstate", VM, "saved")
    with tmpfs(os.path.join(base, "disk")) as disk:
        new = os.path.join(disk, "share")
        os.makedirs(new)
        with open(os.path.join(new, "same"), "w") as f:
            f.write("new")
        assert call(env, "set_share_dir", id=ID, path=new, moveFiles=True)["error"] == "请先关机，再修改共享文件夹"
        corvane.run("_sim", "setstate", VM, "poweroff")
        r = call(env, "set_share_dir", id=ID, path=new, moveFiles=True)["result"]
        assert r["moved"] == 1 and r["conflicts"] == ["same"] and sorted(r["failed"]) == ["linked", "pipe"], r
        with open(os.path.join(new, "tree", "deep", "f"), "rb") as f:
            assert f.read() == blob
        assert not os.path.exists(os.path.join(old, "tree"))
        assert not os.path.exists(os.path.join(new, "linked")) and not os.path.exists(os.path.join(new, "pipe"))
        assert os.path.islink(os.path.join(old, "linked", "pw")) and os.path.exists(os.path.join(old, "pipe"))
        assert open(os.path.join(new, "same")).read() == "new" and open(os.path.join(old, "same")).read() == "old"
        assert os.path.isdir(os.path.join(old, ".clipboard"))
        assert share_dir(env) == new and mapped(corvane) == new
        assert f"「dev box」共享文件夹改为：{new}（原来是 {old}）" in log_text(env)
        assert "搬文件：1 项搬过去，1 项同名没搬，2 项出错" in log_text(env)

        # The hypervisor refuses the next folder: the mapping it had is back.
        with open(os.path.join(corvane.home, "faults.json"), "w") as f:
            json.dump([{"args": ["sharedfolder", "add", "*", "--name", "velto-share", "--hostpath", old],
                        "stderr": "no room", "exit": 1}], f)
        r = call(env, "set_share_dir", id=ID, path=old, moveFiles=False)
        assert r["error"].startswith("修改共享文件夹失败，还是原来的位置: "), r
        assert "no room" in r["error"]
        assert mapped(corvane) == new and share_dir(env) == new
        assert "修改共享文件夹失败：修改共享文件夹失败，还是原来的位置" in log_text(env)
        os.remove(os.path.join(corvane.home, "faults.json"))
        # Back without moving: the counts are zero and nothing moved.
        assert call(env, "set_share_dir", id=ID, path=old, moveFiles=False) == {
            "result": {"moved": 0, "conflicts": [], "failed": []}}
        assert mapped(corvane) == old and os.path.isdir(os.path.join(new, "tree"))


def test_open_share_dir_recreates_and_opens_the_folder(share_env, tmp_path):
    env, old = share_env
    # The desktop's opener of this machine, recording its arguments (one per line).
    tools = tmp_path / "tools"
    tools.mkdir()
    log = tmp_path / "xdg-open.log"
    (tools / "xdg-open").write_text(f"#!/bin/sh\nprintf '%s\\n' \"$@\" >> '{log}'\n")
    (tools / "xdg-open").chmod(0o755)
    env = dict(env, PATH=f"{tools}{os.pathsep}{env['PATH']}")
    shutil.rmtree(old)
    assert call(env, "open_share_dir", id=ID) == {"result": None}
    assert os.path.isdir(old)
    # The tool is started, not waited for.
    wait_for(lambda: log.exists() and log.read_text().endswith("\n"), "the opener's call")
    assert log.read_text() == old + "\n"
    assert not (tmp_path / "mac" / "open.log").exists()
    # A folder that is a file now is not handed on.
    shutil.rmtree(old)
    open(old, "w").close()
    assert "error" in call(env, "open_share_dir", id=ID)
    assert log.read_text() == old + "\n"
    os.remove(old)
    set_share_dir_field(env, "")
    assert call(env, "open_share_dir", id=ID)["error"] == "这台虚拟机还没有共享文件夹，关机后重新启动一次就会自动加上"
    assert call(env, "open_share_dir", id="nope")["error"] == "找不到这台虚拟机"


def test_pick_share_dir_asks_in_the_folder_chooser(share_env, base):
    env, old = share_env
    chosen = os.path.join(base, "picked")
    os.makedirs(chosen)
    with x_session() as display:
        full = dict(env, **display)

        def pick(keys):
            proc = subprocess.Popen([DEV, "call", "pick_share_dir", json.dumps({"id": ID, "title": "选择共享文件夹"})],
                                    env=full, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                [window] = wait_for(lambda: search(full, "--name", "^选择共享文件夹$"), "the folder chooser", timeout=30)
                pid = subprocess.run(["xdotool", "getwindowpid", window], env=full, capture_output=True, text=True,
                                     check=True, timeout=30).stdout.strip()
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    args.append(f.read().decode().split("\0"))
                subprocess.run(["xdotool", "windowfocus", "--sync", window], env=full, check=True, timeout=30)
                for k in keys:
                    subprocess.run(["xdotool", *k[:-1], "--window", window, k[-1]], env=full, check=True, timeout=30)
                out, err = proc.communicate(timeout=30)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
            return json.loads(out.strip().splitlines()[-1])

        args = []
        assert pick([("type", "--delay", "20", chosen), ("key", "Return")]) == {"result": chosen}
        # It starts beside the current folder; velto-dev has no window to sit on.
        assert f"--filename={os.path.dirname(old)}/" in args[0] and not any(a.startswith("--attach") for a in args[0])
        assert pick([("key", "Escape")]) == {"result": None}
