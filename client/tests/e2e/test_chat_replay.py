"""The replay of a session's output through the agent's `attach`, run directly on this
machine with a temporary HOME: the part of the output file written before the attach
comes from the file, the rest live from the daemon, and where the two meet no line is
lost, doubled or cut, whatever the session does meanwhile."""

import json
import os
import subprocess
import threading

from test_chat_agent import AGENT, home, sid, user  # noqa: F401 (fixture)
from test_chat_agent_hostile import alive, settle, tail

# Prints numbered lines: "lines N" up to N in all, "flood" until ~/stop exists (at most
# FLOOD_MAX); each message ends in a result.
ASSISTANT = r'''#!/usr/bin/python3
import json, os, sys, time
stop, seq = os.path.expanduser("~/stop"), 0
for raw in sys.stdin:
    msg = json.loads(raw)
    if msg.get("type") != "user":
        continue
    kind, _, n = msg["message"]["content"].partition(" ")
    last = int(n) if kind == "lines" else %d
    while seq < last and not (kind == "flood" and os.path.exists(stop)):
        sys.stdout.write("".join(json.dumps({"type": "x", "seq": seq + i, "pad": "p" * 40}) + "\n"
                                 for i in range(100)))
        sys.stdout.flush()
        seq += 100
        if kind == "flood":
            time.sleep(0.002)
    print(json.dumps({"type": "result", "subtype": "success", "result": "done",
                      "user_message_uuids": [msg["uuid"]]}), flush=True)
'''
FLOOD_MAX = 400000
DONE = b'"result": "done"'
DETACHED = b'{"type": "velto", "event": "detached"}\n'


def numbered_assistant(home):
    path = home.path / ".local" / "bin" / "claude"
    path.write_text(ASSISTANT % FLOOD_MAX)
    path.chmod(0o755)


def out_path(home, s):
    return home.chat / (s + ".out")


def size(home, s):
    return os.path.getsize(out_path(home, s))


class Attach:
    """`velto-chat attach` with its output read on a thread as it comes, up to the first
    line holding `until` or its end."""

    def __init__(self, home, s, run="none", offset=0, until=DONE):
        self.p = subprocess.Popen([str(AGENT), "attach", s, run, str(offset)], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, env=home.env)
        self.got = bytearray()
        self.follow(until)

    def follow(self, until):
        def read():
            for line in self.p.stdout:
                self.got += line
                if until in line:
                    break

        self.until = until
        self.thread = threading.Thread(target=read, daemon=True)
        self.thread.start()

    def result(self, limit=300):
        """What it brought so far, once `until` has come."""
        self.thread.join(limit)
        assert not self.thread.is_alive(), "the attach brought no %r in %d s; it has %d bytes, ending %r" % (
            self.until, limit, len(self.got), bytes(self.got[-200:]))
        return bytes(self.got)

    def close(self):
        self.p.stdin.close()
        self.p.wait(30)


def assert_slice(got, whole, start, what):
    """`got` is `whole` from `start` on, byte for byte; the first difference is named."""
    part = whole[start:start + len(got)]
    if got != part:
        at = next((i for i, (a, b) in enumerate(zip(got, part)) if a != b), min(len(got), len(part)))
        raise AssertionError("%s differs from the file at byte %d of %d (file from %d has %d): got %r, file %r" % (
            what, at, len(got), start, len(whole) - start, got[max(0, at - 80):at + 80],
            part[max(0, at - 80):at + 80]))


def test_attaches_that_start_while_the_session_writes_fast_get_every_line_once(home):
    numbered_assistant(home)
    s = sid()
    home.start(s, first=user("flood"))
    attaches = []
    # From the start, by position, from the start again: each while the lines pour in.
    for how in ("start", "position", "start"):
        settle("more output", lambda: size(home, s), lambda n: n > (len(attaches) + 1) * (200 << 10), limit=60)
        if how == "start":
            run, offset = "none", 0
        else:
            run = home.state(s)["run"]
            with open(out_path(home, s), "rb") as f:
                offset = f.read().rindex(b"\n") + 1
        a = Attach(home, s, run, offset)
        settle("the attach's first line", lambda: bytes(a.got), lambda got: b"\n" in got, limit=60)
        attaches.append((how, offset, a))
    (home.path / "stop").touch()
    results = [(how, offset, a.result()) for how, offset, a in attaches]
    for _, _, a in attaches:
        a.close()
    whole = out_path(home, s).read_bytes()
    lines = [json.loads(line) for line in whole.splitlines()]
    assert [e["seq"] for e in lines if e.get("type") == "x"] == list(range(len(lines) - 2))
    for how, offset, got in results:
        assert got.endswith(b"\n") and DONE in got.splitlines()[-1], (how, got[-200:])
        assert_slice(got, whole, offset, "the attach from %s (%d)" % (how, offset))
        assert offset + len(got) == len(whole), (how, offset, len(got), len(whole))


def test_a_replay_held_up_by_its_reader_outlives_the_end_of_its_run(home):
    numbered_assistant(home)
    s = sid()
    home.start(s, first=user("lines 100000"))
    settle("the last line", lambda: tail(out_path(home, s)), lambda end: DONE in end, limit=120)
    run, replay = home.state(s)["run"], size(home, s)
    old = open(out_path(home, s), "rb")
    # The reader takes the first line and then nothing: the replay stalls on the full pipe.
    a = Attach(home, s, until=b'"event": "run"')
    a.result()
    # The run ends and a new one starts in its place while the replay stands still.
    assert home.run("stop", s).returncode == 0
    settle("the run's end", lambda: alive(home, s), lambda live: not live, limit=60)
    assert home.start(s) == "ok started"
    settle("the new run", lambda: home.state(s).get("run"), lambda r: r not in (None, run), limit=60)
    a.follow(DETACHED)
    got = a.result()
    a.close()
    whole = old.read()
    old.close()
    assert got.endswith(DETACHED)
    body = got[:-len(DETACHED)]
    assert len(body) >= replay, (len(body), replay)
    assert_slice(body, whole, 0, "the replay of the run that ended")
