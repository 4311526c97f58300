"""The page frame in a real browser against the real backend (velto-dev serve), signed
out, or signed in with the account's commands answered by the driver: start-up, error
texts, the in-place redraw, language, theme, zoom, fonts, keys."""
import os
import re
import shutil
import subprocess

import pytest

from page_harness import (FAIL, NO_VMS, PASSWORD_SETTLED, SIGN_IN_SETTLED, SIGNED_IN, Browser, DevServe,
                          assert_finished_look, err, ok, open_settings)

BUILD = os.environ["VELTO_BUILD_DIR"]


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    env = dict(os.environ, VELTO_DATA_DIR=str(tmp_path_factory.mktemp("data")))
    with DevServe(env) as s:
        yield s


@pytest.fixture(scope="module")
def browser():
    with Browser() as b:
        yield b


@pytest.fixture
def page(served, browser):
    """The page freshly loaded, landed on the sign-in view."""
    def load(**fields):
        browser.open(served.url, **fields)
        browser.wait("#auth-email")
        return browser
    return load


@pytest.fixture
def signed_in(served, browser):
    """The page freshly loaded for a signed-in account with no VM, landed on the console."""
    def load(**fields):
        browser.open(served.url, answers=SIGNED_IN, **fields)
        browser.wait_view("empty")
        return browser
    return load


def chosen(b, act):
    """The value of the settings switch `act` that is marked as chosen."""
    return b.eval(f"document.querySelector('.seg [data-act={act}].on')?.dataset.v ?? null")


def test_lands_on_sign_in_and_looks_finished(page, tmp_path):
    b = page()
    b.wait_view("auth")
    b.wait_value("document.documentElement.lang", want="zh-CN")
    b.wait_text(".auth-card h2", "欢迎回来")
    b.wait_value("document.title", want="VELTO")
    assert_finished_look(b, tmp_path / "auth.png")
    shutil.copy(tmp_path / "auth.png", os.path.join(BUILD, "page-auth.png"))


def test_rejections_show_their_message(page):
    b = page()
    for reply, shown in [
        (err("VPN_FAILED|a|b"), "a|b"),
        (err("connection refused | retry"), "connection refused | retry"),
        (err("RUN_LIMIT|最多同时运行 3 台"), "最多同时运行 3 台"),
        (err("VELTO [虚拟机·对话] #nosuchcode 出错了"), "出错了"),
        (err("VELTO [虚拟机·对话] 会话不存在"), "会话不存在"),
        (err("Bad|lower-case code"), "Bad|lower-case code"),
        (FAIL, "Failed to fetch"),  # a thrown error: its message
        # Text from outside never becomes markup.
        (err("<img src=x onerror=alert(1)>"), "<img src=x onerror=alert(1)>"),
    ]:
        b.answer({"login": reply})
        b.click("#auth-go")
        b.wait_for(SIGN_IN_SETTLED)
        assert b.wait_text(".err-line", shown) == shown, reply
    b.wait_value("document.querySelector('.err-line').innerHTML", want="&lt;img src=x onerror=alert(1)&gt;")
    b.wait_value("document.querySelectorAll('#app img[src=x]').length", want=0)


def test_codes_of_rejections_choose_the_texts(signed_in):
    b = signed_in()
    open_settings(b)
    b.click("[data-act=pw-open]")
    b.fill("#pw-cur", "current-pw-1")
    b.fill("#pw-new", "new-password-2")
    b.fill("#pw-new2", "new-password-2")
    for reply, shown in [
        (err("BAD_CREDENTIALS|a|b"), "当前密码错误"),
        (err("METHOD_NOT_ALLOWED|x"), "修改密码暂不可用，请稍后再试"),
        (err("bad_credentials|x"), "bad_credentials|x"),
    ]:
        b.answer({"change_password": reply})
        b.click(".dlg [data-act=pw-go]")
        b.wait_for(PASSWORD_SETTLED)
        assert b.wait_text(".dlg .err-line", shown) == shown, reply
    assert b.calls("change_password")[-1]["args"] == {"current": "current-pw-1", "new": "new-password-2"}
    # An expired session ends at the sign-in view.
    b.answer({"change_password": err("UNAUTHORIZED|登录已过期"), "logout": ok(None)})
    b.click(".dlg [data-act=pw-go]")
    b.wait_view("auth")
    b.wait_text(".err-line", "登录已过期，请重新登录")


