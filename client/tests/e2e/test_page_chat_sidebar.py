"""The chat sidebar's frame in a real browser against the real backend, with the chat
commands answered in the VM's stead: its width (drag, double click, arrow keys) and
hiding kept across a reload, the filter field and the state badges, renaming, the
project menus, the VM button, the shortcut list and a session a terminal works on."""
import json

from page_harness import err, ok
from test_page_chat import ID, SID, open_chat, row, served, vm_list  # noqa: F401
from vm_fixtures import corvane, env, keyring, svc  # noqa: F401 (fixtures)


def sid(n):
    return f"{n:08x}-0000-4000-8000-000000000000"


def prefs(b):
    return json.loads(b.eval("localStorage.getItem('velto.chat.prefs') || '{}'"))


def side_width(b):
    return b.eval("Math.round(document.querySelector('.cm-side').getBoundingClientRect().width)")


def shown_rows(b):
    return b.eval("[...document.querySelectorAll('.cm-list .cm-row-s[data-sid]')].map((r) => r.dataset.sid)")


def right_click(b, sel):
    b.eval(f"""document.querySelector({json.dumps(sel)}).dispatchEvent(
      new MouseEvent('contextmenu', {{bubbles: true, cancelable: true, clientX: 60, clientY: 200}}))""")


def test_width_and_hiding_are_kept(served, browser):
    open_chat(browser, served, {"chat_list": ok([row(SID, "修 bug")])})
    browser.wait(".cm-grip")
    assert side_width(browser) == 240
    browser.drag(".cm-grip", 100)
    browser.wait_for("Math.round(document.querySelector('.cm-side').getBoundingClientRect().width) === 340")
    assert prefs(browser)["sideW"] == 340
    # Past the limits the width stops at 420 and 200.
    browser.drag(".cm-grip", 400)
    assert side_width(browser) == 420 and prefs(browser)["sideW"] == 420
    browser.drag(".cm-grip", -600)
    assert side_width(browser) == 200 and prefs(browser)["sideW"] == 200
    browser.dblclick(".cm-grip")
    browser.wait_for("Math.round(document.querySelector('.cm-side').getBoundingClientRect().width) === 240")
    assert prefs(browser)["sideW"] == 0
    # With the edge focused the arrow keys move it by 16 px; the width is kept once the key is up.
    browser.press(".cm-grip", "ArrowRight")
    browser.press(".cm-grip", "ArrowRight")
    assert side_width(browser) == 272 and prefs(browser)["sideW"] == 272
    assert browser.eval("document.activeElement.id") == "chat-grip"

    browser.press("body", "Control+b")
    browser.wait(".cm-side", state="hidden")
    assert prefs(browser)["sideHide"] is True
    browser.reload()
    browser.wait("[data-act=nav][data-key=chat]", timeout=60000)
    browser.click("[data-act=nav][data-key=chat]")
    browser.wait("[data-act=chat-side-toggle]")
    assert browser.eval("document.querySelector('.cm-side').hidden") is True
    browser.click("[data-act=chat-side-toggle]")
    browser.wait(".cm-side")
    assert side_width(browser) == 272 and prefs(browser)["sideHide"] is False


