"""Network namespaces for the network path's end-to-end tests.

Every test runs its peers (echo gateways, local proxies) and velto-dev inside
namespaces it creates, so iptables rules, routes and listening ports never touch
the machine and no packet can leave it. A namespace gets its own /etc/hosts and a
resolver that points at its closed loopback port 53. Everything started through a
namespace is killed, and the namespace removed, when the test ends, pass or fail.
"""
import contextlib
import ctypes
import json
import os
import shutil
import signal
import socket
import subprocess
import time
import uuid

import pytest

DEV = os.environ.get("VELTO_DEV", "velto-dev")
SIM = os.environ.get("VELTO_SIM_DIR", "")


def need_root():
    if os.geteuid() != 0:
        pytest.skip("needs root for network namespaces")


class NetNs:
    def __init__(self, hosts=""):
        self.name = "vt" + uuid.uuid4().hex[:10]
        self.procs = []
        self.etc = f"/etc/netns/{self.name}"
        os.makedirs(self.etc)
        with open(f"{self.etc}/hosts", "w") as f:
            f.write("127.0.0.1 localhost\n" + hosts)
        with open(f"{self.etc}/resolv.conf", "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        subprocess.run(["ip", "netns", "add", self.name], check=True)
        self.sh("ip link set lo up")

    def cmd(self, args):
        return ["ip", "netns", "exec", self.name] + list(args)

    def sh(self, script, check=True):
        return subprocess.run(self.cmd(["sh", "-c", script]), check=check, capture_output=True, text=True)

    def run(self, args, env=None, timeout=60, **kw):
        return subprocess.run(self.cmd(args), env=env, timeout=timeout, capture_output=True, text=True, **kw)

    def popen(self, args, user=None, **kw):
        if user:
            args = ["setpriv", f"--reuid={user}", "--regid=nogroup", "--clear-groups"] + list(args)
        p = subprocess.Popen(self.cmd(args), start_new_session=True, **kw)
        self.procs.append(p)
        return p

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
            p.wait()
        # Anything else still inside (a stray child) goes with the namespace.
        pids = subprocess.run(["ip", "netns", "pids", self.name], capture_output=True, text=True).stdout.split()
        for pid in pids:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except ProcessLookupError:
                pass
        subprocess.run(["ip", "netns", "del", self.name])
        shutil.rmtree(self.etc, ignore_errors=True)


CLONE_NEWNET = 0x40000000


@contextlib.contextmanager
def inside(ns):
    """Runs the test process's own thread, and so every child and thread it starts, in
    `ns`; back in its own namespace afterwards."""
    libc = ctypes.CDLL(None, use_errno=True)
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open(f"/run/netns/{ns.name}", os.O_RDONLY)
    try:
        if libc.setns(target, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
        yield
    finally:
        libc.setns(own, CLONE_NEWNET)
        os.close(own)
        os.close(target)


@pytest.fixture
def netns():
    need_root()
    made = []

    def make(hosts=""):
        ns = NetNs(hosts)
        made.append(ns)
        return ns

    yield make
    for ns in made:
        ns.close()


@pytest.fixture
def dev_env(tmp_path):
    """Environment of velto-dev: a fresh data folder and the macOS stand-ins on PATH
    with their own state folder. Tests that wait for time limits set
    VELTO_TEST_TIME_SCALE themselves; loaded CI machines need the real times
    elsewhere."""
    macos = tmp_path / "macos"
    macos.mkdir()
    env = dict(os.environ)
    env.update(
        VELTO_DATA_DIR=str(tmp_path / "data"),
        SIM_MACOS_HOME=str(macos),
        PATH=f"{SIM}/macos:" + env.get("PATH", ""),
    )
    env.pop("VELTO_TEST_TIME_SCALE", None)
    return env


def wait_port(ns, port, host="127.0.0.1", timeout=10):
    probe = f"import socket; socket.create_connection(('{host}', {port}), 1).close()"
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if ns.run(["python3", "-c", probe]).returncode == 0:
            return
        time.sleep(0.05)
    raise AssertionError(f"nothing listens on {host}:{port} in {ns.name}")


def write_nginx_conf(folder, port, hello, user_root=False):
    """An nginx configuration that keeps every file in `folder` and answers the
    connectivity check (204 on /generate_204) and /hello on 127.0.0.1:`port`."""
    conf = folder / "nginx.conf"
    user = "user root;\n" if user_root else ""
    conf.write_text(f"""{user}daemon off;
pid {folder}/nginx.pid;
error_log {folder}/nginx-error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {folder}/body; proxy_temp_path {folder}/proxy; fastcgi_temp_path {folder}/fcgi;
  uwsgi_temp_path {folder}/uwsgi; scgi_temp_path {folder}/scgi;
  server {{
    listen 127.0.0.1:{port};
    location = /generate_204 {{ return 204; }}
    location = /hello {{ return 200 "{hello}\\n"; }}
  }}
}}
""")
    return ["/usr/sbin/nginx", "-p", str(folder), "-c", str(conf), "-e", str(folder / "nginx-error.log")]


def echo_gateway(ns, port, host="127.0.0.1", user=None):
    p = ns.popen(["socat", f"TCP-LISTEN:{port},bind={host},reuseaddr,fork", "EXEC:cat"], user=user,
             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(ns, port, host)
    return p


# Shuttles packets between two TUN devices in two namespaces, so that a route into
# the first leads into the second namespace; a user-space tunnel as a VPN or a
# TUN-mode proxy client keeps one. argv: device, namespace and device of the far
# side, the process name to take.
TUN_RELAY = r"""
import ctypes, fcntl, os, select, struct, sys
TUNSETIFF, IFF_TUN, IFF_NO_PI, CLONE_NEWNET = 0x400454CA, 0x0001, 0x1000, 0x40000000

def attach(name):
    fd = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    return fd

near = attach(sys.argv[1])
with open("/run/netns/" + sys.argv[2]) as ns:
    if ctypes.CDLL(None, use_errno=True).setns(ns.fileno(), CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "setns")
far = attach(sys.argv[3])
with open("/proc/self/comm", "w") as comm:
    comm.write(sys.argv[4])
print("ready", flush=True)
other = {near: far, far: near}
while True:
    for fd in select.select([near, far], [], [])[0]:
        packet = os.read(fd, 65536)
        try:
            os.write(other[fd], packet)
        except OSError:
            pass  # the far device is down: the packet is lost, as on a real link
"""


def tun_relay(ns, device, far_ns, far_device, name):
    """A process called `name` holding the TUN device `device` of `ns` and relaying it
    to `far_device` of `far_ns`; both devices exist (down) when it returns."""
    p = ns.popen(["python3", "-c", TUN_RELAY, device, far_ns.name, far_device, name], stdout=subprocess.PIPE,
                 text=True)
    assert p.stdout.readline() == "ready\n"
    return p


def kill(proc):
    os.killpg(proc.pid, signal.SIGKILL)
    proc.wait()


def free_port():
    """A port number for a peer inside a fresh namespace (any is free there)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def log_text(env):
    path = os.path.join(env["VELTO_DATA_DIR"], "logs", "velto.log")
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def wait_for(predicate, what, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def _read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def wait_line(path, match, what=None, timeout=60, count=1):
    """Waits until the text file at `path` holds `count` lines containing `match` (a
    string, or a compiled pattern searched in each line) and returns the last of them.
    When they never come the failure shows what the file ended with."""
    def found():
        hits = [line for line in _read_text(path).splitlines()
                if (match.search(line) if hasattr(match, "search") else match in line)]
        return hits[count - 1] if len(hits) >= count else None

    deadline = time.monotonic() + timeout
    while True:
        line = found()
        if line is not None:
            return line
        if time.monotonic() >= deadline:
            break
        time.sleep(0.05)
    shown = getattr(match, "pattern", match)
    tail = "\n".join(_read_text(path).splitlines()[-30:]) or "(nothing)"
    raise AssertionError(f"timed out after {timeout} s waiting for {what or repr(shown)} in {path}"
                         f"{f' ({count} times)' if count > 1 else ''}; it ended with:\n{tail}")


def wait_log(env, match, what=None, timeout=60, count=1):
    """wait_line on velto.log of the data folder in `env`."""
    return wait_line(os.path.join(env["VELTO_DATA_DIR"], "logs", "velto.log"), match, what, timeout, count)


GW_ADDR = "198.51.100.7"  # outside the Mac's own subnet: reached by the default route
# Stand-ins for the outside addresses the client's settings name, inside the gateway
# namespace: the interception test's target and the watcher's public resolver.
INTERCEPT_ADDR = "198.51.100.9"
RESOLVER_ADDR = "198.51.100.53"
# The production defaults of those settings. A counting rule in the Mac namespace
# shows that no test ever sends a packet toward them.
PRODUCTION_TARGETS = ("192.0.2.1", "223.5.5.5")


def mac_and_gateway(netns, env, hosts=f"{GW_ADDR} gw.test\n"):
    """A "Mac" namespace whose physical interface vc0 is a veth to a "gateway"
    namespace holding the gateway's, the interception target's and the resolver's
    addresses. `env` is pointed at those stand-ins."""
    mac, gw = netns(hosts), netns()
    mac.sh(f"ip link add vc0 netns {mac.name} type veth peer name vg0 netns {gw.name}")
    mac.sh("ip addr add 203.0.113.1/24 dev vc0 && ip link set vc0 up && ip route add default via 203.0.113.2")
    gw.sh(f"ip addr add 203.0.113.2/24 dev vg0 && ip link set vg0 up && ip route add default via 203.0.113.1")
    for addr in (GW_ADDR, INTERCEPT_ADDR, RESOLVER_ADDR):
        gw.sh(f"ip addr add {addr}/32 dev vg0")
    for addr in PRODUCTION_TARGETS:
        mac.sh(f"iptables -A OUTPUT -d {addr} -j DROP")
    env.update(VELTO_TEST_INTERCEPT_TARGET=f"{INTERCEPT_ADDR}:443", VELTO_TEST_PUBLIC_RESOLVER=RESOLVER_ADDR)
    return mac, gw


def production_packets(mac):
    """Packets the Mac namespace sent toward the production outside addresses."""
    out = mac.sh("iptables -L OUTPUT -v -n -x").stdout
    total = 0
    for line in out.splitlines():
        words = line.split()
        if len(words) > 8 and words[2] == "DROP" and words[8] in PRODUCTION_TARGETS:
            total += int(words[0])
    return total


class Forwarder:
    """`velto-dev forwarder start` inside a namespace, driven over its stdin."""

    def __init__(self, ns, env, vm, upstreams, extra=(), preexec=None):
        launch = ns.popen if ns else lambda args, **kw: subprocess.Popen(args, **kw)
        self.proc = launch([DEV, "forwarder", "start", vm, "--upstreams", ",".join(upstreams), *extra],
                             env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             text=True, bufsize=1, preexec_fn=preexec)
        self.port = int(self.proc.stdout.readline())

    def status(self):
        self.proc.stdin.write("status\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def stop(self):
        self.proc.stdin.write("stop\n")
        self.proc.stdin.flush()
        assert self.proc.wait(timeout=30) == 0


def tcp_round_trip(ns, port, payload="hello"):
    """Sends a line through 127.0.0.1:port inside the namespace and returns the echo."""
    code = ("import socket,sys; s=socket.create_connection(('127.0.0.1', %d), 10); s.settimeout(10); "
            "s.sendall(sys.argv[1].encode()); b=b''\n"
            "while len(b) < len(sys.argv[1]):\n"
            "    c=s.recv(4096)\n"
            "    if not c: break\n"
            "    b+=c\n"
            "print(b.decode())") % port
    r = ns.run(["python3", "-c", code, payload])
    return r.stdout.strip()
