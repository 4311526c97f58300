"""The config-code field in a real browser against the real backend: the settings
card "连接不上服务器？" moves a signed-in session to the code's reachable base, the
sign-in page's field fills the server box, and the bundled page offers the build's
first built-in base as its default server."""

import json
import os
import re

import pytest

from boot_fixtures import rig, wrapped  # noqa: F401
from harness import ServiceSim
from page_harness import VIEWS, Browser, DevServe, open_settings

BUILD = os.environ["VELTO_BUILD_DIR"]


@pytest.fixture(scope="module")
def browser():
    with Browser() as b:
        yield b


def first_built_in_base():
    with open(os.path.join(BUILD, "CMakeCache.txt"), encoding="utf-8") as f:
        return re.search(r"^VELTO_API_BASES:STRING=([^;\n]*)", f.read(), re.M).group(1)


def test_the_bundled_page_offers_the_first_built_in_base():
    with open(os.path.join(BUILD, "VELTO.app", "Contents", "Resources", "ui", "main.js"), encoding="utf-8") as f:
        page = f.read()
    assert f"const DEFAULT_SERVER = '{first_built_in_base()}';" in page


def test_the_settings_card_switches_to_the_reachable_base(rig, browser, tmp_path):
    rig.b.add_account("a@b.c", "pw")
    with ServiceSim(tmp_path, name="base-c", ca_dir=tmp_path / "ca") as c, DevServe(rig.env) as served:
        assert rig.call("login", {"server": rig.b.url, "email": "a@b.c", "password": "pw"}) == {"result": None}
        browser.open(served.url)
        browser.wait(VIEWS["boot"], state="detached")
        open_settings(browser, "about")
        browser.wait_text(".set-body", has="连接不上服务器？")
        browser.fill("#boot-code", wrapped(rig.code(8, api=[rig.x, c.url])))
        browser.click("[data-act=boot-apply]")
        browser.wait(".ok-line")
        browser.wait_text(".ok-line", f"已换到 {c.url}")
        browser.wait_value("document.getElementById('boot-code').value", want="")
        assert rig.server_url() == c.url
        assert json.loads(rig.boot_json())["from"] == "手动配置码"

        browser.fill("#boot-code", "velto1.AAAA")
        browser.click("[data-act=boot-apply]")
        browser.wait(".err-line")
        browser.wait_text(".err-line", "配置码无效：可能复制不完整，或者不是官方发的")


def test_the_sign_in_field_fills_the_server_box(rig, browser):
    with DevServe(rig.env) as served:
        browser.open(served.url)
        browser.wait(VIEWS["boot"], state="detached")
        browser.wait_view("auth")
        browser.click("[data-act=auth-adv]")
        browser.fill("#boot-code", rig.code(3, api=[rig.y]))
        browser.click("[data-act=boot-apply]")
        browser.wait(".ok-line")
        browser.wait_text(".ok-line", "配置码有效，已保存；里面的地址现在都连不上，稍后会自动再试。")
        browser.fill("#boot-code", rig.code(4))
        browser.click("[data-act=boot-apply]")
        browser.wait_for(f"document.querySelector('.ok-line')?.textContent === {json.dumps('已换到 ' + rig.b.url)}")
        assert browser.eval("document.getElementById('auth-server').value") == rig.b.url
