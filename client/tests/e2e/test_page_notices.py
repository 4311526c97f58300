"""Announcements and feature tips in a real browser against the real backend and the
service stand-in: the banner, the header button and the dialog with their read
state, the built-in tips document and the service's overrides, the tips' seen marks,
and links opened through open_link (the `open` stand-in records them)."""
import json
import os

import pytest

from dl_support import wait_for
from page_harness import NO_VMS, DevServe, ok
from service_fixtures import env, keyring, svc  # noqa: F401 (fixtures)
from test_api_account import call
SIM = os.environ["VELTO_SIM_DIR"]

ANNS = [
    {"id": 11, "title": "今晚维护", "body": "22 点到 23 点。", "level": "info", "audience": "client"},
    {"id": 12, "title": "给你的消息", "body": "<img src=x onerror=alert(1)>\n\n[详情](https://x.y/a?b=1&c=2)",
     "personal": True},
    {"id": 13, "title": "网页公告", "audience": "web"},
    {"id": 14, "title": "注意线路", "level": "warning", "audience": "client"},
]


@pytest.fixture
def page(env, svc, tmp_path, browser):
    """velto-dev serve signed in to the stand-in, with the `open` stand-in on PATH;
    opens the page (on the empty console) and gives (browser, open.log)."""
    svc.add_account("a@b.c", "pw", vm_count=0)
    e = dict(env, SIM_MACOS_HOME=str(tmp_path / "mac"), PATH=os.path.join(SIM, "macos") + os.pathsep + os.environ["PATH"])
    assert call(e, "login", {"server": svc.url, "email": "a@b.c", "password": "pw"}) == {"result": None}
    with DevServe(e) as served:
        def load(**fields):
            browser.open(served.url, answers={"list_vms": ok(NO_VMS)}, **fields)
            browser.wait_view("empty")
            return browser
        yield load, tmp_path / "mac" / "open.log"


def test_banner_button_and_dialog_with_read_state(page, svc):
    svc.config(announcements=ANNS)
    load, log = page
    b = load()
    b.wait(".ann-banner")
    assert len(b.wait_call("client_announcements")[0]["reply"]["ok"]) == 3
    # The personal one leads, ahead of the warning.
    b.wait_text(".ann-banner .ann-tag", "专属")
    b.wait_text(".ann-banner .ann-title", "给你的消息")
    b.wait_text(".ann-banner .ann-more", "另有 2 条")
    b.wait_text(".ann-btn .badge", "3")

    b.click(".ann-banner [data-act=ann-close]")
    b.wait(".ann-banner", state="detached")
    assert b.eval("!!document.querySelector('.ann-btn .badge')") is False
    b.wait_value("localStorage.getItem('velto.ann.dismissed')", want="[11,12,14]")

    # The button still opens the whole list; markup in a body stays text.
    b.click(".ann-btn")
    b.wait(".dlg-ann")
    b.wait_value("document.querySelectorAll('.dlg-ann .ann-item').length", want=3)
    b.wait_value("document.querySelectorAll('.dlg-ann img').length", want=0)
    b.wait_text(".dlg-ann", has="<img src=x onerror=alert(1)>")
    b.wait_value("document.querySelector('.dlg-ann .ann-item.warning b').textContent", want="注意线路")

    # A link in a body reaches `open` as the address alone.
    b.click(".dlg-ann [data-act=ann-link]")
    assert b.wait_call("open_link")[0] == {"cmd": "open_link", "args": {"url": "https://x.y/a?b=1&c=2"}, "reply": {"ok": None}}
    b.click(".dlg-ann [data-act=dlg-close]")

    # Read ones stay read after a reload; a new one is unread.
    svc.config(announcements=ANNS + [{"id": 15, "title": "新的"}])
    b.reload()
    b.wait_text(".ann-banner .ann-title", "新的")
    assert b.eval("!!document.querySelector('.ann-more')") is False
    assert b.problems() == []
    wait_for(log.exists)
    assert [json.loads(x) for x in log.read_text().splitlines()] == [["https://x.y/a?b=1&c=2"]]


def test_no_announcements_no_button(page, svc):
    load, _ = page
    svc.faults({"path": "/api/announcements", "status": 500})
    b = load()
    assert b.wait_call("client_announcements")[0]["reply"] == {"ok": []}
    assert b.eval("!!document.querySelector('.ann-btn, .ann-banner')") is False


