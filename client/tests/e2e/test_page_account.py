"""The account pages in a real browser against the real backend and the service
stand-in, with the real credential store: sign-in and registration, where start-up
lands, the password dialog, an expired session, sign-out and the release dialog."""
import json
import os
import shutil
import socket
import subprocess

import pytest

from page_harness import (NO_VMS, PASSWORD_SETTLED, SIGN_IN_SETTLED, VIEWS, Browser, DevServe, assert_finished_look,
                          ok, open_settings)

from service_fixtures import env, keyring, svc  # noqa: F401

DEV = os.environ["VELTO_DEV"]
BUILD = os.environ["VELTO_BUILD_DIR"]
PW = "correct-horse-1"
TOAST_SHOWN = "document.getElementById('toast').classList.contains('show')"


@pytest.fixture(scope="module")
def browser():
    with Browser() as b:
        yield b


@pytest.fixture
def page(env, browser):
    """Loads the page against a fresh backend; returns the browser once it has landed."""
    with DevServe(env) as served:
        def load(**fields):
            browser.open(served.url, **fields)
            browser.wait(VIEWS["boot"], state="detached")
            return browser
        yield load


def sign_in(b, svc, email="a@b.c", password=PW, mode="login", lands="setup"):
    """Signs in through the form; waits for the landing view or the error line."""
    if mode == "register":
        b.click("[data-act=tab][data-mode=register]")
    if not b.eval("!!document.getElementById('auth-server')"):
        b.click("[data-act=auth-adv]")
    b.fill("#auth-server", svc.url)
    b.fill("#auth-email", email)
    b.fill("#auth-pw", password)
    b.click("#auth-go")
    b.wait_for(f"!!document.querySelector({json.dumps(VIEWS[lands])}) || ({SIGN_IN_SETTLED})")


def test_sign_in_lands_on_setup_and_looks_finished(page, svc, tmp_path):
    svc.add_account("a@b.c", PW, vm_count=1, user_id=1024)
    b = page()
    b.wait_view("auth")
    sign_in(b, svc)
    b.wait_view("setup")
    b.wait_text(".who", "a@b.c\n版本 0.2.47")
    b.wait_value("document.querySelector('.tab.on').textContent", want="控制台")
    assert b.calls("login")[-1]["args"] == {"server": svc.url, "email": "a@b.c", "password": PW}
    b.wait(".check.wait", state="detached")
    assert_finished_look(b, tmp_path / "setup.png")
    shutil.copy(tmp_path / "setup.png", os.path.join(BUILD, "page-setup.png"))


def test_start_while_signed_in_enters_without_the_form(page, svc, env):
    svc.add_account("a@b.c", PW, vm_count=0)
    r = subprocess.run([DEV, "call", "login", json.dumps({"server": svc.url, "email": "a@b.c", "password": PW})],
                       env=env, capture_output=True, text=True, timeout=60)
    assert r.stdout.strip().splitlines()[-1] == '{"result":null}'
    b = page()
    b.wait_view("empty")
    b.wait_text(".empty-hero h1", "还没有可用的虚拟机")


def test_failed_sign_in_shows_the_message_and_keeps_the_form(page, svc):
    svc.add_account("a@b.c", PW)
    b = page()
    sign_in(b, svc, password="wrong password")
    b.wait_view("auth")
    b.wait_text(".err-line", "邮箱或密码错误")
    assert b.eval("[document.getElementById('auth-email').value, document.getElementById('auth-pw').value]") == \
        ["a@b.c", "wrong password"]
    # Switching tabs clears the error line and keeps what was typed.
    b.click("[data-act=tab][data-mode=register]")
    b.wait_text(".err-line", "")
    b.wait_text(".auth-card h2", "创建账号")
    b.wait_value("document.getElementById('auth-pw').autocomplete", want="new-password")
    assert b.eval("[document.getElementById('auth-email').value, document.getElementById('auth-pw').value]") == \
        ["a@b.c", "wrong password"]


