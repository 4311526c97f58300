"""The settings page, the console's log box, the close and quit dialogs and the
progress display in a real browser against the real backend (velto-dev serve), with
the account's commands answered by the driver; backend events are delivered through
the page's bridge and the page's time is moved with the browser's clock."""
import json
import os

import pytest

from page_harness import HOLD, NO_VMS, SIGNED_IN, Browser, DevServe, err, ok, open_settings

MIB = 1048576


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    return tmp_path_factory.mktemp("data")


@pytest.fixture(scope="module")
def served(data):
    with DevServe(dict(os.environ, VELTO_DATA_DIR=str(data))) as s:
        yield s


@pytest.fixture(scope="module")
def browser():
    with Browser() as b:
        yield b


def vm(i, state, name=None):
    return {"id": f"0000000{i}", "name": name or f"vm {i}", "state": state, "vpn": "up" if state == "running" else "",
            "device_id": f"dev-{i}", "image_version": "1.4.0"}


def vm_list(*vms):
    return ok(dict(NO_VMS, vms=list(vms), running=sum(v["state"] == "running" for v in vms), image_version="1.4.0"))


@pytest.fixture
def signed_in(served, browser):
    """The page loaded for a signed-in account whose VM list `vms` gives; on the console
    (or the empty view) once it settled."""
    def load(*vms, **answers):
        browser.open(served.url, answers={**SIGNED_IN, "list_vms": vm_list(*vms), **answers}, clock=True)
        browser.wait_view("dash" if vms else "empty")
        return browser
    return load


def marks(b, sel):
    return b.eval(f"[...document.querySelectorAll({json.dumps(sel + ' mark.set-hit')})].map((m) => m.textContent)")


def search(b, q):
    b.fill("#set-q", q)
    b.wait_for("document.querySelector('.set-res, .set-none')")


def test_search_marks_text_not_controls_and_goes_elsewhere(signed_in):
    b = signed_in(vm(1, "running", "dev (1)"), vm(2, "poweroff"))
    open_settings(b)
    b.wait_text(".set-search kbd", "Ctrl+F")
    b.press("body", "Control+f")
    b.wait_value("document.activeElement.id", want="set-q")
    search(b, "托盘")
    b.wait_text(".set-res span", "「托盘」的搜索结果 · 1 项")
    row = ".set-row:has([data-act=set-close])"
    assert marks(b, row + " .set-text") == ["托盘"]
    assert marks(b, row + " .set-ctl") == [] and "隐藏到托盘" in b.text(row + " .set-ctl")
    b.wait_value("document.querySelector('.set-g[data-g=general] .set-n').textContent", want="1")
    b.wait_for("document.querySelector('.set-g[data-g=account]').classList.contains('dim')")

    # Regular-expression characters are plain text.
    search(b, "(")
    assert marks(b, ".set-vm") == ["("]
    b.wait_text(".set-vm .set-title", has="dev (1)")

    # A word only a setting of another view has.
    search(b, "分辨率")
    b.wait_text(".set-res span", "这一页没有匹配的设置，下面的在其他页面中。")
    b.wait_text(".card-label", "其他页面中的设置")
    b.wait_text(".set-body [data-act=nav]", "前往控制台")

    search(b, "zzqq")
    b.wait_text(".set-none b", "没有找到与「zzqq」相关的设置")
    b.click(".set-none [data-act=set-clear]")
    b.wait(".set-g.on")
    b.wait_value("document.activeElement.id", want="set-q")

    # Without a search: the selected group's cards, the VM rows with their chips.
    b.click("[data-act=set-group][data-g=vms]")
    b.wait_value("document.querySelectorAll('.set-vm').length", want=2)
    b.wait_value("[...document.querySelectorAll('.set-vm .idchip code')].map((c) => c.textContent)", want=["dev-1", "dev-2"])
    b.click(".set-vm[data-vm='00000002'] [data-act=vmcfg-open]")
    b.wait(".dlg-vmcfg")
    assert b.wait_call("vm_resources")[0]["args"] == {"id": "00000002"}
    assert b.problems() == []


