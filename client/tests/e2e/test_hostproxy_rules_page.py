"""The proxy page's rules dialog, speed test, conflict check before every switch-on
and the banner that takes the system proxy back, in a real browser against
`velto-dev serve` with the host proxy's commands answered by the driver."""
import json

import pytest

from page_harness import HOLD, err, ok
from service_fixtures import env, keyring, svc  # noqa: F401 (fixtures)
from test_hostproxy_page import ON, args, page, status  # noqa: F401 (fixtures)

RULES_JS = ("JSON.stringify([...document.querySelectorAll('.hp-rule')].map(r => [r.dataset.domain,"
            " r.querySelector('.seg .on').dataset.v]))")


def open_rules(page, s):
    page.answer({"hp_status": ok(s)})
    page.emit("hp-changed")
    page.wait_for(f"document.querySelector('.hp-rules-open').textContent.includes('{len(s['rules'])}')")
    page.click("[data-act=hp-rules]")
    page.wait(".dlg-hprules")


def add(page, text, out="direct"):
    page.click(f"[data-act=hp-rule-addout][data-v={out}]")
    page.fill("#hp-rule-in", text)
    page.click("[data-act=hp-rule-add]")


def test_rules_dialog_splits_checks_and_saves(page):
    open_rules(page, status(rules=[{"domain": "a.example", "out": "direct"}]))
    add(page, "HTTPS://B.example:8443/x?y，*.c.example；.d.example.\u3000a.example", out="proxy")
    page.wait_value(f"JSON.parse({RULES_JS})", want=[
        ["a.example", "proxy"], ["b.example", "proxy"], ["c.example", "proxy"], ["d.example", "proxy"]])
    page.wait_text(".hp-rule-bad", "")

    # The first piece that is no domain stops the entry there; the ones before it are added.
    add(page, "e.example, bad..x f.example")
    assert json.loads(page.eval(RULES_JS))[-1] == ["e.example", "direct"]
    page.wait_text(".hp-rule-bad", "bad..x 不是域名")
    page.wait_value("document.getElementById('hp-rule-in').value", want="bad..x f.example")
    for piece in ["x.test:ab", "*.*.a.example", "a_b.example"]:
        add(page, piece)
        page.wait_text(".hp-rule-bad", f"{piece} 不是域名")

    page.click(".hp-rule[data-domain='b.example'] [data-act=hp-rule-del]")
    page.click(".hp-rule[data-domain='c.example'] [data-act=hp-rule-out][data-v=direct]")
    page.click("[data-act=hp-rule-builtin]")
    saved = status(rules=[{"domain": "a.example", "out": "proxy"}], no_builtin=True)
    page.answer({"hp_rules": ok(saved), "hp_status": ok(saved)})
    page.click("[data-act=hp-rules-save]")
    page.wait(".dlg-hprules", state="detached")
    assert args(page, "hp_rules") == [{"rules": [["a.example", "proxy"], ["c.example", "direct"], ["d.example", "proxy"],
                                                 ["e.example", "direct"]], "noBuiltin": True}]
    page.wait_for("document.querySelector('.hp-rules-open').textContent.includes('1')")


def test_a_refused_domain_is_marked_and_the_dialog_stays(page):
    open_rules(page, status(rules=[{"domain": "a.example", "out": "direct"}]))
    page.answer({"hp_rules": err("HP_BAD_DOMAIN|a.example")})
    page.click("[data-act=hp-rules-save]")
    page.wait_for("document.querySelector('.hp-rule-bad').textContent !== ''")
    page.wait_text(".hp-rule-bad", "a.example 不是域名")
    page.answer({"hp_rules": err("内部错误")})
    page.click("[data-act=hp-rules-save]")
    page.wait_for("document.querySelector('.hp-rule-bad').textContent === '内部错误'")
    page.wait_for("!!document.querySelector('.dlg-hprules')")


