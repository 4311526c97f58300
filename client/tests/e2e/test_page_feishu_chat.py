"""The Feishu relay's chat side in a real browser against velto-dev serve and the
service stand-in, the chat commands answered by the driver: mirrors of followed
sessions and their turn and permission cards, the session commands from Feishu, what
the user does on this computer, and the tables of clipping, card fitting and typed
answers."""

import base64
import json

from page_harness import err, ok
from service_fixtures import env, keyring, svc  # noqa: F401 (fixtures)
from test_page_feishu import STOPPED, VM, events, page, relay_posts, until  # noqa: F401 (fixture)

SID = "0123abcd-0000-4000-8000-00000000beef"
SID2 = "0123abcd-0000-4000-8000-00000000cafe"


def row(sid, **fields):
    return {"id": sid, "title": "修 bug", "project": "web", "state": "idle", "mtime": 100, "pinned": False,
            "archived": False, "host": "", "cwd": "/home/vmuser/web", **fields}


def cmds(svc, *items):
    svc.control("feishu/cmds", {"cmds": list(items)})


def lines(b, sid, *objs, end=False):
    """The lines as the backend may send them: the first as its text, the other objects as
    themselves (a line that is a JSON object comes as the object)."""
    sent = [o if isinstance(o, dict) and i else json.dumps(o, ensure_ascii=False) for i, o in enumerate(objs)]
    b.emit("chat-ev", {"vm": "vm-1", "sid": sid, "lines": sent, "end": end})


def by_req(svc, t, req):
    return next((e for e in events(svc, t) if e.get("req") == req), None)


def test_clipping_fitting_and_typed_answers(page, svc):
    b = page()
    clip = b.eval("""[['abc', 3], ['abcd', 3], ['', 3], [null, 3], ['你好世界', 2], ['😀😀😀', 2]]
        .map(([s, n]) => fsClip(s, n))""")
    assert clip == ["abc", "ab…", "", "", "你…", "😀…"]

    fit = b.eval("""(() => {
      const item = (n, k) => ({ k: 'text', text: String(k).repeat(n) });
      const small = fsFit({ id: 'u', state: 'done', took: 1, items: [item(10, 'a')] });
      const many = fsFit({ id: 'u', state: 'done', took: 1, items: [1, 2, 3, 4, 5].map((k) => item(15000, k)) });
      const one = fsFit({ id: 'u', state: 'done', took: 1, items: [{ k: 'tool', label: 'x', detail: 'd'.repeat(50000) },
                                                             { k: 'diff', diff: 'f'.repeat(50000) }] });
      return [small.items.length, many.items.map((i) => i.text[0]), fsBytes(many) <= 40960,
              one.items.map((i) => (i.detail || i.diff).length)];
    })()""")
    assert fit[0] == 1
    assert fit[1] == ["4", "5"] and fit[2]  # the oldest go first
    assert fit[3] == [800]  # one item left, still too large: cut

    qs = [{"question": "颜色？", "options": [{"label": "红"}, {"label": "绿"}]},
          {"question": "尺寸？", "multiSelect": True, "options": [{"label": "S"}, {"label": "M"}, {"label": "L"}]}]
    one = [{"question": "几个？", "options": [{"label": "一"}, {"label": "二"}]}]
    cases = [
        (qs, "1\n2 3", {"颜色？": "红", "尺寸？": "M, L"}),
        (qs, " 2 \n\n 1、3 \n 2", {"颜色？": "绿", "尺寸？": "1、3\n2"}),  # the last takes the rest
        (qs, "随便", {"颜色？": "随便", "尺寸？": "随便"}),  # fewer lines: the whole text
        (qs, "1\n1，3", {"颜色？": "红", "尺寸？": "S, L"}),
        (qs, "3\n4", {"颜色？": "3", "尺寸？": "4"}),  # out of range: as written
        (one, "1 2", {"几个？": "1 2"}),  # several numbers for a single answer
        (one, "2", {"几个？": "二"}),
        ([{"question": "名字？"}], "小明", {"名字？": "小明"}),
    ]
    got = b.eval(f"{json.dumps([[q, t] for q, t, _ in cases], ensure_ascii=False)}.map(([q, t]) => fsTypedAnswers(t, q))")
    assert got == [want for _, _, want in cases]


