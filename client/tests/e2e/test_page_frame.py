"""The page frame in a real browser against the real backend (velto-dev serve), signed
out: start-up, error texts, the in-place redraw, language, theme, zoom, fonts, keys."""
import json
import os
import shutil

import pytest

from page_harness import Browser, DevServe, assert_finished_look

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


def test_lands_on_sign_in_and_looks_finished(page, tmp_path):
    b = page()
    assert b.eval("S.view") == "auth"
    assert b.eval("document.documentElement.lang") == "zh-CN"
    assert b.text(".auth-card h2") == "欢迎回来"
    assert b.eval("document.title") == "VELTO"
    assert_finished_look(b, tmp_path / "auth.png")
    shutil.copy(tmp_path / "auth.png", os.path.join(BUILD, "page-auth.png"))


def test_parse_err(page):
    b = page()
    got = b.eval("""[
        parseErr('VPN_FAILED|a|b'),
        parseErr('connection refused | retry'),
        parseErr(new Error('RUN_LIMIT|最多同时运行 3 台')),
        parseErr('VELTO [虚拟机·对话] #nosuchcode 出错了'),
        parseErr('VELTO [虚拟机·对话] 会话不存在'),
        parseErr('Bad|lower-case code'),
    ]""")
    assert got == [
        {"code": "VPN_FAILED", "msg": "a|b"},
        {"code": "", "msg": "connection refused | retry"},
        {"code": "RUN_LIMIT", "msg": "最多同时运行 3 台"},
        {"code": "", "msg": "出错了"},
        {"code": "", "msg": "会话不存在"},
        {"code": "", "msg": "Bad|lower-case code"},
    ]


def test_texts_and_escaping(page):
    b = page()
    got = b.eval("""[
        esc(null), esc(undefined), esc(`<a href="x">'&'</a>`),
        t('no.such.key'), t('pw.err_short', {}), t('id.copy', {x: 1}), t('boot.switched', {url: null}),
        money(123456), money(5),
    ]""")
    assert got == ["", "", "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;", "no.such.key", "新密码至少 8 位",
                   "复制{what}（联系客服时发给我们，后台能直接搜到）", "已换到 ", "¥1234.56", "¥0.05"]
    # A key only the Chinese table has falls back to Chinese on the English page.
    assert b.eval("I18N.zh['zz.only'] = '只有中文'; setLang('en'); t('zz.only')") == "只有中文"
    # Text from outside never becomes markup.
    b.eval("S.authError = '<img src=x onerror=alert(1)>'; render()")
    assert b.eval("document.querySelector('.err-line').innerHTML") == "&lt;img src=x onerror=alert(1)&gt;"
    assert b.eval("document.querySelectorAll('#app img[src=x]').length") == 0


def test_md_lite(page):
    b = page()
    html = b.eval(r"""mdLite('<b>hi</b> **bold** and *it*\n[docs](https://a.example/x?y=1&z=2) [bad](http://a.example)\n- one\n* two\npara after list\n\nsecond')""")
    assert html == (
        '<p>&lt;b&gt;hi&lt;/b&gt; <b>bold</b> and <i>it</i><br>'
        '<a href="#" data-act="ann-link" data-url="https://a.example/x?y=1&amp;z=2">docs</a> [bad](http://a.example)</p>'
        '<ul><li>one</li><li>two</li></ul><p>para after list</p><p>second</p>')


