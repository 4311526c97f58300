"""Feishu in the page, in a real browser against velto-dev serve and the service
stand-in: the binding rows, the bind dialog fed by the stand-in's authorization page
(the window itself is the driver's: feishu_scan is answered in the backend's stead),
the reminder switches, unbinding, and the relay's poll, hello and VM commands."""

import json
import os
import re
import ssl
import time
import urllib.request

import pytest

from page_harness import HOLD, NO_VMS, Browser, DevServe, ok, open_settings
from service_fixtures import env, keyring, svc  # noqa: F401 (fixtures)
from test_api_account import call

VM = {"id": "vm-1", "name": "dev box", "state": "running", "vpn": "up", "device_id": "d1", "image_version": "1",
      "hostx": {"enabled": True, "dir": "/home/me/work"}}
STOPPED = dict(VM, id="vm-2", name="dev box", state="stopped", vpn="", hostx={"enabled": False, "dir": ""})


@pytest.fixture
def page(env, svc):
    svc.add_account("a@b.c", "pw")
    assert call(env, "login", {"server": svc.url, "email": "a@b.c", "password": "pw"}) == {"result": None}
    with DevServe(dict(env, VELTO_TEST_FEISHU_DOMAIN="localhost")) as served, Browser() as b:
        def load(vms=(), storage=None, paused=False, **answers):
            b.open(served.url, clock=True, storage=storage or {}, answers={
                "list_vms": ok(dict(NO_VMS, vms=list(vms))), "client_announcements": ok([]),
                "feishu_scan": ok(None), "chat_watch": ok(None), **answers})
            b.wait_for("typeof S !== 'undefined' && S.session.logged_in")
            if paused:  # the page's time moves only when the test moves it
                b.clock(pause=True)
            b.clock(run=3500)  # the status is loaded 3 s after sign-in
            return b
        yield load


def until(b, what, check, seconds=60):
    """Moves the page's time on in small steps until `check` holds; its value then."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        got = check()
        if got:
            return got
        b.clock(run=300)
        time.sleep(0.1)
    pytest.fail(f"no {what} within {seconds} s; the last check gave {got!r}; the page shows: {b.shown()}")


def redirect_of(svc):
    """What the stand-in's authorization page would go to after the scan."""
    sid = max(svc.control("feishu/posts")["scans"])
    ctx = ssl.create_default_context(cafile=svc.ca)

    class Keep(urllib.request.HTTPRedirectHandler):
        def redirect_request(self, *a, **k):
            return None
    opener = urllib.request.build_opener(urllib.request.HTTPSHandler(context=ctx), Keep)
    try:
        opener.open(f"{svc.url}/_feishu/go/{sid}")
    except urllib.error.HTTPError as e:
        query = dict(p.split("=", 1) for p in e.headers["Location"].split("?", 1)[1].split("&"))
        return {"code": query.get("code"), "state": query.get("state"), "error": query.get("error")}
    pytest.fail("the authorization page did not redirect")


def toast(b, text):
    b.wait_for(f"document.getElementById('toast').classList.contains('show')"
               f" && document.getElementById('toast').textContent === {json.dumps(text)}")


