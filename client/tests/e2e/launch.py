#!/usr/bin/python3 -S
"""Runs one end-to-end test file and ends everything it started.

ctest ends only the process it started when a test outlives its budget, so a test
killed that way used to leave its stand-in VMs, viewers and displays running on the
cores of every test after it. This launcher runs the command as a child subreaper:
whatever the test starts stays its descendant, even when detached. It ends the test
itself shortly before ctest's own limit, and once the test is over, whether it passed,
failed or ran out of time, it ends whatever is left and names it.

    launch.py LIMIT_SECONDS -- COMMAND [ARG...]
"""
import ctypes
import os
import signal
import subprocess
import sys
import threading
import time

PR_SET_CHILD_SUBREAPER = 36


def processes():
    """(pid, state, parent pid) of every process, from /proc/<pid>/stat."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name can hold spaces and parentheses: the fields after it
        # start behind the last ')'.
        fields = stat[stat.rfind(b")") + 2:].split()
        if len(fields) > 1:
            found.append((int(entry), fields[0], int(fields[1])))
    return found


def children_by_parent():
    tree = {}
    for pid, _, parent in processes():
        tree.setdefault(parent, []).append(pid)
    return tree


def descendants():
    tree = children_by_parent()
    found, todo = [], [os.getpid()]
    while todo:
        for child in tree.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return ""


def zombie_children():
    """The launcher's children that have ended and wait to be collected."""
    me = os.getpid()
    return [pid for pid, state, parent in processes() if state == b"Z" and parent == me]


def collect_orphans(test_pid, stop):
    """Collects, while the test runs, the processes that ended after their parent did
    and so became the launcher's, as the system's first process would: a test that
    waits for such a process to be gone must not see it linger as a zombie. The test's
    own process is left to Popen, which needs its status."""
    while not stop.wait(0.25):
        for pid in zombie_children():
            if pid != test_pid:
                try:
                    os.waitpid(pid, os.WNOHANG)
                except ChildProcessError:
                    pass


def reap():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def end_all(grace):
    """Asks every descendant to end, then kills what is still there after grace."""
    left = [p for p in descendants() if command_line(p)]
    if not left:
        reap()
        return []
    named = [(p, command_line(p)) for p in left]
    for pid in left:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + grace
    while time.monotonic() < deadline:
        reap()
        if not [p for p in descendants() if command_line(p)]:
            break
        time.sleep(0.1)
    for pid in descendants():
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + 5
    while descendants() and time.monotonic() < deadline:
        reap()
        time.sleep(0.05)
    return named


def main():
    if len(sys.argv) < 4 or sys.argv[2] != "--":
        sys.exit("usage: launch.py LIMIT_SECONDS -- COMMAND [ARG...]")
    limit = float(sys.argv[1])
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit(f"launch.py: cannot become a subreaper (errno {ctypes.get_errno()})")

    # The test stays in the launcher's process group, so a Ctrl+C at the terminal reaches
    # it as before; the launcher itself waits for the test to take it (a handler of its
    # own, not SIG_IGN, which the test would inherit). A stray SIGTERM
    # (a stand-in that powers off "its parent" after that parent is gone reaches the
    # subreaper) must not end the run.
    signal.signal(signal.SIGINT, lambda *_: None)
    signal.signal(signal.SIGTERM, lambda *_: print("launch.py: a SIGTERM was ignored", file=sys.stderr, flush=True))
    test = subprocess.Popen(sys.argv[3:])
    stop = threading.Event()
    collector = threading.Thread(target=collect_orphans, args=(test.pid, stop), daemon=True)
    collector.start()

    timed_out = False
    try:
        code = test.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        timed_out = True
        print(f"\nlaunch.py: the test ran past {limit:.0f} s and is ended", file=sys.stderr, flush=True)
        try:
            test.terminate()
            code = test.wait(timeout=15)
        except subprocess.TimeoutExpired:
            test.kill()
            code = test.wait()

    stop.set()
    collector.join()
    left = end_all(grace=10)
    if left:
        print("launch.py: ended what the test left running:", file=sys.stderr)
        for pid, cmd in left:
            print(f"  {pid} {cmd[:200]}", file=sys.stderr)
        sys.stderr.flush()
    if timed_out:
        sys.exit(1)
    sys.exit(code if code >= 0 else 128 - code)


if __name__ == "__main__":
    main()
