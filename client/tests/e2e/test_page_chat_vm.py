"""The chat page end to end: the real page on velto-dev serve, the stand-in VM and the
assistant's stand-in in it. An answer streams in as it is written, a file written over
shows as changed, and after an edit and resend the page drawn again (Console, then the
chat) follows only the current version of the conversation."""
import json

from page_harness import Browser, DevServe, ok
from test_chat_stream import boot_with_assistant
from test_vm_config import ID, edit_vm, env, keyring, svc  # noqa: F401 (fixtures)
from vm_fixtures import corvane  # noqa: F401 (fixture)

ANSWERS = "[...document.querySelectorAll('.cm-answer')].map((a) => a.textContent.trim())"
USERS = "[...document.querySelectorAll('.cm-user-t')].map((u) => u.textContent)"
CARDS = "[...document.querySelectorAll('.cm-edit-h')].map((h) => h.innerText.replace(/\\s+/g, ' ').trim())"


def send(b, text):
    b.fill("#chat-input", text)
    b.press("#chat-input", "Enter")


def test_an_answer_streams_and_an_edited_conversation_redraws_once(corvane, env, tmp_path, svc):
    home, _ = boot_with_assistant(corvane, tmp_path, env, svc)
    # Signed in, sessions in VM folders, and a main.py the assistant writes over.
    (home / ".claude.json").write_text(json.dumps({"oauthAccount": {"emailAddress": "u@x"}}))
    (home / ".claude.json").chmod(0o666)
    (home / "p" / "main.py").write_text("print(1)\n")
    (home / "p" / "main.py").chmod(0o666)
    edit_vm(env, hostx={"enabled": False, "dir": "", "cmd": ""})
    scenario = home / ".velto-claude-scenario.json"
    scenario.write_text(json.dumps({"write": {"path": "main.py", "text": "print(2)\nprint(3)\n"},
                                    "chunks": ["先写好了 ", "main.py。"], "reply": "先写好了 main.py。", "delay": 2}))
    with DevServe(env) as served, Browser() as b:
        b.open(served.url, answers={"client_announcements": ok([])},
               storage={"velto.chat.dirs": json.dumps([{"cwd": "~/p"}])})
        b.wait("[data-act=nav][data-key=chat]", timeout=60000)
        b.click("[data-act=nav][data-key=chat]")
        b.wait("#chat-input", timeout=120000)
        send(b, "写 main.py")

        # The answer shows piece by piece, its caret after the first piece.
        b.wait_for("document.querySelector('.cm-answer .cm-caret')"
                   " && document.querySelector('.cm-answer').textContent.trim() === '先写好了'", timeout=120000)
        b.wait_for("document.querySelector('.cm-status')?.textContent.startsWith('已完成')", timeout=60000)
        assert b.eval(ANSWERS) == ["先写好了 main.py。"]
        # main.py was there before: a change, with the line it took out.
        [card] = b.eval(CARDS)
        assert card.startswith("修改了 ") and card.endswith("main.py +2 −1"), card
        assert b.eval("document.querySelector('.cm-chg-b').textContent") == "改动 1 个文件 +2 −1"

        scenario.write_text(json.dumps({"reply": "改成了蓝色。"}))
        send(b, "改成蓝色")
        b.wait_for(f"{ANSWERS}.length === 2", timeout=60000)

        # The second message edited and sent again: the answer of its first version goes.
        scenario.write_text(json.dumps({"reply": "改成了红色。"}))
        b.wait("[data-act=chat-edit]", state="attached")
        last = b.eval("[...document.querySelectorAll('[data-act=chat-edit]')].pop().dataset.uuid")
        b.hover(f".cm-item:has([data-act=chat-edit][data-uuid='{last}'])")
        b.click(f"[data-act=chat-edit][data-uuid='{last}']")
        b.fill("#chat-edit", "改成红色")
        b.click(".cm-editing [data-act=chat-edit-go]")
        b.wait_for(f"JSON.stringify({ANSWERS}) === JSON.stringify(['先写好了 main.py。', '改成了红色。'])", timeout=60000)
        b.wait_for("document.querySelector('.cm-status')?.textContent.startsWith('已完成')", timeout=60000)

        # Console, then the chat again: history and replay, then one more turn, which
        # follows the replay in the stream.
        b.click(".tab[data-act=nav][data-key=home]")
        b.wait_for("!document.getElementById('chat-msgs')")
        b.click("[data-act=nav][data-key=chat]")
        b.wait("#chat-input", timeout=120000)
        scenario.write_text(json.dumps({"reply": "好的。"}))
        send(b, "再来")
        b.wait_for(f"{ANSWERS}.includes('好的。')", timeout=60000)
        assert b.eval(USERS) == ["写 main.py", "改成红色", "再来"]
        assert b.eval(ANSWERS) == ["先写好了 main.py。", "改成了红色。", "好的。"]
        assert len(b.eval(CARDS)) == 1
        assert b.eval("document.querySelector('.cm-chg-b').textContent") == "改动 1 个文件 +2 −1"
        assert [p for p in b.problems() if "favicon" not in p] == []
