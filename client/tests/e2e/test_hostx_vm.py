"""The host link seen from both ends in the stand-in VM: a host command run in a
terminal on this machine starts the coding assistant stand-in in the VM on the
mounted folder; the background preparation installs the assistant from the release
server stand-in through the host-side fetch, and installs nothing from a manifest
signed by another key; the release the service stand-in publishes for the demo passes
the check, and a session that finds no assistant asks and installs it; without a
terminal the launcher asks nobody, leaves /dev/tty alone and says why an install
failed; the set-up clears the fetch folder; the VM's clipboard
reaches this machine's, across two displays; `ssh host` in the VM through the user's
own SSH configuration, and the VM card's SSH command with its password from this
machine, refused once the VM shows another host key."""
import base64
import contextlib
import hashlib
import importlib.util
import json
import os
import re
import shlex
import shutil
import struct
import subprocess
import tempfile
import zlib

import pytest

from desktop import end_group, start_xvfb
from net_fixtures import log_text, wait_for, wait_log
from test_hostx_link import boot_linked_vm, hostx_dir, in_vm, link_starter, linked  # noqa: F401 (fixture)
from test_vm_config import ID, VM, env, keyring, svc  # noqa: F401 (fixtures)
from vm_fixtures import SSH_IMAGE, corvane, edit_vm  # noqa: F401 (fixture)

# The release server's harness, under a name of its own: the service stand-in's
# module, which the VM fixtures use, is also called harness.
_spec = importlib.util.spec_from_file_location(
    "vendor_harness", os.path.join(os.environ["VELTO_SIM_DIR"], "vendor", "harness.py"))
vendor_harness = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(vendor_harness)

DEV = os.environ["VELTO_DEV"]
VERSION = "2.1.7"
ASSISTANT = os.path.join(os.environ["VELTO_SIM_DIR"], "vm", "claude")


@pytest.fixture
def vendor(tmp_path):
    with vendor_harness.VendorSim(tmp_path) as v:
        yield v


@pytest.fixture
def release_key(vendor):
    """The release-signing key where the VM image keeps it: a folder the VM user can read."""
    folder = tempfile.mkdtemp(prefix="vk", dir="/tmp")
    os.chmod(folder, 0o755)
    path = os.path.join(folder, "release.asc")
    with open(path, "wb") as f:
        f.write(vendor.public_key())
    os.chmod(path, 0o644)
    yield path
    shutil.rmtree(folder)


@contextlib.contextmanager
def linked_vm(corvane, tmp_path, env, svc, scenario, release_env):
    """The linked VM with a shared folder at ~/Shared, the release server reachable and
    trusted as `scenario` says, and the host commands "cc2" and "ai". Yields the VM's
    ssh port, the project folder, the shared folder and a function that starts the link
    with `release_env` and extra environment."""
    share = tmp_path / "share"
    share.mkdir(mode=0o777)
    share.chmod(0o777)

    def shared_folder_and_network():
        corvane.run("sharedfolder", "add", VM, "--name", "share", "--hostpath", str(share), "--automount",
                    "--auto-mount-point", "/home/vmuser/Shared")
        corvane.run("modifyvm", VM, "--nat-localhostreachable1", "on")
        corvane.scenario(VM, **scenario)

    port, proj = boot_linked_vm(corvane, tmp_path, env, svc, shared_folder_and_network)
    with open(os.path.join(env["VELTO_DATA_DIR"], "state.json"), encoding="utf-8") as f:
        state = json.load(f)
    state["vms"][0]["share_dir"] = str(share)
    with open(os.path.join(env["VELTO_DATA_DIR"], "state.json"), "w", encoding="utf-8") as f:
        json.dump(state, f)
    r = subprocess.run([DEV, "call", "hostx_set", json.dumps({"id": ID, "enabled": True, "dir": f'"{proj}/"',
                                                             "cmd": None, "cli": "cc2 ai"})],
                       env=env, capture_output=True, text=True, timeout=60)
    assert json.loads(r.stdout.splitlines()[-1]) == {"result": None}, r.stdout + r.stderr
    with link_starter(env) as start_link:
        yield port, proj, share, lambda **extra: start_link(**release_env, **extra)


@pytest.fixture
def vm(corvane, tmp_path, env, svc, vendor, release_key):
    """The linked VM, with the release server stand-in under its own name."""
    with linked_vm(corvane, tmp_path, env, svc, {"hosts": [vendor.hosts_line()], "ca_pem": vendor.ca_pem()},
                   dict(vendor.env(), VELTO_TEST_CLAUDE_RELEASE_KEY=release_key)) as linked:
        yield linked