def test_an_announcement_posted_while_signed_in_shows_at_the_next_poll(page, svc):
    # The page asks for the announcements on the schedule it asks the service for the
    # image and client versions: the ten-minute poll, not only at sign-in.
    load, _ = page
    b = load(clock=True)
    assert b.wait_call("client_announcements")[0]["reply"] == {"ok": []}
    svc.config(announcements=[ANNS[3]])
    b.clock(run=600_000)
    b.wait(".ann-banner")
    b.wait_text(".ann-banner .ann-title", "注意线路")
    assert len(b.calls("client_announcements")) == 2


TIP_COUNT = "(spot) => (tipFor(spot) || { items: [] }).items.length"


def test_tips_from_the_document_and_the_service(page, svc):
    load, _ = page
    b = load()
    b.wait_for("Object.keys(S.tipsBuiltin).length === 7")
    counts = b.eval(f"['hx', 'proxy', 'share', 'ssh', 'lan', 'fusion', 'chat'].map({TIP_COUNT})")
    assert counts == [6, 4, 1, 1, 1, 6, 6]
    assert b.eval("tipFor('hx').items.some((i) => i.os === 'win')") is False
    assert b.eval("tipFor('share').items.length") == 1 and "tip-pop" in b.eval("tipBtn('share', false)")
    b.wait_value("tipFor('fusion').title", want="融合模式")
    b.eval("setLang('en')")
    b.wait_value("tipFor('fusion').title", want="Fusion mode")
    b.eval("setLang('zh')")

    # The first use of a feature shows its tip; once seen it does not come back.
    assert b.eval("tipFirst('hx', { act: 'dlg-close' })") is True
    b.wait(".dlg-tip")
    b.wait_value("document.querySelectorAll('.dlg-tip .tip-item').length", want=6)
    b.click(".dlg-tip [data-act=tip-ok]")
    b.wait(".dlg-tip", state="detached")
    assert b.eval("tipFirst('hx', null)") is False

    # The service turns fusion off and changes one word of hx: hx shows once more.
    items = [{"h": h, "t": t, "os": "", "url": ""} for h, t in [("一", "甲"), ("二", "乙"), ("三", "丙"), ("四", "丁")]]
    svc.config(tips_reply={"tips": {"zh": [{"spot": "fusion", "off": True},
                                           {"spot": "hx", "title": "", "items": items}]}})
    b.reload()
    b.wait_for("S.tips !== null && S.tips.zh.length === 2")
    assert b.eval("tipFor('fusion')") is None
    assert b.eval("tipFirst('fusion', null)") is False
    b.wait_value("tipBtn('fusion', true)", want="")
    b.wait_value("tipFor('hx').title", want="本机执行CC")
    assert b.eval("tipUnseen('hx')") is True
    assert b.eval("tipFirst('hx', null)") is True
    b.click(".dlg-tip [data-act=tip-ok]")
    items[0]["t"] = "甲乙"
    svc.config(tips_reply={"tips": {"zh": [{"spot": "hx", "items": items}]}})
    b.reload()
    b.wait_for("S.tips?.zh?.length === 1")
    assert b.eval("tipUnseen('hx')") is True

    # English has no service entry of its own: the built-in English tip, no fallback.
    b.eval("setLang('en')")
    b.wait_value("tipFor('hx').items.length", want=6)
    b.eval("setLang('zh')")

    # A service that fails keeps the cached tips.
    svc.faults({"path": "/api/tips", "status": 500})
    b.reload()
    assert b.wait_call("client_tips", count=4)[3]["reply"] == {"ok": None}
    b.wait_for("Object.keys(S.tipsBuiltin).length === 7")
    b.wait_value("tipFor('hx').items[0].t", want="甲乙")
    assert b.problems() == []


def test_a_tip_bubble_at_the_window_edge_stays_inside(page):
    # A "?" near either edge: its bubble, centred over it, would run off the window.
    load, _ = page
    b = load()
    b.wait_for("Object.keys(S.tipsBuiltin).length === 7")
    inside = """(side) => {
      const host = document.createElement('div');
      host.style.cssText = `position: fixed; top: 200px; ${side}: 2px`;
      host.innerHTML = tipBtn('share', false);
      document.body.appendChild(host);
      const pop = host.querySelector('.tip-pop');
      pop.focus();
      return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => {
        const r = pop.querySelector('.tip-bubble').getBoundingClientRect();
        host.remove();
        done([Math.round(r.left), Math.round(document.documentElement.clientWidth - r.right), Math.round(r.width)]);
      })));
    }"""
    for side in ("left", "right"):
        left, right, width = b.eval(f"({inside})('{side}')")
        assert width > 100 and left >= 8 and right >= 8, (side, left, right, width)
