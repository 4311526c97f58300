"""`fusion_launch` end to end under `velto-dev serve`: the terminal of the stand-in VM
"dev box" opens as a viewer window on a virtual display of this machine, through a
loopback listener whose connections ride the launch's SSH session; the password
file, the viewer's arguments, the replacement of a viewer by the next launch, the
end of viewers with stop_vm, the errors in their words, and the install step, failing
and, for Claude Desktop, through to its window. The
Mac way (VELTO_TEST_MAC_VIEWER=1): the launch prepares the viewer package and the
application's wrapper and starts the wrapper's program."""
import hashlib
import io
import json
import os
import plistlib
import re
import stat
import subprocess
import tarfile
import urllib.request

from desktop import x_session
from net_fixtures import log_text, wait_for
from page_harness import DevServe
from test_fusion_script import CLAUDE
from test_hostx_link import boot_linked_vm, in_vm
from test_vm_config import ID, VM, env, keyring, svc  # noqa: F401 (fixtures)
from vm_fixtures import corvane, edit_vm  # noqa: F401 (fixture)

ALPHABET = set("ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789")
# Prints 100 lines at once and exits with the code the VM user left for it.
APT = "#!/bin/sh\nfor i in $(seq 100); do echo \"Unpacking part $i\"; done\nexit $(cat /home/vmuser/apt-code)\n"


def invoke(served, command, **args):
    req = urllib.request.Request(f"{served.base}__velto/invoke/{command}", data=json.dumps(args).encode(),
                                 headers={"X-Velto-Token": served.token, "Content-Type": "application/json"},
                                 method="POST")
    with urllib.request.urlopen(req, timeout=300) as r:
        return json.loads(r.read())


def opened(reply, title):
    """True for the launch's answer that the window is open, or, when the viewer took
    longer than the launch waits (a busy machine), that it is still opening; the
    window itself is checked on the display."""
    return reply in ({"ok": title + "已经打开"}, {"ok": title + "还在打开，窗口出来要再等一会儿"})


def run_dir(env):
    return os.path.join(env["VELTO_DATA_DIR"], "fusion", "run")


def viewers(env):
    """(pid, argv) of every xpra viewer attached through a launch of this client: other
    tests on the machine may have theirs, and a viewer's child is a copy of it until it
    runs its own program."""
    out = subprocess.run(["ps", "-eo", "pid=,ppid=,args="], capture_output=True, text=True).stdout
    procs = {}
    for line in out.splitlines():
        pid, ppid, args = (line.split(None, 2) + ["", ""])[:3]
        if "/usr/bin/xpra attach tcp://127.0.0.1:" in args and f"--password-file={run_dir(env)}/" in args:
            procs[int(pid)] = (int(ppid), args.split())
    return [(pid, words[words.index("attach"):]) for pid, (ppid, words) in procs.items() if ppid not in procs]


def windows(xenv):
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", " · dev box$"], env=xenv, capture_output=True,
                       text=True)
    return r.stdout.split()


def one_window(xenv, env, corvane):
    try:
        wait_for(lambda: len(windows(xenv)) == 1, "one window of the VM", timeout=300)
    except AssertionError as e:
        raise AssertionError(f"{e}; the display shows {window_names(xenv)}; viewers {viewers(env)}; "
                             f"their logs end: {log_ends(os.path.join(env['VELTO_DATA_DIR'], 'fusion'))}; "
                             f"the VM's session logs end: {vm_session_logs(corvane)}") from None


def log_ends(folder):
    names = sorted(n for n in os.listdir(folder) if n.endswith(".log")) if os.path.isdir(folder) else []
    return {n: open(os.path.join(folder, n), errors="replace").read()[-1500:] for n in names}


def vm_session_logs(corvane):
    """The ends of the logs of the fusion sessions' servers, read from the VM's home on this machine."""
    try:
        home = os.path.join(corvane.folder(VM), "guest", "home", "vmuser")
    except (AssertionError, KeyError, subprocess.SubprocessError) as e:
        return f"(the VM's folder is unknown: {e!r})"
    return log_ends(os.path.join(home, ".velto", "fusion"))