def test_filter_badges_and_a_session_run_in_a_terminal(served, browser):
    rows = [dict(row(sid(1), "修复登录"), mtime=1700000003, ctime=1700000003),
            dict(row(sid(2), "整理文档", "stopped", cwd="/home/vmuser/web"), project="web", terminal=True, mtime=1700000002, ctime=1700000002),
            dict(row(sid(3), "跑基准"), mtime=1700000001, ctime=1700000001)]
    open_chat(browser, served, {"chat_list": ok(rows)})
    browser.wait(f".cm-row-s[data-sid='{sid(3)}']")
    # An idle session whose sub-agents still run says so.
    browser.emit("chat-states", {"vm": ID, "states": {sid(1): {"state": "idle", "ask": None, "agents": 2},
                                                      sid(3): {"state": "idle", "ask": None}}})
    browser.wait_for(f"document.querySelector(\".cm-row-s[data-sid='{sid(1)}'] .cm-badge\")?.textContent === '子任务进行中'")
    assert browser.eval(f"!document.querySelector(\".cm-row-s[data-sid='{sid(3)}'] .cm-badge\")")
    browser.wait_text(f".cm-row-s[data-sid='{sid(2)}'] .cm-row-p", "web 来自终端")

    for text, want in [("登录", [sid(1)]), ("WEB", [sid(2)]), ("proj", [sid(1), sid(3)]), ("", [sid(1), sid(2), sid(3)])]:
        browser.fill("#chat-filter", text)
        browser.wait_for(f"JSON.stringify([...document.querySelectorAll('.cm-list .cm-row-s[data-sid]')].map((r) => r.dataset.sid)) === {json.dumps(json.dumps(want, separators=(',', ':')))}")
    browser.fill("#chat-filter", "没有这个")
    browser.wait_for("document.querySelector('.cm-list').textContent === '无匹配结果'")
    browser.fill("#chat-filter", "")

    # The terminal's session is read here; the composer gives way to forking it.
    browser.click(f".cm-row-s[data-sid='{sid(2)}']")
    browser.wait(".cm-term")
    assert [line for line in browser.text(".cm-term").split("\n") if line] == ["此会话正在终端 cc 中运行", "可在此查看内容，终端退出后即可继续对话。", "分叉为新会话"]
    assert browser.eval("!document.getElementById('chat-input')")
    assert browser.eval("document.querySelector('.cm-term [data-act=chat-fork]').dataset.sid") == sid(2)
    browser.click(f".cm-row-s[data-sid='{sid(1)}']")
    browser.wait("#chat-input")


def test_rename_from_the_row_and_the_header(served, browser):
    open_chat(browser, served, {"chat_list": ok([row(SID, "修 bug")]), "chat_meta": ok(None)})
    browser.wait(f".cm-row-s[data-sid='{SID}']")
    right_click(browser, f".cm-row-s[data-sid='{SID}']")
    browser.wait(".cm-rowmenu [data-act=chat-rename]")
    browser.press("body", "r")
    browser.wait("#chat-rename")
    assert browser.eval("document.activeElement.id") == "chat-rename"
    assert browser.eval("document.getElementById('chat-rename').value") == "修 bug"
    assert browser.eval("document.getElementById('chat-rename').maxLength") == 80
    browser.fill("#chat-rename", "  登录页修复  ")
    browser.press("#chat-rename", "Enter")
    browser.wait_call("chat_meta")
    assert browser.calls("chat_meta")[0]["args"] == {"id": ID, "sid": SID, "meta": {"title": "登录页修复"}}
    browser.wait_text(f".cm-row-s[data-sid='{SID}'] .cm-row-t", "登录页修复")

    # Blanks keep the old title; Esc and leaving the field cancel.
    for finish in ("Enter", "Escape", "Tab"):
        right_click(browser, f".cm-row-s[data-sid='{SID}']")
        browser.click(".cm-rowmenu [data-act=chat-rename]")
        browser.fill("#chat-rename", "   " if finish == "Enter" else "别的名字")
        browser.press("#chat-rename", finish)
        browser.wait("#chat-rename", state="detached")
        browser.wait_text(f".cm-row-s[data-sid='{SID}'] .cm-row-t", "登录页修复")
    assert len(browser.calls("chat_meta")) == 1

    # From the open session's menu the field takes the header's title; a refusal shows as a toast.
    browser.click(f".cm-row-s[data-sid='{SID}']")
    browser.wait_call("chat_history")
    browser.answer({"chat_meta": err("VELTO [虚拟机·对话] #io 写入失败")})
    browser.click("[data-act=chat-menu][data-m=sess]")
    browser.press("body", "r")
    browser.wait(".cm-head #chat-rename")
    browser.fill("#chat-rename", "新标题")
    browser.press("#chat-rename", "Enter")
    browser.wait_call("chat_meta", count=2)
    browser.wait_for("document.getElementById('toast').textContent !== ''")
    browser.wait_text(".cm-head b", "新标题")


