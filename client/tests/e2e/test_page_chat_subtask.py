"""The chat page's sub-tasks and images in a real browser against the real backend, the
agent's answers given by the driver: a sub-task card lists the steps of the sub-task's
own transcript and keeps the list current while the sub-task runs, a resumed sub-task's
card finds its record by name, the panels above the composer lead to their cards, and
images of tool results and of the user's messages show and open larger."""
import json

import pytest

from page_harness import HOLD, err, ok
from test_page_chat import SID, assistant, ev, open_live, served, tool_result, user  # noqa: F401 (fixtures)
from vm_fixtures import ID, corvane, env, keyring, svc  # noqa: F401 (fixtures)

PROJ = "/home/vmuser/proj"
PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=="
PATCH = [{"oldStart": 3, "newStart": 3, "lines": [" a", "-b", "+c", " d"]}]

# The sub-task's tool steps: the tool use, its result (text, failed), the recorded
# outcome, and the line the step list shows for it.
STEPS = [
    ({"name": "Read", "input": {"file_path": f"{PROJ}/src/a.rs"}}, ("fn main", False), None, "读取了 src/a.rs"),
    ({"name": "Grep", "input": {"pattern": "TODO"}}, ("3 matches", False), None, "搜索了 TODO"),
    ({"name": "Bash", "input": {"command": "cargo test\n--quiet"}}, ("ok", False), None, "执行了 cargo test … · 通过"),
    ({"name": "Bash", "input": {"command": "cargo clippy"}}, ("error: lint", True), None, "执行了 cargo clippy · 失败"),
    ({"name": "Edit", "input": {"file_path": f"{PROJ}/src/a.rs", "old_string": "b", "new_string": "c"}}, ("done", False),
     {"structuredPatch": PATCH}, "修改了 src/a.rs +1 −1"),
    ({"name": "WebFetch", "input": {"url": "https://docs.test/x"}}, ("page", False), None, "访问了 https://docs.test/x"),
    ({"name": "WebSearch", "input": {"query": "rust lints"}}, ("hits", False), None, "搜索了网页 rust lints"),
]


def log_entries(steps):
    """A sub-agent transcript as the agent returns it: per step an assistant entry with
    the tool use and, two seconds later, the user entry with its result."""
    out = []
    for k, (use, (text, failed), outcome, _) in enumerate(steps):
        tid = f"s{k}"
        out.append({"type": "assistant", "uuid": f"la{k}", "timestamp": f"2026-01-01T10:{k:02d}:00Z",
                    "message": {"role": "assistant", "content": [dict(use, type="tool_use", id=tid)]}})
        done = {"type": "user", "uuid": f"lu{k}", "timestamp": f"2026-01-01T10:{k:02d}:02Z",
                "message": {"role": "user", "content": [{"type": "tool_result", "tool_use_id": tid, "content": text, "is_error": failed}]}}
        if outcome:
            done["toolUseResult"] = outcome
        out.append(done)
    return out


def agent_log(steps):
    return ok([{"entries": log_entries(steps), "size": 4096}])


def start_task(browser, tuid="tk1", task="agent7", desc="查依赖"):
    use = {"type": "tool_use", "id": tuid, "name": "Task", "input": {"description": desc, "subagent_type": "general"}}
    browser.emit("chat-ev", ev(SID, user("查一下", "tu"), assistant([use], "ta"),
                               {"type": "system", "subtype": "task_started", "task_id": task, "task_type": "local_agent",
                                "tool_use_id": tuid, "description": desc}))
    browser.wait(".cm-task [data-act=chat-task-log]")


def log_calls(browser):
    return [c["args"] for c in browser.calls("chat_x") if c["args"]["op"] == "agent_log"]


