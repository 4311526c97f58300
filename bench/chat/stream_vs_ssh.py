#!/usr/bin/python3
"""A chat session's output as the page gets it, beside OpenSSH reading the same session.

Boots the stand-in VM (the service stand-in, a private credential store, the
CorvManage stand-in) with a bench assistant as `claude` and starts one session through
`velto-dev calls`, as the page does. Two measurements in one run:

  live    the assistant prints TICKS lines at 50 a second, each carrying the time it
          was printed; for each line, the delay from that time to its `chat-ev` event
          arriving from velto-dev calls, and beside it to the line arriving from
          `ssh … velto-chat attach` on the same session (both attached before the
          lines start). p50 and p99 of each side.
  replay  a session output file of SIZE_MB MB: `chat_reset` plus `chat_attach`, timed
          from the reset's call to the event holding the file's last line, beside
          `ssh … cat` of the file (through a warm connection master, as the client
          keeps its connection too) and `ssh … velto-chat attach` of the session from
          its start (the same replay through OpenSSH), in ROUNDS rounds taking turns
          going first.
          Medians, velto-dev's CPU time per replay and the median of the per-round
          ratios.

Results are checked: no line arrives that was not printed, the replay starts with the
run line and brings no more than the file, cat brings every byte. Lines or bytes that
never arrive are counted and printed as LOST beside the figures. The stand-in VM
shares this machine's clock, so the VM's timestamps compare with the arrival times
directly.

    bench/chat/stream_vs_ssh.py [BUILD_DIR] [SIZE_MB]      (default: build 100)

The stand-ins come from BUILD_DIR, and so does velto-dev unless VELTO_DEV names
another one (a release build's, say: VELTO_DEV=/tmp/rel/bin/velto-dev). Needs root
(the stand-in VM's namespaces).
"""

import base64
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build").resolve()
SIZE_MB = int(sys.argv[2]) if len(sys.argv) > 2 else 100
os.environ.setdefault("VELTO_DEV", str(BUILD / "bin" / "velto-dev"))
os.environ.setdefault("VELTO_SIM_DIR", str(ROOT / "sim"))
os.environ.setdefault("VELTO_SOURCE_DIR", str(ROOT))
os.environ.setdefault("VELTO_BUILD_DIR", str(BUILD))
sys.path[:0] = [str(ROOT / "client" / "tests" / "e2e"), str(ROOT / "sim" / "service")]

from harness import ServiceSim  # noqa: E402
from test_chat_stream import SID, Calls, user  # noqa: E402
from test_hostx_link import boot_linked_vm  # noqa: E402
from velto_keyring import KeyringSession  # noqa: E402
from vm_fixtures import ID, VM, Corvane, signed_in  # noqa: E402

TICKS = 1000
RATE = 50
ROUNDS = 3
OUT = "~/.velto/chat/%s.out" % SID
AGENT = "~/.velto/chat/velto-chat"
LINES = '"lines":['

# The assistant in the VM: "tick N" prints N stamped lines at RATE a second, "flood B"
# at least B bytes of lines as fast as the pipe takes them; each turn ends in a result.
ASSISTANT = """#!/usr/bin/env python3
import json, sys, time
for raw in sys.stdin:
    msg = json.loads(raw)
    if msg.get("type") != "user":
        continue
    kind, n = msg["message"]["content"].split()
    n = int(n)
    out = sys.stdout
    if kind == "tick":
        start = time.monotonic()
        for i in range(n):
            time.sleep(max(0.0, start + i / %(rate)d - time.monotonic()))
            out.write(json.dumps({"type": "stream_event", "seq": i, "ts": time.time(), "event": {
                "type": "content_block_delta", "delta": {"type": "text_delta", "text": "tick %%d" %% i}}}) + "\\n")
            out.flush()
    else:
        line = json.dumps({"type": "stream_event", "event": {"type": "content_block_delta", "delta": {
            "type": "text_delta", "text": "x" * 1000}}}) + "\\n"
        block = line * 64
        for _ in range(-(-n // len(block))):
            out.write(block)
    out.write(json.dumps({"type": "result", "subtype": "success", "result": "done " + kind,
                          "user_message_uuids": [msg["uuid"]]}) + "\\n")
    out.flush()
""" % {"rate": RATE}


