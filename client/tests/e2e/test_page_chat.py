"""The chat page in a real browser against the real backend, with the chat commands
answered by the driver in the VM's stead and the session output delivered as the
backend delivers it ("chat-ev", "chat-states" through the bridge): the blocking cards,
a new session started and streamed to a finished answer, the queue and its interrupt,
the permission card and its keys, the composer's keys, reconnecting with back-off,
notifications and the badge, the grouped steps and the row limits, and the safe
Markdown renderer with a fuzz-style run of hostile answers."""
import json
import re

import pytest

from net_fixtures import wait_for
from page_harness import DevServe, err, ok
from vm_fixtures import ID, corvane, env, keyring, svc  # noqa: F401 (fixtures)

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
SID = "11111111-2222-4333-8444-555555555555"
SID2 = "66666666-7777-4888-9999-aaaaaaaaaaaa"
STATUS = {"claude": "/usr/local/bin/claude", "logged_in": True, "hostx": False, "hostx_on": False, "hostx_dir": "",
          "home": "/home/vmuser", "rl": None}


def vm_list(state="running"):
    return {"vms": [{"id": ID, "name": "dev box", "state": state, "vpn": "up"}], "selected": ID, "running": 1,
            "max_running": 3, "corvane_found": True, "template_ready": True, "image_version": ""}


def row(sid, title, state="idle", cwd="/home/vmuser/proj"):
    return {"id": sid, "title": title, "project": "proj", "host": "", "cwd": cwd, "mtime": 1700000000,
            "ctime": 1700000000, "state": state, "ask": None, "pinned": False, "archived": False, "terminal": False}


BASE = {"list_vms": ok(vm_list()), "client_announcements": ok([]), "chat_status": ok(STATUS), "chat_list": ok([]),
        "chat_watch": ok(None), "chat_history": ok([]), "chat_start": ok(None), "chat_send": ok(None),
        "chat_attach": ok(None), "chat_reset": ok(None), "chat_detach": ok(None), "chat_notify": ok(None),
        "chat_badge": ok(None), "open_link": ok(None), "chat_open_file": ok(None)}


@pytest.fixture
def served(env):
    with DevServe(env) as s:
        yield s


def open_chat(b, served, answers=None, **kw):
    b.open(served.url, answers=dict(BASE, **(answers or {})), **kw)
    b.wait("[data-act=nav][data-key=chat]", timeout=60000)
    b.click("[data-act=nav][data-key=chat]")


def ev(sid, *lines, end=False):
    return {"vm": ID, "sid": sid, "lines": [json.dumps(x) for x in lines], "end": end}


def user(text, uuid, ts="2026-01-01T10:00:00Z", replay=False):
    line = {"type": "user", "uuid": uuid, "timestamp": ts, "message": {"role": "user", "content": [{"type": "text", "text": text}]}}
    if replay:
        line["isReplay"] = True
    return line


def assistant(blocks, uuid, ts="2026-01-01T10:00:05Z", mid="m1"):
    return {"type": "assistant", "uuid": uuid, "timestamp": ts, "message": {"id": mid, "role": "assistant", "content": blocks}}


def tool_result(tuid, text, uuid, error=False, ts="2026-01-01T10:00:06Z"):
    return {"type": "user", "uuid": uuid, "timestamp": ts,
            "message": {"role": "user", "content": [{"type": "tool_result", "tool_use_id": tuid, "content": text, "is_error": error}]}}


def sent_lines(b):
    return [json.loads(c["args"]["line"]) for c in b.calls("chat_send")]


def no_problems(b):
    assert [p for p in b.problems() if "favicon" not in p] == []


# ---------- blocking cards ----------

@pytest.mark.parametrize("answers,title", [
    ({"chat_status": ok(dict(STATUS, claude=None))}, "虚拟机中未安装 Claude Code"),
    ({"chat_status": ok(dict(STATUS, logged_in=False))}, "虚拟机中的 Claude 尚未登录"),
    ({"list_vms": ok(vm_list("poweroff"))}, "dev box 未运行"),
    ({"chat_status": err("VELTO [虚拟机·对话] #daemon x")}, "无法连接虚拟机中的 Claude"),
])
def test_blocking_cards(served, browser, answers, title):
    open_chat(browser, served, answers)
    browser.wait_for(f"document.querySelector('.cm-block h2')?.textContent === {json.dumps(title)}")
    if "chat_status" in answers and "err" in answers["chat_status"]:
        assert "对话后台进程启动失败，请稍后重试" in browser.text(".cm-block")
    if title.startswith("dev box"):
        assert browser.calls("chat_status") == []


def test_the_end_of_a_terminal_of_this_vm_reads_the_sign_in_again(served, browser):
    open_chat(browser, served, {"chat_status": ok(dict(STATUS, logged_in=False)), "hostx_open_terminal": ok(None)})
    browser.wait_for("document.querySelector('.cm-block h2')?.textContent === '虚拟机中的 Claude 尚未登录'")
    browser.click(".cm-block [data-act=chat-term]")
    assert browser.wait_call("hostx_open_terminal")[0]["args"] == {"id": ID, "dir": ""}
    before = len(browser.calls("chat_status"))
    browser.answer({"chat_status": ok(STATUS)})
    browser.emit("hostx-terminal-end", {"id": "another-vm"})
    browser.emit("hostx-terminal-end", {"id": ID})
    browser.wait("#chat-input")
    assert len(browser.calls("chat_status")) == before + 1


# ---------- a session from the new-session screen to a finished answer ----------