NODES = [{"id": 1, "name": "东京 1", "region": "日本", "ms": 320}, {"id": 2, "name": "东京 2", "region": "日本", "ms": None},
         {"id": 3, "name": "东京 3", "region": "日本", "ms": 0}, {"id": 4, "name": "东京 4", "region": "日本", "ms": 149},
         {"id": 5, "name": "东京 5", "region": "日本", "ms": 150}, {"id": 6, "name": "首尔", "region": "韩国", "ms": None}]
ROWS_JS = ("JSON.stringify([...document.querySelectorAll('.hp-region .hp-node')].map(n =>"
           " [n.dataset.v, n.querySelector('.hp-ms').textContent, n.querySelector('.hp-ms').className]))")


def test_speed_test_delays_sorting_and_folding(page):
    page.answer({"hp_test": HOLD})
    page.click("[data-act=hp-test]")
    page.wait_for("document.querySelector('[data-act=hp-test]').disabled")
    page.wait_text("[data-act=hp-test]", "测速中…")
    page.release("hp_test", ok(status(nodes=NODES)))
    page.wait_for("!document.querySelector('[data-act=hp-test]').disabled")
    page.wait_text("[data-act=hp-test]", "全部测速")
    page.answer({"hp_status": ok(status(nodes=NODES))})
    # A status read the page made before the answer changed may still be drawing.
    rows = [["1", "320 ms", "hp-ms ms-slow"], ["2", "—", "hp-ms"], ["3", "超时", "hp-ms ms-fail"],
            ["4", "149 ms", "hp-ms ms-good"], ["5", "150 ms", "hp-ms ms-mid"], ["6", "—", "hp-ms"]]
    page.wait_for(f"{ROWS_JS} === {json.dumps(json.dumps(rows, ensure_ascii=False, separators=(',', ':')))}")

    page.click("[data-act=hp-sort]")
    assert [r[0] for r in json.loads(page.eval(ROWS_JS))] == ["4", "5", "1", "3", "2", "6"]

    page.click("[data-act=hp-fold][data-v='日本']")
    page.wait_for("document.querySelectorAll('.hp-region .hp-node').length === 1")
    page.wait_text(".hp-region.folded .hp-best", "最快 149 ms")
    page.click("[data-act=hp-fold][data-v='韩国']")
    page.wait_value("document.querySelectorAll('.hp-region.folded').length", want=2)
    assert page.eval("document.querySelectorAll('.hp-best').length") == 1  # nothing measured in 韩国

    page.answer({"hp_test": err("HP_NOT_ON|还没取到节点")})
    page.click("[data-act=hp-test]")
    page.wait_for("document.getElementById('toast').textContent === '还没取到节点'")


APP = {"kind": "app", "app": "mihomo", "detail": ""}
SYS = {"kind": "sys", "app": "mihomo", "detail": "127.0.0.1:8118"}
TUN = {"kind": "tun", "app": "", "detail": "utun7"}