class TimedCalls(Calls):
    """velto-dev calls whose chat-ev lines are kept raw with their arrival times, so
    that reading them costs the bench no more than a line read."""

    def __init__(self, env):
        self.chat = []
        self.arrived = threading.Condition()
        super().__init__(env)

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith('{"event":"chat-ev"'):
                at = time.time()
                with self.arrived:
                    self.chat.append((at, line))
                    self.arrived.notify_all()
            else:
                self.lines.put(json.loads(line))
        self.lines.put(None)
        with self.arrived:
            self.arrived.notify_all()

    def wait_raw(self, since, texts, what, timeout=600):
        """The index of the first chat-ev at or after `since` whose raw line holds one of
        `texts` (a text, or a tuple of them)."""
        texts = (texts,) if isinstance(texts, str) else texts
        deadline = time.monotonic() + timeout
        with self.arrived:
            while True:
                for i in range(since, len(self.chat)):
                    if any(text in self.chat[i][1] for text in texts):
                        return i
                since = len(self.chat)
                left = deadline - time.monotonic()
                assert left > 0 and self.proc.poll() is None, "no " + what
                self.arrived.wait(left)

    def lines_from(self, since, until):
        """(arrival, line, size) of each output line in the events since..until: the line
        as its object (a line that is a JSON object comes as the object, any other as its
        text) and its size in bytes as the event brought it."""
        decoder = json.JSONDecoder()
        for at, raw in self.chat[since:until + 1]:
            # The event's own text gives each line's extent: its writer is compact, and a
            # line that came as an object is the text the VM printed.
            i = raw.index(LINES) + len(LINES)
            while raw[i] != "]":
                line, end = decoder.raw_decode(raw, i)
                yield at, parsed(line), len((line if isinstance(line, str) else raw[i:end]).encode())
                i = end + (raw[end] == ",")


