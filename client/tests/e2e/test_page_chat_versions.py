"""The chat page's message actions in a real browser against the real backend, with the
chat commands answered in the VM's stead: the versions of an edited message (switching
to an older one read-only, back, and continuing it as a new session), editing and
resending (with arrow-up and Esc), regenerating an answer, and forking from a user
message or from an answer."""
import json

from page_harness import err, ok
from test_page_chat import (ID, SID, UUID4, assistant, ev, open_chat, row, sent_lines, served,  # noqa: F401
                            user)
from vm_fixtures import corvane, env, keyring, svc  # noqa: F401 (fixtures)

# The current line: the second version of the first message, answered, and a second turn.
HISTORY = [
    user("改成蓝色", "u1b", ts="2026-01-01T10:01:00Z"),
    assistant([{"type": "text", "text": "已改成蓝色。"}], "a1b", mid="m1"),
    user("再加个边框", "u2", ts="2026-01-01T10:05:00Z"),
    assistant([{"type": "text", "text": "加好了。"}], "a2", mid="m2", ts="2026-01-01T10:05:05Z"),
]
OLDER = [
    user("改成红色", "u1a", ts="2026-01-01T10:00:00Z"),
    assistant([{"type": "text", "text": "已改成红色。"}], "a1a", mid="m0"),
]
BRANCHES = [{"uuid": "u1b", "idx": 1, "sibs": [{"uuid": "u1a", "leaf": "a1a", "t": "", "text": "改成红色"},
                                                {"uuid": "u1b", "leaf": "a2", "t": "", "text": "改成蓝色"}]}]


def open_session(browser, served, answers=None, history=HISTORY):
    base = {"chat_list": ok([row(SID, "修测试")]), "chat_history": ok(history), "chat_x": ok(BRANCHES),
            "chat_meta": ok(None)}
    open_chat(browser, served, dict(base, **(answers or {})))
    browser.wait(f"[data-act=chat-open][data-sid='{SID}']")
    browser.click(f"[data-act=chat-open][data-sid='{SID}']")
    browser.wait_call("chat_history")
    browser.wait(".cm-user-row")
    browser.wait_call("chat_attach")


def answer_ctrl(browser, sid, count, response):
    """Answers the `count`-th line sent, a control request, as the session would; its request."""
    browser.wait_call("chat_send", count=count)
    req = sent_lines(browser)[count - 1]
    browser.emit("chat-ev", ev(sid, {"type": "control_response", "response": {
        "subtype": "success", "request_id": req["request_id"], "response": response}}))
    return req["request"]


def hover_click(browser, act, uuid):
    sel = f"[data-act={act}][data-uuid={json.dumps(uuid)}]"
    browser.wait(sel, state="attached")
    browser.hover(f".cm-item:has({sel})")
    browser.click(sel)


def user_texts(browser):
    return browser.eval("[...document.querySelectorAll('.cm-user-t')].map((u) => u.textContent)")


def test_versions_switch_read_only_and_continue_as_a_new_session(served, browser):
    open_session(browser, served)
    call = browser.wait_call("chat_x")[0]["args"]
    assert (call["op"], call["arg"]) == ("branches", {"sid": SID})
    browser.wait(".cm-ver")
    assert browser.eval("document.querySelector('.cm-ver').textContent") == "‹ 2 / 2 ›"
    assert browser.eval("document.querySelectorAll('.cm-ver').length") == 1
    assert browser.eval("document.querySelector('.cm-ver [data-d=\"1\"]').disabled") is True

    # The older version: loaded by its leaf, drawn read-only without the composer.
    browser.answer({"chat_history": ok(OLDER)})
    browser.click(".cm-ver [data-d='-1']")
    browser.wait(".cm-verbar")
    hist = browser.calls("chat_history")[-1]["args"]
    assert (hist["sid"], hist["n"], hist["leaf"]) == (SID, 200, "a1a")
    browser.wait_text(".cm-verbar b", "正在查看第 1 个版本（共 2 个）")
    assert "这是之前的版本，仅可查看。如需在此版本上继续对话，将新建一个会话。" in browser.text(".cm-verbar")
    browser.wait_for("document.querySelector('.cm-user-t')?.textContent === '改成红色'")
    assert user_texts(browser) == ["改成红色"]
    assert browser.eval("document.querySelector('.cm-ver').textContent") == "‹ 1 / 2 ›"
    assert browser.eval("!document.getElementById('chat-input')")
    assert browser.eval("!document.querySelector('[data-act=chat-edit], [data-act=chat-rewind], [data-act=chat-regen]')")

    # Moving on reaches the current version, which leaves the version view without a load.
    loads = len(browser.calls("chat_history"))
    browser.click(".cm-ver [data-d='1']")
    browser.wait("#chat-input")
    assert user_texts(browser) == ["改成蓝色", "再加个边框"]
    assert len(browser.calls("chat_history")) == loads
    browser.click(".cm-ver [data-d='-1']")
    browser.wait(".cm-verbar")
    browser.click("[data-act=chat-ver-back]")
    browser.wait("#chat-input")

    # Continuing the older version forks it into a new session that opens.
    browser.click(".cm-ver [data-d='-1']")
    browser.wait(".cm-verbar")
    browser.answer({"chat_history": ok(OLDER)})
    browser.click("[data-act=chat-ver-fork]")
    fork = browser.wait_call("chat_x", count=2)[1]["args"]
    assert fork["op"] == "branch_fork"
    nsid = fork["arg"]["nsid"]
    assert UUID4.match(nsid) and fork["arg"]["sid"] == SID and fork["arg"]["leaf"] == "a1a"
    browser.wait(f".cm-row-s.on[data-sid='{nsid}']")
    browser.wait_text(f".cm-row-s[data-sid='{nsid}'] .cm-row-t", "修测试（版本 1）")
    assert browser.wait_call("chat_meta")[0]["args"] == {"id": ID, "sid": nsid, "meta": {"title": "修测试（版本 1）"}}
    browser.wait_for("document.getElementById('toast').textContent === '已基于此版本新建会话'")
    browser.wait_for(f"{json.dumps(nsid)} === C.cur && !!document.getElementById('chat-input')")
    assert browser.calls("chat_history")[-1]["args"]["sid"] == nsid