def window_names(xenv):
    ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "."], env=xenv, capture_output=True,
                         text=True).stdout.split()
    return [subprocess.run(["xdotool", "getwindowname", i], env=xenv, capture_output=True, text=True).stdout.strip()
            for i in ids]


def test_the_terminal_opens_as_a_window_and_goes_with_its_vm(corvane, tmp_path, env, svc):
    def set_up():
        corvane.scenario(VM, private_tmp=True, sudo=True, usr_local_bin={"apt": APT, "claude-desktop": CLAUDE})

    ssh_port, _ = boot_linked_vm(corvane, tmp_path, env, svc, before_start=set_up)
    edit_vm(env, hostx={"enabled": False, "dir": "", "cmd": ""})
    with x_session() as xenv:
        served_env = dict(env, DISPLAY=xenv["DISPLAY"])
        with DevServe(served_env, ["--background"]) as served:
            assert invoke(served, "fusion_launch", id=ID, which="Terminal")["err"] == "不认识的软件：Terminal"

            assert opened(invoke(served, "fusion_launch", id=ID, which="terminal"), "终端")
            log = log_text(env)
            assert log.index("正在连接虚拟机，准备打开终端…") < log.index("正在打开终端…")
            [name] = os.listdir(run_dir(env))
            local_port = int(re.fullmatch(rf"{ID}-terminal-(\d+)\.pass", name).group(1))
            pass_file = os.path.join(run_dir(env), name)
            assert stat.S_IMODE(os.stat(pass_file).st_mode) == 0o600
            password = open(pass_file, encoding="ascii").read()
            assert len(password) == 32 and set(password) <= ALPHABET
            [(first, argv)] = viewers(env)
            assert argv[:3] == ["attach", f"tcp://127.0.0.1:{local_port}/", f"--password-file={pass_file}"]
            assert not any(password in a for a in argv)
            assert f"本机端口 {local_port} → 虚拟机 14600" in log_text(env)
            one_window(xenv, env, corvane)

            # The VM's xpra checks the password of every connection through the listener.
            wrong = tmp_path / "wrong"
            wrong.write_text(password[::-1])
            info = ["xpra", "info", f"tcp://127.0.0.1:{local_port}/"]
            r = subprocess.run([*info, f"--password-file={wrong}"], capture_output=True, text=True, timeout=120)
            assert r.returncode != 0
            copy = tmp_path / "copy"
            copy.write_text(password)
            r = subprocess.run([*info, f"--password-file={copy}"], capture_output=True, text=True, timeout=120)
            assert r.returncode == 0 and "server.mode=" in r.stdout, r.stderr

            # The next launch ends the first viewer; one window stays.
            assert opened(invoke(served, "fusion_launch", id=ID, which="terminal"), "终端")
            wait_for(lambda: "融合模式窗口已关闭（终端，" in log_text(env), "the first viewer's watcher")
            [(second, _)] = viewers(env)
            assert second != first and not os.path.exists(pass_file)
            one_window(xenv, env, corvane)

            # The install step: one progress line for 100 lines at once. A failure is told in the
            # page's words, English by its key; the package manager's own words go to the log.
            in_vm(env, ssh_port, "echo 1 > ~/apt-code", key=env["TEST_KEY"], known=False)
            reply = invoke(served, "fusion_launch", id=ID, which="claude")
            words = "没能在虚拟机里装好 Claude Desktop，原因写在日志里，请稍后再试"
            assert reply == {"err": words, "i18n": [{"text": words, "key": "be.fx.install_failed",
                                                     "args": {"title": "Claude Desktop"}}]}
            log = log_text(env)
            assert log.count("正在安装 Claude Desktop：") == 1 and "正在安装 Claude Desktop：Unpacking part 1\n" in log + "\n"
            # The log's one line keeps the output's lines apart by blanks.
            tail = " ".join(f"Unpacking part {i}" for i in range(91, 101))
            assert f"WARN  fusion 在虚拟机里安装 claude-desktop 失败（退出码 1）：{tail}\n" in log

            # No script of ours and none of the system's: the VM has no fusion support.
            in_vm(env, ssh_port, "rm -rf ~/.velto/fusion && touch ~/.velto/fusion", key=env["TEST_KEY"], known=False)
            reply = invoke(served, "fusion_launch", id=ID, which="terminal")["err"]
            assert reply == "这台虚拟机的系统还不支持融合模式，请先「更新系统」"
            assert re.search(r"融合脚本没能写进虚拟机（\d+）：.*，改用系统里的", log_text(env))
            in_vm(env, ssh_port, "rm -f ~/.velto/fusion", key=env["TEST_KEY"], known=False)

            edit_vm(env, ssh_port=0)
            assert invoke(served, "fusion_launch", id=ID, which="terminal")["err"] == \
                "还连不上这台虚拟机，可能还没开好机或系统版本太旧，请稍后再试"
            edit_vm(env, ssh_port=ssh_port)

            # Stopping the VM ends its viewer, whose watcher removes the password file.
            invoke(served, "stop_vm", id=ID)
            wait_for(lambda: not viewers(env) and not os.listdir(run_dir(env)), "the viewer's end", timeout=120)
            assert invoke(served, "fusion_launch", id=ID, which="terminal")["err"] == "虚拟机没在运行，请先启动虚拟机"