def test_bind_switch_and_unbind(page, svc):
    b = page()
    open_settings(b, "account")
    b.click("[data-act=fs-bind]")
    [scan] = b.wait_call("feishu_scan")
    assert scan["args"]["title"] == "用飞书扫码绑定"
    assert scan["args"]["url"].startswith("https://localhost:")
    b.wait_for("document.querySelector('.fs-stage')?.textContent.includes('等待扫码')")

    # A scan that was refused shows the error and keeps the dialog.
    b.emit("feishu-scan", {"code": None, "state": None, "error": "access_denied"})
    b.wait_for("document.querySelector('.dlg')?.textContent.includes('未完成授权，请重新扫码')")

    b.click(".dlg [data-act=fs-bind]")
    b.wait_call("feishu_scan", count=2)
    svc.control("feishu/scan", {"name": "张三"})
    b.emit("feishu-scan", redirect_of(svc))
    toast(b, "已绑定飞书：张三")
    b.wait_for("!document.querySelector('.dlg')")
    b.wait_for("[...document.querySelectorAll('.set-title')].some((e) => e.textContent === '已绑定：张三')")

    open_settings(b, "notify")
    b.wait("[data-act=fs-pref][data-key=n_ask]")
    b.click("[data-act=fs-pref][data-key=n_done]")
    until(b, "prefs request", lambda: svc.requests("/api/feishu/prefs"))
    [put] = svc.requests("/api/feishu/prefs")
    assert json.loads(put["body"]) == {"n_done": False}
    b.wait_for("document.querySelector('[data-act=fs-pref][data-key=n_done]').getAttribute('aria-checked') === 'false'")

    open_settings(b, "account")
    b.click("[data-act=fs-unbind-ask]")
    b.wait_for("document.querySelector('.dlg')?.textContent.includes('解除绑定飞书？')")
    b.click(".dlg [data-act=fs-unbind]")
    toast(b, "已解除绑定")
    b.wait("[data-act=fs-bind]")


def test_cancelled_window_closes_the_dialog_and_leaves_the_account_unbound(page, svc):
    b = page()
    open_settings(b, "account")
    b.click("[data-act=fs-bind]")
    b.wait_call("feishu_scan")
    b.emit("feishu-scan", {"cancel": True})
    b.wait_for("!document.querySelector('.dlg')")
    # Nothing was bound: the row still offers the scan, and no binding went out.
    b.wait_for("[...document.querySelectorAll('.set-title')].some((e) => e.textContent === '绑定飞书')")
    b.wait("[data-act=fs-bind]")
    assert [r for r in svc.requests("/api/feishu/bind") if r["path"] == "/api/feishu/bind"] == []
    assert svc.control("feishu")["bound"] is False


def relay_posts(svc):
    return svc.control("feishu/posts")["posts"]


def events(svc, t):
    return [e for p in relay_posts(svc) for e in p["events"] if e["t"] == t]


def test_relay_polls_says_hello_and_answers_vm_commands(page, svc):
    svc.control("feishu", {"bound": True, "name": "张三", "hold": 1})
    b = page([VM, STOPPED], **{"feishu_host": ok("box-7")})
    until(b, "poll", lambda: svc.requests("/api/feishu/relay?dev="))
    dev = svc.requests("/api/feishu/relay?dev=")[0]["path"].split("dev=")[1]
    assert re.fullmatch(r"[a-z0-9]{12}", dev)
    assert b.eval("localStorage.getItem('velto.feishu.dev')") == dev
    hello = until(b, "hello", lambda: relay_posts(svc))[0]
    assert hello["dev"] == dev and hello["host"] == "box-7" and hello["prompts"] == []
    first = hello["vms"][0]
    assert (first["id"], first["state"], first["net"], first["hostx"]) == ("vm-1", "running", "已连接", True)
    assert {"host": "/home/me/work"} in first["dirs"]

    sid = "0123abcd-0000-4000-8000-00000000beef"
    svc.control("feishu", {"follow": ["vm-1/" + sid, "vm-1/" + sid.upper(), "a/b/" + sid]})
    svc.control("feishu/cmds", {"cmds": []})
    until(b, "the follow list", lambda: b.eval(f"feishuHolds('vm-1', '{sid}')"))
    b.wait_value(f"feishuHolds('vm-1', '{sid.upper()}') || F.follow.size", want=1)

    svc.control("feishu/cmds", {"cmds": [
        {"id": "c1", "t": "vm", "vm": "nope", "args": {"op": "count"}},
        {"id": "c2", "t": "new", "vm": "vm-2", "args": {"text": "hi"}},
        {"id": "c3", "t": "new", "vm": "vm-1", "args": {"dir": {"host": "/etc"}, "text": "hi"}},
        {"id": "c4", "t": "new", "vm": "vm-1", "args": {"dir": {"host": "/home/me/work/../../../etc"}, "text": "x"}},
        {"id": "c5", "t": "vm", "vm": "vm-1", "args": {"op": "count"}},
    ]})
    acks = until(b, "acks", lambda: len(events(svc, "ack")) >= 4 and events(svc, "ack"))
    by = {a["req"]: a for a in acks}
    assert by["c1"]["ok"] is False and by["c1"]["err"] == "这台电脑上找不到这台虚拟机"
    assert by["c2"]["err"] == "「dev box」未开机，请先开机"
    assert by["c3"]["err"] == "只能在这台电脑列出的文件夹里新建会话：/etc"
    assert by["c4"]["err"] == "只能在这台电脑列出的文件夹里新建会话：/home/me/work/../../../etc"
    [count] = until(b, "count", lambda: events(svc, "vm"))
    assert count == {"t": "vm", "req": "c5", "vm": "vm-1", "running": 0}


