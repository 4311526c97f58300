"""The host-exec button and dialog in a real browser against the real backend: the
card's status dot, saving and switching off through hostx_set (state.json changes,
the toast), a refused folder shown in the dialog, and the folder button enabled only
while the link is ready. The VM list is answered by the driver with chosen statuses."""
import json
import os

import pytest

from page_harness import DevServe, ok
from vm_fixtures import ID, corvane, env, keyring, svc  # noqa: F401 (fixtures)

HOSTX_OK = {"enabled": True, "dir": "", "cmd": "", "cli": ["cc2", "ai"], "status": "ok", "why": "", "port": 22022,
            "mount": "/home/vmuser/HostProjects/p-abcdef", "active": 2}


def vm_list(hostx):
    return {"vms": [{"id": ID, "name": "dev box", "state": "running", "vpn": "up", "hostx": hostx}], "selected": ID,
            "running": 1, "max_running": 3, "corvane_found": True, "template_ready": True, "image_version": ""}


def stored_hostx(env):
    with open(os.path.join(env["VELTO_DATA_DIR"], "state.json"), encoding="utf-8") as f:
        return json.load(f)["vms"][0]["hostx"]


def test_the_dialog_saves_switches_off_and_shows_refusals(env, browser, tmp_path):
    proj = tmp_path / "proj"
    proj.mkdir()
    with DevServe(dict(env, HOME=str(tmp_path))) as served:
        browser.open(served.url, answers={"list_vms": ok(vm_list(HOSTX_OK)), "client_announcements": ok([])})
        button = f"[data-act=hostx-open][data-id='{ID}']"
        browser.wait(f"{button}[data-hostx=ok]", timeout=60000)
        browser.click(button)
        # The feature's tip comes first, once; its button goes on to the dialog.
        browser.wait(".dlg-tip")
        browser.click("[data-act=tip-ok]")
        browser.wait("#hostx-dir")
        browser.wait_value("document.querySelector('#hostx-cli').value", want="cc2 ai")
        browser.wait_text(".hostx-status", has="2 个命令在运行")
        assert browser.eval("document.querySelector('[data-act=hostx-folder]').disabled") is False

        # A relative folder: the dialog shows the backend's refusal and stays open.
        browser.fill("#hostx-dir", "proj")
        browser.click("[data-act=hostx-save]")
        browser.wait_for("document.querySelector('.err-line').textContent.includes('项目目录要写完整路径')")
        browser.wait_text(".err-line", "项目目录要写完整路径（比如 /Users/你/project）")

        # Saved with the edited folder; command and names were not edited, so not sent.
        browser.fill("#hostx-dir", f'"{proj}/"')
        browser.click("[data-act=hostx-save]")
        browser.wait_for("document.getElementById('toast').textContent === '设置已保存'")
        call = browser.calls("hostx_set")[-1]["args"]
        assert call == {"id": ID, "enabled": True, "dir": f'"{proj}/"', "cmd": None, "cli": None}
        assert stored_hostx(env) == {"dir": str(proj), "enabled": True, "cmd": ""}

        browser.click(button)
        browser.wait("[data-act=hostx-off]")
        browser.click("[data-act=hostx-off]")
        browser.wait_for("document.getElementById('toast').textContent === '本机执行已关闭'")
        assert stored_hostx(env)["enabled"] is False


@pytest.mark.parametrize("status", ["waiting", "error", "starting"])
def test_the_folder_button_waits_for_a_ready_link(env, browser, status):
    hostx = dict(HOSTX_OK, status=status, why="正在连接虚拟机",
                 why_i18n={"text": "正在连接虚拟机", "key": "be.hx.connecting"})
    with DevServe(env) as served:
        shown = "error" if status == "error" else "waiting"
        button = f"[data-act=hostx-open][data-id='{ID}']"
        # The reason is in the page's language.
        browser.open(served.url, storage={"velto.lang": "en"},
                     answers={"list_vms": ok(vm_list(hostx)), "client_announcements": ok([])})
        browser.wait(f"{button}[data-hostx={shown}]", timeout=60000)
        browser.wait_value(f"document.querySelector(\"{button}\").title", want="Connecting to the virtual machine")
        browser.open(served.url, storage={"velto.lang": "zh"},
                     answers={"list_vms": ok(vm_list(hostx)), "client_announcements": ok([])})
        browser.wait(f"{button}[data-hostx={shown}]", timeout=60000)
        browser.wait_value(f"document.querySelector(\"{button}\").title", want="正在连接虚拟机")
        # The "?" inside the button opens the tip, not the dialog; after it the button
        # opens the dialog at once.
        browser.click(f"{button} .tip-q")
        browser.wait(".dlg-tip")
        browser.click("[data-act=tip-ok]")
        browser.wait(".dlg-tip", state="detached")
        assert browser.eval("!!document.querySelector('.dlg-hostx')") is False
        browser.click(button)
        browser.wait("[data-act=hostx-folder]")
        assert browser.eval("document.querySelector('[data-act=hostx-folder]').disabled") is True


def test_a_stopped_vm_shows_a_grey_dot_not_a_fault(env, browser):
    # The link reports why it is not ready, as it does while the VM is off; the card
    # says the VM is off instead, without the reason and without a red dot.
    stopped = vm_list(dict(HOSTX_OK, status="error", why="连不上虚拟机的 SSH"))
    stopped["vms"][0]["state"] = "poweroff"
    with DevServe(env) as served:
        browser.open(served.url, answers={"list_vms": ok(stopped), "client_announcements": ok([])})
        button = f"[data-act=hostx-open][data-id='{ID}']"
        browser.wait(f"{button}[data-hostx=stopped]", timeout=60000)
        browser.wait_value(f"document.querySelector(\"{button}\").title", want="")
        # The plain grey of a dot with no state, as host exec switched off shows.
        assert browser.eval(f"""(() => {{
          const plain = document.body.appendChild(document.createElement('span'));
          plain.className = 'hostx-dot';
          const same = getComputedStyle(plain).backgroundColor
            === getComputedStyle(document.querySelector("{button} .hostx-dot")).backgroundColor;
          plain.remove();
          return same;
        }})()""")
        browser.click(button)
        browser.wait(".dlg-tip")
        browser.click("[data-act=tip-ok]")
        browser.wait(".hostx-status")
        browser.wait_text(".hostx-status", "虚拟机没在运行，开机后会自动连上")