def test_a_followed_session_sends_its_cards_and_its_permission_requests(page, svc):
    svc.control("feishu", {"bound": True, "hold": 1})
    b = page([VM], chat_list=ok([row(SID, state="running")]), chat_history=ok([]), chat_attach=ok(None),
             chat_send=ok(None), chat_detach=ok(None))
    until(b, "hello", lambda: relay_posts(svc))
    svc.control("feishu", {"follow": [f"vm-1/{SID}"]})
    cmds(svc)
    until(b, "the attach", lambda: b.calls("chat_attach"))
    b.wait_for(f"feishuHolds('vm-1', '{SID}')")
    out = "\x1b[32mok\x1b[0m\n" + "\n".join(f"line {i}" for i in range(1, 21))
    lines(b, SID,
          {"type": "velto", "event": "run", "opts": {"cwd": "/home/vmuser/web"}},
          {"type": "user", "isReplay": True, "uuid": "u1", "message": {"role": "user", "content": "修一下"}},
          {"type": "assistant", "uuid": "a1", "message": {"id": "m1", "role": "assistant", "content": [
              {"type": "tool_use", "id": "t1", "name": "Bash", "input": {"command": "npm test\nexit 0"}}]}},
          {"type": "user", "uuid": "r1", "message": {"role": "user", "content": [
              {"type": "tool_result", "tool_use_id": "t1", "content": out}]}},
          {"type": "assistant", "uuid": "a2", "message": {"id": "m2", "role": "assistant", "content": [
              {"type": "tool_use", "id": "t2", "name": "Read", "input": {"file_path": "/home/vmuser/web/a.js"}},
              {"type": "tool_use", "id": "t3", "name": "Grep", "input": {"pattern": "foo"}},
              {"type": "tool_use", "id": "t4", "name": "Read", "input": {"file_path": "/home/vmuser/web/b.js"}}]}},
          {"type": "assistant", "uuid": "a3", "message": {"id": "m3", "role": "assistant", "content": [
              {"type": "tool_use", "id": "t5", "name": "Edit", "input": {
                  "file_path": "/home/vmuser/web/src/x.js", "old_string": "a\nb", "new_string": "a\nc"}}]}},
          {"type": "assistant", "uuid": "a4", "message": {"id": "m4", "role": "assistant", "content": [
              {"type": "text", "text": "好了"}]}},
          {"type": "control_request", "request_id": "q1", "request": {
              "subtype": "can_use_tool", "tool_name": "Bash", "input": {"command": "npm test"},
              "permission_suggestions": [{"type": "addRules", "behavior": "allow", "destination": "localSettings",
                                          "rules": [{"toolName": "Bash", "ruleContent": "npm test:*"}]}]}})
    [ask] = until(b, "ask", lambda: events(svc, "ask"))
    assert ask["ask"] == {"id": "q1", "kind": "bash", "line": "Claude 请求在虚拟机中执行命令", "detail": "npm test",
                          "always": "在此项目中始终允许 npm test"}
    assert ask["meta"]["title"] == "修 bug" and ask["meta"]["project"] == "web"
    card = until(b, "a running card", lambda: events(svc, "turn"))[-1]["turn"]
    assert card["id"] == "u1" and card["state"] == "running"
    assert card["items"] == [
        {"k": "tool", "label": "运行了 npm test",
         "detail": "npm test\nexit 0\n\n" + "\n".join(f"line {i}" for i in range(6, 21))},
        {"k": "tool", "label": "读取了 a.js，搜索了 foo（3 步）", "detail": "读取了 a.js\n搜索了 foo\n读取了 b.js"},
        {"k": "diff", "file": "src/x.js", "add": 1, "del": 1, "diff": "-b\n+c"},
        {"k": "text", "text": "好了"},
    ]

    # State reports of a followed session send nothing of their own: its cards say it.
    ask_q1 = {"id": "q1", "tool": "Bash", "input": {"command": "npm test"}}
    b.emit("chat-states", {"vm": "vm-1", "states": {SID: {"state": "running", "since": 1}}})
    b.emit("chat-states", {"vm": "vm-1", "states": {SID: {"state": "waiting", "since": 1, "ask": ask_q1}}})

    # Answered from Feishu: the suggestion goes with the approval, then `asked`.
    cmds(svc, {"id": "a1", "t": "answer", "vm": "vm-1", "sid": SID, "args": {"ask": "q1", "c": "always"}},
         {"id": "a2", "t": "answer", "vm": "vm-1", "sid": SID, "args": {"ask": "q1", "c": "once"}})
    [asked] = until(b, "asked", lambda: events(svc, "asked"))
    assert asked == {"t": "asked", "vm": "vm-1", "sid": SID, "ask_id": "q1", "result": "always", "where": "feishu"}
    sent = [json.loads(c["args"]["line"]) for c in b.calls("chat_send")]
    [resp] = [s for s in sent if s["type"] == "control_response"]
    assert resp["response"]["request_id"] == "q1"
    assert resp["response"]["response"]["updatedPermissions"][0]["rules"][0]["ruleContent"] == "npm test:*"
    until(b, "both acks", lambda: by_req(svc, "ack", "a1") and by_req(svc, "ack", "a2"))
    assert by_req(svc, "ack", "a2")["ok"] is True  # answered already: only acknowledged

    # The user sends a message from this computer: Feishu hears of it at once.
    b.eval(f"C.vm = 'vm-1'; sessOf('{SID}').live = true; chatSendMsg(sessOf('{SID}'), userMsg('再试试', []))")
    [user] = until(b, "user", lambda: events(svc, "user"))
    assert user == {"t": "user", "vm": "vm-1", "sid": SID, "text": "再试试"}
    assert until(b, "a card of the new turn", lambda: [e for e in events(svc, "turn") if e["turn"]["items"] == []])

    lines(b, SID, {"type": "assistant", "uuid": "a5", "message": {"id": "m5", "role": "assistant", "content": [
              {"type": "text", "text": "再试了"}]}},
          {"type": "result", "subtype": "success", "duration_ms": 900})
    done = until(b, "the finished card", lambda: [e for e in events(svc, "turn") if e["turn"]["state"] == "done"])[-1]
    assert done["turn"]["items"] == [{"k": "text", "text": "再试了"}] and done["turn"]["took"] >= 0
    count = len(events(svc, "turn"))
    b.clock(run=6000)
    assert len(events(svc, "turn")) == count  # nothing changed: no second card

    # Dropped from the follow list: detached, nothing held.
    svc.control("feishu", {"follow": []})
    cmds(svc)
    until(b, "the detach", lambda: b.calls("chat_detach"))
    assert not b.eval(f"feishuHolds('vm-1', '{SID}') || feishuChatFollows('vm-1/{SID}')")
    assert len(events(svc, "ask")) == 1 and events(svc, "state") == []


