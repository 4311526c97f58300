"""The store and the billing page in a real browser against the real backend and the
service stand-in: buying with the purchase and payment-wait dialogs (the poll on
Playwright's clock), renewing, and what the billing page and the quota dialog say
about subscriptions, payments and slots held by VMs of other computers; a new VM
asks for a free slot and creates with the subscription chosen in its dialog."""
import datetime
import json
import os
import ssl
import subprocess
import time
import urllib.request

import pytest

from page_harness import HOLD, Browser, DevServe, assert_finished_look, err, ok, open_settings

from service_fixtures import env, keyring, svc  # noqa: F401
from test_api_store import mac, opened  # noqa: F401 (fixture)

DEV = os.environ["VELTO_DEV"]
PW = "correct-horse-1"
PLANS = [{"id": "p-lite", "name": "轻量版", "price_cents": 4900, "period": "month"},
         {"id": "p-pro", "name": "专业版", "price_cents": 9900, "period": "month"},
         {"id": "p-max", "name": "旗舰版", "price_cents": 19900, "period": "month"}]
TOAST = "document.getElementById('toast').textContent"
TOAST_SHOWN = "document.getElementById('toast').classList.contains('show')"


@pytest.fixture(scope="module")
def browser():
    with Browser() as b:
        yield b


@pytest.fixture
def page(mac, svc, browser):
    """Signs in through velto-dev, then loads the page; returns the browser once it has
    landed on `lands`."""
    with DevServe(mac) as served:
        def load(lands="empty", **fields):
            r = subprocess.run([DEV, "call", "login", json.dumps({"server": svc.url, "email": "a@b.c", "password": PW})],
                               env=mac, capture_output=True, text=True, timeout=60)
            assert r.stdout.strip().splitlines()[-1] == '{"result":null}'
            browser.open(served.url, **fields)
            browser.wait_view(lands)
            return browser
        yield load


def toast_after(b, text):
    b.wait_for(f"{TOAST_SHOWN} && {TOAST} === {json.dumps(text)}")


def test_buying_waits_for_the_payment_on_the_pages_clock(page, svc, mac, tmp_path):
    svc.add_account("a@b.c", PW, vm_count=0)
    svc.store("a@b.c", plans=PLANS, pay_url="https://pay.test/order?id=1")
    b = page(clock=True)
    b.click(".empty-hero [data-act=buy-open]")
    b.wait(".plan")
    assert b.eval("[...document.querySelectorAll('.plan')].map((p) => [p.innerText, p.getAttribute('aria-pressed')])") == [
        ["轻量版\n¥49.00 / 月 / 台", "false"], ["专业版\n¥99.00 / 月 / 台", "true"], ["旗舰版\n¥199.00 / 月 / 台", "false"]]
    b.wait_text(".buy-total", "合计\n¥99.00\n/ 月")

    # The stepper stops at 1 and at 10.
    b.click("[data-act=qty][data-d='-1']")
    b.wait_text(".stepper output", "1")
    for _ in range(12):
        b.click("[data-act=qty][data-d='1']")
    b.wait_text(".stepper output", "10")
    b.wait_text(".buy-total b", "¥990.00")
    for _ in range(8):
        b.click("[data-act=qty][data-d='-1']")
    b.click("[data-act=plan][data-id=p-max]")
    b.wait_text(".buy-total b", "¥398.00")
    assert_finished_look(b, tmp_path / "buy.png")

    b.click("[data-act=pay]")
    b.wait(".dlg-paywait")
    b.wait_text(".dlg-paywait h3", "等待支付完成")
    b.wait_text(".dlg-paywait p", has="（订单号 ord-0001）")
    assert b.calls("create_order")[-1]["args"] == {"planId": "p-max", "quantity": 2, "subscriptionId": None}
    assert opened(mac, 1) == [["https://pay.test/order?id=1"]]

    # The dialog stays on Escape and on a click beside it.
    b.press("body", "Escape")
    b.eval("document.querySelector('.modal').dispatchEvent(new MouseEvent('click', {bubbles: true})), 1")
    b.wait_for("!!document.querySelector('.dlg-paywait')")

    b.clock(pause=True)
    b.click("[data-act=paywait-check]")
    toast_after(b, "还没有确认到账，确认收款一般需要几分钟")
    b.click("[data-act=paywait-reopen]")
    b.wait_call("reopen_pay_page")
    assert opened(mac, 2) == [["https://pay.test/order?id=1"]] * 2

    # The poll runs every 2.5 s and keeps quiet while the order is open.
    checks = len(b.calls("order_status"))
    b.clock(run=2500)
    b.wait_call("order_status", count=checks + 1)
    b.wait_for("!!document.querySelector('.dlg-paywait')")

    svc.move_order("ord-0001", "paid")
    b.clock(run=2500)
    toast_after(b, "支付成功，已购买 2 台")
    b.wait(".dlg-paywait", state="detached")
    b.wait_view("setup")
    b.wait_value("[S.order, S.payTimer, S.qty]", want=[None, None, 1])