def test_new_session_streams_an_answer_queues_and_interrupts(served, browser):
    open_chat(browser, served)
    browser.wait("#chat-input")
    browser.type("#chat-input", "列出 **文件**")
    browser.press("#chat-input", "Enter")
    start = browser.wait_call("chat_start")[0]["args"]
    sid = start["sid"]
    assert UUID4.match(sid) and start["id"] == ID
    assert start["opts"]["cwd"] == "~" and start["opts"]["mode"] == "default"
    first = start["opts"]["first"]
    assert first["type"] == "user" and first["message"]["content"] == [{"type": "text", "text": "列出 **文件**"}]
    browser.wait_call("chat_watch", count=2)
    # The local row leads the list until chat_list knows the session.
    browser.wait_text(".cm-row-s.on .cm-row-t", "列出 **文件**")

    mid = "msg_1"
    browser.emit("chat-ev", ev(sid, {"type": "velto", "event": "run", "opts": {"cwd": "~", "mode": "default"}},
                               {"type": "system", "subtype": "init", "model": "claude-opus-5", "permissionMode": "default"},
                               dict(first, isReplay=True, timestamp="2026-01-01T10:00:00Z"),
                               {"type": "stream_event", "event": {"type": "message_start", "message": {"id": mid}}},
                               {"type": "stream_event", "event": {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}}},
                               {"type": "stream_event", "event": {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "找到 **三个**"}}}))
    browser.wait_for("document.querySelector('.cm-answer .cm-caret') && document.querySelector('.cm-answer b')?.textContent === '三个'")
    # The echo of the sent message is not drawn twice.
    assert browser.eval("document.querySelectorAll('.cm-user').length") == 1
    browser.wait_text(".cm-status", start="正在回复")

    # Sending while the answer runs queues; "立即发送" interrupts the turn.
    browser.type("#chat-input", "再看看 src")
    browser.press("#chat-input", "Enter")
    browser.wait(".cm-queued")
    assert "已排队" in browser.text(".cm-queued")
    browser.click("[data-act=chat-q-now]")
    browser.wait_for("document.querySelectorAll('[data-act=chat-q-now]').length === 1")
    browser.wait_call("chat_send")
    req = sent_lines(browser)[-1]
    assert req["type"] == "control_request" and req["request"] == {"subtype": "interrupt"}
    assert re.match(r"^c[0-9a-z]+$", req["request_id"])

    browser.emit("chat-ev", ev(sid, {"type": "stream_event", "event": {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "文件。"}}},
                               {"type": "stream_event", "event": {"type": "message_stop"}},
                               assistant([{"type": "text", "text": "找到 **三个**文件。"}], "a1", mid=mid),
                               {"type": "control_response", "response": {"subtype": "success", "request_id": req["request_id"], "response": {}}},
                               {"type": "result", "subtype": "success", "duration_ms": 4200, "is_error": False}))
    # The result sends the queued message.
    browser.wait_call("chat_send", count=2)
    queued = sent_lines(browser)[-1]
    assert queued["type"] == "user" and queued["message"]["content"][0]["text"] == "再看看 src"
    assert browser.eval("document.querySelectorAll('.cm-answer').length") == 1
    browser.wait_text(".cm-answer", "找到 三个文件。")
    assert browser.eval("!document.querySelector('.cm-caret')")
    browser.emit("chat-ev", ev(sid, {"type": "result", "subtype": "success", "duration_ms": 1000, "is_error": False}))
    browser.wait_for("document.querySelector('.cm-status').textContent.startsWith('已完成 · 用时 1 秒')")
    no_problems(browser)


# ---------- the permission card ----------

def open_live(browser, served, state="running", **kw):
    open_chat(browser, served, {"chat_list": ok([row(SID, "修 bug", state)])}, **kw)
    browser.wait(f"[data-act=chat-open][data-sid='{SID}']")
    browser.click(f"[data-act=chat-open][data-sid='{SID}']")
    browser.wait_call("chat_attach")


def test_permission_card_keys_and_answers(served, browser):
    open_live(browser, served)
    inp = {"command": "ls -la", "description": "list"}
    browser.emit("chat-ev", ev(SID, {"type": "control_request", "request_id": "r1",
                                     "request": {"subtype": "can_use_tool", "tool_name": "Bash", "input": inp, "tool_use_id": "t1"}}))
    browser.wait(".cm-ask")
    browser.wait_text(".cm-ask-h", "Claude 请求在虚拟机中执行命令")
    browser.wait_text(".cm-ask-cmd", "ls -la")
    # No suggestion: two options, and the key 2 goes to the reason field.
    assert browser.eval("document.querySelectorAll('.cm-opt').length") == 2
    browser.wait_text(".cm-status", start="等待确认，确认后继续")
    browser.press("body", "2")
    browser.wait_for("document.activeElement?.id === 'chat-deny'")
    browser.eval("document.activeElement.blur()")
    browser.press("body", "1")
    browser.wait_call("chat_send")
    answer = sent_lines(browser)[-1]
    assert answer == {"type": "control_response", "response": {"subtype": "success", "request_id": "r1",
                                                               "response": {"behavior": "allow", "updatedInput": inp}}}
    browser.wait("#chat-input")

    # A rule suggestion offers "always"; a reason typed in the field denies with it.
    sugg = [{"type": "addRules", "rules": [{"toolName": "Bash", "ruleContent": "npm test:*"}], "behavior": "allow", "destination": "localSettings"}]
    browser.emit("chat-ev", ev(SID, {"type": "control_request", "request_id": "r2",
                                     "request": {"subtype": "can_use_tool", "tool_name": "Bash", "input": {"command": "npm test"},
                                                 "permission_suggestions": sugg}}))
    browser.wait("[data-c=always]")
    assert browser.eval("document.querySelector('[data-c=always]').textContent") == "2在此项目中始终允许 npm test"
    browser.click("#chat-deny")
    browser.type("#chat-deny", "先跑 lint")
    browser.press("#chat-deny", "Enter")
    browser.wait_call("chat_send", count=2)
    assert sent_lines(browser)[-1]["response"]["response"] == {"behavior": "deny", "message": "先跑 lint"}

    # Answered in another window: the card goes; the same request again stays answered.
    browser.emit("chat-ev", ev(SID, {"type": "control_request", "request_id": "r3",
                                     "request": {"subtype": "can_use_tool", "tool_name": "WebFetch", "input": {"url": "https://x.test/a"}}}))
    browser.wait(".cm-ask")
    browser.wait_text(".cm-ask-h", "Claude 请求访问网页")
    browser.emit("chat-ev", ev(SID, {"type": "velto", "event": "answered", "request_id": "r3"}))
    browser.wait(".cm-ask", state="detached")
    browser.emit("chat-ev", ev(SID, {"type": "control_request", "request_id": "r1",
                                     "request": {"subtype": "can_use_tool", "tool_name": "Bash", "input": inp}}))
    browser.wait("#chat-input")
    assert browser.eval("!document.querySelector('.cm-ask')")
    assert len(browser.calls("chat_send")) == 2


