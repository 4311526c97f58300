#!/usr/bin/python3
"""The chat page in headless Chromium against `velto-dev serve`, the chat commands
answered and the session output played by the page tests' driver, as the tests do.

  stream:  a 200 KB Markdown answer arrives as text deltas at 50 events a second;
           frame times come from Chromium's trace of the page (each main-thread
           animation frame, from the first task after the last frame to the end of its
           rendering; and the compositor's frames presented and dropped). The same
           answer at rising rates gives the highest rate whose frames (95th
           percentile) stay under 16 ms.
  heap:    the JS heap after a garbage collection, before and after a session of
           10,000 messages is opened, and the page's DOM nodes.
  md:      the page's `md` beside markdown-it on the same inputs (md_vs_markdown_it.mjs).

Usage (from the repository): bench/chat/page_bench.py [BUILD_DIR] [--rates 50,100,...] [--keep] [--ui DIR]
(default build, rates 10,25,50,100,200,400). Prints medians and ratios.
Needs velto-dev built and client/ui's npm packages installed.
"""
import argparse
import bisect
from contextlib import ExitStack
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
ARGS = argparse.ArgumentParser()
ARGS.add_argument("build", nargs="?", default="build")
ARGS.add_argument("--rates", default="10,25,50,100,200,400")
ARGS.add_argument("--keep", action="store_true", help="keep the traces (their folder is printed)")
ARGS.add_argument("--ui", help="serve the page from this folder instead of the build's (an older page, to compare)")
OPTS = ARGS.parse_args()
BUILD = Path(OPTS.build).resolve()
os.environ.setdefault("VELTO_DEV", str(BUILD / "bin" / "velto-dev"))
os.environ.setdefault("VELTO_SOURCE_DIR", str(ROOT))
os.environ.setdefault("VELTO_SIM_DIR", str(ROOT / "sim"))
sys.path[:0] = [str(ROOT / "client" / "tests" / "e2e"), str(ROOT / "sim" / "service")]

from harness import ServiceSim  # noqa: E402
from page_harness import Browser, DevServe, ok  # noqa: E402
from test_page_chat import SID, assistant, ev, open_chat, open_live, row, user  # noqa: E402
from velto_keyring import KeyringSession  # noqa: E402
from vm_fixtures import VM, Corvane, edit_vm  # noqa: E402

DEV = os.environ["VELTO_DEV"]
ANSWER_BYTES = 200 * 1024
CHUNK = 400  # characters of answer per event
FRAME_BUDGET_MS = 16.0
HISTORY = 10_000
TRACE_CATEGORIES = ["devtools.timeline", "disabled-by-default-devtools.timeline",
                    "disabled-by-default-devtools.timeline.frame", "toplevel"]


def answer_text(size):
    """A long answer as the assistant writes them: headings, prose with inline marks and
    links, lists, code blocks and tables, repeated with numbers until `size` bytes."""
    parts, n = [], 0
    while sum(len(p) for p in parts) < size:
        n += 1
        parts.append(
            f"### Step {n}: the `module_{n}` changes\n\n"
            f"The function **parse_{n}** reads the *input* and calls `helper_{n}()` in `src/mod_{n}.rs:{n}`; "
            f"see https://docs.example.com/ref/{n} for the format, and [the guide](https://example.com/g/{n}). "
            "It keeps the order of the entries and returns an error for a line that has no key.\n\n"
            f"- first, the buffer of {n} bytes is filled\n- then each ~~old~~ entry is checked\n"
            f"  - nested: value {n} < limit & ok\n- last, the result is written\n\n"
            f"```rust\nfn parse_{n}(input: &str) -> Result<Vec<Entry>, Error> {{\n"
            f"    let mut out = Vec::with_capacity({n});\n    for line in input.lines() {{\n"
            "        out.push(Entry::from(line)?);\n    }\n    Ok(out)\n}\n```\n\n"
            f"| file | lines | change |\n| --- | ---: | --- |\n| src/mod_{n}.rs | {n * 3} | **new** |\n"
            f"| src/lib.rs | {n} | `mod module_{n};` |\n\n"
            f"> Note {n}: run `cargo test` after the change.\n\n")
    return "".join(parts)[:size]