@pytest.mark.parametrize("status, toast", [("canceled", "订单已取消"), ("refunded", "订单已退款")])
def test_a_cancelled_or_refunded_order_ends_the_wait(page, svc, status, toast):
    svc.add_account("a@b.c", PW, vm_count=0)
    svc.store("a@b.c", plans=PLANS[:1], pay_url="http://127.0.0.1:8080/pay")
    b = page(clock=True)
    b.click(".empty-hero [data-act=buy-open]")
    b.wait(".plan.on")  # a single plan is chosen at once
    b.click("[data-act=pay]")
    b.wait(".dlg-paywait")
    b.clock(pause=True)
    svc.move_order("ord-0001", status)
    b.clock(run=2500)
    toast_after(b, toast)
    b.wait(".dlg-paywait", state="detached")
    b.wait_view("empty")


def test_purchase_failures_stay_in_the_dialog(page, svc):
    svc.add_account("a@b.c", PW, vm_count=0)
    b = page()
    # No plans on sale: the cards' place says so and what to do; nothing to pay for.
    b.click(".empty-hero [data-act=buy-open]")
    b.wait(".plans-note.none")
    b.wait_text(".plans-note b", "现在没有可以购买的套餐")
    b.wait_for("document.querySelector('[data-act=pay]').disabled")
    b.wait_for("!document.querySelector('.dlg .buy-total')")
    b.click(".dlg [data-act=dlg-close]")

    # An empty list is not kept: the next opening asks again. A failed request says why,
    # and its retry asks once more.
    b.answer({"plans": err("NETWORK|连不上服务器")})
    b.click(".empty-hero [data-act=buy-open]")
    b.wait(".plans-note.failed")
    b.wait_text(".plans-note.failed p", "连不上服务器")
    b.answer({"plans": None})
    svc.store("a@b.c", plans=PLANS, pay_url="https://user@pay.test/")
    b.click("[data-act=plans-reload]")
    b.wait(".plan.on[data-id=p-pro]")
    assert len(b.calls("plans")) == 3
    b.click("[data-act=pay]")
    b.wait_for("document.querySelector('.dlg-buy .err-line')?.textContent === '支付地址不安全，已拒绝打开'")
    assert not b.eval("document.querySelector('[data-act=pay]').disabled")


SUB = {"plan_id": "p-pro", "plan_name": "专业版", "auto_renew": False, "price_cents": 9900}


def subscription(sid, status, left, device=""):
    return {"id": sid, **SUB, "status": status, "expires_at": int(time.time()) + left, "device_id": device}


def day(seconds):
    return datetime.datetime.fromtimestamp(seconds).strftime("%Y-%m-%d")


LOCAL_VM = {"id": "0a1b2c3d", "name": "<i>我的</i>虚拟机", "state": "running", "device_id": "dev-here"}


