"""The stand-in VM process: one per running machine, started by `CorvManage startvm`.

    supervisor.py MACHINE REPORT_FD

It plays the hypervisor's side of a running VM: the virtual network and the guest's
power. As root, the guest (guest.py, with sshd and the agent) runs in new network,
mount and PID namespaces. A veth pair joins its eth0 (10.0.2.15) to nat0 (10.0.2.2)
in a second, private network namespace that plays the hypervisor's NAT, so the host's
own namespace never gets the gateway address, and any number of VMs run side by side.
This process relays:

  - each NAT port rule: host <ip>:<port> -> the guest's <port>, connecting from the
    NAT namespace as the hypervisor does;
  - with the localhost-reachable setting on, every TCP connection of the guest to
    10.0.2.2:<port> (redirected there by an iptables rule in the NAT namespace) -> the
    host's 127.0.0.1:<port>.

Nothing is routed further, so no packet leaves the machine. Namespaces are anonymous:
when the guest's processes are gone and this process ends, the kernel removes them
with the veth pair; the guest dies with this process (parent-death signals), so even
a killed supervisor leaves nothing behind (the store then calls the VM "aborted").

Without root the guest runs as plain processes (guest.py --reduced): sshd listens on
the port rule for guest port 22 itself, other rules relay to the host's loopback.

Signals: SIGTERM powers off, SIGUSR1 resets; the guest ending by itself is a shutdown.
"REPORT_FD" gets "ok" once the VM runs, or the reason it could not start.
"""

import ctypes
import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "corvane"))
import corvstore  # noqa: E402
from vmshared import kill_tree  # noqa: E402

libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000
PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36
SO_ORIGINAL_DST = 80
GUEST_IP = "10.0.2.15"
CONTROL = {signal.SIGTERM, signal.SIGINT, signal.SIGUSR1, signal.SIGCHLD}


def check(rc, what):
    if rc != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"{what}: {os.strerror(err)}")


def setns(fd):
    check(libc.setns(fd, CLONE_NEWNET), "setns")


def child_setup():
    """In a child: die with us, and take signals normally again."""
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    signal.pthread_sigmask(signal.SIG_SETMASK, [])


def log(text):
    print(time.strftime("%H:%M:%S"), text, file=sys.stderr, flush=True)


# ---- relaying ----

def pump(src, dst):
    try:
        while data := src.recv(65536):
            dst.sendall(data)
    except OSError:
        pass
    for sock, how in ((dst, socket.SHUT_WR), (src, socket.SHUT_RD)):
        try:
            sock.shutdown(how)
        except OSError:
            pass


def relay(client, connect):
    with client:
        try:
            upstream = connect(client)
        except OSError:
            return
        with upstream:
            # As the hypervisor's NAT: each segment passed on at once, never held back
            # for the acknowledgement of the one before.
            try:
                for sock in (client, upstream):
                    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            except OSError:
                return
            back = threading.Thread(target=pump, args=(upstream, client), daemon=True)
            back.start()
            pump(client, upstream)
            back.join()


def serve(listener, connect):
    def loop():
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=relay, args=(client, connect), daemon=True).start()
    threading.Thread(target=loop, daemon=True).start()