def test_the_relay_says_nothing_before_it_knows_the_computers_name(page, svc):
    """The hello names the computer. While its name is on the way, the ten-second
    check for changed lists sends no message without it; the first one names it."""
    svc.control("feishu", {"bound": True, "name": "张三", "hold": 1})
    b = page([VM], feishu_host=HOLD)
    b.wait_for("F.gen")  # the relay started and asked for the name

    def relay():
        return [c["args"]["body"] for c in b.calls("feishu_api") if c["args"]["path"] == "/api/feishu/relay"]
    # The check also asks for the running VM's chat states, right after its message.
    watched = len(b.calls("chat_watch"))
    b.clock(run=10_000)
    b.wait_call("chat_watch", count=watched + 1)
    assert relay() == []

    assert b.release("feishu_host", ok("box-7")) >= 1
    hello = until(b, "hello", lambda: relay_posts(svc))[0]
    assert hello["host"] == "box-7" and hello["vms"][0]["id"] == "vm-1"
    bodies = relay()
    assert bodies and [body["host"] for body in bodies] == ["box-7"] * len(bodies)


def settle(b, what, check, seconds=60):
    """Waits for `check` in real time without moving the page's clock."""
    deadline = time.monotonic() + seconds
    while not check():
        if time.monotonic() > deadline:
            pytest.fail(f"no {what} within {seconds} s; the page shows: {b.shown()}")
        time.sleep(0.1)


def page_loads(b):
    """The page's requests for the binding status so far."""
    return [c["args"]["path"] for c in b.calls("feishu_api")].count("/api/feishu")


def assert_sent(b):
    """Every bridge call the page began so far has reached the driver: one more call,
    made now, has had its answer."""
    n = len(b.calls("chat_watch"))
    b.eval("invoke('chat_watch', { id: 'vm-0' }).then(() => true, () => true)")
    b.wait_call("chat_watch", count=n + 1)


def test_relay_backs_off_on_errors_and_stops_on_conflict(page, svc):
    svc.control("feishu", {"bound": True, "hold": 1})
    svc.faults({"path": "/api/feishu/relay", "method": "GET", "status": 500, "times": 3,
                "body": {"code": "INTERNAL", "error": "坏了"}})
    b = page(paused=True)
    polls = lambda: len(svc.requests("/api/feishu/relay?"))  # noqa: E731
    settle(b, "the first poll", lambda: polls() == 1 and b.eval("F.delay") == 2000)
    for n, wait in [(1, 2000), (2, 4000), (3, 8000)]:
        if n == 3:  # the poll after the third failure is refused: unbound elsewhere
            svc.faults({"path": "/api/feishu/relay", "method": "GET", "status": 409,
                        "body": {"code": "CONFLICT", "error": "未绑定飞书"}})
        settle(b, f"back-off {wait}", lambda: b.eval("F.delay") == wait)
        b.clock(run=wait - 100)
        # The back-off still waits (its end clears F.wake), so no poll can have gone.
        assert b.eval("!!F.wake") and polls() == n, f"polled again before {wait} ms"
        b.clock(run=200)
        settle(b, f"poll {n + 1}", lambda: polls() == n + 1)
    settle(b, "the relay to stop", lambda: b.eval("F.gen") == 0)
    loads = lambda: len([r for r in svc.requests("/api/feishu") if r["path"] == "/api/feishu"])  # noqa: E731
    before = loads()
    asked = page_loads(b)
    b.clock(run=2900)
    assert_sent(b)
    assert page_loads(b) == asked and loads() == before and polls() == 4
    b.clock(run=200)
    settle(b, "the status reload", lambda: loads() == before + 1)