@pytest.fixture
def service_vm(corvane, tmp_path, env, svc):
    """The linked VM, with the assistant's release published by the service stand-in
    as the demo publishes it, and the VM's view of its address as the demo's image
    gives it."""
    release = svc.control("release", {"kind": "claude", "version": VERSION})
    with open(release["scenario"], encoding="utf-8") as f:
        scenario = json.load(f)
    release_env = {"VELTO_TEST_CLAUDE_RELEASE_BASE": release["base"], "VELTO_TEST_RESOLVE": release["resolve"],
                   "VELTO_TEST_CLAUDE_RELEASE_KEY": release["key"]}
    with linked_vm(corvane, tmp_path, env, svc, scenario, release_env) as linked:
        yield linked


def vm_text(env, port, command):
    r = in_vm(env, port, command)
    assert r.returncode == 0, r.stderr
    return r.stdout


def prepared(env, port):
    """prepare.state once the background preparation has come to an end."""
    def state():
        out = in_vm(env, port, "cat ~/.velto/host/prepare.state 2>/dev/null").stdout
        return out if out == "ok" or out.startswith("fail:") else None
    return wait_for(state, "the background preparation", timeout=180)


def in_terminal(env, cwd, command, answer=None):
    """Runs a shell command on this machine in a terminal of its own (a tmux session
    on a private server); returns its exit status and what it wrote there. `answer`
    (question, keys): once the question is shown, the keys and Return are typed."""
    folder = tempfile.mkdtemp(prefix="tx", dir="/tmp")
    out, status = os.path.join(folder, "out"), os.path.join(folder, "status")
    tmux = ["tmux", "-S", os.path.join(folder, "s"), "-f", "/dev/null"]

    def shown():
        # The terminal's shell makes the file once it runs the command.
        try:
            with open(out, encoding="utf-8", errors="replace") as f:
                return answer[0] in f.read()
        except FileNotFoundError:
            return False
    try:
        subprocess.run(tmux + ["new-session", "-d", "-x", "200", "-y", "50", "-c", str(cwd),
                               f"{command} >{out} 2>&1; echo $? >{status}.new; mv {status}.new {status}"],
                       env=dict(env, SHELL="/bin/sh"), check=True, timeout=30)
        if answer:
            wait_for(shown, f"{answer[0]!r} in the terminal", timeout=120)
            subprocess.run(tmux + ["send-keys", answer[1], "Enter"], check=True, timeout=30)
        wait_for(lambda: os.path.exists(status), f"{command!r} in the terminal", timeout=180)
        with open(status) as f, open(out, encoding="utf-8") as g:
            return int(f.read()), g.read().replace("\r\n", "\n")
    finally:
        subprocess.run(tmux + ["kill-server"], capture_output=True, timeout=30)
        shutil.rmtree(folder)


def assistant_calls(env, port):
    """The calls the assistant stand-in recorded: (folder, arguments) each."""
    calls = []
    for block in vm_text(env, port, "cat ~/.velto-claude-calls 2>/dev/null || :").split("--- call\n")[1:]:
        lines = block.split("\n--- end\n")[0].split("\n")
        calls.append((lines[0], lines[1:]))
    return calls


def test_a_host_command_runs_the_assistant_the_host_fetched_on_the_mounted_folder(corvane, env, vm, vendor):
    port, proj, share, start_link = vm
    with open(ASSISTANT, "rb") as f:
        vendor.publish(VERSION, f.read(), zst=True)
    link = start_link()
    link.wait(lambda s: s.get("state") == "ok", "a ready link")

    assert prepared(env, port) == "ok"
    assert vm_text(env, port, "readlink ~/.local/bin/claude") == f"/home/vmuser/.local/share/claude/versions/{VERSION}\n"
    wait_log(env, "dev box：经宿主下载完成")
    assert f"/rel/{VERSION}/linux-x64/claude.zst" in vendor.requests()
    plog = vm_text(env, port, "cat ~/.velto/host/prepare.log")
    assert f"VELTO Claude Code {VERSION} 已放好" in plog and "Claude Code 已安装：" in plog, plog

    bin_dir = os.path.join(env["VELTO_DATA_DIR"], "bin")
    term_env = dict(env, PATH=bin_dir + os.pathsep + env["PATH"])
    status, out = in_terminal(term_env, proj, "cc2 --velto-check")
    assert status == 0, out
    assert f"VELTO 检查：{proj}\n" in out and out.endswith("全部正常。\n"), out
    checks = [line for line in out.splitlines() if line.startswith("  ✓ ")]
    assert "  ✓ 宿主 → 虚拟机 ssh 登录正常" in checks and f"  ✓ 虚拟机 → 宿主执行正常（工作目录 {proj}）" in checks, out
    assert not assistant_calls(env, port)

    status, out = in_terminal(term_env, proj, "cc2 -p hello")
    assert status == 0, out
    mount = f"/home/vmuser/HostProjects/proj-{hashlib.md5(str(proj).encode()).hexdigest()[:6]}"
    [(folder, args)] = assistant_calls(env, port)
    assert folder == mount
    assert args[0] == "--append-system-prompt" and args[2:] == ["-p", "hello"], args
    prompt = args[1]
    assert prompt.startswith(f"VELTO host session: the user started you from the folder `{proj}` on their own "
                             "computer (the host, Linux). That folder is mounted live in this VM at "
                             f"`{mount}`"), prompt
    # The mount is the host's folder itself.
    (proj / "seen.txt").write_text("from the host\n")
    assert vm_text(env, port, f"cat {mount}/seen.txt") == "from the host\n"


