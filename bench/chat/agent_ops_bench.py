#!/usr/bin/env python3
"""The chat agent's `x usage` and `x files`, run directly on this machine with a
temporary HOME, as the client runs them in the VM (argument on standard input).

usage: 2,000 transcripts (TRANSCRIPTS) in 20 project folders, each with QUESTIONS
questions and their answers, every answer written as two lines (two content blocks of
one message), all modified now. Timed: cold (no usage cache), warm (cache in place,
nothing changed) and warm after one transcript grew. Each output is checked: one row
per hour, session and model, every answer counted once.

files: a git repository of 200,000 files (100 folders of 2,000, all committed), a
node_modules of 20,000 files that .gitignore names and 1,000 new files not yet added.
`x files` beside `git ls-files -co --exclude-standard` on it; then the same tree with
its .git moved aside, `x files` (which walks the folder and stops past 20,000 files)
beside `find DIR -path DIR/node_modules -prune -o -type f -print`. The two sides take
turns going first; outputs are checked against each other.

    bench/chat/agent_ops_bench.py [--rounds N]
"""

import base64
import datetime
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
AGENT = os.path.join(ROOT, "client", "scripts", "chat", "velto-chat")
TRANSCRIPTS, FOLDERS, QUESTIONS = 2000, 20, 20
TREE_FOLDERS, PER_FOLDER, IGNORED, UNTRACKED = 100, 2000, 20000, 1000


def arg(value):
    return "x" + base64.b64encode(json.dumps(value).encode()).decode()


CPU = []  # the CPU seconds (user and system) of every timed process, in order


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def timed(cmd, env=None, stdin=None, cwd=None):
    """Wall time of one run; its CPU time goes to CPU (the machine is shared: CPU time
    moves less with the load than the wall clock)."""
    c, t = children_cpu(), time.perf_counter()
    r = subprocess.run(cmd, input=stdin, capture_output=True, env=env, cwd=cwd, timeout=600)
    took = time.perf_counter() - t
    CPU.append(children_cpu() - c)
    assert r.returncode == 0, (cmd, r.stderr[-2000:])
    return took, r.stdout


def agent(env, op, value):
    # The system's interpreter, as in the VM (a version manager's shim would add its own start-up).
    return timed([sys.executable, AGENT, "x", op, "-"], env=env, stdin=arg(value).encode())


def make_transcripts(home):
    now = datetime.datetime.now(datetime.timezone.utc)
    total_bytes = 0
    for n in range(TRANSCRIPTS):
        folder = os.path.join(home, ".claude", "projects", "-home-u-proj%02d" % (n % FOLDERS))
        os.makedirs(folder, exist_ok=True)
        lines, parent = [], None
        for q in range(QUESTIONS):
            t = (now - datetime.timedelta(minutes=7 * q + n % 600)).strftime("%Y-%m-%dT%H:%M:%S.000Z")
            u = str(uuid.uuid4())
            lines.append({"type": "user", "uuid": u, "parentUuid": parent, "cwd": "/home/u/proj%02d" % (n % FOLDERS),
                          "timestamp": t, "message": {"role": "user", "content": "question %d " % q + "x" * 200}})
            mid = "msg_%d_%d" % (n, q)
            for block in ("thinking", "text"):
                a = str(uuid.uuid4())
                lines.append({"type": "assistant", "uuid": a, "parentUuid": u, "timestamp": t, "message": {
                    "id": mid, "model": "model-%d" % (q % 2), "role": "assistant",
                    "content": [{"type": block, "text": "answer " + "y" * 600}],
                    "usage": {"input_tokens": 10, "output_tokens": 100, "cache_read_input_tokens": 1000,
                              "cache_creation_input_tokens": 50}}})
                u = a
            parent = u
        path = os.path.join(folder, str(uuid.uuid4()) + ".jsonl")
        with open(path, "w") as f:
            f.write("".join(json.dumps(e) + "\n" for e in lines))
        total_bytes += os.path.getsize(path)
    return total_bytes


def check_usage(out):
    rows = [json.loads(line) for line in out.splitlines()]
    assert sum(r["n"] for r in rows) == TRANSCRIPTS * QUESTIONS, sum(r["n"] for r in rows)
    assert sum(r["o"] for r in rows) == TRANSCRIPTS * QUESTIONS * 100
    return len(rows)


def bench_usage(rounds):
    home = tempfile.mkdtemp(prefix="usage-bench-")
    try:
        size = make_transcripts(home)
        env = dict(os.environ, HOME=home, PATH="/usr/bin:/bin:" + os.environ.get("PATH", ""))
        cache = os.path.join(home, ".velto", "chat", "usage.json")
        cold, warm, grown, cpu = [], [], [], {"cold": [], "warm": [], "grown": []}
        for r in range(rounds):
            if os.path.exists(cache):
                os.unlink(cache)
            took, out = agent(env, "usage", {"days": 30})
            rows = check_usage(out)
            cold.append(took)
            cpu["cold"].append(CPU[-1])
            took, out = agent(env, "usage", {"days": 30})
            check_usage(out)
            warm.append(took)
            cpu["warm"].append(CPU[-1])
            # One transcript grows by an unrelated line: it alone is read again.
            victim = os.path.join(home, ".claude", "projects", "-home-u-proj00")
            victim = os.path.join(victim, sorted(os.listdir(victim))[r])
            with open(victim, "a") as f:
                f.write(json.dumps({"type": "summary", "summary": "s%d" % r}) + "\n")
            took, out = agent(env, "usage", {"days": 30})
            check_usage(out)
            grown.append(took)
            cpu["grown"].append(CPU[-1])
        return {"transcripts": TRANSCRIPTS, "mb": size / 1e6, "rows": rows, "cache_mb": os.path.getsize(cache) / 1e6,
                "cold": statistics.median(cold), "warm": statistics.median(warm), "grown": statistics.median(grown),
                "cpu": {k: statistics.median(v) for k, v in cpu.items()}}
    finally:
        shutil.rmtree(home, ignore_errors=True)