def test_a_vm_is_renamed_in_its_settings_row_through_the_cards_command(signed_in, data):
    state = data / "state.json"
    state.write_text(json.dumps({"email": "a@b.c", "server_url": "", "vms": [
        {"id": f"0000000{i}", "name": f"vm {i}", "machine": f"VELTO-0000000{i}"} for i in (1, 2)]}))
    try:
        b = signed_in(vm(1, "running"), vm(2, "poweroff"))
        b.clock(pause=True)  # no refresh of the canned list in between
        open_settings(b, "vms")
        row = ".set-vm[data-vm='00000002']"
        assert b.eval(f"[...document.querySelectorAll(\"{row} .set-ctl button\")].map((x) => x.dataset.act)") == [
            "rename-start", "vmcfg-open", "reset-ask", "delete-ask"]
        b.click(row + " [data-act=rename-start]")
        b.wait(row + " input.rename")
        b.wait_value("document.activeElement.id", want="rename-00000002")
        # Escape leaves the name as it was.
        b.press(row + " input.rename", "Escape")
        b.wait(row + " input.rename", state="detached")

        b.click(row + " [data-act=rename-start]")
        b.fill(row + " input.rename", "VM 1")
        b.press(row + " input.rename", "Enter")
        assert b.wait_call("rename_vm")[0]["reply"]["err"] == "已有同名的虚拟机"
        b.wait_for("document.getElementById('toast').textContent === '已有同名的虚拟机'")
        b.fill(row + " input.rename", "  lab  ")
        b.press(row + " input.rename", "Enter")
        call = b.wait_call("rename_vm", count=2)[1]
        assert (call["args"], call["reply"]) == ({"id": "00000002", "name": "  lab  "}, {"ok": "lab"})
        b.wait(row + " input.rename", state="detached")
        b.wait_text(row + " .set-title", "lab")
        assert json.loads(state.read_text())["vms"][1]["name"] == "lab"
    finally:
        state.unlink()


def test_vm_group_without_vms_and_groups_that_stay(signed_in):
    b = signed_in()
    open_settings(b, "vms")
    b.wait_text(".set-body", has="还没有虚拟机。")
    assert b.eval("[...document.querySelectorAll('.set-g')].map((g) => g.dataset.g)") == [
        "account", "vms", "chat", "notify", "general", "about"]


def test_diagnostics_switch_reads_on_when_unknown_and_switches_off(signed_in, data):
    b = signed_in(diag_enabled=err("broken"))
    open_settings(b, "about")
    b.wait("[data-act=toggle-diag]")
    b.wait_for("document.querySelector('[data-act=toggle-diag]').classList.contains('on')")
    assert b.calls("close_action") == []
    b.click("[data-act=toggle-diag]")
    b.wait_for("document.getElementById('toast').textContent === '已关闭，并清空了未发送的内容'")
    assert (data / "diag" / "off").exists()
    assert not b.eval("document.querySelector('[data-act=toggle-diag]').classList.contains('on')")
    b.click("[data-act=toggle-diag]")
    b.wait_for("document.getElementById('toast').textContent === '已开启失败诊断上报'")
    assert not (data / "diag" / "off").exists()
    b.click("[data-act=set-group][data-g=general]")
    b.wait_value("document.querySelector('[data-act=set-close].on').dataset.v", want="")


def test_close_remembered_as_quit_then_quit_dialog_names_running_vms(signed_in, data):
    b = signed_in(vm(1, "running"), vm(2, "running"), vm(3, "poweroff"))
    b.emit("confirm-close")
    b.wait(".dlg-close")
    b.click(".dlg-close [data-v=quit]")
    b.click(".dlg-close [data-act=close-remember]")
    b.click("[data-act=close-ok]")
    b.wait(".dlg-quit")
    with open(data / "hostproxy.json", encoding="utf-8") as f:
        assert json.load(f)["close"] == "quit"
    b.wait_text(".dlg-quit", has="2 台虚拟机")
    b.wait_for("document.querySelector('[data-act=quit-confirm]').classList.contains('danger')")
    b.press(".dlg-quit [data-act=quit-confirm]", "Escape")
    b.wait(".dlg-quit", state="detached")

    # The settings row shows the saved action and changes it.
    open_settings(b, "general")
    b.wait_for("document.querySelector('[data-act=set-close].on')?.dataset.v === 'quit'")
    b.click("[data-act=set-close][data-v=tray]")
    b.wait_for("document.querySelector('[data-act=set-close].on')?.dataset.v === 'tray'")
    with open(data / "hostproxy.json", encoding="utf-8") as f:
        assert json.load(f)["close"] == "tray"


