"""The service's texts for the page and the links in them, through velto-dev against
the service stand-in: client_announcements, client_tips (neither ever fails),
builtin_tips, and open_link with the `open` stand-in recording what it is given."""

import json
import os

import pytest

from dl_support import wait_for
from service_fixtures import env, keyring, svc  # noqa: F401 (fixtures)
from test_api_account import call

SOURCE = os.environ["VELTO_SOURCE_DIR"]
SIM = os.environ["VELTO_SIM_DIR"]
REFUSED = "只能打开 https 链接"


@pytest.fixture
def signed_in(env, svc):
    svc.add_account("a@b.c", "pw")
    assert call(env, "login", {"server": svc.url, "email": "a@b.c", "password": "pw"}) == {"result": None}
    return env


def test_announcements_for_the_client_only_in_the_service_order(signed_in, svc):
    svc.config(announcements=[
        {"id": 3, "title": "维护", "body": "今晚 **22 点**", "level": "warning", "audience": "client"},
        {"id": 9, "title": "给你的", "personal": True, "extra": [1, 2]},
        {"id": 4, "title": "网页用", "audience": "web"},
        {"id": 5, "title": "大小写不同", "audience": "Client"},
        {"title": "没有编号"},
    ])
    got = call(signed_in, "client_announcements")["result"]
    assert got == [
        {"title": "维护", "body": "今晚 **22 点**", "level": "warning", "audience": "client", "id": 3, "personal": False},
        {"title": "给你的", "body": "", "level": "", "audience": "client", "id": 9, "personal": True},
        {"title": "没有编号", "body": "", "level": "", "audience": "client", "id": 0, "personal": False},
    ]
    assert [list(a) for a in got] == [["title", "body", "level", "audience", "id", "personal"]] * 3


@pytest.mark.parametrize("command, empty", [("client_announcements", []), ("client_tips", None)])
def test_display_commands_never_fail(env, signed_in, svc, command, empty):
    path = "/api/announcements" if command == "client_announcements" else "/api/tips"
    svc.faults({"path": path, "status": 500, "body": {"code": "INTERNAL", "error": "坏了"}})
    assert call(signed_in, command) == {"result": empty}
    svc.faults({"path": path, "status": 200, "body": "not json"})
    assert call(signed_in, command) == {"result": empty}
    svc.faults()
    assert call(signed_in, "logout") == {"result": None}
    before = len(svc.requests(path))
    assert call(env, command) == {"result": empty}
    assert len(svc.requests(path)) == before


def test_tips_hand_on_the_value_of_tips_whatever_it_is(signed_in, svc):
    tips = {"zh": [{"spot": "fusion", "off": True}], "en": [{"spot": "hx", "title": "", "items": []}]}
    for reply, expected in [
        ({"tips": tips, "other": 1}, tips),
        ({"tips": 5}, 5),
        ({"other": 1}, None),
        ([{"tips": tips}], None),
        ({"tips": None}, None),
    ]:
        svc.config(tips_reply=reply)
        assert call(signed_in, "client_tips") == {"result": expected}, reply


def test_builtin_tips_is_the_document(env):
    with open(os.path.join(SOURCE, "client", "ui", "tips.md"), encoding="utf-8") as f:
        assert call(env, "builtin_tips") == {"result": f.read()}


@pytest.fixture
def mac(env, tmp_path):
    home = tmp_path / "mac"
    return dict(env, SIM_MACOS_HOME=str(home), PATH=os.path.join(SIM, "macos") + os.pathsep + os.environ["PATH"]), \
        home / "open.log"


def test_open_link_refuses_all_but_plain_https_addresses(mac):
    e, log = mac
    long = "https://x.y/" + "a" * (2001 - len("https://x.y/"))
    for url in ["http://x.y", "https://a b", "https:///x", "https://u@x.y", "https://u:p@x.y/", long,
                "HTTPS://x.y", " https://x.y", "https://x.y/\t", "https://x.y/\u3000", "https://x.y/\u0085",
                "https://x.y/\u00a0", "https://x.y/\u2028", "https://x.y/\u007f", "https://x.y/\u009f",
                "https://", "https:/", "javascript:alert(1)", "https:x.y", "-https://x.y", "https:////x",
                "https://x.y\\@evil", "https://;@x"]:
        assert call(e, "open_link", {"url": url}) == {"error": REFUSED}, url
    assert not log.exists()


def test_open_link_hands_the_address_on_as_one_argument(mac):
    e, log = mac
    longest = "https://x.y/?q=" + "a;b&$(id)" * 300
    longest = longest[:2000]
    assert len(longest.encode()) == 2000
    for url in ["https://x.y", longest, "https://例子.测试/路径?a=1#b"]:
        assert call(e, "open_link", {"url": url}) == {"result": None}, url
    wait_for(lambda: log.exists() and len(log.read_text().splitlines()) == 3)
    # Each address goes to its own run of the opener; they may end in any order.
    assert sorted(json.loads(x) for x in log.read_text().splitlines()) == sorted([["https://x.y"], [longest],
                                                                                  ["https://例子.测试/路径?a=1#b"]])


def test_open_link_reports_an_opener_that_cannot_start(env, tmp_path):
    e = dict(env, PATH=str(tmp_path / "empty"))
    out = call(e, "open_link", {"url": "https://x.y"})
    assert "error" in out and out["error"] != REFUSED and out["error"]
