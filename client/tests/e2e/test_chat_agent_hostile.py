"""The chat agent against hostile and awkward input, run directly on this machine with a
temporary HOME: JSON nested thousands deep in every file it reads and on both sides of
the session daemon, ids of the wrong kind from the assistant, clients that close right
after sending, and lines of many megabytes in both directions."""

import hashlib
import json
import os
import socket
import subprocess
import time

import pytest

from test_chat_agent import AGENT, home, prompt, sid, user, write_transcript, x  # noqa: F401 (fixture)

DEEP = "[" * 3000 + "]" * 3000
# Many brackets, all shallow: JSON like this must still be read.
SHALLOW = [[]] * 1000


def settle(what, probe, done, limit=30):
    """Polls `probe` until `done` holds for what it returns, which it returns; a time-out
    says what was seen last."""
    deadline = time.monotonic() + limit
    while True:
        seen = probe()
        if done(seen):
            return seen
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for %s; last seen: %.500r" % (what, seen))
        time.sleep(0.05)


def state_is(home, s, state, limit=30):
    return settle(state, lambda: home.state(s), lambda st: st.get("state") == state, limit)


def alive(home, s):
    return subprocess.run(["flock", "-n", str(home.chat / (s + ".lock")), "true"]).returncode != 0


def input_log(home):
    path = home.path / ".velto-claude-input"
    return path.read_text() if path.exists() else ""


def assert_survived(home, s):
    """The daemon still holds its session and has neither failed nor ended."""
    assert alive(home, s), "the daemon has ended"
    crash = home.chat / (s + ".crash")
    assert not crash.exists(), crash.read_text()
    exits = [e for e in home.out(s) if e.get("event") == "exit"]
    assert exits == [], exits


def turn(home, s, text, uid):
    """One message and its answer, over an attach that starts where the output stands."""
    run, size = home.state(s).get("run", "none"), os.path.getsize(home.chat / (s + ".out"))
    got = home.attach(s, [user(text, uid)], run=run, offset=size, until='"type": "result"')
    result = [e for e in got if e.get("type") == "result"]
    assert result and uid in result[-1]["user_message_uuids"], got
    state_is(home, s, "idle")
    return got


def talk(home, s, data, until=None, limit=20):
    """A client on the session's socket itself: sends `data`, reads until `until` shows
    (or, without it, not at all) and closes."""
    c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    c.connect(str(home.chat / (s + ".sock")))
    c.sendall(data)
    got = b""
    if until:
        c.settimeout(limit)
        while until not in got:
            try:
                chunk = c.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            got += chunk
    c.close()
    return got


# ---- files the one-shot commands read ----

def deep_transcript(home):
    s = sid()
    write_transcript(home, "-p", s, [prompt("first question", "m1"), prompt("[" * 1000 + " brackets", "m2", "m1")])
    path = next((home.path / ".claude" / "projects" / "-p").glob(s + ".jsonl"))
    with open(path, "a") as f:
        # Each passes the byte filters of list, search and usage before any parsing.
        f.write('{"type":"user","title":"needle","cwd":"/x","usage":' + DEEP + '}\n')
        f.write('{"type":"user","uuid":"m3","message":' + DEEP + '}\n')
        f.write(json.dumps(prompt("last needle", "m4", "m2")) + "\n")
    return s


def check_transcript(home, s):
    row, = home.lines("list")
    assert (row["id"], row["first"], row["last"]) == (s, "first question", "last needle")
    hits = home.lines("search", x("needle"))
    assert [(h["id"], h["hit"]) for h in hits] == [(s, "last needle")]
    assert [e["uuid"] for e in home.lines("history", s)] == ["m1", "m2", "m4"]
    assert home.run("x", "usage", x({})).returncode == 0


def deep_state(home):
    s = sid()
    write_transcript(home, "-p", s, [prompt("q", "m1")])
    home.chat.mkdir(parents=True, exist_ok=True)
    (home.chat / (s + ".state")).write_text('{"state": "running", "ask": ' + DEEP + '}')
    return s