def test_plan_card_approves_and_switches_to_accept_edits(served, browser):
    open_live(browser, served)
    plan = "1. 改 `a.rs`\n2. <img src=x onerror=alert(1)>"
    browser.emit("chat-ev", ev(SID, {"type": "control_request", "request_id": "p1",
                                     "request": {"subtype": "can_use_tool", "tool_name": "ExitPlanMode", "input": {"plan": plan}}}))
    browser.wait(".cm-ask")
    browser.wait_text(".cm-ask-h", "计划已就绪，是否开始执行？")
    assert browser.eval("!document.querySelector('.cm-ask img')")
    browser.press("body", "1")
    browser.wait_call("chat_send")
    inner = sent_lines(browser)[-1]["response"]["response"]
    assert inner == {"behavior": "allow", "updatedInput": {"plan": plan},
                     "updatedPermissions": [{"type": "setMode", "mode": "acceptEdits", "destination": "session"}]}
    browser.wait_text(".cm-mode", "接受编辑")


# ---------- the composer's keys ----------

def test_composer_keys_preference_and_input_method(served, browser):
    prefs = json.dumps({"enter": False})
    open_chat(browser, served, storage={"velto.chat.prefs": prefs})
    browser.wait("#chat-input")
    browser.type("#chat-input", "第一行")
    browser.press("#chat-input", "Enter")
    browser.type("#chat-input", "第二行")
    assert browser.eval("document.getElementById('chat-input').value") == "第一行\n第二行"
    assert browser.calls("chat_start") == []
    browser.press("#chat-input", "Control+Enter")
    start = browser.wait_call("chat_start")[0]["args"]
    assert start["opts"]["first"]["message"]["content"][0]["text"] == "第一行\n第二行"

    # With the preference on, Enter confirming an input-method candidate never sends.
    browser.eval("localStorage.setItem('velto.chat.prefs', JSON.stringify({enter: true}))")
    browser.reload()
    browser.wait("[data-act=nav][data-key=chat]", timeout=60000)
    browser.click("[data-act=nav][data-key=chat]")
    browser.wait("#chat-input")
    browser.click("[data-act=chat-new]")
    browser.type("#chat-input", "你好")
    kinds = browser.eval("""(() => {
      const el = document.getElementById('chat-input');
      const key = (extra, code) => {
        const ev = new KeyboardEvent('keydown', Object.assign({key: 'Enter', bubbles: true, cancelable: true}, extra));
        if (code) Object.defineProperty(ev, 'keyCode', {get: () => code});
        return el.dispatchEvent(ev);
      };
      el.dispatchEvent(new CompositionEvent('compositionstart', {bubbles: true}));
      const during = key({isComposing: true});
      el.dispatchEvent(new CompositionEvent('compositionend', {bubbles: true}));
      const right_after = key({});
      window.__imeEnd = Date.now();
      window.__key = key;
      return [during, right_after];
    })()""")
    # Not one of them was taken (the default action was left alone).
    assert kinds == [True, True]
    browser.wait_for("Date.now() - window.__imeEnd > 100")
    # Past the grace time, a key flagged with the input method's key code is still its own.
    assert browser.eval("window.__key({}, 229)") is True
    assert len(browser.calls("chat_start")) == 1
    browser.press("#chat-input", "Enter")
    browser.wait_call("chat_start", count=2)
    assert browser.calls("chat_start")[-1]["args"]["opts"]["first"]["message"]["content"][0]["text"] == "你好"


# ---------- reconnecting ----------

def test_lost_attach_retries_with_back_off_and_reconnects(served, browser):
    open_live(browser, served, clock=True)
    browser.clock(pause=True)
    browser.emit("chat-ev", ev(SID, {"type": "velto", "event": "run"}))
    # An end right after the page's own attach is its own doing: no reconnect.
    browser.emit("chat-ev", ev(SID, end=True))
    browser.clock(run=100)
    assert browser.eval("!document.querySelector('.cm-div.lost')")
    browser.emit("chat-ev", ev(SID, {"type": "velto", "event": "run"}))
    browser.clock(run=6000)
    browser.answer({"chat_attach": err("连不上虚拟机")})
    attaches = len(browser.calls("chat_attach"))
    browser.emit("chat-ev", ev(SID, end=True))
    browser.clock(run=50)
    browser.wait(".cm-div.lost")
    browser.wait_text(".cm-div.lost", start="与虚拟机的连接已断开，正在重新连接")
    timer = f"C.sess['{SID}'].lost?.timer"
    for gap in (2000, 4000, 8000, 16000, 30000, 30000):
        armed = browser.eval(timer)
        browser.clock(run=gap - 100)
        assert len(browser.calls("chat_attach")) == attaches
        browser.clock(run=100)
        attaches += 1
        browser.wait_call("chat_attach", count=attaches)
        # The refusal has reached the page, which sets the next try.
        browser.wait_for(f"{timer} !== {armed}")
    browser.answer({"chat_attach": ok(None)})
    browser.clock(run=30000)
    browser.wait_call("chat_attach", count=attaches + 1)
    browser.clock(run=50)
    browser.wait(".cm-div.back")
    browser.wait_text(".cm-div.back", start="已重新连接")

    browser.emit("chat-ev", ev(SID, {"type": "velto", "event": "exit", "code": 1, "stderr": "Error: not logged in\n"}))
    browser.clock(run=50)
    browser.wait(".cm-errbox")
    browser.wait_text(".cm-errbox", "Claude 登录已过期，请在设置中重新登录")


# ---------- states, notifications, the badge ----------