def nothing_installed(env, port):
    out = vm_text(env, port, "ls -A ~/.local/share/claude/versions 2>/dev/null; ls ~/.local/bin/claude 2>&1 || :")
    return out.endswith("No such file or directory\n") and out.count("\n") == 1


def test_a_release_that_fails_its_checks_installs_nothing(corvane, env, vm, vendor, tmp_path):
    port, proj, share, start_link = vm
    # Leftovers of an earlier fetch, which the set-up removes.
    (share / ".velto-dl").mkdir()
    (share / ".velto-dl" / "old.part").write_bytes(b"x")
    other = vendor_harness.make_gpg_key("Someone Else <else@vendor.test>")
    with open(ASSISTANT, "rb") as f:
        binary = f.read()
    vendor.publish(VERSION, binary, zst=True, gpg_home=other)
    link = start_link()
    link.wait(lambda s: s.get("state") == "ok", "a ready link")
    assert not (share / ".velto-dl").exists()

    # Signed by another key: neither the host nor the VM's own network downloads the binary.
    assert prepared(env, port) == "fail:Claude Code 没装上"
    plog = vm_text(env, port, "cat ~/.velto/host/prepare.log")
    assert "VELTO 经宿主下载：manifest 验签失败" in plog, plog
    assert "VELTO 用虚拟机的网络下载：manifest 验签失败" in plog, plog
    assert not [p for p in vendor.requests() if "/linux-x64/" in p]
    assert not (share / ".velto-dl").exists()
    assert nothing_installed(env, port)
    assert "经宿主下载完成" not in log_text(env)

    # A release whose binary is not the one its manifest names: the host refuses to
    # hand it over, the VM refuses what it downloaded itself.
    vendor.publish(VERSION, binary, zst=True)
    vendor.put(f"{VERSION}/linux-x64/claude.zst", subprocess.run(
        ["zstd", "-q", "-c"], input=binary.replace(b"Claude Code", b"Claude C0de"), check=True,
        capture_output=True).stdout)
    vm_text(env, port, "~/.velto/host/prepare")
    assert vm_text(env, port, "cat ~/.velto/host/prepare.state") == "fail:Claude Code 没装上"
    plog = vm_text(env, port, "cat ~/.velto/host/prepare.log")
    assert "VELTO 经宿主下载没成功，改用虚拟机的网络" in plog, plog
    assert "VELTO 用虚拟机的网络下载：校验不符，不用这个文件" in plog, plog
    # The changed binary packs to another size more often than not, so the host refuses
    # it by its size or by its digest.
    wait_log(env, re.compile(r"dev box：经宿主下载失败：(校验不符|文件比预期的大|下载不完整)"))
    assert nothing_installed(env, port)