def test_redraw_keeps_typing_caret_and_dialog(page):
    b = page()
    # Redraws keep coming while the user types into the focused field.
    b.eval("window.__spin = setInterval(() => { S.authError = String(Date.now()); render(); }, 3)")
    b.type("#auth-email", "someone@exam", delay=15)
    b.press("#auth-email", "ArrowLeft")
    b.type("#auth-email", "X", delay=15)
    b.type("#auth-pw", "secret12", delay=15)
    b.press("#auth-pw", "ArrowLeft")
    b.press("#auth-pw", "ArrowLeft")
    b.type("#auth-pw", "XY", delay=15)
    b.eval("clearInterval(window.__spin)")
    assert b.eval("[document.activeElement.id, document.activeElement.value, document.activeElement.selectionStart]") == \
        ["auth-pw", "secretXY12", 8]
    assert b.eval("[S.form.email, document.getElementById('auth-email').value]") == ["someone@exaXm"] * 2

    # A banner inserted above an open dialog leaves the dialog's node in place.
    b.eval("ACT['logout-ask'](); window.__dlg = document.querySelector('.modal'); window.__btn = document.querySelector('.modal [data-act=dlg-close]'); 1")
    b.eval("morphInto(document.getElementById('app'), '<div class=\"ann-banner\">notice</div>' + document.getElementById('app').innerHTML)")
    assert b.eval("document.querySelector('.modal') === window.__dlg && document.querySelector('.modal [data-act=dlg-close]') === window.__btn")
    assert b.eval("document.querySelector('#app').firstElementChild.className") == "ann-banner"
    b.click(".modal [data-act=dlg-close]")
    assert b.eval("S.dialog === null && !document.querySelector('.modal')")


def test_morph_matches_dialogs_by_kind(page):
    b = page()
    got = b.eval("""(() => {
        const root = document.createElement('div');
        root.innerHTML = '<p>a</p><div class="modal"><button>x</button></div>';
        const dlg = root.querySelector('.modal');
        morphInto(root, '<p>a</p><p>b</p><div class="modal"><button>x</button></div>');
        const kept = root.querySelector('.modal') === dlg;
        morphInto(root, '<div class="modal"><button>x</button></div>');
        return [kept, root.firstChild === dlg, root.childNodes.length];
    })()""")
    assert got == [True, True, 1]


def test_language_from_storage(page, tmp_path):
    b = page(storage={"velto.lang": "en"})
    assert b.eval("document.documentElement.lang") == "en"
    assert b.text(".auth-card h2") == "Welcome back"
    assert b.text("#auth-go") == "Sign in"
    assert_finished_look(b, tmp_path / "auth-en.png")
    b.click("[data-act=set-lang][data-v=zh]")
    assert b.eval("[document.documentElement.lang, localStorage.getItem('velto.lang')]") == ["zh-CN", "zh"]
    assert b.text(".auth-card h2") == "欢迎回来"
    b = page(storage={"velto.lang": "fr"})
    assert b.eval("document.documentElement.lang") == "zh-CN"


@pytest.mark.parametrize("stored, scheme, theme", [
    ("blue", "dark", "dark"),
    ("system", "dark", "dark"),
    ("light", "dark", "light"),
    ("dark", "light", "dark"),
    (None, "light", "light"),
])
def test_theme_choice(page, stored, scheme, theme):
    b = page(colorScheme=scheme, storage={} if stored is None else {"velto.theme": stored})
    assert b.eval("document.documentElement.dataset.theme") == theme
    ivory = {"light": "rgb(250, 249, 245)", "dark": "rgb(31, 30, 29)"}[theme]
    assert b.eval("getComputedStyle(document.body).backgroundColor") == ivory


def test_system_appearance_change_follows_only_system_choice(page):
    b = page(colorScheme="light")
    b.call("emulate", colorScheme="dark")
    b.wait_for("document.documentElement.dataset.theme === 'dark'")
    b = page(colorScheme="light", storage={"velto.theme": "light"})
    b.call("emulate", colorScheme="dark")
    assert b.eval("themeChoice()") == "light"
    assert b.eval("document.documentElement.dataset.theme") == "light"


@pytest.mark.parametrize("stored, zoom", [("1.25", "1.25"), ("0.9", "0.9"), ("3", ""), ("1", "")])
def test_zoom(page, stored, zoom):
    b = page(storage={"velto.uiZoom": stored})
    assert b.eval("document.documentElement.style.zoom") == zoom
    assert b.eval("uiZoom()") == (zoom or "1")


def test_window_buttons_in_preview(served, browser):
    browser.open(served.url + "&winctl")
    browser.wait("#auth-email")
    assert browser.eval("document.documentElement.classList.contains('tb-win')")
    labels = "[...document.querySelectorAll('.winbtns button')].map((b) => b.title)"
    assert browser.eval(labels) == ["最小化", "最大化", "关闭"]
    browser.eval("setLang('en')")
    assert browser.eval(labels) == ["Minimize", "Maximize", "Close"]