def signed_in_env(tmp, stack):
    """Signed in at the service stand-in, with the VM "dev box" in state.json."""
    corvane = Corvane(tmp)
    svc = stack.enter_context(ServiceSim(tmp))
    keyring = stack.enter_context(KeyringSession(tmp))
    svc.add_account("u@x", "pw")
    env = keyring.env({**svc.env(), **{k: corvane.env[k] for k in
                                       ("SIM_CORVANE_HOME", "VELTO_DATA_DIR", "VELTO_TEST_CORVMANAGE")}})
    r = subprocess.run([DEV, "call", "login", json.dumps({"server": svc.url, "email": "u@x", "password": "pw"})],
                       env=env, capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise RuntimeError(r.stdout + r.stderr)
    edit_vm(env, name="dev box", machine=VM)
    return env


def delta(text):
    return {"type": "stream_event", "event": {"type": "content_block_delta", "index": 0,
                                              "delta": {"type": "text_delta", "text": text}}}


# Plays the events (window.__evs, set before) at `rate` a second through the page's
# bridge, as the backend delivers them; window.__played holds the milliseconds it took
# once done.
PLAYER_JS = """((rate) => {
  const evs = window.__evs;
  window.__played = 0;
  const t0 = performance.now();
  let i = 0;
  const tick = () => {
    const due = Math.min(evs.length, Math.floor((performance.now() - t0) * rate / 1000) + 1);
    while (i < due) window.__VELTO_IPC__.emit('chat-ev', evs[i++]);
    if (i < evs.length) setTimeout(tick, Math.max(0, i * 1000 / rate - (performance.now() - t0)));
    else window.__played = performance.now() - t0;
  };
  tick();
  return evs.length;
})"""


def frame_times(trace_path):
    """The renderer's frames in the trace: each main-thread animation frame's time in ms
    (from the first task after the last frame to the end of its rendering), and how
    many frames the compositor presented and dropped."""
    with open(trace_path, encoding="utf-8") as f:
        data = json.load(f)
    events = data["traceEvents"] if isinstance(data, dict) else data
    begun, frames, renderer = {}, [], set()
    for e in sorted(events, key=lambda e: e.get("ts", 0)):
        if e.get("name") == "AnimationFrame" and "id2" in e:
            key = (e["pid"], e["id2"].get("local"))
            if e["ph"] == "b":
                begun[key] = e["ts"]
                renderer.add(e["pid"])
            elif e["ph"] == "e" and key in begun:
                start = begun.pop(key)
                frames.append((start, (e["ts"] - start) / 1000))
    shown = dropped = 0
    for e in events:
        if e.get("name") == "PipelineReporter" and e.get("ph") == "b" and e.get("pid") in renderer:
            state = e["args"]["frame_reporter"]["state"]
            shown += state.startswith("STATE_PRESENTED")
            dropped += state == "STATE_DROPPED"
    return [ms for _, ms in frames], quarters(frames), shown, dropped, split(events, frames), busy(events, frames)


# Where a frame's time goes: the page's animation-frame callbacks (the drawing, with
# the layout it forces), all layout and style, and painting (pre-paint and paint).
SPLIT = {"callback": ("FireAnimationFrame",), "layout": ("Layout", "UpdateLayoutTree"), "paint": ("PrePaint", "Paint")}


def main_thread(events):
    """The renderer's main thread: the one that runs the animation-frame callbacks."""
    threads = {}
    for e in events:
        if e.get("name") == "FireAnimationFrame":
            threads[(e["pid"], e["tid"])] = threads.get((e["pid"], e["tid"]), 0) + 1
    return max(threads, key=threads.get) if threads else None


def busy(events, frames):
    """Each frame's milliseconds of tasks on the main thread. A frame's time also holds
    the wait from its first task (a delta that came) to the next vsync, which the page
    does not spend; this is the part it does."""
    main = main_thread(events)
    tasks = sorted((e["ts"], e["ts"] + e.get("dur", 0)) for e in events
                   if e.get("ph") == "X" and e.get("name") == "ThreadControllerImpl::RunTask"
                   and (e.get("pid"), e.get("tid")) == main)
    starts = [a for a, _ in tasks]
    out = []
    for start, ms in frames:
        end, total = start + ms * 1000, 0.0
        for a, b in tasks[max(0, bisect.bisect_right(starts, start) - 1):bisect.bisect_left(starts, end)]:
            total += max(0, min(b, end) - max(a, start))
        out.append(total / 1000)
    return out


def split(events, frames):
    """The median milliseconds per frame of each part of SPLIT, on the renderer's main
    thread."""
    main = main_thread(events)
    if not main or not frames:
        return {k: float("nan") for k in SPLIT}
    spans = [(start, start + ms * 1000) for start, ms in frames]
    sums = {k: [0.0] * len(spans) for k in SPLIT}
    starts = [a for a, _ in spans]
    for e in events:
        if e.get("ph") != "X" or (e.get("pid"), e.get("tid")) != main:
            continue
        part = next((k for k, names in SPLIT.items() if e.get("name") in names), None)
        if not part:
            continue
        i = bisect.bisect_right(starts, e["ts"]) - 1
        if i >= 0 and e["ts"] < spans[i][1]:
            sums[part][i] += e.get("dur", 0) / 1000
    return {k: statistics.median(v) for k, v in sums.items()}


def quarters(frames):
    """The 95th percentile of the frames in each quarter of the run: the answer grows
    at an even pace, so each quarter draws a longer answer than the last."""
    if not frames:
        return []
    first, last = frames[0][0], frames[-1][0]
    span = max(1, last - first)
    parts = [[] for _ in range(4)]
    for start, ms in frames:
        parts[min(3, int((start - first) * 4 / span))].append(ms)
    return [pct(p, 95) for p in parts]


def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(p / 100 * (len(xs) - 1))))] if xs else float("nan")