def test_the_assistant_the_service_publishes_passes_the_check_and_a_session_installs_it(corvane, env, service_vm):
    port, proj, share, start_link = service_vm
    link = start_link()
    link.wait(lambda s: s.get("state") == "ok", "a ready link")
    assert prepared(env, port) == "ok"
    wait_log(env, "dev box：经宿主下载完成")

    bin_dir = os.path.join(env["VELTO_DATA_DIR"], "bin")
    term_env = dict(env, PATH=bin_dir + os.pathsep + env["PATH"])
    status, out = in_terminal(term_env, proj, "cc2 --velto-check")
    assert status == 0, out
    mount = f"/home/vmuser/HostProjects/proj-{hashlib.md5(str(proj).encode()).hexdigest()[:6]}"
    # (A check that starts while the preparation lets go of its lock waits for it.)
    checks = [line for line in out.splitlines() if line.startswith("  ✓ ") and "后台准备" not in line]
    assert checks[:5] == ["  ✓ 宿主 → 虚拟机 ssh 登录正常", "  ✓ 本机执行配置在", f"  ✓ 虚拟机 → 宿主执行正常（工作目录 {proj}）",
                          f"  ✓ 宿主文件夹已挂到 {mount}", "  ✓ 启动命令：claude（/home/vmuser/.local/bin/claude）"], out
    assert out.endswith("全部正常。\n"), out

    # Gone again, once the preparation's update is over: a session asks, installs it
    # through this machine and starts it.
    wait_for(lambda: "Claude Code 更新检查完成" in vm_text(env, port, "cat ~/.velto/host/prepare.log"),
             "the preparation's update", timeout=120)
    vm_text(env, port, "rm -r ~/.local/bin/claude ~/.local/share/claude")
    status, out = in_terminal(term_env, proj, "cc2 -p hello", answer=("现在安装吗？[Y/n] ", "y"))
    assert status == 0, out
    assert f"VELTO 用这台电脑的网络下载 Claude Code {VERSION}" in out and f"VELTO Claude Code {VERSION} 已放好" in out, out
    [(folder, args)] = assistant_calls(env, port)
    assert folder == mount and args[2:] == ["-p", "hello"], args


def b64_arg(text):
    return "x" + base64.b64encode(text.encode()).decode()