def test_the_billing_page_explains_every_subscription(page, svc, tmp_path):
    svc.add_account("a@b.c", PW, vm_count=5, devices=["dev-here", "dev-away"])
    subs = [
        ("s-today", "active", 3 * 3600, "dev-here", "今天到期", "warn", True),
        ("s-2days", "active", 30 * 3600, "", "还剩 2 天到期", "warn", True),
        ("s-month", "active", 30 * 86400, "dev-gone", "订阅中", "ok", False),
        ("s-odd", "paused", 30 * 86400, "", "已到期", "fail", True),
        ("s-grace", "grace", 30 * 86400, "dev-away", "已到期 · 宽限期内仍可使用，请尽快续费", "warn", True),
    ]
    svc.store("a@b.c", subscriptions=[subscription(s, st, left, dev) for s, st, left, dev, *_ in subs],
              devices=[{"device_id": "dev-here", "name": "这台", "local": False},
                       {"device_id": "dev-away", "name": "<b>旧电脑</b>", "created": 1700000000, "local": True}])
    b = page(lands="setup")
    b.answer({"list_vms": ok({"vms": [LOCAL_VM], "selected": "0a1b2c3d", "running": 1, "max_running": 3,
                              "corvane_found": True, "template_ready": True, "image_version": ""})})
    b.click("[data-act=nav][data-key=billing]")
    b.wait_call("cloud_devices")
    b.wait(".sub-row[data-sub=s-grace]")
    # The figures count the list below them: five bought, three held by a VM (one of
    # them a device the service no longer lists).
    b.wait_text(".bill-head p", start="每台虚拟机单独订阅，按月计费。已购买 5 台，已创建 3 台。\n每月到期前手动续费")

    rows = b.eval("""[...document.querySelectorAll('.sub-row[data-sub]')].map((r) => ({
        id: r.dataset.sub,
        title: r.querySelector('.sub-title b').innerText,
        status: r.querySelector('.sub-status').innerText,
        tone: r.querySelector('.sub-status').className.split(' ')[1],
        mark: r.querySelector('.sub-status .ic, .sub-status .run-dot').getAttribute('class'),
        vm: r.querySelector('.sub-vm').innerText,
        release: !!r.querySelector('[data-act=release-ask]'),
        primary: r.querySelector('[data-act=renew]').classList.contains('primary'),
        until: r.querySelector('.sub-until').innerText,
    }))""")
    assert [r["id"] for r in rows] == [s[0] for s in subs]
    assert [r["title"] for r in rows] == [f"订阅 {i}" for i in range(1, 6)]
    for row, (_, _, left, _, text, tone, urge) in zip(rows, subs):
        assert (row["status"], row["tone"], row["primary"]) == (text, tone, urge), row
        # Each tone has its own shape: warning sign, cross, running dot.
        assert {"warn": "ic warn", "fail": "ic fail", "ok": "run-dot"}[tone] in row["mark"]
    assert rows[0]["until"] == day(int(time.time()) + 3 * 3600)
    # The VM of each subscription: this computer's by its name, another computer's by
    # the service's name and day, an unknown one generically; free ones say so.
    assert [(r["vm"], r["release"]) for r in rows] == [
        ("虚拟机：<i>我的</i>虚拟机", False),
        ("空闲，还没有创建虚拟机", False),
        ("虚拟机：其他电脑上的虚拟机", False),
        ("空闲，还没有创建虚拟机", False),
        (f"虚拟机：「<b>旧电脑</b>」（{day(1700000000)} 创建，不在这台电脑上）", True),
    ]
    b.wait_text(".billing .orphans b", "有 1 台虚拟机不在这台电脑上，也占着购买数量")
    b.wait_text(".bill-empty b", "暂无账单")
    b.wait_value("document.querySelector('.bill-empty img').getAttribute('src')", want="images/mascot-sleep.svg")
    assert_finished_look(b, tmp_path / "billing.png")

    # The release button opens the release dialog for that device.
    b.click(".sub-row[data-sub=s-grace] [data-act=release-ask]")
    b.wait_text(".dlg h3", "解除「<b>旧电脑</b>」的占用？")
    b.click(".dlg [data-act=dlg-close]")

    # A cloud list that cannot be had shows no orphan and names other VMs generically.
    b.answer({"cloud_devices": err("服务器返回 502 Bad Gateway")})
    b.click("[data-act=nav][data-key=billing]")
    b.wait_call("cloud_devices", count=2)
    b.wait_for("!document.querySelector('.billing .orphans')")
    b.wait_text(".sub-row[data-sub=s-grace] .sub-vm", "虚拟机：其他电脑上的虚拟机")


def test_payment_records_and_a_failed_load(page, svc):
    svc.add_account("a@b.c", PW, vm_count=0)
    svc.store("a@b.c", records=[{"order_id": "ord-9", "plan_name": "专业版", "quantity": 3, "amount_cents": 29700,
                                 "paid_at": 1700000000, "status": "refunded"}])
    b = page()
    b.click("[data-act=nav][data-key=billing]")
    b.wait(".bill-row")
    b.wait_text(".bill-row", f"{day(1700000000)}\n专业版 × 3\n¥297.00\n已支付\n订单号\nord-9")
    b.wait_text(".sub-none", "还没有订阅。")

    # Either list failing keeps what the page showed and says why.
    svc.faults({"path": "/api/subscriptions", "status": 500, "body": {"code": "INTERNAL", "error": "服务暂时不可用"}})
    b.click("[data-act=nav][data-key=billing]")
    b.wait_for("document.querySelector('.billing .err-line')?.textContent === '服务暂时不可用'")
    b.wait_text(".bill-row .bill-plan", "专业版 × 3")