@pytest.fixture
def refused():
    """A server address whose port is bound but not listening: connections are refused."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        yield f"http://127.0.0.1:{s.getsockname()[1]}"


@pytest.mark.parametrize("lang, mode, text", [
    ("zh", "login", "连不上服务器 {url}。请检查网络，或核对下面的服务器地址。"),
    ("en", "register", "Couldn't reach the server at {url}. Check your network connection, or check the server "
                       "address below."),
])
def test_unreachable_server_leads_to_the_server_field(page, env, refused, lang, mode, text):
    b = page(storage={"velto.lang": lang})
    if mode == "register":
        b.click("[data-act=tab][data-mode=register]")
    # The address goes in under the advanced settings, which are folded away again.
    b.click("[data-act=auth-adv]")
    b.fill("#auth-server", refused)
    b.click("[data-act=auth-adv]")
    b.wait("#auth-server", state="detached")
    b.fill("#auth-email", "a@b.c")
    b.fill("#auth-pw", PW)
    b.click("#auth-go")
    b.wait_for(SIGN_IN_SETTLED)
    b.wait_text(".err-line", text.format(url=refused))
    b.wait_value("document.querySelector('.adv-toggle').getAttribute('aria-expanded')", want="true")
    b.wait_value("[document.activeElement.id, document.activeElement.value]", want=["auth-server", refused])
    # The transfer's own words are in the log, not on the page.
    with open(os.path.join(env["VELTO_DATA_DIR"], "logs", "velto.log"), encoding="utf-8") as f:
        assert f"连不上服务器 {refused}：error sending request for url ({refused}/api/{mode})" in f.read()


def test_server_given_at_launch_comes_before_the_remembered_one(env, svc, browser):
    svc.add_account("a@b.c", PW)
    login = {"server": svc.url, "email": "a@b.c", "password": PW}
    for command, args in [("login", login), ("logout", {})]:
        r = subprocess.run([DEV, "call", command, json.dumps(args)], env=env, capture_output=True, text=True,
                           timeout=60)
        assert r.stdout.strip().splitlines()[-1] == '{"result":null}'

    def shown_server(served):
        browser.open(served.url)
        browser.wait("#auth-email")
        browser.click("[data-act=auth-adv]")
        return browser.eval("document.getElementById('auth-server').value")

    with DevServe(env) as served:
        assert shown_server(served) == svc.url
    launched = "http://127.0.0.1:9"
    with DevServe(dict(env, VELTO_TEST_SERVER=launched)) as served:
        assert shown_server(served) == launched
        # What the user types there holds for the rest of the run, across a sign-out.
        sign_in(browser, svc)
        browser.wait_view("setup")
        open_settings(browser)
        browser.click("[data-act=logout-ask]")
        browser.click("[data-act=logout-confirm]")
        browser.wait("#auth-email")
        if not browser.eval("!!document.getElementById('auth-server')"):
            browser.click("[data-act=auth-adv]")
        assert browser.eval("document.getElementById('auth-server').value") == svc.url


def test_register_signs_in(page, svc):
    b = page()
    sign_in(b, svc, email="new@b.c", mode="register")
    b.wait_view("setup")
    assert [r["path"] for r in svc.requests("/api/")][:2] == ["/api/register", "/api/login"]
    # Registering the same address again shows the service's message alone.
    open_settings(b)
    b.click("[data-act=logout-ask]")
    b.click("[data-act=logout-confirm]")
    b.wait("#auth-email")
    sign_in(b, svc, email="new@b.c", mode="register")
    b.wait_text(".err-line", "该邮箱已注册")


@pytest.mark.parametrize("cur, nw, nw2, text, field", [
    ("", "whatever-1", "whatever-1", "请输入当前密码", "pw-cur"),
    (PW, "七个中文字符串", "七个中文字符串", "新密码至少 8 位", "pw-new"),
    (PW, "x" * 129, "x" * 129, "新密码最长 128 位", "pw-new"),
    (PW, PW, "", "新密码不能与当前密码相同", "pw-new"),
    (PW, "八个中文字符的串", "别的", "两次输入的新密码不一致", "pw-new2"),
    ("not-the-password", "new-password-9", "new-password-9", "当前密码错误", "pw-cur"),
])
def test_password_dialog_errors(page, svc, cur, nw, nw2, text, field):
    svc.add_account("a@b.c", PW)
    b = page()
    sign_in(b, svc)
    open_settings(b)
    b.click("[data-act=pw-open]")
    b.wait_value("document.activeElement.id", want="pw-cur")
    # The fields take at most 128 characters from typing; the check covers longer values
    # (a value put there another way), so the values go in as the field's own input event.
    for sel, value in [("#pw-cur", cur), ("#pw-new", nw), ("#pw-new2", nw2)]:
        b.eval(f"(() => {{ const el = document.querySelector({json.dumps(sel)}); el.value = {json.dumps(value)};"
               " el.dispatchEvent(new Event('input', {bubbles: true})); return 1; })()")
    b.press("#pw-new2", "Enter")
    b.wait_for(PASSWORD_SETTLED)
    b.wait_text(".dlg .err-line", text)
    assert b.eval("document.activeElement.id") == field
    sent = svc.requests("/api/password/change")
    assert len(sent) == (1 if text == "当前密码错误" else 0)


def test_password_change_succeeds_and_service_refusals_have_their_texts(page, svc):
    svc.add_account("a@b.c", PW)
    b = page()
    sign_in(b, svc)
    open_settings(b)

    svc.faults({"path": "/api/password/change", "status": 404, "body": {"code": "NOT_FOUND", "error": "没有"}, "times": 1})
    b.click("[data-act=pw-open]")
    b.type("#pw-cur", PW)
    b.type("#pw-new", "八个中文字符的串")
    b.type("#pw-new2", "八个中文字符的串")
    b.click(".dlg [data-act=pw-go]")
    b.wait_for(PASSWORD_SETTLED)
    b.wait_text(".dlg .err-line", "修改密码暂不可用，请稍后再试")
    b.wait_value("document.activeElement.id", want="pw-new")

    b.click(".dlg [data-act=pw-go]")
    b.wait_for(TOAST_SHOWN)
    b.wait_text("#toast", "密码已修改")
    assert b.eval("document.querySelector('.modal')") is None
    body = json.loads(svc.requests("/api/password/change")[-1]["body"])
    assert body == {"current_password": PW, "new_password": "八个中文字符的串"}


def test_expired_session_returns_to_sign_in(page, svc):
    svc.add_account("a@b.c", PW)
    b = page()
    sign_in(b, svc)
    svc.faults({"path": "/api/me", "status": 401, "body": {"code": "UNAUTHORIZED", "error": "登录已过期，请重新登录"}},
               {"path": "/api/refresh", "status": 401, "body": {"code": "INVALID_REFRESH_TOKEN", "error": "登录已过期，请重新登录"}})
    b.click("[data-act=nav][data-key=settings]")
    b.wait_view("auth")
    b.wait_text(".err-line", "登录已过期，请重新登录")
    b.wait_value("document.getElementById('auth-email').value", want="a@b.c")
    assert len(b.wait_call("logout")) == 1


def test_sign_out_dialog(page, svc, env):
    svc.add_account("a@b.c", PW, user_id=0)
    b = page()
    sign_in(b, svc)
    open_settings(b)
    assert b.eval("document.querySelectorAll('.idchip').length") == 0  # user ID 0: no chip
    b.click("[data-act=logout-ask]")
    b.wait_text(".dlg p", "退出登录后，虚拟机将无法联网，重新登录后自动恢复。你的虚拟机、订阅和里面的数据都不会丢。")
    # VMs start while the dialog is open; the backend's next report redraws it.
    vms = [{"id": id, "name": id, "state": state} for id, state in [("a", "running"), ("b", "running"), ("c", "stopped")]]
    b.answer({"list_vms": ok({**NO_VMS, "running": 2, "vms": vms})})
    b.emit("net-unstable")
    b.wait_for("document.querySelector('.dlg p').textContent.includes('2 台')")
    b.wait_text(".dlg p", has="现在运行中的 2 台虚拟机会立刻断网")
    b.click("[data-act=logout-confirm]")
    b.wait("#auth-email")
    b.wait_text(".err-line", "")
    # The address stays for the next sign-in; the password does not.
    assert b.eval("[document.getElementById('auth-email').value, document.getElementById('auth-pw').value]") == \
        ["a@b.c", ""]
    assert len(svc.requests("/api/logout")) == 1
    info = subprocess.run([DEV, "call", "session_info"], env=env, capture_output=True, text=True, timeout=60).stdout
    assert json.loads(info.strip().splitlines()[-1])["result"]["logged_in"] is False


def test_user_id_chip_and_english_settings(page, svc):
    svc.add_account("a@b.c", PW, user_id=1024)
    b = page(storage={"velto.lang": "en"})
    sign_in(b, svc)
    open_settings(b)
    b.wait(".idchip")
    b.wait_text(".idchip .idk", "User ID")
    b.wait_text(".idchip code", "1024")
    b.wait_text(".set-row .set-desc", "Signed in")
    b.wait_text(".who-ver", "Version 0.2.47")


def ask_release(b, device_id):
    """Asks to release a device the way the subscriptions view's button will: a click on
    an element with the action and the device's ID."""
    b.eval(f"""(() => {{
        const el = document.createElement('button');
        el.dataset.act = 'release-ask';
        el.dataset.id = {json.dumps(device_id)};
        document.querySelector('main.page').append(el);
        el.click();
        return 1;
    }})()""")
    b.wait("#dt")


