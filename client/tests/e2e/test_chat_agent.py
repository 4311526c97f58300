"""The chat agent run directly on this machine: a temporary HOME with the assistant
stand-in as ~/.local/bin/claude, its sub-commands, its session daemon driven by the
stand-in's scenarios, and its own JSON files."""

import base64
import concurrent.futures
import json
import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import time
import uuid

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[3]
AGENT = ROOT / "client" / "scripts" / "chat" / "velto-chat"
LAUNCHER = ROOT / "client" / "scripts" / "hostx" / "claude-session"
STAND_IN = ROOT / "sim" / "vm" / "claude"


def x(value):
    return "x" + base64.b64encode(json.dumps(value).encode()).decode()


def wait_for(what, check, limit=15):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


class Home:
    def __init__(self, path):
        self.path = path
        self.chat = path / ".velto" / "chat"
        # The system's interpreter first, for the agent and the stand-in alike.
        self.env = dict(os.environ, HOME=str(path), PATH="/usr/bin:/bin:" + os.environ.get("PATH", ""))
        self.env.pop("VELTO_CHAT_IDLE", None)
        self.env.pop("ANTHROPIC_API_KEY", None)

    def run(self, *args, stdin=None, env=None, timeout=30):
        return subprocess.run([str(AGENT), *args], input=stdin, capture_output=True, text=True,
                              env=dict(self.env, **(env or {})), timeout=timeout)

    def lines(self, *args, **kw):
        r = self.run(*args, **kw)
        assert r.returncode == 0, r.stderr
        return [json.loads(line) for line in r.stdout.splitlines() if line.startswith("{")]

    def scenario(self, **sc):
        (self.path / ".velto-claude-scenario.json").write_text(json.dumps(sc))

    def state(self, sid):
        try:
            return json.loads((self.chat / (sid + ".state")).read_text())
        except (OSError, ValueError):
            return {}

    def out(self, sid):
        return [json.loads(line) for line in (self.chat / (sid + ".out")).read_text().splitlines()]

    def start(self, sid, env=None, **opts):
        r = self.run("start", sid, "-", stdin=x(opts), env=env)
        assert r.returncode == 0 and r.stdout.startswith("ok "), r.stderr
        return r.stdout.strip()

    def attach(self, sid, lines=(), run="none", offset=0, hold=0.0, until=None):
        """Attaches, sends `lines`, keeps the input open until `until` is in the output
        (or `hold` seconds pass), and returns the output lines."""
        p = subprocess.Popen([str(AGENT), "attach", sid, run, str(offset)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, env=self.env)
        for line in lines:
            p.stdin.write((json.dumps(line) + "\n").encode())
        p.stdin.flush()
        got = []
        deadline = time.monotonic() + (hold or 15)
        os.set_blocking(p.stdout.fileno(), False)
        buf = b""
        while time.monotonic() < deadline and p.poll() is None:
            chunk = p.stdout.read() or b""
            buf += chunk
            # Only whole lines count: the input closes at once, and the attach with it.
            if until and until in buf[:buf.rfind(b"\n") + 1].decode(errors="replace"):
                break
            time.sleep(0.05)
        p.stdin.close()
        p.wait(10)
        buf += p.stdout.read() or b""
        got = [json.loads(line) for line in buf.decode().splitlines() if line.strip()]
        return got


@pytest.fixture
def home():
    # Short: the sessions' Unix sockets live below it.
    path = pathlib.Path(tempfile.mkdtemp(prefix="vc", dir="/tmp"))
    (path / ".local" / "bin").mkdir(parents=True)
    shutil.copy(STAND_IN, path / ".local" / "bin" / "claude")
    h = Home(path)
    yield h
    for state in h.chat.glob("*.state") if h.chat.exists() else []:
        h.run("stop", state.stem)
    shutil.rmtree(path, ignore_errors=True)


def sid():
    return str(uuid.uuid4())


def user(text, uid=None):
    return {"type": "user", "uuid": uid or str(uuid.uuid4()), "message": {"role": "user", "content": text}}


def calls(home):
    path = home.path / ".velto-claude-calls"
    blocks = path.read_text().split("--- call\n")[1:] if path.exists() else []
    return [b.split("\n--- end\n")[0].split("\n")[1:] for b in blocks]


def test_start_runs_one_daemon_per_session_and_records_its_project(home):
    s = sid()
    assert home.start(s, cwd="~/p", name="Proj") == "ok started"
    assert home.start(s, cwd="~/other") == "ok running"
    assert (home.chat / (s + ".out")).read_bytes().startswith(b'{"event": "run", "run": "')
    assert json.loads((home.chat / "projects.json").read_text())[str(home.path / "other")] == {"name": None}
    assert (home.path / "p").is_dir()
    assert oct((home.chat).stat().st_mode & 0o777) == "0o700"

    fresh = sid()
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        results = list(pool.map(lambda _: home.run("start", fresh, x({})), range(2)))
    # Both start it, or the later one finds it running already: one daemon either way.
    assert sorted(r.stdout.strip() for r in results) in (["ok started", "ok started"], ["ok running", "ok started"])
    assert subprocess.run(["flock", "-n", str(home.chat / (fresh + ".lock")), "true"]).returncode != 0
    assert sum(fresh in c for c in calls(home)) == 1
    runs = [e for e in home.out(fresh) if e.get("event") == "run"]
    assert len(runs) == 1


GOOD = "0b0e6c1a-1111-4222-8333-444455556666"
SID_ERROR = "VELTO [虚拟机·对话] #sid 会话编号不对"


@pytest.mark.parametrize("s, opts, code, error", [
    ("ABC", x({"cwd": "~/p"}), 2, SID_ERROR),
    (GOOD.upper(), x({"cwd": "~/p"}), 2, SID_ERROR),
    (GOOD, x([1]), 2, "VELTO [虚拟机·对话] 用法不对：start %s %s" % (GOOD, x([1]))),
    (GOOD, "x!!", 1, None),
])
def test_a_refused_start_changes_nothing(home, s, opts, code, error):
    home.chat.mkdir(parents=True)
    (home.chat / "projects.json").write_text('{"/keep": {"name": "k"}}')
    r = home.run("start", s, opts)
    assert r.returncode == code
    if error:
        assert r.stderr.strip() == error
    assert (home.chat / "projects.json").read_text() == '{"/keep": {"name": "k"}}'
    assert not (home.path / "p").exists() and not list(home.chat.glob("*.lock"))


@pytest.mark.parametrize("mode", ["bypassPermissions", "default", None])
def test_a_live_session_can_be_switched_to_bypass(home, mode):
    s = sid()
    home.start(s, **({"mode": mode} if mode else {}))
    args = wait_for("the assistant's call", lambda: [c for c in calls(home) if s in c])[0]
    assert "--allow-dangerously-skip-permissions" in args
    assert ("--permission-mode" in args) == bool(mode)
    if mode:
        assert args[args.index("--permission-mode") + 1] == mode
    # Started in any mode, the session takes the switch the page sends once the user confirmed it.
    req = {"type": "control_request", "request_id": "c1",
           "request": {"subtype": "set_permission_mode", "mode": "bypassPermissions"}}
    got = home.attach(s, [req], until='"control_response"')
    answers = [e["response"] for e in got if e.get("type") == "control_response"]
    assert answers == [{"subtype": "success", "request_id": "c1", "response": {"mode": "bypassPermissions"}}], got


def test_an_attach_carries_a_turn_and_replays_by_position(home):
    s = sid()
    home.start(s, cwd="~/p")
    got = home.attach(s, [user("hello", "u-1")], until='"type": "result"')
    kinds = [(e.get("type"), e.get("event") or e.get("subtype")) for e in got]
    assert kinds[0] == ("velto", "run")
    assert ("user", None) in kinds and any(e.get("isReplay") for e in got)
    assert any(e.get("type") == "stream_event" for e in got)
    result = next(e for e in got if e["type"] == "result")
    assert result["user_message_uuids"] == ["u-1"]
    wait_for("idle", lambda: home.state(s).get("state") == "idle")

    run = home.state(s)["run"]
    size = (home.chat / (s + ".out")).stat().st_size
    assert home.attach(s, run=run, offset=size, hold=1) == []
    again = home.attach(s, run="old", until='"type": "result"')
    assert again[0]["event"] == "run" and again[-1]["type"] == "result"


def test_a_killed_daemon_is_reported_gone_once(home):
    s = sid()
    home.start(s)
    pid = wait_for("the state", lambda: home.state(s).get("pid"))
    os.kill(pid, signal.SIGKILL)
    wait_for("the lock to go", lambda: subprocess.run(
        ["flock", "-n", str(home.chat / (s + ".lock")), "true"]).returncode == 0)
    first = home.attach(s, hold=2)
    gone = [e for e in first if e.get("event") == "exit"]
    assert len(gone) == 1 and "#gone" in gone[0]["error"] and gone[0]["code"] == 255
    assert first[-1] == {"type": "velto", "event": "detached"}
    assert home.state(s)["state"] == "error"
    size = (home.chat / (s + ".out")).stat().st_size
    assert home.attach(s, run=home.state(s)["run"], offset=size, hold=1) == [{"type": "velto", "event": "detached"}]
    assert home.attach(s, run=home.state(s)["run"], offset=0, hold=1).count(gone[0]) == 1


def test_an_idle_daemon_ends_its_assistant(home):
    s = sid()
    home.start(s, env={"VELTO_CHAT_IDLE": "1"})
    wait_for("stopped", lambda: home.state(s).get("state") == "stopped", limit=20)
    events = [e.get("event") for e in home.out(s)]
    assert events[-2:] == ["idle-exit", "exit"]
    assert home.state(s)["code"] == 0 and home.state(s)["pid"] is None


TASK = {"type": "system", "subtype": "task_started", "task_id": "t1", "description": "look around"}
DONE = {"type": "system", "subtype": "task_notification", "task_id": "t1"}


@pytest.mark.parametrize("case", ["two queued", "is_error", "retry", "ask", "sub-agent"])
def test_the_state_follows_the_conversation(home, case):
    s = sid()
    env = {"VELTO_CHAT_IDLE": "1"} if case == "sub-agent" else None
    if case == "two queued":
        home.scenario(delay=0.5)
        home.start(s, env=env)
        got = home.attach(s, [user("a", "q1"), user("b", "q2")], until='"type": "result"')
        assert next(e for e in got if e["type"] == "result")["user_message_uuids"] == ["q1", "q2"]
        wait_for("idle", lambda: home.state(s).get("state") == "idle")
    elif case == "is_error":
        home.scenario(result={"is_error": True, "subtype": "error_during_execution"})
        home.start(s)
        home.attach(s, [user("a")], until='"type": "result"')
        wait_for("error", lambda: home.state(s).get("state") == "error")
        home.scenario(delay=1)
        home.attach(s, [user("b")], hold=0.5)
        wait_for("running", lambda: home.state(s).get("state") == "running")
    elif case == "retry":
        # The retry shows until the next line comes: long enough to be seen on a busy machine.
        home.scenario(retry=1, delay=3)
        home.start(s)
        home.attach(s, [user("a")], hold=0.3)
        retry = wait_for("retrying", lambda: home.state(s).get("retry") if home.state(s).get("state") == "retrying"
                         else None)
        assert retry["attempt"] == 1 and retry["error_status"] == 529
        wait_for("idle", lambda: home.state(s).get("state") == "idle")
        assert "retry" not in home.state(s)
    elif case == "ask":
        home.scenario(ask="Bash")
        home.start(s)
        got = home.attach(s, [user("a")], until="can_use_tool")
        rid = next(e for e in got if e["type"] == "control_request")["request_id"]
        st = wait_for("waiting", lambda: home.state(s) if home.state(s).get("state") == "waiting" else None)
        assert st["ask"]["tool"] == "Bash" and st["ask"]["id"] == rid
        answer = {"type": "control_response", "response": {"subtype": "success", "request_id": rid, "response": {
            "behavior": "allow", "updatedPermissions": []}}}
        got = home.attach(s, [answer], run=st["run"], offset=(home.chat / (s + ".out")).stat().st_size,
                          until='"type": "result"')
        answered = next(e for e in got if e.get("event") == "answered")
        assert (answered["behavior"], answered["always"]) == ("allow", True)
        wait_for("idle", lambda: home.state(s).get("state") == "idle")
    else:
        home.scenario(raw=[TASK])
        home.start(s, env=env)
        home.attach(s, [user("a")], until='"type": "result"')
        wait_for("idle with an agent", lambda: home.state(s).get("agents") == 1)
        assert next(e for e in home.out(s) if e.get("subtype") == "task_started")["velto_ts"] > 0
        time.sleep(2)  # well past the idle time: the running sub-agent keeps the daemon
        assert home.state(s)["state"] == "idle"
        home.scenario(raw=[DONE])
        home.attach(s, [user("b")], until='"type": "result"')
        wait_for("stopped", lambda: home.state(s).get("state") == "stopped", limit=20)


def test_watch_passes_agents_on_and_ends_when_nothing_lives(home):
    home.chat.mkdir(parents=True)
    s = sid()
    (home.chat / (s + ".state")).write_text(json.dumps({"state": "running", "since": 1.0, "pid": 1, "agents": 2,
                                                         "ask": {"tool": "Bash"}}))
    start = time.monotonic()
    got = home.lines("watch", timeout=40)
    assert got == [{"type": "states", "states": {s: {"state": "stopped", "since": 1.0, "ask": None, "retry": None,
                                                      "code": None}}}]
    assert time.monotonic() - start > 14

    live = sid()
    home.start(live)
    home.scenario(raw=[TASK], delay=0.2)
    home.attach(live, [user("a")], until='"type": "result"')
    p = subprocess.Popen([str(AGENT), "watch"], stdout=subprocess.PIPE, env=home.env, text=True)
    line = json.loads(p.stdout.readline())
    p.kill()
    p.wait()
    assert line["states"][live]["agents"] == 1


def test_twenty_parallel_titles_survive_and_a_corrupt_meta_is_set_aside(home):
    home.chat.mkdir(parents=True)
    (home.chat / "meta.json").write_text("{not json")
    ids = [sid() for _ in range(20)]
    with concurrent.futures.ThreadPoolExecutor(20) as pool:
        results = list(pool.map(lambda i: home.run("meta", i, x({"title": "t-" + i[:4], "pinned": True})), ids))
    assert all(r.returncode == 0 and r.stdout.strip() == "ok" for r in results)
    meta = json.loads((home.chat / "meta.json").read_text())
    assert {i: meta[i]["title"] for i in ids} == {i: "t-" + i[:4] for i in ids}
    bad = list(home.chat.glob("meta.json.bad-*"))
    assert len(bad) == 1 and bad[0].read_text() == "{not json"
    assert home.run("meta", ids[0], x({"pinned": None})).returncode == 0
    assert "pinned" not in json.loads((home.chat / "meta.json").read_text())[ids[0]]


def write_transcript(home, folder, s, entries, age=0):
    path = home.path / ".claude" / "projects" / folder / (s + ".jsonl")
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("".join(json.dumps(e, ensure_ascii=False) + "\n" for e in entries))
    if age:
        t = time.time() - age
        os.utime(path, (t, t))
    return path


def prompt(text, uid, parent=None, **kw):
    return dict({"type": "user", "uuid": uid, "parentUuid": parent, "message": {"role": "user", "content": text},
                 "timestamp": "2026-01-02T03:04:05.000Z"}, **kw)


def answer(text, uid, parent):
    return {"type": "assistant", "uuid": uid, "parentUuid": parent,
            "message": {"role": "assistant", "content": [{"type": "text", "text": text}]}}


def test_list_and_search_summarise_the_transcripts(home):
    a, b, c, d = sid(), sid(), sid(), sid()
    host_cwd = str(home.path / "HostProjects" / "web-3fa2c1")
    write_transcript(home, "-p", a, [
        dict(prompt("<command-name>/clear</command-name>", "m0"), cwd="/home/u/proj", entrypoint="cli"),
        prompt("first question", "m1", "m0"),
        answer("an answer mentioning Needle deep inside a long text", "m2", "m1"),
        prompt("<file name=\"a.txt\">\nbody</file>", "m3", "m2"),
    ], age=300)
    write_transcript(home, "-h", b, [dict(prompt("fix it", "n1"), cwd=host_cwd, entrypoint="cli"),
                                    {"type": "ai-title", "aiTitle": "Fixing"}], age=10)
    write_transcript(home, "-h", c, [{"type": "summary", "summary": "no prompts"}])
    write_transcript(home, "-h", d, [dict(prompt("term", "t1"), cwd="/home/u/t", entrypoint="cli")], age=200)
    home.chat.mkdir(parents=True)
    (home.chat / (d + ".state")).write_text(json.dumps({"state": "running", "pid": 1}))
    assert home.run("meta", b, x({"title": "Mine"})).returncode == 0
    rows = {r["id"]: r for r in home.lines("list")}
    assert set(rows) == {a, b, d}
    assert [r["id"] for r in home.lines("list")] == [b, d, a]
    ra, rb, rd = rows[a], rows[b], rows[d]
    assert (ra["title"], ra["first"], ra["last"], ra["project"], ra["ours"]) == (
        "first question", "first question", "a.txt", "proj", False)
    assert ra["ctime"] == 1767323045
    assert (rb["title"], rb["project"], rb["host"], rb["terminal"], rb["ours"]) == ("Mine", "web", None, True, True)
    assert (rd["state"], rd["terminal"]) == ("stopped", False)
    assert home.run("meta", b, x({"title": None})).returncode == 0
    assert {r["id"]: r for r in home.lines("list")}[b]["title"] == "Fixing"
    assert json.loads((home.chat / "index.json").read_text())  # the summaries are cached

    hits = home.lines("search", x("needle"))
    assert [h["id"] for h in hits] == [a]
    assert hits[0]["hit"] == "an answer mentioning Needle deep inside a long text"[:21 + 6 + 50]
    assert [h["hit"] for h in home.lines("search", x("fix"))] == ["Fixing"]


def test_history_follows_the_newest_version_across_a_compaction(home):
    s = sid()
    entries = [
        prompt("one", "a1"), answer("r1", "a2", "a1"),
        {"type": "system", "subtype": "compact_boundary", "uuid": "c1", "parentUuid": None,
         "logicalParentUuid": "a2"},
        prompt("two", "b1", "c1", cwd="/x", version="1", gitBranch="m", userType="external"),
        answer("r2", "b2", "b1"),
        prompt("two, edited", "b3", "c1"),
        dict(answer("r2'", "b4", "b3"), toolUseResult={"originalFile": "big", "kept": 1}),
        dict(answer("side", "s1", "b4"), isSidechain=True),
    ]
    write_transcript(home, "-p", s, entries)
    uuids = lambda got: [e["uuid"] for e in got]
    assert uuids(home.lines("history", s)) == ["a1", "a2", "c1", "b3", "b4"]
    assert home.lines("history", s)[-1]["toolUseResult"] == {"kept": 1}
    assert uuids(home.lines("history", s, "1")) == ["b3", "b4"]
    assert uuids(home.lines("history", s, "0", "b2")) == ["a1", "a2", "c1", "b1", "b2"]
    assert "cwd" not in home.lines("history", s, "0", "b2")[3]
    assert uuids(home.lines("history", s, "0", "nope")) == ["a1", "a2", "c1", "b3", "b4"]
    assert home.lines("history", sid()) == []


@pytest.mark.parametrize("args", [[], ["nope"], ["x", "nope", x({})], ["revert", sid()], ["meta"]])
def test_usage_errors(home, args):
    r = home.run(*args)
    assert r.returncode == 2
    assert r.stderr.strip() == ("usage" if not args else "VELTO [虚拟机·对话] 用法不对：" + " ".join(args))


def test_small_sub_commands(home):
    assert home.run("version").stdout == "1\n"
    (home.path / "d" / "b").mkdir(parents=True)
    (home.path / "d" / "a").mkdir()
    (home.path / "d" / ".h").mkdir()
    (home.path / "d" / "f").write_text("")
    assert home.lines("dirs", x("~/d")) == [{"path": str(home.path / "d"), "dirs": ["a", "b"]}]
    missing = home.lines("dirs", x("~/none"))
    assert list(missing[0]) == ["error"]
    s = sid()
    write_transcript(home, "-p", s, [prompt("q", "q1")])
    home.run("meta", s, x({"title": "t"}))
    r = home.run("delete", s)
    assert r.stdout == "ok\nok\n" and home.lines("list") == []
    assert json.loads((home.chat / "meta.json").read_text()) == {}
    assert home.run("stop", sid()).stdout == "ok\n"


def cred(home, data):
    path = home.path / ".claude" / ".credentials.json"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(data))