def test_steps_of_a_running_sub_task_load_expand_and_follow(served, browser):
    open_live(browser, served)
    start_task(browser)
    browser.wait_text(".cm-task [data-act=chat-task-log]", "查看过程")
    browser.answer({"chat_x": HOLD})
    browser.click(".cm-task [data-act=chat-task-log]")
    browser.wait_text(".cm-tlog", "正在读取…")
    browser.wait_made("chat_x")
    assert browser.release("chat_x", agent_log(STEPS)) == 1
    assert log_calls(browser)[0] == {"id": ID, "op": "agent_log", "arg": {"sid": SID, "id": "agent7"}}
    browser.wait_text(".cm-tlog-h span", "过程 · 共 7 步，显示最近 5 步")
    browser.wait_text(".cm-task [data-act=chat-task-log]", "收起过程")
    assert browser.wait_texts(".cm-tlog .cm-step-t", [s[3] for s in STEPS[-5:]])
    # Each finished step shows how long it took; the failed command is marked so.
    assert browser.eval("[...document.querySelectorAll('.cm-tlog .cm-dur')].map((e) => e.textContent)") == ["2 秒"] * 5
    assert browser.eval("[...document.querySelectorAll('.cm-tlog .cm-step')].map((e) => e.classList.contains('fail'))") == [
        False, True, False, False, False]

    browser.click(".cm-tlog [data-act=chat-task-log-all]")
    browser.wait_text(".cm-tlog-h span", "过程 · 共 7 步，显示最近 7 步")
    assert browser.wait_texts(".cm-tlog .cm-step-t", [s[3] for s in STEPS])
    browser.wait_text(".cm-tlog [data-act=chat-task-log-all]", "收起")

    # While the sub-task runs the open list is read again and grows without a click; a
    # step still waiting for its result spins.
    grown = STEPS + [STEPS[0]]
    entries = log_entries(grown)[:-1]
    browser.answer({"chat_x": ok([{"entries": entries, "size": 5000}])})
    browser.wait_text(".cm-tlog-h span", "过程 · 共 8 步，显示最近 8 步")
    assert browser.eval("!!document.querySelector('.cm-tlog .cm-step:last-child .spin')")

    # A failed read keeps the steps read before.
    calls = len(log_calls(browser))
    browser.answer({"chat_x": err("VELTO [虚拟机·对话] #daemon gone")})
    browser.wait_call("chat_x", count=calls + 1)
    browser.wait_text(".cm-tlog-h span", "过程 · 共 8 步，显示最近 8 步")
    assert not browser.eval("!!document.querySelector('.cm-tlog .cm-err')")

    # Closed, the list is not read any more and the card offers it again.
    browser.click(".cm-task [data-act=chat-task-log]")
    browser.wait_text(".cm-task [data-act=chat-task-log]", "查看过程")
    assert browser.eval("!document.querySelector('.cm-tlog')")


@pytest.mark.parametrize("answer,shown", [
    (ok([{"entries": [], "missing": True}]), "暂无记录"),
    (ok([{"entries": [{"type": "user", "message": {"role": "user", "content": "hi"}}], "size": 30}]), "暂无记录"),
    (err("VELTO [虚拟机·对话] #daemon gone"), "无法读取子任务的记录"),
])
def test_a_sub_task_without_steps_says_why(served, browser, answer, shown):
    open_live(browser, served)
    start_task(browser)
    browser.answer({"chat_x": answer})
    browser.click(".cm-task [data-act=chat-task-log]")
    browser.wait_text(".cm-tlog", shown)


def test_a_resumed_sub_task_card_finds_its_record_by_name(served, browser):
    open_live(browser, served)
    # A sub-task started without a tool use of its own, then resumed by name.
    send = {"type": "tool_use", "id": "sm1", "name": "SendMessage", "input": {"to": "研究者", "message": "再看看"}}
    browser.emit("chat-ev", ev(SID, user("继续", "su"),
                               {"type": "system", "subtype": "task_started", "task_id": "agent9", "task_type": "local_agent",
                                "description": "研究者"},
                               assistant([send], "sa")))
    browser.wait_text(".cm-task-h b", "继续子任务：研究者")
    browser.wait_text(".cm-task-h .cm-dur", start="进行中")
    browser.answer({"chat_x": agent_log(STEPS[:2])})
    browser.click(".cm-task [data-act=chat-task-log]")
    browser.wait_text(".cm-tlog-h span", "过程 · 共 2 步，显示最近 2 步")
    assert log_calls(browser)[-1]["arg"] == {"sid": SID, "id": "agent9"}
    # A record another tool use started is not taken by name.
    other = {"type": "tool_use", "id": "sm2", "name": "SendMessage", "input": {"to": "查依赖"}}
    start_task(browser, "tk2", "agent10", "查依赖")
    browser.emit("chat-ev", ev(SID, assistant([other], "sb", mid="m2")))
    browser.wait_value("document.querySelectorAll('.cm-task').length", want=3)
    assert browser.eval("!document.querySelector('[data-tool=sm2] [data-act=chat-task-log]')")


def test_a_sub_task_resumed_shows_its_progress_on_the_latest_card_only(served, browser):
    open_live(browser, served)
    start_task(browser)
    send = {"type": "tool_use", "id": "sm1", "name": "SendMessage", "input": {"to": "agent7", "message": "再看看"}}
    browser.emit("chat-ev", ev(SID, tool_result("tk1", "第一轮完成", "tr1"), assistant([send], "sa", mid="m2"),
                               {"type": "system", "subtype": "task_started", "task_id": "agent7", "run_id": 2,
                                "task_type": "local_agent", "tool_use_id": "sm1", "description": "查依赖"}))
    browser.wait("[data-tool=sm1].cm-task.st-run")
    browser.wait("[data-tool=tk1].cm-task.st-done")
    assert browser.eval("document.querySelectorAll('.cm-task-bar').length") == 1
    assert browser.eval("document.querySelectorAll('[data-act=chat-task-log]').length") == 1


def filler(n):
    return [assistant([{"type": "text", "text": f"第 {k} 段\n\n" + "内容 " * 80}], f"f{k}", mid=f"fm{k}") for k in range(n)]


