"""The Feishu relay with chat, end to end: the real page on velto-dev serve, the service
stand-in's relay, the stand-in VM and the assistant's stand-in in it. A session
started from Feishu, a permission request answered on this computer, and a title set
from Feishu that the chat page shows as typed."""

import json

from net_fixtures import wait_for
from page_harness import Browser, DevServe, ok
from test_chat_stream import boot_with_assistant
from test_vm_config import ID, env, keyring, svc  # noqa: F401 (fixtures)
from vm_fixtures import corvane  # noqa: F401 (fixture)


def posted(svc, t):
    return [e for p in svc.control("feishu/posts")["posts"] for e in p["events"] if e["t"] == t]


def until(what, check):
    return wait_for(check, what, timeout=180)


def test_a_session_from_feishu_in_the_vm(corvane, env, tmp_path, svc):
    home, _ = boot_with_assistant(corvane, tmp_path, env, svc)
    # Signed in to the assistant, so that the chat page shows its sessions.
    (home / ".claude.json").write_text(json.dumps({"oauthAccount": {"emailAddress": "u@x"}}))
    (home / ".claude.json").chmod(0o666)
    svc.control("feishu", {"bound": True, "name": "张三", "hold": 2})
    with DevServe(dict(env, VELTO_TEST_FEISHU_DOMAIN="localhost")) as served, Browser() as b:
        b.open(served.url, answers={"client_announcements": ok([])})
        until("a hello with the running VM", lambda: any(
            v["id"] == ID and v["state"] == "running" for p in svc.control("feishu/posts")["posts"]
            for v in p.get("vms", [])))

        (home / ".velto-claude-scenario.json").write_text(json.dumps({"reply": "你好呀"}))
        svc.control("feishu/cmds", {"cmds": [{"id": "n1", "t": "new", "vm": ID,
                                              "args": {"dir": {"cwd": "~/p"}, "text": "你好"}}]})
        [created] = until("created", lambda: posted(svc, "created"))
        sid = created["sid"]
        assert created["req"] == "n1" and created["meta"]["title"] == "你好" and created["meta"]["project"] == "p"

        def turns(state):
            return [e["turn"] for e in posted(svc, "turn") if e["sid"] == sid and e["turn"]["state"] == state]
        done = until("the finished turn card", lambda: turns("done"))[-1]
        assert {"k": "text", "text": "你好呀"} in done["items"]

        # The next turn asks first; the user answers on this computer.
        (home / ".velto-claude-scenario.json").write_text(json.dumps({"ask": "Bash", "reply": "ran it"}))
        svc.control("feishu/cmds", {"cmds": [{"id": "s1", "t": "send", "vm": ID, "sid": sid,
                                              "args": {"text": "run it"}}]})
        [ask] = until("ask", lambda: [e for e in posted(svc, "ask") if e["sid"] == sid])
        assert ask["ask"]["kind"] == "bash" and ask["ask"]["line"] == "Claude 请求在虚拟机中执行命令"
        assert ask["ask"]["detail"] == "true"
        b.emit("chat-open", f"{ID}:{sid}")
        b.wait("[data-act=chat-ask][data-c=once]", timeout=60000)
        b.click("[data-act=chat-ask][data-c=once]")
        [asked] = until("asked", lambda: [e for e in posted(svc, "asked") if e["sid"] == sid])
        assert (asked["ask_id"], asked["result"], asked["where"]) == (ask["ask"]["id"], "once", "pc")
        until("the second finished card", lambda: any({"k": "text", "text": "ran it"} in t["items"]
                                                      for t in turns("done")))

        hostile = "<img src=x onerror=alert(1)>"
        svc.control("feishu/cmds", {"cmds": [{"id": "t1", "t": "sess", "vm": ID, "sid": sid,
                                              "args": {"op": "set", "title": hostile}}]})
        [ack] = until("the title's ack", lambda: [e for e in posted(svc, "ack") if e.get("req") == "t1"])
        assert ack["ok"] is True and ack["meta"]["title"] == hostile
        b.wait_for(f"[...document.querySelectorAll('.cm-row-t')].some((e) => e.textContent === {json.dumps(hostile)})",
                   timeout=60000)
        assert b.eval("document.querySelectorAll('.cm-side img, img[src=x]').length") == 0
        assert [e for e in posted(svc, "state") if e["sid"] == sid] == []  # followed: its cards say it
        assert b.problems() == []
