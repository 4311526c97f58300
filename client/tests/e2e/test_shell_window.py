"""The desktop window under Xvfb and a private session bus: single instance, the
real page served by the shell, an event shown by it and a command called from it."""
import os
import shutil
import subprocess
import time

import pytest

from desktop import CLIENT, running_client, x_session

BUILD = os.environ["VELTO_BUILD_DIR"]
SINGLE_INSTANCE_LINE = "再次打开了客户端：不新开，调出已在运行的窗口"
ACTIVATE_QUIT = ["gdbus", "call", "--session", "--dest", "app.velto.Client", "--object-path", "/app/velto/Client",
                 "--method", "org.gtk.Actions.Activate", "menu", "[<'quit-confirm'>]", "{}"]


@pytest.fixture
def client(tmp_path):
    with x_session() as env, running_client(env, tmp_path) as c:
        yield c


def test_second_start_hands_over_to_the_running_window(client):
    second = subprocess.run([CLIENT], env=client.env, capture_output=True, timeout=60)
    assert second.returncode == 0
    assert client.windows() == [client.window]
    assert client.log().count(SINGLE_INSTANCE_LINE) == 1
    assert client.proc.poll() is None


def test_window_shows_the_sign_in_page(client, tmp_path):
    client.wait_for_text("欢迎回来")
    client.x("xdotool", "mousemove", "--window", client.window, "20", "20", "click", "1")  # clear the selection
    shot = tmp_path / "window.png"
    colours = 0
    deadline = time.monotonic() + 60
    while colours <= 1000 and time.monotonic() < deadline:  # the boot view has a few hundred
        client.screenshot(shot)
        colours = int(client.x("convert", str(shot), "-format", "%k", "info:"))
    assert colours > 1000, "the window shows no finished page"
    shutil.copy(shot, os.path.join(BUILD, "shell-window.png"))


def test_quit_dialog_button_quits(client):
    client.wait_for_text("欢迎回来")
    client.x(*ACTIVATE_QUIT)
    client.wait_for_text("确定要退出 VELTO 吗？")
    # Enter on the dialog's focused quit button. The client may be gone before the key
    # is released, and a release sent to its window then fails.
    client.x("xdotool", "keydown", "--window", client.window, "Return")
    subprocess.run(["xdotool", "keyup", "--window", client.window, "Return"], env=client.env, capture_output=True,
                   timeout=60)
    assert client.proc.wait(timeout=60) == 0
    assert client.log().count("用户确认退出客户端") == 1


def test_quit_menu_item_asks_first_and_quits_on_a_second_request(client):
    client.wait_for_text("欢迎回来")
    client.x(*ACTIVATE_QUIT)
    client.wait_for_events("confirm-quit")  # the dialog it shows is read in the test above
    assert client.proc.poll() is None
    client.x(*ACTIVATE_QUIT)
    assert client.proc.wait(timeout=60) == 0
    log = client.log()
    assert log.count("菜单：退出（Ctrl+Q）") == 2
    assert log.count("短时间内再次要求退出，直接退出") == 1