def test_keys(page):
    b = page()
    b.eval("""window.__calls = []; const real = invoke;
        window.invoke = (cmd, a) => { __calls.push(cmd); return real(cmd, a); };
        S.form.server = 'http://127.0.0.1:9'; 1""")
    # Enter during an input-method composition does not submit the form; a plain Enter does.
    b.eval("""document.getElementById('auth-email').dispatchEvent(
        new KeyboardEvent('keydown', {key: 'Enter', keyCode: 229, bubbles: true}))""")
    b.eval("""document.getElementById('auth-pw').dispatchEvent(
        new KeyboardEvent('keydown', {key: 'Enter', isComposing: true, bubbles: true}))""")
    assert b.eval("__calls") == []
    b.press("#auth-pw", "Enter")
    assert b.eval("__calls") == ["login"]
    b.wait_for("S.busy === '' && S.authError !== ''")

    # Ctrl+3 with a dialog open stays put; Escape closes the dialog, but never the payment wait.
    b.eval("S.session.logged_in = true; S.view = 'settings'; S.dialog = {type: 'logout'}; render()")
    b.press("body", "Control+5")
    assert b.eval("S.view") == "settings"
    b.press("body", "Escape")
    assert b.eval("S.dialog") is None
    b.eval("S.dialog = {type: 'paywait'}; render()")
    b.press("body", "Escape")
    assert b.eval("S.dialog && S.dialog.type") == "paywait"


def test_font_pickers(page):
    b = page()
    b.eval("S.session.logged_in = true; S.session.email = 'a@b.c'; S.view = 'settings'; S.setGroup = 'general'; render()")
    b.click("[data-act=font-menu][data-kind=code]")
    b.wait(".font-menu .mi[data-name='DejaVu Sans Mono']")
    fonts = b.eval("S.fonts")
    names = "[...document.querySelectorAll('.font-menu .mi')].map((m) => m.dataset.name)"
    assert b.eval(names) == [""] + [f["name"] for f in fonts if f["mono"]]
    b.click(".font-menu [data-act=set-font-all]")
    assert b.eval(names) == [""] + [f["name"] for f in fonts]
    b.type("#font-q-code", "dejavu sans m")
    assert b.eval(names) == ["DejaVu Sans Mono"]
    b.click(".font-menu .mi[data-name='DejaVu Sans Mono']")
    assert b.eval("localStorage.getItem('velto.font.code')") == "DejaVu Sans Mono"
    assert b.eval("document.documentElement.style.getPropertyValue('--mono')").startswith('"DejaVu Sans Mono", "JetBrains Mono Variable"')
    assert b.text("[data-act=font-menu][data-kind=code]") == "DejaVu Sans Mono"

    b.click("[data-act=font-menu][data-kind=ui]")
    assert b.eval(names)[1:] == [f["name"] for f in fonts]
    b.click(".font-menu .mi[data-name='']")
    assert b.eval("localStorage.getItem('velto.font.ui')") is None
    # A family name with a quote and a backslash is applied without them.
    b.eval("""store.set('velto.font.ui', 'Evil"Fa\\\\mily'); fontApply()""")
    assert b.eval("document.documentElement.style.getPropertyValue('--sans')").startswith('"EvilFamily", "Inter Variable"')
    assert b.problems() == []


def test_font_list_failure_shows_toast(page):
    b = page()
    b.eval("""S.session.logged_in = true; const real = invoke;
        window.invoke = (cmd, a) => cmd === 'system_fonts' ? Promise.reject('IO|读不到字体') : real(cmd, a);
        S.view = 'settings'; S.setGroup = 'general'; render()""")
    b.click("[data-act=font-menu][data-kind=ui]")
    b.wait_for("document.getElementById('toast').classList.contains('show')")
    assert b.text("#toast") == "读不到字体"
    assert b.eval("S.fonts") == []
    assert "没有匹配的字体" in b.text(".font-menu")