def test_session_commands_from_feishu(page, svc):
    svc.control("feishu", {"bound": True, "hold": 1})
    rows = [row(f"0123abcd-0000-4000-8000-0000000000{i:02d}", title=f"s{i}", project="api" if i % 3 == 0 else "web",
                mtime=100 + i) for i in range(10)]
    rows[1]["pinned"] = True
    rows[9]["archived"] = True
    rows += [row(SID, state="stopped"), row(SID2, state="waiting")]
    b = page([VM], chat_list=ok(rows), chat_history=ok([]), chat_attach=ok(None), chat_send=ok(None),
             chat_start=ok(None), chat_meta=ok(None), chat_delete=ok(None), chat_detach=ok(None))
    until(b, "hello", lambda: relay_posts(svc))
    questions = [{"question": "颜色？", "options": [{"label": "红"}, {"label": "绿"}]},
                 {"question": "尺寸？", "multiSelect": True, "options": [{"label": "S"}, {"label": "M"}, {"label": "L"}]}]
    b.emit("chat-states", {"vm": "vm-1", "states": {SID2: {"state": "waiting", "since": 1, "ask": {
        "id": "q9", "tool": "AskUserQuestion", "input": {"questions": questions}}}}})
    hostile = "<img src=x onerror=alert(1)>"
    nul = base64.b64encode(b"a\0b").decode()
    cmds(svc,
         {"id": "l1", "t": "list", "vm": "vm-1", "args": {}},
         {"id": "l2", "t": "list", "vm": "vm-1", "args": {"proj": "api", "more": True}},
         {"id": "n1", "t": "new", "vm": "vm-1", "args": {"dir": {"cwd": "~/p"}, "text": "  hello \n world ",
                                                          "model": "gpt", "effort": "low", "mode": "plan"}},
         {"id": "n2", "t": "new", "vm": "vm-1", "args": {"dir": {"host": "/home/me/work/sub"}, "text": "x"}},
         {"id": "s1", "t": "stop", "vm": "vm-1", "sid": SID, "args": {}},
         {"id": "q1", "t": "send", "vm": "vm-1", "sid": SID2, "args": {"text": "1\n2 3"}},
         {"id": "f1", "t": "send", "vm": "vm-1", "sid": SID, "args": {"atts": [
             {"kind": "file", "mime": "text/plain", "name": "a.bin", "b64": nul}]}},
         {"id": "e1", "t": "send", "vm": "vm-1", "sid": SID, "args": {"text": "  "}},
         {"id": "t1", "t": "sess", "vm": "vm-1", "sid": SID, "args": {"op": "set", "title": hostile, "effort": "max"}},
         {"id": "t2", "t": "sess", "vm": "vm-1", "sid": SID, "args": {"op": "rename"}})
    want = ["l1", "l2", "n1", "n2", "s1", "q1", "f1", "e1", "t1", "t2"]
    until(b, "every answer", lambda: all(by_req(svc, t, r) for t, r in
                                         [("list", "l1"), ("list", "l2"), ("created", "n1"), ("created", "n2")]
                                         + [("ack", r) for r in want[4:]]))

    l1, l2 = by_req(svc, "list", "l1"), by_req(svc, "list", "l2")
    assert l1["more"] is True and l1["projs"] == ["api", "web"]
    assert [r["title"] for r in l1["rows"]] == ["s1", "s8", "s7", "s6", "s5", "s4", "s3", "s2"]
    assert l1["rows"][0] == {"id": rows[1]["id"], "title": "s1", "project": "web", "state": "idle", "mtime": 101,
                             "pinned": True}
    assert l2["more"] is False and [r["title"] for r in l2["rows"]] == ["s6", "s3", "s0"]

    n1 = by_req(svc, "created", "n1")
    assert n1["meta"] == {"title": "hello world", "project": "p", "model": "opus", "effort": "low", "mode": "plan",
                          "host": False}
    starts = {c["args"]["sid"]: c["args"]["opts"] for c in b.calls("chat_start")}
    opts = starts[n1["sid"]]
    assert {k: opts[k] for k in ("cwd", "model", "effort", "mode")} == {"cwd": "~/p", "model": "opus", "effort": "low",
                                                                        "mode": "plan"}
    assert opts["first"]["message"]["content"] == [{"type": "text", "text": "  hello \n world "}]
    assert starts[by_req(svc, "created", "n2")["sid"]]["host"] == "/home/me/work/sub"
    b.wait_for(f"feishuHolds('vm-1', '{n1['sid']}')")

    assert by_req(svc, "ack", "s1")["err"] == "会话未在回复"
    assert by_req(svc, "ack", "f1")["err"] == "「a.bin」不是文字文件，暂不支持"
    assert by_req(svc, "ack", "e1")["ok"] is True
    assert by_req(svc, "ack", "t2")["err"] == "不支持的操作"

    answered = [json.loads(c["args"]["line"]) for c in b.calls("chat_send") if c["args"]["sid"] == SID2]
    [resp] = answered
    assert resp["response"]["request_id"] == "q9"
    assert resp["response"]["response"]["behavior"] == "allow"
    assert resp["response"]["response"]["updatedInput"]["answers"] == {"颜色？": "红", "尺寸？": "M, L"}
    assert by_req(svc, "ack", "q1")["ok"] is True

    t1 = by_req(svc, "ack", "t1")
    assert t1["ok"] is True and t1["meta"]["title"] == hostile and t1["meta"]["effort"] == "max"
    metas = [c["args"] for c in b.calls("chat_meta")]
    assert {"id": "vm-1", "sid": SID, "meta": {"title": hostile}} in metas
    assert b.problems() == []


