"""The store through velto-dev against the service stand-in: orders with their
idempotency keys and payment pages, the order status path, the lists handed to the
page and the cloud devices' `local` flag."""

import json
import os
import re
import subprocess
import time
import urllib.request

import pytest

from service_fixtures import env, keyring, svc  # noqa: F401 (fixtures; puts the stand-in's harness on the path)
from harness import header  # noqa: E402
from page_harness import DevServe

DEV = os.environ["VELTO_DEV"]
SIM = os.environ["VELTO_SIM_DIR"]
PW = "correct-horse-1"
UNSAFE = "支付地址不安全，已拒绝打开"
UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
PLANS = [{"id": "p-basic", "name": "基础版", "price_cents": 4900, "period": "month"},
         {"id": "p-pro", "name": "专业版", "price_cents": 9900, "period": "month", "tier": 2}]
SUB = {"id": "s1", "plan_id": "p-pro", "plan_name": "专业版", "status": "active", "expires_at": 1900000000,
       "auto_renew": False, "price_cents": 9900, "device_id": "dev-0001"}


def run(env, command, args=None):
    """The events and the last line of one call."""
    r = subprocess.run([DEV, "call", command, json.dumps(args or {})], env=env,
                       capture_output=True, text=True, timeout=60)
    lines = [json.loads(line) for line in r.stdout.strip().splitlines()]
    return lines[:-1], lines[-1]


def call(env, command, args=None):
    return run(env, command, args)[1]


@pytest.fixture
def mac(env, tmp_path):
    """The signed-in client's environment with the stand-in `open` on the path."""
    return dict(env, SIM_MACOS_HOME=str(tmp_path / "mac"), PATH=os.path.join(SIM, "macos") + os.pathsep + env["PATH"])


@pytest.fixture
def signed_in(svc, mac):
    svc.add_account("a@b.c", PW)
    svc.store("a@b.c", plans=PLANS, subscriptions=[SUB], pay_url="https://pay.test/x")
    assert call(mac, "login", {"server": svc.url, "email": "a@b.c", "password": PW}) == {"result": None}
    return mac


def opened(env, count=0):
    """The argument lists `open` was called with, oldest first; with `count`, once that
    many calls are logged (the client does not wait for the tool it starts)."""
    path = os.path.join(env["SIM_MACOS_HOME"], "open.log")
    deadline = time.monotonic() + 30
    while True:
        lines = []
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                lines = [json.loads(line) for line in f if line.endswith("\n")]
        if len(lines) >= count or time.monotonic() > deadline:
            return lines
        time.sleep(0.05)


def pay_lines(events):
    return [e["payload"]["msg"] for e in events if e["event"] == "log" and e["payload"]["tag"] == "pay"]


def test_a_renewal_sends_one_month_with_one_key_across_a_refresh(svc, signed_in):
    svc.faults({"method": "POST", "path": "/api/orders", "status": 401,
                "body": {"code": "UNAUTHORIZED", "error": "令牌过期"}, "times": 1})
    events, last = run(signed_in, "create_order", {"planId": None, "quantity": 5, "subscriptionId": "s1"})
    assert last == {"result": {"order_id": "ord-0001", "status": "pending", "pay_url": "https://pay.test/x"}}
    assert pay_lines(events) == ["已创建续费订单 ord-0001（订阅 s1）"]
    sent = svc.requests("/api/orders")
    assert [r["body"] for r in sent] == ['{"subscription_id":"s1","quantity":1}'] * 2
    keys = [header(r, "Idempotency-Key") for r in sent]
    assert UUID4.match(keys[0]) and keys[0] == keys[1]
    assert [r["path"] for r in svc.requests("/api/refresh")] == ["/api/refresh"]
    assert opened(signed_in, 1) == [["https://pay.test/x"]]

    # A second purchase is another order with another key.
    last = call(signed_in, "create_order", {"planId": "p-pro", "quantity": 2, "subscriptionId": None})
    assert last["result"]["order_id"] == "ord-0002"
    again = svc.requests("/api/orders")[-1]
    assert again["body"] == '{"plan_id":"p-pro","quantity":2}'
    assert UUID4.match(header(again, "Idempotency-Key")) and header(again, "Idempotency-Key") != keys[0]


def test_an_order_without_plan_or_subscription_sends_an_empty_plan(svc, signed_in):
    events, last = run(signed_in, "create_order", {"planId": None, "quantity": 5, "subscriptionId": None})
    assert last == {"error": "BAD_PLAN|套餐不存在"}
    assert [r["body"] for r in svc.requests("/api/orders")] == ['{"plan_id":"","quantity":5}']
    assert pay_lines(events) == []


@pytest.mark.parametrize("pay_url", [
    "HTTPS://pay.test",
    "http://127.0.0.1@evil.test/",
    "http://localhost.evil.test/",
    "https://user@pay.test/",
    "http://10.0.0.1/pay",
    "https://",
    "https://pay.test/a b",
    "javascript:alert(1)",
    "",
    None,
])
def test_an_unsafe_payment_address_is_never_opened(svc, signed_in, pay_url):
    svc.store("a@b.c", pay_url=pay_url)
    events, last = run(signed_in, "create_order", {"planId": "p-basic", "quantity": 3})
    assert last == {"error": UNSAFE}
    # The order exists on the service and its line is in the log.
    assert pay_lines(events) == ["已创建订单 ord-0001（3 台）"]
    assert call(signed_in, "reopen_pay_page", {"url": pay_url or ""}) == {"error": UNSAFE}
    assert opened(signed_in) == []


