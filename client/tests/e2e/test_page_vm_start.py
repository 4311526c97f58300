"""Opening a VM from its card in a real browser against the real backend: the start
runs through the service stand-in, the entrance forwarder, the CorvManage stand-in and
the stand-in VM's agent; the busy card shows the start's stage messages, its bar and
step list, and the VM's card its run state, all telling the same story at every step;
then the card shows the VM running, or the failure's problem card. A VM that runs
already only comes forward, and the page says so."""

import re

import pytest

from net_fixtures import log_text, wait_for
from page_harness import HOLD, DevServe, ok
from test_vm_start import BUNDLED_TOOL, echo, gateway_config, prepare  # noqa: F401 (fixture)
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


# Right after each progress event the page takes (and draws at once): the payload's
# step, sub-step and message, whether the busy card stands, its step list as (step,
# state) pairs, its bar's value (null while it only shows that work goes on) and the
# run state on the VM's card.
SNAPSHOT_JS = """(() => {
  window.__shots = [];
  const take = onProgress;
  window.onProgress = (p) => {
    take(p);
    const rows = [...document.querySelectorAll('.card.busy .steps .step')]
      .map((li) => [li.dataset.step, ['done', 'run', 'wait'].find((c) => li.classList.contains(c))]);
    const bar = document.querySelector('.card.busy .bar');
    const card = document.querySelector(`.card.vm[data-vm='%s'] .state`);
    const shown = document.querySelector('.busy-msg .m');
    window.__shots.push({ step: p.step, sub: p.sub || '', msg: p.msg, busy: !!document.querySelector('.card.busy'), rows,
      shown: shown ? shown.textContent.trim() : '',
      bar: bar && bar.hasAttribute('aria-valuenow') ? Number(bar.getAttribute('aria-valuenow')) : null,
      card: card ? card.dataset.state : null });
  };
})()""" % ID

ORDER = ["config", "net_check", "vm_prepare", "vm_start", "os_boot", "net_config", "vpn", "exit", "sso"]

# The last events the busy card can show, by step (sub-step and message for the VPN's),
# and the states of its step list then.
LAST_ROWS = {
    "done": ["done"] * 7,
    ("vpn", "VPN 已连接"): ["done"] * 7,
    ("vpn", "正在连接 VPN…"): ["done"] * 6 + ["run"],
}


def card_for(rows):
    """The run state the card must show beside this step list."""
    states = dict(rows)
    if states.get("vm_start") == "run":
        return "starting"
    after = ORDER.index("vm_start")
    return "running" if any(ORDER.index(s) > after and st != "wait" for s, st in rows) else "stopped"


def disagreements(shot):
    """What in one snapshot tells another story than the rest."""
    rows = shot["rows"]
    found = []
    if [s for s, _ in rows] != sorted((s for s, _ in rows), key=ORDER.index):
        found.append("steps out of order")
    states = [st for _, st in rows]
    run = states.index("run") if "run" in states else len(states)
    if states != ["done"] * run + (["run"] if run < len(states) else []) + ["wait"] * (len(states) - run - 1):
        found.append("steps done after a waiting one")
    done = states.count("done")
    bar = round(100 * done / len(rows)) if rows else None
    if shot["bar"] != bar:
        found.append(f"bar {shot['bar']} for {done} of {len(rows)} steps done")
    if shot["card"] != card_for(rows):
        found.append(f"card says {shot['card']}")
    return found


def table(shots):
    return "\n".join(f"{s['sub'] or s['step']:<11} {'' if s['busy'] else 'gone':<4} {s['bar']!s:>4}% {s['card']!s:<9} "
                     + " ".join(f"{step}:{st}" for step, st in s["rows"]) + f"  {s['msg']}" for s in shots)


def vm_list(state, vpn=""):
    return {"vms": [{"id": ID, "name": "dev box", "state": state, "vpn": vpn}], "selected": ID,
            "running": 1 if state == "running" else 0, "max_running": 3, "corvane_found": True,
            "template_ready": True, "image_version": ""}


def open_console(browser, e, state="poweroff", vpn="", lang="zh"):
    served = DevServe(e)
    browser.open(served.url, storage={"velto.lang": lang},
                 answers={"list_vms": ok(vm_list(state, vpn)), "client_announcements": ok([])})
    browser.wait(f"[data-act=open-vm][data-id='{ID}']", timeout=60000)
    browser.eval(WATCH_JS)
    browser.eval(SNAPSHOT_JS)
    return served