def check_state(home, s):
    assert home.lines("list")[0]["state"] == "stopped"
    p = subprocess.Popen([str(AGENT), "watch"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=home.env,
                         text=True)
    try:
        line = p.stdout.readline()
    finally:
        p.kill()
        _, err = p.communicate()
    assert line, err
    assert json.loads(line)["states"][s]["state"] is None
    assert home.run("stop", s).stdout == "ok\n"
    assert home.lines("attach", s, "none")[-1] == {"type": "velto", "event": "detached"}


def deep_meta(home):
    s = sid()
    write_transcript(home, "-p", s, [prompt("q", "m1")])
    home.chat.mkdir(parents=True, exist_ok=True)
    (home.chat / "meta.json").write_text('{"%s": {"title": "old", "x": %s}}' % (s, DEEP))
    return s


def check_meta(home, s):
    assert [(r["id"], r["title"]) for r in home.lines("list")] == [(s, "q")]
    assert home.run("meta", s, x({"title": "new"})).stdout == "ok\n"
    assert json.loads((home.chat / "meta.json").read_text()) == {s: {"title": "new"}}
    bad, = home.chat.glob("meta.json.bad-*")
    assert DEEP in bad.read_text()
    assert home.lines("list")[0]["title"] == "new"


def deep_status(home):
    home.chat.mkdir(parents=True, exist_ok=True)
    (home.chat / (sid() + ".out")).write_text('{"type": "rate_limit_event", "rate_limit_info": %s}\n' % DEEP)
    (home.path / ".claude.json").write_text('{"oauthAccount": %s}' % DEEP)
    (home.path / ".claude").mkdir(exist_ok=True)
    (home.path / ".claude" / ".credentials.json").write_text('{"claudeAiOauth": %s}' % DEEP)
    return None


def check_status(home, s):
    status, = home.lines("status")
    assert (status["rl"], status["account"], status["logged_in"]) == (None, None, True)


@pytest.mark.parametrize("setup, check", [
    (deep_transcript, check_transcript),
    (deep_state, check_state),
    (deep_meta, check_meta),
    (deep_status, check_status),
], ids=["transcript line", "state file", "meta.json", "status files"])
def test_deeply_nested_json_in_a_file_counts_as_malformed(home, setup, check):
    check(home, setup(home))


# ---- lines from the assistant ----

ASK_LIST_ID = {"type": "control_request", "request_id": [1],
               "request": {"subtype": "can_use_tool", "tool_name": "Bash", "input": {}}}


@pytest.mark.parametrize("scenario, check", [
    ({"raw": [DEEP]}, "text"),
    ({"raw": ['{"type": "result", "is_error": true, "x": %s}' % DEEP]}, "text"),
    ({"raw": [{"type": "stream_event", "x": SHALLOW}]}, "relayed"),
    ({"raw": [ASK_LIST_ID]}, "no prompt"),
    ({"raw": [{"type": "system", "subtype": "task_started", "task_id": {"a": 1}, "description": "d"},
              {"type": "system", "subtype": "task_updated", "task_id": [1], "patch": {"status": "done"}},
              {"type": "system", "subtype": "task_notification", "task_id": {"a": 1}}]}, "no agent"),
    ({"raw": [{"type": "user", "isReplay": True, "uuid": ["u-1"]}]}, None),
    ({"result": {"user_message_uuids": [["u-1"], {"a": 1}, 7, "u-1"], "user_message_uuid": {"x": 1}}}, None),
], ids=["deep line", "deep result", "shallow brackets", "prompt id list", "task ids", "echo uuid list",
        "result uuids"])
def test_the_daemon_survives_hostile_lines_from_the_assistant(home, scenario, check):
    s = sid()
    home.scenario(**scenario)
    home.start(s)
    got = turn(home, s, "a", "u-1")
    assert_survived(home, s)
    raw = scenario.get("raw", [None])[0]
    if check == "text":
        assert {"type": "velto", "event": "text", "text": raw} in got
    elif check == "relayed":
        assert raw in got
    elif check == "no prompt":
        assert raw in got and "ask" not in home.state(s)
    elif check == "no agent":
        assert "agents" not in home.state(s)
    # The session goes on.
    home.scenario()
    turn(home, s, "b", "u-2")
    assert_survived(home, s)


# ---- lines from clients ----

@pytest.mark.parametrize("hello", [DEEP, '{"run": "%(run)s", "offset": 1000000000000000000000000000000}'],
                         ids=["deep hello", "offset past any file"])
def test_a_hostile_hello_is_answered_from_the_start(home, hello):
    s = sid()
    home.start(s)
    run = state_is(home, s, "idle")["run"]
    got = talk(home, s, (hello % {"run": run}).encode() + b"\n", until=b"\n")
    assert got.startswith(b'{"event": "run", "run": "%s"' % run.encode()), got[:200]
    assert_survived(home, s)


def test_a_deeply_nested_client_line_is_dropped(home):
    s = sid()
    home.start(s)
    talk(home, s, b'{"send_only":true}\n' + DEEP.encode() + b"\n")
    turn(home, s, "after", "u-2")
    assert "[[[" not in input_log(home)
    assert_survived(home, s)


# ---- clients that close at once ----

@pytest.mark.parametrize("client", ["attach", "socket"])
def test_messages_sent_just_before_closing_reach_the_assistant(home, client):
    # Each replay outgrows the socket's buffer, so the daemon is still sending it when the
    # client has gone.
    home.scenario(reply="r" * 300000)
    s = sid()
    home.start(s)
    turn(home, s, "first", "u-0")
    sent = ["quick-%d" % i for i in range(8)]
    for uid in sent:
        line = (json.dumps(user("message " + uid, uid)) + "\n").encode()
        if client == "attach":
            p = subprocess.Popen([str(AGENT), "attach", s, "none", "0"], stdin=subprocess.PIPE,
                                 stdout=subprocess.DEVNULL, env=home.env)
            p.stdin.write(line)
            p.stdin.close()
            assert p.wait(30) == 0
        else:
            talk(home, s, b'{"run": "none", "offset": 0}\n' + line)
    missing = lambda: [u for u in sent if '"%s"' % u not in input_log(home)]
    settle("every message at the assistant", missing, lambda m: not m, limit=60)
    assert_survived(home, s)


def test_an_answer_sent_just_before_closing_settles_the_prompt(home):
    home.scenario(ask="Bash")
    s = sid()
    home.start(s)
    got = home.attach(s, [user("a", "u-1")], until="can_use_tool")
    rid = next(e for e in got if e.get("type") == "control_request")["request_id"]
    state_is(home, s, "waiting")
    answer = {"type": "control_response", "response": {"subtype": "success", "request_id": rid,
                                                       "response": {"behavior": "allow"}}}
    # The answered event goes out to this client too, after it has closed.
    talk(home, s, b'{"send_only":true}\n' + json.dumps(answer).encode() + b"\n")
    state_is(home, s, "idle")
    assert [e["behavior"] for e in home.out(s) if e.get("event") == "answered"] == ["allow"]
    assert_survived(home, s)


# ---- long lines ----

FAKE = r'''#!/usr/bin/python3
"""An assistant that prints the pieces of ~/fake.json's "out" as they are, then (with
"gate") reads nothing until ~/gate exists, then answers each input line with its size
and SHA-256."""
import hashlib, json, os, sys, time
home = os.path.expanduser("~")
with open(os.path.join(home, "fake.json")) as f:
    plan = json.load(f)
for piece in plan.get("out", []):
    sys.stdout.buffer.write(piece.encode())
    sys.stdout.buffer.flush()
while plan.get("gate") and not os.path.exists(os.path.join(home, "gate")):
    time.sleep(0.05)
for line in sys.stdin.buffer:
    sys.stdout.buffer.write(json.dumps({"type": "got", "size": len(line),
                                        "sha": hashlib.sha256(line).hexdigest()}).encode() + b"\n")
    sys.stdout.buffer.flush()
'''


def tail(path):
    with open(path, "rb") as f:
        f.seek(max(0, os.fstat(f.fileno()).st_size - 100))
        return f.read()


def fake_assistant(home, **plan):
    path = home.path / ".local" / "bin" / "claude"
    path.write_text(FAKE)
    path.chmod(0o755)
    (home.path / "fake.json").write_text(json.dumps(plan))


def test_long_and_split_lines_from_the_assistant_come_out_whole(home):
    big = "b" * (24 << 20)
    fake_assistant(home, out=['{"type": "x", "n": 1}\n{"type": "x",', ' "n": 2}\n\n  \n{"type": "assistant", "text": "',
                              big[:1000], big[1000:], '"}\n{"type": "x", "n": 3}', "\nnot json\n"])
    s = sid()
    home.start(s)
    settle("the last line", lambda: tail(home.chat / (s + ".out")), lambda t: t.endswith(b'"not json"}\n'),
           limit=60)
    lines = home.out(s)[1:]
    assert lines[:2] == [{"type": "x", "n": 1}, {"type": "x", "n": 2}]
    assert lines[2] == {"type": "assistant", "text": big}
    assert lines[3:] == [{"type": "x", "n": 3}, {"type": "velto", "event": "text", "text": "not json"}]
    assert_survived(home, s)


def test_a_long_message_waits_for_the_assistant_while_other_clients_are_served(home):
    fake_assistant(home, gate=True)
    s = sid()
    home.start(s)
    message = (json.dumps(user("m" * (8 << 20), "big")) + "\n").encode()
    sender = subprocess.Popen([str(AGENT), "attach", s, "none", "0"], stdin=subprocess.PIPE,
                              stdout=subprocess.DEVNULL, env=home.env)
    try:
        sender.stdin.write(message)
        sender.stdin.flush()
        state_is(home, s, "running", limit=60)
        # The assistant reads nothing yet: a new client still gets its replay.
        got = talk(home, s, b'{"run": "none", "offset": 0}\n', until=b"\n", limit=30)
        assert got.startswith(b'{"event": "run"'), got[:200]
    finally:
        (home.path / "gate").touch()
    got = settle("the assistant's answer", lambda: [e for e in home.out(s) if e.get("type") == "got"],
                 lambda g: g, limit=60)[0]
    assert (got["size"], got["sha"]) == (len(message), hashlib.sha256(message).hexdigest())
    sender.stdin.close()
    sender.wait(30)
    assert_survived(home, s)
