"""The chat page's changes panel in a real browser against the real backend, with the
chat commands answered in the VM's stead: the files a session changed with their
totals, the two diff views, undoing one passage of a file's last edit (and the error
when it changed again) and reverting a whole file."""
import json

import pytest

from page_harness import err, ok
from test_page_chat import SID, assistant, open_chat, row, served, user  # noqa: F401
from vm_fixtures import corvane, env, keyring, svc  # noqa: F401 (fixtures)

A = "/home/vmuser/proj/src/a.js"
B = "/home/vmuser/proj/README.md"


def edit(tuid, path, old, new, uuid, patch=None, error=False):
    use = assistant([{"type": "tool_use", "id": tuid, "name": "Edit",
                      "input": {"file_path": path, "old_string": old, "new_string": new}}], uuid, mid="m" + uuid)
    res = {"type": "user", "uuid": "r" + uuid, "timestamp": "2026-01-01T10:00:06Z",
           "message": {"role": "user", "content": [{"type": "tool_result", "tool_use_id": tuid, "content": "ok", "is_error": error}]}}
    if patch:
        res["toolUseResult"] = {"filePath": path, "structuredPatch": patch}
    return [use, res]


PATCH_1 = [{"oldStart": 1, "oldLines": 1, "newStart": 1, "newLines": 1, "lines": ["-let a = 1;", "+let a = 2;"]}]
PATCH_2 = [
    {"oldStart": 3, "oldLines": 3, "newStart": 3, "newLines": 3, "lines": [" x();", "-y();", "+z();", " w();"]},
    {"oldStart": 20, "oldLines": 1, "newStart": 20, "newLines": 2, "lines": [" end();", "+done();"]},
]
HISTORY = [
    user("改一下", "u1"),
    *edit("e1", A, "let a = 1;", "let a = 2;", "a1", PATCH_1),
    *edit("e2", B, "# old", "# new\nmore", "a2"),
    *edit("e3", A, "y();", "z();", "a3", PATCH_2),
    *edit("e4", "/home/vmuser/proj/failed.txt", "q", "r", "a4", error=True),
    assistant([{"type": "text", "text": "好了。"}], "a5", mid="m5"),
]


def open_changes(browser, served, answers=None, storage=None):
    base = {"chat_list": ok([row(SID, "改文件")]), "chat_history": ok(HISTORY), "chat_x": ok([]), "chat_revert": ok(None)}
    open_chat(browser, served, dict(base, **(answers or {})), storage=storage or {})
    browser.wait(f"[data-act=chat-open][data-sid='{SID}']")
    browser.click(f"[data-act=chat-open][data-sid='{SID}']")
    browser.wait_call("chat_history")
    browser.wait(".cm-chg-b")


def test_the_panel_lists_changed_files_and_shows_their_edits(served, browser):
    open_changes(browser, served)
    # Two files changed successfully; the failed edit does not count.
    assert browser.eval("document.querySelector('.cm-chg-b').textContent") == "改动 2 个文件 +5 −3"
    browser.click(".cm-chg-b")
    browser.wait_text(".cm-chg-h", has="2 个文件")
    files = browser.eval("[...document.querySelectorAll('.cm-chg-f')].map((f) => f.innerText.replace(/\\s+/g, ' '))")
    assert files == ["src/a.js +3 −2", "README.md +2 −1"]
    # The first file: its two edits, hunks headed by their lines; only the last edit's
    # hunks can be undone one by one.
    assert browser.eval("[...document.querySelectorAll('.cm-chg .cm-d.hunk span')].map((h) => h.textContent)") == [
        "第 1–1 行", "第 3–5 行", "第 20–21 行"]
    assert browser.eval("document.querySelectorAll('.cm-chg [data-act=chat-ch-hunk]').length") == 2
    assert browser.eval("!document.querySelector('.cm-chg [data-act=cm-open-file]')")  # a VM session

    # Side by side: the deletion and the addition share a row; the choice is kept.
    browser.click("[data-act=chat-ch-view][data-v=split]")
    browser.wait(".cm-chg .cm-diff.split")
    pair = browser.eval("""[...document.querySelectorAll('.cm-chg .cm-d2')].map((r) => [...r.children].map((c) => c.className))""")
    assert ["cm-d del", "cm-d add"] in pair and ["cm-d ctx", "cm-d ctx"] in pair and ["cm-d none", "cm-d add"] in pair
    assert json.loads(browser.eval("localStorage.getItem('velto.chat.prefs')"))["diffView"] == "split"

    # The other file: computed hunks, no line headers and no hunk undo.
    browser.click(".cm-chg-f:nth-child(2)")
    browser.wait_for("document.querySelector('.cm-chg-f.on')?.textContent.startsWith('README.md')")
    assert browser.eval("document.querySelectorAll('.cm-chg .cm-d.hunk').length") == 0


def test_undo_one_hunk_and_its_error(served, browser):
    open_changes(browser, served)
    browser.click(".cm-chg-b")
    browser.wait(".cm-chg [data-act=chat-ch-hunk]")
    browser.answer({"chat_x": err("VELTO [虚拟机·对话] #hunkchanged")})
    browser.click(".cm-chg [data-act=chat-ch-hunk][data-k='0']")
    call = browser.wait_call("chat_x", count=2)[1]["args"]
    assert call["op"] == "proj_set"
    assert call["arg"] == {"op": "unhunk", "sid": SID, "path": A, "old": "x();\ny();\nw();", "new": "x();\nz();\nw();"}
    browser.wait_for("document.getElementById('toast').textContent === '此处之后又被修改过，无法单独撤销，可撤销整个文件'")
    browser.answer({"chat_x": ok(["ok"])})
    browser.click(".cm-chg [data-act=chat-ch-hunk][data-k='1']")
    call = browser.wait_call("chat_x", count=3)[2]["args"]
    assert (call["arg"]["old"], call["arg"]["new"]) == ("end();", "end();\ndone();")
    browser.wait_for("document.getElementById('toast').textContent === '已撤销此处改动'")