# The package manager's stand-in, run as root through sudo: it checks how it was called,
# shows its progress over a few seconds, and installs a Claude Desktop whose program opens
# an xterm under the name Claude Desktop runs by (the single-instance guard looks for it),
# with a package query that knows it from then on.
CLAUDE_XTERM = """#!/bin/bash
echo "$*" >> /tmp/claude-args
exec -a /usr/lib/claude-desktop/claude-desktop xterm -T Claude -e sleep 3600
"""
DPKG_QUERY = """#!/bin/sh
for last; do :; done
if [ "$last" = claude-desktop ]; then printf 0.14.1; exit 0; fi
exec /usr/bin/dpkg-query "$@"
"""
APT_INSTALL = f"""#!/bin/bash
set -e
echo "Reading package lists..."
[ "$(id -un) $*" = "root install -y claude-desktop" ] || {{ echo "E: called as $(id -un) $*"; exit 100; }}
sleep 3
echo "Setting up claude-desktop (0.14.1) ..."
cat > /usr/local/bin/claude-desktop <<'EOF'
{CLAUDE_XTERM}EOF
cat > /usr/local/bin/dpkg-query <<'EOF'
{DPKG_QUERY}EOF
chmod 755 /usr/local/bin/claude-desktop /usr/local/bin/dpkg-query
"""


