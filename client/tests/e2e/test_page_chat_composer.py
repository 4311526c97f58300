"""The chat page's composer in a real browser against the real backend, with the chat
commands answered in the VM's stead and dropped files delivered as the backend
delivers them ("file-drop" through the bridge): long pastes as chips, images shrunk on
a canvas, HEIC and folder refusals, the slash and "@" menus, the question card and its
keys, the bypass confirmation and the draft saved after typing stops."""
import base64
import json
import struct
import zlib

from page_harness import ok
from test_page_chat import (BASE, ID, SID, STATUS, browser, ev, open_chat, open_live, row, sent_lines,  # noqa: F401
                            served)
from vm_fixtures import corvane, env, keyring, svc  # noqa: F401 (fixtures)

PROJ = "/Users/me/proj"
MAC = {"chat_status": ok(dict(STATUS, hostx=True, hostx_on=True, hostx_dir=PROJ))}


def png(w, h):
    """A plain grey PNG of w × h pixels."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    raw = (b"\x00" + b"\x80" * (w * 3)) * h
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def png_size(data):
    return struct.unpack(">II", data[16:24])


def paste(b, text, file_b64=None):
    """Pastes text (and an image file) into the composer; whether the page let the
    default paste go ahead."""
    return b.eval(f"""(() => {{
      const dt = new DataTransfer();
      const text = {json.dumps(text)};
      if (text) dt.setData('text/plain', text);
      const b64 = {json.dumps(file_b64)};
      if (b64) {{
        const bin = atob(b64);
        const bytes = Uint8Array.from(bin, (c) => c.charCodeAt(0));
        dt.items.add(new File([bytes], 'shot.png', {{type: 'image/png'}}));
      }}
      const el = document.getElementById('chat-input');
      return el.dispatchEvent(new ClipboardEvent('paste', {{clipboardData: dt, bubbles: true, cancelable: true}}));
    }})()""")


def drop(b, path, reply):
    b.answer({"chat_read_file": reply})
    b.emit("file-drop", {"type": "drop", "paths": [path]})


def first_msg(b, count=1):
    return b.wait_call("chat_start", count=count)[-1]["args"]["opts"]["first"]["message"]["content"]


def test_long_pastes_become_chips_and_a_screenshot_keeps_its_text(served, browser):
    open_chat(browser, served)
    browser.wait("#chat-input")
    cases = [("x" * 2500, True), ("\n".join(["y" * 36] * 41), True), ("短的一段", False), ("\n".join(["z"] * 40), False)]
    for text, chip in cases:
        went_on = paste(browser, text)
        assert went_on is not chip, text[:20]
    browser.wait_for("document.querySelectorAll('.cm-att.paste').length === 2")
    assert [browser.eval(f"document.querySelectorAll('.cm-att.paste')[{i}].textContent") for i in (0, 1)] == [
        "粘贴的文本1 行", "粘贴的文本41 行"]
    # A screenshot with its text: the image is added and the text goes into the composer.
    assert paste(browser, "截图说明", base64.b64encode(png(40, 30)).decode()) is True
    browser.wait(".cm-att.image")
    browser.type("#chat-input", "看看")
    browser.press("#chat-input", "Enter")
    content = first_msg(browser)
    assert [c["type"] for c in content] == ["text", "text", "image", "text"]
    assert content[1]["text"] == '<pasted_text lines="41">\n' + "\n".join(["y" * 36] * 41) + "\n</pasted_text>"
    assert content[2]["source"]["media_type"] == "image/png"
    assert png_size(base64.b64decode(content[2]["source"]["data"])) == (40, 30)
    assert content[3] == {"type": "text", "text": "看看"}


def test_drops_shrink_images_refuse_heic_and_folders_outside_the_project(served, browser):
    open_chat(browser, served, MAC)
    browser.wait("#chat-input")
    browser.emit("file-drop", {"type": "enter", "paths": ["/a.png", "/b.txt", "/c"]})
    browser.wait_for("document.querySelector('.cm-drop')?.textContent.startsWith('松开以添加 3 个文件')")
    browser.emit("file-drop", {"type": "leave", "paths": []})
    browser.wait_for("!document.querySelector('.cm-drop')")

    big = base64.b64encode(png(4000, 3000)).decode()
    drop(browser, "/tmp/big.png", ok({"name": "big.png", "path": "/tmp/big.png", "mime": "image/png", "b64": big, "size": 1}))
    browser.wait_for("document.querySelector('.cm-att-note')?.textContent === '原图 4000×3000，已压缩'", timeout=60000)

    drop(browser, "/tmp/p.heic", ok({"name": "p.heic", "path": "/tmp/p.heic", "mime": "image/heic", "b64": "AAAA", "size": 3}))
    browser.wait_for("document.querySelector('.cm-att-err')?.textContent === '不支持 HEIC 格式，请转换为 PNG 或 JPG'")

    drop(browser, "/Users/me/other", ok({"name": "other", "path": "/Users/me/other", "dir": True}))
    browser.wait_for("document.getElementById('toast').textContent === '只能添加当前项目内的文件夹'")
    # The project folder's sibling with a longer name is outside it too.
    browser.eval("document.getElementById('toast').textContent = ''")
    drop(browser, "/Users/me/proj2", ok({"name": "proj2", "path": "/Users/me/proj2", "dir": True}))
    browser.wait_for("document.getElementById('toast').textContent === '只能添加当前项目内的文件夹'")

    drop(browser, PROJ + "/src", ok({"name": "src", "path": PROJ + "/src", "dir": True}))
    browser.wait_for("[...document.querySelectorAll('.cm-att.ref')].map((c) => c.textContent).join() === '@src'")
    drop(browser, "/tmp/bin.dat", ok({"name": "bin.dat", "path": "/tmp/bin.dat", "binary": True, "size": 9}))
    browser.wait_for("document.getElementById('toast').textContent === 'bin.dat 不是文本文件，未添加'")

    browser.type("#chat-input", "看看")
    browser.press("#chat-input", "Enter")
    content = first_msg(browser)
    assert [c["type"] for c in content] == ["image", "text"]
    assert content[0]["source"]["media_type"] == "image/png"
    assert png_size(base64.b64decode(content[0]["source"]["data"])) == (2000, 1500)
    assert content[1] == {"type": "text", "text": "@src 看看"}
    assert browser.calls("chat_start")[0]["args"]["opts"]["host"] == PROJ


def menu(b):
    return b.eval("[...document.querySelectorAll('.cm-ac .cm-mi')].map((x) => x.textContent)")


def test_at_and_slash_menus(served, browser):
    files = ok({"files": ["src/reader.rs", "README.md", "docs/my guide.md"], "more": False})
    open_chat(browser, served, dict(MAC, chat_files=files))
    browser.wait("#chat-input")
    browser.type("#chat-input", "看 @")
    browser.wait_for("document.querySelectorAll('.cm-ac .cm-mi').length === 3")
    assert menu(browser) == ["src/", "docs/", "README.md"]
    assert browser.calls("chat_files")[0]["args"]["dir"] == PROJ
    browser.type("#chat-input", "rea")
    browser.wait_for("document.querySelectorAll('.cm-ac .cm-mi').length === 2")
    assert menu(browser) == ["README.md", "src/reader.rs"]
    browser.press("#chat-input", "ArrowDown")
    browser.press("#chat-input", "Tab")
    assert browser.eval("document.getElementById('chat-input').value") == "看 @src/reader.rs "
    # A path with a space is quoted; the list is read once for the folder.
    browser.type("#chat-input", "@guide")
    browser.wait_for("document.querySelectorAll('.cm-ac .cm-mi').length === 1")
    browser.press("#chat-input", "Enter")
    assert browser.eval("document.getElementById('chat-input').value") == '看 @src/reader.rs @"docs/my guide.md" '
    assert len(browser.calls("chat_files")) == 1
    browser.type("#chat-input", "@zzz")
    browser.wait_for("document.querySelector('.cm-ac')?.textContent.startsWith('没有匹配的文件')")

    browser.fill("#chat-input", "/c")
    browser.wait_for("document.querySelectorAll('.cm-ac .cm-mi').length === 4")
    assert menu(browser) == ["/compact压缩对话以释放上下文", "/clear清空并开始新会话", "/cost查看本会话用量", "/context查看上下文用量"]
    browser.press("#chat-input", "Enter")
    assert browser.eval("document.getElementById('chat-input').value") == "/compact "
    assert browser.calls("chat_start") == []


def ask(sid, input_, rid="r1"):
    return ev(sid, {"type": "control_request", "request_id": rid,
                    "request": {"subtype": "can_use_tool", "tool_name": "AskUserQuestion", "input": input_, "tool_use_id": "t" + rid}})


def test_question_card_keys_and_answers(served, browser):
    open_live(browser, served)
    one = {"questions": [{"question": "用哪个库？", "header": "库", "options": [{"label": "axios"}, {"label": "fetch"}, {"label": "got"}]}]}
    browser.emit("chat-ev", ask(SID, one))
    browser.wait(".cm-qcard")
    assert browser.text(".cm-qcard .cm-ask-h") == "Claude 有一个问题需要你回答"
    browser.press("body", "4")
    browser.wait_for("document.activeElement?.dataset.qfree === '0'")
    browser.eval("document.activeElement.blur()")
    browser.press("body", "2")
    browser.wait_call("chat_send")
    answer = sent_lines(browser)[-1]["response"]
    assert answer["request_id"] == "r1"
    assert answer["response"] == {"behavior": "allow", "updatedInput": dict(one, answers={"用哪个库？": "fetch"})}

    # Several questions: "提交" waits for an answer; the free answer of a single choice
    # replaces its option; a multiple choice joins its labels and free answer.
    many = {"questions": [
        {"question": "范围？", "options": [{"label": "全部"}, {"label": "部分"}]},
        {"question": "哪些？", "multiSelect": True, "options": [{"label": "a"}, {"label": "b"}]},
        {"question": "名字？", "kind": "text"},
        {"question": "几个？", "kind": "number", "min": 1, "max": 9, "unit": "个"}]}
    browser.emit("chat-ev", ask(SID, many, "r2"))
    browser.wait("[data-act=chat-q-send]")
    assert browser.text(".cm-qcard .cm-ask-h") == "Claude 有 4 个问题需要你回答"
    assert browser.eval("document.querySelector('[data-act=chat-q-send]').disabled") is True
    browser.click("[data-q='0'][data-label='全部']")
    browser.wait_for("document.querySelector('[data-act=chat-q-send]').disabled === false")
    browser.type("[data-qfree='0']", "只改 src")
    browser.wait_for("!document.querySelector(\"[data-q='0'][data-label='全部']\").checked")
    browser.click("[data-q='1'][data-label='b']")
    browser.click("[data-q='1'][data-label='a']")
    browser.type("[data-qfree='1']", "c")
    assert "范围 1–9 个" in browser.text(".cm-qcard")
    browser.press("[data-qfree='2']", "Enter")
    browser.wait_call("chat_send", count=2)
    answers = sent_lines(browser)[-1]["response"]["response"]["updatedInput"]["answers"]
    assert answers == {"范围？": "只改 src", "哪些？": "b, a, c"}

    browser.emit("chat-ev", ask(SID, one, "r3"))
    browser.wait("[data-act=chat-q-skip]")
    browser.click("[data-act=chat-q-skip]")
    browser.wait_call("chat_send", count=3)
    assert sent_lines(browser)[-1]["response"]["response"]["behavior"] == "deny"


def test_bypass_asks_once_per_session(served, browser):
    open_live(browser, served)
    browser.wait("#chat-input")
    browser.emit("chat-ev", ev(SID, {"type": "system", "subtype": "init", "model": "claude-opus-5", "permissionMode": "default"}))
    for _ in range(3):
        browser.press("#chat-input", "Shift+Tab")
    browser.wait(".modal [data-act=chat-bypass-ok]")
    assert "虚拟机" in browser.text(".modal")
    browser.click(".modal [data-act=dlg-close]")
    browser.wait_for("!document.querySelector('.modal')")
    assert browser.text(".cm-mode") == "计划模式"
    modes = [json.loads(c["args"]["line"])["request"]["mode"] for c in browser.calls("chat_send")]
    assert modes == ["acceptEdits", "plan"]

    browser.click("[data-act=chat-menu][data-m=mode]")
    browser.click("[data-act=chat-mode][data-mode=bypassPermissions]")
    browser.wait(".modal [data-act=chat-bypass-ok]")
    browser.click(".modal [data-act=chat-bypass-ok]")
    browser.wait_call("chat_send", count=3)
    assert sent_lines(browser)[-1]["request"] == {"subtype": "set_permission_mode", "mode": "bypassPermissions"}
    browser.wait(".cm-composer.danger")
    # Confirmed once: leaving the mode and coming back asks no more.
    browser.press("#chat-input", "Shift+Tab")
    for _ in range(3):
        browser.press("#chat-input", "Shift+Tab")
    browser.wait_call("chat_send", count=7)
    assert sent_lines(browser)[-1]["request"]["mode"] == "bypassPermissions"
    assert browser.eval("!document.querySelector('.modal')")


def test_bypass_on_a_mac_folder_says_so_and_drafts_save_after_typing_stops(served, browser):
    open_chat(browser, served, MAC, clock=True)
    browser.wait("#chat-input")
    browser.click("[data-act=chat-menu][data-m=mode]")
    browser.click("[data-act=chat-mode][data-mode=bypassPermissions]")
    browser.wait(".modal [data-act=chat-bypass-ok]")
    assert "这台 Mac 上执行" in browser.text(".modal")
    browser.click(".modal [data-act=dlg-close]")

    browser.clock(pause=True)
    browser.type("#chat-input", "草稿")
    browser.clock(run=550)
    assert browser.eval("localStorage.getItem('velto.chat.drafts')") in (None, "{}")
    browser.clock(run=100)
    assert json.loads(browser.eval("localStorage.getItem('velto.chat.drafts')")) == {"": "草稿"}
