"""The stand-in VM's guest: its first process, started by supervisor.py.

    guest.py MACHINE FOLDER                  as root, inside new namespaces (PID 1)
    guest.py MACHINE FOLDER --reduced ADDR   without root: sshd on ADDR ("ip:port")

As root it says "up", waits for "go" (the supervisor has then given it eth0), and
boots: the network (10.0.2.15/24, gateway 10.0.2.2), an /etc that is an overlay of the
host's carrying the `vmuser` account (its changes are kept in FOLDER/guest/etc-upper,
the host's files never change), a private /run, /home/vmuser from FOLDER/guest/home/vmuser,
every auto-mounted shared folder bound at its mount point, a private /tmp when the
scenario asks for one, and after the scenario's boot delay an OpenSSH sshd on port 22
(host key in FOLDER, made anew at the first boot of a system disk, as an image does: a
fresh clone or a restored factory snapshot gets a key of its own) and the agent.

SIGTERM is the guest's own shutdown (the agent sends it): every process of the guest
is asked to end, then killed, and this process exits; the supervisor sees the VM stop.
The reduced mode runs sshd as the current user on the forward port with the VM's own
home (keys only) and the agent; it mounts nothing.
"""

import glob
import os
import pwd
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import time

import vmshared

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "corvane"))
import corvstore  # noqa: E402

SIGNALS = {signal.SIGTERM, signal.SIGCHLD}
SSHD_COMMON = """PidFile none
UsePAM no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
AllowTcpForwarding yes
PrintMotd no
X11Forwarding no
Subsystem sftp internal-sftp
"""


def log(text):
    print(time.strftime("%H:%M:%S"), "guest:", text, file=sys.stderr, flush=True)


def run(*args):
    subprocess.run(args, check=True)


def unblock_signals():
    signal.pthread_sigmask(signal.SIG_SETMASK, [])


def start(args):
    return subprocess.Popen(args, preexec_fn=unblock_signals, stdin=subprocess.DEVNULL)


def append_missing(path, lines):
    with open(path, encoding="utf-8") as f:
        have = set(f.read().splitlines())
    missing = [line for line in lines if line not in have]
    if missing:
        with open(path, "a", encoding="utf-8") as f:
            f.write("".join(line + "\n" for line in missing))


