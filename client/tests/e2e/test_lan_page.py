"""The LAN row of a running VM's card and its dialog in a real browser against the real
backend: chips with their status dots and tooltips, the empty row, a VM port that is
not a number refused in the page, adds, toggles and deletes through the backend's
commands into state.json, a refusal shown in the dialog, and the 4-second reload
redrawing the open dialog. The VM list is answered by the driver."""
import json
import os

import pytest

from net_fixtures import wait_for
from page_harness import DevServe, ok
from vm_fixtures import ID, corvane, env, keyring, svc  # noqa: F401 (fixtures)

OK = {"id": "aaaaaaaaaaaa", "name": "db", "target": "127.0.0.1:5432", "vm_port": 5432, "enabled": True,
      "status": "ok", "why": "虚拟机 127.0.0.1:5432 → 127.0.0.1:5432"}
DENIED = {"id": "bbbbbbbbbbbb", "name": "web", "target": "[fe80::1]:80", "vm_port": 8080, "enabled": True,
          "status": "denied", "why": "虚拟机拒绝在 127.0.0.1:8080 监听：…"}
OFF = {"id": "cccccccccccc", "name": "old", "target": "h:1", "vm_port": 3000, "enabled": False, "status": "off",
       "why": ""}


def vm_list(lan, state="running"):
    vm = {"id": ID, "name": "dev box", "state": state, "vpn": "up", "lan": lan}
    if state == "running":
        vm.update(ssh_cmd="ssh -p 2222 vmuser@127.0.0.1", ssh_pass="pw")
    return {"vms": [vm], "selected": ID, "running": 1, "max_running": 3, "corvane_found": True,
            "template_ready": True, "image_version": ""}


def stored(env):
    with open(os.path.join(env["VELTO_DATA_DIR"], "state.json"), encoding="utf-8") as f:
        return json.load(f)["vms"][0].get("lan", [])


CHIPS = "JSON.stringify([...document.querySelectorAll('.lan-chip')].map(c => [c.className, c.title, c.textContent, " \
        "c.querySelector('.lan-dot').className]))"


# The fields whose example text is wider than the room inside them.
PLACEHOLDERS_CUT = """[...document.querySelectorAll('.lan-form input')].filter((i) => {
  const cs = getComputedStyle(i);
  const ctx = document.createElement('canvas').getContext('2d');
  ctx.font = `${cs.fontStyle} ${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
  const room = i.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
  return ctx.measureText(i.placeholder).width > room;
}).map((i) => i.id)"""


