"""The page's first view in a real browser against the real backend (velto-dev serve):
the page stays covered until its first view can be drawn whole, a slow start shows
the boot view on the cover meanwhile, and a sign-in stays on the sign-in page until
the view after it is known."""
import os

import pytest

from page_harness import HOLD, NO_VMS, SIGNED_IN, VIEW_JS, Browser, DevServe, ok

SIGNED_OUT = ok({"logged_in": False, "email": "", "server_url": "", "app_version": "0.2.47", "platform": "macos"})

# Installed before the page is let on: at the moment the cover goes, whether every
# picture of the page is loaded and every shown text's font is (document.fonts.check).
AT_REVEAL_JS = r"""(() => {
  window.atReveal = null;
  const seen = () => {
    const app = document.getElementById('app');
    const unready = [];
    const walker = document.createTreeWalker(app, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const text = n.nodeValue.trim();
      if (!text || !n.parentElement.getClientRects().length) continue;
      const cs = getComputedStyle(n.parentElement);
      if (!document.fonts.check(`${cs.fontStyle} ${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`, text))
        unready.push(text);
    }
    const pictures = Array.from(app.querySelectorAll('img')).filter((img) => !img.complete).map((img) => img.src);
    return { unready, pictures };
  };
  new MutationObserver(() => {
    if (window.atReveal === null && !document.documentElement.classList.contains('page-wait')) window.atReveal = seen();
  }).observe(document.documentElement, { attributes: true, attributeFilter: ['class'] });
})()"""


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    env = dict(os.environ, VELTO_DATA_DIR=str(tmp_path_factory.mktemp("data")))
    with DevServe(env) as s:
        yield s


@pytest.fixture(scope="module")
def browser():
    with Browser() as b:
        yield b


def test_a_slow_start_shows_the_boot_view_on_the_cover_until_the_first_view_is_whole(served, browser):
    b = browser
    b.open(served.url, answers={"session_info": HOLD})
    b.wait("#cover.ready .boot img")
    b.wait_for("document.querySelector('#cover img').complete")
    assert b.eval("document.documentElement.classList.contains('page-wait')"), "the page is covered"
    b.eval(AT_REVEAL_JS)
    b.release("session_info", SIGNED_OUT)
    b.wait("#cover", state="detached")
    b.wait_view("auth")
    b.wait_value("window.atReveal", want={"unready": [], "pictures": []})


def test_a_sign_in_stays_on_its_page_until_the_view_after_it_is_known(served, browser):
    b = browser
    b.open(served.url, answers={"session_info": SIGNED_OUT})
    b.wait("#cover", state="detached")
    b.fill("#auth-email", "a@b.c")
    b.fill("#auth-pw", "password1")
    b.answer({**SIGNED_IN, "login": ok(None), "list_vms": HOLD})
    b.eval(f"window.views = []; new MutationObserver(() => window.views.push({VIEW_JS}))"
           ".observe(document.getElementById('app'), { childList: true, subtree: true })")
    b.click("#auth-go")
    b.wait_for("window.views.length > 0")
    b.wait_call("account_info")
    b.wait_view("auth")
    assert b.eval("document.getElementById('auth-go').disabled"), "the sign-in page is busy"
    b.wait_made("list_vms")
    assert b.release("list_vms", ok(NO_VMS)) == 1
    b.wait_view("empty")
    assert set(b.eval("window.views")) == {"auth", "empty"}