def test_a_failed_start_from_feishu_is_acked_and_not_followed(page, svc):
    svc.control("feishu", {"bound": True, "hold": 1})
    b = page([VM], chat_list=ok([]), chat_start=err("VELTO [虚拟机·对话] #busy 启动失败"))
    until(b, "hello", lambda: relay_posts(svc))
    cmds(svc, {"id": "n1", "t": "new", "vm": "vm-1", "args": {"text": "hi"}})
    ack = until(b, "ack", lambda: by_req(svc, "ack", "n1"))
    assert ack["ok"] is False and ack["err"]
    assert events(svc, "created") == [] and b.eval("F.follow.size") == 0


def test_what_the_relay_answers_feishu_is_chinese_on_an_english_page(page, svc):
    """The service shows the relay's answers as they come, in Chinese: an English page
    still answers in Chinese, for its own failures (an image it cannot take), for a
    command's failure the page words itself (a chat error by its code) and for the
    page's error of a VM operation (the backend's parts)."""
    svc.control("feishu", {"bound": True, "hold": 1})
    broken_start = {"err": "启动虚拟机失败：磁盘满了",
                    "i18n": [{"text": "启动虚拟机失败：磁盘满了", "key": "be.vm.missing"}]}
    b = page([VM, STOPPED], storage={"velto.lang": "en"}, chat_list=ok([row(SID, state="running")]),
             chat_history=ok([]), chat_attach=ok(None), chat_send=ok(None),
             chat_start=err("VELTO [虚拟机·对话] #nosess"), start_vm=broken_start)
    until(b, "hello", lambda: relay_posts(svc))
    assert b.eval("t('chat.ge_nosess')") == "The session's record was not found"  # the page is English
    png = base64.b64encode(b"not a png").decode()
    heic = base64.b64encode(b"\0\0\0\x18ftypheic").decode()
    cmds(svc,
         {"id": "i1", "t": "send", "vm": "vm-1", "sid": SID, "args": {"atts": [
             {"kind": "image", "mime": "image/heic", "name": "a.heic", "b64": heic}]}},
         {"id": "i2", "t": "send", "vm": "vm-1", "sid": SID, "args": {"atts": [
             {"kind": "image", "mime": "image/png", "name": "b.png", "b64": png}]}},
         {"id": "i3", "t": "send", "vm": "vm-1", "sid": SID, "args": {"atts": [
             {"kind": "image", "mime": "image/png", "name": "c.png", "b64": "%%%"}]}},
         {"id": "n1", "t": "new", "vm": "vm-1", "args": {"text": "hi"}},
         {"id": "v1", "t": "vm", "vm": "vm-2", "args": {"op": "start"}})
    until(b, "every answer", lambda: all(by_req(svc, "ack", r) for r in ("i1", "i2", "i3", "n1"))
          and by_req(svc, "vm", "v1"))
    got = {r: by_req(svc, "ack", r)["err"] for r in ("i1", "i2", "i3", "n1")}
    assert got == {"i1": "不支持 HEIC 格式，请转换为 PNG 或 JPG", "i2": "无法读取此图片", "i3": "无法读取此图片",
                   "n1": "找不到会话记录"}
    assert by_req(svc, "vm", "v1") == {"t": "vm", "req": "v1", "vm": "vm-2", "ok": False, "err": "启动虚拟机失败：磁盘满了"}
    assert b.eval("curLang()") == "en"  # the Chinese was for Feishu only