def test_claude_desktop_is_installed_and_opens_as_a_window(corvane, tmp_path, env, svc):
    def set_up():
        corvane.scenario(VM, private_tmp=True, sudo=True, usr_local_bin={"apt": APT_INSTALL})

    ssh_port, _ = boot_linked_vm(corvane, tmp_path, env, svc, before_start=set_up)
    edit_vm(env, hostx={"enabled": False, "dir": "", "cmd": ""}, display={"vm_zoom": 0, "fusion_zoom": 125})

    def vm(command):
        r = in_vm(env, ssh_port, command, key=env["TEST_KEY"], known=False)
        assert r.returncode == 0, (command, r.stderr)
        return r.stdout

    vm("mkdir -p ~/.config/Claude && echo '{\"isMaximized\": true, \"isFullScreen\": true, \"x\": 5}' "
       "> ~/.config/Claude/window-state.json")
    with x_session() as xenv:
        with DevServe(dict(env, DISPLAY=xenv["DISPLAY"]), ["--background"]) as served:
            assert opened(invoke(served, "fusion_launch", id=ID, which="claude"), "Claude Desktop")
            log = log_text(env)
            steps = ["正在连接虚拟机，准备打开Claude Desktop…", "第一次用要先在虚拟机里安装 Claude Desktop…",
                     "正在安装 Claude Desktop：Reading package lists...",
                     "正在安装 Claude Desktop：Setting up claude-desktop (0.14.1) ...",
                     "已在虚拟机里装好 claude-desktop", "正在打开Claude Desktop…", "融合模式打开Claude Desktop（本机端口 "]
            at = [log.find(step) for step in steps]
            assert -1 not in at and at == sorted(at), list(zip(steps, at))
            # The session runs the app at the size chosen for the VM's fusion windows.
            assert vm("cat /tmp/claude-args") == "--password-store=gnome-libsecret --force-device-scale-factor=1.25\n"
            assert "claude=0.14.1\n" in vm("~/.velto/fusion/velto-fusion check")
            # Its login goes to a keyring on the session's own bus; it leaves the placing of
            # its window to the session.
            secrets = "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/$(id -u)/velto-fusion-bus-101 dbus-send " \
                      "--session --dest=org.freedesktop.DBus --print-reply / org.freedesktop.DBus.NameHasOwner " \
                      "string:org.freedesktop.secrets"
            wait_for(lambda: "boolean true" in vm(secrets), "the keyring on the session's bus", timeout=30)
            assert json.loads(vm("cat ~/.config/Claude/window-state.json")) == \
                {"isMaximized": False, "isFullScreen": False, "x": 5}
            [name] = os.listdir(run_dir(env))
            pass_file = os.path.join(run_dir(env), name)
            local_port = int(re.fullmatch(rf"{ID}-claude-(\d+)\.pass", name).group(1))
            [(first, argv)] = viewers(env)
            assert argv[:3] == ["attach", f"tcp://127.0.0.1:{local_port}/", f"--password-file={pass_file}"]
            assert f"本机端口 {local_port} → 虚拟机 14601" in log
            one_window(xenv, env, corvane)
            wait_for(lambda: window_names(xenv).count("Claude · dev box") == 1, "the app's window", timeout=60)

            # Installed now: the next launch goes straight to the running app, whose single
            # instance lives on the session's own display, and replaces the viewer.
            assert opened(invoke(served, "fusion_launch", id=ID, which="claude"), "Claude Desktop")
            assert log_text(env).count("第一次用要先在虚拟机里安装") == 1
            assert vm("cat /tmp/claude-args").count("\n") == 1
            wait_for(lambda: "融合模式窗口已关闭（Claude Desktop，" in log_text(env), "the first viewer's watcher")
            [(second, _)] = viewers(env)
            assert second != first and not os.path.exists(pass_file)
            one_window(xenv, env, corvane)

            # Claude Desktop on the VM's own desktop: one instance at a time.
            vm("~/.velto/fusion/velto-fusion stop claude; for i in $(seq 300); do "
               "pgrep -f ^/usr/lib/claude-desktop/ >/dev/null || break; sleep 0.1; done; "
               "DISPLAY=:0 setsid bash -c 'exec -a /usr/lib/claude-desktop/claude-desktop sleep 600' "
               "</dev/null >/dev/null 2>&1 & "
               "for i in $(seq 300); do pgrep -f ^/usr/lib/claude-desktop/ >/dev/null && break; sleep 0.1; done")
            assert invoke(served, "fusion_launch", id=ID, which="claude")["err"] == \
                "Claude Desktop 已经在虚拟机桌面里开着了，请先在虚拟机里退出它（同一时间只能开一个）"

            invoke(served, "stop_vm", id=ID)
            wait_for(lambda: not viewers(env) and not os.listdir(run_dir(env)), "the viewer's end", timeout=120)


# The stand-in package's program, which also notes its arguments and leaves out the
# options the system's xpra 3.x does not know.
LOGGING_LAUNCHER = """#!/usr/bin/python3 -S
import json, os, sys
with open(os.environ["TEST_VIEWER_ARGV"], "a", encoding="utf-8") as f:
    f.write(json.dumps(sys.argv) + "\\n")
MAC_ONLY = ("--dock-icon=", "--splash=", "--reconnect=")
os.execvp("xpra", ["xpra", *[a for a in sys.argv[1:] if not a.startswith(MAC_ONLY)]])
"""