def test_renewing_from_the_billing_page(page, svc):
    svc.add_account("a@b.c", PW, vm_count=1)
    svc.store("a@b.c", subscriptions=[subscription("s1", "grace", -3600)], pay_url="https://pay.test/renew")
    b = page(lands="setup", clock=True)
    b.click("[data-act=nav][data-key=billing]")
    b.wait(".sub-row[data-sub=s1] [data-act=renew].primary")
    b.click(".sub-row[data-sub=s1] [data-act=renew]")
    b.wait(".dlg-paywait")
    b.wait_text(".dlg-paywait h3", "等待续费完成")
    assert b.calls("create_order")[-1]["args"] == {"planId": None, "quantity": 1, "subscriptionId": "s1"}
    b.clock(pause=True)
    svc.move_order("ord-0001", "paid")
    b.clock(run=2500)
    toast_after(b, "续费成功")
    b.wait_for("document.querySelector('.sub-row[data-sub=s1] .sub-status')?.innerText === '订阅中'")
    b.wait_view("billing")


def test_the_billing_figures_count_the_list_shown(page, svc):
    svc.add_account("a@b.c", PW, vm_count=1)
    b = page(lands="setup")
    subs_card = "(document.querySelector('.bill-subs')?.innerText ?? '').trim()"
    # A list that did not come says so, with a retry; it is not an empty list.
    b.answer({"subscriptions": err("服务器返回 502 Bad Gateway")})
    b.click("[data-act=nav][data-key=billing]")
    b.wait(".bill-subs [data-act=go-billing]")
    assert b.eval(subs_card).startswith("订阅没有读出来。")
    # While it is on its way, neither.
    b.answer({"subscriptions": HOLD})
    b.click(".bill-subs [data-act=go-billing]")
    b.wait_for(f"{subs_card} === '正在读取订阅…'")
    # The account counts one VM bought, the list none: the figures above the list are the list's.
    # A request the page makes meanwhile (a refresh of the account) gets the same list.
    b.answer({"subscriptions": ok([])})
    b.release("subscriptions", ok([]))
    b.wait_for(f"{subs_card} === '还没有订阅。'")
    b.wait_text(".bill-head p", start="每台虚拟机单独订阅，按月计费。已购买 0 台，已创建 0 台。")


def test_the_quota_dialog_points_at_held_slots(page, svc):
    svc.add_account("a@b.c", PW, vm_count=2, devices=["dev-away"])
    svc.store("a@b.c", devices=[{"device_id": "dev-away", "name": "旧的"}], plans=PLANS)
    b = page(lands="setup")
    b.eval("openQuota(), 1")
    b.wait_call("cloud_devices")
    b.wait(".dlg-quota .orphans")
    b.wait_text(".dlg-quota h3", "已购买的虚拟机都已创建")
    b.wait_text(".dlg-quota p", start="你已购买的 2 台虚拟机都已创建。")
    b.wait_text(".dlg-quota .orphans b", "有 1 台虚拟机不在这台电脑上，也占着购买数量")
    b.click(".dlg-quota [data-act=dlg-buy]")
    b.wait(".dlg-buy .plan.on[data-id=p-pro]")
    b.click(".dlg [data-act=dlg-close]")
    b.eval("openQuota(), 1")
    b.wait(".dlg-quota .orphans")
    b.click(".dlg-quota [data-act=dlg-billing]")
    b.wait_view("billing")
    assert b.eval("S.dialog") is None


def test_english_texts(page, svc):
    svc.add_account("a@b.c", PW, vm_count=0)
    svc.store("a@b.c", plans=PLANS[:2], subscriptions=[subscription("s1", "active", 30 * 3600)])
    b = page(storage={"velto.lang": "en"})
    b.click(".empty-hero [data-act=buy-open]")
    b.wait(".plan.on")
    b.wait_text(".dlg-buy h3", "Buy a virtual machine")
    b.wait_text(".plan.on .plan-price", "¥99.00 / month / VM")
    b.click(".dlg [data-act=dlg-close]")
    b.click("[data-act=nav][data-key=billing]")
    b.wait(".sub-row[data-sub=s1]")
    b.wait_text(".sub-row[data-sub=s1] .sub-status", "2 days left")
    b.wait_text(".bill-empty b", "No bills yet")
    b.wait_text(".sub-heads", "Subscription\nStatus\nValid until")


