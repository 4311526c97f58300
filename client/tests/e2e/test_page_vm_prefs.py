"""The VM card's settings in a real browser against the real backend: selecting a card,
renaming in place, the resources dialog with its choices from the Mac's facts, the
display dialog with its zoom steps and reset, and the system upgrade behind its
dialog, with the busy card through its phases and the new version as a notice."""
import json
import os

from net_fixtures import wait_for
from page_harness import DevServe, ok
from test_page_vm_cards import CARD, TOAST
from test_vm_upgrade import NEW, upgraded_machine, with_data_disk, world  # noqa: F401 (fixture)
from vm_fixtures import ID, VM, corvane, env, keyring, svc  # noqa: F401 (fixtures)

OTHER = "0000abce"


def state(env):
    with open(os.path.join(env["VELTO_DATA_DIR"], "state.json"), encoding="utf-8") as f:
        return json.load(f)


def two_vms(corvane, env):
    corvane.run("_sim", "addvm", VM)
    s = state(env)
    s["vms"].append({"id": OTHER, "name": "Work", "machine": "VELTO-" + OTHER})
    s["selected"] = ID
    with open(os.path.join(env["VELTO_DATA_DIR"], "state.json"), "w", encoding="utf-8") as f:
        json.dump(s, f)


# Records every text the busy card shows, in order, in window.busyTexts.
WATCH_BUSY = """(() => {
  window.busyTexts = [];
  const note = () => {
    const m = document.querySelector('.card.busy .busy-msg .m');
    if (m && window.busyTexts[window.busyTexts.length - 1] !== m.textContent) window.busyTexts.push(m.textContent);
  };
  new MutationObserver(note).observe(document.getElementById('app'), {subtree: true, childList: true, characterData: true});
})()"""


def options(browser, sel):
    return browser.eval(f"[...document.querySelectorAll({json.dumps(sel + ' option')})].map((o) => Number(o.value))")


