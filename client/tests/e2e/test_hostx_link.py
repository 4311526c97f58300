"""The host-exec link into a VM through `velto-dev hostx link`: the stand-in VM with its
real sshd, the password pushed by `velto-dev vm push`, the link's reverse forward into
the host-exec server, the link files and the sshfs mount in the VM, the status lines,
vms.txt and known_hosts, a broken link rebuilt, and the teardown; the SSH settings the
link's sessions offer, and the VM's pinned host key through a reset and an upgrade."""
import contextlib
import hashlib
import json
import os
import queue
import shlex
import shutil
import subprocess
import threading
import time

import pytest

from net_fixtures import free_port, log_text, need_root, wait_for, wait_log
from test_vm_config import FIXTURE, ID, VM, dev_vm, edit_vm, env, keyring, svc  # noqa: F401
from test_vm_upgrade import upgraded_machine, with_data_disk
from vm_fixtures import SIM, corvane  # noqa: F401 (fixture)

DEV = os.environ["VELTO_DEV"]
REFUSED = "虚拟机的 ssh 登录被拒绝（虚拟机可能还没收到密码，稍后重试）"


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
        """The first status line from now on that `predicate` accepts, within `timeout`
        seconds however many other lines come meanwhile."""
        deadline = time.monotonic() + timeout
        try:
            while True:
                line = json.loads(self.lines.get(timeout=max(0, deadline - time.monotonic())))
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


def boot_linked_vm(corvane, tmp_path, env, svc, before_start=None):
    """Starts the VM "dev box" with its password, host exec on for /<tmp>/proj; returns
    the VM's ssh port and the project folder. `before_start` gets the chance to set the
    VM up further between its creation and its start."""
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
    if before_start:
        before_start()
    corvane.run("startvm", VM, "--type", "headless")
    wait_for(lambda: corvane.props(VM).get("/velto/status/agent"), "the agent", timeout=60)
    proj = tmp_path / "proj"
    proj.mkdir()
    edit_vm(env, hostx={"enabled": True, "dir": str(proj), "cmd": ""})
    r, line = dev_vm(env, "push", ID)
    assert r.returncode == 0 and line["result"]["taken"] is True, r.stdout + r.stderr
    return port, proj


@contextlib.contextmanager
def link_starter(env):
    """Yields a function that starts a link with extra environment; every link it
    started is stopped at the end."""
    links = []
    try:
        yield lambda **extra: links.append(Link(dict(env, **extra))) or links[-1]
    finally:
        for link in links:
            if link.proc.poll() is None:
                link.stop()


@pytest.fixture
def linked(corvane, tmp_path, env, svc):
    """The VM "dev box" running with its password, host exec on for /<tmp>/proj."""
    port, proj = boot_linked_vm(corvane, tmp_path, env, svc)
    with link_starter(env) as start_link:
        yield port, proj, start_link


def hostx_dir(env):
    return os.path.join(env["VELTO_DATA_DIR"], "hostx")


def in_vm(env, port, command, input=None, key=None, known=True):
    """Runs a command in the VM as vmuser with the VM login key (or another) and strict checking of the
    host key the link pinned (`known`), or none before the link has met the VM."""
    d = hostx_dir(env)
    known_hosts = os.path.join(d, "known_hosts") if known else "/dev/null"
    return subprocess.run(
        ["ssh", "-i", key or os.path.join(d, "vm_key"), "-p", str(port), "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes",
         "-o", f"UserKnownHostsFile={known_hosts}", "-o", f"StrictHostKeyChecking={'yes' if known else 'no'}",
         "-o", "LogLevel=ERROR", "vmuser@127.0.0.1", command],
        input=input, capture_output=True, text=True, timeout=120)