def elsewhere(svc, credential, sub=None):
    """A VM made on another computer: a device registered with the stand-in, naming the
    subscription it uses when `sub` is given; its identifier."""
    ctx = ssl.create_default_context(cafile=svc.ca)

    def post(path, body, token=""):
        headers = {"Content-Type": "application/json", **({"Authorization": "Bearer " + token} if token else {})}
        req = urllib.request.Request(svc.url + path, data=json.dumps(body).encode(), headers=headers, method="POST")
        with urllib.request.urlopen(req, context=ctx, timeout=10) as resp:
            return json.loads(resp.read())

    token = post("/api/login", {"email": "a@b.c", "password": PW})["access_token"]
    return post("/api/devices", {"credential": credential, "name": "Mac / 别处", **({"subscription_id": sub} if sub else {})},
                token)["device_id"]


def new_vm(b):
    b.click(".set-vm-foot [data-act=create-open]")
    b.wait(".dlg-newvm, .dlg-quota")


def test_a_new_vm_without_a_free_slot_opens_the_quota_dialog(page, svc):
    svc.add_account("a@b.c", PW, vm_count=2, devices=["dev-1", "dev-2"])
    svc.store("a@b.c", plans=PLANS)
    b = page(lands="setup")
    open_settings(b, "vms")
    new_vm(b)
    b.wait(".dlg-quota .orphans")
    b.wait_text(".dlg-quota [data-act=dlg-buy]", "购买虚拟机")
    b.wait_text(".dlg-quota [data-act=dlg-billing]", "查看并解除占用")
    assert b.calls("create_vm") == []


def test_the_new_vm_takes_the_chosen_free_subscription_and_a_full_quota_opens_the_quota_dialog(page, svc):
    svc.add_account("a@b.c", PW, vm_count=5, devices=["dev-1", "dev-2"])
    svc.store("a@b.c", plans=PLANS)
    taken = elsewhere(svc, "cred-a", sub="sub-0004")
    b = page(lands="setup")
    open_settings(b, "vms")

    # Without the list there is nothing to choose.
    b.answer({"subscriptions": err("服务器返回 502 Bad Gateway")})
    new_vm(b)
    assert b.eval("!!document.querySelector('.dlg-newvm .sub-dd')") is False
    b.click(".dlg [data-act=dlg-close]")
    b.answer({"subscriptions": None})

    # Subscriptions 3 and 5 are free (4 went to the other computer's VM); each keeps its
    # number from the billing page, and the first is chosen.
    new_vm(b)
    b.wait_text(".dlg-newvm .sub-dd-btn", start="订阅 3 · 轻量版 · 有效期至 ")
    b.click(".dlg-newvm [data-act=newvm-subs]")
    options = b.eval("[...document.querySelectorAll('.sub-dd-list [data-act=newvm-sub]')].map((o) => o.dataset.id)")
    assert options == ["sub-0003", "sub-0005"]
    b.click(".sub-dd-list [data-id=sub-0005]")
    b.wait_text(".dlg-newvm .sub-dd-btn", start="订阅 5 · ")
    assert b.eval("!!document.querySelector('.sub-dd-list')") is False

    # The other computer fills the last two slots meanwhile: the service refuses the
    # creation, and the quota dialog says why instead of an error with a retry.
    elsewhere(svc, "cred-b")
    elsewhere(svc, "cred-c")
    b.click("[data-act=newvm-go]")
    b.wait(".dlg-quota")
    call = b.wait_call("create_vm")[0]
    assert call["args"]["subscriptionId"] == "sub-0005"
    assert call["reply"]["err"].startswith("NO_QUOTA|")
    b.wait_view("settings")
    b.wait_text(".dlg-quota p", start="你已购买的 5 台虚拟机都已创建。")

    # The subscription the other computer named is the one its VM holds.
    b.wait(".dlg-quota .orphans")
    b.click(".dlg-quota [data-act=dlg-billing]")
    b.wait(".sub-row[data-sub=sub-0004] .sub-ids code")
    b.wait_text(".sub-row[data-sub=sub-0004] .sub-ids code", taken)
