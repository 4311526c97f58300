"""The chat page's message area while an answer streams, in a real browser against the
real backend: the view follows the end of the answer only while the user is at the end,
stays where the user scrolled to otherwise, and the navigator's ticks keep to the height
of their messages as the conversation grows."""
import json

from test_page_chat import SID, assistant, ev, open_live, served, user  # noqa: F401 (fixtures)
from vm_fixtures import ID, corvane, env, keyring, svc  # noqa: F401 (fixtures)

# Once the answer shows `needle`: how far the view is from the end, and where it is.
VIEW_JS = """((needle) => {
  const box = document.getElementById('chat-msgs');
  const answer = [...box.querySelectorAll('.cm-answer')].pop();
  if (!answer || !answer.textContent.includes(needle)) return null;
  return [Math.round(box.scrollHeight - box.scrollTop - box.clientHeight), Math.round(box.scrollTop)];
})"""

# Each tick's distance (in percent of the navigator) from its message's height in the
# conversation, rounded to a tenth.
TICKS_JS = """(() => {
  const box = document.getElementById('chat-msgs');
  return [...document.querySelectorAll('#chat-nav.on .cm-tick')].map((tick) => {
    const row = box.querySelector(`[data-key="${CSS.escape(tick.dataset.key)}"]`);
    return Math.round(Math.abs(parseFloat(tick.style.top) - (row.offsetTop / box.scrollHeight) * 100) * 10) / 10;
  });
})()"""


def delta(text):
    return {"type": "stream_event", "event": {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": text}}}


def piece(browser, k):
    """Streams the k-th paragraph and hands back the view once it shows."""
    needle = f"Streamed paragraph {k}"
    browser.emit("chat-ev", ev(SID, delta(f"{needle} of the answer, long enough to take a line.\n\n")))
    return browser.wait_value(f"{VIEW_JS}({json.dumps(needle)})", what=f"the view once '{needle}' shows")


def test_the_view_follows_a_streaming_answer_only_from_its_end(served, browser):
    open_live(browser, served)
    turns = []
    for i in range(3):
        body = "\n\n".join(f"Paragraph {i}.{k} of an earlier answer." for k in range(30))
        turns += [user(f"question {i}", f"u{i}"), assistant([{"type": "text", "text": body}], f"a{i}", mid=f"m{i}")]
    browser.emit("chat-ev", ev(SID, *turns, user("go on", "u9"),
                               {"type": "stream_event", "event": {"type": "message_start", "message": {"id": "m9"}}},
                               {"type": "stream_event", "event": {"type": "content_block_start", "index": 0,
                                                                  "content_block": {"type": "text", "text": ""}}}))
    # At the end, every delta keeps the view at the end.
    for k in range(4):
        gap, _ = piece(browser, k)
        assert gap <= 2, f"paragraph {k}: the view is {gap} px above the end"
    # The user scrolls up: the view stays where it is while the answer grows, and the
    # button tells that more came below.
    browser.eval("document.getElementById('chat-msgs').scrollTop = 0")
    browser.wait_text(".cm-jump", "有新消息")
    for k in range(4, 8):
        _, top = piece(browser, k)
        assert top == 0, f"paragraph {k}: the view moved to {top} px"
    # The ticks moved with the growing conversation.
    offs = browser.wait_value(TICKS_JS, what="each tick's distance from its message")
    assert len(offs) == 4 and max(offs) <= 0.5, offs
    # Back to the end: the view follows again.
    browser.click(".cm-jump")
    browser.wait_for("!document.querySelector('.cm-jump')")
    for k in range(8, 11):
        gap, _ = piece(browser, k)
        assert gap <= 2, f"paragraph {k}: the view is {gap} px above the end"
    offs = browser.wait_value(TICKS_JS, what="each tick's distance from its message")
    assert len(offs) == 4 and max(offs) <= 0.5, offs
