"""The privileged TUN helper run of the client against a scripted client end.

The helper is velto-dev itself with "--tun-helper <port> <token file> <core path>";
the core is the stand-in, copied so that its digest stays the pinned one, and its
switches make it talk, run on or exit."""
import hashlib
import hmac
import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import time

import pytest

from core_fixtures import cores_of

DEV = os.environ["VELTO_DEV"]
SIM_CORE = os.path.join(os.environ["VELTO_SIM_DIR"], "core", "velto-core")
WAIT = 30


def proof(token, side, nonce):
    return hmac.new(token.encode(), (side + nonce).encode(), hashlib.sha256).hexdigest()


def wait_until(check, what, limit=WAIT):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


class Rig:
    def __init__(self, tmp_path, switches=None, core_bytes=b""):
        self.tmp = tmp_path
        self.home = tmp_path / "core-home"
        self.home.mkdir()
        if switches is not None:
            (self.home / "switches.json").write_text(json.dumps(switches))
        bundle = tmp_path / "bundle"
        bundle.mkdir()
        self.core = bundle / "velto-core"
        shutil.copyfile(SIM_CORE, self.core)
        if core_bytes:
            with open(self.core, "ab") as f:
                f.write(core_bytes)
        os.chmod(self.core, 0o755)
        self.token = secrets.token_hex(16)
        self.token_file = tmp_path / "helper.token"
        fd = os.open(self.token_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, (self.token + "\n").encode())
        os.close(fd)
        self.env = dict(os.environ, SIM_CORE_HOME=str(self.home))
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(WAIT)
        self.proc = None
        self.conn = None
        self.buf = b""

    def start(self, token_file=None):
        port = self.listener.getsockname()[1]
        self.proc = subprocess.Popen(
            [DEV, "--tun-helper", str(port), str(token_file or self.token_file), str(self.core)], env=self.env,
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.conn, _ = self.listener.accept()
        self.conn.settimeout(WAIT)
        return self.line()

    def line(self):
        while b"\n" not in self.buf:
            chunk = self.conn.recv(65536)
            if not chunk:
                return None
            self.buf += chunk
        raw, self.buf = self.buf.split(b"\n", 1)
        return json.loads(raw)

    def send(self, msg):
        self.conn.sendall((json.dumps(msg) + "\n").encode())

    def greet(self):
        hello = self.start()
        self.send({"proof": proof(self.token, "velto-tun-client:", hello["hello"])})
        return hello

    def until(self, pred):
        """Messages up to and including the first one that `pred` accepts."""
        seen = []
        while True:
            msg = self.line()
            assert msg is not None, f"connection ended after {seen}"
            seen.append(msg)
            if pred(msg):
                return seen

    def cores(self):
        return cores_of(self.home)

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
        if self.proc:
            self.proc.wait(timeout=WAIT)
        for pid in self.cores():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        if self.conn:
            self.conn.close()
        self.listener.close()


@pytest.fixture
def rig(tmp_path):
    made = []

    def make(**kw):
        path = tmp_path / f"rig{len(made)}"
        path.mkdir()
        made.append(Rig(path, **kw))
        return made[-1]

    yield make
    for r in made:
        r.close()


def test_hello_proves_the_token_without_showing_it(rig):
    r = rig()
    hello = r.start()
    assert set(hello) == {"hello", "proof"}
    assert re.fullmatch(r"[0-9a-f]{32}", hello["hello"]) and hello["hello"] != r.token
    assert hello["proof"] == proof(r.token, "velto-tun-helper:", hello["hello"])
    assert not r.token_file.exists()


# Each case: the client's answer to the hello (None: says nothing), then what follows.
SESSIONS = [
    ("wrong proof ends the helper without a core",
     {"proof": "0" * 64}, {"start_stderr": ["up"], "no_stdin": True}, [], 1, []),
    ("proof for the helper's side is refused",
     "helper-side", {"start_stderr": ["up"], "no_stdin": True}, [], 1, []),
    ("no answer within five seconds",
     None, {"start_stderr": ["up"], "no_stdin": True}, [], 1, []),
    ("stop wins over a configuration in the same message",
     "right", {"start_stderr": ["up"], "no_stdin": True}, [{"cfg": {}, "stop": True}], 0, []),
    ("any value of stop stops",
     "right", {"start_stderr": ["up"], "no_stdin": True}, [{"stop": False}], 0, []),
    ("a core that exits quotes its last three lines",
     "right", {"start_stderr": ["a", "b", "c", "d"], "exit": 3},
     [{"cfg": {"n": 1}}, "wait-exit", {"stop": True}], 0,
     [{"log": "a"}, {"log": "b"}, {"log": "c"}, {"log": "d"}, {"exit": "exit status: 3 b | c | d"}]),
    ("a second configuration replaces the core without an exit message",
     "right", {"start_stderr": ["up"], "no_stdin": True},
     [{"cfg": {"n": 1}}, "wait-log", "junk", {"other": 1}, {"cfg": {"n": 2}}, "wait-log", "one-core",
      {"stop": True}], 0,
     [{"log": "up"}, {"log": "up"}]),
]


@pytest.mark.parametrize("answer,switches,script,status,messages",
                         [c[1:] for c in SESSIONS], ids=[c[0] for c in SESSIONS])
def test_session(rig, answer, switches, script, status, messages):
    r = rig(switches=switches)
    hello = r.start()
    if answer == "right":
        r.send({"proof": proof(r.token, "velto-tun-client:", hello["hello"])})
    elif answer == "helper-side":
        r.send({"proof": hello["proof"]})
    elif answer is not None:
        r.send(answer)
    got = []
    for step in script:
        if step == "wait-log":
            got += r.until(lambda m: "log" in m)
        elif step == "wait-exit":
            got += r.until(lambda m: "exit" in m)
        elif step == "one-core":
            wait_until(lambda: len(r.cores()) == 1, "the first core to be gone")
        elif step == "junk":
            r.conn.sendall(b"not json\r\n")
        else:
            r.send(step)
    assert r.proc.wait(timeout=WAIT) == status, r.proc.stderr.read()
    while (msg := r.line()) is not None:
        got.append(msg)
    assert got == messages
    assert r.cores() == []
    assert not r.token_file.exists()


def test_core_with_another_digest_is_not_started(rig):
    r = rig(switches={"start_stderr": ["up"], "no_stdin": True}, core_bytes=b"\n")
    r.greet()
    r.send({"cfg": {}})
    msg = r.line()
    assert msg == {"exit": "启动内核失败：内置内核的校验值不对"}
    assert r.cores() == []
    r.send({"stop": True})
    assert r.proc.wait(timeout=WAIT) == 0


def test_core_dies_with_its_helper(rig):
    r = rig(switches={"start_stderr": ["up"], "no_stdin": True})
    r.greet()
    r.send({"cfg": {}})
    assert r.line() == {"log": "up"}
    assert len(r.cores()) == 1
    r.proc.kill()
    r.proc.wait(timeout=WAIT)
    wait_until(lambda: r.cores() == [], "the core to end with its helper")


def test_token_file_rules(rig, tmp_path):
    r = rig()
    port = r.listener.getsockname()[1]
    r.listener.settimeout(0.2)
    good = secrets.token_hex(16)

    def helper(path):
        return subprocess.run([DEV, "--tun-helper", str(port), str(path), str(r.core)], env=r.env,
                              capture_output=True, timeout=WAIT).returncode

    def plain(name, text):
        path = tmp_path / name
        path.write_bytes(text)
        return path

    target = plain("target", good.encode())
    link = tmp_path / "link"
    link.symlink_to(target)
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    for path in [plain("short", good[:31].encode()), plain("upper", good.upper().encode()),
                 plain("two-lines", (good + "\n\n").encode()), plain("crlf", (good + "\r\n").encode()),
                 link, fifo, tmp_path / "missing", tmp_path]:
        assert helper(path) == 1, path
    assert target.exists() and link.is_symlink() and fifo.exists()
    with pytest.raises(TimeoutError):
        r.listener.accept()  # none of them connected


def test_argument_errors(rig, tmp_path):
    r = rig()

    def status(*args):
        return subprocess.run([DEV, "--tun-helper", *args], env=r.env, capture_output=True, timeout=WAIT).returncode

    assert status("70000", "f", "/x/velto-core") == 2
    assert status("8080", "f") == 2
    assert status("8080", str(r.token_file), "bundle/velto-core") == 1
    assert status("8080", str(r.token_file), str(tmp_path / "velto-core")) == 1