def test_select_rename_resources_and_display_from_the_card(corvane, world, browser):
    two_vms(corvane, world)
    with DevServe(world) as served:
        browser.open(served.url, answers={"client_announcements": ok([])})
        browser.wait(f"{CARD}.on", timeout=60000)

        browser.click(f".card.vm[data-vm='{OTHER}'] .state")
        assert browser.wait_call("select_vm")[0]["args"] == {"id": OTHER}
        browser.wait(f".card.vm[data-vm='{OTHER}'].on")
        assert state(world)["selected"] == OTHER

        browser.click(f"{CARD} button.vm-name")
        browser.wait(f"{CARD} input.rename")
        browser.wait_for("document.activeElement.classList.contains('rename')")
        browser.fill(f"{CARD} input.rename", "  Work  ")
        browser.press(f"{CARD} input.rename", "Enter")
        assert browser.wait_call("rename_vm")[0]["reply"]["err"] == "已有同名的虚拟机"
        browser.fill(f"{CARD} input.rename", "  lab box  ")
        browser.press(f"{CARD} input.rename", "Enter")
        assert browser.wait_call("rename_vm", count=2)[1]["reply"] == {"ok": "lab box"}
        browser.wait(f"{CARD} button.vm-name")
        browser.wait_text(f"{CARD} button.vm-name", "lab box")
        assert state(world)["vms"][0]["name"] == "lab box"

        # Resources: automatic at first, the Mac's choices, then a choice of the user's.
        browser.click(f"{CARD} [data-act=vmcfg-open]")
        browser.wait(".dlg-vmcfg #vmcfg-cpus")
        browser.wait_for("document.querySelector('.dlg-vmcfg [data-act=vmcfg-auto]').checked")
        browser.wait_for("document.getElementById('vmcfg-cpus').disabled")
        assert options(browser, "#vmcfg-cpus") == [1, 2, 3, 4, 5, 6, 7, 8]
        mem = int(corvane.info(VM)["memory"])
        assert options(browser, "#vmcfg-mem") == sorted({2048, 3072, 4096, 5120, 6144, 7168, 8192, 9216, 10240,
                                                         11264, 12288, mem})
        browser.click(".dlg-vmcfg [data-act=vmcfg-auto]")
        browser.eval("(() => { for (const [id, v] of [['vmcfg-cpus', '6'], ['vmcfg-mem', '8192']]) {"
                     " const el = document.getElementById(id); el.value = v;"
                     " el.dispatchEvent(new Event('input', {bubbles: true})); } })()")
        browser.click(".dlg-vmcfg [data-act=vmcfg-save]")
        assert browser.wait_call("set_vm_resources", timeout=60000)[0]["args"] == {"id": ID, "cpus": 6, "memMb": 8192}
        browser.wait(".dlg-vmcfg", state="detached")
        assert (corvane.info(VM)["cpus"], corvane.info(VM)["memory"]) == ("6", "8192")

        # Display: each step is saved at once; the reset brings both back to 100.
        browser.click(f"{CARD} [data-act=display-open]")
        browser.wait(".dlg-display [data-zoom=vm_zoom] button.on")
        steps = browser.eval("[...document.querySelectorAll('.dlg-display [data-zoom=vm_zoom] button')]"
                             ".map((b) => b.textContent)")
        assert steps == ["75%", "100%", "125%", "150%", "175%", "200%"]
        browser.click(".dlg-display [data-zoom=vm_zoom] [data-v='150']")
        assert browser.wait_call("set_display_prefs")[0]["args"] == {"id": ID, "vmZoom": 150, "fusionZoom": 100}
        browser.click(".dlg-display [data-zoom=fusion_zoom] [data-v='75']")
        assert browser.wait_call("set_display_prefs", count=2)[1]["args"] == {"id": ID, "vmZoom": 150, "fusionZoom": 75}
        assert state(world)["vms"][0]["display"] == {"vm_zoom": 150, "fusion_zoom": 75}
        browser.click(".dlg-display [data-act=disp-reset]")
        assert browser.wait_call("reset_display_prefs")[0]["reply"]["ok"]["vm_zoom"] == 100
        browser.wait(".dlg-display [data-zoom=vm_zoom] [data-v='100'].on")
        assert state(world)["vms"][0]["display"] == {"vm_zoom": 0, "fusion_zoom": 0, "reset_window": True}


def test_the_upgrade_runs_behind_its_dialog_and_ends_with_the_version(corvane, world, browser):
    corvane.run("_sim", "addvm", VM)
    with_data_disk(corvane, world)
    with DevServe(world) as served:
        browser.open(served.url, answers={"client_announcements": ok([])})
        browser.click(f"{CARD} [data-act=upgrade-ask]")
        browser.wait(".dlg-upgrade")
        browser.wait_text(".dlg-upgrade #dt", has="dev box")
        browser.click(".dlg-upgrade [data-act=open-image-dir]")
        assert browser.wait_call("open_image_dir")[0]["reply"] == {"ok": None}
        log = os.path.join(world["SIM_MACOS_HOME"], "open.log")
        wait_for(lambda: os.path.exists(log) and open(log, encoding="utf-8").read().endswith("\n"), "open's record")
        with open(log, encoding="utf-8") as f:
            assert json.loads(f.readline()) == [os.path.join(world["VELTO_DATA_DIR"], "images")]

        browser.eval(WATCH_BUSY)
        browser.click(".dlg-upgrade [data-act=upgrade-do]")
        assert browser.wait_call("upgrade_vm", timeout=240000)[0]["reply"] == {"ok": NEW}
        assert browser.wait_for(f"({TOAST} || '') === '系统已更新到 {NEW}'")
        browser.wait(".card.busy", state="detached")
        shown = browser.eval("window.busyTexts")
        assert shown[0] == "正在更新系统…" and "正在检查新版本…" in shown and "正在换上新的系统…" in shown, shown
        assert shown.index("正在检查新版本…") < shown.index("正在换上新的系统…")
    assert state(world)["vms"][0]["machine"] == upgraded_machine(corvane)
