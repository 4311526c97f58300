"""The shared-folder row of a VM card and its change dialog in a real browser: the
folder with its open button (the backend's refusal as a toast), the change offered
only while the VM is stopped and a hint in the page's language while it runs, the
dialog's two ways to a folder (the picker, or the VM's default folder by its empty
path), the checked folder's counts and warnings in words, move or keep only when the
old folder holds items, and what the change reports. The VM list, the picker, the
check and the change are answered by the driver."""
import json

import pytest

from page_harness import DevServe, ok
from vm_fixtures import ID, corvane, env, keyring, svc  # noqa: F401 (fixtures)

OLD = "/Users/u/VELTO-Shared/dev-box"
NEW = "/Volumes/Disk/share"


def vm_list(state, share_dir=OLD):
    vm = {"id": ID, "name": "dev box", "state": state, "vpn": "up", "share_dir": share_dir}
    return {"vms": [vm], "selected": ID, "running": 1 if state == "running" else 0, "max_running": 3,
            "corvane_found": True, "template_ready": True, "image_version": ""}


def test_row_and_change(env, browser):
    with DevServe(env) as served:
        browser.open(served.url, answers={"list_vms": ok(vm_list("running")), "client_announcements": ok([])})
        browser.wait(".share-row", timeout=60000)
        browser.wait_text(".share-row .share-dir", OLD)
        assert browser.eval("document.querySelector('[data-act=share-change]')") is None
        browser.wait_text(".share-row .share-hint", "关机后才能更改")
        # The real backend: this VM has no folder in state.json.
        browser.click("[data-act=share-open]")
        browser.wait_for("document.getElementById('toast').textContent.startsWith('这台虚拟机还没有共享文件夹')")
        assert browser.calls("open_share_dir")[-1]["args"] == {"id": ID}

        browser.answer({"list_vms": ok(vm_list("stopped")), "pick_share_dir": ok(NEW),
                        "share_check": ok({"path": NEW, "old_files": 3, "new_files": 1,
                                           "warnings": ["mac_privacy", "mac_volume"]}),
                        "set_share_dir": ok({"moved": 1, "conflicts": ["same"], "failed": ["link"]})})
        browser.wait("[data-act=share-change]")
        assert browser.eval("document.querySelector('.share-hint')") is None
        browser.click("[data-act=share-change]")
        browser.wait(".dlg-share [data-act=share-pick]")
        # Nothing is chosen yet: nothing to change.
        assert browser.eval("document.querySelector('[data-act=share-go]').disabled") is True
        browser.click("[data-act=share-pick]")
        browser.wait_text(".dlg-share .share-new", NEW)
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
        browser.click("[data-act=share-pick]")
        browser.wait_call("pick_share_dir")
        assert browser.calls("share_check") == []
        browser.answer({"pick_share_dir": ok(NEW)})
        browser.click("[data-act=share-pick]")
        browser.wait_text(".dlg-share .share-new", NEW)
        assert browser.eval("document.querySelector('.share-choice')") is None
        browser.click("[data-act=share-go]")
        browser.wait_call("set_share_dir")
        assert browser.calls("set_share_dir")[-1]["args"]["moveFiles"] is False
        browser.wait_for("document.getElementById('toast').textContent === '共享文件夹已更改'")


DEFAULT = "/Users/u/VELTO-Shared/dev-box-2"


@pytest.mark.parametrize("lang, hint, refusal", [
    ("zh", "关机后才能更改", "这就是现在的共享文件夹"),
    ("en", "Shut the VM down to change it", "This is the current shared folder"),
])
def test_the_default_folder_goes_by_its_empty_path(env, browser, lang, hint, refusal):
    """The dialog's second way: the VM's default folder, which the check makes and the
    change takes back to, both asked with an empty path. A refusal of the check stays
    in the dialog in the page's language and leaves nothing to change."""
    with DevServe(env) as served:
        browser.open(served.url, storage={"velto.lang": lang}, answers={
            "list_vms": ok(vm_list("running")), "client_announcements": ok([]),
            "share_check": {"err": "这就是现在的共享文件夹",
                            "i18n": [{"text": "这就是现在的共享文件夹", "key": "be.share.same"}]}})
        browser.wait_text(".share-row .share-hint", hint, timeout=60000)
        browser.answer({"list_vms": ok(vm_list("stopped"))})
        browser.click("[data-act=share-change]")
        browser.click("[data-act=share-default]")
        browser.wait_text(".dlg-share .err-line", refusal)
        assert browser.calls("share_check")[-1]["args"] == {"id": ID, "path": ""}
        assert browser.eval("document.querySelector('[data-act=share-go]').disabled") is True

        browser.answer({"share_check": ok({"path": DEFAULT, "old_files": 2, "new_files": 0, "warnings": []}),
                        "set_share_dir": ok({"moved": 2, "conflicts": [], "failed": []})})
        browser.click("[data-act=share-default]")
        browser.wait_text(".dlg-share .share-new", DEFAULT)
        browser.wait_text(".dlg-share .err-line", "")
        browser.click("[data-act=share-go]")
        browser.wait_call("set_share_dir")
        assert browser.calls("set_share_dir")[-1]["args"] == {"id": ID, "path": "", "moveFiles": True}
        browser.wait_for("!document.querySelector('.dlg-share')")
        assert browser.calls("pick_share_dir") == []