def test_conflicts_before_switching_on(page):
    ready = status(intro_done=True)
    page.answer({"hp_status": ok(ready), "hp_check": ok([APP, SYS, TUN]), "hp_enable": ok(ON)})
    page.emit("hp-changed")
    page.wait_call("hp_status", count=2)
    page.click("#hp-switch")
    page.wait(".dlg-hpconflict")
    page.wait_text(".dlg-hpconflict h3", "开启前发现可能冲突的地方")
    lines = page.eval("JSON.stringify([...document.querySelectorAll('.hp-cf b')].map(b => b.textContent))")
    assert json.loads(lines) == ["mihomo (Clash Meta) 正在运行", "系统代理现在是 127.0.0.1:8118（mihomo (Clash Meta)）",
                                 "TUN 网卡开着（utun7）"]
    assert page.calls("hp_enable") == []

    # A recheck that still finds something keeps the dialog; one that finds nothing starts.
    page.answer({"hp_check": ok([{"kind": "app", "app": "other", "detail": ""}])})
    page.click("[data-act=hp-recheck]")
    page.wait_for("document.querySelector('.hp-cf b').textContent === '其它代理软件 正在运行'")
    page.answer({"hp_check": ok([])})
    page.click("[data-act=hp-recheck]")
    page.wait_call("hp_enable")
    page.wait(".dlg-hpconflict", state="detached")

    # Cancel starts nothing; start anyway does.
    page.answer({"hp_status": ok(ready), "hp_check": ok([SYS])})
    page.emit("hp-changed")
    page.wait_for("document.getElementById('hp-switch').getAttribute('aria-checked') === 'false'")
    page.click("#hp-switch")
    page.wait(".dlg-hpconflict")
    page.click(".dlg-hpconflict [data-act=dlg-close]")
    page.wait(".dlg-hpconflict", state="detached")
    assert len(page.calls("hp_enable")) == 1
    page.click("#hp-switch")
    page.wait(".dlg-hpconflict")
    page.click("[data-act=hp-anyway]")
    page.wait_call("hp_enable", count=2)

    # A check that fails starts at once.
    page.answer({"hp_status": ok(ready), "hp_check": err("内部错误")})
    page.emit("hp-changed")
    page.wait_for("document.getElementById('hp-switch').getAttribute('aria-checked') === 'false'")
    page.click("#hp-switch")
    page.wait_call("hp_enable", count=3)
    assert not page.eval("!!document.querySelector('.dlg-hpconflict')")


def test_a_tun_in_the_way_blocks_global_mode(page):
    tun = status(intro_done=True, take="tun")
    page.answer({"hp_status": ok(tun), "hp_check": ok([TUN]),
                 "hp_set": ok(status(intro_done=True, take="sys"))})
    page.emit("hp-changed")
    page.wait_call("hp_status", count=2)
    page.click("#hp-switch")
    page.wait(".dlg-hpconflict")
    page.wait_text(".dlg-hpconflict h3", "先关掉别的 TUN 才能开全局模式")
    assert not page.eval("!!document.querySelector('[data-act=hp-anyway], [data-act=hp-recheck]')")
    page.click(".dlg-hpconflict [data-act=hp-take][data-v=sys]")
    page.wait_call("hp_set")
    assert args(page, "hp_set") == [{"take": "sys"}] and page.calls("hp_enable") == []
    page.wait(".dlg-hpconflict", state="detached")


def test_the_taken_banner_takes_the_system_proxy_back(page):
    page.answer({"hp_status": ok(status(**{**ON, "taken": "127.0.0.1:8118"}))})
    page.emit("hp-changed")
    page.wait(".hp-taken")
    page.wait_text(".hp-taken span", "系统代理被改成了 127.0.0.1:8118")
    page.answer({"hp_status": ok(status(**{**ON, "taken": "-"}))})
    page.emit("hp-changed")
    page.wait_for("document.querySelector('.hp-taken span').textContent === '系统代理被关掉了'")

    # The status poll (every 3 s) draws the page anew, the banner's button with it: it
    # is held over the clicks, so each click finds the button it aimed at.
    page.hold("hp_status")
    page.answer({"hp_retake": err("HP_NOT_ON|代理服务没有开")})
    page.click("[data-act=hp-retake]")
    page.wait_for("document.getElementById('toast').textContent === '代理服务没有开'")
    page.wait_text(".hp-taken span", "系统代理被关掉了")
    page.answer({"hp_retake": ok(ON)})
    page.click("[data-act=hp-retake]")
    page.wait(".hp-taken", state="detached")
    assert len(page.calls("hp_retake")) == 2
    # The held poll, answered as the proxy now stands, leaves the banner away.
    page.answer({"hp_status": ok(ON)})
    page.release("hp_status", ok(ON))
    page.wait_call("hp_status", count=len(page.calls("hp_status")) + 1)
    assert not page.eval("!!document.querySelector('.hp-taken')")