def test_release_dialog(page, svc):
    svc.add_account("a@b.c", PW, devices=["abc123"])
    b = page()
    sign_in(b, svc)
    b.answer({"cloud_devices": ok([{"device_id": "abc123", "name": "<b>旧电脑</b>", "created": 1700000000,
                                    "local": False}])})
    # A device the page has no list entry for is named by its ID; the service refuses it.
    ask_release(b, "ffff")
    b.wait_text("#dt", "解除「ffff」的占用？")
    b.click("[data-act=release-do]")
    b.wait_for(TOAST_SHOWN)
    b.wait_text("#toast", "设备不存在")
    # The operation is over: the navigation keys work again (settings is the fifth tab shown).
    b.press("body", "Control+5")
    b.wait_view("settings")

    # A release reloads the device list; the dialog takes the name and date from it, escaped.
    b.wait_call("cloud_devices")
    ask_release(b, "abc123")
    b.wait_text("#dt", "解除「<b>旧电脑</b>」的占用？")
    b.wait_text(".dlg .box", has="这台虚拟机 2023-11-1")
    b.wait_text(".dlg .idchip code", "abc123")
    b.click("[data-act=release-do]")
    b.wait_for("document.getElementById('toast').textContent === '已解除占用，可以新建虚拟机了'")
    assert [r["method"] + " " + r["path"] for r in svc.requests("/api/devices")] == \
        ["DELETE /api/devices/ffff", "DELETE /api/devices/abc123"]
