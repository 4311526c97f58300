"""Closing the main window and quitting: the page is asked first, a second request
within 7 seconds goes through, a close that goes through only hides the window,
a termination signal is an exit request like any other, and Ctrl+C in the terminal
ends the client at once."""
import signal
import subprocess

from desktop import CLIENT, running_client, set_close_action, wait_until, x_session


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
        assert c.log_lines()[-2:] == ["收到退出请求（来自系统或桌面，不是客户端自己要求的）", "客户端退出"]
        assert c.log_lines().count("收到退出请求（来自系统或桌面，不是客户端自己要求的）") == 2


def test_ctrl_c_in_the_terminal_exits_at_once_and_cleans_up(tmp_path):
    with x_session() as env, running_client(env, tmp_path) as c:
        c.proc.send_signal(signal.SIGINT)
        assert c.proc.wait(timeout=60) == 0
        assert c.log_lines()[-2:] == ["收到退出请求（客户端自己要求退出，退出码 0）", "客户端退出"]