def test_states_notify_only_changes_and_send_the_badge(served, browser):
    open_chat(browser, served, {"chat_list": ok([row(SID, "修 bug", "idle"), row(SID2, "写文档", "idle")])})
    browser.wait(f"[data-sid='{SID2}']")
    browser.emit("chat-states", {"vm": ID, "states": {SID: {"state": "waiting"}, SID2: {"state": "idle"}}})
    browser.wait_for("document.querySelector('.tab[data-key=chat] .badge')?.textContent === '1'")
    assert browser.calls("chat_notify") == []
    browser.emit("chat-states", {"vm": ID, "states": {SID: {"state": "waiting"}, SID2: {"state": "waiting"}}})
    note = browser.wait_call("chat_notify")[0]["args"]
    assert note == {"title": "写文档 · 等待确认", "body": "点击查看", "sound": False}
    # The badge goes out on its own beat, not necessarily before the notification.
    def last_badge():
        calls = browser.calls("chat_badge")
        return calls[-1]["args"] if calls else {}
    wait_for(lambda: last_badge().get("n") == 2, "the badge of two", timeout=20)
    badge = last_badge()
    assert badge["items"] == [[f"{ID}:{SID}", "等待确认 · 修 bug"], [f"{ID}:{SID2}", "等待确认 · 写文档"]]
    # The same report again: no second notification, no second badge call.
    count = len(browser.calls("chat_badge"))
    browser.emit("chat-states", {"vm": ID, "states": {SID: {"state": "waiting"}, SID2: {"state": "waiting"}}})
    browser.emit("chat-states", {"vm": "other", "states": {SID: {"state": "error"}}})
    browser.wait_for("document.querySelector('.tab[data-key=chat] .badge')?.textContent === '2'")
    assert len(browser.calls("chat_notify")) == 1 and len(browser.calls("chat_badge")) == count
    # Coming back to the window soon after opens the session the notification named.
    browser.eval("window.dispatchEvent(new Event('focus'))")
    assert browser.wait_call("chat_history")[-1]["args"]["sid"] == SID2
    browser.wait(f".cm-row-s.on[data-sid='{SID2}']")


def test_the_running_vm_is_chosen_and_chat_open_switches_vm(served, browser):
    other = "0000beef"
    vms = vm_list()
    vms["vms"] = [{"id": ID, "name": "old box", "state": "poweroff", "vpn": "up"},
                  {"id": other, "name": "new box", "state": "running", "vpn": "up"}]
    open_chat(browser, served, {"list_vms": ok(vms), "chat_list": ok([row(SID, "修 bug")])})
    browser.wait(f"[data-sid='{SID}']")
    assert {c["args"]["id"] for c in browser.calls("chat_status")} == {other}
    # Both running now; the tray's entry of the first VM switches the page to it.
    vms["vms"][0]["state"] = "running"
    browser.answer({"list_vms": ok(vms), "chat_list": ok([row(SID2, "别的")])})
    browser.emit("chat-open", f"{ID}:{SID2}")
    hist = browser.wait_call("chat_history")[-1]["args"]
    assert hist == {"id": ID, "sid": SID2, "n": 200}
    browser.wait(f".cm-row-s.on[data-sid='{SID2}']")
    # The other VM's output is no longer this page's.
    browser.emit("chat-ev", {"vm": other, "sid": SID2, "lines": [json.dumps(user("不该出现", "zz"))], "end": False})
    browser.emit("chat-ev", ev(SID2, user("这一条", "yy")))
    browser.wait_for("document.querySelector('.cm-user-t')?.textContent === '这一条'")
    assert browser.eval("document.querySelectorAll('.cm-user').length") == 1


# ---------- the conversation: steps, diffs, turns ----------

def bash(i, cmd):
    return {"type": "tool_use", "id": f"b{i}", "name": "Bash", "input": {"command": cmd}}


def test_steps_group_diff_rows_and_older_turns(served, browser):
    hist = [user("看看项目", "u0")]
    uses = [bash(i, f"echo {i}") for i in range(6)] + [
        {"type": "tool_use", "id": "r0", "name": "Read", "input": {"file_path": "/home/vmuser/proj/a.rs"}},
        {"type": "tool_use", "id": "r1", "name": "Read", "input": {"file_path": "/home/vmuser/proj/b.rs"}}]
    hist.append(assistant([{"type": "text", "text": "先看看。"}], "a0"))
    for k, u in enumerate(uses):
        hist.append(assistant([u], f"s{k}"))
        hist.append(tool_result(u["id"], f"out {k}", f"res{k}"))
    write = {"type": "tool_use", "id": "w1", "name": "Write",
             "input": {"file_path": "/home/vmuser/proj/big.txt", "content": "\n".join(f"line {i}" for i in range(500))}}
    todo = {"type": "tool_use", "id": "td", "name": "TodoWrite", "input": {"todos": [
        {"content": "读代码", "activeForm": "正在读代码", "status": "completed"},
        {"content": "写测试", "activeForm": "正在写测试", "status": "in_progress"}]}}
    hist += [assistant([write], "aw"), tool_result("w1", "ok", "rw"), assistant([todo], "at"),
             assistant([{"type": "text", "text": "好了。"}], "a9")]
    open_chat(browser, served, {"chat_list": ok([row(SID, "长对话")]), "chat_history": ok(hist)})
    browser.wait(f"[data-sid='{SID}']")
    browser.click(f"[data-sid='{SID}']")
    browser.wait(".cm-steps-h")
    browser.wait_text(".cm-steps-h span", "在虚拟机中执行了 6 个命令，读取了 2 个文件")
    assert browser.eval("document.querySelectorAll('.cm-steps-b .cm-step').length") == 0
    browser.eval("setLang('en'); render()")
    browser.wait_for("document.querySelector('.cm-steps-h span').textContent === 'Ran 6 commands in the virtual machine, read 2 files'")
    browser.eval("setLang('zh'); render()")
    # The head's text can be selected: the drag that selects it leaves the group shut,
    # which the click below would otherwise undo.
    browser.drag(".cm-steps-h span:first-of-type", -120)
    assert browser.eval("String(getSelection())") in "在虚拟机中执行了 6 个命令，读取了 2 个文件"
    assert len(browser.eval("String(getSelection())")) > 3
    browser.click(".cm-steps-h")
    browser.wait_for("document.querySelectorAll('.cm-steps-b .cm-step').length === 8")
    # Enter and Space toggle the focused head.
    browser.press(".cm-steps-h", "Enter")
    browser.wait_for("document.querySelectorAll('.cm-steps-b .cm-step').length === 0")
    browser.press(".cm-steps-h", " ")
    browser.wait_for("document.querySelectorAll('.cm-steps-b .cm-step').length === 8")
    assert browser.eval("document.querySelectorAll('.cm-edit .cm-d:not(.more)').length") == 14
    browser.wait_text(".cm-edit .cm-d.more", "还有 486 行")
    assert browser.eval("document.querySelector('.cm-edit-h').textContent") == "创建了big.txt+500−0"
    # The to-do list shows above the composer, the item in progress by its active form.
    browser.wait_text(".cm-panel-h", "待办 1/2")
    browser.wait_text(".cm-todo.now", "正在写测试")

    # A hundred turns draw thirty, and the button adds thirty more.
    many = []
    for i in range(100):
        many += [user(f"问题 {i}", f"q{i}"), assistant([{"type": "text", "text": f"回答 {i}"}], f"r{i}")]
    browser.answer({"chat_history": ok(many), "chat_list": ok([row(SID, "长对话"), row(SID2, "百轮")])})
    browser.eval("chatLoadList()")
    browser.wait(f"[data-sid='{SID2}']")
    browser.click(f"[data-sid='{SID2}']")
    browser.wait_for("document.querySelectorAll('.cm-user').length === 30")
    browser.wait_text(".cm-more", "显示更早的消息")
    browser.wait_text(".cm-user .cm-user-t", "问题 70")
    # The navigator has a tick per drawn message; one click takes the view there.
    browser.wait_for("document.querySelectorAll('#chat-nav.on .cm-tick').length === 30")
    assert browser.eval("document.querySelector('.cm-tick').title") == "问题 70"
    browser.click(".cm-tick")
    browser.wait_for("document.querySelector('.cm-tick').classList.contains('seen')")
    browser.wait(".cm-jump")
    browser.click(".cm-more")
    browser.wait_for("document.querySelectorAll('.cm-user').length === 60")


