"""The fusion button of a running VM's card in a real browser: the tip comes first on
the very first press, then one launch at a time with its busy mark, the progress
events as notices, and the reply or the error as the last notice."""
import pytest

from page_harness import HOLD, DevServe, ok
from vm_fixtures import ID, VM, corvane, edit_vm, env, keyring, svc  # noqa: F401 (fixtures)

CARD = f".card.vm[data-vm='{ID}']"
BUTTON = f"{CARD} [data-act=fusion-launch]"
TOAST = "document.getElementById('toast').classList.contains('show') && document.getElementById('toast').textContent"


def toast_is(browser, text):
    return browser.wait_for(f"({TOAST} || '') === {text!r}")


def test_the_card_launches_claude_desktop_one_launch_at_a_time(corvane, env, browser):
    corvane.run("_sim", "addvm", VM)
    edit_vm(env, name="dev box", machine=VM)
    corvane.run("_sim", "setstate", VM, "running")
    with DevServe(env) as served:
        browser.open(served.url, answers={"client_announcements": ok([]), "fusion_launch": HOLD})
        browser.wait(BUTTON, timeout=60000)
        browser.wait_text(BUTTON, start="融合模式启动")
        assert browser.eval(f"document.querySelector(\"{BUTTON}\").title") == \
            "打开Claude Desktop（虚拟机），它会在这台电脑上单独开一个窗口"

        # The first press shows the tip; the launch follows its acknowledgement.
        browser.click(BUTTON)
        browser.wait(".dlg [data-act=tip-ok]")
        assert browser.calls("fusion_launch") == []
        browser.click(".dlg [data-act=tip-ok]")
        browser.wait_for(f"document.querySelector(\"{BUTTON}\")?.disabled === true")
        browser.wait_text(BUTTON, start="正在打开…")
        [call] = browser.wait_made("fusion_launch")
        assert call["args"] == {"id": ID, "which": "claude"}
        assert toast_is(browser, "正在打开Claude Desktop（虚拟机）…")
        browser.emit("fusion-progress", {"id": "other", "msg": "正在安装 Claude Desktop：Unpacking"})
        assert toast_is(browser, "正在安装 Claude Desktop：Unpacking")
        browser.emit("fusion-progress", {"id": ID, "msg": ""})
        assert toast_is(browser, "正在安装 Claude Desktop：Unpacking")
        browser.release("fusion_launch", ok("Claude Desktop已经打开"))
        assert toast_is(browser, "Claude Desktop已经打开")
        browser.wait_for(f"document.querySelector(\"{BUTTON}\")?.disabled === false")
        browser.wait_text(BUTTON, start="融合模式启动")

        # Later presses launch at once; a failure's text is the notice, without its code.
        browser.click(BUTTON)
        assert len(browser.wait_made("fusion_launch", 2)) == 2
        browser.release("fusion_launch", {"err": "VM_GONE|虚拟机没在运行，请先启动虚拟机"})
        assert toast_is(browser, "虚拟机没在运行，请先启动虚拟机")
        browser.emit("fusion-progress", {"id": ID, "msg": "late"})
        browser.wait_value(TOAST, want="虚拟机没在运行，请先启动虚拟机")


INSTALL_FAILED = "没能在虚拟机里装好 Claude Desktop，原因写在日志里，请稍后再试"


@pytest.mark.parametrize("lang,words", [
    ("zh", INSTALL_FAILED),
    ("en", "Could not install Claude Desktop in the virtual machine; the reason is in the log. Please try again later"),
])
def test_a_failed_install_is_told_in_the_pages_own_words(corvane, env, browser, lang, words):
    corvane.run("_sim", "addvm", VM)
    edit_vm(env, name="dev box", machine=VM)
    corvane.run("_sim", "setstate", VM, "running")
    # The backend's reply to an install that failed (its parts name the text's key).
    failed = {"err": INSTALL_FAILED, "i18n": [{"text": INSTALL_FAILED, "key": "be.fx.install_failed",
                                               "args": {"title": "Claude Desktop"}}]}
    with DevServe(env) as served:
        browser.open(served.url, storage={"velto.lang": lang},
                     answers={"client_announcements": ok([]), "fusion_launch": failed})
        browser.wait(BUTTON, timeout=60000)
        browser.click(BUTTON)
        browser.wait(".dlg [data-act=tip-ok]")
        browser.click(".dlg [data-act=tip-ok]")
        assert toast_is(browser, words)