@pytest.mark.parametrize("pay_url", [
    "http://127.0.0.1:8080/pay?x=1",
    "http://localhost/pay",
    "https://pay.test/x",
    "https://pay.test/?next=--help",
])
def test_a_safe_payment_address_is_opened_as_one_argument(svc, signed_in, pay_url):
    svc.store("a@b.c", pay_url=pay_url)
    last = call(signed_in, "create_order", {"planId": "p-basic", "quantity": 1})
    assert last["result"]["pay_url"] == pay_url
    assert call(signed_in, "reopen_pay_page", {"url": pay_url}) == {"result": None}
    assert opened(signed_in, 2) == [[pay_url], [pay_url]]


@pytest.mark.parametrize("order_id, segment", [
    ("../billing", "%2E%2E%2Fbilling"),
    ("ord-1?x=1#y", "ord-1%3Fx%3D1%23y"),
    ("a/b", "a%2Fb"),
    ("订单", "%E8%AE%A2%E5%8D%95"),
])
def test_the_order_id_is_one_path_segment(svc, signed_in, order_id, segment):
    svc.clear_log()
    assert call(signed_in, "order_status", {"orderId": order_id}) == {"error": "NOT_FOUND|订单不存在"}
    assert [r["path"] for r in svc.requests("/api/orders")] == ["/api/orders/" + segment]
    assert svc.requests("/api/billing") == []


def test_order_status_follows_the_service(svc, signed_in):
    order = call(signed_in, "create_order", {"planId": "p-pro", "quantity": 2})["result"]
    assert call(signed_in, "order_status", {"orderId": order["order_id"]})["result"]["status"] == "pending"
    svc.move_order(order["order_id"], "paid")
    assert call(signed_in, "order_status", {"orderId": order["order_id"]}) == \
        {"result": {"order_id": "ord-0001", "status": "paid", "pay_url": "https://pay.test/x"}}
    assert call(signed_in, "account_info")["result"]["vm_count"] == 3
    records = call(signed_in, "billing")["result"]
    assert [list(r) for r in records] == [["order_id", "plan_name", "quantity", "amount_cents", "paid_at", "status"]]
    assert records[0]["amount_cents"] == 19800 and records[0]["quantity"] == 2


def test_the_lists_reach_the_page_in_order_with_defaults(svc, signed_in):
    assert call(signed_in, "plans") == {"result": [{k: p[k] for k in ("id", "name", "price_cents", "period")}
                                                   for p in PLANS]}
    svc.store("a@b.c", subscriptions=[SUB, {**SUB, "id": "s2", "status": "grace", "device_id": ""},
                                      {k: v for k, v in SUB.items() if k != "device_id"} | {"id": "s3"}])
    subs = call(signed_in, "subscriptions")["result"]
    assert [list(s) for s in subs] == [["id", "plan_id", "plan_name", "status", "expires_at", "auto_renew",
                                        "price_cents", "in_use", "device_id"]] * 3
    assert [(s["id"], s["in_use"], s["device_id"]) for s in subs] == \
        [("s1", False, "dev-0001"), ("s2", False, ""), ("s3", False, "")]
    # One record without a key the page needs makes the whole reply undecodable.
    svc.store("a@b.c", subscriptions=[{k: v for k, v in SUB.items() if k != "auto_renew"}])
    assert "auto_renew" in call(signed_in, "subscriptions")["error"]
    assert call(signed_in, "billing") == {"result": []}


def test_nothing_is_asked_without_a_session(env):
    for command, args in [("plans", {}), ("create_order", {"quantity": 1}), ("order_status", {"orderId": "x"}),
                          ("billing", {}), ("subscriptions", {}), ("cloud_devices", {})]:
        assert call(env, command, args) == {"error": "UNAUTHORIZED|未登录"}


def write_vms(env, vms):
    path = os.path.join(env["VELTO_DATA_DIR"], "state.json")
    with open(path, encoding="utf-8") as f:
        saved = json.load(f)
    saved["vms"] = vms
    with open(path, "w", encoding="utf-8") as f:
        json.dump(saved, f)


def invoke(served, command, args=None):
    req = urllib.request.Request(f"{served.base.rstrip('/')}/__velto/invoke/{command}", data=json.dumps(args or {}).encode(),
                                 method="POST", headers={"X-Velto-Token": served.token})
    with urllib.request.urlopen(req, timeout=60) as resp:
        return json.loads(resp.read())


def test_cloud_devices_are_local_only_by_this_computers_state(svc, signed_in):
    svc.store("a@b.c", devices=[
        {"device_id": "dev-here", "name": "这台", "created": 1700000000, "status": "online", "local": False},
        {"device_id": "dev-away", "name": "那台", "local": True},
        {"device_id": ""},
    ])
    write_vms(signed_in, [{"id": "0a1b2c3d", "name": "虚拟机 1", "machine": "VELTO-0a1b2c3d", "device_id": "dev-here"},
                          {"id": "1a1b2c3d", "name": "虚拟机 2", "machine": "VELTO-1a1b2c3d", "device_id": ""}])
    devices = call(signed_in, "cloud_devices")["result"]
    assert devices == [
        {"device_id": "dev-here", "name": "这台", "created": 1700000000, "status": "online", "local": True},
        {"device_id": "dev-away", "name": "那台", "created": 0, "status": "", "local": False},
        {"device_id": "", "name": "", "created": 0, "status": "", "local": False},
    ]

    # A state file that cannot be read makes no device local; the session of a
    # running client goes on.
    with DevServe(signed_in) as served:
        assert [d["local"] for d in invoke(served, "cloud_devices")["ok"]] == [True, False, False]
        with open(os.path.join(signed_in["VELTO_DATA_DIR"], "state.json"), "w") as f:
            f.write("{not json")
        assert [d["local"] for d in invoke(served, "cloud_devices")["ok"]] == [False, False, False]
