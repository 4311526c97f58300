"""The host-exec link into a VM through `velto-dev hostx link`: the stand-in VM with its
real sshd, the password pushed by `velto-dev vm push`, the link's reverse forward into
the host-exec server, the link files and the sshfs mount in the VM, the status lines,
vms.txt and known_hosts, a broken link rebuilt, and the teardown."""
import json
import os
import queue
import shutil
import subprocess
import threading

import pytest

from net_fixtures import free_port, log_text, need_root, wait_for
from test_vm_config import FIXTURE, ID, VM, dev_vm, edit_vm, env, keyring, svc  # noqa: F401
from vm_fixtures import corvane  # noqa: F401 (fixture)

DEV = os.environ["VELTO_DEV"]


class Link:
    """A running `velto-dev hostx link`: its status lines, one queue per reader."""

    def __init__(self, env, *ids):
        self.proc = subprocess.Popen([DEV, "hostx", "link", *ids], env=dict(env, SHELL=""), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.seen = []
        self.stderr = []
        threading.Thread(target=self._read, args=(self.proc.stdout, self.lines.put), daemon=True).start()
        threading.Thread(target=self._read, args=(self.proc.stderr, self.stderr.append), daemon=True).start()

    @staticmethod
    def _read(stream, put):
        for line in stream:
            put(line.rstrip("\n"))

    def wait(self, predicate, what, timeout=60):
        """The first status line from now on that `predicate` accepts."""
        try:
            while True:
                line = json.loads(self.lines.get(timeout=timeout))
                self.seen.append(line)
                if predicate(line):
                    return line
        except queue.Empty:
            raise AssertionError(f"no {what} within {timeout} s; lines: {self.seen}\n" + "\n".join(self.stderr))

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


@pytest.fixture
def linked(corvane, tmp_path, env, svc):
    """The VM "dev box" running with its password, host exec on for /<tmp>/proj."""
    need_root()
    svc.config(device_config=FIXTURE)
    # A key of the test's own, which the teardown leaves alone.
    key = tmp_path / "test_key"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(key)], check=True)
    corvane.run("_sim", "addvm", VM)
    dot_ssh = os.path.join(corvane.folder(VM), "guest", "home", "vmuser", ".ssh")
    os.makedirs(dot_ssh)
    shutil.copy(f"{key}.pub", os.path.join(dot_ssh, "authorized_keys"))
    env["TEST_KEY"] = str(key)
    port = free_port()
    corvane.run("modifyvm", VM, "--natpf1", f"ssh,tcp,127.0.0.1,{port},,22")
    edit_vm(env, name="dev box", machine=VM, ssh_port=port)
    corvane.run("startvm", VM, "--type", "headless")
    wait_for(lambda: corvane.props(VM).get("/velto/status/agent"), "the agent", timeout=60)
    proj = tmp_path / "proj"
    proj.mkdir()
    edit_vm(env, hostx={"enabled": True, "dir": str(proj), "cmd": ""})
    r, line = dev_vm(env, "push", ID)
    assert r.returncode == 0 and line["result"]["taken"] is True, r.stdout + r.stderr
    link = Link(env)
    yield link, port, proj
    if link.proc.poll() is None:
        link.stop()


def hostx_dir(env):
    return os.path.join(env["VELTO_DATA_DIR"], "hostx")


def in_vm(env, port, command, input=None, key=None):
    """Runs a command in the VM as vmuser with the VM login key (or another) and strict host key checking."""
    d = hostx_dir(env)
    return subprocess.run(
        ["ssh", "-i", key or os.path.join(d, "vm_key"), "-p", str(port), "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes",
         "-o", f"UserKnownHostsFile={os.path.join(d, 'known_hosts')}", "-o", "StrictHostKeyChecking=yes",
         "-o", "LogLevel=ERROR", "vmuser@127.0.0.1", command],
        input=input, capture_output=True, text=True, timeout=120)


def test_link_becomes_ready_serves_the_vm_and_is_torn_down(corvane, env, linked):
    link, port, proj = linked
    ok = link.wait(lambda s: s.get("state") == "ok", "a ready link")
    assert ok["id"] == ID and ok["port"] == 22022 and ok["mount"] == "/home/vmuser/Host/proj", link.stderr
    assert f"dev box：本机执行已就绪：虚拟机 127.0.0.1:22022，工作目录 {proj}，挂载到 /home/vmuser/Host/proj" in log_text(env)
    d = hostx_dir(env)
    with open(os.path.join(d, "vms.txt"), encoding="utf-8") as f:
        assert f.read() == f"dev box\t{port}\tok\n"
    with open(os.path.join(d, "known_hosts")) as f:
        known = f.read()
    assert known.startswith(f"[127.0.0.1]:{port} ssh-ed25519 ") and known.count("\n") == 1

    # The VM reaches this machine through the link: hostx, the script alias and the mount.
    r = in_vm(env, port, "PATH=$HOME/.local/bin:$PATH; hostx 'id -un; echo $VELTO_HOSTX'")
    assert r.returncode == 0 and r.stdout == "root\n1\n", r.stderr
    r = in_vm(env, port, "ssh -F ~/.velto/host/config host-script", input="pwd\n")
    assert r.returncode == 0 and r.stdout == f"{proj}\n", r.stderr
    r = in_vm(env, port, "mountpoint ~/Host/proj && echo made > ~/Host/proj/from-vm.txt")
    assert r.returncode == 0, r.stderr
    assert (proj / "from-vm.txt").read_text() == "made\n"
    r = in_vm(env, port, "grep -c ' velto-host$' ~/.ssh/authorized_keys; grep ' velto-host$' ~/.ssh/authorized_keys; "
                         "stat -c %a ~/.velto/host ~/.velto/host/identity ~/.local/bin/hostx; cat ~/.velto/host/command")
    with open(os.path.join(d, "vm_key.pub")) as f:
        assert r.stdout.splitlines() == ["1", f.read().strip(), "700", "600", "755", "claude"], r.stderr
    r = in_vm(env, port, "grep -c 'velto-hostx:start' ~/.claude/CLAUDE.md ~/.codex/AGENTS.md; "
                         "grep -c 'mounted in this VM at `~/Host/proj`' ~/.claude/CLAUDE.md")
    assert r.stdout.splitlines() == ["/home/vmuser/.claude/CLAUDE.md:1", "/home/vmuser/.codex/AGENTS.md:1", "1"]

    # Switched off: the next round removes everything the link put into the VM, and
    # keeps what the user wrote around the instruction block.
    assert in_vm(env, port, "printf 'mine\\n' >> ~/.claude/CLAUDE.md").returncode == 0
    edit_vm(env, hostx={"enabled": False, "dir": str(proj), "cmd": ""})
    link.send(f"start {ID}")
    link.wait(lambda s: s.get("removed"), "the link's end")
    assert "dev box：本机执行已关闭，虚拟机里的配置已删除" in log_text(env)
    r = in_vm(env, port, "ls -a ~/.velto/host ~/.local/bin/hostx 2>&1; mountpoint -q ~/Host/proj && echo mounted; "
                         "grep -c 'velto-host$\\|# velto-hostx-path$' ~/.ssh/authorized_keys ~/.bashrc; "
                         "cat ~/.claude/CLAUDE.md", key=env["TEST_KEY"])
    out = r.stdout
    assert "No such file" in out and "mounted" not in out
    assert "/home/vmuser/.ssh/authorized_keys:0" in out and "/home/vmuser/.bashrc:0" in out
    assert "velto-hostx" not in out and "mine" in out
    with open(os.path.join(d, "vms.txt"), encoding="utf-8") as f:
        assert f.read() == ""