class Guest:
    def __init__(self, machine, folder):
        self.machine = machine
        self.folder = folder
        self.disk = os.path.join(folder, "guest")
        self.home = os.path.join(self.disk, "home", "vmuser")
        self.scenario = vmshared.load(folder)
        self.children = []

    # -- boot (root) --

    def network(self):
        run("ip", "link", "set", "lo", "up")
        run("ip", "addr", "add", "10.0.2.15/24", "dev", "eth0")
        run("ip", "link", "set", "eth0", "up")
        run("ip", "route", "add", "default", "via", "10.0.2.2")

    def filesystems(self):
        upper, work = os.path.join(self.disk, "etc-upper"), os.path.join(self.disk, "etc-work")
        for d in (upper, work, self.home):
            os.makedirs(d, exist_ok=True)
        run("mount", "-t", "overlay", "overlay", "-o", f"lowerdir=/etc,upperdir={upper},workdir={work}", "/etc")
        run("mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/run")
        os.makedirs("/run/sshd", mode=0o755)
        os.makedirs("/run/home/upper")
        os.makedirs("/run/home/work")
        run("mount", "-t", "overlay", "overlay", "-o", "lowerdir=/home,upperdir=/run/home/upper,workdir=/run/home/work",
            "/home")
        os.makedirs("/home/vmuser", exist_ok=True)
        run("mount", "--bind", self.home, "/home/vmuser")
        # The image lets its user mount with FUSE (sshfs): its /dev/fuse is open to
        # everyone, which a node of its own on the private /run gives here.
        if os.path.exists("/dev/fuse"):
            fuse = os.stat("/dev/fuse")
            os.mknod("/run/fuse", 0o666 | stat.S_IFCHR, fuse.st_rdev)
            os.chmod("/run/fuse", 0o666)
            run("mount", "--bind", "/run/fuse", "/dev/fuse")

    def account(self):
        try:
            user = pwd.getpwnam("vmuser")
        except KeyError:
            used = {u.pw_uid for u in pwd.getpwall()}
            uid = next(u for u in range(2000, 60000) if u not in used)
            append_missing("/etc/passwd", [f"vmuser:x:{uid}:{uid}:VM user:/home/vmuser:/bin/bash"])
            append_missing("/etc/group", [f"vmuser:x:{uid}:"])
            append_missing("/etc/shadow", ["vmuser:*:19000:0:99999:7:::"])
            user = pwd.getpwnam("vmuser")
        if not os.path.exists("/home/vmuser/.profile"):
            shutil.copytree("/etc/skel", "/home/vmuser", dirs_exist_ok=True)
            for entry in os.listdir("/etc/skel"):
                os.chown(os.path.join("/home/vmuser", entry), user.pw_uid, user.pw_gid)
        os.makedirs("/home/vmuser/.ssh", mode=0o700, exist_ok=True)
        for path in ("/home/vmuser", "/home/vmuser/.ssh"):
            os.chown(path, user.pw_uid, user.pw_gid)
            os.chmod(path, 0o755 if path == "/home/vmuser" else 0o700)
        # The runtime folder a login gives the user (the /run of the guest is its own).
        runtime = f"/run/user/{user.pw_uid}"
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        os.chown(runtime, user.pw_uid, user.pw_gid)
        os.chmod(runtime, 0o700)

    def shared_folders(self):
        for f in corvstore.load()["machines"][self.machine]["sharedfolders"]:
            point = f["mountpoint"] or f"/home/vmuser/sf_{f['name']}"
            if not f["automount"]:
                continue
            if not point.startswith("/home/") or not os.path.isdir(f["hostpath"]):
                log(f"shared folder {f['name']}: not mounted ({point} <- {f['hostpath']})")
                continue
            os.makedirs(point, exist_ok=True)
            run("mount", "--bind", f["hostpath"], point)
            if f["readonly"]:
                run("mount", "-o", "remount,bind,ro", point)

    def extras(self):
        if self.scenario.get("hosts"):
            append_missing("/etc/hosts", self.scenario["hosts"])
        if self.scenario.get("ca_pem"):
            bundle = "/etc/ssl/certs/ca-certificates.crt"
            with open(bundle, encoding="utf-8") as f:
                known = self.scenario["ca_pem"].strip() in f.read()
            if not known:
                with open(bundle, "a", encoding="utf-8") as f:
                    f.write("\n" + self.scenario["ca_pem"].strip() + "\n")
        # The image lets its user run the package manager, and only that, as root without a
        # password; a scenario with "sudo": false has an image without that rule.
        rule = "/etc/sudoers.d/velto-apt"
        if self.scenario.get("sudo", True):
            os.makedirs("/etc/sudoers.d", exist_ok=True)
            with open(rule, "w", encoding="utf-8") as f:
                f.write("vmuser ALL=(root) NOPASSWD: /usr/local/bin/apt\n")
            os.chmod(rule, 0o440)
        elif os.path.exists(rule):
            os.remove(rule)
        # /usr/local/bin is an overlay of the host's whose changes stay in the guest's /run,
        # so that what root installs there never reaches the host. The package manager
        # there is the stand-in's (sim/vm/apt) unless the scenario brings its own.
        upper, work = "/run/usr-local-bin/upper", "/run/usr-local-bin/work"
        os.makedirs(upper)
        os.makedirs(work)
        run("mount", "-t", "overlay", "overlay", "-o",
            f"lowerdir=/usr/local/bin,upperdir={upper},workdir={work}", "/usr/local/bin")
        files = {"apt": f'#!/bin/sh\nexec {shlex.quote(os.path.join(HERE, "apt"))} "$@"\n'}
        files.update(self.scenario.get("usr_local_bin") or {})
        for name, text in files.items():
            path = os.path.join("/usr/local/bin", os.path.basename(name))
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            os.chmod(path, 0o755)

    def private_tmp(self):
        """A /tmp of the guest's own, as a VM has (X displays keep their locks and sockets
        there); the hypervisor's files and the stand-ins' own tree (the agent and the
        programs the guest runs) and the folders that the scenario's "keep_tmp" patterns
        match at this boot, when they lie in the host's /tmp, stay at their paths."""
        tree = os.path.dirname(os.path.dirname(HERE))
        keep = []
        kept = [self.folder, corvstore.home(), tree]
        for pattern in self.scenario.get("keep_tmp") or []:
            kept += [p for p in glob.glob(pattern) if os.path.isdir(p)]
        for path in sorted({os.path.realpath(p) for p in kept}):
            if path.startswith("/tmp/") and not any(path.startswith(k + "/") for k in keep):
                keep.append(path)
        os.makedirs("/run/host-tmp")
        run("mount", "--rbind", "/tmp", "/run/host-tmp")
        run("mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/tmp")
        for path in keep:
            os.makedirs(path)
            run("mount", "--rbind", "/run/host-tmp" + path[len("/tmp"):], path)

    # -- services --

    def host_key(self):
        key = os.path.join(self.folder, "ssh_host_ed25519_key")
        made = os.path.join(self.disk, "ssh-host-key-made")  # on the system disk: snapshots carry it
        if not os.path.exists(made) or not os.path.exists(key):
            for path in (key, key + ".pub"):
                if os.path.exists(path):
                    os.remove(path)
            run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", self.machine, "-f", key)
            open(made, "w").close()
        return key

    def sshd(self, reduced_addr=None):
        config = os.path.join(self.folder, "sshd_config")
        if reduced_addr is None:
            text = ("Port 22\nListenAddress 0.0.0.0\nPasswordAuthentication yes\nPermitRootLogin no\n"
                    "GatewayPorts no\n")
        else:
            keys = os.path.join(self.home, ".ssh", "authorized_keys")
            text = (f"ListenAddress {reduced_addr}\nPasswordAuthentication no\nStrictModes no\n"
                    f"AuthorizedKeysFile {keys}\nSetEnv HOME={self.home}\n")
        with open(config, "w", encoding="utf-8") as f:
            f.write(text + f"HostKey {self.host_key()}\n" + SSHD_COMMON)
        self.children.append(start(["/usr/sbin/sshd", "-D", "-e", "-f", config]))

    def agent(self, own_etc):
        args = [sys.executable, "-S", os.path.join(HERE, "agent"), self.machine, self.folder]
        self.children.append(start(args + (["--own-etc"] if own_etc else [])))

    # -- life --

    def wait_boot(self):
        """The boot delay; a shutdown request during it still counts."""
        delay = vmshared.scaled(float(self.scenario.get("boot_delay", 0)))
        deadline = time.monotonic() + delay
        while (left := deadline - time.monotonic()) > 0:
            if signal.sigtimedwait({signal.SIGTERM}, left):
                return False
        return True

    def run(self, reduced_addr):
        for sig in SIGNALS:
            signal.signal(sig, lambda *_: None)  # PID 1 only gets signals it handles
        signal.pthread_sigmask(signal.SIG_BLOCK, SIGNALS)
        if reduced_addr is None:
            self.network()
            self.filesystems()
            self.account()
            self.shared_folders()
            self.extras()
            if self.scenario.get("private_tmp"):
                self.private_tmp()
        else:
            os.makedirs(os.path.join(self.home, ".ssh"), mode=0o700, exist_ok=True)
        if not self.wait_boot():
            return
        if reduced_addr != "":
            self.sshd(reduced_addr)
        self.agent(own_etc=reduced_addr is None)
        log("booted")
        while signal.sigwait(SIGNALS) != signal.SIGTERM:
            reap()
        log("shutting down")

    def shut_down(self, pid1):
        if pid1:
            for sig in (signal.SIGTERM, signal.SIGKILL):
                try:
                    os.kill(-1, sig)
                except ProcessLookupError:
                    return
                deadline = time.monotonic() + 5
                while time.monotonic() < deadline and reap(block=False) is not None:
                    time.sleep(0.02)
        else:
            for child in self.children:
                vmshared.kill_tree(child.pid)
                child.wait()


def reap(block=False):
    """Collects ended children; None when there are none left at all."""
    while True:
        try:
            pid, _ = os.waitpid(-1, 0 if block else os.WNOHANG)
        except ChildProcessError:
            return None
        if pid == 0:
            return 0


def main():
    machine, folder = sys.argv[1], sys.argv[2]
    reduced_addr = sys.argv[4] if sys.argv[3:4] == ["--reduced"] else None
    if reduced_addr is None:
        print("up", flush=True)
        sys.stdin.readline()
        os.dup2(2, 1)
    guest = Guest(machine, folder)
    try:
        guest.run(reduced_addr)
    finally:
        guest.shut_down(reduced_addr is None)


if __name__ == "__main__":
    main()