def test_a_refused_fork_stays_on_the_version(served, browser):
    open_session(browser, served)
    browser.wait(".cm-ver")
    browser.answer({"chat_history": ok(OLDER)})
    browser.click(".cm-ver [data-d='-1']")
    browser.wait(".cm-verbar")
    browser.answer({"chat_x": err("VELTO [虚拟机·对话] #sidtaken 新会话编号已存在")})
    browser.click("[data-act=chat-ver-fork]")
    browser.wait_for("document.getElementById('toast').textContent === '新会话编号已存在，请重试'")
    assert browser.eval("C.list.length") == 1 and browser.eval("!!document.querySelector('.cm-verbar')")


def test_edit_and_resend_keeps_attachments_and_reloads_versions(served, browser):
    image = {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": "iVBORw0KGgo="}}
    pasted = {"type": "text", "text": "<pasted_text lines=\"2\">\na\nb\n</pasted_text>"}
    last = {"type": "user", "uuid": "u2", "timestamp": "2026-01-01T10:05:00Z",
            "message": {"role": "user", "content": [image, pasted, {"type": "text", "text": "再加个边框"}]}}
    open_session(browser, served, history=HISTORY[:2] + [last, HISTORY[3]])
    browser.wait_call("chat_x")

    # Arrow-up in the empty composer edits the last message; Esc leaves the editor.
    browser.press("#chat-input", "ArrowUp")
    browser.wait("#chat-edit")
    assert browser.eval("document.getElementById('chat-edit').value") == "再加个边框"
    assert browser.eval("document.querySelector('.cm-editing [data-act=chat-edit-files]').checked") is False
    assert "同时将文件恢复到此消息发送前的状态" in browser.text(".cm-editing")
    browser.press("#chat-edit", "Escape")
    browser.wait_for("!document.getElementById('chat-edit')")
    assert browser.calls("chat_send") == []

    # "编辑" with the files box checked: files, then the conversation, then the new text.
    hover_click(browser, "chat-edit", "u2")
    browser.wait("#chat-edit")
    browser.fill("#chat-edit", "加个红色边框")
    browser.click(".cm-editing [data-act=chat-edit-files]")
    browser.press("#chat-edit", "Control+Enter")
    assert answer_ctrl(browser, SID, 1, {}) == {"subtype": "rewind_files", "user_message_id": "u2"}
    assert answer_ctrl(browser, SID, 2, {"rewound": True}) == {
        "subtype": "rewind_conversation", "target_message_uuid": "u2", "last_seen_user_message_uuid": "u2"}
    browser.wait_call("chat_send", count=3)
    sent = sent_lines(browser)[2]
    assert sent["type"] == "user" and UUID4.match(sent["uuid"])
    assert sent["message"]["content"] == [image, pasted, {"type": "text", "text": "加个红色边框"}]
    browser.wait_for("!document.getElementById('chat-edit')")
    assert user_texts(browser) == ["改成蓝色", "加个红色边框"]
    # The turn after a resend reads the versions again.
    browser.emit("chat-ev", ev(SID, dict(sent, isReplay=True, timestamp="2026-01-01T10:06:00Z"),
                               assistant([{"type": "text", "text": "改好了。"}], "a3", mid="m3"),
                               {"type": "result", "subtype": "success", "duration_ms": 10, "is_error": False}))
    browser.wait_call("chat_x", count=2)


def test_edit_refused_rewind_leaves_the_conversation(served, browser):
    # An agent without versions: its error leaves the messages without switchers.
    open_session(browser, served, {"chat_x": err("VELTO [虚拟机·对话] #badop x")})
    browser.wait_call("chat_x")
    assert browser.eval("!document.querySelector('.cm-ver')")
    hover_click(browser, "chat-edit", "u1b")
    browser.wait("#chat-edit")
    browser.click(".cm-editing [data-act=chat-edit-go]")
    assert answer_ctrl(browser, SID, 1, {"rewound": False, "error": "不行"})["subtype"] == "rewind_conversation"
    browser.wait_for("document.getElementById('toast').textContent === '无法回退：不行'")
    assert len(sent_lines(browser)) == 1
    assert browser.eval("!!document.getElementById('chat-edit')")
    browser.click(".cm-editing [data-act=chat-edit-cancel]")
    browser.wait_for("!document.getElementById('chat-edit')")
    assert user_texts(browser) == ["改成蓝色", "再加个边框"]


def test_regenerate_resends_the_last_message_unchanged(served, browser):
    open_session(browser, served)
    # Only the last answer of the latest turn carries the buttons.
    assert browser.eval("[...document.querySelectorAll('[data-act=chat-regen]')].map((b) => b.dataset.uuid)") == ["a2"]
    browser.click("[data-act=chat-regen]")
    req = answer_ctrl(browser, SID, 1, {"rewound": True})
    assert (req["subtype"], req["target_message_uuid"]) == ("rewind_conversation", "u2")
    browser.wait_call("chat_send", count=2)
    assert sent_lines(browser)[1]["message"]["content"] == [{"type": "text", "text": "再加个边框"}]


def fork(browser, served, act, uuid):
    open_session(browser, served)
    hover_click(browser, act, uuid)
    start = browser.wait_call("chat_start")[0]["args"]
    nsid = start["sid"]
    assert UUID4.match(nsid) and nsid != SID
    assert start["opts"]["fork_from"] == SID and start["opts"]["cwd"] == "/home/vmuser/proj"
    browser.emit("chat-ev", ev(nsid, {"type": "velto", "event": "run", "opts": {"cwd": "/home/vmuser/proj"}}))
    return nsid


def test_fork_from_a_user_message_keeps_it_as_the_draft(served, browser):
    nsid = fork(browser, served, "chat-fork-here", "u2")
    req = answer_ctrl(browser, nsid, 1, {"rewound": True, "prefillText": "再加个边框!"})
    assert browser.calls("chat_send")[0]["args"]["sid"] == nsid
    assert req == {"subtype": "rewind_conversation", "target_message_uuid": "u2", "last_seen_user_message_uuid": "u2"}
    browser.wait(f".cm-row-s.on[data-sid='{nsid}']")
    browser.wait_text(f".cm-row-s[data-sid='{nsid}'] .cm-row-t", "修测试（分叉）")
    browser.wait_call("chat_meta")
    assert browser.calls("chat_meta")[0]["args"]["meta"] == {"title": "修测试（分叉）"}
    browser.wait_for("document.getElementById('chat-input')?.value === '再加个边框!'")
    assert [c["args"]["sid"] for c in browser.calls("chat_history")] == [SID, nsid]


def test_fork_from_the_last_answer_keeps_the_whole_conversation(served, browser):
    nsid = fork(browser, served, "chat-fork-here", "a2")
    # No user message follows the answer: nothing to rewind, and no draft.
    browser.wait(f".cm-row-s.on[data-sid='{nsid}']")
    browser.wait_call("chat_history", count=2)
    assert browser.calls("chat_send") == []
    assert browser.eval("document.getElementById('chat-input').value") == ""


def test_esc_leaves_the_editor_before_it_stops_a_running_turn(served, browser):
    open_session(browser, served, {"chat_list": ok([row(SID, "修测试", "running")])})
    hover_click(browser, "chat-edit", "u2")
    browser.wait("#chat-edit")
    browser.press("#chat-edit", "Escape")
    browser.wait_for("!document.getElementById('chat-edit')")
    assert browser.calls("chat_send") == []
    browser.eval("document.activeElement.blur()")
    browser.press("body", "Escape")
    browser.wait_call("chat_send")
    assert sent_lines(browser)[0]["request"] == {"subtype": "interrupt"}