def test_open_shows_the_stages_then_the_running_vm(corvane, env, svc, echo, browser):
    e = prepare(corvane, env, svc, gateway_config(echo()), scale="0.3", boot_delay=3)
    with open_console(browser, e):
        browser.click(f"[data-act=open-vm][data-id='{ID}']")
        browser.wait(".card.busy")
        browser.wait(".steps .step[data-step=config]")
        browser.answer({"list_vms": ok(vm_list("running", "up")), "client_announcements": ok([])})
        browser.wait_long(".card.busy", state="detached")
        browser.wait(f".card.vm[data-vm='{ID}'] .state.ok")
        assert browser.eval("document.querySelector('.problem')") is None
        assert browser.wait_call("start_vm")[0]["args"] == {"id": ID}

        # The step list, the bar and the card agree at every event while the busy card
        # stands. The start's answer can overtake its last events: the card goes with
        # it, and what comes later finds no card to draw on.
        shots = browser.eval("window.__shots")
        cut = next((i for i, shot in enumerate(shots) if not shot["busy"]), len(shots))
        standing = shots[:cut]
        assert standing and not any(shot["busy"] for shot in shots[cut:]), table(shots)
        # Each stage's words showed while the card stood: drawn at its event (two events
        # taken in one task change the page once for the watcher), the VPN's only when
        # its event came before the start's answer.
        seen = set(browser.eval("window.__busyTexts")) | {shot["shown"] for shot in standing}
        wanted = ["正在向服务器获取网络配置…", "正在准备虚拟机的设置（显示、窗口、共享文件夹、端口）…",
                  "等待虚拟机系统启动（通常 10–30 秒，慢的机器会久一些）…"]
        if any(shot["msg"] == "正在连接 VPN…" for shot in standing):
            wanted.append("正在连接 VPN…")
        assert [text for text in wanted if text not in seen] == [], f"{sorted(seen)}\n{table(shots)}"
        bad = [(i, found) for i, shot in enumerate(standing) if (found := disagreements(shot))]
        assert not bad, f"{bad}\n{table(shots)}"
        assert [shot["card"] for shot in standing if shot["sub"] in ("config", "vm_start", "os_boot", "vpn")] == [
            "stopped", "starting", "running", "running"], table(shots)
        bars = [shot["bar"] for shot in standing]
        assert bars == sorted(bars), table(shots)
        last = standing[-1]
        end = "done" if last["step"] == "done" else (last["sub"] or last["step"], last["msg"])
        assert [st for _, st in last["rows"]] == LAST_ROWS.get(end), table(shots)


def test_open_on_a_running_vm_brings_its_window_forward(corvane, env, svc, browser):
    corvane.run("_sim", "addvm", VM, "--running")
    e = dict(env, VELTO_TEST_CORVMANAGE=BUNDLED_TOOL)
    with open_console(browser, e, "running", "up"):
        browser.click(f"[data-act=open-vm][data-id='{ID}']")
        browser.wait_text("#toast.show", "「dev box」已在运行，已把它的窗口切到前面")
        browser.wait_value("window.__shots", want=[])
        assert "「dev box」已在运行，已把它的窗口切到前面" in log_text(e)
        recorded = corvane.home / "corvanevm.log"
        wait_for(lambda: recorded.exists() and recorded.read_text().endswith("\n"), "the VM window program")


@pytest.mark.parametrize("lang, title, words", [
    ("zh", "没能打开虚拟机", "「dev box」已在运行，但打不开它的窗口"),
    ("en", "The VM could not be opened", '"dev box" is running, but its window could not be opened'),
])
def test_open_on_a_running_vm_whose_window_cannot_come_forward_says_so(corvane, env, svc, browser, lang, title,
                                                                       words):
    # The plain stand-in tool has no window program beside it.
    corvane.run("_sim", "addvm", VM, "--running")
    with open_console(browser, env, "running", "up", lang=lang):
        browser.click(f"[data-act=open-vm][data-id='{ID}']")
        text = browser.wait_text(f".card.vm[data-vm='{ID}'] .problem", has=words)
        assert title in text and words in text, text
        assert "No such file or directory" in text, text
        assert lang == "zh" or not re.search(r"[\u4e00-\u9fff]", text), text
        toast = browser.eval("document.querySelector('#toast.show')?.textContent || ''")
        assert not toast, toast
        assert "已把它的窗口切到前面" not in log_text(env)


def test_a_failed_start_leaves_its_problem_card(corvane, env, svc, echo, browser):
    e = prepare(corvane, env, svc, gateway_config(echo()), scale="0.1", vpn="failed",
                last_error="exit_unreachable:no route")
    with open_console(browser, e):
        browser.click(f"[data-act=open-vm][data-id='{ID}']")
        browser.wait_long(f".card.vm[data-vm='{ID}'] .problem[data-code=VPN_FAILED]")
        text = browser.wait_text(f".card.vm[data-vm='{ID}'] .problem", has="网络没有连上")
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
        browser.wait_long(".busy-msg .m:text('等待虚拟机系统启动')")
        # The step list and its running step, read together.
        browser.wait_value("[[...document.querySelectorAll('.steps .step')].map((e) => e.dataset.step),"
                           " document.querySelector('.steps .step.run')?.dataset.step]",
                           want=[["config", "net_check", "net_config", "vpn"], "net_check"], what="the step list")
        browser.click(".busy [data-act=cancel-task]")
        browser.wait(".card.busy", state="detached")
        assert browser.wait_call("reconnect_vm")[0]["reply"]["err"] == "CANCELLED|已取消"
        assert browser.eval("document.querySelector('.problem')") is None


def test_the_busy_card_goes_with_the_answer_before_the_vm_list_is_read_again(corvane, env, svc, browser):
    # The start's answer can overtake its last events. The card must go with the
    # answer, not stand on unfollowed while the page reads the VM list again.
    with open_console(browser, env):
        browser.answer({"start_vm": HOLD})
        browser.click(f"[data-act=open-vm][data-id='{ID}']")
        browser.wait(".card.busy")
        browser.emit("progress", {"step": "vpn", "sub": "vpn", "pct": 90, "msg": "正在连接 VPN…"})
        browser.wait_text(".card.busy .busy-msg .m", "正在连接 VPN…")
        browser.answer({"list_vms": HOLD})
        browser.release("start_vm", ok(None))
        wait_for(lambda: "list_vms" in browser.call("held"), "the VM list read after the answer")
        browser.wait(".card.busy", state="detached")
        browser.emit("progress", {"step": "vpn", "sub": "", "pct": 100, "msg": "VPN 已连接"})
        assert browser.eval("document.querySelector('.card.busy')") is None
        browser.answer({"list_vms": ok(vm_list("running", "up"))})
        browser.release("list_vms", ok(vm_list("running", "up")))
        browser.wait(f".card.vm[data-vm='{ID}'] .state.ok")
