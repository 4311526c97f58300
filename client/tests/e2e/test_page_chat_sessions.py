"""The chat sidebar and session actions in a real browser against the real backend,
with the chat commands answered in the VM's stead: project groups cut to five rows,
export as Markdown, rewinding to a message with its file changes, and the search
dialog on the page's clock."""
import json

from net_fixtures import wait_for
from page_harness import HOLD, ok
from test_page_chat import (ID, SID, assistant, ev, open_chat, row, sent_lines, served,  # noqa: F401
                            tool_result, user)
from vm_fixtures import corvane, env, keyring, svc  # noqa: F401 (fixtures)


def sid(n):
    return f"{n:08x}-0000-4000-8000-000000000000"


def rows_shown(b):
    return b.eval("[...document.querySelectorAll('.cm-pblock .cm-row-s')].map((r) => r.dataset.sid)")


def test_a_project_shows_five_sessions_then_all(served, browser):
    rows = [dict(row(sid(n), f"会话 {n}"), ctime=1700000000 + n, mtime=1700000000 + n) for n in range(1, 8)]
    prefs = json.dumps({"group": "project"})
    open_chat(browser, served, {"chat_list": ok(rows)}, storage={"velto.chat.prefs": prefs})
    browser.wait(".cm-pblock")
    assert rows_shown(browser) == [sid(n) for n in (7, 6, 5, 4, 3)]
    browser.wait_text(".cm-pmore", "显示全部 7 个会话")
    # The open session further down is shown below the five.
    browser.eval(f"ACT['chat-open']({{sid: {json.dumps(sid(1))}}})")
    browser.wait_call("chat_history")
    browser.wait_for("document.querySelectorAll('.cm-pblock .cm-row-s').length === 6")
    assert rows_shown(browser)[-1] == sid(1)
    browser.click(".cm-pmore")
    browser.wait_for("document.querySelectorAll('.cm-pblock .cm-row-s').length === 7")
    browser.wait_text(".cm-pmore", "收起")
    # Folded, the project row carries its most urgent state.
    browser.emit("chat-states", {"vm": ID, "states": {sid(4): {"state": "waiting", "ask": None}}})
    browser.click(".cm-proj")
    browser.wait_for("!document.querySelector('.cm-pblock .cm-row-s')")
    browser.wait_text(".cm-proj .cm-badge", "等待确认")


HISTORY = [
    user("修一下测试", "u1", ts="2026-01-01T10:00:00Z"),
    assistant([{"type": "thinking", "thinking": "想一想"}, {"type": "text", "text": "先跑测试。"},
               {"type": "tool_use", "id": "b1", "name": "Bash", "input": {"command": "npm test"}}], "a1", mid="m1"),
    tool_result("b1", "ok", "r1"),
    assistant([{"type": "tool_use", "id": "e1", "name": "Edit",
                "input": {"file_path": "/home/vmuser/proj/src/a.js", "old_string": "a", "new_string": "b"}}], "a2", mid="m2"),
    tool_result("e1", "done", "r2"),
    assistant([{"type": "text", "text": "改好了。"}], "a3", mid="m3"),
    user("再看看", "u2", ts="2026-01-01T10:05:00Z"),
    assistant([{"type": "text", "text": "没问题。"}], "a4", mid="m4", ts="2026-01-01T10:05:05Z"),
]


def open_session(browser, served, answers=None, state="idle"):
    base = {"chat_list": ok([row(SID, "修测试", state)]), "chat_history": ok(HISTORY), "chat_export": ok("/tmp/x.md")}
    open_chat(browser, served, dict(base, **(answers or {})))
    browser.wait(f"[data-act=chat-open][data-sid='{SID}']")
    browser.click(f"[data-act=chat-open][data-sid='{SID}']")
    browser.wait_call("chat_history")
    browser.wait(".cm-user-row")


def test_export_as_markdown(served, browser):
    open_session(browser, served)
    browser.click("[data-act=chat-menu][data-m=sess]")
    browser.click("[data-act=chat-export]")
    args = browser.wait_call("chat_export")[0]["args"]
    assert args["name"] == "修测试"
    assert args["text"] == "\n".join([
        "# 修测试", "",
        "**你**", "", "修一下测试", "",
        "**Claude**", "", "先跑测试。", "",
        "```bash", "npm test", "```", "",
        "> 修改了 `src/a.js`", "",
        "**Claude**", "", "改好了。", "",
        "**你**", "", "再看看", "",
        "**Claude**", "", "没问题。", ""])
    browser.wait_for("document.getElementById('toast').textContent === '已导出'")


def answer_ctrl(browser, count, response):
    browser.wait_call("chat_send", count=count)
    req = sent_lines(browser)[-1]
    browser.emit("chat-ev", ev(SID, {"type": "control_response", "response": {"subtype": "success", "request_id": req["request_id"],
                                                                                "response": response}}))
    return req["request"]