class Ssh:
    """OpenSSH into the VM as vmuser with the test key, through one connection master."""

    def __init__(self, tmp, port, key):
        self.argv = ["ssh", "-i", key, "-p", str(port), "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes",
                     "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
                     "-o", "ControlMaster=auto", "-o", "ControlPersist=600", "-o", f"ControlPath={tmp}/mux-%C",
                     "vmuser@127.0.0.1"]

    def run(self, command, **kw):
        r = subprocess.run(self.argv + [command], capture_output=True, timeout=600, **kw)
        assert r.returncode == 0, (command, r.stderr)
        return r.stdout

    def popen(self, command):
        return subprocess.Popen(self.argv + [command], stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def stop(self):
        subprocess.run(self.argv[:-1] + ["-O", "exit", "vmuser@127.0.0.1"], capture_output=True)


def ok(calls, name, args):
    """Runs a command that answers null."""
    answer = calls.call(name, args)
    assert answer == {"result": None}, (name, answer)


def parsed(line):
    """A chat-ev line as its object, whichever form it came in; text that is no JSON as it is."""
    if not isinstance(line, (str, bytes)):
        return line
    try:
        return json.loads(line)
    except ValueError:
        return line


def percentiles(delays):
    q = statistics.quantiles(delays, n=100, method="inclusive")
    return q[49] * 1000, q[98] * 1000


def live(calls, ssh):
    """For the page and for OpenSSH's attach: each line's delay in seconds, and how many never came."""
    attach = ssh.popen(f"{AGENT} attach {SID} none 0")
    got = []

    def read():
        for line in attach.stdout:
            got.append((time.time(), line))

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    # Both attached before the lines start: the OpenSSH side has replayed the file so far.
    deadline = time.monotonic() + 60
    while not any(b'"event": "run"' in line for _, line in got):
        assert time.monotonic() < deadline, "no run line through OpenSSH"
        time.sleep(0.05)
    since = len(calls.chat)
    ok(calls, "chat_send", {"id": ID, "sid": SID, "line": json.dumps(user(f"tick {TICKS}"))})
    end = calls.wait_raw(since, "done tick", "the end of the ticks")
    deadline = time.monotonic() + 60
    while not any(b"done tick" in line for _, line in got):
        assert time.monotonic() < deadline, "no end of the ticks through OpenSSH"
        time.sleep(0.05)
    attach.stdin.close()
    attach.wait(timeout=30)
    reader.join(timeout=30)

    def delays(pairs):
        seen = {}
        for at, line in pairs:
            obj = parsed(line)
            if isinstance(obj, dict) and "seq" in obj:
                seen[obj["seq"]] = at - obj["ts"]
        assert set(seen) <= set(range(TICKS)), sorted(seen)
        return list(seen.values()), TICKS - len(seen)

    return delays((at, line) for at, line, _ in calls.lines_from(since, end)), delays(got)


def flood(calls, ssh):
    """Fills the session's output file to SIZE_MB MB while the page is detached; its size."""
    ok(calls, "chat_detach", {"id": ID, "sid": SID})
    opts = "x" + base64.b64encode(json.dumps({"first": user(f"flood {SIZE_MB * 1000 * 1000}")}).encode()).decode()
    assert ssh.run(f"{AGENT} start {SID} {opts}").strip() == b"ok running"
    deadline = time.monotonic() + 600
    while b"done flood" not in ssh.run(f"tail -c 300 {OUT}"):
        assert time.monotonic() < deadline, "the flood did not end"
        time.sleep(0.5)
    return int(ssh.run(f"stat -c %s {OUT}"))


def cpu_seconds(pid):
    """User and system time of a process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def replay(calls, size):
    since = len(calls.chat)
    cpu = cpu_seconds(calls.proc.pid)
    start = time.perf_counter()
    ok(calls, "chat_reset", {"id": ID, "sid": SID})
    ok(calls, "chat_attach", {"id": ID, "sid": SID})
    end = calls.wait_raw(since, "done flood", "the replay's last line", timeout=180)
    took = time.perf_counter() - start
    cpu = cpu_seconds(calls.proc.pid) - cpu
    lines = list(calls.lines_from(since, end))
    assert lines[0][1]["event"] == "run", str(lines[0][1])[:200]
    # Every line of the file once: its bytes and line feeds add up to the file.
    got = sum(size + 1 for _, _, size in lines)
    assert got <= size, (got, size)
    return took, cpu, size - got


def cat(ssh, size):
    start = time.perf_counter()
    got = len(ssh.run(f"cat {OUT}"))
    took = time.perf_counter() - start
    assert got == size, (got, size)
    return took


def ssh_attach(ssh, size):
    """The same replay through OpenSSH: the agent's attach from the file's start, read
    until its last line; what the VM side costs a replay on its own."""
    start = time.perf_counter()
    attach = ssh.popen(f"{AGENT} attach {SID} none 0")
    got = 0
    for line in attach.stdout:
        got += len(line)
        if b"done flood" in line:
            break
    took = time.perf_counter() - start
    attach.stdin.close()
    attach.stdout.close()
    attach.wait(timeout=60)
    assert got == size, (got, size)
    return took


def main():
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="chatbench", dir="/tmp"))
    corvane = Corvane(tmp)
    calls = ssh = None
    try:
        with ServiceSim(tmp) as svc, KeyringSession(tmp) as keyring:
            svc.add_account("u@x", "pw")
            env = signed_in(corvane, svc, keyring)

            def with_assistant():
                home = pathlib.Path(corvane.folder(VM)) / "guest" / "home" / "vmuser"
                (home / ".local" / "bin").mkdir(parents=True)
                (home / ".local" / "bin" / "claude").write_text(ASSISTANT)
                (home / ".local" / "bin" / "claude").chmod(0o755)
                (home / "p").mkdir()

            port, _ = boot_linked_vm(corvane, tmp, env, svc, before_start=with_assistant)
            ssh = Ssh(tmp, port, env["TEST_KEY"])
            calls = TimedCalls(env)
            ok(calls, "chat_start", {"id": ID, "sid": SID, "opts": {"cwd": "~/p"}})
            calls.wait_raw(0, ('"event": "run"', '\\"event\\": \\"run\\"'), "the run line")

            print(f"live, {TICKS} lines at {RATE}/s, delay from the line's stamp (ms):")
            for name, (delays, lost) in zip(("chat-ev to the page", "ssh … velto-chat attach"), live(calls, ssh)):
                p50, p99 = percentiles(delays)
                print(f"  {name:26} p50 {p50:7.1f}   p99 {p99:7.1f}" + (f"   LOST {lost} lines" if lost else ""))

            size = flood(calls, ssh)
            a, b, c, ratios, lost, cpu = [], [], [], [], [], []
            for r in range(ROUNDS):
                # Each round in another order, so that none is always first.
                for which in (["ours", "cat", "attach"] * 2)[r % 3:r % 3 + 3]:
                    if which == "ours":
                        ta, used, gone = replay(calls, size)
                    elif which == "cat":
                        tb = cat(ssh, size)
                    else:
                        c.append(ssh_attach(ssh, size))
                lost.append(gone)
                cpu.append(used)
                a.append(ta)
                b.append(tb)
                ratios.append(ta / tb)
            print(f"replay of a {size / 1e6:.0f} MB output file, {ROUNDS} rounds (s):")
            print(f"  chat_reset + chat_attach   median {statistics.median(a):7.2f}   "
                  f"({', '.join('%.2f' % x for x in a)})")
            print(f"    velto-dev's CPU time     median {statistics.median(cpu):7.2f}")
            print(f"  ssh … cat                  median {statistics.median(b):7.2f}   "
                  f"({', '.join('%.2f' % x for x in b)})")
            print(f"  ssh … velto-chat attach    median {statistics.median(c):7.2f}   "
                  f"({', '.join('%.2f' % x for x in c)})")
            print(f"  ratio ours / cat: median {statistics.median(ratios):.1f}")
            if any(lost):
                print(f"  LOST bytes per replay: {lost}")
            ok(calls, "chat_delete", {"id": ID, "sid": SID})
    finally:
        if calls:
            calls.close()
        if ssh:
            ssh.stop()
        corvane.run("_sim", "shutdown-all", check=False)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
