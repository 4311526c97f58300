"""The chat page's stream model in a real browser against the real backend, with the
chat commands answered in the VM's stead: an answer whose start lines were lost still
streams, a session redrawn after an edit and resend follows only the current version
of the conversation, and a session reopened after an answer cut at the output limit
still offers to continue."""
import json

import pytest

from page_harness import ok
from test_page_chat import (SID, assistant, ev, open_chat, row, sent_lines, served, tool_result,  # noqa: F401
                            user)
from vm_fixtures import corvane, env, keyring, svc  # noqa: F401 (fixtures)


def open_session(browser, served, history, state="idle"):
    open_chat(browser, served, {"chat_list": ok([row(SID, "写个脚本", state)]), "chat_history": ok(history),
                                "chat_x": ok([])})
    browser.wait(f"[data-act=chat-open][data-sid='{SID}']")
    browser.click(f"[data-act=chat-open][data-sid='{SID}']")
    browser.wait_call("chat_history")
    browser.wait_call("chat_attach")


def delta(text):
    return {"type": "stream_event", "event": {"type": "content_block_delta", "index": 0,
                                              "delta": {"type": "text_delta", "text": text}}}


def answers(browser):
    return browser.eval("[...document.querySelectorAll('.cm-answer')].map((a) => a.textContent)")


def user_texts(browser):
    return browser.eval("[...document.querySelectorAll('.cm-user-t')].map((u) => u.textContent)")


# ---------- lost start lines ----------

@pytest.mark.parametrize("lost", ["block start", "message start"])
def test_an_answer_whose_start_lines_were_lost_still_streams(served, browser, lost):
    open_session(browser, served, [user("写个脚本", "u1")], state="running")
    start = [] if lost == "message start" else [
        {"type": "stream_event", "event": {"type": "message_start", "message": {"id": "m9"}}}]
    browser.emit("chat-ev", ev(SID, *start, delta("先建 ")))
    browser.wait_for("document.querySelector('.cm-answer .cm-caret') && document.querySelector('.cm-answer')"
                     "?.textContent.startsWith('先建')")
    browser.emit("chat-ev", ev(SID, delta("main.py。")))
    browser.wait_for("document.querySelector('.cm-answer')?.textContent.startsWith('先建 main.py。')")
    # The whole message arrives before the message's end: the answer is drawn once.
    browser.emit("chat-ev", ev(SID, {"type": "stream_event", "event": {"type": "content_block_stop", "index": 0}},
                               assistant([{"type": "text", "text": "先建 main.py。"}], "a1", mid="m9")))
    browser.wait_for("!document.querySelector('.cm-caret')")
    assert answers(browser) == ["先建 main.py。"]
    browser.emit("chat-ev", ev(SID, {"type": "stream_event", "event": {"type": "message_stop"}},
                               {"type": "result", "subtype": "success", "duration_ms": 900, "is_error": False}))
    browser.wait_for("document.querySelector('.cm-status')?.textContent.startsWith('已完成')")
    assert answers(browser) == ["先建 main.py。"]


# ---------- redrawing an edited conversation ----------

MAIN = "/home/vmuser/proj/main.py"


def write(tuid, uuid, ts):
    """A Write of a new two-line main.py and its result, as the transcript keeps them."""
    use = assistant([{"type": "tool_use", "id": tuid, "name": "Write",
                      "input": {"file_path": MAIN, "content": "print(1)\nprint(2)\n"}}], uuid, ts=ts, mid="m" + uuid)
    res = tool_result(tuid, f"File created successfully at: {MAIN}", "r" + uuid, ts=ts)
    res["toolUseResult"] = {"type": "create", "filePath": MAIN, "content": "print(1)\nprint(2)\n", "structuredPatch": []}
    return [use, res]


# The shared start (a prompt, its Write and answer), then the second prompt as edited.
SHARED = [user("写个 main.py", "u1", ts="2026-01-01T10:00:00Z"), *write("w1", "aw1", "2026-01-01T10:00:02Z"),
          assistant([{"type": "text", "text": "写好了。"}], "a1", ts="2026-01-01T10:00:03Z", mid="ma1")]
CURRENT = SHARED + [user("改成打印 3", "u2b", ts="2026-01-01T10:02:00Z"),
                    assistant([{"type": "text", "text": "改成 3 了。"}], "a2b", ts="2026-01-01T10:02:05Z", mid="ma2b")]


