"""Creating the first VM from the page in a real browser against the real backend:
the set-up view's check allows it, the dialog proposes a name, the hypervisor is
asked for and installed, and the creation view's four rows advance through the
install, the image, the new machine and its start, until the console shows the new
VM's card. A start that fails after the VM was recorded leaves that VM on the
console with its error, and the retry starts it rather than creating another."""
import json
import os
import time

import pytest

from page_harness import DevServe, NO_VMS, ok, open_settings
from test_vm_create import fault, machines, mac, world  # noqa: F401 (fixtures)
from test_vm_start import echo, gateway_config  # noqa: F401 (fixture)
from net_fixtures import need_root
from vm_fixtures import CORVMANAGE, corvane, keyring, svc  # noqa: F401 (fixtures)

# The rows of the creation view that were current, in the order the page showed them.
WATCH_JS = """(() => {
  window.__rows = [];
  new MutationObserver(() => {
    const el = document.querySelector('.create-rows .step.run');
    const row = el && el.dataset.row;
    if (row && window.__rows[window.__rows.length - 1] !== row) window.__rows.push(row);
  }).observe(document.getElementById('app'), { subtree: true, childList: true, attributes: true });
})()"""


def recorded_vm(env, limit=300):
    """The id of the VM in state.json, once the creation has recorded it."""
    path = os.path.join(env["VELTO_DATA_DIR"], "state.json")
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            with open(path, encoding="utf-8") as f:
                vms = json.load(f).get("vms", [])
            if vms:
                return vms[0]["id"]
        except (OSError, ValueError):
            pass
        time.sleep(0.2)
    raise AssertionError("no VM was recorded")


def test_the_first_vm_is_created_from_the_setup_view(world, svc, echo, browser):
    need_root()
    svc.config(device_config=gateway_config(echo()))
    with DevServe(world) as served:
        browser.open(served.url, answers={"list_vms": ok(NO_VMS), "client_announcements": ok([])})
        browser.wait(".setup [data-act=create-open]", timeout=60000)
        browser.click("[data-act=create-open]")
        browser.wait("#newvm-name")
        browser.wait_value("document.getElementById('newvm-name').value", want="虚拟机 1")
        browser.fill("#newvm-name", "dev box")
        browser.click("[data-act=newvm-go]")
        # No hypervisor yet: the page asks, then creates again with leave to install.
        browser.wait(".dlg-corvane [data-act=corvane-create]", timeout=60000)
        assert browser.wait_call("create_vm")[0]["args"]["allowCorvaneInstall"] is False
        browser.eval(WATCH_JS)
        browser.click("[data-act=corvane-create]")
        browser.wait(".creating .create-rows")
        vm_id = recorded_vm(world)
        vm = {"id": vm_id, "name": "dev box", "state": "running", "vpn": "up"}
        browser.answer({"list_vms": ok(dict(NO_VMS, vms=[vm], selected=vm_id, running=1)),
                        "client_announcements": ok([])})
        browser.wait_long(f".card.vm[data-vm='{vm_id}']")
        calls = browser.wait_call("create_vm", count=2)
        # The account's first free subscription, chosen in the dialog, goes along.
        assert calls[1]["args"] == {"name": "dev box", "planId": None, "subscriptionId": "sub-0001",
                                    "allowCorvaneInstall": True}
        assert calls[1]["reply"] == {"ok": vm_id}
        browser.wait_value("window.__rows", want=["prep", "image", "vm"])