def test_revert_a_whole_file_after_asking(served, browser):
    open_changes(browser, served, storage={"velto.chat.prefs": json.dumps({"diffView": "split"})})
    browser.click(".cm-chg-b")
    browser.wait(".cm-chg .cm-diff.split")
    browser.click("[data-act=chat-ch-revert]")
    browser.wait(".modal [data-act=chat-ch-revert-go]")
    browser.wait_text(".modal h3", "撤销此文件的改动？")
    browser.wait_text(".modal", has="src/a.js 将恢复到本会话修改前的状态。")
    browser.click(".modal [data-act=chat-ch-revert-go]")
    assert browser.wait_call("chat_revert")[0]["args"]["path"] == A
    browser.wait_for("document.getElementById('toast').textContent === '已撤销 src/a.js 的改动'")
    # A failure is a toast too.
    browser.answer({"chat_revert": err("VELTO [虚拟机·对话] #notours x")})
    browser.click("[data-act=chat-ch-revert]")
    browser.click(".modal [data-act=chat-ch-revert-go]")
    browser.wait_for("document.getElementById('toast').textContent === '此文件不是本会话修改的，无法撤销'")


# ---------- writes, and what undoing does to the counts ----------

NEW = "/home/vmuser/proj/new.py"
OLD = "/home/vmuser/proj/main.py"


def write(tuid, path, content, uuid, kind, patch=()):
    use = assistant([{"type": "tool_use", "id": tuid, "name": "Write", "input": {"file_path": path, "content": content}}],
                    uuid, mid="m" + uuid)
    res = {"type": "user", "uuid": "r" + uuid, "timestamp": "2026-01-01T10:00:06Z", "toolUseResult": {
        "type": kind, "filePath": path, "content": content, "structuredPatch": list(patch)},
        "message": {"role": "user", "content": [{"type": "tool_result", "tool_use_id": tuid, "content": "ok"}]}}
    return [use, res]


WRITES = [
    user("写两个文件", "u1"),
    # A new file whose last line ends in a line break: two lines, not three.
    *write("w1", NEW, "a = 1\nb = 2\n", "a1", "create"),
    # An existing file written over: a change with its removed line.
    *write("w2", OLD, "print(2)\nprint(3)\n", "a2", "update",
           [{"oldStart": 1, "oldLines": 1, "newStart": 1, "newLines": 2, "lines": ["-print(1)", "+print(2)", "+print(3)"]}]),
    assistant([{"type": "text", "text": "好了。"}], "a3", mid="m3"),
]


@pytest.mark.parametrize("lang, texts", [
    ("zh", {"cards": ["创建了 new.py +2 −0", "修改了 main.py +2 −1"], "both": "改动 2 个文件 +4 −1",
            "one": "改动 1 个文件 +2 −1", "files": "1 个文件", "none": "暂无改动"}),
    ("en", {"cards": ["Created new.py +2 −0", "Edited main.py +2 −1"], "both": "Changed 2 files +4 −1",
            "one": "Changed 1 file +2 −1", "files": "1 file", "none": "No changes yet"}),
])
def test_writes_count_as_created_or_changed_and_undoing_recounts(served, browser, lang, texts):
    open_changes(browser, served, {"chat_history": ok(WRITES), "chat_x": ok(["ok"])}, storage={"velto.lang": lang})
    cards = browser.eval("[...document.querySelectorAll('.cm-edit-h')].map((h) => h.innerText.replace(/\\s+/g, ' ').trim())")
    assert cards == texts["cards"]
    assert browser.eval("[...document.querySelectorAll('.cm-edit .cm-d.del code')].map((c) => c.textContent)") == ["print(1)"]
    assert browser.eval("document.querySelector('.cm-chg-b').textContent") == texts["both"]

    # Reverting the new file leaves the other one, counted alone.
    browser.click(".cm-chg-b")
    browser.wait(".cm-chg")
    browser.click("[data-act=chat-ch-revert]")
    browser.click(".modal [data-act=chat-ch-revert-go]")
    assert browser.wait_call("chat_revert")[0]["args"]["path"] == NEW
    browser.wait_for(f"document.querySelector('.cm-chg-b')?.textContent === {json.dumps(texts['one'])}")
    browser.wait_text(".cm-chg-h", has=texts["files"])
    assert browser.eval("[...document.querySelectorAll('.cm-chg-f')].length") == 1

    # Undoing the overwrite's one passage leaves nothing changed.
    browser.click(".cm-chg [data-act=chat-ch-hunk][data-k='0']")
    call = browser.wait_call("chat_x", count=2)[1]["args"]["arg"]
    assert (call["path"], call["old"], call["new"]) == (OLD, "print(1)", "print(2)\nprint(3)")
    browser.wait_for("!document.querySelector('.cm-chg-b')")
    browser.wait_text(".cm-chg .cm-none", texts["none"])
    # The conversation still shows what was written.
    assert browser.eval("document.querySelectorAll('.cm-edit').length") == 2