def listen(host, port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((host, port))
    sock.listen(64)
    return sock


class VM:
    def __init__(self, name):
        self.name = name
        with corvstore.Store() as store:
            _, m = store.machine(name)
        self.m = m
        self.root = os.geteuid() == 0
        self.guest = None
        self.boots = 0
        self.listeners = []

    # -- the NAT namespace (root) --

    def make_nat(self):
        self.host_ns = os.open("/proc/self/ns/net", os.O_RDONLY)
        check(libc.unshare(CLONE_NEWNET), "unshare")
        self.nat_ns = os.open("/proc/self/ns/net", os.O_RDONLY)
        setns(self.host_ns)
        self.in_nat(lambda: subprocess.run(["ip", "link", "set", "lo", "up"], check=True))
        if self.m["localhostreachable"]:
            loopback = self.in_nat(self.redirect_to_relay)
            self.listeners.append(loopback)
            # Started from this thread, in the host's namespace, where it connects.
            serve(loopback, self.to_host_loopback)

    def redirect_to_relay(self):
        loopback = listen("0.0.0.0", 0)
        subprocess.run(["iptables", "-t", "nat", "-A", "PREROUTING", "-p", "tcp", "-d", "10.0.2.2",
                        "-j", "REDIRECT", "--to-ports", str(loopback.getsockname()[1])], check=True)
        return loopback

    def in_nat(self, make):
        """Runs `make` with this thread in the NAT namespace (setns is per thread)."""
        setns(self.nat_ns)
        try:
            return make()
        finally:
            setns(self.host_ns)

    def to_host_loopback(self, client):
        dst = client.getsockopt(socket.SOL_IP, SO_ORIGINAL_DST, 16)
        port = struct.unpack("!H", dst[2:4])[0]
        return socket.create_connection(("127.0.0.1", port), timeout=10)

    # -- the guest --

    def start_guest(self):
        self.boots += 1
        guest = [sys.executable, "-S", os.path.join(HERE, "guest.py"), self.name, self.m["folder"]]
        if not self.root:
            ssh = next((r for r in self.m["natpf"] if r[1] == "tcp" and r[5] == "22"), None)
            if ssh:
                guest += ["--reduced", f"{ssh[2] or '127.0.0.1'}:{ssh[3]}"]
            else:
                guest += ["--reduced", ""]
            self.guest = subprocess.Popen(guest, preexec_fn=child_setup, stdin=subprocess.DEVNULL)
            return
        self.guest = subprocess.Popen(
            ["unshare", "--net", "--mount", "--pid", "--fork", "--kill-child", "--mount-proc",
             "--propagation", "private", "--"] + guest,
            preexec_fn=child_setup, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        if self.guest.stdout.readline() != b"up\n":
            raise OSError("the guest did not come up")
        self.link = f"nat{self.boots}"
        self.in_nat(lambda: [subprocess.run(c, check=True) for c in (
            ["ip", "link", "add", self.link, "type", "veth", "peer", "name", "eth0", "netns", str(self.guest.pid)],
            ["ip", "addr", "add", "10.0.2.2/24", "dev", self.link],
            ["ip", "link", "set", self.link, "up"])])
        self.guest.stdin.write(b"go\n")
        self.guest.stdin.flush()

    def guest_init_pid(self):
        try:
            with open(f"/proc/{self.guest.pid}/task/{self.guest.pid}/children", encoding="ascii") as f:
                return int(f.read().split()[0])
        except (OSError, IndexError, ValueError):
            return None

    def stop_guest(self):
        """Pulls the plug; returns when no process of the guest is left."""
        if self.guest.poll() is not None:
            return
        if not self.root:
            kill_tree(self.guest.pid)
            self.guest.wait()
            return
        init = self.guest_init_pid()
        self.in_nat(lambda: subprocess.run(["ip", "link", "del", self.link], stderr=subprocess.DEVNULL))
        self.guest.kill()
        self.guest.wait()
        if init:
            # We are the subreaper: the guest's first process comes back to us, and it
            # ends only after every other process of its PID namespace has.
            try:
                os.waitpid(init, 0)
            except ChildProcessError:
                pass

    # -- port rules --

    def open_port_rules(self):
        for rule in self.m["natpf"]:
            name, proto, host_ip, host_port, _, guest_port = rule
            if proto != "tcp" or (not self.root and guest_port == "22"):
                continue
            try:
                sock = listen(host_ip or "0.0.0.0", int(host_port))
            except OSError as e:
                corvstore.log(self.m, f"NAT: rule '{name}': cannot listen on {host_ip}:{host_port}: {e.strerror}")
                continue
            self.listeners.append(sock)
            serve(sock, self.to_guest(int(guest_port)))

    def to_guest(self, port):
        def connect(_client):
            if not self.root:
                return socket.create_connection(("127.0.0.1", port), timeout=10)
            sock = self.in_nat(lambda: socket.socket(socket.AF_INET, socket.SOCK_STREAM))
            sock.settimeout(10)
            try:
                sock.connect((GUEST_IP, port))
            except OSError:
                sock.close()
                raise
            sock.settimeout(None)
            return sock
        return connect

    # -- life --

    def run(self, report_fd):
        signal.pthread_sigmask(signal.SIG_BLOCK, CONTROL)
        try:
            if self.root:
                libc.prctl(PR_SET_CHILD_SUBREAPER, 1)
                self.make_nat()
            self.open_port_rules()
            self.start_guest()
        except (OSError, subprocess.CalledProcessError) as e:
            os.write(report_fd, f"{e}\n".encode())
            if self.guest:
                self.stop_guest()
            raise SystemExit(1)
        os.write(report_fd, b"ok\n")
        os.close(report_fd)
        log(f"{self.name}: running")
        while True:
            sig = signal.sigwait(CONTROL)
            if sig == signal.SIGCHLD:
                if self.guest.poll() is None:
                    continue
                log(f"{self.name}: the guest shut down")
                self.finish("guest shut down")
                return
            self.stop_guest()
            if sig == signal.SIGUSR1:
                log(f"{self.name}: reset")
                self.start_guest()
                continue
            self.finish("powered off")
            return

    def finish(self, why):
        for sock in self.listeners:
            sock.close()
        with corvstore.Store() as store:
            _, m = store.machine(self.name)
            if m.get("runtime", {}).get("pid") == os.getpid():
                corvstore.power_off(m)
                corvstore.log(m, f"VM state changed to poweroff ({why})")
                store.save()


def main():
    name, report_fd = sys.argv[1], int(sys.argv[2])
    VM(name).run(report_fd)


if __name__ == "__main__":
    main()