@pytest.mark.parametrize("release_list_delay", [0, 5], ids=["prompt", "late-release-list"])
def test_the_image_row_offers_the_hand_placed_file(world, svc, browser, release_list_delay):
    # The download hangs while the user turns to the hand-placed file: real time keeps
    # its stall limit (30 s) from ending it first on a slow machine. A release list
    # that answers late brings the click before the download has begun.
    env = dict(world, VELTO_TEST_CORVMANAGE=CORVMANAGE, VELTO_TEST_TIME_SCALE="1")
    rules = [{"path": "/dl/image/velto-1.0.0.ova", "delay": 120}]
    if release_list_delay:
        rules.append({"path": "/api/manifest", "delay": release_list_delay})
    svc.faults(*rules)
    with DevServe(env) as served:
        browser.open(served.url, answers={"list_vms": ok(NO_VMS), "client_announcements": ok([])})
        browser.wait(".setup [data-act=create-open]", timeout=60000)
        browser.click("[data-act=create-open]")
        browser.wait("#newvm-name")
        browser.click("[data-act=newvm-go]")
        browser.wait(".create-rows .step.run[data-row=image] [data-act=use-local-image]", timeout=60000)
        images = os.path.join(world["VELTO_DATA_DIR"], "images")
        hint = browser.wait_text(".local-image", has="velto-1.0.0.ova")
        assert "velto-1.0.0.ova" in hint and images in hint
        browser.click("[data-act=use-local-image]")
        browser.wait(".create-rows .step.fail[data-row=image]", timeout=60000)
        browser.wait_text(".creating .err-line", start=f"在 {images} 里没有找到可用的系统文件。需要的是 velto-1.0.0.ova")
        assert browser.wait_call("use_local_image")
        browser.click("[data-act=create-back]")
        browser.wait_view("setup")


# The hypervisor refuses the first start of the next new machine: the creation fails
# after the VM was recorded.
BOOT_REFUSED = {"args": ["startvm"], "stderr": "the machine is locked by another session", "times": 1}


def create_failing_start(browser, corvane, env, name):
    """Creates `name` through the new-VM dialog (open) with its first start refused;
    the id of the VM the failed creation left recorded."""
    fault(corvane, BOOT_REFUSED)
    browser.wait("#newvm-name")
    browser.fill("#newvm-name", name)
    browser.click("[data-act=newvm-go]")
    browser.wait_long(".creating [data-act=create-retry]")
    browser.wait_text(".creating .err-line", has="the machine is locked")
    browser.wait_value("document.querySelector('.create-rows .step.fail').dataset.row", want="vm")
    with open(os.path.join(env["VELTO_DATA_DIR"], "state.json"), encoding="utf-8") as f:
        vm = next(v for v in json.load(f)["vms"] if v["name"] == name)
    return vm["id"]


def test_a_vm_left_by_a_failed_start_shows_on_the_console_and_the_retry_starts_it(world, corvane, svc, echo,
                                                                                   browser):
    need_root()
    env = dict(world, VELTO_TEST_CORVMANAGE=CORVMANAGE)
    svc.config(device_config=gateway_config(echo()))
    with DevServe(env) as served:
        browser.open(served.url, answers={"client_announcements": ok([])})
        browser.wait(".setup [data-act=create-open]", timeout=60000)
        browser.click("[data-act=create-open]")
        first = create_failing_start(browser, corvane, env, "dev box")
        # Back leads to the half-made VM's card with the error, and so does the console tab.
        browser.click("[data-act=create-back]")
        card = f".card.vm[data-vm='{first}']"
        browser.wait(f"{card} .problem")
        browser.wait_text(f"{card} .problem", has="the machine is locked")
        browser.click("[data-act=nav][data-key=home]")
        browser.wait_view("dash")
        browser.wait(f"{card} .problem")

        # A second VM, from the settings page; its retry starts the VM the failure left,
        # on the creation view's row of the new machine.
        open_settings(browser, "vms")
        browser.click(".set-vm-foot [data-act=create-open]")
        second = create_failing_start(browser, corvane, env, "second")
        browser.eval(WATCH_JS)
        browser.click("[data-act=create-retry]")
        done = f".card.vm[data-vm='{second}']"
        browser.wait_long(f"{done} .vpn.up")
        browser.wait_value("window.__rows", want=["vm"])
        assert [c["args"] for c in browser.calls("start_vm")] == [{"id": second}]
        assert len(browser.calls("create_vm")) == 2
        assert browser.text(f"{done} .problem") is None
        assert sorted(machines(corvane)) == sorted(["VELTO-Template", f"VELTO-{first}", f"VELTO-{second}"])
        assert corvane.info(f"VELTO-{second}")["VMState"] == "running"
