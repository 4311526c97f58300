"""The proxy page in a real browser against `velto-dev serve`, the host proxy's
commands answered by the driver: the tab, nodes by region with their delays, the
introduction before the first switch-on, the notices of failed commands, the reload
on "hp-changed" and every 3 s, and a take-over change that switches on again."""
import copy

import pytest

from net_fixtures import wait_for
from page_harness import HOLD, SIGNED_IN, Browser, DevServe, err, ok
from service_fixtures import env, keyring, svc  # noqa: F401 (fixtures)

BUILTIN = [f"d{i}.example" for i in range(64)]
OFF = {"supported": True, "cli_supported": False, "known": True, "allowed": True, "reason": "", "on": False,
       "want": False, "port": 7899, "mode": "rule", "pick": "auto", "cli_env": False, "intro_done": False,
       "now_id": None, "now_name": "", "now_ms": None,
       "nodes": [{"id": 1, "name": "东京 1", "region": "日本", "ms": None},
                 {"id": 2, "name": "东京 2", "region": "日本", "ms": 0},
                 {"id": 3, "name": "首尔", "region": "韩国", "ms": 42}],
       "taken": "", "err": "", "block": ["blocked.example"], "take": "sys", "tun_supported": True, "on_tun": False,
       "rules": [], "no_builtin": False, "builtin": BUILTIN}


def status(**change):
    s = copy.deepcopy(OFF)
    s.update(change)
    return s


ON = status(on=True, want=True, intro_done=True, now_id=3, now_name="首尔", now_ms=42)

NODES_JS = ("JSON.stringify([...document.querySelectorAll('.hp-region')].map(r => [r.querySelector('h3').textContent,"
            " [...r.querySelectorAll('.hp-node')].map(n => [n.querySelector('.hp-name').textContent.trim(),"
            " n.querySelector('.hp-ms').textContent])]))")


def open_proxy_page(b, served, hp_status, **opening):
    b.open(served.url, answers={**SIGNED_IN, "hp_status": ok(hp_status)}, **opening)
    b.wait("[data-act=nav][data-key=proxy]", timeout=60000)
    b.click("[data-act=nav][data-key=proxy]")
    b.wait(".hp-card #hp-switch")
    # The page's first visit shows its tip first.
    b.wait(".dlg-tip")
    b.click("[data-act=tip-ok]")
    b.wait(".modal", state="detached")


@pytest.fixture
def page(env):
    with DevServe(env) as served, Browser() as b:
        open_proxy_page(b, served, OFF)
        yield b


def args(b, cmd):
    return [c["args"] for c in b.calls(cmd)]


def test_nodes_lists_and_the_first_switch_on(page):
    assert args(page, "hp_status")[0] == {"refresh": True}
    page.wait_value(f"JSON.parse({NODES_JS})", want=[["日本", [["东京 1", "—"], ["东京 2", "超时"]]],
                                                    ["韩国", [["首尔", "42 ms"]]]])
    page.wait_value("document.querySelector('.hp-node.on').dataset.v", want="auto")
    page.wait_for("!!document.querySelector('[data-act=hp-copy]')")
    assert "内置直连的域名（64 个）" in page.wait_text(".hp-lists", has="屏蔽的域名（1 个）")

    # The introduction comes first; its button records it and switches on. The status
    # reads from then on answer as the service then stands; those that the switch-on
    # overtook are dropped by the page.
    page.answer({"hp_set": ok(status(intro_done=True)), "hp_enable": HOLD})
    page.click("#hp-switch")
    page.wait(".dlg-hpintro")
    assert page.calls("hp_enable") == []
    page.click("[data-act=hp-intro-ok]")
    wait_for(lambda: "hp_enable" in page.call("held"), "the switch-on to be held", 45)
    page.answer({"hp_status": ok(ON)})
    page.release("hp_enable", ok(ON))
    assert args(page, "hp_set") == [{"introDone": True}] and args(page, "hp_enable") == [{"on": True}]
    page.wait_value("[document.getElementById('hp-switch').getAttribute('aria-checked'),"
                    " document.querySelector('.hp-state').textContent.includes('127.0.0.1:7899'),"
                    " document.querySelector(\".hp-node[data-v='3']\").textContent.includes('使用中')]",
                    want=["true", True, True])