def in_view(tool):
    return f"""(() => {{
      const box = document.getElementById('chat-msgs');
      const el = box.querySelector('[data-tool="{tool}"]');
      if (!el) return false;
      const a = el.getBoundingClientRect();
      const b = box.getBoundingClientRect();
      return a.top >= b.top - 1 && a.top < b.bottom;
    }})()"""


def test_panels_show_the_current_step_collapse_and_lead_to_their_cards(served, browser):
    open_live(browser, served)
    start_task(browser)
    inner = assistant([{"type": "tool_use", "id": "in1", "name": "Bash", "input": {"command": "cargo build"}}], "sub1")
    inner["parent_tool_use_id"] = "tk1"
    bg = {"type": "tool_use", "id": "bg1", "name": "Bash", "input": {"command": "npm run dev\n# keep", "run_in_background": True}}
    browser.emit("chat-ev", ev(SID, inner,
                               {"type": "system", "subtype": "task_started", "task_id": "sh1", "task_type": "local_bash",
                                "tool_use_id": "bg1", "description": "npm run dev"},
                               assistant([bg], "ba", mid="m2"), tool_result("bg1", "Command running in background with ID: sh1", "br"),
                               *filler(30)))
    browser.wait_text(".cm-panel-tasks .cm-panel-h", "子任务 · 1 个进行中")
    browser.wait_text(".cm-prow-task .muted", "正在执行 cargo build")
    browser.wait_text(".cm-panel-shells .cm-panel-h", "后台命令 · 1 个运行中")
    browser.wait_for(f"!({in_view('tk1')}) && !({in_view('bg1')})")

    # A sub-task row scrolls its card into view and the view stays there.
    browser.click(".cm-prow-task")
    browser.wait_for(in_view("tk1"))
    # A background command's output button opens the command's output and goes there.
    browser.click(".cm-prow-shell [data-act=chat-p-out]")
    browser.wait_text(".cm-prow-shell [data-act=chat-p-out]", "收起输出")
    browser.wait_text("[data-tool=bg1] .cm-out pre", "正在读取…")
    browser.wait_for(in_view("bg1"))
    browser.click(".cm-prow-task")
    browser.wait_for(in_view("tk1"))
    browser.click(".cm-prow-shell [data-act=chat-jump]")
    browser.wait_for(in_view("bg1"))

    # The sub-task panel folds to its header and opens again.
    browser.click(".cm-panel-tasks .cm-panel-h")
    browser.wait_value("document.querySelectorAll('.cm-prow-task').length", want=0)
    browser.wait_text(".cm-panel-tasks .cm-panel-h", "子任务 · 1 个进行中")
    browser.click(".cm-panel-tasks .cm-panel-h")
    browser.wait_value("document.querySelectorAll('.cm-prow-task').length", want=1)


def image(mime, data=PNG):
    return {"type": "image", "source": {"type": "base64", "media_type": mime, "data": data}}


def test_images_of_tool_results_and_messages_show_and_open_larger(served, browser):
    open_live(browser, served)
    shot = {"type": "tool_use", "id": "r1", "name": "Read", "input": {"file_path": f"{PROJ}/shot.png"}}
    alone = {"type": "tool_use", "id": "m1", "name": "mcp__browser__screenshot", "input": {"url": "https://a.test"}}
    said = user("看这张图", "iu")
    said["message"]["content"].insert(0, image("image/png"))
    # Neither a kind a browser would run nor data that leaves base64 reaches the page.
    said["message"]["content"].insert(1, image("image/svg+xml"))
    said["message"]["content"].insert(2, image("image/png", 'x" onerror="alert(1)'))
    results = {"type": "user", "uuid": "ir", "timestamp": "2026-01-01T10:00:06Z", "message": {"role": "user", "content": [
        {"type": "tool_result", "tool_use_id": "r1", "content": [{"type": "text", "text": "image"}, image("image/png")]},
        {"type": "tool_result", "tool_use_id": "m1", "content": [image("image/jpeg"), image("text/html")]}]}}
    browser.emit("chat-ev", ev(SID, said, assistant([shot, alone], "ia"), results,
                               assistant([{"type": "text", "text": "看到了"}], "ib", mid="m2")))
    browser.wait(".cm-answer")
    srcs = browser.eval("[...document.querySelectorAll('#chat-msgs img.cm-thumb')].map((e) => e.getAttribute('src').split(',')[0])")
    assert srcs == ["data:image/png;base64", "data:image/png;base64", "data:image/jpeg;base64"]
    for sel in (".cm-user img.cm-thumb", ".cm-steps img.cm-thumb"):
        browser.click(sel)
        browser.wait(".modal img.cm-att-full")
        assert browser.eval(f"document.querySelector('.modal img').src === document.querySelector({json.dumps(sel)}).src")
        browser.click(".modal [data-act=dlg-close]")
        browser.wait(".modal", state="detached")
