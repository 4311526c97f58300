"""The shared-folder row of a VM card and its change dialog in a real browser: the
folder with its open button (the backend's refusal as a toast), the change offered
only while the VM is stopped, the picked folder's counts and warnings in words, move
or keep only when the old folder holds items, and what the change reports. The VM
list, the picker, the check and the change are answered by the driver."""
import json

import pytest

from page_harness import Browser, DevServe, ok
from vm_fixtures import ID, corvane, env, keyring, svc  # noqa: F401 (fixtures)

OLD = "/Users/u/VELTO-Shared/dev-box"
NEW = "/Volumes/Disk/share"


def vm_list(state, share_dir=OLD):
    vm = {"id": ID, "name": "dev box", "state": state, "vpn": "up", "share_dir": share_dir}
    return {"vms": [vm], "selected": ID, "running": 1 if state == "running" else 0, "max_running": 3,
            "corvane_found": True, "template_ready": True, "image_version": ""}


@pytest.fixture
def browser():
    with Browser() as b:
        yield b


def test_row_and_change(env, browser):
    with DevServe(env) as served:
        browser.open(served.url, answers={"list_vms": ok(vm_list("running")), "client_announcements": ok([])})
        browser.wait(".share-row", timeout=60000)
        browser.wait_text(".share-row .share-dir", OLD)
        assert browser.eval("document.querySelector('[data-act=share-change]')") is None
        # The real backend: this VM has no folder in state.json.
        browser.click("[data-act=share-open]")
        browser.wait_for("document.getElementById('toast').textContent.startsWith('这台虚拟机还没有共享文件夹')")
        assert browser.calls("open_share_dir")[-1]["args"] == {"id": ID}

        browser.answer({"list_vms": ok(vm_list("stopped")), "pick_share_dir": ok(NEW),
                        "share_check": ok({"path": NEW, "old_files": 3, "new_files": 1,
                                           "warnings": ["mac_privacy", "mac_volume"]}),
                        "set_share_dir": ok({"moved": 1, "conflicts": ["same"], "failed": ["link"]})})
        browser.wait("[data-act=share-change]")
        browser.click("[data-act=share-change]")
        browser.wait(".dlg-share")
        assert browser.calls("pick_share_dir")[-1]["args"] == {"id": ID, "title": "选择共享文件夹"}
        assert browser.calls("share_check")[-1]["args"] == {"id": ID, "path": NEW}
        browser.wait_text(".share-counts", "现在的文件夹里有 3 项，新文件夹里有 1 项。")
        warnings = json.loads(browser.eval("JSON.stringify([...document.querySelectorAll('.share-warn')]"
                                           ".map(w => w.textContent))"))
        assert len(warnings) == 2 and "隐私" in warnings[0] and "外接磁盘" in warnings[1]
        # Moving is the default; keeping is one click away.
        browser.click("[data-act=share-mode][data-move='0']")
        browser.click("[data-act=share-mode][data-move='1']")
        browser.click("[data-act=share-go]")
        browser.wait_call("set_share_dir")
        assert browser.calls("set_share_dir")[-1]["args"] == {"id": ID, "path": NEW, "moveFiles": True}
        browser.wait_for("document.getElementById('toast').textContent === '共享文件夹已更改，搬过去 1 项，2 项没有搬'")
        browser.wait_for("!document.querySelector('.dlg-share')")


def test_an_empty_old_folder_offers_no_move_and_cancel_asks_nothing(env, browser):
    with DevServe(env) as served:
        browser.open(served.url, answers={
            "list_vms": ok(vm_list("stopped")), "client_announcements": ok([]), "pick_share_dir": ok(None),
            "share_check": ok({"path": NEW, "old_files": 0, "new_files": 0, "warnings": []}),
            "set_share_dir": ok({"moved": 0, "conflicts": [], "failed": []})})
        browser.wait("[data-act=share-change]", timeout=60000)
        browser.click("[data-act=share-change]")
        browser.wait_call("pick_share_dir")
        assert browser.calls("share_check") == []
        browser.answer({"pick_share_dir": ok(NEW)})
        browser.click("[data-act=share-change]")
        browser.wait(".dlg-share")
        assert browser.eval("document.querySelector('.share-choice')") is None
        browser.click("[data-act=share-go]")
        browser.wait_call("set_share_dir")
        assert browser.calls("set_share_dir")[-1]["args"]["moveFiles"] is False
        browser.wait_for("document.getElementById('toast').textContent === '共享文件夹已更改'")