def test_stored_device_id_of_seven_characters_is_replaced_and_events_go_fifty_at_a_time(page, svc):
    svc.control("feishu", {"bound": True, "hold": 1})
    b = page([VM], storage={"velto.feishu.dev": "abcdefg"})
    until(b, "hello", lambda: relay_posts(svc))
    dev = b.eval("localStorage.getItem('velto.feishu.dev')")
    assert dev != "abcdefg" and re.fullmatch(r"[a-z0-9]{12}", dev)
    svc.control("feishu/cmds", {"cmds": [{"id": f"n{i}", "t": "vm", "vm": "vm-1", "args": {"op": "count"}}
                                         for i in range(60)]})
    until(b, "60 answers", lambda: len(events(svc, "vm")) >= 60)
    sizes = [len(p["events"]) for p in relay_posts(svc) if p["events"]]
    assert sizes == [50, 10]
    assert [e["req"] for e in events(svc, "vm")] == [f"n{i}" for i in range(60)]


def test_state_reports_of_sessions_not_followed(page, svc):
    svc.control("feishu", {"bound": True, "hold": 1})
    sid = "0" * 8 + "-0000-0000-0000-" + "0" * 12
    rows = [{"id": sid, "title": "修 bug", "project": "web", "state": "idle", "mtime": 1, "pinned": False,
             "archived": False, "host": "", "cwd": "/home/u/web"}]
    b = page([VM], chat_list=ok(rows))
    until(b, "hello", lambda: relay_posts(svc))
    ask = {"id": "q1", "tool": "Bash", "input": {"command": "ls"}}
    # The first report is the baseline: a request already waiting is not reminded.
    b.emit("chat-states", {"vm": "vm-1", "states": {sid: {"state": "waiting", "since": 0, "ask": ask}}})
    b.emit("chat-states", {"vm": "vm-1", "states": {sid: {"state": "running", "since": 0}}})
    [asked] = until(b, "asked", lambda: events(svc, "asked"))
    assert asked == {"t": "asked", "vm": "vm-1", "sid": sid, "ask_id": "q1", "result": "gone", "where": "pc"}
    b.emit("chat-states", {"vm": "vm-1", "states": {sid: {"state": "waiting", "since": 0,
                                                         "ask": dict(ask, id="q2")}}})
    [sent] = until(b, "ask", lambda: events(svc, "ask"))
    assert sent["ask"] == {"id": "q2", "kind": "bash", "line": "Claude 请求在虚拟机中执行命令", "detail": "ls"}
    assert sent["meta"]["title"] == "修 bug" and sent["looking"] is False
    b.emit("chat-states", {"vm": "vm-1", "states": {sid: {"state": "idle"}}})
    [done] = until(b, "done", lambda: events(svc, "state"))
    assert done["state"] == "done" and done["took"] >= 0 and done["meta"]["project"] == "web"
    b.emit("chat-states", {"vm": "vm-1", "states": {sid: {"state": "error"}}})
    until(b, "error", lambda: len(events(svc, "state")) == 2)
    assert events(svc, "state")[1]["text"] == "会话出错，已停止。请在电脑上查看。"