def stream_once(b, served, text, rate, trace_path):
    open_live(b, served)
    mid = "msg_bench"
    b.emit("chat-ev", ev(SID, {"type": "stream_event", "event": {"type": "message_start", "message": {"id": mid}}},
                         {"type": "stream_event", "event": {"type": "content_block_start", "index": 0,
                                                            "content_block": {"type": "text", "text": ""}}}))
    payloads = [ev(SID, delta(text[i:i + CHUNK])) for i in range(0, len(text), CHUNK)]
    # Outside the trace: the events are handed to the page (parsing them is the driver's
    # work, not the page's), and the code highlighter, which the page loads once on the
    # first code block it draws, is loaded; the first run of a page pays for that load
    # (about 100 ms of script and a redraw), which would make most of the slowest frames
    # of a short run.
    b.eval(f"window.__evs = {json.dumps(payloads)}; mdLoad('highlight.min.js')")
    b.wait_for("!!window.hljs")
    b.eval("new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))")
    b.call("trace", path=str(trace_path), categories=TRACE_CATEGORIES)
    b.eval(f"{PLAYER_JS}({rate})")
    b.wait_for("window.__played > 0", timeout=int(len(payloads) / rate * 1000) + 120_000)
    played = b.eval("window.__played")
    # The last delta drawn: the answer's end shows in the document.
    tail = text[-CHUNK:].strip().splitlines()[-1][-12:]
    b.wait_for(f"document.querySelector('.cm-answer').textContent.includes({json.dumps(tail)})", timeout=120_000)
    b.eval("new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))")
    b.call("trace")
    b.emit("chat-ev", ev(SID, {"type": "stream_event", "event": {"type": "message_stop"}},
                         assistant([{"type": "text", "text": text}], "a-bench", mid=mid),
                         {"type": "result", "subtype": "success", "duration_ms": 1000, "is_error": False}))
    b.wait_for("!document.querySelector('.cm-caret')", timeout=120_000)
    frames, by_quarter, shown, dropped, parts, work = frame_times(trace_path)
    problems = [p for p in b.problems() if "favicon" not in p]
    if problems:
        raise RuntimeError(f"the page reported problems: {problems}")
    return {"rate": rate, "events": len(payloads), "played_s": played / 1000, "frames": len(frames),
            "median": statistics.median(frames) if frames else float("nan"), "p95": pct(frames, 95),
            "max": max(frames, default=float("nan")), "busy": pct(work, 95), "shown": shown, "dropped": dropped,
            "quarters": by_quarter, "parts": parts}


