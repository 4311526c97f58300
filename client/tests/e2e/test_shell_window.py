"""The desktop window under Xvfb and a private session bus: single instance, the
page served by the shell, a command called from the page and an event shown by it."""
import os
import shutil
import signal
import subprocess
import time

import pytest

CLIENT = os.environ["VELTO_CLIENT"]
DEV = os.environ["VELTO_DEV"]
BUILD = os.environ["VELTO_BUILD_DIR"]
SINGLE_INSTANCE_LINE = "再次打开了客户端：不新开，调出已在运行的窗口"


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


def test_page_calls_a_command_and_shows_events(client, tmp_path):
    install_id = subprocess.run([DEV, "call", "install_id"], env=client.env, capture_output=True, text=True,
                                timeout=60, check=True).stdout.strip()
    install_id = install_id.removeprefix('{"result":"').removesuffix('"}')
    client.wait_for_text("install_id")
    shot = tmp_path / "window.png"
    before = client.screenshot(shot)

    client.x("xdotool", "key", "--window", client.window, "Tab", "space")
    client.wait_for_text(install_id)
    client.x("xdotool", "key", "--window", client.window, "Tab", "space")
    client.wait_for_text("用户取消了当前操作")
    client.x("xdotool", "mousemove", "--window", client.window, "700", "700", "click", "1")  # clear the selection

    # The page has changed; wait until the window shows it.
    deadline = time.monotonic() + 60
    while client.screenshot(shot) == before and time.monotonic() < deadline:
        time.sleep(0.2)
    assert client.screenshot(shot) != before, "the window never repainted"
    assert int(client.x("convert", str(shot), "-format", "%k", "info:")) > 8, "the screenshot shows no page"
    shutil.copy(shot, os.path.join(BUILD, "shell-window.png"))


def test_quit_menu_item_asks_first_and_quits_on_a_second_request(client):
    client.wait_for_text("install_id")
    activate = ["gdbus", "call", "--session", "--dest", "app.velto.Client", "--object-path", "/app/velto/Client",
                "--method", "org.gtk.Actions.Activate", "menu", "[<'quit-confirm'>]", "{}"]
    client.x(*activate)
    client.wait_for_text("confirm-quit")
    assert client.proc.poll() is None
    client.x(*activate)
    assert client.proc.wait(timeout=60) == 0
    log = client.log()
    assert log.count("菜单：退出（Cmd+Q）") == 2
    assert log.count("短时间内再次要求退出，直接退出") == 1
