#!/usr/bin/python3
"""One long line through a chat session daemon, in each direction.

For each size, a temporary HOME with a bench assistant as ~/.local/bin/claude and one
session started with `velto-chat start`:

  out   the assistant prints one JSON line of SIZE MiB; timed from the assistant's
        first byte to the whole line in the session's output file, with the daemon's
        CPU time (user + system, from /proc) over the same span. Meanwhile a client
        connects every 50 ms and times its replay's first line: the longest wait shows
        how long the daemon's one loop left other clients unserved.
  in    an `attach` sends one message line of SIZE MiB; timed from the first byte to
        the assistant's report that it read the whole line, with the daemon's CPU time
        and the longest client wait as above.

    bench/chat/long_line.py [--agent PATH] [SIZE_MIB ...]     (default: this tree's agent; 4 16 64)
"""

import argparse
import json
import os
import pathlib
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import uuid

ROOT = pathlib.Path(__file__).resolve().parents[2]
TICK = os.sysconf("SC_CLK_TCK")

ASSISTANT = r'''#!/usr/bin/python3
import json, os, sys, time
home = os.path.expanduser("~")
size = int(open(os.path.join(home, "size")).read())
while not os.path.exists(os.path.join(home, "go")):
    time.sleep(0.01)
if size:
    out = sys.stdout.buffer
    out.write(b'{"type": "assistant", "text": "')
    piece = b"a" * (1 << 20)
    for _ in range(size):
        out.write(piece)
    out.write(b'"}\n')
    out.flush()
for line in sys.stdin.buffer:
    sys.stdout.buffer.write(b'{"type": "got", "size": %d}\n' % len(line))
    sys.stdout.buffer.flush()
'''


def cpu(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def wait(what, check, limit=600):
    deadline = time.monotonic() + limit
    while not check():
        if time.monotonic() > deadline:
            raise SystemExit("timed out waiting for " + what)
        time.sleep(0.005)


def tail_has(path, data):
    try:
        with open(path, "rb") as f:
            f.seek(max(0, os.fstat(f.fileno()).st_size - len(data)))
            return f.read() == data
    except OSError:
        return False


class Session:
    def __init__(self, agent, size, direction):
        self.home = pathlib.Path(tempfile.mkdtemp(prefix="vl", dir="/tmp"))
        (self.home / ".local" / "bin").mkdir(parents=True)
        bin_ = self.home / ".local" / "bin" / "claude"
        bin_.write_text(ASSISTANT)
        bin_.chmod(0o755)
        (self.home / "size").write_text(str(size if direction == "out" else 0))
        self.agent, self.sid = agent, str(uuid.uuid4())
        self.env = dict(os.environ, HOME=str(self.home), PATH="/usr/bin:/bin")
        self.chat = self.home / ".velto" / "chat"
        r = subprocess.run([agent, "start", self.sid, "x"], env=self.env, capture_output=True, text=True)
        if r.returncode:
            raise SystemExit(r.stderr)
        self.pid = json.loads((self.chat / (self.sid + ".state")).read_text())["pid"]
        self.out = self.chat / (self.sid + ".out")

    def close(self):
        subprocess.run([self.agent, "stop", self.sid], env=self.env, capture_output=True)
        shutil.rmtree(self.home, ignore_errors=True)


def probe_clients(s, stop, waits):
    while not stop.is_set():
        t0 = time.monotonic()
        c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        c.connect(str(s.chat / (s.sid + ".sock")))
        c.sendall(b'{"run": "none", "offset": 0}\n')
        got = b""
        while b"\n" not in got:
            chunk = c.recv(65536)
            if not chunk:
                break
            got += chunk
        waits.append(time.monotonic() - t0)
        c.close()
        stop.wait(0.05)


def run_out(agent, size):
    s = Session(agent, size, "out")
    try:
        stop, waits = threading.Event(), []
        prober = threading.Thread(target=probe_clients, args=(s, stop, waits))
        c0, t0 = cpu(s.pid), time.monotonic()
        (s.home / "go").touch()
        prober.start()
        wait("the line", lambda: tail_has(s.out, b'a"}\n'))
        took, used = time.monotonic() - t0, cpu(s.pid) - c0
        stop.set()
        prober.join()
        if s.out.stat().st_size < size << 20:
            raise SystemExit("the line did not arrive whole")
        return took, used, max(waits)
    finally:
        s.close()


def run_in(agent, size):
    s = Session(agent, size, "in")
    try:
        (s.home / "go").touch()
        line = b'{"type": "user", "message": {"role": "user", "content": "' + b"m" * (size << 20) + b'"}}\n'
        p = subprocess.Popen([agent, "attach", s.sid, "none", "0"], stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, env=s.env)
        stop, waits = threading.Event(), []
        prober = threading.Thread(target=probe_clients, args=(s, stop, waits))
        c0, t0 = cpu(s.pid), time.monotonic()
        prober.start()
        p.stdin.write(line)
        p.stdin.flush()
        want = b'{"type": "got", "size": %d}\n' % len(line)
        wait("the assistant's report", lambda: tail_has(s.out, want))
        took, used = time.monotonic() - t0, cpu(s.pid) - c0
        stop.set()
        prober.join()
        p.stdin.close()
        p.wait(30)
        return took, used, max(waits)
    finally:
        s.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", default=str(ROOT / "client" / "scripts" / "chat" / "velto-chat"))
    ap.add_argument("sizes", nargs="*", type=int, default=[4, 16, 64])
    a = ap.parse_args()
    print("| MiB | out: wall s | out: daemon CPU s | out: longest client wait s "
          "| in: wall s | in: daemon CPU s | in: longest client wait s |")
    print("|---:|---:|---:|---:|---:|---:|---:|")
    for size in a.sizes:
        o = run_out(a.agent, size)
        i = run_in(a.agent, size)
        print("| %d | %.2f | %.2f | %.3f | %.2f | %.2f | %.3f |" % ((size,) + o + i), flush=True)


if __name__ == "__main__":
    main()