# ---------- Markdown ----------

MD_CASES = [
    # (source, expected HTML)
    ("a <b>bold</b> tag", "<p>a &lt;b&gt;bold&lt;/b&gt; tag</p>"),
    ("# One\n#### Four", "<h3>One</h3><h4>Four</h4>"),
    ("snake_case_name and _x_", "<p>snake_case_name and _x_</p>"),
    ("![alt](https://x.test/i.png)", '<p>!<a href="#" class="cm-link" data-act="ann-link" data-url="https://x.test/i.png" title="https://x.test/i.png">alt</a></p>'),
    ("[t](http://x.test/)", "<p>[t](http://x.test/)</p>"),
    ("&amp; \\* &lt;", "<p>&amp;amp; \\* &amp;lt;</p>"),
    ("- a\n  more\n- b", "<ul><li>a more</li><li>b</li></ul>"),
    ("1. a\n- b", "<ol><li>a</li></ol><ul><li>b</li></ul>"),
    ("- [x] done\n- [ ] todo", '<ul><li class="cm-task"><span class="cm-box on" aria-hidden="true"></span>done</li><li class="cm-task"><span class="cm-box" aria-hidden="true"></span>todo</li></ul>'),
    ("> q1\n> q2", "<blockquote>q1<br>q2</blockquote>"),
    ("a\nb\n\nc", "<p>a<br>b</p><p>c</p>"),
    ("---\n* * *", "<hr><hr>"),
    ("|a|b|\n|--|--|\n|1|**2**|", '<div class="cm-table"><table><thead><tr><th>a</th><th>b</th></tr></thead><tbody><tr><td>1</td><td><b>2</b></td></tr></tbody></table></div>'),
    ("$$\nx^2\n$$", '<div class="cm-math-b"><pre class="cm-math cm-math-d">x^2</pre></div>'),
    ("$$ never closed", "<p>$$ never closed</p>"),
]

INLINE_CASES = [
    ("$5 and $10", "$5 and $10"),
    ("$x^2$", '<code class="cm-math">x^2</code>'),
    ("\\(a+b\\)", '<code class="cm-math">a+b</code>'),
    ("$x^2$y", "$x^2$y"),
    ("`$x^2$`", "<code>$x^2$</code>"),
    ("`src/main.rs:42`", '<a href="#" class="cm-file" data-act="cm-open-file" data-path="src/main.rs" data-line="42"><code>src/main.rs:42</code></a>'),
    ("`Makefile`", "<code>Makefile</code>"),
    ("`a\"b.rs`", "<code>a&quot;b.rs</code>"),
    ("see https://x.test/a?b=1&c=2.", '<span>see </span>'),
    ("x https://x.test/a\"onmouseover=\"y", None),
    ("(https://x.test/p)", '(<a href="#" class="cm-link" data-act="ann-link" data-url="https://x.test/p" title="https://x.test/p">https://x.test/p</a>)'),
    ("https://abc", "https://abc"),
    ("**b** *i* a*b*c 2*3*4", "<b>b</b> <i>i</i> a*b*c 2*3*4"),
]


def typeset(want, html):
    """Whether `html` is the typeset form of a formula whose plain form is `want`: the
    first formula asks for the typesetting script, which may arrive before a later case
    is rendered."""
    if want.startswith('<code class="cm-math">'):
        return html.startswith('<span class="katex">')
    if want.startswith('<div class="cm-math-b"><pre'):
        return html.startswith('<div class="cm-math-b"><span class="katex-display">')
    return False


def test_markdown_tables(served, browser):
    open_chat(browser, served)
    browser.wait("#chat-input")
    got = browser.eval(f"{json.dumps([c[0] for c in MD_CASES])}.map((s) => md(s, '', false))")
    for (src, want), html in zip(MD_CASES, got):
        assert html == want or typeset(want, html), src
    got = browser.eval(f"{json.dumps([c[0] for c in INLINE_CASES])}.map((s) => mdInline(s, ''))")
    for (src, want), html in zip(INLINE_CASES, got):
        if src.startswith("see "):
            # The bare link keeps the escaped "&" inside its address.
            assert 'data-url="https://x.test/a?b=1&amp;c=2."' in html, html
        elif src.startswith("x https"):
            # A quote ends the address; the rest stays escaped text.
            assert 'data-url="https://x.test/a"' in html and "&quot;onmouseover=&quot;y" in html, html
        else:
            assert html == want or typeset(want, html), src
    # Find marks go to the shown characters, never into an escape.
    marks = browser.eval("""[mdInline('a & b < c', 'amp'), mdInline('a & b < c', '&'), mdInline('a & b < c', 'lt'),
                           md('x <y>', 'y', false)]""")
    assert marks == ["a &amp; b &lt; c", 'a <mark class="cm-hit">&amp;</mark> b &lt; c', "a &amp; b &lt; c",
                     '<p>x &lt;<mark class="cm-hit">y</mark>&gt;</p>']
    # The live caret sits in the last paragraph or item.
    assert browser.eval("md('- a\\n- b', '', true)").endswith('b<span class="cm-caret" aria-hidden="true"></span></li></ul>')
    assert browser.eval("md('```python\\n' + 'x'.repeat(90000) + '\\n```', '', false).length") > 90000