def test_project_menu_pins_filters_starts_and_folds(served, browser):
    rows = [dict(row(sid(1), "api 1"), mtime=1700000004, ctime=1700000004),
            dict(row(sid(2), "web 1", cwd="/home/vmuser/web"), project="web", mtime=1700000003, ctime=1700000003),
            dict(row(sid(3), "web 2", cwd="/home/vmuser/web2"), project="web", mtime=1700000001, ctime=1700000001)]
    open_chat(browser, served, {"chat_list": ok(rows)}, storage={"velto.chat.prefs": json.dumps({"group": "project"})})
    browser.wait(".cm-proj-h[data-p=web]")
    # "⋯" shows on hover and opens the menu; P pins the project above the rest.
    browser.hover(".cm-proj-h[data-p=web]")
    browser.click(".cm-proj-h[data-p=web] [data-act=chat-proj-menu]")
    browser.wait(".cm-rowmenu [data-act=chat-proj-pin]")
    assert browser.eval("[...document.querySelectorAll('.cm-rowmenu .cm-mi')].map((m) => m.textContent)") == [
        "P置顶项目", "N在此项目中新建会话", "V只看此项目", "C全部收起"]
    browser.press("body", "p")
    browser.wait_for("JSON.parse(localStorage.getItem('velto.chat.prefs')).pinProj?.[0] === 'web'")
    assert browser.eval("[...document.querySelectorAll('.cm-gh')].map((h) => h.textContent)") == ["置顶", "项目"]
    assert browser.eval("[...document.querySelectorAll('.cm-proj-h')].map((h) => h.dataset.p)") == ["web", "proj"]

    # A right click on the header opens the same menu; V filters to the project, and the
    # list bar's "+" starts a session in the folder of its newest session.
    right_click(browser, ".cm-proj-h[data-p=web] .cm-proj")
    browser.wait(".cm-rowmenu [data-act=chat-side-proj]")
    browser.press("body", "v")
    browser.wait_for("document.querySelector('.cm-lbar').textContent.startsWith('web')")
    assert shown_rows(browser) == [sid(2), sid(3)]
    browser.click("[data-act=chat-proj-new]")
    browser.wait("#chat-input")
    browser.type("#chat-input", "看看样式")
    browser.press("#chat-input", "Enter")
    assert browser.wait_call("chat_start")[0]["args"]["opts"]["cwd"] == "/home/vmuser/web"

    # C folds every project.
    browser.click("[data-act=chat-menu][data-m=side]")
    browser.click("[data-act=chat-side-proj][data-p='']")
    browser.wait(".cm-proj-h[data-p=proj]")
    right_click(browser, ".cm-proj-h[data-p=proj]")
    browser.press("body", "c")
    browser.wait_for("!document.querySelector('.cm-pblock .cm-row-s')")
    assert prefs(browser)["folded"] == {"p:proj": True, "p:web": True}


def test_vm_button_switches_between_vms(served, browser):
    two = vm_list()
    two["vms"].append({"id": "vm-2", "name": "second", "state": "running", "vpn": "up"})
    open_chat(browser, served, {"list_vms": ok(two), "chat_list": ok([row(SID, "修 bug")])})
    browser.wait(".cm-vm")
    browser.wait_text(".cm-vm", "dev box\n已连接")
    browser.click(".cm-vm")
    browser.wait("[data-act=chat-vm-pick][data-id=vm-2]")
    assert browser.eval("[...document.querySelectorAll('[data-act=chat-vm-pick]')].map((m) => m.innerText.split('\\n'))") == [
        ["dev box", "运行中"], ["second", "运行中"]]
    browser.click("[data-act=chat-vm-pick][data-id=vm-2]")
    browser.wait_for("document.querySelector('.cm-vm b')?.textContent === 'second'")
    browser.wait_call("chat_list", count=2)
    assert [c["args"]["id"] for c in browser.calls("chat_status")][-1] == "vm-2"
    assert [c["args"]["id"] for c in browser.calls("chat_list")][-1] == "vm-2"


def test_shortcut_list(served, browser):
    open_chat(browser, served)
    browser.wait("#chat-input")
    browser.press("#chat-input", "Control+/")
    browser.wait(".modal .cm-keys")
    browser.wait_text(".modal #dt", "快捷键列表")
    rows = browser.eval("[...document.querySelectorAll('.cm-keys tr')].map((r) => [...r.cells].map((c) => c.textContent))")
    assert len(rows) == 11
    assert rows[0] == ["Ctrl N", "新建会话"] and rows[6] == ["1 2 3", "权限确认：允许一次 / 始终允许 / 拒绝"]
    assert rows[-1] == ["Ctrl /", "快捷键列表"]
