"""Fixtures of the plug-in's end-to-end tests: crde-host runs the real plug-in on a
loopback port chosen at run time, with its log collected for the tests to wait on."""
import json
import os
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

CRDE_HOST = os.environ.get("CRDE_HOST", "crde-host")
CRDP_PLUGIN = os.environ.get("CRDP_PLUGIN", "")


def free_port():
    """A port free on both IPv4 and IPv6 right now."""
    for _ in range(50):
        with socket.socket() as s4, socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s6:
            s4.bind(("0.0.0.0", 0))
            port = s4.getsockname()[1]
            try:
                s6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                s6.bind(("::", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port")


class Host:
    """One crde-host process: its JSON lines, its log and its command input."""

    def __init__(self, config, tmp_path):
        self.config_path = tmp_path / "host.json"
        self.config_path.write_text(json.dumps(config))
        self.lines, self.log = [], []
        self.cond = threading.Condition()
        self.proc = subprocess.Popen(
            [CRDE_HOST, "--plugin", CRDP_PLUGIN, "--config", str(self.config_path)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, start_new_session=True)
        self.readers = [threading.Thread(target=self._read, args=(self.proc.stdout, self.lines, True)),
                        threading.Thread(target=self._read, args=(self.proc.stderr, self.log, False))]
        for r in self.readers:
            r.start()

    def _read(self, stream, into, is_json):
        for line in stream:
            with self.cond:
                into.append(json.loads(line) if is_json else line.rstrip("\n"))
                self.cond.notify_all()

    def wait_log(self, pattern, timeout=30):
        rx = re.compile(pattern)
        with self.cond:
            ok = self.cond.wait_for(lambda: any(rx.search(l) for l in self.log), timeout)
        assert ok, f"no log line matching {pattern!r}:\n" + "\n".join(self.log[-40:])
        return next(l for l in self.log if rx.search(l))

    def wait_line(self, pred, timeout=30):
        with self.cond:
            ok = self.cond.wait_for(lambda: any(pred(l) for l in self.lines), timeout)
        assert ok, f"no matching output line:\n{self.lines}"
        return next(l for l in self.lines if pred(l))

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.command("quit")
                self.proc.stdin.close()
                self.proc.wait(timeout=60)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        for r in self.readers:
            r.join()
        return self.proc.returncode


def wait_listening(port, timeout=30):
    """The server logs its port when the sockets are bound and listens a moment later
    on its input thread; a real client that comes in between is refused for good."""
    deadline = time.monotonic() + timeout
    while True:
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            with open(table) as f:
                for row in f.readlines()[1:]:
                    local, state = row.split()[1], row.split()[3]
                    if state == "0A" and int(local.rsplit(":", 1)[1], 16) == port:
                        return
        assert time.monotonic() < deadline, f"nothing listens on port {port}"
        time.sleep(0.01)


@pytest.fixture
def start_host(tmp_path):
    hosts = []

    def start(**config):
        config.setdefault("ports", str(free_port()))
        config.setdefault("screens", [{"width": 640, "height": 480, "bpp": 32}])
        # A black screen unless a test asks for a picture: its updates take a few bytes.
        config.setdefault("pattern", "black")
        config.setdefault("users", [{"user": "alice", "password": "secret", "domain": "lab"}])
        host = Host(config, tmp_path)
        host.config = config
        hosts.append(host)
        line = host.wait_log(r"TCP server listening on port \d+|failed to bind")
        bound = re.search(r"listening on port (\d+)", line)
        if bound:
            wait_listening(int(bound.group(1)))
        return host

    yield start
    # A host that ends badly (a sanitizer report among them) fails the test. The host
    # declares the plug-in's tables with types of its own, so calls across them are
    # not counted.
    report = re.compile(r"ERROR: (Address|Leak)Sanitizer|WARNING: ThreadSanitizer|runtime error: (?!call to function)")
    for host in hosts:
        code = host.stop()
        assert code == 0 and not any(report.search(l) for l in host.log), \
            f"crde-host ended with {code}:\n" + "\n".join(host.log[-60:])


@pytest.fixture
def certificate(tmp_path):
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key),
                    "-out", str(cert), "-days", "2", "-subj", "/CN=crde-test"],
                   check=True, capture_output=True)
    return str(cert), str(key)


def connect(port, timeout=20):
    """Connects once the server listens (it listens from its first enable on)."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
            return s
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.02)


def x224_request(protocols=None, cookie=b"Cookie: mstshash=alice\r\n"):
    body = cookie
    if protocols is not None:
        body += bytes([1, 0, 8, 0]) + protocols.to_bytes(4, "little")
    x224 = bytes([6 + len(body), 0xE0, 0, 0, 0, 0, 0]) + body
    return bytes([3, 0]) + (4 + len(x224)).to_bytes(2, "big") + x224


@pytest.fixture
def display():
    """A private Xvfb without key autorepeat (a slow machine must not turn one key press
    into several); yields its display name, e.g. ":5"."""
    read, write = os.pipe()
    args = ["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-r"]
    proc = subprocess.Popen(args, pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    os.close(write)
    with os.fdopen(read) as f:
        number = f.readline().strip()
    assert number, "Xvfb did not start"
    yield ":" + number
    os.killpg(proc.pid, signal.SIGTERM)
    proc.wait()


class Client:
    """A real RDP client on a display, ended with its whole process group."""

    def __init__(self, args, display, tmp_path, env=None):
        env = dict(env or os.environ, HOME=str(tmp_path), DISPLAY=display)
        self.display = display
        self.proc = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=self.display), check=True,
                              capture_output=True, text=True, timeout=120).stdout.strip()

    def window(self, name):
        """The client's window once it is shown (searched by class)."""
        return self.xdotool("search", "--sync", "--onlyvisible", "--class", name).split()[0]

    def end(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
                self.proc.wait(timeout=20)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


@pytest.fixture
def real_client(display, tmp_path):
    clients = []

    def start(args, env=None):
        client = Client(args, display, tmp_path, env)
        clients.append(client)
        return client

    yield start
    for client in clients:
        client.end()


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


class ScardDriver:
    """crde-host's SCARD commands; each makes one request whose answer is found by its number."""

    def __init__(self, host):
        self.host, self.count = host, 0

    def call(self, command):
        """Sends the command; returns its request number and status."""
        self.count += 1
        n = self.count
        self.host.command("scard " + command)
        line = self.host.wait_line(lambda l: l.get("command") == "scard" and l.get("request") == n)
        return n, line["status"]

    def answer(self, n):
        return self.host.wait_line(lambda l: l.get("event") == "scard-response" and l.get("request") == n)

    def answers(self, n):
        return [l for l in self.host.lines if l.get("event") == "scard-response" and l.get("request") == n]


def notifies(host):
    """The SCARD attaches and detaches the host heard of, as (event, device)."""
    return [(l["code"], l["device"]) for l in host.lines if l.get("event") == "scard-notify"]
