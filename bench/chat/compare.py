#!/usr/bin/env python3
"""Side-by-side: the chat agent in a temporary HOME.

  relay:  lines per second from the session daemon to an attach client, beside `cat`
          of the same lines through a pipe; a second client that connects and never
          reads is dropped once 32 MiB wait for it, while the first keeps its rate.
  list:   hyperfine of `list` over TRANSCRIPTS transcripts, cold (no summary cache)
          and warm.
  search: hyperfine of `search` beside `grep -rilF` over the same transcripts.

Every result is checked: the attach client gets every line, the stalled client ends
dropped, `list` prints a row per transcript, `search` and grep find the same files.
Usage: bench/chat/compare.py [LINES] [TRANSCRIPTS]   (defaults 200000 2000)
Needs hyperfine.
"""

import base64
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
AGENT = os.path.join(ROOT, "client", "scripts", "chat", "velto-chat")
LINES = int(sys.argv[1]) if len(sys.argv) > 1 else 200000
TRANSCRIPTS = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
LINE = json.dumps({"type": "stream_event", "event": {"type": "content_block_delta", "delta": {
    "type": "text_delta", "text": "x" * 160}}})

# An assistant that answers a user line with LINES stream lines and a result.
FLOOD = """#!/usr/bin/python3
import json, sys
line = %r
for raw in sys.stdin:
    msg = json.loads(raw)
    out = sys.stdout
    for _ in range(%d):
        out.write(line + "\\n")
    out.write(json.dumps({"type": "result", "subtype": "success", "user_message_uuids": [msg["uuid"]]}) + "\\n")
    out.flush()
""" % (LINE, LINES)


def agent(home, *args, **kw):
    env = dict(os.environ, HOME=home, PATH="/usr/bin:/bin:" + os.environ.get("PATH", ""))
    return subprocess.run(["/usr/bin/python3", AGENT, *args], env=env, capture_output=True, text=True, **kw)


def install_flood(home):
    bindir = os.path.join(home, ".local", "bin")
    os.makedirs(bindir)
    with open(os.path.join(bindir, "claude"), "w") as f:
        f.write(FLOOD)
    os.chmod(os.path.join(bindir, "claude"), 0o755)


def relay_rate(home, with_stalled):
    """Lines per second to one attach client; with a stalled second client, also
    checks that the daemon dropped it."""
    sid = str(uuid.uuid4())
    assert agent(home, "start", sid, "x").stdout.strip() == "ok started"
    stalled = None
    if with_stalled:
        stalled = socket.socket(socket.AF_UNIX)
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.connect(os.path.join(home, ".velto", "chat", sid + ".sock"))
        stalled.sendall(b'{"run": "none", "offset": 0}\n')
    env = dict(os.environ, HOME=home, PATH="/usr/bin:/bin:" + os.environ.get("PATH", ""))
    p = subprocess.Popen(["/usr/bin/python3", AGENT, "attach", sid, "none", "0"], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, env=env)
    p.stdin.write(json.dumps({"type": "user", "uuid": "u1", "message": {"role": "user", "content": "go"}})
                  .encode() + b"\n")
    p.stdin.flush()
    start, count = time.monotonic(), 0
    for raw in p.stdout:
        if b'"stream_event"' in raw:
            count += 1
        if b'"type": "result"' in raw:
            break
    took = time.monotonic() - start
    p.stdin.close()
    p.wait(10)
    assert count == LINES, count
    if stalled:
        # Dropped means closed by the daemon while it still runs: the end of data comes now.
        stalled.settimeout(30)
        while stalled.recv(1 << 20):
            pass
    agent(home, "stop", sid)
    return LINES / took


def relay(home):
    install_flood(home)
    alone = relay_rate(home, False)
    beside = relay_rate(home, True)
    data = os.path.join(home, "lines")
    with open(data, "w") as f:
        f.write((LINE + "\n") * LINES)
    t0 = time.monotonic()
    subprocess.run(f"cat {data} | wc -l", shell=True, check=True, capture_output=True)
    cat = LINES / (time.monotonic() - t0)
    print(f"relay: daemon {alone:,.0f} lines/s alone, {beside:,.0f} lines/s beside a stalled client "
          f"(dropped); cat {cat:,.0f} lines/s")


def transcripts(home):
    folder = os.path.join(home, ".claude", "projects", "-p")
    os.makedirs(folder)
    for i in range(TRANSCRIPTS):
        sid = str(uuid.uuid4())
        with open(os.path.join(folder, sid + ".jsonl"), "w") as f:
            for turn in range(20):
                f.write(json.dumps({"type": "user", "uuid": f"{i}-{turn}", "cwd": "/home/u/p",
                                    "message": {"role": "user", "content": f"question {turn} about topic {i}"}})
                        + "\n")
                f.write(json.dumps({"type": "assistant", "uuid": f"{i}-{turn}a", "message": {
                    "role": "assistant", "content": [{"type": "text", "text": "answer " * 40 +
                                                      ("needle" if i % 100 == 0 else "")}]}}) + "\n")
    rows = [line for line in agent(home, "list").stdout.splitlines() if line]
    assert len(rows) == TRANSCRIPTS, len(rows)
    return folder


def compare(home, folder):
    env = f"HOME={home} PATH=/usr/bin:/bin"
    index = os.path.join(home, ".velto", "chat", "index.json")
    run = f"env {env} /usr/bin/python3 {AGENT}"
    q = "x" + base64.b64encode(b'"needle"').decode()
    hits = {json.loads(r)["id"] for r in agent(home, "search", q).stdout.splitlines() if r}
    grep = subprocess.run(["grep", "-rilF", "needle", folder], capture_output=True, text=True).stdout.split()
    assert hits == {os.path.basename(g)[:-6] for g in grep}, (len(hits), len(grep))
    subprocess.run(["hyperfine", "-N", "--warmup", "1", "--prepare", f"rm -f {index}", "-n", "list cold",
                    f"{run} list"], check=True)
    subprocess.run(["hyperfine", "-N", "--warmup", "1", "-n", "list warm", f"{run} list"], check=True)
    subprocess.run(["hyperfine", "-N", "--warmup", "1", "-n", "search", f"{run} search {q}",
                    "-n", "grep -rilF", f"grep -rilF needle {folder}"], check=True)


def main():
    home = tempfile.mkdtemp(prefix="vcb", dir="/tmp")
    try:
        relay(home)
        compare(home, transcripts(home))
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