@pytest.mark.parametrize("setup, env, expect", [
    ("nothing", {}, False),
    ("credentials", {}, True),
    ("account", {}, True),
    ("nothing", {"ANTHROPIC_API_KEY": "k"}, True),
    ("expired", {}, False),
    ("expired with refresh", {}, True),
    ("refused", {}, False),
])
def test_logged_in(home, setup, env, expect):
    if setup == "credentials":
        cred(home, {"claudeAiOauth": {"accessToken": "t"}})
    if setup in ("account", "expired"):
        (home.path / ".claude.json").write_text(json.dumps({"oauthAccount": {"emailAddress": "a@b"}}))
    if setup.startswith("expired"):
        cred(home, {"claudeAiOauth": {"expiresAt": 1000, **({"refreshToken": "r"} if "refresh" in setup else {})}})
    if setup == "refused":
        cred(home, {"claudeAiOauth": {"accessToken": "t"}})
        st = (home.path / ".claude" / ".credentials.json").stat()
        home.chat.mkdir(parents=True)
        (home.chat / "login.bad").write_text("%d:%d" % (st.st_mtime_ns, st.st_size))
    status = home.lines("status", env=env)[0]
    assert status["logged_in"] is expect
    assert status["claude"] == str(home.path / ".local" / "bin" / "claude")