def test_row_dialog_and_commands(env, browser):
    with DevServe(env) as served:
        browser.open(served.url, answers={"list_vms": ok(vm_list([OK, DENIED, OFF])), "client_announcements": ok([])})
        browser.wait(".lan-row", timeout=60000)
        browser.wait_value(f"JSON.parse({CHIPS})", want=[
            ["lan-chip", "db · 127.0.0.1:5432 → 127.0.0.1:5432 · 连接成功\n虚拟机 127.0.0.1:5432 → 127.0.0.1:5432",
             "db:5432", "lan-dot ok"],
            ["lan-chip", "web · 127.0.0.1:8080 → [fe80::1]:80 · 连接失败\n虚拟机拒绝在 127.0.0.1:8080 监听：…", "web:8080",
             "lan-dot denied"],
            ["lan-chip off", "old · 127.0.0.1:3000 → h:1 · 已停用", "old:3000", "lan-dot off"]])
        browser.wait_text("[data-act=lan-open]", "管理")

        browser.click("[data-act=lan-open]")
        browser.wait("#lan-target")
        # Every field's example is readable whole, the address's too.
        browser.wait_value(PLACEHOLDERS_CUT, want=[])
        browser.wait_value("document.querySelectorAll('.lan-item').length", want=3)
        browser.wait_text(".lan-item[data-svc=cccccccccccc] [data-act=lan-toggle]", "启用")
        # Not a number: refused in the page, nothing called.
        browser.fill("#lan-target", "db.local:5432")
        browser.fill("#lan-port", "54a")
        browser.click(".lan-form [data-act=lan-add]")
        browser.wait_for("document.querySelector('.dlg .err-line').textContent === '虚拟机端口要填数字'")
        assert browser.calls("lan_add") == []

        # Added through the backend; the form is cleared.
        browser.fill("#lan-name", "ipv6")
        browser.fill("#lan-target", "[fe80::1]:22")
        browser.fill("#lan-port", " 2222 ")
        browser.click(".lan-form [data-act=lan-add]")
        browser.wait_call("lan_add")
        assert browser.calls("lan_add")[-1]["args"] == {"id": ID, "name": "ipv6", "target": "[fe80::1]:22",
                                                       "vmPort": 2222}
        browser.wait_for("document.getElementById('lan-target').value === ''")
        [added] = stored(env)
        assert added["host"] == "fe80::1" and added["vm_port"] == 2222 and added["enabled"] is True

        # The backend's refusal shows in the dialog; an empty port sends 0.
        browser.fill("#lan-target", "a_b:80")
        browser.click(".lan-form [data-act=lan-add]")
        browser.wait_for("document.querySelector('.dlg .err-line').textContent.startsWith('内网地址要写成')")
        assert browser.calls("lan_add")[-1]["args"]["vmPort"] == 0

        # The list the driver answers with now holds the added service: toggles and
        # deletes reach the backend with it.
        shown = dict(OK, id=added["id"], name="ipv6", vm_port=2222, target="[fe80::1]:22")
        browser.answer({"list_vms": ok(vm_list([shown]))})
        browser.wait(f".lan-item[data-svc='{added['id']}']")
        browser.click(f".lan-item[data-svc='{added['id']}'] [data-act=lan-toggle]")
        browser.wait_call("lan_set_enabled")
        assert browser.calls("lan_set_enabled")[-1]["args"] == {"id": ID, "svc": added["id"], "enabled": False}
        wait_for(lambda: stored(env)[0]["enabled"] is False, "the service disabled")
        browser.click(f".lan-item[data-svc='{added['id']}'] [data-act=lan-delete]")
        browser.wait_call("lan_remove")
        wait_for(lambda: stored(env) == [], "the service removed")
        # A failed toggle is a toast.
        browser.click(f".lan-item[data-svc='{added['id']}'] [data-act=lan-toggle]")
        browser.wait_for("document.getElementById('toast').textContent === '找不到这个内网服务'")

        # The open dialog follows the VM list of the 4-second reload.
        browser.answer({"list_vms": ok(vm_list([dict(shown, status="unreachable", why="这台电脑连不上")]))})
        browser.wait_for("document.querySelector('.lan-item .lan-word')?.textContent === '连接失败'")
        browser.wait_value("document.querySelector('.lan-item .lan-word').title", want="这台电脑连不上")


def test_row_without_services_and_on_a_stopped_vm(env, browser):
    with DevServe(env) as served:
        browser.open(served.url, answers={"list_vms": ok(vm_list([])), "client_announcements": ok([])})
        browser.wait(".lan-row", timeout=60000)
        browser.wait_text(".lan-empty", "把这台电脑能连到的数据库、后台带进虚拟机")
        browser.wait_text("[data-act=lan-open]", "添加")
        browser.answer({"list_vms": ok(vm_list([OK], state="stopped"))})
        browser.wait_for("!document.querySelector('.lan-row')")


@pytest.mark.parametrize("lang, words", [("zh", "虚拟机端口最大是 65535"), ("en", "The VM port can be at most 65535")])
def test_a_vm_port_above_65535_is_refused_in_the_pages_words(env, browser, lang, words):
    """Five digits pass the digit check, yet 65536 and up are no port: the page says so
    in its language instead of sending a number the command cannot take."""
    with DevServe(env) as served:
        browser.open(served.url, storage={"velto.lang": lang},
                     answers={"list_vms": ok(vm_list([])), "client_announcements": ok([])})
        browser.wait("[data-act=lan-open]", timeout=60000)
        browser.click("[data-act=lan-open]")
        browser.wait("#lan-target")
        browser.fill("#lan-target", "db.local:5432")
        for port in ("65536", "99999"):  # the field takes five characters
            browser.eval("document.querySelector('.dlg .err-line').textContent = ''")
            browser.fill("#lan-port", port)
            browser.click(".lan-form [data-act=lan-add]")
            browser.wait_value("document.querySelector('.dlg .err-line').textContent", want=words,
                               what=f"the refusal of {port!r}")
        assert browser.calls("lan_add") == []
        # The highest port is one: it reaches the backend and is stored.
        browser.fill("#lan-port", "65535")
        browser.click(".lan-form [data-act=lan-add]")
        browser.wait_call("lan_add")
        assert browser.calls("lan_add")[-1]["args"]["vmPort"] == 65535
        wait_for(lambda: [s["vm_port"] for s in stored(env)] == [65535], "the service stored")