def test_log_events_keep_400_and_show_200(signed_in):
    b = signed_in(vm(1, "poweroff"), get_logs=ok([]))
    b.wait_text(".logbox .log-empty", "暂无日志")
    # The events and the look at the box in one step: the backend's own log lines may
    # come in at any time, and 501 events push every earlier line out of what is kept.
    after = b.eval("""(() => { for (let i = 0; i < 501; i++)
      window.__VELTO_IPC__.emit('log', { ts: 't' + i, level: i % 2 ? 'WARN' : 'INFO', tag: 'x', msg: '<b>' + i + '</b>' });
      return { lines: [...document.querySelectorAll('.logbox .log-line')].map((l) => l.textContent),
               kept: S.logs.length, first: S.logs[0].ts,
               raw: document.querySelectorAll('.logbox .log-empty, .logbox .log-line b').length }; })()""")
    lines = after["lines"]
    assert len(lines) == 200 and lines[0] == "t301 WARN x <b>301</b>" and lines[-1] == "t500 INFO x <b>500</b>"
    assert (after["kept"], after["first"], after["raw"]) == (400, "t101", 0)


def start_busy(b):
    """Opens the VM of the console with start_vm held: the busy card stays up."""
    b.answer({"start_vm": HOLD})
    b.click("[data-act=open-vm]")
    b.wait(".card.busy")


def test_step_clock_and_slow_hint(signed_in):
    b = signed_in(vm(1, "poweroff"))
    b.clock(pause=True)
    start_busy(b)
    b.emit("progress", {"step": "config", "sub": "config", "pct": None, "msg": "获取网络配置"})
    b.wait(".steps .step.run[data-step=config]")
    b.clock(run=12_000)
    # A repeated sub-step (another message) keeps its clock.
    b.emit("progress", {"step": "config", "sub": "config", "pct": None, "msg": "重试获取网络配置"})
    b.clock(run=1_000)
    b.wait_text(".step.run .t", "13 秒")
    b.wait_text(".busy-msg .m", "重试获取网络配置")
    assert not b.eval("!!document.querySelector('.step-slow')")
    b.clock(run=8_000)
    b.wait(".step-slow")
    b.wait_text(".step-slow", start="这一步比平时慢，可能原因：")
    b.wait_for("!!document.querySelector('.step.run.slow .ic.warn')")

    b.emit("progress", {"step": "boot", "sub": "net_check", "pct": None, "msg": "检查网络"})
    b.clock(run=65_000)
    b.emit("progress", {"step": "boot", "sub": "config", "pct": None, "msg": "again"})
    b.clock(run=1_000)
    # A sub-step seen before keeps its first start.
    b.wait_text(".step.run .t", "1 分 27 秒")
    # net_check comes after config in the list: waiting again, not done.
    b.wait_value("document.querySelector('.step[data-step=net_check]').className", want="step wait")
    b.release("start_vm", ok(None))
    b.wait(".card.busy", state="detached")


def test_download_speed(served, browser):
    b = browser
    b.open(served.url, answers={
        **SIGNED_IN, "account_info": ok({"user_id": 7, "email": "a@b.c", "vm_count": 1, "device_count": 0,
                                         "capabilities": {"auto_renew": False}}),
        "precheck": ok({"checks": [], "can_install": True}), "default_vm_name": ok("虚拟机 1"), "create_vm": HOLD,
        "image_status": ok(None)}, clock=True)
    b.wait(".setup [data-act=create-open]")
    b.click("[data-act=create-open]")
    b.wait("#newvm-name")
    b.clock(pause=True)
    b.click("[data-act=newvm-go]")
    b.wait(".creating")

    def report(done):
        b.emit("progress", {"step": "image", "pct": done * 100 / (100 * MIB), "msg": "下载", "done": done,
                            "total": 100 * MIB})

    def line():
        return b.text(".dl-line")

    report(10 * MIB)  # a resumed download: its first count is only a start
    b.clock(run=1_000)
    report(int(11.5 * MIB))
    assert "/s" not in line()  # under 2 s of samples
    b.clock(run=1_000)
    report(13 * MIB)
    assert "1.5 MB/s" in line()

    report(1 * MIB)  # the count dropped: a restarted download
    assert "/s" not in line()
    b.clock(run=2_000)
    report(25 * MIB)
    assert "12 MB/s" in line()
    # The window keeps about 5 s: after a stall the old rate fades.
    for _ in range(6):
        b.clock(run=1_000)
        report(25 * MIB)
    assert "/s" not in line()

    report(1000)
    b.clock(run=2_000)
    report(1200)
    assert "1 KB/s" in line()
    b.release("create_vm", err("CANCELLED|已取消"))