def test_without_a_terminal_the_launcher_leaves_the_tty_alone_and_says_why_an_install_failed(corvane, env, linked):
    # No release address: neither installer can get the assistant.
    port, proj, start_link = linked
    link = start_link()
    link.wait(lambda s: s.get("state") == "ok", "a ready link")
    assert prepared(env, port) == "fail:Claude Code 没装上"

    # The host command with no terminal on any standard stream and no controlling
    # terminal: it asks for none, and the launcher asks nobody.
    failed = ("VELTO [虚拟机·启动命令] 提示：虚拟机里还没装 Claude Code，没有终端可以问，直接安装\n"
              "VELTO 经宿主下载：这个客户端没有设定 Claude Code 的下载地址\n"
              "VELTO 用虚拟机的网络下载：这个客户端没有设定 Claude Code 的下载地址\n"
              "VELTO [虚拟机·启动命令] Claude Code 安装失败（看上面的输出；虚拟机的网络是否正常）\n")
    r = subprocess.run(["setsid", "-w", os.path.join(env["VELTO_DATA_DIR"], "bin", "cc"), "-p", "hi"], env=env,
                       cwd=proj, stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
    assert r.returncode == 84, r.stderr.decode()
    assert r.stdout == b"" and b"\0" not in r.stderr, r.stderr
    err = r.stderr.decode()
    assert "tty" not in err.lower() and failed in err, err

    # The same run of the launcher, traced: bash's own probe of its terminal at start
    # opens /dev/tty for reading and writing without blocking, and fails; nothing else
    # opens it.
    folder = b64_arg(str(proj))
    r = in_vm(env, port, f"setsid -w strace -f -qq -e trace=open,openat,creat -o tty.trace .velto/host/claude-session "
                         f"{folder} {folder} {b64_arg('-p')} {b64_arg('hi')} </dev/null")
    assert r.returncode == 84 and r.stdout == "" and r.stderr.endswith(failed), r.stderr
    opened = [line for line in vm_text(env, port, "cat tty.trace").splitlines() if '"/dev/tty"' in line]
    assert opened and all("O_RDWR|O_NONBLOCK) = -1 ENXIO" in line for line in opened), opened


def png(width, height):
    """A small RGB PNG of a pattern of its own."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + bytes((x * 7 + y * 3) % 256 for x in range(width * 3)) for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


@contextlib.contextmanager
def displays(count):
    """`count` virtual displays of their own; yields their names."""
    servers = []
    try:
        for _ in range(count):
            servers.append(start_xvfb("640x480"))
        yield [":" + number for _, number in servers]
    finally:
        for proc, _ in servers:
            end_group(proc)


def test_the_vm_clipboard_reaches_the_host_clipboard_and_back(corvane, env, vm, tmp_path):
    port, proj, share, start_link = vm
    with displays(2) as (host_display, vm_display):
        host_env = {k: v for k, v in env.items() if k != "XAUTHORITY"}
        host_env["DISPLAY"] = host_display
        link = start_link(DISPLAY=host_display)
        link.wait(lambda s: s.get("state") == "ok", "a ready link")
        clip = f"export DISPLAY={vm_display} PATH=$HOME/.velto/host/clip:$PATH; "

        # Text copied in the VM: on the VM's clipboard and on this machine's.
        assert in_vm(env, port, clip + "echo hi | xclip -selection clipboard").returncode == 0

        def host_clipboard():
            r = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=host_env, capture_output=True,
                               text=True, timeout=30)
            return r.stdout if r.returncode == 0 else None
        assert wait_for(host_clipboard, "the text on the host clipboard", timeout=60) == "hi\n"
        assert vm_text(env, port, clip + "xclip -o -selection clipboard") == "hi\n"

        def copy_logged():
            log = vm_text(env, port, "cat ~/.velto/host/session.log")
            return log if "到宿主剪贴板" in log else None
        assert "复制 3 字节到宿主剪贴板" in wait_for(copy_logged, "the copy's log line", timeout=30)

        # An image on this machine's clipboard is pasted in the VM.
        image = png(40, 30)
        # -quiet keeps xclip in the foreground, holding the image until it is ended.
        holder = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i"],
                                  env=host_env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        try:
            holder.stdin.write(image)
            holder.stdin.close()

            def host_targets():
                return subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"], env=host_env,
                                      capture_output=True, text=True, timeout=30).stdout
            wait_for(lambda: "image/png" in host_targets(), "the image on the host clipboard", timeout=30)
            r = in_vm(env, port, clip + "xclip -selection clipboard -t TARGETS -o; "
                                        "xclip -selection clipboard -t image/png -o | sha256sum")
            assert r.stdout == "TARGETS\nimage/png\n" + hashlib.sha256(image).hexdigest() + "  -\n", r.stderr
        finally:
            holder.kill()
            holder.wait()


def test_ssh_host_in_the_vm_and_the_cards_ssh_command_from_here(corvane, env, svc, tmp_path):
    port, proj = boot_linked_vm(corvane, tmp_path, env, svc, lambda: edit_vm(env, image_version=SSH_IMAGE))
    # The user's own configuration, whose "Host *" would send `ssh host` as another user
    # if it were read before the link's.
    mine = "Host *\n  User nobody\n"
    r = in_vm(env, port, f"printf %s {shlex.quote(mine)} > ~/.ssh/config", key=env["TEST_KEY"], known=False)
    assert r.returncode == 0, r.stderr
    with link_starter(env) as start_link:
        link = start_link(VELTO_TEST_TIME_SCALE="0.2")
        link.wait(lambda s: s.get("state") == "ok", "a ready link")
        r = in_vm(env, port, "ssh host 'echo ok; pwd' && ssh -G elsewhere | grep -x 'user nobody' && cat ~/.ssh/config")
        assert r.stdout == f"ok\n{proj}\nuser nobody\nInclude ~/.velto/host/config\n{mine}", r.stderr

        # The card's command as a user runs it, with the card's password typed in.
        listed = subprocess.run([DEV, "call", "list_vms"], env=env, capture_output=True, text=True, timeout=60)
        vm = json.loads(listed.stdout.splitlines()[-1])["result"]["vms"][0]
        askpass = tmp_path / "askpass"
        asked = tmp_path / "asked"
        askpass.write_text(f'#!/bin/sh\necho asked >> {shlex.quote(str(asked))}\nprintf "%s\\n" "$CARD_PASS"\n')
        askpass.chmod(0o700)
        typing = dict(os.environ, SSH_ASKPASS=str(askpass), SSH_ASKPASS_REQUIRE="force", CARD_PASS=vm["ssh_pass"])

        def card_ssh():
            return subprocess.run(shlex.split(vm["ssh_cmd"]) + ["echo ok"], env=typing, stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, timeout=60)
        r = card_ssh()
        assert (r.returncode, r.stdout) == (0, "ok\n"), r.stderr
        assert asked.read_text() == "asked\n"

        # Another host key on the VM's port: refused before the password is asked for.
        corvane.run("controlvm", VM, "poweroff")
        host_key = os.path.join(corvane.folder(VM), "ssh_host_ed25519_key")
        for path in (host_key, host_key + ".pub"):
            os.remove(path)
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", host_key], check=True)
        corvane.run("startvm", VM, "--type", "headless")
        mismatch = f"虚拟机 ssh 的主机密钥和记下的不一致，已拒绝连接（127.0.0.1:{port}）"
        link.wait(lambda s: s.get("state") == "error" and s["text"] == mismatch, "the refused key", timeout=120)
        r = card_ssh()
        assert r.returncode == 255 and "Host key verification failed" in r.stderr, r.stderr
        assert r.stdout == "" and asked.read_text() == "asked\n"