def test_redraws_keep_typing_and_caret(page):
    b = page()
    b.answer({"list_vms": ok(NO_VMS), "login": err("NETWORK|连不上")})
    # The backend reports a network change after every key the user presses, each one
    # a redraw while the user types on. Tied to the keys rather than to a timer, the
    # reports never come faster than the page and its bridge answer them, however
    # busy the machine.
    b.eval("window.__report = () => __VELTO_IPC__.emit('net-unstable', null); "
           "document.addEventListener('keyup', window.__report, true); 1")
    b.type("#auth-email", "someone@exam", delay=15)
    b.press("#auth-email", "ArrowLeft")
    b.type("#auth-email", "X", delay=15)
    b.type("#auth-pw", "secret12", delay=15)
    b.press("#auth-pw", "ArrowLeft")
    b.press("#auth-pw", "ArrowLeft")
    b.type("#auth-pw", "XY", delay=15)
    b.eval("document.removeEventListener('keyup', window.__report, true); 1")
    assert len(b.calls("list_vms")) > 10
    assert b.eval("[document.activeElement.id, document.activeElement.value, document.activeElement.selectionStart]") == \
        ["auth-pw", "secretXY12", 8]
    b.wait_value("document.getElementById('auth-email').value", want="someone@exaXm")
    b.press("#auth-pw", "Enter")
    b.wait_for(SIGN_IN_SETTLED)
    args = b.calls("login")[-1]["args"]
    assert [args["email"], args["password"]] == ["someone@exaXm", "secretXY12"]


def test_dialog_keeps_its_node_when_the_top_bar_comes_above_it(page):
    b = page()
    # The window's close button is pressed while the user signs in.
    b.emit("confirm-close")
    b.wait(".modal .dlg-close")
    b.eval("window.__dlg = document.querySelector('.modal'); "
           "window.__btn = document.querySelector('.modal [data-act=close-ok]'); 1")
    b.answer({**SIGNED_IN, "login": ok(None), "hide_to_tray": ok(None)})
    b.press("#auth-pw", "Enter")
    b.wait(".who-mail")
    b.wait_value("[...document.getElementById('app').children].map((e) => e.tagName)", want=["HEADER", "MAIN", "DIV"])
    assert b.eval("document.querySelector('.modal') === window.__dlg"
                  " && document.querySelector('.modal [data-act=close-ok]') === window.__btn")
    b.click(".modal [data-act=close-ok]")
    b.wait(".modal", state="detached")
    assert len(b.wait_call("hide_to_tray")) == 1
    assert b.calls("set_close_action") == []


def test_language_from_storage(page, tmp_path):
    b = page(storage={"velto.lang": "en"})
    b.wait_value("document.documentElement.lang", want="en")
    b.wait_text(".auth-card h2", "Welcome back")
    b.wait_text("#auth-go", "Sign in")
    assert_finished_look(b, tmp_path / "auth-en.png")
    b.click("[data-act=set-lang][data-v=zh]")
    b.wait_value("[document.documentElement.lang, localStorage.getItem('velto.lang')]", want=["zh-CN", "zh"])
    b.wait_text(".auth-card h2", "欢迎回来")
    b = page(storage={"velto.lang": "fr"})
    b.wait_value("document.documentElement.lang", want="zh-CN")


@pytest.mark.parametrize("stored, scheme, theme, window", [
    ("blue", "dark", "dark", None),
    ("system", "dark", "dark", None),
    ("light", "dark", "light", "light"),
    ("dark", "light", "dark", "dark"),
    (None, "light", "light", None),
])
def test_theme_choice(page, stored, scheme, theme, window):
    b = page(colorScheme=scheme, storage={} if stored is None else {"velto.theme": stored})
    assert b.eval("document.documentElement.dataset.theme") == theme
    ivory = {"light": "rgb(250, 249, 245)", "dark": "rgb(31, 30, 29)"}[theme]
    assert b.eval("getComputedStyle(document.body).backgroundColor") == ivory
    # The window takes the choice too, none for the system's. This host has no
    # window and refuses, which the page lets pass.
    asked = b.wait_call("window:set_theme")
    assert [c["args"] for c in asked] == [{"theme": window}]
    assert "err" in asked[0]["reply"]
    assert b.problems() == []


def pixel(shot, x, y):
    """The (r, g, b) of one pixel of a screenshot."""
    fx = ",".join(f"%[fx:int(255*p{{{x},{y}}}.{c}+0.5)]" for c in "rgb")
    done = subprocess.run(["convert", str(shot), "-format", fx, "info:"], capture_output=True, text=True,
                          timeout=60, check=True)
    return tuple(int(v) for v in done.stdout.split(","))