LINE_DIFF_CASES = [
    ("a\nb\nc", "a\nc", [[" ", "a"], ["-", "b"], [" ", "c"]]),
    ("a", "b", [["-", "a"], ["+", "b"]]),
    ("", "x", [["-", ""], ["+", "x"]]),
    ("a\nb", "b\na", [["-", "a"], [" ", "b"], ["+", "a"]]),
]


def test_line_diff_table(served, browser):
    open_chat(browser, served)
    browser.wait("#chat-input")
    for old, new, want in LINE_DIFF_CASES:
        assert browser.eval(f"lineDiff({json.dumps(old)}, {json.dumps(new)})") == want
    # Past 160,000 line pairs: all deleted, then all added.
    big = browser.eval("(() => { const a = Array.from({length: 401}, (_, i) => 'a' + i).join('\\n'); const r = lineDiff(a, a); return [r.length, r[0][0], r[401][0]]; })()")
    assert big == [802, "-", "+"]


HOSTILE = [
    "<img src=x onerror=alert(1)>", "<script>alert(1)</script>", "<a href=\"javascript:alert(1)\">x</a>",
    "[x](javascript:alert(1))", "[x](data:text/html,<b>1</b>)", "![i](https://evil.test/p.png)",
    "[a\"b](https://x.test/\"onmouseover=\"alert(1))", "`\" onmouseover=\"alert(1)`", "`a'b.rs:1`",
    "```mermaid\ngraph TD; A-->B; click A callback \"alert\"\nB[\"<img src=x onerror=alert(1)>\"]\n```",
    "$\\href{javascript:alert(1)}{x}$", "$$\n\\url{javascript:alert(1)}\n$$", "````\n```\n<svg onload=alert(1)>\n```\n````",
    "|<b>h</b>|x|\n|--|--|\n|<iframe src=https://evil.test>|y|", "**<u>**", "*<i onclick=x>*", "> <style>*{}</style>",
    "https://x.test/<img>", "&lt;img src=x onerror=alert(1)&gt;", "<!-- c -->", "\uE001" + "0" + "\uE002",
    "- [x] <object data=x>", "# <h1 onclick=x>", "https://x.test/a'onfocus='alert(1)",
]

FUZZ_JS = """((corpus) => {
  let seed = 7;
  const rand = (n) => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed % n; };
  const joins = ['\\n', ' ', '\\n\\n', '', '\\n- ', '\\n> ', ' `', '**'];
  const allowedTags = new Set(['P', 'BR', 'H3', 'H4', 'UL', 'OL', 'LI', 'SPAN', 'BLOCKQUOTE', 'HR', 'DIV', 'TABLE', 'THEAD',
    'TBODY', 'TR', 'TH', 'TD', 'PRE', 'CODE', 'A', 'B', 'I', 'MARK', 'BUTTON', 'TIME']);
  const allowedAttrs = new Set(['class', 'href', 'data-act', 'data-url', 'data-path', 'data-line', 'title', 'aria-hidden']);
  const bad = [];
  const check = (html, where) => {
    const tpl = document.createElement('template');
    tpl.innerHTML = html;
    for (const el of tpl.content.querySelectorAll('*')) {
      if (!allowedTags.has(el.tagName)) bad.push([where, 'tag ' + el.tagName]);
      for (const a of el.attributes) {
        if (!allowedAttrs.has(a.name)) bad.push([where, 'attr ' + a.name]);
        if (a.name === 'href' && a.value !== '#') bad.push([where, 'href ' + a.value]);
        if (a.name === 'data-url' && !a.value.startsWith('https://')) bad.push([where, 'url ' + a.value]);
      }
    }
  };
  const samples = [];
  for (let k = 0; k < 400; k++) {
    let s = '';
    const n = 1 + rand(5);
    for (let j = 0; j < n; j++) s += corpus[rand(corpus.length)] + joins[rand(joins.length)];
    samples.push(s);
    check(md(s, k % 3 ? '' : 'a', k % 2 === 0), 'md ' + k);
    check(mdInline(s, k % 5 ? '' : 'on'), 'inline ' + k);
  }
  return {bad: bad.slice(0, 10), samples};
})"""


def test_hostile_answers_render_as_text(served, browser):
    open_live(browser, served)
    result = browser.eval(f"{FUZZ_JS}({json.dumps(HOSTILE)})")
    assert result["bad"] == []
    # The same mixtures through the conversation view: nothing runs, nothing is fetched.
    browser.eval("window.__dialogs = 0; window.alert = window.confirm = window.prompt = () => { window.__dialogs++; };")
    before = browser.eval("performance.getEntriesByType('resource').length")
    lines = []
    for k, s in enumerate(result["samples"][:120]):
        lines.append(assistant([{"type": "text", "text": s}], f"h{k}", mid=f"hm{k}"))
        lines.append({"type": "result", "subtype": "success", "duration_ms": 1, "is_error": False})
    browser.emit("chat-ev", ev(SID, user("go", "hu"), *lines))
    browser.wait_for("document.querySelectorAll('.cm-answer').length >= 100")
    assert browser.eval(f"""(() => {{
      const box = document.getElementById('chat-msgs');
      for (const el of box.querySelectorAll('*')) {{
        for (const a of el.attributes) {{
          if (a.name.startsWith('on')) return 'on ' + el.tagName;
          if (a.name === 'href' && a.value !== '#') return 'href ' + a.value;
          if (a.name === 'src' && !/^(data|blob):|^images\\//.test(a.value)) return 'src ' + a.value;
        }}
        if (['SCRIPT', 'IFRAME', 'OBJECT', 'EMBED', 'STYLE', 'SVG', 'FORM'].includes(el.tagName)) return el.tagName;
      }}
      return 'clean';
    }})()""") == "clean"
    assert browser.eval("window.__dialogs") == 0
    fetched = browser.eval(f"performance.getEntriesByType('resource').slice({before}).map((e) => e.name)"
                           ".filter((u) => !u.startsWith(location.origin))")
    assert fetched == []