def rewind_button(browser, uuid):
    # The message's own "回退到此处" button, shown while the pointer is on the message.
    sel = f"[data-act=chat-rewind][data-uuid={json.dumps(uuid)}]"
    browser.wait(sel, state="attached")
    browser.hover(f".cm-user:has({sel})")
    browser.click(sel)


def test_rewind_undoes_later_files_then_the_conversation_and_fills_the_composer(served, browser):
    open_session(browser, served)
    browser.wait_call("chat_attach")
    rewind_button(browser, "u1")
    browser.wait(".modal [data-act=chat-rw-go]")
    browser.wait_text(".modal .check-line", "同时撤销之后修改的 1 个文件")
    assert browser.eval("document.querySelector('.modal .check-line input').checked") is True
    browser.click(".modal [data-act=chat-rw-go]")
    assert answer_ctrl(browser, 1, {}) == {"subtype": "rewind_files", "user_message_id": "u1"}
    assert answer_ctrl(browser, 2, {"rewound": True}) == {"subtype": "rewind_conversation", "target_message_uuid": "u1",
                                                         "last_seen_user_message_uuid": "u2"}
    browser.wait_for("document.getElementById('chat-input')?.value === '修一下测试'")
    assert browser.eval("document.querySelectorAll('.cm-user-row').length") == 0
    browser.wait_text("#toast", "已回退到此消息之前，之后的文件改动已撤销")

    # Sent again and answered without file changes: no box, only the conversation.
    browser.press("#chat-input", "Enter")
    browser.wait_call("chat_send", count=3)
    again = sent_lines(browser)[-1]
    assert again["message"]["content"] == [{"type": "text", "text": "修一下测试"}]
    browser.emit("chat-ev", ev(SID, assistant([{"type": "text", "text": "好"}], "a5", mid="m5"),
                               {"type": "result", "subtype": "success", "duration_ms": 10, "is_error": False}))
    browser.wait(".cm-user-row")
    rewind_button(browser, again["uuid"])
    browser.wait(".modal [data-act=chat-rw-go]")
    assert "此消息之后没有文件改动。" in browser.text(".modal")
    assert browser.eval("!document.querySelector('.modal .check-line')")
    browser.click(".modal [data-act=chat-rw-go]")
    assert answer_ctrl(browser, 4, {"rewound": False, "reason": "太旧了"})["subtype"] == "rewind_conversation"
    browser.wait_for("document.getElementById('toast').textContent === '无法回退：太旧了'")
    assert browser.eval("document.querySelectorAll('.cm-user-row').length") == 1


def test_rewinding_a_stopped_session_asks_for_a_folder_and_waits_for_its_run(served, browser):
    # A session of a Mac folder whose row names only its mount in the VM: no folder to start it in.
    stopped = dict(row(SID, "修测试", "stopped", cwd="/home/vmuser/HostProjects/proj"))
    open_chat(browser, served, {"chat_list": ok([stopped]), "chat_history": ok(HISTORY), "chat_pick_dir": ok(None)})
    browser.wait(f"[data-act=chat-open][data-sid='{SID}']")
    browser.click(f"[data-act=chat-open][data-sid='{SID}']")
    browser.wait(".cm-user-row")
    rewind_button(browser, "u2")
    browser.click(".modal [data-act=chat-rw-go]")
    browser.wait_for("document.getElementById('toast').textContent === '请先选择文件夹'")
    assert browser.calls("chat_start") == []

    browser.answer({"chat_pick_dir": ok("/Users/me/proj")})
    watches = len(browser.calls("chat_watch"))
    rewind_button(browser, "u2")
    browser.click(".modal [data-act=chat-rw-go]")
    start = browser.wait_call("chat_start")[0]["args"]
    assert (start["sid"], start["opts"]["host"]) == (SID, "/Users/me/proj")
    # Started, it takes no request before its run line says it is there.
    browser.wait_call("chat_watch", count=watches + 1)
    assert browser.calls("chat_send") == []
    browser.emit("chat-ev", ev(SID, {"type": "velto", "event": "run", "run": "r1", "opts": {"host": "/Users/me/proj"}}))
    assert answer_ctrl(browser, 1, {"rewound": True})["subtype"] == "rewind_conversation"
    browser.wait_for("document.getElementById('chat-input')?.value === '再看看'")