def logging_viewer_package(tmp_path):
    """The stand-in viewer package with LOGGING_LAUNCHER as its program: (bytes, sha256, size)."""
    from test_fusion_viewer import MACOS
    made = tmp_path / "made.pkg"
    subprocess.run([os.path.join(MACOS, "viewer-pkg"), str(made)], check=True, capture_output=True)
    out = io.BytesIO()
    with tarfile.open(made) as src, tarfile.open(fileobj=out, mode="w") as dst:
        for m in src.getmembers():
            data = src.extractfile(m).read() if m.isfile() else None
            if m.name.endswith("/Contents/MacOS/Xpra"):
                data = LOGGING_LAUNCHER.encode()
                m.size = len(data)
            dst.addfile(m, io.BytesIO(data) if data is not None else None)
    data = out.getvalue()
    return data, hashlib.sha256(data).hexdigest(), len(data)


def test_the_mac_way_prepares_the_viewer_and_starts_the_wrappers_program(corvane, tmp_path, env, svc):
    from test_fusion_viewer import MACOS, NAME, PKG_PATH, VendorSim
    # A /tmp of the VM's own: its session's display does not meet another test's.
    ssh_port, _ = boot_linked_vm(corvane, tmp_path, env, svc,
                                 before_start=lambda: corvane.scenario(VM, private_tmp=True))
    edit_vm(env, hostx={"enabled": False, "dir": "", "cmd": ""})
    # Only the Mac tools the viewer and the wrapper use come first on PATH.
    tools = tmp_path / "mactools"
    tools.mkdir()
    for tool in ("pkgutil", "codesign", "plutil", "sips", "iconutil"):
        (tools / tool).symlink_to(os.path.join(MACOS, tool))
    argv_log = tmp_path / "viewer-argv"
    data, sha256, size = logging_viewer_package(tmp_path)
    with VendorSim(tmp_path / "vendor") as vendor, x_session() as xenv:
        vendor.faults()
        vendor.put(PKG_PATH, data)
        served_env = dict(env, **vendor.env(), DISPLAY=xenv["DISPLAY"], SIM_MACOS_HOME=str(tmp_path / "mac"),
                          PATH=str(tools) + os.pathsep + env.get("PATH", os.environ["PATH"]),
                          VELTO_TEST_MAC_VIEWER="1", TEST_VIEWER_ARGV=str(argv_log),
                          VELTO_TEST_FUSION_MIRROR_BASE=f"https://{NAME}:{vendor.port}/mirror/fusion/",
                          VELTO_TEST_FUSION_VIEWER_URL=vendor.base + PKG_PATH,
                          VELTO_TEST_FUSION_VIEWER_SHA256=sha256, VELTO_TEST_FUSION_VIEWER_SIZE=str(size))
        with DevServe(served_env, ["--background"]) as served:
            assert opened(invoke(served, "fusion_launch", id=ID, which="terminal"), "终端")
            log = log_text(env)
            steps = ["正在连接虚拟机，准备打开终端…", "第一次用要下载融合模式组件（约 ", "正在解压融合模式组件…",
                     "正在设置融合模式组件…", "正在打开终端…", "融合模式打开终端（本机端口 "]
            at = [log.find(step) for step in steps]
            assert -1 not in at and at == sorted(at), list(zip(steps, at))

            app = os.path.join(env["VELTO_DATA_DIR"], "fusion", "apps", "terminal.app")
            with open(os.path.join(app, "Contents", "Info.plist"), "rb") as f:
                assert plistlib.load(f)["CFBundleName"] == "终端 (VM)"
            icon = os.path.join(app, "Contents", "Resources", "velto-app.png")
            assert os.path.exists(icon), "the VM's terminal sends its icon"
            [argv] = [json.loads(line) for line in argv_log.read_text().splitlines()]
            assert argv[0] == os.path.join(app, "Contents", "MacOS", "Xpra")
            assert argv[1] == "attach" and f"--dock-icon={icon}" in argv
            one_window(xenv, env, corvane)
            invoke(served, "stop_vm", id=ID)
            wait_for(lambda: not viewers(env), "the viewer's end", timeout=120)
