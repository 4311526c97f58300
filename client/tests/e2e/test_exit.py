"""Closing the main window and quitting: the page is asked first, a second request
within 7 seconds goes through, a close that goes through only hides the window,
a termination signal is an exit request like any other, and Ctrl+C in the terminal
ends the client at once. Killed at any moment of its start, the client still exits
in order."""
import contextlib
import os
import signal
import subprocess
import time

from desktop import CLIENT, end_group, running_client, set_close_action, wait_until, x_session


def test_without_a_close_action_the_page_is_asked_and_a_second_close_hides(tmp_path):
    with x_session() as env, running_client(env, tmp_path) as c:
        c.request_close()
        c.wait_for_events("confirm-close")
        assert c.is_shown()

        c.request_close()
        wait_until("the second close to hide the window", lambda: not c.is_shown())
        assert c.proc.poll() is None, "the client lives on in the tray"
        assert [n for n, _ in c.events()] == ["confirm-close"]

        subprocess.run([CLIENT], env=c.env, check=True, timeout=60)
        wait_until("a second start to show the window", c.is_shown)
        c.wait_for_text("欢迎回来")
        c.request_close()
        c.wait_for_events("confirm-close", "confirm-close")
        assert c.is_shown(), "the close that went through started the count afresh"
        c.wait_for_text("隐藏到任务栏托盘")  # the page's close dialog


def test_the_quit_action_asks_to_quit(tmp_path):
    set_close_action(tmp_path / "data", "quit")
    with x_session() as env, running_client(env, tmp_path) as c:
        c.request_close()
        c.wait_for_events("confirm-quit")
        assert c.is_shown()


def test_keyboard_shortcuts_close_and_quit(tmp_path):
    with x_session() as env, running_client(env, tmp_path) as c:
        c.x("xdotool", "windowfocus", "--sync", c.window)
        c.x("xdotool", "key", "ctrl+w")
        c.wait_for_events("confirm-close")
        c.wait_for_log("窗口「main」收到关闭请求（点了关闭按钮或按了 Cmd/Ctrl+W）")
        c.x("xdotool", "key", "ctrl+q")
        c.wait_for_log("菜单：退出（Ctrl+Q）")
        assert c.proc.wait(timeout=60) == 0, "the close asked a moment ago, so this quit goes through"


def test_sigterm_asks_first_and_a_second_one_exits_cleanly(tmp_path):
    with x_session() as env, running_client(env, tmp_path) as c:
        c.terminate()
        c.wait_for_log("收到退出请求（来自系统或桌面，不是客户端自己要求的）")
        c.wait_for_events("confirm-quit")
        assert c.proc.poll() is None

        c.terminate()
        assert c.proc.wait(timeout=60) == 0
        # What the start-up's tasks say as the exit ends them comes between the two.
        lines = c.log_lines()
        assert lines[-1] == "客户端退出", lines[-5:]
        assert lines.count("收到退出请求（来自系统或桌面，不是客户端自己要求的）") == 2


def test_ctrl_c_in_the_terminal_exits_at_once_and_cleans_up(tmp_path):
    with x_session() as env, running_client(env, tmp_path) as c:
        c.proc.send_signal(signal.SIGINT)
        assert c.proc.wait(timeout=60) == 0
        lines = c.log_lines()
        assert lines[-1] == "客户端退出", lines[-5:]
        assert "收到退出请求（客户端自己要求退出，退出码 0）" in lines


# SIGINT and SIGTERM as bits of the masks in /proc/<pid>/status.
EXIT_SIGNALS = (1 << (signal.SIGINT - 1)) | (1 << (signal.SIGTERM - 1))
MOMENTS = 20
START_SECONDS = 3.0
ASKED = "收到退出请求（来自系统或桌面，不是客户端自己要求的）"


def holds_exit_signals(pid):
    """Whether the process blocks or catches both SIGINT and SIGTERM, as the client does
    from the first lines of its start on: before that (while the program loads) nothing
    can keep a signal from ending it."""
    try:
        with open(f"/proc/{pid}/status") as f:
            fields = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
    except OSError:
        return False
    held = int(fields.get("SigBlk", "0"), 16) | int(fields.get("SigCgt", "0"), 16)
    return held & EXIT_SIGNALS == EXIT_SIGNALS


def session_members(sid):
    """The live processes of the session `sid` (the client started one of its own), as
    (pid, command); those that have ended but not been reaped yet do not count."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read()
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue
        # The command name can hold blanks and parentheses: the fields after it start
        # behind the last ')'; state, parent, group, session.
        fields = stat[stat.rfind(b")") + 2:].split()
        if len(fields) > 3 and int(fields[3]) == sid and fields[0] != b"Z":
            found.append((int(entry), command))
    return found


def file_log_lines(data_dir):
    try:
        with open(data_dir / "logs" / "velto.log", encoding="utf-8") as f:
            return [line.split(maxsplit=4)[-1] for line in f.read().splitlines()]
    except FileNotFoundError:
        return []


def kill_and_judge(env, tmp_path, run, at, ctrl_c):
    """Starts the client, ends it `at` seconds after it holds its exit signals, and
    returns what was wrong with its exit (empty when nothing was)."""
    data = tmp_path / f"run{run}"
    data.mkdir()
    how = "Ctrl+C" if ctrl_c else "SIGTERM twice"
    with open(tmp_path / f"run{run}.out", "wb") as out:
        proc = subprocess.Popen([CLIENT], env=dict(env, VELTO_DATA_DIR=str(data)), stdout=out,
                                stderr=subprocess.STDOUT, start_new_session=True)
    try:
        wait_until("the client to hold its exit signals",
                   lambda: holds_exit_signals(proc.pid) or proc.poll() is not None)
        # The moment of the kill is what this test varies, so here a pause is the point.
        time.sleep(at)
        if ctrl_c:
            os.killpg(proc.pid, signal.SIGINT)  # as a terminal sends it: to the whole group
        else:
            with contextlib.suppress(ProcessLookupError):
                os.kill(proc.pid, signal.SIGTERM)
            wait_until("the first SIGTERM to be taken",
                       lambda: ASKED in file_log_lines(data) or proc.poll() is not None)
            with contextlib.suppress(ProcessLookupError):
                os.kill(proc.pid, signal.SIGTERM)
        try:
            code = proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            return [f"{how} at {at:.2f} s: still running two minutes later"]
        problems = []
        if code != 0:
            problems.append(f"{how} at {at:.2f} s: exit status {code}")
        lines = file_log_lines(data)
        if not lines or lines[-1] != "客户端退出":
            problems.append(f"{how} at {at:.2f} s: the log ends {lines[-3:]}")
        try:
            wait_until("the run's processes to end", lambda: not session_members(proc.pid), 60)
        except AssertionError:
            problems.append(f"{how} at {at:.2f} s: left running {session_members(proc.pid)}")
        return problems
    finally:
        if proc.poll() is None:
            end_group(proc)
        for pid, _ in session_members(proc.pid):
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)


def test_killed_at_any_moment_of_its_start_it_ends_its_work_before_its_last_line(tmp_path):
    """Ctrl+C, or SIGTERM twice, at moments spread over the first seconds of the start:
    each time the client exits with status 0, its log ends with its last line (no
    start-up task adds one after it), and no process of the run is left."""
    problems = []
    with x_session() as env:
        for run in range(MOMENTS):
            problems += kill_and_judge(env, tmp_path, run, START_SECONDS * run / (MOMENTS - 1), run % 2 == 0)
    assert not problems, "\n".join(problems)