def launcher_mount(home, src):
    """The mount folder as the host-exec launcher computes it, from its own lines."""
    text = LAUNCHER.read_text()
    start = text.index("name=${mount_src%/}")
    end = text.index("\n", text.index('mp="$HOME/HostProjects/'))
    snippet = 'mount_src=$1\n' + text[start:end] + '\nprintf %s "$mp"'
    return subprocess.run(["bash", "-c", snippet, "x", src], capture_output=True, text=True,
                          env=dict(home.env, LC_ALL="C.UTF-8")).stdout


@pytest.mark.parametrize("src", ["/Users/me/web", "/Users/me/web/", "/Users/me/web//", "/", "C:/a b:c",
                                 "/Users/me/项目 一", "/Users/me/.dot_f-1", "/Users/me/é+ü"])
def test_the_mount_folder_matches_the_launchers(home, src):
    agent = {"__name__": "velto_chat"}  # no byte code left beside the script
    exec(compile(AGENT.read_text(encoding="utf-8"), str(AGENT), "exec"), agent)
    agent["HOME"] = str(home.path)
    assert agent["mount_of"](src) == launcher_mount(home, src)


def test_a_first_message_reaches_a_running_session_and_stop_ends_it(home):
    s = sid()
    home.start(s)
    assert home.start(s, first=user("late", "f-1")) == "ok running"
    wait_for("the message at the assistant", lambda: (home.path / ".velto-claude-input").exists()
             and '"f-1"' in (home.path / ".velto-claude-input").read_text())
    wait_for("its answer", lambda: any(e.get("type") == "result" for e in home.out(s)))
    assert home.run("stop", s).stdout == "ok\n"
    assert home.state(s)["state"] == "stopped"
    assert home.out(s)[-1] == {"event": "exit", "code": 0, "stopped": True, "stderr": "", "type": "velto"}
