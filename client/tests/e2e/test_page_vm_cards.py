"""The console's VM cards in a real browser against the real backend: what the VM list
of the CorvManage stand-in shows on a card, the stop action, the reset and delete
actions behind their dialogs with the delete's reply as a notice, the broken
states of a card, and the SSH login of a running VM with its password hidden until
asked for."""
import json

import pytest

from page_harness import DevServe, assert_finished_look, ok, open_settings
from test_vm_start import calls_of
from test_vm_teardown import SCALE, machine_with_data_disk
from vm_fixtures import ID, SSH_IMAGE, VM, corvane, edit_vm, env, keyring, svc  # noqa: F401 (fixtures)

CARD = f".card.vm[data-vm='{ID}']"
TOAST = "document.getElementById('toast').classList.contains('show') && document.getElementById('toast').textContent"


def test_stop_reset_and_delete_from_the_card(corvane, env, tmp_path, browser):
    machine_with_data_disk(corvane, env, tmp_path)
    edit_vm(env, exit_ip="203.0.113.9", exit_country="us", exit_city="Los Angeles")
    corvane.run("_sim", "setstate", VM, "running")
    for key, value in [("vpn", "up"), ("exit_ip", "198.51.100.7")]:
        corvane.run("guestproperty", "set", VM, "/velto/status/" + key, value)
    with DevServe(dict(env, VELTO_TEST_TIME_SCALE=SCALE)) as served:
        browser.open(served.url, answers={"client_announcements": ok([])})
        browser.wait(f"{CARD} .vpn[data-vpn=up]", timeout=60000)
        browser.wait_text(f"{CARD} .exit", has="198.51.100.7 · US · Los Angeles")

        browser.click(f"{CARD} [data-act=stop-vm]")
        browser.wait(f"{CARD} .state.idle", timeout=60000)
        assert browser.wait_call("stop_vm")[0]["reply"] == {"ok": None}
        browser.wait_text(f"{CARD} .exit", has="203.0.113.9")  # the assigned exit while it is off
        assert browser.eval(f"document.querySelector(\"{CARD} [data-act=stop-vm]\")") is None

        browser.click(f"{CARD} [data-act=reset-ask]")
        browser.wait(".dlg-reset")
        browser.wait_text(".dlg-reset #dt", has="dev box")
        browser.click(".dlg-reset [data-act=dlg-close]")
        browser.wait(".dlg-reset", state="detached")
        assert browser.calls("reset_vm") == []
        browser.click(f"{CARD} [data-act=reset-ask]")
        browser.click(".dlg-reset [data-act=reset-do]")
        assert browser.wait_call("reset_vm", timeout=60000)[0]["reply"] == {"ok": None}
        assert ["snapshot", VM, "restore", "factory"] in calls_of(corvane, "snapshot")

        browser.click(f"{CARD} [data-act=delete-ask]")
        browser.click(".dlg-delete [data-act=delete-do]")
        reply = browser.wait_call("delete_vm", timeout=60000)[0]["reply"]
        assert reply["ok"]["text"] == "已删除"
        assert browser.wait_for(f"({TOAST} || '') === '已删除'")
        browser.wait(CARD, state="detached")
        assert f'"{VM}"' not in corvane.run("list", "vms").stdout


@pytest.mark.parametrize("found, broken", [(True, "VM_MISSING"), (False, "NEED_CORVANE")])
def test_a_broken_card_says_why_and_offers_only_the_delete(corvane, env, browser, found, broken):
    listed = {"vms": [{"id": ID, "name": "dev box", "state": "missing", "vpn": "", "exit_ip": "", "assigned_ip": ""}],
              "selected": ID, "running": 0, "max_running": 3, "corvane_found": found, "template_ready": True,
              "image_version": ""}
    with DevServe(env) as served:
        browser.open(served.url, answers={"list_vms": ok(listed), "client_announcements": ok([])})
        browser.wait(f"{CARD} .state.broken[data-broken={broken}]", timeout=60000)
        acts = browser.eval(f"[...document.querySelectorAll(\"{CARD} .vm-manage [data-act]\")]"
                            ".map((b) => b.dataset.act)")
        assert acts == ["delete-ask"]


# What the page puts on the clipboard, kept for the test.
RECORD_COPIES = ("window.__copied = []; navigator.clipboard.writeText = async (text) => "
                 "{ window.__copied.push(text); };")


def test_a_running_vm_shows_its_ssh_command_and_its_password_only_when_asked(corvane, env, keyring, browser,
                                                                            tmp_path):
    corvane.run("_sim", "addvm", VM, "--running")
    edit_vm(env, ssh_port=2222, image_version=SSH_IMAGE)
    keyring.store(f"credential:u@x:{ID}", "0f8a5b1e-3c2d-4e6f-9a7b-1c2d3e4f5a6b")
    row = f"{CARD} .ssh-row"
    with DevServe(env) as served:
        browser.open(served.url, answers={"client_announcements": ok([])})
        browser.wait(row, timeout=60000)
        listed = browser.wait_call("list_vms")[-1]["reply"]["ok"]["vms"][0]
        command, password = listed["ssh_cmd"], listed["ssh_pass"]
        assert command.startswith("ssh -p 2222 -o UserKnownHostsFile=") and len(password) == 16
        browser.wait_text(f"{row} .ssh-cmd code", command)
        in_document = f"document.documentElement.outerHTML.includes({password!r})"
        assert browser.eval(in_document) is False
        assert_finished_look(browser, tmp_path / "ssh.png")

        browser.eval(RECORD_COPIES)
        browser.click(f"{row} [data-act=ssh-copy][data-what=cmd]")
        browser.wait(f"{row} [data-what=cmd].done")
        browser.click(f"{row} [data-act=ssh-copy][data-what=pass]")
        browser.wait(f"{row} [data-what=pass].done")
        browser.wait_value("window.__copied", want=[command, password])
        assert browser.eval(in_document) is False

        browser.click(f"{row} [data-act=ssh-show]")
        browser.wait_for(f"document.querySelector({json.dumps(row + ' .ssh-pass code')})?.textContent === {password!r}")
        browser.click(f"{row} [data-act=ssh-show]")
        browser.wait_for(f"!({in_document})")

        # Shown, then the VM goes off: the row goes, and when the VM runs again the
        # password is hidden until asked for anew.
        browser.click(f"{row} [data-act=ssh-show]")
        browser.wait_for(in_document)
        corvane.run("_sim", "setstate", VM, "poweroff")
        browser.wait(row, state="detached")
        assert browser.eval(in_document) is False
        corvane.run("_sim", "setstate", VM, "running")
        browser.wait(row)
        assert browser.eval(in_document) is False

        # Shown, then the user goes to another page and back: hidden again.
        browser.click(f"{row} [data-act=ssh-show]")
        browser.wait_for(in_document)
        open_settings(browser)
        browser.click("[data-act=nav][data-key=home]")
        browser.wait(row)
        assert browser.eval(in_document) is False