def test_link_becomes_ready_serves_the_vm_and_is_torn_down(corvane, env, linked):
    port, proj, start_link = linked
    link = start_link()
    ok = link.wait(lambda s: s.get("state") == "ok", "a ready link")
    assert ok["id"] == ID and ok["port"] == 22022 and ok["mount"] == "/home/vmuser/Host/proj", link.stderr
    wait_log(env, f"dev box：本机执行已就绪：虚拟机 127.0.0.1:22022，工作目录 {proj}，挂载到 /home/vmuser/Host/proj")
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
    # Bulk data both ways, far beyond the channel windows, arrives whole.
    (proj / "blob").write_bytes(os.urandom(24 << 20))
    r = in_vm(env, port, "PATH=$HOME/.local/bin:$PATH; head -c 48000000 /dev/urandom > /tmp/up; sha256sum < /tmp/up; "
                         "hostx sha256sum < /tmp/up; hostx cat blob | sha256sum")
    up, up_seen, down = r.stdout.splitlines()
    assert up == up_seen, r.stderr
    assert down == hashlib.sha256((proj / "blob").read_bytes()).hexdigest() + "  -"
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
    wait_log(env, "dev box：本机执行已关闭，虚拟机里的配置已删除")
    r = in_vm(env, port, "ls -a ~/.velto/host ~/.local/bin/hostx 2>&1; mountpoint -q ~/Host/proj && echo mounted; "
                         "grep -c 'velto-host$\\|# velto-hostx-path$' ~/.ssh/authorized_keys ~/.bashrc; "
                         "cat ~/.claude/CLAUDE.md", key=env["TEST_KEY"])
    out = r.stdout
    assert "No such file" in out and "mounted" not in out
    assert "/home/vmuser/.ssh/authorized_keys:0" in out and "/home/vmuser/.bashrc:0" in out
    assert "velto-hostx" not in out and "mine" in out
    with open(os.path.join(d, "vms.txt"), encoding="utf-8") as f:
        assert f.read() == ""


def test_a_broken_link_is_rebuilt_and_errors_are_logged_once(corvane, env, linked):
    port, proj, start_link = linked
    # Something else holds the first forward port in the VM: the link takes the next.
    r = in_vm(env, port, "setsid nohup nc -l 127.0.0.1 22022 </dev/null >/dev/null 2>&1 & "
                         "for i in $(seq 1200); do ss -Hltn 'sport = :22022' | grep -q . && exit 0; sleep 0.05; done; "
                         "echo nothing listens on 22022 >&2; exit 1", key=env["TEST_KEY"], known=False)
    assert r.returncode == 0, r.stderr
    link = start_link(VELTO_TEST_TIME_SCALE="0.2")
    ok = link.wait(lambda s: s.get("state") == "ok", "a ready link")
    assert ok["port"] == 22023
    r = in_vm(env, port, "cat ~/.velto/host/known_hosts; grep -c 'Port 22023' ~/.velto/host/config")
    assert r.stdout.startswith("[127.0.0.1]:22023 ssh-ed25519 ") and r.stdout.endswith("\n1\n"), r.stdout

    # The link's sshd session in the VM ends: the link reports it and comes back.
    # Every sshd session process of vmuser but the one that runs this command.
    kill_link = 'for p in $(pgrep -u vmuser -x sshd); do [ "$p" = "$PPID" ] || kill "$p"; done'
    assert in_vm(env, port, kill_link, key=env["TEST_KEY"]).returncode == 0
    err = link.wait(lambda s: s.get("state") == "error", "the broken link")
    assert err["text"] == "和虚拟机的 ssh 连接断开了" and err["port"] == 0 and err["mount"] == ""
    link.wait(lambda s: s.get("state") == "ok", "the rebuilt link")

    # A password the VM no longer takes: the same error every round, logged once.
    for key, value in (("ssh_pass", "not-the-password"), ("ready", "1")):
        corvane.run("guestproperty", "set", VM, "/velto/net/" + key, value, "--flags", "TRANSIENT")
    wait_for(lambda: "/velto/net/ready" not in corvane.props(VM), "the agent to take the password")
    assert in_vm(env, port, kill_link, key=env["TEST_KEY"]).returncode == 0
    for _ in range(3):
        link.wait(lambda s: s.get("state") == "error" and s["text"] == REFUSED, "a refused login")
    # Logged when it first comes, never again while each round repeats it (on a
    # loaded machine a round may time out in between, which is a change and logged).
    prefix = "dev box：本机执行："
    wait_log(env, prefix + REFUSED)
    logged = [line.split(prefix, 1)[1] for line in log_text(env).splitlines() if prefix in line]
    assert REFUSED in logged
    assert all(a != b for a, b in zip(logged, logged[1:])), logged

    # The VM off: waiting.
    corvane.run("controlvm", VM, "poweroff")
    waiting = link.wait(lambda s: s.get("state") == "waiting", "the waiting link")
    assert waiting["text"] == "虚拟机没在运行"

    def vms_txt():
        with open(os.path.join(hostx_dir(env), "vms.txt"), encoding="utf-8") as f:
            return f.read()
    wait_for(lambda: vms_txt() == f"dev box\t{port}\twaiting\n", "vms.txt to say waiting")


