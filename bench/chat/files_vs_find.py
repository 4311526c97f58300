#!/usr/bin/env python3
"""chat_files on a project of 200,000 files beside find on the same tree.

Builds a tree of FILES files (100 folders of 2,000, plus a node_modules of 20,000 that
chat_files skips and find is told to prune), then, in each of ROUNDS rounds, times
one chat_files call through velto-dev calls (the call's line written to the answer
read, the process already running) and one `find DIR -path DIR/node_modules -prune -o
-type f -print`; the two take turns going first. Both outputs are checked: find
lists every file outside node_modules, chat_files the first 20,000 of them in its
order and says there are more. It reports each side's median and the median of the
per-round ratios.

    bench/chat/files_vs_find.py [BUILD_DIR]      (default: build)
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ROUNDS = 7
FOLDERS, PER_FOLDER, SKIPPED = 100, 2000, 20000


def make_tree(base):
    for d in range(FOLDERS):
        folder = os.path.join(base, "src%03d" % d)
        os.makedirs(folder)
        for f in range(PER_FOLDER):
            open(os.path.join(folder, "f%04d.txt" % f), "wb").close()
    skipped = os.path.join(base, "node_modules", "pkg")
    os.makedirs(skipped)
    for f in range(SKIPPED):
        open(os.path.join(skipped, "m%05d.js" % f), "wb").close()


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
    dev = os.path.join(build, "bin", "velto-dev")
    with tempfile.TemporaryDirectory() as tmp:
        tree = os.path.join(tmp, "proj")
        make_tree(tree)
        env = dict(os.environ, VELTO_DATA_DIR=os.path.join(tmp, "data"))
        calls = subprocess.Popen([dev, "calls"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
        line = "call chat_files " + json.dumps({"dir": tree}) + "\n"

        def ours():
            start = time.perf_counter()
            calls.stdin.write(line)
            calls.stdin.flush()
            answer = json.loads(calls.stdout.readline())
            took = time.perf_counter() - start
            files = answer["result"]["files"]
            assert answer["result"]["more"] is True and len(files) == 20000, answer["result"].get("more")
            assert files[0] == "src000/f0000.txt" and files[-1] == "src009/f1999.txt", (files[0], files[-1])
            return took

        def theirs():
            start = time.perf_counter()
            out = subprocess.run(["find", tree, "-path", os.path.join(tree, "node_modules"), "-prune", "-o",
                                  "-type", "f", "-print"], capture_output=True, text=True, check=True).stdout
            took = time.perf_counter() - start
            assert out.count("\n") == FOLDERS * PER_FOLDER
            return took

        ours()  # the first call warms the page cache for both
        a, b, ratios = [], [], []
        for r in range(ROUNDS):
            if r % 2:
                tb, ta = theirs(), ours()
            else:
                ta, tb = ours(), theirs()
            a.append(ta)
            b.append(tb)
            ratios.append(ta / tb)
        calls.stdin.close()
        calls.wait(timeout=60)
    print("chat_files: median %.1f ms (stops after 20,000 of %d files)" % (statistics.median(a) * 1000,
                                                                            FOLDERS * PER_FOLDER))
    print("find:       median %.1f ms (lists all %d)" % (statistics.median(b) * 1000, FOLDERS * PER_FOLDER))
    print("ratio chat_files / find: median %.2f" % statistics.median(ratios))


if __name__ == "__main__":
    main()