def replay_of_run(took_ms):
    """The daemon's whole run as an attach replays it: the shared start, the first version
    of the second prompt with its answer, the rewind's answer, then the second version,
    whose turn took `took_ms`. The stream carries the time of the echoed prompts only."""
    def bare(e):
        return {k: v for k, v in e.items() if k not in ("timestamp", "toolUseResult")}
    result = {"type": "result", "subtype": "success", "duration_ms": 10, "is_error": False}
    return [{"type": "velto", "event": "run", "opts": {"cwd": "/home/vmuser/proj"}},
            {"type": "system", "subtype": "init", "model": "claude-opus-5"},
            dict(SHARED[0], isReplay=True), bare(SHARED[1]), dict(bare(SHARED[2]), tool_use_result=SHARED[2]["toolUseResult"]),
            bare(SHARED[3]), result,
            user("改成打印 2", "u2a", ts="2026-01-01T10:01:00Z", replay=True),
            *[bare(e) for e in write("w2", "aw2", "")],
            bare(assistant([{"type": "text", "text": "改成 2 了。"}], "a2a", mid="ma2a")), result,
            {"type": "control_response", "response": {"subtype": "success", "request_id": "c1", "response": {"rewound": True}}},
            dict(CURRENT[4], isReplay=True), bare(CURRENT[5]), dict(result, duration_ms=took_ms)]


def assert_current_version(browser, took):
    browser.wait_for(f"document.querySelector('.cm-status')?.textContent.startsWith('已完成 · 用时 {took}')")
    assert user_texts(browser) == ["写个 main.py", "改成打印 3"]
    assert answers(browser) == ["写好了。", "改成 3 了。"]
    assert browser.eval("document.querySelectorAll('.cm-edit').length") == 1
    assert browser.eval("document.querySelector('.cm-chg-b').textContent") == "改动 1 个文件 +2 −0"


def test_a_redrawn_edited_conversation_follows_only_its_current_version(served, browser):
    open_session(browser, served, CURRENT)
    browser.emit("chat-ev", ev(SID, *replay_of_run(4000)))
    assert_current_version(browser, "4 秒")

    # Console, then the chat again: the history and the replay once more.
    browser.click(".tab[data-act=nav][data-key=home]")
    browser.wait_for("!document.getElementById('chat-msgs')")
    browser.click("[data-act=nav][data-key=chat]")
    browser.wait_call("chat_history", count=2)
    browser.wait_call("chat_attach", count=2)
    browser.emit("chat-ev", ev(SID, *replay_of_run(7000)))
    assert_current_version(browser, "7 秒")

    # A new turn after the replay is drawn as usual.
    browser.emit("chat-ev", ev(SID, user("再打印 4", "u3", ts="2026-01-01T10:03:00Z", replay=True),
                               assistant([{"type": "text", "text": "好的。"}], "a3", ts="2026-01-01T10:03:02Z", mid="ma3")))
    browser.wait_for("document.querySelectorAll('.cm-user-t').length === 3")
    assert answers(browser)[-1] == "好的。"


# ---------- continuing after reopening ----------

CUT = assistant([{"type": "text", "text": "第一部分……"}], "a1", mid="ma1")


@pytest.mark.parametrize("history, offered", [
    ([user("写长文", "u1"), dict(CUT, message=dict(CUT["message"], stop_reason="max_tokens"))], True),
    ([user("写长文", "u1"), dict(CUT, message=dict(CUT["message"], stop_reason="end_turn"))], False),
    # A prompt after the cut answer: that turn is what counts, not the cut one.
    ([user("写长文", "u1"), dict(CUT, message=dict(CUT["message"], stop_reason="max_tokens")),
      user("算了", "u2", ts="2026-01-01T10:00:09Z")], False),
], ids=["cut", "finished", "asked-again"])
def test_a_reopened_session_cut_at_the_output_limit_offers_to_continue(served, browser, history, offered):
    open_session(browser, served, history)
    browser.wait(".cm-answer")
    browser.wait_for("document.getElementById('chat-input') !== null")
    assert browser.eval("!!document.querySelector('.cm-cont')") is offered
    if not offered:
        return
    assert "回复已达到单次输出上限，内容未完整。" in browser.text(".cm-cont")
    browser.click("[data-act=chat-continue]")
    browser.wait_call("chat_send")
    assert sent_lines(browser)[0]["message"]["content"] == [{"type": "text", "text": "继续"}]