def heap(b, served):
    """The JS heap (MB after a collection) and DOM nodes, before and after a session of
    HISTORY messages opens."""
    hist = []
    for i in range(HISTORY // 2):
        hist += [user(f"question {i}: why does `step_{i}` fail?", f"q{i}"),
                 assistant([{"type": "text", "text": f"Answer {i}: **step_{i}** reads `cfg_{i}.toml` first; "
                                                    "see https://example.com/doc and fix the key.\n\n- a\n- b"}],
                           f"r{i}", mid=f"m{i}")]

    def measure():
        b.call("cdp", method="HeapProfiler.collectGarbage")
        used = b.call("cdp", method="Runtime.getHeapUsage")["usedSize"]
        nodes = b.eval("document.getElementsByTagName('*').length")
        return used / 2**20, nodes

    open_chat(b, served, {"chat_list": ok([row(SID, "long")]), "chat_history": ok(hist)})
    b.wait(f"[data-sid='{SID}']")
    before = measure()
    t0 = time.perf_counter()
    b.click(f"[data-sid='{SID}']")
    b.wait_for("document.querySelectorAll('.cm-user').length === 30", timeout=120_000)
    opened = time.perf_counter() - t0
    after = measure()
    return before, after, opened


def main():
    rates = [int(r) for r in OPTS.rates.split(",")]
    text = answer_text(ANSWER_BYTES)
    tmp = Path(tempfile.mkdtemp(prefix="chatbench", dir="/tmp"))
    try:
        run(rates, text, tmp)
    finally:
        if OPTS.keep:
            print(f"traces in {tmp}")
        else:
            shutil.rmtree(tmp, ignore_errors=True)


def run(rates, text, tmp):
    with ExitStack() as stack:
        env = signed_in_env(tmp, stack)
        served = stack.enter_context(DevServe(env, ("--ui", str(Path(OPTS.ui).resolve())) if OPTS.ui else ()))
        b = stack.enter_context(Browser())
        print(f"stream: {len(text)} bytes in {CHUNK}-character deltas; main-thread animation frames, and the"
              " compositor's frames presented and dropped")
        print(f"{'events/s':>8} {'events':>6} {'played s':>8} {'frames':>6} {'median ms':>9} {'p95 ms':>7} "
              f"{'max ms':>7} {'busy p95':>8} {'presented':>9} {'dropped':>7}  {'callback':>8} {'layout':>6} {'paint':>6}"
              "  p95 ms by quarter of the answer")
        best = None
        for rate in rates:
            r = stream_once(b, served, text, rate, tmp / f"trace-{rate}.json")
            print(f"{r['rate']:>8} {r['events']:>6} {r['played_s']:>8.1f} {r['frames']:>6} {r['median']:>9.1f} "
                  f"{r['p95']:>7.1f} {r['max']:>7.1f} {r['busy']:>8.1f} {r['shown']:>9} {r['dropped']:>7}  "
                  + " ".join(f"{r['parts'][k]:>{w}.1f}" for k, w in (("callback", 8), ("layout", 6), ("paint", 6)))
                  + "  " + " ".join(f"{q:.1f}" for q in r["quarters"]), flush=True)
            if r["p95"] < FRAME_BUDGET_MS:
                best = max(best or 0, rate)
        print(f"highest rate with 95% of frames under {FRAME_BUDGET_MS:.0f} ms: "
              f"{best if best else 'none'} events/s (of {', '.join(map(str, rates))})")

        before, after, opened = heap(b, served)
        print(f"heap: {before[0]:.1f} MB and {before[1]} nodes with the list; {after[0]:.1f} MB and {after[1]} nodes "
              f"with {HISTORY} messages open (+{after[0] - before[0]:.1f} MB), opened in {opened:.2f} s")

    inputs = tmp / "md-inputs.json"
    with open(inputs, "w", encoding="utf-8") as f:
        json.dump({"200 KB answer": text, "2 KB answer": text[:2048],
                   "history of 500 short answers": [f"Answer {i}: **step_{i}** reads `cfg_{i}.toml`; "
                                                    "see https://example.com/doc.\n\n- a\n- b" for i in range(500)]},
                  f)
    subprocess.run(["node", str(ROOT / "bench" / "chat" / "md_vs_markdown_it.mjs"), str(inputs)], check=True)


if __name__ == "__main__":
    main()