def test_connections_the_vm_leaves_silent_are_capped_and_closed(corvane, env, linked):
    port, proj, start_link = linked
    # Four forwarded connections at once (the mount holds one, the shared master
    # connection may hold another), 6 s to log in.
    link = start_link(VELTO_TEST_LINK_BRIDGES="4", VELTO_TEST_TIME_SCALE="0.2")
    forward = link.wait(lambda s: s.get("state") == "ok", "a ready link")["port"]
    hold = ("import socket, time\n"
            f"s = [socket.create_connection(('127.0.0.1', {forward})) for _ in range(4)]\n"
            "open('/tmp/held', 'w').close()\n"
            "time.sleep(120)\n")
    r = in_vm(env, port, "rm -f /tmp/held; cat > /tmp/hold.py; "
                         "setsid nohup python3 /tmp/hold.py </dev/null >/dev/null 2>&1 & "
                         "while [ ! -e /tmp/held ]; do sleep 0.05; done", input=hold)
    assert r.returncode == 0, r.stderr
    # A connection of its own, not one through the shared master connection.
    hostx = "ssh -F ~/.velto/host/config -o ControlPath=none host echo reached"
    try:
        # The link is full: a new connection is refused at once.
        r = in_vm(env, port, hostx)
        assert r.returncode != 0 and "reached" not in r.stdout, r
        wait_log(env, "dev box：本机执行：虚拟机同时开的连接太多（最多 4 条），拒绝了 1 条新连接")
        # The silent ones miss their login deadline and are closed; the link takes new ones again.
        wait_log(env, "dev box：本机执行断开了没有登录的连接：1 条没在 30 秒内登录")
        wait_for(lambda: in_vm(env, port, hostx).stdout == "reached\n", "a connection through the link",
                 timeout=60)
    finally:
        in_vm(env, port, "pkill -f /tmp/hold.py")


def sshd(tmp_path, name, port, log=None, level="DEBUG1"):
    """An OpenSSH server on 127.0.0.1:`port` with a host key of its own. Its privilege
    separation folder is made by the system's own ssh service, which no test starts."""
    os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
    key = tmp_path / f"{name}_host_key"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(key)], check=True)
    config = tmp_path / f"{name}_sshd_config"
    config.write_text(f"ListenAddress 127.0.0.1:{port}\nHostKey {key}\nPidFile none\nUsePAM no\n"
                      f"PasswordAuthentication yes\nLogLevel {level}\n")
    args = ["/usr/sbin/sshd", "-D", "-e", "-f", str(config)] + (["-E", str(log)] if log else [])
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(lambda: subprocess.run(["ssh-keyscan", "-p", str(port), "127.0.0.1"], capture_output=True).stdout,
             "the sshd", timeout=30)
    return proc, key.with_suffix(".pub").read_text().split()[:2]


def running_vm_without_guest(corvane, env):
    """A machine the hypervisor lists as running, whose SSH port the test serves; its port."""
    corvane.run("_sim", "addvm", VM, "--running")
    port = free_port()
    edit_vm(env, ssh_port=port, hostx={"enabled": True, "dir": "", "cmd": ""})
    subprocess.run([DEV, "cred", "set", f"credential:u@x:{ID}", "0f8a5b1e-3c2d-4e6f-9a7b-1c2d3e4f5a6b"], env=env,
                   check=True, capture_output=True, timeout=60)
    return port


