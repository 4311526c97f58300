"""Opening a VM from its card in a real browser against the real backend: the start
runs through the service stand-in, the entrance forwarder, the CorvManage stand-in and
the stand-in VM's agent; the busy card shows the start's stage messages and step
list, then the card shows the VM running, or the failure's problem card."""
import pytest

import time

from page_harness import Browser, DevServe, PageError, ok
from test_vm_start import echo, gateway_config, prepare  # noqa: F401 (fixture)
from vm_fixtures import ID, VM, corvane, edit_vm, env, keyring, svc  # noqa: F401 (fixtures)

# Every text the busy card's message line showed, collected as the page draws it.
WATCH_JS = """(() => {
  window.__busyTexts = [];
  new MutationObserver(() => {
    const el = document.querySelector('.busy-msg .m');
    const text = el && el.textContent.trim();
    if (text && window.__busyTexts[window.__busyTexts.length - 1] !== text) window.__busyTexts.push(text);
  }).observe(document.getElementById('app'), { subtree: true, childList: true, characterData: true });
})()"""


def wait_long(browser, sel, state="visible", limit=300):
    """browser.wait for a whole start, which on a loaded machine outlasts one call to the
    driver: rounds of 60 s until `limit` seconds have passed."""
    deadline = time.monotonic() + limit
    while True:
        try:
            return browser.wait(sel, state=state, timeout=60000)
        except PageError:
            if time.monotonic() > deadline:
                raise


def vm_list(state, vpn=""):
    return {"vms": [{"id": ID, "name": "dev box", "state": state, "vpn": vpn}], "selected": ID,
            "running": 1 if state == "running" else 0, "max_running": 3, "corvane_found": True,
            "template_ready": True, "image_version": ""}


@pytest.fixture
def browser():
    with Browser() as b:
        yield b


def open_console(browser, e):
    served = DevServe(e)
    browser.open(served.url, answers={"list_vms": ok(vm_list("poweroff")), "client_announcements": ok([])})
    browser.wait(f"[data-act=open-vm][data-id='{ID}']", timeout=60000)
    browser.eval(WATCH_JS)
    return served


def test_open_shows_the_stages_then_the_running_vm(corvane, env, svc, echo, browser):
    e = prepare(corvane, env, svc, gateway_config(echo()), scale="0.3", boot_delay=3)
    with open_console(browser, e):
        browser.click(f"[data-act=open-vm][data-id='{ID}']")
        browser.wait(".card.busy")
        browser.wait(".steps .step[data-step=config]")
        browser.answer({"list_vms": ok(vm_list("running", "up")), "client_announcements": ok([])})
        wait_long(browser, ".card.busy", state="detached")
        browser.wait(f".card.vm[data-vm='{ID}'] .state.ok")
        seen = browser.eval("window.__busyTexts")
        for text in ("正在向服务器获取网络配置…", "等待虚拟机系统启动（通常 10–30 秒，慢的机器会久一些）…", "正在连接 VPN…"):
            assert text in seen, seen
        assert browser.eval("document.querySelector('.problem')") is None
        assert browser.wait_call("start_vm")[0]["args"] == {"id": ID}


def test_a_failed_start_leaves_its_problem_card(corvane, env, svc, echo, browser):
    e = prepare(corvane, env, svc, gateway_config(echo()), scale="0.1", vpn="failed",
                last_error="exit_unreachable:no route")
    with open_console(browser, e):
        browser.click(f"[data-act=open-vm][data-id='{ID}']")
        wait_long(browser, f".card.vm[data-vm='{ID}'] .problem[data-code=VPN_FAILED]")
        text = browser.text(f".card.vm[data-vm='{ID}'] .problem")
        assert "网络没有连上" in text and "已连上网关服务器，但出口线路不通，我们会尽快处理" in text
        assert "VPN_FAILED" not in text


def test_reconnect_hides_the_boot_steps_and_can_be_cancelled(corvane, env, svc, echo, browser):
    # A VM marked running without a guest behind it: the reconnect passes its network
    # check and then waits for an agent that never answers, until it is cancelled.
    corvane.run("_sim", "addvm", VM, "--running")
    edit_vm(env, fwd_ready=True)
    svc.config(device_config=gateway_config(echo()))
    with DevServe(env) as served:
        browser.open(served.url, answers={"list_vms": ok(vm_list("running", "failed")), "client_announcements": ok([])})
        browser.wait(f"[data-act=reconnect-vm][data-id='{ID}']")
        browser.click(f"[data-act=reconnect-vm][data-id='{ID}']")
        wait_long(browser, ".busy-msg .m:text('等待虚拟机系统启动')")
        steps = browser.eval("[...document.querySelectorAll('.steps .step')].map((e) => e.dataset.step)")
        assert steps == ["config", "net_check", "net_config", "vpn", "exit", "sso"]
        assert browser.eval("document.querySelector('.steps .step.run').dataset.step") == "net_check"
        browser.click(".busy [data-act=cancel-task]")
        browser.wait(".card.busy", state="detached", timeout=30000)
        assert browser.wait_call("reconnect_vm")[0]["reply"] == {"err": "CANCELLED|已取消"}
        assert browser.eval("document.querySelector('.problem')") is None
