"""Chat sessions live against the stand-in VM and the assistant stand-in, driven as
the page drives them through velto-dev calls: a start that attaches, the output as
chat-ev events, messages sent in, the state watch, a resume after the attach in the
VM was cut, a reset that reads the session again from its start, and a delete."""
import json
import os
import pathlib
import queue
import shutil
import subprocess
import threading
import time
import uuid

from net_fixtures import log_text, wait_for
from test_hostx_link import boot_linked_vm, in_vm
from test_vm_config import ID, VM, env, keyring, svc  # noqa: F401 (fixtures)
from vm_fixtures import corvane  # noqa: F401 (fixture)

DEV = os.environ["VELTO_DEV"]
STAND_IN = pathlib.Path(__file__).resolve().parents[3] / "sim" / "vm" / "claude"
SID = "0f8a5b1e-3c2d-4e6f-9a7b-1c2d3e4f5a6c"


class Calls:
    """One velto-dev calls process: calls answered in order, events kept as they come."""

    def __init__(self, env):
        self.proc = subprocess.Popen([DEV, "calls"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env,
                                     text=True, encoding="utf-8")
        self.lines = queue.Queue()
        self.events = []
        self.pos = 0
        self.line_pos = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(json.loads(line))
        self.lines.put(None)

    def _next(self, deadline):
        item = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
        assert item is not None, "velto-dev calls ended"
        return item

    def call(self, name, args=None, timeout=90):
        self.proc.stdin.write("call %s %s\n" % (name, json.dumps(args or {}, ensure_ascii=False)))
        self.proc.stdin.flush()
        deadline = time.monotonic() + timeout
        while True:
            item = self._next(deadline)
            if "event" in item:
                self.events.append(item)
            else:
                return item

    def drop(self, *paths):
        self.proc.stdin.write("drop %s\n" % "\t".join(paths))
        self.proc.stdin.flush()

    def _until(self, found, what, timeout):
        deadline = time.monotonic() + timeout
        while True:
            value = found()
            if value is not None:
                return value
            try:
                item = self._next(deadline)
            except queue.Empty:
                raise AssertionError("no %s; last events: %s" % (what, json.dumps(self.events[-10:])[-3000:]))
            if "event" in item:
                self.events.append(item)

    def wait_event(self, check, what, timeout=60):
        """The next event after the one the last wait found for which `check` holds."""
        def found():
            for i in range(self.pos, len(self.events)):
                if check(self.events[i]):
                    self.pos = i + 1
                    return self.events[i]
        return self._until(found, what, timeout)

    def chat_lines(self):
        """The lines of the chat-ev events so far, each as its object: a line that is a JSON
        object comes as one, any other as the text it was."""
        return [line if isinstance(line, dict) else json.loads(line)
                for ev in self.events if ev["event"] == "chat-ev" for line in ev["payload"]["lines"]]

    def wait_line(self, check, what, timeout=60):
        """The next chat-ev line after the one the last wait_line found for which `check` holds."""
        def found():
            lines = self.chat_lines()
            for i in range(self.line_pos, len(lines)):
                if check(lines[i]):
                    self.line_pos = i + 1
                    return lines[i]
        return self._until(found, what, timeout)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def state_is(state):
    return lambda ev: ev["event"] == "chat-states" and (ev["payload"]["states"] or {}).get(SID, {}).get("state") == state


def user(text):
    return {"type": "user", "uuid": str(uuid.uuid4()), "message": {"role": "user", "content": text}}


def chat_ev(check):
    return lambda ev: ev["event"] == "chat-ev" and check(ev["payload"])


def boot_with_assistant(corvane, tmp_path, env, svc):
    """Boots the linked stand-in VM with the assistant's stand-in as vmuser's `claude`
    and a project folder ~/p; gives the VM user's home and what the boot gives."""
    homes = []

    def with_assistant():
        home = pathlib.Path(corvane.folder(VM)) / "guest" / "home" / "vmuser"
        (home / ".local" / "bin").mkdir(parents=True)
        shutil.copy(STAND_IN, home / ".local" / "bin" / "claude")
        (home / "p").mkdir()
        homes.append(home)

    booted = boot_linked_vm(corvane, tmp_path, env, svc, before_start=with_assistant)
    return homes[0], booted


def test_a_session_streams_resumes_and_goes(corvane, env, tmp_path, svc):
    home, (port, _) = boot_with_assistant(corvane, tmp_path, env, svc)
    calls = Calls(env)
    try:
        # One watch per VM, however often the page asks.
        assert calls.call("chat_watch", {"id": ID}) == {"result": None}
        assert calls.call("chat_watch", {"id": ID}) == {"result": None}
        calls.wait_event(lambda ev: ev["event"] == "chat-states", "the first states")
        r = in_vm(env, port, "pgrep -fc 'velto-chat watch'", key=env["TEST_KEY"], known=False)
        assert r.stdout.strip() == "1", r.stdout + r.stderr

        first = user("hello")
        assert calls.call("chat_start", {"id": ID, "sid": SID, "opts": {"cwd": "~/p", "first": first}}) == {
            "result": None}
        calls.wait_line(lambda l: l.get("event") == "run", "the run line")
        calls.wait_line(lambda l: l.get("type") == "result", "the result")
        # The agent's and the assistant's lines are JSON objects, and come as such.
        texts = [line for ev in calls.events if ev["event"] == "chat-ev" for line in ev["payload"]["lines"]
                 if not isinstance(line, dict)]
        assert texts == [], texts[:3]
        assert "会话启动：ok started，" in log_text(env)
        calls.wait_event(state_is("idle"), "idle")

        # Slower turns from here on, so that a turn can be seen running and cut.
        (home / ".velto-claude-scenario.json").write_text(json.dumps({"delay": 0.4}))
        # The page's formatting does not survive: the assistant reads compact JSON, keys sorted.
        msg = user("again")
        sent = json.dumps(dict(reversed(list(msg.items()))), indent=1)
        assert calls.call("chat_send", {"id": ID, "sid": SID, "line": sent}) == {"result": None}
        compact = json.dumps(msg, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
        wait_for(lambda: compact in (home / ".velto-claude-input").read_text(), "the message in the assistant")
        assert calls.call("chat_send", {"id": ID, "sid": SID, "line": "{not json"}) == {"error": "消息格式不对"}
        calls.wait_event(state_is("running"), "running")
        calls.wait_line(lambda l: l.get("result") == "echo: again", "the second answer")
        calls.wait_event(state_is("idle"), "idle again")

        # The attach in the VM dies mid-answer: the page hears the end; the next send
        # attaches again from where the output was read, and nothing arrives twice.
        assert calls.call("chat_send", {"id": ID, "sid": SID, "line": json.dumps(user("third"))}) == {"result": None}
        calls.wait_line(lambda l: l.get("type") == "stream_event", "the third answer beginning")
        in_vm(env, port, "pkill -f 'velto-chat attach'", key=env["TEST_KEY"], known=False)
        calls.wait_event(chat_ev(lambda p: p["end"] is True), "the end of the attach")
        assert calls.call("chat_send", {"id": ID, "sid": SID, "line": json.dumps(user("fourth"))}) == {"result": None}
        calls.wait_line(lambda l: l.get("result") == "echo: third", "the rest of the third answer")
        calls.wait_line(lambda l: l.get("result") == "echo: fourth", "the fourth answer")
        uuids = [l["uuid"] for l in calls.chat_lines() if l.get("isReplay")]
        assert len(uuids) == 4 and len(set(uuids)) == 4, uuids
        calls.pos, calls.line_pos = len(calls.events), len(calls.chat_lines())

        # A reset reads the session from its start again, run line first.
        assert calls.call("chat_reset", {"id": ID, "sid": SID}) == {"result": None}
        assert calls.call("chat_attach", {"id": ID, "sid": SID}) == {"result": None}
        assert calls.wait_line(lambda l: True, "the output again")["event"] == "run"

        listed = calls.call("chat_list", {"id": ID})["result"]
        assert [row["id"] for row in listed] == [SID]
        status = calls.call("chat_status", {"id": ID})["result"]
        assert status["hostx_on"] is True and status["home"] == env["HOME"]
        assert calls.call("chat_delete", {"id": ID, "sid": SID}) == {"result": None}
        assert calls.call("chat_list", {"id": ID}) == {"result": []}
        assert "删除了一个会话" in log_text(env)
    finally:
        calls.close()
