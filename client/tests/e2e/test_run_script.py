"""scripts/run on a machine without a desktop, as a newcomer starts it: the client on a
virtual display, with a keyring of its own on a session bus of its own, beside the
service stand-in. The script says how to look at the window and, last, where to sign
in; signing in there through the window reaches the console, and quitting the client
ends the run and everything it started."""
import os
import re
import select
import shutil
import subprocess
import time

import pytest

from desktop import Window, end_group, wait_for_main_window, wait_until

SOURCE = os.environ["VELTO_SOURCE_DIR"]
BUILD = os.environ["VELTO_BUILD_DIR"]
ADDRESS = re.compile(r"^service stand-in at (https://127\.0\.0\.1:\d+): sign in there as (\S+) with the password (\S+)$")
DISPLAY_HINT = re.compile(r"^virtual display (\S+): see the window with (DISPLAY=(\S+) XAUTHORITY=(\S+) import .*)$")


class Run:
    """scripts/run in a session of its own, with a fresh home and no desktop."""

    def __init__(self, home):
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS",
                            "XDG_DATA_HOME", "VELTO_DATA_DIR")}
        env["HOME"] = str(home)
        self.proc = subprocess.Popen([os.path.join(SOURCE, "scripts", "run")], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        self.lines = []

    def read_until(self, pattern, seconds=300):
        """Reads the script's output until a line matches; returns the match. Installing
        and building first is quick when it is all there already."""
        deadline = time.monotonic() + seconds
        partial = b""
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], 1)
            if not ready:
                continue
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                break
            *done, partial = (partial + chunk).split(b"\n")
            for line in done:
                self.lines.append(line.decode(errors="replace"))
                found = pattern.match(self.lines[-1])
                if found:
                    return found
        pytest.fail("scripts/run did not print the line; it printed:\n" + "\n".join(self.lines[-40:]))

    def pending_output(self):
        return bool(select.select([self.proc.stdout], [], [], 0)[0])


def processes_with(text):
    """Ids of the processes whose environment mentions `text`."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if text.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


def group_alive(group):
    try:
        os.killpg(group, 0)
    except ProcessLookupError:
        return False
    return True


def run_env(home):
    """The environment of the user's shell after `source ~/.velto-sim/run.env`."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "VELTO_DATA_DIR")}
    env["HOME"] = str(home)
    got = subprocess.run(["bash", "-c", 'source "$HOME/.velto-sim/run.env" && env -0'], env=env,
                         capture_output=True, timeout=60)
    assert got.returncode == 0, f"source ~/.velto-sim/run.env: {got.stderr.decode(errors='replace')}"
    return dict(item.split("=", 1) for item in got.stdout.decode().split("\0") if "=" in item)


def sign_in(window, server, email, password):
    """Fills the sign-in form as a user does, each field checked once typed, with the
    server in the advanced settings (which may hold it already), and signs in."""
    window.wait_for_text("欢迎回来", 120)
    window.fill("邮箱", email)
    window.fill("密码", password, role="password text")
    if not window.controls("服务器地址", "entry"):
        window.click("高级设置")
        wait_until("the server field", lambda: window.controls("服务器地址", "entry"))
    if [n.get("text") for n in window.controls("服务器地址", "entry")] != [server]:
        window.fill("服务器地址", server)
    window.click("登录")


@pytest.fixture
def run(tmp_path):
    if os.path.realpath(BUILD) != os.path.realpath(os.path.join(SOURCE, "build")):
        pytest.skip("scripts/run builds the dev preset's tree, and this is another one")
    home = tmp_path / "home"
    r = Run(home)
    try:
        yield r
    finally:
        end_group(r.proc)
        r.proc.stdout.close()
        print("\n".join(r.lines[-40:]))
        for name in (".velto-sim/client.out", ".local/share/VELTO/logs/velto.log"):
            if (home / name).exists():
                print(f"--- {name}\n" + (home / name).read_text(errors="replace")[-4000:])


def test_sign_in_at_the_printed_address_reaches_the_console(run, tmp_path):
    hint = run.read_until(DISPLAY_HINT)
    address = run.read_until(ADDRESS)
    server, email, password = address.groups()
    assert len(password) >= 8, "the sign-in page asks for at least 8 characters"
    display, look, x_display, x_authority = hint.groups()
    assert x_display == display
    # The run's session bus leads to its accessibility bus.
    env = dict(os.environ, DISPLAY=x_display, XAUTHORITY=x_authority,
               DBUS_SESSION_BUS_ADDRESS=run_env(tmp_path / "home")["DBUS_SESSION_BUS_ADDRESS"])

    window = Window(env, wait_for_main_window(env, run.proc))
    sign_in(window, server, email, password)
    window.wait_for_text(f"{email}\n版本 ", 120)  # the console's header names who is signed in
    assert not run.pending_output(), "the address is the last line scripts/run prints"
    log = tmp_path / "home" / ".local" / "share" / "VELTO" / "logs" / "velto.log"
    assert "INFO  auth   已登录" in log.read_text(encoding="utf-8")

    # The screenshot as the script says to take it, in a shell without the display,
    # once a click on the empty page has cleared the selection that reading it left.
    window.x("xdotool", "mousemove", "--window", window.window, "540", "700", "click", "1")
    shell_env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "XAUTHORITY")}
    # Under load a screenshot once showed a blank screen (two colours) right after the
    # click, while the page was up: it is taken again until the page is on it.
    shot = tmp_path / "velto.png"

    def shows_page():
        subprocess.run(look, shell=True, cwd=tmp_path, env=shell_env, check=True, timeout=60)
        assert window.x("convert", str(shot), "-format", "%wx%h", "info:") == "1280x1024"
        return int(window.x("convert", str(shot), "-format", "%k", "info:")) > 100

    wait_until("the screenshot to show the page", shows_page, 30)
    shutil.copy(shot, os.path.join(BUILD, "run-console.png"))

    # Quitting asks first; a second request soon after goes through and ends the run.
    window.x("xdotool", "key", "--window", window.window, "ctrl+q")
    wait_until("the client to ask", lambda: "菜单：退出（Ctrl+Q）" in log.read_text(encoding="utf-8"))
    # The window can be gone before xdotool has sent the key's release, so its status tells nothing.
    subprocess.run(["xdotool", "key", "--window", window.window, "ctrl+q"], env=env, capture_output=True, timeout=60)
    assert run.proc.wait(timeout=120) == 0
    run_dir = os.path.dirname(x_authority)
    assert not os.path.exists(run_dir), "the run's own files are removed"
    wait_until("the keyring and the session's programs to end",
               lambda: not processes_with(run_dir) and not group_alive(run.proc.pid))