def test_vm_commands_run_the_pages_own_actions_and_say_hello_after(page, svc):
    svc.control("feishu", {"bound": True, "hold": 1})
    b = page([VM, dict(STOPPED, id="vm-3", name="box 3")], start_vm=ok(None), stop_vm=ok(None))
    until(b, "hello", lambda: relay_posts(svc))
    hellos = lambda: len([p for p in relay_posts(svc) if "vms" in p])  # noqa: E731
    before = hellos()
    svc.control("feishu/cmds", {"cmds": [
        {"id": "s1", "t": "vm", "vm": "vm-1", "args": {"op": "start"}},
        {"id": "s2", "t": "vm", "vm": "vm-1", "args": {"op": "reboot"}},
        {"id": "s3", "t": "vm", "vm": "vm-3", "args": {"op": "check"}},
    ]})
    got = until(b, "answers", lambda: len(events(svc, "vm")) >= 2 and len(events(svc, "ack")) >= 1 and
                {e["req"]: e for e in events(svc, "vm") + events(svc, "ack")})
    assert got["s1"] == {"t": "vm", "req": "s1", "vm": "vm-1", "ok": True}  # running already
    assert got["s2"]["ok"] is False and got["s2"]["err"] == "不支持的操作"
    assert got["s3"] == {"t": "vm", "req": "s3", "vm": "vm-3", "ok": False, "err": "「box 3」未开机"}
    assert b.calls("start_vm") == []
    until(b, "a forced hello", lambda: hellos() > before)
    svc.control("feishu/cmds", {"cmds": [{"id": "s4", "t": "vm", "vm": "vm-1", "args": {"op": "stop"}}]})
    [stop] = until(b, "the stop", lambda: [e for e in events(svc, "vm") if e["req"] == "s4"])
    assert stop == {"t": "vm", "req": "s4", "vm": "vm-1", "ok": True}
    assert [c["args"] for c in b.calls("stop_vm")] == [{"id": "vm-1"}]


@pytest.mark.parametrize("lang", ["zh", "en"])
def test_a_check_from_feishu_sends_the_report_as_text_in_chinese(page, svc, lang):
    report = {"overall": "warn",
              "items": [{"id": "exit", "level": "ok", "data": {"ip": "203.0.113.9", "country": "US"}},
                        {"id": "vm", "level": "ok"},
                        {"id": "gateway", "level": "warn", "data": {"ms": 950}, "hint": "slow_gateway"}],
              "chain": {"exit_ip": "203.0.113.9", "exit_country": "US", "route": "e2e"}}
    svc.control("feishu", {"bound": True, "hold": 1})
    b = page([VM], storage={"velto.lang": lang}, check_connection=ok(report))
    until(b, "hello", lambda: relay_posts(svc))
    svc.control("feishu/cmds", {"cmds": [{"id": "c1", "t": "vm", "vm": "vm-1", "args": {"op": "check"}}]})
    [got] = until(b, "the check's answer", lambda: [e for e in events(svc, "vm") if e["req"] == "c1"])
    assert got["ok"] is True, got
    lines = got["text"].splitlines()
    # The verdict first, then the chain, then the links in the page's order, with advice.
    assert lines[0] == "连接有些问题", lines
    assert lines[1:5] == ["这台电脑：没有查到公网地址", "入口：端到端（虚拟机内 VPN）", "网关：还不知道网关在哪里",
                          "出口：出口 IP 203.0.113.9，在美国"], lines
    links = [line for line in lines if line[:2] in ("✓ ", "! ", "✗ ")]
    assert [line.split("：")[0] for line in links] == ["✓ 虚拟机", "! 本机到网关", "✓ 出口"], lines
    assert "✓ 出口：出口 IP 是 203.0.113.9，在美国。" in links, lines
    assert not any("<" in line or "&" in line for line in lines), lines
