"""Feishu binding's commands through velto-dev against the service stand-in: the
path and method rules of feishu_api and the relay call reaching the service, the
address rule of feishu_scan, a host without a desktop, and the computer's name."""

import os

import pytest

from service_fixtures import env, keyring, svc  # noqa: F401 (fixtures)
from test_api_account import call

SIM = os.environ["VELTO_SIM_DIR"]


@pytest.fixture
def signed_in(env, svc):
    svc.add_account("a@b.c", "pw")
    assert call(env, "login", {"server": svc.url, "email": "a@b.c", "password": "pw"}) == {"result": None}
    return dict(env, VELTO_TEST_FEISHU_DOMAIN="localhost")


@pytest.mark.parametrize("method, path, err", [
    ("get", "/api/feishu", "不支持的请求方式"),
    ("PATCH", "/api/feishu", "不支持的请求方式"),
    ("get", "/api/feishu/../x", "不支持的接口"),
    ("GET", "/api/feishux", "不支持的接口"),
    ("GET", "/api/feishu/a.b", "不支持的接口"),
    ("GET", "/api/me", "不支持的接口"),
])
def test_feishu_api_refuses_other_paths_before_other_methods(signed_in, svc, method, path, err):
    assert call(signed_in, "feishu_api", {"method": method, "path": path, "body": None}) == {"error": err}
    assert svc.requests("/api/feishu") == [] and svc.requests("/api/me") == []


def test_feishu_api_relays_with_the_bearer_and_hands_back_the_reply(signed_in, svc):
    svc.control("feishu", {"bound": True, "hold": 0})
    svc.control("feishu/cmds", {"cmds": [{"id": "r1", "t": "vm", "vm": "x", "args": {"op": "count"}}],
                                "follow": ["x/" + "0" * 36]})
    got = call(signed_in, "feishu_api", {"method": "GET", "path": "/api/feishu/relay?dev=abc"})
    assert got == {"result": {"cmds": [{"args": {"op": "count"}, "id": "r1", "t": "vm", "vm": "x"}],
                              "follow": ["x/" + "0" * 36]}}
    [req] = svc.requests("/api/feishu/relay")
    assert req["path"] == "/api/feishu/relay?dev=abc"
    assert dict((k.lower(), v) for k, v in req["headers"])["authorization"].startswith("Bearer ")

    got = call(signed_in, "feishu_api", {"method": "PUT", "path": "/api/feishu/prefs", "body": {"n_ask": False}})
    assert got["result"]["n_ask"] is False and got["result"]["n_done"] is True
    # The service's coded error reaches the page as it is.
    svc.control("feishu", {"bound": False})
    assert call(signed_in, "feishu_api", {"method": "GET", "path": "/api/feishu/relay?dev=abc"}) == \
        {"error": "CONFLICT|未绑定飞书"}


def test_feishu_api_needs_a_sign_in(env, svc):
    assert call(env, "feishu_api", {"method": "GET", "path": "/api/feishu"}) == {"error": "UNAUTHORIZED|未登录"}


@pytest.mark.parametrize("url, redirect", [
    ("http://localhost/x", "https://localhost/cb"),
    ("https://localhost.evil.test/x", "https://localhost/cb"),
    ("https://evil.test/x?localhost", "https://localhost/cb"),
    ("https://user@localhost/x", "https://localhost/cb"),
    ("https://localhost/x", "http://localhost/cb"),
    ("not an address", "https://localhost/cb"),
])
def test_feishu_scan_refuses_addresses_outside_the_rule(signed_in, url, redirect):
    got = call(signed_in, "feishu_scan", {"url": url, "redirect": redirect, "title": "t"})
    assert got == {"error": "授权地址不正确"}


def test_feishu_scan_without_a_desktop_opens_nothing(signed_in):
    got = call(signed_in, "feishu_scan", {"url": "https://open.localhost/x", "redirect": "https://l/cb", "title": "t"})
    assert got["error"].startswith("打开飞书授权页失败：")
    assert call(signed_in, "feishu_scan_close") == {"result": None}


def test_feishu_host_takes_the_variable_then_the_macs_tool(env, tmp_path):
    mac = tmp_path / "mac"
    mac.mkdir()
    mac_env = dict(env, VELTO_TEST_MAC_FACTS="1", SIM_MACOS_HOME=str(mac),
                   PATH=os.path.join(SIM, "macos") + os.pathsep + env["PATH"])
    assert call(dict(mac_env, COMPUTERNAME=" box-7 "), "feishu_host") == {"result": "box-7"}
    # Unset name: the tool fails, and the name is empty.
    assert call(dict(mac_env, COMPUTERNAME="  "), "feishu_host") == {"result": ""}
    (mac / "computer_name").write_text("  " + "工作站" * 15 + "\n", encoding="utf-8")
    assert call(dict(mac_env, COMPUTERNAME="  "), "feishu_host") == {"result": ("工作站" * 15)[:40]}
