"""The chat page's Markdown and message area while an answer streams, in a real browser
against the real backend: rendering only the open end of a growing answer gives the same
markup as rendering it whole at every length, the streamed conversation ends up with the
same document as a fresh paint, a delta's frame leaves the page as a whole render of the
same moment would without rendering the whole page, and hostile text streamed in small
pieces stays text."""
import json
import random

import pytest

from test_page_chat import HOSTILE, SID, assistant, ev, open_live, served, user  # noqa: F401 (fixtures)
from vm_fixtures import ID, corvane, env, keyring, svc  # noqa: F401 (fixtures)

# Texts whose blocks reach across what has arrived so far: a fence or a formula still
# open, a table whose rule line has not come, list continuations, blank lines inside
# fences, carriage returns, and a "$$" that is text until its closing line arrives.
GROWING = [
    "# Title\n\nSome *text* and `src/a.rs:3`.\n\n- one\n  more\n- two\n\n1. x\n2) y\n\n> quote\n> more\n\n---\n\nend",
    "Before\n\n```rust\nfn main() {\n\n    let x = 1;\n}\n```\n\nAfter the code\n\n~~~\nopen tilde fence\n\nstill code",
    "Intro\n\n$$\na^2\n\nb^2\n$$\n\ntext $x^2$ and $5 and $10\n\n\\[\n\\frac12\n\\]\n\nlast",
    "$$ opened here\n\nparagraph one\n\nparagraph two\n\n$$\n\nafter",
    "| a | b |\n|---|:--|\n| 1 | **2** |\n| 3 | 4 |\n\ntext\n| x |\n|--|\n\n|c|\n",
    "line\r\n\r\nnext\r\n\r\n- [ ] task\r\n- [x] done\r\n\r\n```\r\ncode\r\n```\r\n\r\nend\r",
    "<b>bold</b>\n\n[x](https://a.test/\"q) and https://b.test/path'x\n\n```mermaid\ngraph TD\nA-->B\n```\n\n**<i>**",
    "\n\n\n\nleading blanks\n\n\n\n####### seven\n\n## two\n\n___\n\n* a\n+ b\n\n9. c",
]

STREAM_JS = """((texts, queries) => {
  mdCacheClear();
  const bad = [];
  for (const q of queries) {
    for (const text of texts) {
      for (let n = 0; n <= text.length; n++) {
        const part = text.slice(0, n);
        const whole = mdWalk(part, q, true).html;
        if (md(part, q, true) !== mdCaret(whole)) bad.push([q, n, 'live', text.slice(0, 40)]);
        if (md(part, q, false) !== mdWalk(part, q, false).html) bad.push([q, n, 'done', text.slice(0, 40)]);
        const p = mdParts(part, q, true);
        if (p.head + p.tail !== whole) bad.push([q, n, 'parts', text.slice(0, 40)]);
        const tpl = document.createElement('template');
        tpl.innerHTML = p.head;
        if (tpl.content.childNodes.length !== p.headN) bad.push([q, n, 'headN', text.slice(0, 40)]);
      }
    }
  }
  return bad.slice(0, 10);
})"""


def test_growing_text_renders_as_if_whole(served, browser):
    open_live(browser, served)
    # Every length of every text, in order as a stream delivers them and through the kept
    # heads, gives the markup of a fresh walk of that text; with a find query too.
    assert browser.eval(f"{STREAM_JS}({json.dumps(GROWING)}, ['', 'a'])") == []
    # A long answer that grows a block at a time keeps every finished block in its head.
    assert browser.eval("""(() => {
      mdCacheClear();
      let text = '';
      for (let i = 0; i < 300; i++) {
        text += `## Part ${i}\\n\\nSome text with **bold** and \\`code\\`.\\n\\n`;
        md(text, '', true);
      }
      const p = mdParts(text, '', true);
      return [p.headN, p.tail];
    })()""") == [600, ""]