def test_sessions_offer_our_algorithms_in_our_order(corvane, env, tmp_path):
    need_root()
    port = running_vm_without_guest(corvane, env)
    log = tmp_path / "sshd.log"
    server, _ = sshd(tmp_path, "a", port, log=log, level="DEBUG2")
    link = Link(env)
    try:
        link.wait(lambda s: s.get("state") == "error" and s["text"] == REFUSED, "a login the sshd refuses")
    finally:
        link.stop()
        server.terminate()
        server.wait()
    # The sshd's account of what the link proposed (ssh-keyscan came before it):
    # "<list name>: <names> [preauth]".
    def link_proposal():
        text = log.read_text().rpartition("remote software version libssh")[2]
        return "compression stoc:" in text and text
    block = wait_for(link_proposal, "the sshd's log of the link's key exchange").split(
        "peer client KEXINIT proposal", 1)[1].splitlines()
    proposal = dict(line.removeprefix("debug2: ").removesuffix(" [preauth]").split(": ", 1)
                    for line in block[1:9])
    kex = proposal["KEX algorithms"].split(",")
    assert kex[:6] == ["curve25519-sha256", "curve25519-sha256@libssh.org", "diffie-hellman-group-exchange-sha256",
                       "diffie-hellman-group18-sha512", "diffie-hellman-group16-sha512",
                       "diffie-hellman-group14-sha256"]
    assert set(kex[6:]) == {"ext-info-c", "kex-strict-c-v00@openssh.com"}
    assert proposal["host key algorithms"] == ("ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,"
                                               "ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256,ssh-rsa")
    for way in ("ctos", "stoc"):
        assert proposal[f"ciphers {way}"] == ("chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes256-ctr,"
                                              "aes192-ctr,aes128-ctr")
        assert proposal[f"MACs {way}"] == ("hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,"
                                           "hmac-sha2-512,hmac-sha2-256")
        assert proposal[f"compression {way}"] == "none"


def test_the_vm_host_key_is_pinned_until_forgotten(corvane, env, tmp_path):
    need_root()
    port = running_vm_without_guest(corvane, env)
    pins = os.path.join(hostx_dir(env), "host_keys.json")
    a, key_a = sshd(tmp_path, "a", port)
    link = Link(dict(env, VELTO_TEST_TIME_SCALE="0.2"))
    try:
        link.wait(lambda s: s.get("state") == "error" and s["text"] == REFUSED, "a login A refuses")
        with open(pins) as f:
            assert json.load(f) == {ID: " ".join(key_a)}
        with open(os.path.join(hostx_dir(env), "known_hosts")) as f:
            assert f.read() == f"[127.0.0.1]:{port} {' '.join(key_a)}\n"
        a.terminate()
        a.wait()

        b_log = tmp_path / "b.log"
        b, key_b = sshd(tmp_path, "b", port, log=b_log)
        mismatch = f"虚拟机 ssh 的主机密钥和记下的不一致，已拒绝连接（127.0.0.1:{port}）"
        link.wait(lambda s: s.get("state") == "error" and s["text"] == mismatch, "the refused key")
        link.wait(lambda s: s.get("state") == "error" and s["text"] == mismatch, "a second round")
        assert "method password" not in b_log.read_text()
        assert "method none" not in b_log.read_text()

        # Commands go through the dispatcher meanwhile.
        link.send("call install_id {}")
        assert "result" in link.wait(lambda s: "result" in s or "error" in s, "the command's answer")

        subprocess.run([DEV, "hostx", "forget", ID], env=env, check=True, timeout=60)
        link.wait(lambda s: s.get("state") == "error" and s["text"] == REFUSED, "a login B refuses")
        with open(pins) as f:
            assert json.load(f) == {ID: " ".join(key_b)}
        assert "method password" in b_log.read_text()
        b.terminate()
        b.wait()
    finally:
        link.stop()