def near(a, b, slack=12):
    return all(abs(x - y) <= slack for x, y in zip(a, b))


CONTROLS_JS = """[...document.querySelectorAll('.dlg input[type=radio], .dlg input[type=checkbox]')].map((el) => {
    const r = el.getBoundingClientRect();
    return {checked: el.checked, x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2)};
})"""


@pytest.mark.parametrize("theme, field", [("light", (255, 255, 255)), ("dark", (36, 35, 33))])
def test_radio_buttons_and_check_boxes_take_the_theme(page, tmp_path, theme, field):
    """The close dialog's two choices and its check box, from a screenshot: an
    unselected control is filled with the theme's field colour (never a light dot on
    the dark page), a selected one with the accent and a white dot."""
    b = page(storage={"velto.theme": theme})
    b.emit("confirm-close")
    b.wait(".dlg input[type=radio]")
    b.wait_for("document.getAnimations().length === 0")
    shot = tmp_path / f"controls-{theme}.png"
    b.screenshot(shot)
    shutil.copy(shot, os.path.join(BUILD, f"page-controls-{theme}.png"))
    controls = b.eval(CONTROLS_JS)
    assert [c["checked"] for c in controls] == [True, False, False]  # hide to the tray, quit, remember
    clay = (217, 119, 87)
    chosen_radio, other_radio, box = controls
    assert near(pixel(shot, chosen_radio["x"], chosen_radio["y"]), (255, 255, 255))
    assert near(pixel(shot, chosen_radio["x"] + 5, chosen_radio["y"]), clay)
    for control in (other_radio, box):
        assert near(pixel(shot, control["x"], control["y"]), field), control
        ring = pixel(shot, control["x"] + 7, control["y"])
        assert not near(ring, field, 30), f"the ring of {control} stands out from its fill"


def test_system_appearance_change_follows_only_system_choice(page, signed_in):
    b = page(colorScheme="light")
    b.call("emulate", colorScheme="dark")
    b.wait_for("document.documentElement.dataset.theme === 'dark'")
    b = signed_in(colorScheme="light", storage={"velto.theme": "light"})
    b.call("emulate", colorScheme="dark")
    open_settings(b, "general")
    assert chosen(b, "set-theme") == "light"
    b.wait_value("document.documentElement.dataset.theme", want="light")


@pytest.mark.parametrize("stored, zoom", [("1.25", 1.25), ("0.9", 0.9), ("3", None), ("1", None)])
def test_zoom_is_the_web_views(signed_in, stored, zoom):
    b = signed_in(storage={"velto.uiZoom": stored})
    b.wait_call("window:set_theme")  # asked for just before the zoom at start
    assert [c["args"] for c in b.calls("window:set_zoom")] == ([{"factor": zoom}] if zoom else [])
    assert b.eval("document.documentElement.style.zoom") == "", "the web view zooms, not the style sheet"
    open_settings(b, "general")
    assert chosen(b, "set-zoom") == (stored if zoom else "1")
    b.click('[data-act=set-zoom][data-v="1.1"]')
    asked = b.wait_call("window:set_zoom", count=2 if zoom else 1)
    assert asked[-1]["args"] == {"factor": 1.1}
    assert chosen(b, "set-zoom") == "1.1"
    assert b.problems() == []


def test_window_buttons_in_preview(served, browser):
    browser.open(served.url + "&winctl")
    browser.wait("#auth-email")
    browser.wait_for("document.documentElement.classList.contains('tb-win')")
    labels = "[...document.querySelectorAll('.winbtns button')].map((b) => b.title)"
    browser.wait_value(labels, want=["最小化", "最大化", "关闭"])
    browser.click("[data-act=set-lang][data-v=en]")
    browser.wait_value(labels, want=["Minimize", "Maximize", "Close"])