def test_links_open_in_the_browser_and_file_links_explain(served, browser):
    open_live(browser, served)
    browser.emit("chat-ev", ev(SID, user("链接", "lu"), assistant([{"type": "text", "text": "看 https://docs.test/a 和 http://plain.test/ 以及 `src/main.rs:42`"}], "la")))
    browser.wait(".cm-answer .cm-link")
    assert browser.eval("document.querySelectorAll('.cm-answer .cm-link').length") == 1
    assert "http://plain.test/" in browser.text(".cm-answer")
    browser.click(".cm-answer .cm-link")
    assert browser.wait_call("open_link")[0]["args"] == {"url": "https://docs.test/a"}
    browser.click(".cm-answer .cm-file")
    browser.wait_for("document.getElementById('toast').textContent === '此会话的文件位于虚拟机中，无法在本机打开'")
    assert browser.calls("chat_open_file") == []


def test_find_marks_shown_characters_and_steps_through_hits(served, browser):
    open_live(browser, served)
    browser.emit("chat-ev", ev(SID, user("a & b", "fu"), assistant([bash(1, "echo found")], "fs1"),
                               tool_result("b1", "found it", "fr1"), assistant([bash(2, "true")], "fs2"),
                               tool_result("b2", "", "fr2"), assistant([{"type": "text", "text": "x & <y> & z"}], "fa")))
    browser.wait(".cm-answer")
    browser.press("body", "Control+f")
    browser.wait("#chat-find")
    # "amp" and "lt" are in the escapes, not in what shows.
    for query, count in (("amp", "0"), ("lt", "0"), ("&", "1 / 3"), ("found", "1 / 2")):
        browser.fill("#chat-find", query)
        browser.wait_for(f"document.getElementById('chat-find-n').textContent === {json.dumps(count)}")
    # The step group holding a hit is open, with the command's output.
    assert browser.eval("document.querySelectorAll('.cm-steps-b .cm-step').length") == 2
    browser.wait_text(".cm-out pre", "found it")
    browser.press("#chat-find", "Enter")
    browser.wait_text("#chat-find-n", "2 / 2")
    browser.press("#chat-find", "Enter")
    browser.wait_text("#chat-find-n", "1 / 2")
    browser.press("#chat-find", "Shift+Enter")
    browser.wait_text("#chat-find-n", "2 / 2")
    assert browser.eval("document.querySelector('mark.cm-hit.cur').textContent") == "found"
    browser.press("#chat-find", "Escape")
    browser.wait("#chat-find", state="detached")
    browser.wait_for("!document.querySelector('mark.cm-hit')")


def test_background_command_card_reads_its_output_and_stops(served, browser):
    open_live(browser, served)
    use = {"type": "tool_use", "id": "bg1", "name": "Bash", "input": {"command": "npm run dev", "run_in_background": True}}
    browser.emit("chat-ev", ev(SID, user("起服务", "bu"),
                               {"type": "system", "subtype": "task_started", "task_id": "sh1", "task_type": "local_bash",
                                "tool_use_id": "bg1", "description": "npm run dev"},
                               assistant([use], "ba"), tool_result("bg1", "Command running in background with ID: sh1", "br")))
    browser.wait("[data-act=chat-shell-out]")
    assert "在后台运行" in browser.text(".cm-cmd .cm-step-t")
    assert "后台命令 · 1 个运行中" in browser.text(".cm-panel-h")
    browser.click(".cm-cmd [data-act=chat-shell-out]")
    browser.wait_call("chat_send")
    req = sent_lines(browser)[-1]
    assert req["request"] == {"subtype": "get_task_output", "task_id": "sh1"}
    assert "正在读取…" in browser.text(".cm-out")
    browser.emit("chat-ev", ev(SID, {"type": "control_response", "response": {
        "subtype": "success", "request_id": req["request_id"], "response": {"output": "\u001b[32mready\u001b[0m on :3000", "truncated": True}}}))
    browser.wait_for("document.querySelector('.cm-out pre')?.textContent === 'ready on :3000'")
    browser.wait_text(".cm-out-h", "输出（每 3 秒刷新） · 仅显示最后一部分")
    browser.click(".cm-cmd [data-act=chat-stop-task]")
    # The open output of a running command is read again every 3 s meanwhile.
    stop = wait_for(lambda: next((x for x in sent_lines(browser) if x["request"]["subtype"] == "stop_task"), None), "the stop")
    assert stop["request"] == {"subtype": "stop_task", "task_id": "sh1"}
    browser.emit("chat-ev", ev(SID, {"type": "control_response", "response": {"subtype": "success", "request_id": stop["request_id"]}}))
    browser.wait_for("document.querySelector('.cm-cmd .cm-step-t').textContent.includes('已停止')")
    assert browser.eval("!document.querySelector('.cm-panel')")


def test_question_answers_from_the_result_text_and_the_context_ring(served, browser):
    open_live(browser, served)
    qs = [{"question": "用哪个库？", "options": [{"label": "axios"}, {"label": "fetch"}]},
          {"question": "要写测试吗？", "options": [{"label": "要"}]}]
    use = {"type": "tool_use", "id": "q1", "name": "AskUserQuestion", "input": {"questions": qs}}
    text = ('User has answered your questions: "用哪个库？"="axios", "要写测试吗？"="(no option selected)". '
            "You can now continue with the user's answers in mind.")
    said = assistant([{"type": "text", "text": "好的"}], "qa2")
    said["message"]["usage"] = {"input_tokens": 1000, "cache_read_input_tokens": 150000, "cache_creation_input_tokens": 9000}
    browser.emit("chat-ev", ev(SID, user("问我", "qu"), assistant([use], "qa"), tool_result("q1", text, "qr"), said,
                               {"type": "result", "subtype": "success", "duration_ms": 10, "is_error": False}))
    browser.wait(".cm-qa")
    assert browser.eval("[...document.querySelectorAll('.cm-qa')].map((r) => [...r.children].map((c) => c.textContent))") == [
        ["用哪个库？", "axios"], ["要写测试吗？", "未回答"]]
    browser.wait_text(".cm-q > b", "Claude 提问 · 已回答")
    # 160,000 of 200,000 tokens: 80 %, drawn in the warning style.
    assert browser.eval("document.querySelector('.cm-ring').className") == "cm-ring warn"
    tip = browser.eval("document.querySelector('.cm-ring').title").split("\n")
    assert tip[:3] == ["上下文窗口", "80% 已用（剩余 20%）", "16.0 万 / 20.0 万 tokens"]