def test_search_waits_for_typing_to_stop_and_opens_the_hit(served, browser):
    hits = [dict(row(SID, "修测试"), hit="npm test 失败", mtime=1700000000)]
    # The search is held until the page has shown that it searches: answered at once,
    # that state can pass between two looks at the page.
    open_session(browser, served, {"chat_search": HOLD})
    browser.click("[data-act=chat-new]")
    browser.wait("#chat-input")
    browser.press("body", "Control+k")
    browser.wait("#chat-search")
    # Filled at once: key by key, a loaded machine can leave 250 ms between two keys
    # (the wait itself is held to the clock below).
    browser.fill("#chat-search", "npm")
    browser.wait_for("document.querySelector('.cm-s-list').textContent === '正在搜索'")
    wait_for(lambda: "chat_search" in browser.call("held"), "the search to be sent", 45)
    browser.release("chat_search", ok(hits))
    browser.wait_call("chat_search")
    assert [c["args"]["q"] for c in browser.calls("chat_search")] == ["npm"]
    browser.wait_text(".cm-s-row", start="修测试\n…npm test 失败…\nproj · ")
    browser.press("#chat-search", "Enter")
    browser.wait("#chat-find")
    assert browser.eval("document.getElementById('chat-find').value") == "npm"
    browser.wait(f".cm-row-s.on[data-sid='{SID}']")


def test_search_sends_only_after_250_ms(served, browser):
    open_chat(browser, served, {"chat_search": ok([])}, clock=True)
    browser.wait("#chat-input")
    browser.clock(pause=True)
    browser.press("body", "Control+k")
    browser.wait("#chat-search")
    browser.type("#chat-search", "ab")
    browser.clock(run=240)
    assert browser.calls("chat_search") == []
    browser.clock(run=20)
    browser.wait_call("chat_search")
    assert [c["args"]["q"] for c in browser.calls("chat_search")] == ["ab"]
    browser.wait_for("document.querySelector('.cm-s-list').textContent.startsWith('未找到「ab」')")


def test_row_menu_pins_and_archives_and_keys_walk_the_list(served, browser):
    rows = [dict(row(sid(n), f"会话 {n}"), ctime=1700000000 + n, mtime=1700000000 + n) for n in range(1, 4)]
    open_chat(browser, served, {"chat_list": ok(rows), "chat_meta": ok(None)})
    browser.wait(f".cm-row-s[data-sid='{sid(1)}']")
    browser.eval(f"""document.querySelector(".cm-row-s[data-sid='{sid(1)}']").dispatchEvent(
      new MouseEvent('contextmenu', {{bubbles: true, cancelable: true, clientX: 60, clientY: 200}}))""")
    browser.wait(".cm-rowmenu [data-act=chat-row-pin]")
    browser.press("body", "p")
    browser.wait_call("chat_meta")
    assert browser.calls("chat_meta")[0]["args"]["meta"] == {"pinned": True}
    assert browser.eval("[...document.querySelectorAll('.cm-gh')].map((h) => h.textContent)")[0] == "置顶"
    assert browser.eval("document.querySelector('.cm-list .cm-row-s').dataset.sid") == sid(1)

    browser.eval(f"""document.querySelector(".cm-row-s[data-sid='{sid(2)}']").dispatchEvent(
      new MouseEvent('contextmenu', {{bubbles: true, cancelable: true, clientX: 60, clientY: 200}}))""")
    browser.click(".cm-rowmenu [data-act=chat-row-arch]")
    browser.wait_call("chat_meta", count=2)
    assert browser.calls("chat_meta")[1]["args"]["meta"] == {"archived": True}
    browser.wait_text("#toast", "已归档，仍可通过搜索找到")
    assert browser.eval("[...document.querySelectorAll('.cm-list .cm-row-s')].map((r) => r.dataset.sid)") == [sid(1), sid(3)]

    # Cmd+] walks the list in its order and wraps around.
    browser.press("body", "Control+]")
    browser.wait(f".cm-row-s.on[data-sid='{sid(1)}']")
    browser.press("body", "Control+]")
    browser.wait(f".cm-row-s.on[data-sid='{sid(3)}']")
    browser.press("body", "Control+]")
    browser.wait(f".cm-row-s.on[data-sid='{sid(1)}']")

    # A row's "⋯" opens the same menu under it, and a second click closes it.
    more = f".cm-row-b[data-sid='{sid(3)}']"
    browser.hover(f".cm-row-s[data-sid='{sid(3)}']")
    browser.click(more)
    browser.wait(".cm-rowmenu [data-act=chat-row-arch]")
    assert browser.eval("[...document.querySelectorAll('.cm-rowmenu .cm-mi')].map((m) => m.dataset.act)") == [
        "chat-row-pin", "chat-rename", "chat-fork", "chat-row-arch", "chat-row-del"]
    assert browser.eval(f"""(() => {{ const b = document.querySelector("{more}").getBoundingClientRect();
      const m = document.querySelector('.cm-rowmenu').getBoundingClientRect();
      return Math.abs(m.top - b.bottom) < 2 && Math.abs(m.left - b.left) < 2; }})()""")
    browser.click(more)
    browser.wait_for("!document.querySelector('.cm-rowmenu')")
    browser.click(more)
    browser.press("body", "p")
    browser.wait_call("chat_meta", count=3)
    args = browser.calls("chat_meta")[2]["args"]
    assert (args["sid"], args["meta"]) == (sid(3), {"pinned": True})