@pytest.mark.parametrize("reply, shown", [
    ("HP_NO_SUB|代理服务现在不能用（no_sub）", "需要有效的订阅才能使用代理服务，代理服务已停用。"),
    ("HP_OLD|后台还不支持代理服务", "后台还不支持代理服务。"),
    ("HP_WEIRD|代理服务现在不能用（weird）", "代理服务现在不能用（weird）"),
    ("内核 8 秒内没有就绪：x", "内核 8 秒内没有就绪：x"),
])
def test_a_failed_switch_on_shows_its_notice(page, reply, shown):
    page.answer({"hp_status": ok(status(intro_done=True)), "hp_enable": err(reply)})
    page.emit("hp-changed")
    page.wait_call("hp_status", count=2)
    page.click("#hp-switch")
    page.wait(".hp-notice")
    page.wait_text(".hp-notice", shown)
    page.wait_value("document.getElementById('hp-switch').getAttribute('aria-checked')", want="false")


def test_status_texts_reload_and_a_take_over_change_while_on(page):
    page.answer({"hp_status": ok(status(err="HP_TUN_RESUME"))})
    page.emit("hp-changed")
    page.wait(".hp-notice")
    assert args(page, "hp_status")[-1] == {"refresh": False}
    page.wait_text(".hp-notice", has="没有自动开启")

    # Polled every 3 s while shown.
    n = len(page.calls("hp_status"))
    page.answer({"hp_status": ok(ON)})
    page.wait_call("hp_status", count=n + 1)
    page.wait_for("document.getElementById('hp-switch').getAttribute('aria-checked') === 'true'")

    page.answer({"hp_set": ok(status(take="tun", want=True, intro_done=True)),
                 "hp_enable": ok(status(take="tun", on=True, want=True, intro_done=True))})
    page.click("[data-act=hp-take][data-v=tun]")
    page.wait_call("hp_enable")
    assert args(page, "hp_set")[-1] == {"take": "tun"} and args(page, "hp_enable") == [{"on": True}]

    page.answer({"hp_set": ok(status(on=True, intro_done=True, pick="2"))})
    page.click(".hp-node[data-v='2']")
    page.wait_call("hp_set", count=2)
    assert args(page, "hp_set")[-1] == {"pick": "2"}


def test_a_start_failure_in_the_status_is_shown_in_the_page_language(env):
    # A failed start is kept in the status as its text, with its words for the page's
    # other language beside it; an error without those words is shown as it came.
    failed = status(intro_done=True, err="内核退出了：boom",
                    err_i18n=[{"text": "内核退出了：boom", "key": "be.proxy.tun_core_exited",
                               "args": {"lines": "boom"}}])
    with DevServe(env) as served, Browser() as b:
        b.open(served.url, storage={"velto.lang": "en"}, answers={**SIGNED_IN, "hp_status": ok(failed)})
        b.wait("[data-act=nav][data-key=proxy]", timeout=60000)
        b.click("[data-act=nav][data-key=proxy]")
        b.wait(".hp-notice")
        b.wait_text(".hp-notice", "The core exited: boom")
        b.answer({"hp_status": ok(status(intro_done=True, err="dial tcp: refused", err_i18n=None))})
        b.emit("hp-changed")
        b.wait_for("document.querySelector('.hp-notice').textContent === 'dial tcp: refused'")


# At the window's smallest width: the gap between the settings card and the nodes'
# heading, and the switches whose buttons do not sit on one line each.
LAYOUT_JS = """JSON.stringify((() => {
  const card = document.querySelector('.hp-card').getBoundingClientRect();
  const head = document.querySelector('.hp-nodes-head').getBoundingClientRect();
  const wrapped = [...document.querySelectorAll('.hp-card .seg')].filter((seg) => {
    const buttons = [...seg.querySelectorAll('button')].map((b) => b.getBoundingClientRect());
    const one = Math.min(...buttons.map((r) => r.height));
    return buttons.some((r) => r.top !== buttons[0].top || r.height > one + 1);
  }).map((seg) => seg.textContent);
  return { gap: Math.round(head.top - card.bottom), wrapped };
})())"""


@pytest.mark.parametrize("lang", ["zh", "en"])
def test_the_settings_fit_the_narrowest_window(env, lang):
    with DevServe(env) as served, Browser() as b:
        open_proxy_page(b, served, status(intro_done=True), width=860, storage={"velto.lang": lang})
        for take in ("sys", "tun"):
            b.eval(f"S.hp.take = '{take}'; render()")
            b.wait_value(f"JSON.parse({LAYOUT_JS}).wrapped", want=[])
            b.wait_value(f"JSON.parse({LAYOUT_JS}).gap >= 12", want=True)