def test_rate_limit_line_recorded_then_live(served, browser):
    old = {"unifiedWindows": {"five_hour": {"utilization": 0.9, "resets_at": 1700000000}, "seven_day": {"utilization": 0.3}}}
    open_chat(browser, served, {"chat_status": ok(dict(STATUS, rl={"info": old, "at": 1699990000})),
                                "chat_list": ok([row(SID, "修 bug", "running")])})
    browser.wait(".cm-rl")
    # Recorded earlier, and its reset time has passed.
    assert browser.eval("[...document.querySelector('.cm-rl-h').children].map((c) => c.textContent)") == ["5 小时额度", "已用 0%"]
    browser.wait_text(".cm-rl-s", start="已重置 · 本周已用 30% · 更新于")
    browser.click(f"[data-sid='{SID}']")
    browser.wait_call("chat_attach")
    live = {"unifiedWindows": {"five_hour": {"utilization": 42, "resets_at": 4102444800}}}
    browser.emit("chat-ev", ev(SID, {"type": "rate_limit_event", "rate_limit_info": live}))
    browser.wait_for("document.querySelector('.cm-rl-h').textContent.includes('已用 42%')")
    assert re.match(r"^\d\d:\d\d 重置$", browser.text(".cm-rl-s"))


SHAPES_JS = """(() => {
  let seed = 11;
  const rand = (n) => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed % n; };
  const junk = () => [null, 0, -1, 'x', '', true, [], {}, [null], {a: 1}, 1e300][rand(11)];
  const types = ['velto', 'system', 'stream_event', 'assistant', 'user', 'result', 'control_request', 'control_response', 'rate_limit_event', 'zzz'];
  const keys = ['event', 'subtype', 'message', 'content', 'request', 'response', 'request_id', 'uuid', 'timestamp', 'index',
    'delta', 'content_block', 'task_id', 'tasks', 'patch', 'usage', 'input', 'tool_use_id', 'code', 'stderr', 'parent_tool_use_id',
    'isReplay', 'modelUsage', 'opts', 'rate_limit_info', 'type', 'id', 'name', 'text'];
  const words = ['run', 'exit', 'answered', 'init', 'api_retry', 'task_started', 'task_notification', 'background_tasks_changed',
    'message_start', 'content_block_start', 'content_block_delta', 'message_delta', 'can_use_tool', 'error', 'tool_use',
    'tool_result', 'text', 'thinking', 'local_bash', 'TodoWrite', 'TaskCreate', 'TaskUpdate', 'Bash', 'Edit', 'Write'];
  const value = (d) => {
    if (d > 2) return junk();
    switch (rand(5)) {
      case 0: return junk();
      case 1: return words[rand(words.length)];
      case 2: return Array.from({length: rand(3)}, () => value(d + 1));
      default: return obj(d + 1);
    }
  };
  const obj = (d) => {
    const o = {};
    for (let k = rand(6); k > 0; k--) o[keys[rand(keys.length)]] = value(d);
    return o;
  };
  const lines = [];
  for (let k = 0; k < 600; k++) {
    const o = obj(0);
    o.type = types[rand(types.length)];
    lines.push(k % 50 === 0 ? '{not json' : JSON.stringify(o));
  }
  return lines;
})()"""


def test_malformed_lines_break_nothing(served, browser):
    open_live(browser, served)
    lines = browser.eval(SHAPES_JS)
    for k in range(0, len(lines), 100):
        batch = lines[k:k + 100]
        # The backend sends a line that is a JSON object as the object: every other batch so.
        if k // 100 % 2:
            batch = [json.loads(line) if line.startswith('{"') else line for line in batch]
        browser.emit("chat-ev", {"vm": ID, "sid": SID, "lines": batch, "end": False})
    browser.eval("render()")
    browser.emit("chat-ev", {"vm": ID, "sid": SID, "lines": [user("还在吗", "alive")], "end": False})
    browser.wait_for("[...document.querySelectorAll('.cm-user-t')].some((e) => e.textContent === '还在吗')")
    no_problems(browser)


def test_sub_task_card_follows_its_progress(served, browser):
    open_live(browser, served)
    use = {"type": "tool_use", "id": "tk1", "name": "Task", "input": {"description": "查依赖", "subagent_type": "general"}}
    inner = assistant([{"type": "tool_use", "id": "in1", "name": "Read", "input": {"file_path": "/home/vmuser/proj/Cargo.toml"}}], "sub1")
    inner["parent_tool_use_id"] = "tk1"
    browser.emit("chat-ev", ev(SID, user("查一下", "tu"), assistant([use], "ta"),
                               {"type": "system", "subtype": "task_started", "task_id": "T1", "run_id": 2, "task_type": "local_agent",
                                "tool_use_id": "tk1", "description": "查依赖"}, inner))
    browser.wait(".cm-task")
    browser.wait_text(".cm-task-step", "正在读取 Cargo.toml")
    # The sub-task's own messages stay out of the conversation.
    assert browser.eval("document.querySelectorAll('[data-key=sub1]').length") == 0
    # A late line of an earlier run is ignored; the current run's end is not.
    browser.emit("chat-ev", ev(SID, {"type": "system", "subtype": "task_notification", "task_id": "T1", "run_id": 1, "status": "failed"}))
    browser.emit("chat-ev", ev(SID, {"type": "system", "subtype": "task_notification", "task_id": "T1", "run_id": 2, "status": "completed",
                                     "summary": "共 **3** 个依赖", "usage": {"tool_uses": 4, "total_tokens": 12000, "duration_ms": 65000}}))
    browser.wait(".cm-task.st-done")
    browser.wait_text(".cm-task-h .cm-dur", "已完成 · 1 分 5 秒")
    browser.wait_text(".cm-task-meta", "已调用 4 次工具 · 1.2 万 tokens")
    browser.click(".cm-task [data-act=chat-ux]")
    browser.wait(".cm-task-res b")
    browser.wait_text(".cm-task-res", "共 3 个依赖")