def delta(text):
    return {"type": "stream_event", "event": {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": text}}}


# A copy of an answer with its blocks directly in it: a streaming answer draws its
# finished blocks in groups, which hold the same blocks.
FLAT_JS = """((el) => {
  const flat = el.cloneNode(true);
  for (const g of flat.querySelectorAll(':scope > .cm-grp')) g.replaceWith(...g.childNodes);
  return flat;
})"""

# The blocks of the last answer on the page as their markup, in order.
BLOCKS_JS = f"""(() => {{
  const el = [...document.querySelectorAll('.cm-answer')].pop();
  return el ? {FLAT_JS}(el).innerHTML : null;
}})()"""


def stream(browser, text, pieces, mid):
    """Streams `text` as `pieces` deltas; after each, the last painted answer holds the
    blocks of the whole text so far."""
    browser.emit("chat-ev", ev(SID, {"type": "stream_event", "event": {"type": "message_start", "message": {"id": mid}}},
                               {"type": "stream_event", "event": {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}}}))
    rnd = random.Random(mid)
    cuts = sorted(rnd.sample(range(1, len(text)), pieces - 1)) + [len(text)]
    at = 0
    for cut in cuts:
        browser.emit("chat-ev", ev(SID, delta(text[at:cut])))
        at = cut
        want = json.dumps(text[:at])
        browser.wait_for(f"""(() => {{
          const tpl = document.createElement('template');
          tpl.innerHTML = mdCaret(mdWalk({want}, '', true).html);
          return {BLOCKS_JS} === tpl.innerHTML;
        }})()""", timeout=5000)


FRESH_JS = """(() => {
  const box = document.getElementById('chat-msgs');
  const painted = box.innerHTML;
  chatPaintReset();
  mdCacheClear();
  chatAfterRender();
  return [painted === box.innerHTML, painted.length];
})()"""


# Where each block of the last answer sits and how large it is, beside a copy of the
# answer with its blocks directly in it: 'same' when the groups move nothing.
LAYOUT_JS = """(() => {
  const el = [...document.querySelectorAll('.cm-answer')].pop();
  const flat = (FLAT)(el);
  el.after(flat);
  const boxes = (root) => {
    const at = root.getBoundingClientRect();
    return [...root.querySelectorAll(':scope > :not(.cm-grp), :scope > .cm-grp > *')].map((b) => {
      const r = b.getBoundingClientRect();
      return [b.tagName, r.top - at.top, r.left - at.left, r.width, r.height];
    }).concat([['answer', at.height, at.width]]);
  };
  const [a, b] = [boxes(el), boxes(flat)];
  flat.remove();
  const i = a.findIndex((x, k) => JSON.stringify(x) !== JSON.stringify(b[k]));
  return [el.querySelectorAll(':scope > .cm-grp').length, a.length, i < 0 && a.length === b.length ? 'same' : [a[i], b[i]]];
})()""".replace("(FLAT)", FLAT_JS)


def test_streamed_answer_paints_the_same_document_as_a_fresh_paint(served, browser):
    open_live(browser, served)
    # Sections first: the texts end inside an open code fence.
    text = "\n\n".join(f"### Section {i}\n\nText {i} with *marks*." for i in range(60)) + "\n\n" + "\n\n".join(GROWING)
    browser.emit("chat-ev", ev(SID, user("go", "u1")))
    stream(browser, text, 80, "m1")
    # The finished blocks are drawn in groups, and every block is where it would be
    # without them.
    groups, blocks, where = browser.eval(LAYOUT_JS)
    assert groups >= 3 and blocks > 100 and where == "same", (groups, blocks, where)
    # A second session view of the same moment paints the same document.
    same, size = browser.eval(FRESH_JS)
    assert same and size > len(text)
    browser.emit("chat-ev", ev(SID, {"type": "stream_event", "event": {"type": "message_stop"}},
                               assistant([{"type": "text", "text": text}], "a1", mid="m1"),
                               {"type": "result", "subtype": "success", "duration_ms": 4200, "is_error": False}))
    browser.wait_for("!document.querySelector('.cm-caret') && !!document.querySelector('.cm-foot')")
    assert browser.eval(FRESH_JS)[0]


# The page as the frame after a chat event draws it, beside a whole render of the same
# moment; the clock is held at `ahead` ms from now for both, so that the status line and
# the panels count the same seconds.
FRAME_JS = """((ahead) => {
  const app = document.getElementById('app');
  const now = Date.now;
  const at = now() + ahead;
  Date.now = () => at;
  try {
    if (!chatLightPaint()) render();
    const framed = app.innerHTML;
    render();
    const whole = app.innerHTML;
    const i = [...framed].findIndex((c, k) => c !== whole[k]);
    return framed === whole ? 'same' : [framed.slice(Math.max(0, i - 80), i + 80), whole.slice(Math.max(0, i - 80), i + 80)];
  } finally {
    Date.now = now;
  }
})"""

# Counts the whole renders in window.__renders.
COUNT_RENDERS_JS = """(() => {
  const whole = window.render;
  window.render = function () { window.__renders++; return whole.apply(this, arguments); };
})()"""

NEXT_FRAME_JS = "new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))"


def stream_line(index, kind, piece):
    return {"type": "stream_event", "event": {"type": "content_block_delta", "index": index,
                                              "delta": {"type": kind, **piece}}}


# Streams whose deltas change only the message area: an answer, thinking, a command's
# input, and an answer while a sub-task runs (its panel counts the seconds).
@pytest.mark.parametrize("block, kind, field, task", [
    ({"type": "text", "text": ""}, "text_delta", "text", False),
    ({"type": "thinking", "thinking": ""}, "thinking_delta", "thinking", False),
    ({"type": "tool_use", "id": "tu1", "name": "Bash", "input": {}}, "input_json_delta", "partial_json", False),
    ({"type": "text", "text": ""}, "text_delta", "text", True),
], ids=["answer", "thinking", "command input", "answer beside a sub-task"])
def test_a_streaming_delta_draws_what_a_whole_render_draws_without_one(served, browser, block, kind, field, task):
    open_live(browser, served)
    browser.emit("chat-ev", ev(SID, user("go", "u1")))
    if task:
        browser.emit("chat-ev", ev(SID, {"type": "system", "subtype": "task_started", "task_id": "k1", "tool_use_id": "tk1",
                                         "description": "look around", "task_type": "local_agent"}))
        browser.wait(".cm-panel-tasks")
    browser.emit("chat-ev", ev(SID, {"type": "stream_event", "event": {"type": "message_start", "message": {"id": "m1"}}},
                               {"type": "stream_event", "event": {"type": "content_block_start", "index": 0, "content_block": block}}))
    browser.wait_text(".cm-status", start="正在回复")
    if field == "partial_json":
        whole = json.dumps({"command": "echo " + " ".join(f"part{i}" for i in range(24))})
        pieces = [whole[i * len(whole) // 24:(i + 1) * len(whole) // 24] for i in range(24)]
    else:
        pieces = [f"Piece {i} with **marks** and `code`.\n\n" for i in range(24)]
    browser.eval(COUNT_RENDERS_JS)
    renders = 0
    for i, piece in enumerate(pieces):
        browser.eval("window.__renders = 0")
        browser.emit("chat-ev", ev(SID, stream_line(0, kind, {field: piece})))
        assert browser.eval(NEXT_FRAME_JS)
        renders += browser.eval("window.__renders")
        # Now, a moment later (the status line's seconds moved), and a minute later.
        ahead = (0, 1500, 61000)[i % 3]
        assert browser.eval(f"{FRAME_JS}({ahead})") == "same", (i, ahead)
    # The deltas' frames render the whole page only when a panel's seconds moved; the
    # page's other timers may render it once or twice on their own.
    assert renders <= (len(pieces) if task else 3), renders
    if field == "text":
        assert "Piece 23 with" in browser.text(".cm-answer")


def test_hostile_text_streamed_in_pieces_stays_text(served, browser):
    open_live(browser, served)
    browser.eval("window.__dialogs = 0; window.alert = window.confirm = window.prompt = () => { window.__dialogs++; };")
    before = browser.eval("performance.getEntriesByType('resource').length")
    rnd = random.Random(62)
    joins = ["\n", "\n\n", " ", "", "\n- ", "\n> ", "\n```\n", "\n$$\n", "\n|--|--|\n"]
    text = "".join(rnd.choice(HOSTILE) + rnd.choice(joins) for _ in range(60))
    browser.emit("chat-ev", ev(SID, user("go", "u1")))
    stream(browser, text, 60, "m2")
    assert browser.eval("""(() => {
      const box = document.getElementById('chat-msgs');
      for (const el of box.querySelectorAll('*')) {
        for (const a of el.attributes) {
          if (a.name.startsWith('on')) return 'on ' + el.tagName;
          if (a.name === 'href' && a.value !== '#') return 'href ' + a.value;
          if (a.name === 'src' && !/^(data|blob):|^images\\//.test(a.value)) return 'src ' + a.value;
        }
        if (['SCRIPT', 'IFRAME', 'OBJECT', 'EMBED', 'STYLE', 'SVG', 'FORM', 'IMG'].includes(el.tagName)
            && !(el.tagName === 'IMG' && /^images\\//.test(el.getAttribute('src')))) return el.tagName;
      }
      return 'clean';
    })()""") == "clean"
    assert browser.eval("window.__dialogs") == 0
    fetched = browser.eval(f"performance.getEntriesByType('resource').slice({before}).map((e) => e.name)"
                           ".filter((u) => !u.startsWith(location.origin))")
    assert fetched == []


VENDOR_JS = """performance.getEntriesByType('resource').map((e) => e.name.split('/').pop()).filter((n) => /^(highlight|katex|mermaid)\\.min\\.(js|css)$/.test(n)).sort()"""


def finish(browser, text, uuid, mid):
    browser.emit("chat-ev", ev(SID, {"type": "stream_event", "event": {"type": "message_stop"}},
                               assistant([{"type": "text", "text": text}], uuid, mid=mid),
                               {"type": "result", "subtype": "success", "duration_ms": 10, "is_error": False}))


def test_highlighting_formulas_and_diagrams_load_on_first_use(served, browser):
    open_live(browser, served)
    browser.eval("window.__dialogs = 0; window.alert = window.confirm = window.prompt = () => { window.__dialogs++; };")
    browser.emit("chat-ev", ev(SID, user("plain", "u0"), assistant([{"type": "text", "text": "Nothing special, $5 and $10."}], "a0", mid="m0")))
    browser.wait(".cm-answer")
    assert browser.eval(VENDOR_JS) == [] and browser.eval("!window.hljs && !window.katex && !window.mermaid")
    assert "$5 and $10" in browser.text(".cm-answer")

    # A diagram shows its source while the answer streams, even with its fence closed.
    diagram = "graph TD\nA[Start] --> B[\"<img src=x onerror=alert(1)>\"]\nclick A call alert(2)"
    text = ("```python\ndef f(x):\n    return x  # note\n```\n\n$x^2$ and \\(\\frac{1}{2}\\) and $\\href{javascript:alert(3)}{y}$\n\n"
            f"```mermaid\n{diagram}\n```\n\n```mermaid\ngraph ???\n```\n\nend")
    browser.emit("chat-ev", ev(SID, user("libs", "u1")))
    stream(browser, text, 6, "m1")
    assert browser.eval("document.querySelectorAll('.cm-mmd-svg').length") == 0
    assert "A[Start] --> B" in browser.eval("[...document.querySelectorAll('.cm-answer')].pop().textContent")
    finish(browser, text, "a1", "m1")

    browser.wait(".cm-answer .hljs-keyword")
    browser.wait(".cm-answer .katex")
    browser.wait(".cm-answer .cm-mmd-svg svg", timeout=60000)
    browser.wait_for("document.querySelector('.cm-answer .cm-mmd-err')?.textContent.startsWith('图表渲染失败，已显示源码：')", timeout=60000)
    state = browser.eval("""(() => {
      const box = document.getElementById('chat-msgs');
      const bad = [];
      for (const el of box.querySelectorAll('*')) {
        for (const a of el.attributes) {
          if (a.name.startsWith('on')) bad.push('on ' + el.tagName);
          if (/href$/.test(a.name) && !a.value.startsWith('#')) bad.push('href ' + a.value);
          if (a.name === 'src') bad.push('src ' + a.value);
        }
        if (['SCRIPT', 'IFRAME', 'OBJECT', 'EMBED', 'IMG', 'FORM'].includes(el.tagName)) bad.push(el.tagName);
      }
      return {bad, katex: box.querySelectorAll('.katex').length,
              copy: box.querySelector('.cm-mmd pre[hidden]').textContent, left: document.querySelectorAll('body > [id^=dcm-mmd], body > [id^=cm-mmd]').length};
    })()""")
    assert state["bad"] == []
    assert state["katex"] == 3 and "$5 and $10" in browser.text(".cm-answer")
    assert state["copy"] == diagram and state["left"] == 0
    # Each file came once; nothing left the page and nothing ran.
    assert browser.eval(VENDOR_JS) == ["highlight.min.js", "katex.min.css", "katex.min.js", "mermaid.min.js"]
    assert browser.eval("window.__dialogs") == 0
    assert browser.eval("performance.getEntriesByType('resource').map((e) => e.name).filter((u) => !u.startsWith(location.origin))") == []
    # A find hides the drawing behind its source, so the query can be marked in it.
    browser.eval("C.find = {q: 'Start', i: 0, n: 0}; chatPaintReset(); render();")
    browser.wait_for("document.querySelectorAll('.cm-mmd-svg').length === 0 && !!document.querySelector('.cm-answer mark.cm-hit')")
    # The drawing library measures its labels in a scratch element of the page; a label's
    # event attribute gets there and the page's content security policy refuses to run
    # it. That refusal is the only report the page may make.
    assert [p for p in browser.problems() if "favicon" not in p and "inline event handler" not in p] == []