def make_tree(base):
    for d in range(TREE_FOLDERS):
        folder = os.path.join(base, "src%03d" % d)
        os.makedirs(folder)
        for f in range(PER_FOLDER):
            open(os.path.join(folder, "f%04d.txt" % f), "wb").close()
    ignored = os.path.join(base, "node_modules", "pkg")
    os.makedirs(ignored)
    for f in range(IGNORED):
        open(os.path.join(ignored, "m%05d.js" % f), "wb").close()
    with open(os.path.join(base, ".gitignore"), "w") as f:
        f.write("node_modules/\n")
    git = ["git", "-C", base, "-c", "user.name=b", "-c", "user.email=b@b"]
    subprocess.run(git + ["init", "-q"], check=True)
    subprocess.run(git + ["add", "-A"], check=True)
    subprocess.run(git + ["commit", "-qm", "tree"], check=True)
    os.makedirs(os.path.join(base, "new"))
    for f in range(UNTRACKED):
        open(os.path.join(base, "new", "n%04d.txt" % f), "wb").close()


def pair(rounds, ours, theirs):
    """Medians of wall time, ratio, and CPU time of each side."""
    a, b, ratios, ca, cb = [], [], [], [], []
    for r in range(rounds):
        if r % 2 == 0:
            a.append(ours())
            ca.append(CPU[-1])
            b.append(theirs())
            cb.append(CPU[-1])
        else:
            b.append(theirs())
            cb.append(CPU[-1])
            a.append(ours())
            ca.append(CPU[-1])
        ratios.append(a[-1] / b[-1])
    m = statistics.median
    return m(a), m(b), m(ratios), m(ca), m(cb)


def bench_files(rounds):
    tmp = tempfile.mkdtemp(prefix="files-bench-")
    try:
        tree = os.path.join(tmp, "proj")
        t = time.perf_counter()
        make_tree(tree)
        setup = time.perf_counter() - t
        env = dict(os.environ, HOME=tmp, PATH="/usr/bin:/bin:" + os.environ.get("PATH", ""))
        listed = subprocess.run(["git", "-C", tree, "ls-files", "-co", "--exclude-standard"], capture_output=True,
                                text=True, check=True).stdout.splitlines()
        assert len(listed) == TREE_FOLDERS * PER_FOLDER + UNTRACKED + 1, len(listed)

        def ours():
            took, out = agent(env, "files", {"cwd": tree})
            got = json.loads(out)
            assert got["files"] == listed[:20000] and got["more"] is True
            return took

        def git():
            took, out = timed(["git", "-C", tree, "ls-files", "-co", "--exclude-standard"])
            assert out.count(b"\n") == len(listed)
            return took

        in_git = pair(rounds, ours, git)
        os.rename(os.path.join(tree, ".git"), os.path.join(tmp, "git-aside"))
        everything = TREE_FOLDERS * PER_FOLDER + UNTRACKED + 1

        def walk():
            took, out = agent(env, "files", {"cwd": tree})
            got = json.loads(out)
            assert len(got["files"]) == 20000 and got["more"] is True
            assert got["files"][0] == ".gitignore" and got["files"][1] == "new/n0000.txt"
            return took

        def find():
            took, out = timed(["find", tree, "-path", os.path.join(tree, "node_modules"), "-prune", "-o",
                               "-type", "f", "-print"])
            assert out.count(b"\n") == everything
            return took

        walked = pair(rounds, walk, find)
        return {"files": len(listed), "setup": setup, "git": in_git, "find": walked}
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    rounds = int(sys.argv[sys.argv.index("--rounds") + 1]) if "--rounds" in sys.argv else 5
    print("load average %.1f on %d cores" % (os.getloadavg()[0], os.cpu_count()))
    u = bench_usage(rounds)
    print("usage: %d transcripts, %.1f MB, %d rows, cache %.1f MB" % (u["transcripts"], u["mb"], u["rows"],
                                                                     u["cache_mb"]))
    print("  wall: cold %.3f s  warm %.3f s  one grown %.3f s" % (u["cold"], u["warm"], u["grown"]))
    print("  CPU:  cold %.3f s  warm %.3f s  one grown %.3f s" % (u["cpu"]["cold"], u["cpu"]["warm"],
                                                               u["cpu"]["grown"]))
    f = bench_files(rounds)
    print("files: %d files listed by git (tree built and committed in %.0f s)" % (f["files"], f["setup"]))
    print("  x files %.3f s  git ls-files %.3f s  ratio %.2f  (CPU %.3f s, %.3f s)" % f["git"])
    print("  x files (walk) %.3f s  find %.3f s  ratio %.2f  (CPU %.3f s, %.3f s)" % f["find"])


if __name__ == "__main__":
    main()
