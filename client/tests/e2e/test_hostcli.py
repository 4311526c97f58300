"""The host-exec settings commands and the host commands on this machine through
`velto-dev call`: hostx_set with its checks, the host command scripts in <data>/bin
and the PATH lines in the shell start files; the host command script's own choice of
VM from vms.txt; the folder chooser (zenity) and the terminal window (xterm) under
Xvfb, and the launcher the terminal runs, which shows how the session ended and waits
for a key before the window goes."""
import json
import os
import pty
import select
import stat
import subprocess
import time

import pytest

from desktop import search, wait_until, x_session

DEV = os.environ["VELTO_DEV"]
ID = "0000abcd"


@pytest.fixture
def env(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    data = tmp_path / "data"
    data.mkdir()
    e = dict(os.environ, HOME=str(home), VELTO_DATA_DIR=str(data), SHELL="")
    subprocess.run([DEV, "state", "save-default"], env=e, check=True, capture_output=True)
    saved = json.loads((data / "state.json").read_text(encoding="utf-8"))
    saved["vms"] = [{"id": ID, "name": "dev box", "machine": "VELTO-" + ID, "ssh_port": 2222,
                     "hostx": {"dir": "", "enabled": False, "cmd": ""}}]
    (data / "state.json").write_text(json.dumps(saved), encoding="utf-8")
    return e


def call(env, command, args, timeout=60):
    r = subprocess.run([DEV, "call", command, json.dumps(args)], env=env, capture_output=True, text=True,
                       timeout=timeout)
    return json.loads(r.stdout.strip().splitlines()[-1])


def state(env):
    with open(os.path.join(env["VELTO_DATA_DIR"], "state.json"), encoding="utf-8") as f:
        return json.load(f)


def bin_dir(env):
    return os.path.join(env["VELTO_DATA_DIR"], "bin")


def hostx(env):
    return os.path.join(env["VELTO_DATA_DIR"], "hostx")


def test_settings_are_checked_stored_and_the_host_commands_installed(env, tmp_path):
    proj = tmp_path / "srv" / "proj"
    proj.mkdir(parents=True)
    home = env["HOME"]
    open(os.path.join(home, ".zshrc"), "w").write("alias ll='ls -l'")
    args = {"id": ID, "enabled": True, "dir": f' "{proj}/" ', "cmd": None, "cli": "cc2 ai"}
    for _ in range(2):
        assert call(env, "hostx_set", args) == {"result": None}
    vm = state(env)["vms"][0]
    assert vm["hostx"] == {"dir": str(proj), "enabled": True, "cmd": ""}
    assert state(env)["hostx_cli"] == "cc2 ai"
    assert sorted(os.listdir(bin_dir(env))) == ["ai", "cc2"]
    for name in ("ai", "cc2"):
        assert stat.S_IMODE(os.stat(os.path.join(bin_dir(env), name)).st_mode) == 0o755
    line = f'export PATH="$PATH:{bin_dir(env)}" # velto-claude-path\n'
    assert open(os.path.join(home, ".zshrc")).read() == "alias ll='ls -l'\n" + line
    # No .bashrc: no .bash_profile is made.
    assert not os.path.exists(os.path.join(home, ".bash_profile"))
    # The VM login key is there for the scripts.
    assert open(os.path.join(hostx(env), "vm_key.pub")).read().startswith("ssh-ed25519 ")
    assert stat.S_IMODE(os.stat(os.path.join(hostx(env), "vm_key")).st_mode) == 0o600

    # A rename removes the old script; a new .bash_profile beside a .bashrc reads
    # .profile first, so login shells keep what it sets.
    open(os.path.join(home, ".bashrc"), "w").write("")
    assert call(env, "hostx_set", dict(args, cli="claude   cc")) == {"result": None}
    assert state(env)["hostx_cli"] == ""
    assert sorted(os.listdir(bin_dir(env))) == ["cc", "claude"]
    profile = open(os.path.join(home, ".bash_profile")).read()
    assert profile == '[ -f "$HOME/.profile" ] && . "$HOME/.profile"\n' + line
    assert call(env, "hostx_set", dict(args, cli="cc claude")) == {"result": None}
    assert state(env)["hostx_cli"] == "cc claude"

    # Switching off with the names unchanged leaves the scripts alone.
    before = os.stat(os.path.join(bin_dir(env), "cc")).st_mtime_ns
    os.chmod(os.path.join(bin_dir(env), "cc"), 0o700)
    assert call(env, "hostx_set", dict(args, enabled=False, cli=None, cmd="  claude  ")) == {"result": None}
    assert stat.S_IMODE(os.stat(os.path.join(bin_dir(env), "cc")).st_mode) == 0o700
    assert os.stat(os.path.join(bin_dir(env), "cc")).st_mtime_ns == before
    assert state(env)["vms"][0]["hostx"] == {"dir": str(proj), "enabled": False, "cmd": ""}

    assert call(env, "hostx_set", dict(args, dir="/", cmd=" my tool ")) == {"result": None}
    assert state(env)["vms"][0]["hostx"] == {"dir": "/", "enabled": True, "cmd": "my tool"}


def test_bad_settings_are_refused_and_change_nothing(env, tmp_path):
    proj = tmp_path / "p"
    proj.mkdir()
    base = {"id": ID, "enabled": True, "dir": str(proj), "cmd": None, "cli": None}
    before = state(env)
    cases = [
        ({"cli": "a b c d e f"}, "命令名最多 5 个"),
        ({"cli": "ok " + "x" * 41}, f"命令名「{'x' * 41}」不行：只能用英文字母、数字、点、横线和下划线（比如 claude）"),
        ({"cli": "a/b"}, "命令名「a/b」不行：只能用英文字母、数字、点、横线和下划线（比如 claude）"),
        ({"cli": "-x"}, "命令名「-x」不行：只能用英文字母、数字、点、横线和下划线（比如 claude）"),
        ({"dir": "proj"}, "项目目录要写完整路径（比如 /Users/你/project）"),
        ({"dir": '"/no/such/dir/"'}, "这台电脑上没有这个文件夹：/no/such/dir/"),
        ({"id": "0000ffff"}, "找不到这台虚拟机"),
        ({"cmd": "claude\n--x"}, "启动命令只能写一行"),
    ]
    for change, error in cases:
        assert call(env, "hostx_set", dict(base, **change)) == {"error": error}, change
    assert state(env) == before
    assert not os.path.exists(bin_dir(env))


def host_command(env, tmp_path, rows, answer=None, *args):
    """Runs an installed host command against a vms.txt of `rows`."""
    os.makedirs(hostx(env), exist_ok=True)
    with open(os.path.join(hostx(env), "vms.txt"), "w", encoding="utf-8") as f:
        f.writelines(f"{n}\t{p}\t{s}\n" for n, p, s in rows)
    return subprocess.run([os.path.join(bin_dir(env), "claude"), *args], input=answer, capture_output=True, text=True,
                          env=env, cwd=tmp_path, timeout=60)


def test_the_host_command_picks_a_ready_vm(env, tmp_path):
    assert call(env, "hostx_set", {"id": ID, "enabled": True, "dir": "", "cmd": None, "cli": None}) == {"result": None}
    cli_log = os.path.join(hostx(env), "cli.log")
    tail = f"日志：{cli_log}（虚拟机里：~/.velto/host/session.log）\n"

    if os.path.exists(os.path.join(hostx(env), "vms.txt")):
        os.remove(os.path.join(hostx(env), "vms.txt"))
    r = subprocess.run([os.path.join(bin_dir(env), "claude")], capture_output=True, text=True, env=env)
    assert (r.returncode, r.stderr) == (1, "VELTO [宿主·选虚拟机] 还没有开了本机执行的虚拟机：在 VELTO 客户端里打开虚拟机的「本机执行」\n" + tail)

    two = [("a", 2201, "ok"), ("b b", 2202, "ok")]
    for answer in ("3", "0", "x", ""):
        r = host_command(env, tmp_path, two, answer + "\n")
        assert r.returncode == 1, r
        assert r.stderr == f"  1. a\n  2. b b\n用哪台虚拟机（输入编号）：VELTO [宿主·选虚拟机] 没有这个编号：{answer}\n" + tail

    r = host_command(env, tmp_path, [("a", 2201, "waiting")])
    assert r.stderr.startswith("VELTO [宿主·选虚拟机] 虚拟机「a」的本机执行状态是 waiting，还没就绪："), r.stderr
    r = host_command(env, tmp_path, two, None, "--vm", "c")
    assert r.stderr.startswith("VELTO [宿主·选虚拟机] 没有叫「c」、开了本机执行的虚拟机\n"), r.stderr

    # The chosen VM is not there: ssh fails and its reason is told.
    r = host_command(env, tmp_path, two, None, "--vm", "b b", "--velto-check", "-p", "hi")
    assert r.returncode == 1
    assert "VELTO [宿主·连接虚拟机] ssh 连不上虚拟机（127.0.0.1:2202，" in r.stderr, r.stderr
    log = open(cli_log, encoding="utf-8").read()
    assert f"开始：文件夹 {tmp_path}，参数 2 个，指定虚拟机 b b，检查模式" in log
    assert "虚拟机：a=ok:2201 b b=ok:2202" in log
    assert "用虚拟机 b b，ssh 端口 2202" in log


def test_the_folder_chooser_answers_the_folder_or_nothing(env, tmp_path):
    folder = tmp_path / "picked"
    folder.mkdir()
    with x_session() as xenv:
        env = dict(env, **xenv)
        # The chooser opens on its recent files: go home first, then type the folder.
        for keys, want in ((["alt+Home", "ctrl+l", "type:" + str(folder) + "/", "Return"], str(folder)),
                           (["Escape"], None)):
            proc = subprocess.Popen([DEV, "call", "hostx_pick_dir", json.dumps({"prompt": "选一个文件夹"})], env=env,
                                    stdout=subprocess.PIPE, text=True)
            window = wait_until("the folder chooser", lambda: search(env, "--onlyvisible", "--name", "选一个文件夹"))[0]
            subprocess.run(["xdotool", "windowfocus", "--sync", window], env=env, check=True)
            for key in keys:
                if key.startswith("type:"):
                    subprocess.run(["xdotool", "type", key[5:]], env=env, check=True)
                else:
                    subprocess.run(["xdotool", "key", key], env=env, check=True)
            out, _ = proc.communicate(timeout=60)
            assert json.loads(out.strip().splitlines()[-1]) == {"result": want}


def test_a_terminal_runs_the_host_command_on_the_folder(env, tmp_path):
    folder = tmp_path / "proj"
    folder.mkdir()
    launch = os.path.join(hostx(env), "launch")
    os.makedirs(launch)
    old = os.path.join(launch, "claude-1.command")
    open(old, "w").write("#!/bin/sh\n")
    os.utime(old, (time.time() - 120, time.time() - 120))
    assert call(env, "hostx_open_terminal", {"id": "0000ffff", "dir": str(folder)}) == {"error": "找不到这台虚拟机"}
    assert call(env, "hostx_open_terminal", {"id": ID, "dir": "rel"}) == {
        "error": "项目目录要写完整路径（比如 /Users/你/project）"}
    with x_session() as xenv:
        env = dict(env, **xenv)
        assert call(env, "hostx_open_terminal", {"id": ID, "dir": str(folder)}) == {"result": None}
        cli_log = os.path.join(hostx(env), "cli.log")
        wait_until("the host command in the terminal",
                   lambda: os.path.exists(cli_log) and "指定虚拟机 dev box" in open(cli_log, encoding="utf-8").read())
        # The one argument marks a terminal the client opened.
        assert f"开始：文件夹 {folder}，参数 1 个，指定虚拟机 dev box" in open(cli_log, encoding="utf-8").read()
        # The launcher deleted itself; the old one was pruned.
        assert os.listdir(launch) == []


def test_the_terminal_shows_how_the_session_ended_and_stays_until_a_key(env, tmp_path):
    # The terminal program leaves the launcher to the test, which plays the terminal.
    tools = tmp_path / "tools"
    tools.mkdir()
    copy = tmp_path / "launcher"
    term = tools / "x-terminal-emulator"
    term.write_text(f'#!/bin/sh\n[ "$1" = -e ] && cp "$2" {copy}\n')
    term.chmod(0o755)
    env = dict(env, PATH=f"{tools}:{env['PATH']}")
    assert call(env, "hostx_open_terminal", {"id": ID, "dir": ""}) == {"result": None}
    wait_until("the terminal program to be started", copy.exists)
    launch = os.path.join(hostx(env), "launch")
    [started] = os.listdir(launch)
    done = os.path.join(launch, started.replace(".command", ".done"))

    pid, fd = pty.fork()
    if pid == 0:
        os.execve("/bin/bash", ["bash", str(copy)], env)
    shown = b""

    def read_until(text):
        nonlocal shown
        deadline = time.monotonic() + 60
        while text.encode() not in shown:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                pytest.fail(f"the terminal never showed {text!r}; it showed: {shown.decode(errors='replace')}")
            try:
                shown += os.read(fd, 4096)
            except OSError:
                pytest.fail(f"the launcher ended before {text!r}; it showed: {shown.decode(errors='replace')}")

    try:
        read_until("按任意键关闭窗口…")
        text = shown.decode()
        # The host command's own words about how it ended come first, and the window
        # waits: the launcher is still there and has not said it ended.
        assert text.index("VELTO [宿主·选虚拟机]") < text.index("按任意键关闭窗口…"), text
        assert os.waitpid(pid, os.WNOHANG) == (0, 0)
        assert not os.path.exists(done)
        assert not os.path.exists(os.path.join(launch, started))
        os.write(fd, b"x")
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        assert os.path.exists(done)
    finally:
        try:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
        except (ProcessLookupError, ChildProcessError):
            pass
        os.close(fd)