def test_the_pin_follows_the_vm_through_a_reset_and_an_upgrade(corvane, env, svc, tmp_path):
    """After each, the link pins the VM's new key and comes back; the host command and
    the card's SSH command accept only the key pinned now."""
    new = "2026.11.01"
    mac = tmp_path / "mac"
    mac.mkdir()
    (mac / "df.json").write_text(json.dumps({"available_kib": 200 << 20}))
    svc.release("image", new)
    env.update(SIM_MACOS_HOME=str(mac), VELTO_TEST_MAC_FACTS="1", VELTO_TEST_SIGNING_PUBKEY=svc.release_key(),
               PATH=os.path.join(SIM, "macos") + os.pathsep + os.environ["PATH"])

    def factory():
        with_data_disk(corvane, env)
        edit_vm(env, image_version="2026.10.25")
        corvane.run("snapshot", VM, "take", "factory")

    port, proj = boot_linked_vm(corvane, tmp_path, env, svc, factory)
    edit_vm(env, hostx={"enabled": True, "dir": str(proj), "cmd": "bash"})
    vm_key = os.path.join(hostx_dir(env), "vm_key")
    keys = []

    def boot(machine):
        corvane.run("startvm", machine, "--type", "headless")
        wait_for(lambda: corvane.props(machine).get("/velto/status/agent"), "the agent", timeout=60)
        r, line = dev_vm(env, "push", ID)
        assert r.returncode == 0 and line["result"]["taken"] is True, r.stdout + r.stderr

    def call(command):
        link.send(f"call {command} {json.dumps({'id': ID})}")
        return link.wait(lambda s: "result" in s or "error" in s, f"{command}'s answer", timeout=300)

    def card_ssh():
        """The card's SSH command with the VM login key in place of the password."""
        cmd = shlex.split(call("list_vms")["result"]["vms"][0]["ssh_cmd"])
        return subprocess.run(cmd[:1] + ["-i", vm_key, "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes"] + cmd[1:]
                              + ["true"], capture_output=True, text=True, timeout=60)

    def linked_with_a_new_key(machine):
        link.wait(lambda s: s.get("state") == "ok", "the link with the VM's key", timeout=120)
        with open(os.path.join(corvane.folder(machine), "ssh_host_ed25519_key.pub")) as f:
            key = " ".join(f.read().split()[:2])
        with open(os.path.join(hostx_dir(env), "known_hosts")) as f:
            assert f.read() == f"[127.0.0.1]:{port} {key}\n"
        assert key not in keys
        keys.append(key)
        check = subprocess.run([os.path.join(env["VELTO_DATA_DIR"], "bin", "cc"), "--velto-check"], cwd=proj,
                               env=env, capture_output=True, text=True, timeout=120)
        assert check.returncode == 0 and "全部正常。" in check.stderr, check.stdout + check.stderr
        r = card_ssh()
        assert r.returncode == 0, r.stderr

    with link_starter(env) as start_link:
        link = start_link(VELTO_TEST_TIME_SCALE="0.2")
        linked_with_a_new_key(VM)

        # A key swapped by hand: the card's command and the link refuse the VM.
        corvane.run("controlvm", VM, "poweroff")
        host_key = os.path.join(corvane.folder(VM), "ssh_host_ed25519_key")
        for path in (host_key, host_key + ".pub"):
            os.remove(path)
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", host_key], check=True)
        boot(VM)
        mismatch = f"虚拟机 ssh 的主机密钥和记下的不一致，已拒绝连接（127.0.0.1:{port}）"
        link.wait(lambda s: s.get("state") == "error" and s["text"] == mismatch, "the refused key", timeout=120)
        r = card_ssh()
        assert r.returncode == 255 and "Host key verification failed" in r.stderr, r.stderr

        corvane.run("controlvm", VM, "poweroff")
        assert call("reset_vm") == {"result": None}
        boot(VM)
        linked_with_a_new_key(VM)

        corvane.run("controlvm", VM, "poweroff")
        assert call("upgrade_vm") == {"result": new}
        machine = upgraded_machine(corvane)
        corvane.run("modifyvm", machine, "--natpf1", f"ssh,tcp,127.0.0.1,{port},,22")
        boot(machine)
        linked_with_a_new_key(machine)
