"""The client's own update on the page, in a real browser against the real backend
(velto-dev serve) with the update commands answered by the driver: the one-time
notice after an update took effect, the prompt when a release needs the user, the
header button and settings row that offer it, and the install dialog that progress
of step "update" fills, which neither Escape nor the backdrop closes while it runs."""
from page_harness import HOLD, err, ok, open_settings
from test_page_settings import browser, data, served, signed_in, vm  # noqa: F401 (fixtures)

MIB = 1048576
IDLE = {"phase": "idle", "version": "", "pct": 0.0, "blocked": "", "err": "", "just_updated": "", "last_failed": ""}
HELD = dict(IDLE, phase="ready", version="0.3.0", pct=100.0, blocked="vm_running")
OFFER = {"version": "0.3.0", "notes": "- 启动更快\n- 修复 <b>断线</b>", "size": 70 * MIB, "current": "0.2.47"}
VM = vm(1, "running")
OPENED = "OPENED_DMG|没有权限自动替换应用，已为你打开安装包：把里面的 VELTO 拖进「应用程序」覆盖即可"
TOAST = "document.getElementById('toast').textContent"
UPDATING_OPEN = "!!document.querySelector('.dlg-updating')"


def progress(b, **payload):
    b.emit("progress", {"step": "update", **payload})


def click_backdrop(b):
    b.eval("document.querySelector('.modal').dispatchEvent(new MouseEvent('click', {bubbles: true})), 1")


def test_the_notice_of_a_finished_update_shows_once(signed_in, browser):
    b = signed_in(VM, client_update_status=ok(dict(IDLE, just_updated="0.3.0")))
    b.wait_for("S.bg?.just_updated === '0.3.0'")
    b.wait_value(TOAST, want="客户端已更新到 0.3.0")
    # The backend's event with the same state is no second notice, nor is a reload.
    b.eval("document.getElementById('toast').textContent = '', 1")
    b.emit("client-update", dict(IDLE, just_updated="0.3.0"))
    b.wait_value(TOAST, want="")
    b.reload()
    b.wait_view("dash")
    b.wait_for("S.bg?.just_updated === '0.3.0'")
    b.wait_value(TOAST, want="")


def test_a_release_held_back_by_a_running_vm_is_offered_and_installed_in_its_dialog(signed_in):
    b = signed_in(VM, client_update_status=ok(HELD), check_client_update=ok(OFFER), install_client_update=HOLD)
    b.clock(pause=True)
    b.wait(".upd-btn")
    b.wait_text(".upd-btn", "新版本 0.3.0")
    b.clock(run=4000)
    b.wait(".dlg-update")
    b.wait_text(".dlg-update h3", "发现新版本 0.3.0")
    b.wait_text(".dlg-update .warnbox", "0.3.0 已经下载好。有虚拟机正在运行，所以没有自动安装。")
    assert b.eval("[...document.querySelectorAll('.upd-notes li')].map((l) => l.textContent)") == [
        "启动更快", "修复 <b>断线</b>"]
    b.wait_text(".dlg-update .hint", "已经下载好，随时可以安装。")
    # "Later" is heard: the same release and reason do not prompt again.
    b.click(".dlg-update [data-act=dlg-close]")
    b.clock(run=8000)
    assert b.eval("S.dialog") is None

    b.click(".upd-btn")
    b.click(".dlg-update [data-act=install-update]")
    b.wait(".dlg-updating")
    progress(b, pct=0, msg="正在检查新版本…")
    b.wait_text(".upd-msg", "正在检查新版本…")
    b.press("body", "Escape")
    click_backdrop(b)
    b.wait_for(UPDATING_OPEN)

    progress(b, stage="download", pct=37.0, msg="下载新版本 37%", done=37 * MIB, total=100 * MIB)
    b.wait_text(".upd-msg", "下载新版本 37%")
    b.wait_value("document.querySelector('.dlg-updating .overall i').style.width", want="37%")
    b.wait_text(".upd-bytes", "37.0 / 100.0 MB")
    b.wait_value("[S.progress, !!document.querySelector('.card.busy')]", want=[None, False])
    b.clock(run=3000)
    progress(b, stage="download", pct=49.0, msg="下载新版本 49%", done=49 * MIB, total=100 * MIB)
    b.wait_text(".upd-bytes", "49.0 / 100.0 MB · 4.0 MB/s")
    # The whole file is there: its check begins.
    progress(b, stage="download", pct=100.0, msg="下载新版本 100%", done=100 * MIB, total=100 * MIB)
    b.wait_text(".upd-msg", "正在校验安装包…")
    b.wait_for("!!document.querySelector('.dlg-updating [data-act=cancel-task]')")
    progress(b, stage="install", pct=100, msg="已打开 0.3.0 的安装程序，请按提示完成安装")
    b.wait_text(".upd-msg", "已打开 0.3.0 的安装程序，请按提示完成安装")
    assert not b.eval("!!document.querySelector('.dlg-updating [data-act=cancel-task]')")
    b.press("body", "Escape")
    b.wait_for(UPDATING_OPEN)

    # A failed install says why, and then the dialog closes like any other.
    b.release("install_client_update", err(OPENED))
    b.wait(".dlg-updating .err-line")
    b.wait_text(".dlg-updating .err-line", OPENED.split("|", 1)[1])
    click_backdrop(b)
    b.wait(".dlg-updating", state="detached")
    assert b.problems() == []


def test_an_install_from_the_settings_row_can_be_cancelled(signed_in):
    b = signed_in(VM, client_update_status=ok(IDLE), check_client_update=ok(OFFER), install_client_update=HOLD)
    open_settings(b, "about")
    row = ".set-row:has([data-act=install-update])"
    b.wait(row)
    b.wait_text(row + " .set-title", "发现新版本 0.3.0")
    b.click(row + " [data-act=install-update]")
    b.wait(".dlg-updating")
    progress(b, stage="download", pct=12.0, msg="下载新版本 12%", done=12 * MIB, total=100 * MIB)
    b.click(".dlg-updating [data-act=cancel-task]")
    b.wait_call("cancel_task")
    b.release("install_client_update", err("CANCELLED|已取消"))
    b.wait(".dlg-updating", state="detached")
    b.wait_for(f"{TOAST} === '已取消'")
    # The dialog is gone, so the next report of the step is the page's own again.
    progress(b, pct=0, msg="正在检查新版本…")
    b.wait_value("S.progress.msg", want="正在检查新版本…")
    assert [c["args"] for c in b.calls("install_client_update")] == [{}]
