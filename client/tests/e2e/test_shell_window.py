"""The desktop window under Xvfb and a private session bus: single instance, the
real page served by the shell, an event shown by it and a command called from it."""
import os
import shutil
import signal
import subprocess
import time

import pytest

CLIENT = os.environ["VELTO_CLIENT"]
BUILD = os.environ["VELTO_BUILD_DIR"]
SINGLE_INSTANCE_LINE = "再次打开了客户端：不新开，调出已在运行的窗口"
ACTIVATE_QUIT = ["gdbus", "call", "--session", "--dest", "app.velto.Client", "--object-path", "/app/velto/Client",
                 "--method", "org.gtk.Actions.Activate", "menu", "[<'quit-confirm'>]", "{}"]


def end_group(proc):
    """Ends the process and everything it started in its group."""
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    proc.wait(timeout=30)


@pytest.fixture
def xsession():
    """A virtual display and session bus that live for one test."""
    proc = subprocess.Popen(
        ["dbus-run-session", "--", "xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", "sh", "-c",
         'echo "$DISPLAY"; echo "$XAUTHORITY"; echo "$DBUS_SESSION_BUS_ADDRESS"; exec sleep infinity'],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, start_new_session=True)
    try:
        display, xauth, bus = (proc.stdout.readline().strip() for _ in range(3))
        env = dict(os.environ, DISPLAY=display, XAUTHORITY=xauth, DBUS_SESSION_BUS_ADDRESS=bus, NO_AT_BRIDGE="1")
        yield env
    finally:
        end_group(proc)


class Client:
    def __init__(self, env, data_dir, out):
        self.env = dict(env, VELTO_DATA_DIR=str(data_dir))
        self.data_dir = data_dir
        self.proc = subprocess.Popen([CLIENT], env=self.env, stdout=out, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        self.window = self.x("xdotool", "search", "--sync", "--name", "^VELTO$").split()[0]

    def x(self, *argv):
        return subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=60, check=True).stdout

    def windows(self):
        found = subprocess.run(["xdotool", "search", "--name", "^VELTO$"], env=self.env, capture_output=True,
                               text=True, timeout=60)
        return found.stdout.split()

    def page_text(self):
        """What the page shows, read through select-all and copy."""
        self.x("xdotool", "windowfocus", "--sync", self.window)
        self.x("xdotool", "key", "--window", self.window, "ctrl+a", "ctrl+c")
        got = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=self.env, capture_output=True,
                             text=True, timeout=60)
        return got.stdout

    def wait_for_text(self, wanted, seconds=60):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            text = self.page_text()
            if wanted in text:
                return text
            time.sleep(0.2)
        pytest.fail(f"the page never showed {wanted!r}; it showed {text!r}")

    def screenshot(self, path):
        """Saves the window's picture and returns the signature of its pixels."""
        self.x("import", "-window", self.window, str(path))
        return self.x("convert", str(path), "-format", "%#", "info:")

    def log(self):
        with open(self.data_dir / "logs" / "velto.log", encoding="utf-8") as f:
            return f.read()

    def close(self):
        end_group(self.proc)


@pytest.fixture
def client(xsession, tmp_path):
    with open(tmp_path / "client.out", "wb") as out:
        c = Client(xsession, tmp_path / "data", out)
        try:
            yield c
        finally:
            c.close()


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
    client.x("xdotool", "key", "--window", client.window, "Return")  # the dialog's focused quit button
    assert client.proc.wait(timeout=60) == 0
    assert client.log().count("用户确认退出客户端") == 1


def test_quit_menu_item_asks_first_and_quits_on_a_second_request(client):
    client.wait_for_text("欢迎回来")
    client.x(*ACTIVATE_QUIT)
    client.wait_for_text("确定要退出 VELTO 吗？")
    assert client.proc.poll() is None
    client.x(*ACTIVATE_QUIT)
    assert client.proc.wait(timeout=60) == 0
    log = client.log()
    assert log.count("菜单：退出（Cmd+Q）") == 2
    assert log.count("短时间内再次要求退出，直接退出") == 1