def test_keys(page, signed_in):
    b = page()
    b.answer({"login": err("NETWORK|连不上")})
    # Enter during an input-method composition does not submit the form; a plain Enter does.
    b.eval("""document.getElementById('auth-email').dispatchEvent(
        new KeyboardEvent('keydown', {key: 'Enter', keyCode: 229, bubbles: true}))""")
    b.eval("""document.getElementById('auth-pw').dispatchEvent(
        new KeyboardEvent('keydown', {key: 'Enter', isComposing: true, bubbles: true}))""")
    assert b.calls("login") == []
    b.press("#auth-pw", "Enter")
    b.wait_for(SIGN_IN_SETTLED)
    assert len(b.calls("login")) == 1

    # Ctrl+1 with a dialog open stays put; Escape closes the dialog, and then Ctrl+1 goes to the console.
    b = signed_in()
    open_settings(b)
    b.click("[data-act=logout-ask]")
    b.wait(".modal")
    b.press("body", "Control+1")
    b.wait_view("settings")
    b.press("body", "Escape")
    b.wait(".modal", state="detached")
    b.press("body", "Control+1")
    b.wait_view("empty")

    # The shortcuts number the tabs shown, in their order; a digit past the last tab does nothing.
    tabs = "[...document.querySelectorAll('.tabs .tab')].map((t) => t.title)"
    b.wait_value(tabs, want=["控制台（Ctrl+1）", "对话（Ctrl+2）", "代理服务（Ctrl+3）", "订阅与账单（Ctrl+4）", "设置（Ctrl+5）"])
    b.press("body", "Control+4")
    b.wait_view("billing")
    b.press("body", "Control+6")
    b.wait_view("billing")


def test_font_pickers(signed_in):
    b = signed_in()
    open_settings(b, "general")
    b.click("[data-act=font-menu][data-kind=code]")
    b.wait(".font-menu .mi[data-name='DejaVu Sans Mono']")
    fonts = b.calls("system_fonts")[-1]["reply"]["ok"]
    names = "[...document.querySelectorAll('.font-menu .mi')].map((m) => m.dataset.name)"
    b.wait_value(names, want=[""] + [f["name"] for f in fonts if f["mono"]])
    b.click(".font-menu [data-act=set-font-all]")
    b.wait_value(names, want=[""] + [f["name"] for f in fonts])
    b.type("#font-q-code", "dejavu sans m")
    b.wait_value(names, want=["DejaVu Sans Mono"])
    b.click(".font-menu .mi[data-name='DejaVu Sans Mono']")
    b.wait_value("localStorage.getItem('velto.font.code')", want="DejaVu Sans Mono")
    assert b.eval("document.documentElement.style.getPropertyValue('--mono')").startswith('"DejaVu Sans Mono", "JetBrains Mono Variable"')
    b.wait_text("[data-act=font-menu][data-kind=code]", "DejaVu Sans Mono")

    b.click("[data-act=font-menu][data-kind=ui]")
    assert b.eval(names)[1:] == [f["name"] for f in fonts]
    b.click(".font-menu .mi[data-name='']")
    assert b.eval("localStorage.getItem('velto.font.ui')") is None
    assert len(b.calls("system_fonts")) == 1  # the list is read once
    assert b.problems() == []


def test_font_name_with_quote_and_backslash(page):
    # A stored family name with a quote and a backslash is applied without them.
    b = page(storage={"velto.font.ui": 'Evil"Fa\\mily'})
    assert b.eval("document.documentElement.style.getPropertyValue('--sans')").startswith('"EvilFamily", "Inter Variable"')


def test_font_list_failure_shows_toast(signed_in):
    b = signed_in()
    b.answer({"system_fonts": err("IO|读不到字体")})
    open_settings(b, "general")
    b.click("[data-act=font-menu][data-kind=ui]")
    b.wait_for("document.getElementById('toast').classList.contains('show')")
    b.wait_text("#toast", "读不到字体")
    b.wait_text(".font-menu", has="没有匹配的字体")
    assert b.eval("document.querySelectorAll('.font-menu .mi').length") == 1  # the default entry alone


def test_the_page_scripts_name_each_global_once():
    """The page's scripts share one global scope, where a function declared in two of
    them silently replaces the one loaded first: each top-level name has one home."""
    ui = os.path.join(os.environ["VELTO_SOURCE_DIR"], "client", "ui")
    with open(os.path.join(ui, "index.html"), encoding="utf-8") as f:
        # (the backend serves the bridge's own script under /__velto/)
        scripts = re.findall(r'<script src="([^"/]+\.js)"', f.read())
    declared = {}
    for script in scripts:
        with open(os.path.join(ui, script), encoding="utf-8") as f:
            for name in re.findall(r"^(?:async\s+)?(?:function\*?|class|const|let|var)\s+([A-Za-z_$][\w$]*)", f.read(),
                                   re.M):
                declared.setdefault(name, []).append(script)
    twice = {name: where for name, where in declared.items() if len(where) > 1}
    assert not twice, f"declared in more than one page script: {twice}"
