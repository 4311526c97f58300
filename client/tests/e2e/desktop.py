"""The desktop client under test: a virtual display with its own session bus (and,
when asked, an XEmbed tray host), the running client, and what tests read from it:
its window through the X server, its log file and the page events it sent (the
test build writes each one to VELTO_TEST_EVENT_LOG)."""
import contextlib
import ctypes
import ctypes.util
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

CLIENT = os.environ["VELTO_CLIENT"]
DEV = os.environ["VELTO_DEV"]
MAIN_TITLE = "^VELTO$"


# The shortest and the longest pause between two reads of the window.
POLL_MIN, POLL_MAX = 0.05, 1.0


def wait_until(what, check, seconds=60):
    """Polls `check` until it returns something true; fails the test with `what`.

    The checks here read the window (its accessibility tree, its text through a select-all
    and copy), which costs the client's web view and the accessibility bus real work. The
    pause between two reads grows with the time waited so far, a tenth of it up to a
    second, so that a wait of minutes for a VM does not keep the machine's cores busy
    reading a window that has not changed."""
    start = time.monotonic()
    deadline = start + seconds
    while True:
        value = check()
        if value:
            return value
        now = time.monotonic()
        if now >= deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(min(POLL_MAX, max(POLL_MIN, (now - start) / 10), deadline - now))


def end_group(proc, seconds=30):
    """Ends the process and everything in its group. The client asks before it quits,
    so one termination signal is not enough: a second one soon after goes through."""
    deadline = time.monotonic() + seconds
    while proc.poll() is None and time.monotonic() < deadline:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(proc.pid, signal.SIGTERM)
        with contextlib.suppress(subprocess.TimeoutExpired):
            proc.wait(timeout=1)
    with contextlib.suppress(ProcessLookupError):
        os.killpg(proc.pid, signal.SIGKILL)
    proc.wait(timeout=30)


def start_background(argv, env=None):
    """Starts a helper in its own process group; returns it and its first output line
    (the display number or the bus address), empty when it did not start."""
    read, write = os.pipe()
    proc = subprocess.Popen([a.replace("{fd}", str(write)) for a in argv], env=env, pass_fds=(write,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    os.close(write)
    with os.fdopen(read) as f:
        return proc, f.readline().strip()


def start_xvfb(screen):
    """Xvfb on a display number it picks itself. It never resets: by default an X
    server resets when its last client leaves, and drops every connection that has
    not finished its set-up by then. The tests poll the display (xdotool) while the
    client or the tray host is still connecting, so each poll that ends before they
    are in would reset the server, and one that ends while they connect leaves them
    with "cannot open display"."""
    proc, number = start_background(["Xvfb", "-displayfd", "{fd}", "-noreset", "-screen", "0", f"{screen}x24",
                                     "-nolisten", "tcp"])
    if not number:
        end_group(proc)
        pytest.fail("the virtual display did not start")
    return proc, number


def start_tray_host(env):
    """trayer, the XEmbed tray host, once its window is on the display."""
    tray = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                             "--height", "32", "--SetDockType", "false", "--transparent", "false"],
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    if wait_until("the tray host", lambda: search(env, "--class", "trayer") or tray.poll() is not None) is True:
        pytest.fail(f"the tray host ended with status {tray.returncode}")
    return tray


@contextlib.contextmanager
def x_session(screen="1280x1024", tray_host=False):
    """A virtual display and session bus for one test; yields the environment."""
    helpers = []
    tray = None
    # The accessibility bus, which the session bus starts on demand, puts its socket in
    # the runtime folder of the session bus's environment, or else in ~/.cache/at-spi/
    # under one name for every session of the user: there the next test's session took
    # the socket over, and the client of the first was left off its accessibility bus
    # when the other session ended. Each session gets a runtime folder of its own.
    runtime = tempfile.mkdtemp(prefix="velto-session-")
    try:
        xvfb, number = start_xvfb(screen)
        helpers.append(xvfb)
        bus, address = start_background(["dbus-daemon", "--session", "--nofork", "--print-address={fd}"],
                                        env=dict(os.environ, DISPLAY=":" + number, XDG_RUNTIME_DIR=runtime))
        helpers.append(bus)
        if not address:
            pytest.fail("the session bus did not start")
        env = {k: v for k, v in os.environ.items() if k != "XAUTHORITY"}
        env.update(DISPLAY=":" + number, DBUS_SESSION_BUS_ADDRESS=address, NO_AT_BRIDGE="1")
        if tray_host:
            tray = start_tray_host(env)
        yield env
    finally:
        for proc in [tray, *reversed(helpers)]:
            if proc:
                end_group(proc)
        shutil.rmtree(runtime, ignore_errors=True)


def set_close_action(data_dir, action):
    """Saves the close action as the settings page does, before the client starts."""
    env = dict(os.environ, VELTO_DATA_DIR=str(data_dir))
    subprocess.run([DEV, "call", "set_close_action", json.dumps({"action": action})], env=env, check=True,
                   capture_output=True, timeout=60)


def search(env, *query):
    found = subprocess.run(["xdotool", "search", *query], env=env, capture_output=True, text=True, timeout=60)
    return found.stdout.split()


def wait_for_main_window(env, proc):
    """The id of the client's main window once it shows; fails when `proc` (the client,
    or what started it) ends first."""
    def found():
        if proc.poll() is not None:
            pytest.fail(f"{proc.args[0]} ended with status {proc.returncode} before the window showed")
        return search(env, "--name", MAIN_TITLE)

    window = wait_until("the main window", found)[0]
    wait_until("the main window to show", lambda: Window(env, window).is_shown())
    return window


# Lists the showing nodes of a program's accessibility tree (AT-SPI, which the web
# view exposes its page through) as JSON lines: role, name, the screen rectangle,
# whether it is enabled, the name of the dialog it sits in, and an entry's text.
# It runs as a program of its own, since the accessibility bus it reaches is the one
# of the environment it starts in.
A11Y_DUMP = r"""
import json, sys
import gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi

S = Atspi.StateType

def walk(node, dialog, out):
    states = node.get_state_set()
    role = node.get_role_name()
    name = node.get_name() or ""
    rec = {"role": role, "name": name, "dialog": dialog,
           "enabled": states.contains(S.ENABLED) and states.contains(S.SENSITIVE)}
    kinds = node.get_interfaces()
    if "Component" in kinds:
        r = Atspi.Component.get_extents(node, Atspi.CoordType.SCREEN)
        rec.update(x=r.x, y=r.y, w=r.width, h=r.height)
    if role in ("entry", "password text") and "Text" in kinds:
        rec["text"] = Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node))
    # The window's own containers do not count as showing, the page inside them does.
    if states.contains(S.SHOWING):
        out.append(rec)
    if role == "dialog":
        dialog = name or "dialog"
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            walk(child, dialog, out)

desktop = Atspi.get_desktop(0)
out = []
for i in range(desktop.get_child_count()):
    app = desktop.get_child_at_index(i)
    if app is not None and app.get_name() == sys.argv[1]:
        walk(app, "", out)
for rec in out:
    print(json.dumps(rec, ensure_ascii=False))
"""


def a11y_nodes(env, program="velto-client"):
    """The showing nodes of the program's accessibility tree, in document order; empty
    while the program is not on the accessibility bus (yet). The bus is found through
    the session bus of `env`; a program started with NO_AT_BRIDGE is never on it."""
    got = subprocess.run([sys.executable, "-c", A11Y_DUMP, program], env=env, capture_output=True, text=True,
                         timeout=120)
    if got.returncode != 0:
        return []
    return [json.loads(line) for line in got.stdout.splitlines()]


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
                ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong),
                ("obdata", ctypes.c_void_p)]


class Picture:
    """A window's pixels as the X server held them: RGB bytes, row after row."""

    def __init__(self, width, height, rgb):
        self.width, self.height, self.rgb = width, height, rgb

    def rows(self, sample):
        """Every `sample`-th pixel both ways, as rows of (r, g, b) tuples."""
        line = self.width * 3
        return [[tuple(self.rgb[o:o + 3]) for o in range(row * line, (row + 1) * line, 3 * sample)]
                for row in range(0, self.height, sample)]

    def save(self, path):
        subprocess.run(["convert", "-size", f"{self.width}x{self.height}", "-depth", "8", "rgb:-", str(path)],
                       input=bytes(self.rgb), check=True, timeout=60)


class Frames:
    """Pictures of windows as the X server holds them (XGetImage), taken without a
    program of their own so that they follow each other closely. A window that is not
    viewable yet gives no picture."""

    def __init__(self, display):
        x11 = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XGetImage.restype = ctypes.POINTER(XImage)
        x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                  ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x11.XGetGeometry.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 7
        x11.XFree.argtypes = [ctypes.c_void_p]
        handler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
        self.ignore_errors = handler(lambda display, event: 0)  # kept: Xlib calls it later
        x11.XSetErrorHandler(self.ignore_errors)
        self.x11 = x11
        self.dpy = x11.XOpenDisplay(display.encode())
        assert self.dpy, "cannot open the display"

    def close(self):
        self.x11.XCloseDisplay(self.dpy)

    def picture(self, window):
        """The window's Picture; None while it is not viewable."""
        root, x, y, width, height, border, depth = (ctypes.c_ulong(), ctypes.c_int(), ctypes.c_int(),
                                                    ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint(),
                                                    ctypes.c_uint())
        if not self.x11.XGetGeometry(self.dpy, window, *map(ctypes.byref, (root, x, y, width, height, border,
                                                                           depth))):
            return None
        image = self.x11.XGetImage(self.dpy, window, 0, 0, width, height, 0xFFFFFFFF, 2)  # ZPixmap
        self.x11.XSync(self.dpy, 0)
        if not image:
            return None
        try:
            im = image.contents
            assert im.bits_per_pixel == 32 and im.red_mask == 0xFF0000, "a 24-bit little-endian display"
            data = ctypes.string_at(im.data, im.bytes_per_line * im.height)
            if im.bytes_per_line != im.width * 4:
                data = b"".join(data[r * im.bytes_per_line:r * im.bytes_per_line + im.width * 4]
                                for r in range(im.height))
            rgb = bytearray(im.width * im.height * 3)
            rgb[0::3], rgb[1::3], rgb[2::3] = data[2::4], data[1::4], data[0::4]
            return Picture(im.width, im.height, rgb)
        finally:
            self.x11.XFree(image.contents.data)
            self.x11.XFree(image)

    def grab(self, window, sample=8):
        """Every `sample`-th pixel of the window both ways, as rows of (r, g, b)
        tuples; None while the window is not viewable."""
        picture = self.picture(window)
        return picture and picture.rows(sample)


class Window:
    """A window of the client, driven and read through the X server."""

    def __init__(self, env, window):
        self.env = env
        self.window = window

    def x(self, *argv):
        return subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=60, check=True).stdout

    def is_shown(self):
        return "IsViewable" in self.x("xwininfo", "-id", self.window)

    def focus(self):
        """Gives the window the keyboard focus. A VM's window that has just opened can take
        the focus while this asks for it, and the client then takes it back for its main
        window: a request that lost that race is asked again."""
        wait_until("the window to take the focus",
                   lambda: subprocess.run(["xdotool", "windowfocus", "--sync", self.window], env=self.env,
                                          capture_output=True, timeout=60).returncode == 0, 30)

    def geometry(self):
        """(x, y, width, height) of the window."""
        info = dict(line.split("=", 1) for line in self.x("xdotool", "getwindowgeometry", "--shell",
                                                          self.window).split())
        return tuple(int(info[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))

    def request_close(self):
        """What a window manager sends when the window's close button is clicked. Sent
        from this process: a second close must follow the first within seconds, and
        starting a program for it can take longer than that on a busy machine."""
        send_delete_window(self.env["DISPLAY"], int(self.window))

    def page_text(self):
        """What the page shows, read through select-all and copy. The page copies after
        the keys have gone out, so the clipboard is read once the copy has replaced a
        mark put there before; empty when nothing was copied within seconds."""
        mark = f"velto-test-mark-{time.monotonic_ns()}"
        subprocess.run(["xclip", "-i", "-selection", "clipboard"], input=mark, env=self.env, text=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        self.focus()
        self.x("xdotool", "key", "--window", self.window, "ctrl+a", "ctrl+c")
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            got = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=self.env, capture_output=True,
                                 text=True, timeout=60)
            if got.returncode == 0 and got.stdout != mark:
                return got.stdout
            time.sleep(0.05)
        return ""

    def clear_selection(self):
        """Clicks the first heading on show (the open dialog's, when one is open), which
        does nothing but clear the selection that reading the page leaves."""
        headings = self.controls("", "heading", any_name=True)
        if headings:
            h = headings[0]
            self.click_at(h["x"] + min(h["w"] // 2, 20), h["y"] + h["h"] // 2)

    def wait_for_text(self, wanted, seconds=60, read=None):
        """Waits for the page's text (or what `read` makes of the window) to hold `wanted`."""
        shown = ""

        def shows():
            nonlocal shown
            shown = read() if read else self.page_text()
            return wanted in shown

        try:
            wait_until(f"the page to show {wanted!r}", shows, seconds)
        except AssertionError as e:
            raise AssertionError(f"{e}; it shows:\n{shown}") from None

    def controls(self, name, role="push button", any_name=False):
        """The showing controls of this role named `name` (a field's accessible name is
        its label, then its placeholder after a blank); those of an open dialog only,
        when one is open (the page's dialogs are modal)."""
        nodes = a11y_nodes(self.env)
        if any(n["role"] == "dialog" for n in nodes):
            nodes = [n for n in nodes if n["dialog"]]
        found = [n for n in nodes if n["role"] == role and n.get("w", 0) > 0 and
                 (any_name or n["name"] == name or n["name"].startswith(name + " "))]
        # A control named exactly so wins over one whose longer name begins so (a
        # button "打开" beside one named "打开 Claude 对话").
        exact = [n for n in found if n["name"] == name]
        return found if any_name or not exact else exact

    def shows(self, name, role="push button", seconds=30):
        """Whether the page shows a control of this role named `name` within `seconds`
        (the accessibility tree can come back empty while the page redraws)."""
        try:
            wait_until(f"a {role} {name!r}", lambda: self.controls(name, role), seconds)
        except AssertionError:
            return False
        return True

    def click(self, name, role="push button", seconds=60):
        """Clicks the middle of the one enabled control named `name`, once the page
        shows it; fails when it does not show or is not the only one."""
        found = []
        missed = [0]

        def ready():
            found[:] = self.controls(name, role)
            if not found:
                # Only what is in the window is on the accessibility tree: a control
                # below (or above) the fold is looked for by scrolling, down first.
                missed[0] += 1
                self.wheel("5" if missed[0] % 20 < 10 else "4")
            return len(found) == 1 and found[0]["enabled"]

        try:
            wait_until(f"one enabled {role} {name!r}", ready, seconds)
        except AssertionError as e:
            raise AssertionError(f"{e}; found {found}") from None
        n = self.scrolled_into_view(found[0], lambda: self.controls(name, role))
        self.click_at(n["x"] + n["w"] // 2, n["y"] + n["h"] // 2)

    def wheel(self, button):
        """One notch of the mouse wheel over the middle of the window: "5" down, "4" up."""
        x, y, width, height = self.geometry()
        self.x("xdotool", "mousemove", str(x + width // 2), str(y + height // 2), "click", button)

    def scrolled_into_view(self, node, find):
        """The control once its middle is inside the window, the page scrolled with the
        mouse wheel over it as a user scrolls; `find` finds the control again."""
        for _ in range(40):
            x, y, width, height = self.geometry()
            middle = node["y"] + node["h"] // 2
            if y <= middle < y + height:
                return node
            self.wheel("5" if middle >= y + height else "4")
            time.sleep(0.1)
            again = find()
            if len(again) == 1:
                node = again[0]
        raise AssertionError(f"the control {node['name']!r} did not scroll into the window")

    def click_at(self, x, y):
        """A click at a point of the screen. The move and the click go out in this order
        on one connection, so the click lands there (a synchronous move would wait for
        ever when the pointer is there already)."""
        self.x("xdotool", "mousemove", str(x), str(y), "click", "1")

    def fill(self, name, text, role="entry"):
        """Replaces the text of the field named `name` with `text`, typed as a user
        types it. Keys typed before the window had the focus are lost on a busy machine:
        as a user would, it types the whole text again (the field is emptied first) until
        the field holds it."""
        shown = "•" * len(text) if role == "password text" else text
        held = lambda: [n.get("text") for n in self.controls(name, role)]  # noqa: E731
        for _ in range(3):
            self.click(name, role)
            # Keys reach the page as typed (not as sent events) only while the window has the focus.
            self.focus()
            self.x("xdotool", "key", "--window", self.window, "ctrl+a", "BackSpace")
            if text:
                self.x("xdotool", "type", "--window", self.window, text)
            try:
                wait_until(f"the field {name!r} to hold the text", lambda: held() == [shown], 40)
                return
            except AssertionError:
                pass
        raise AssertionError(f"the field {name!r} holds {held()!r} after typing {shown!r} three times")

    def screenshot(self, path):
        """Saves the window's picture and returns the signature of its pixels."""
        self.x("import", "-window", self.window, str(path))
        return self.x("convert", str(path), "-format", "%#", "info:")


class Client(Window):
    """velto-client (the built one, or `program`) started with its own data folder;
    its output goes to `out`."""

    def __init__(self, env, data_dir, out, extra_env=None, program=CLIENT):
        data_dir.mkdir(parents=True, exist_ok=True)
        self.events_file = data_dir.parent / "events.jsonl"
        env = dict(env, VELTO_DATA_DIR=str(data_dir), VELTO_TEST_EVENT_LOG=str(self.events_file),
                   **(extra_env or {}))
        self.data_dir = data_dir
        self.started = time.monotonic()
        self.proc = subprocess.Popen([program], env=env, stdout=out, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        super().__init__(env, wait_for_main_window(env, self.proc))

    def windows(self):
        return search(self.env, "--name", MAIN_TITLE)

    def log(self):
        try:
            with open(self.data_dir / "logs" / "velto.log", encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def log_lines(self):
        return [line.split(maxsplit=4)[-1] for line in self.log().splitlines()]

    def wait_for_log(self, message, count=1):
        wait_until(f"{count} log line(s) {message!r}", lambda: self.log_lines().count(message) >= count)

    def events(self):
        """Every page event sent so far, except the log's own, as (name, payload)."""
        try:
            with open(self.events_file, encoding="utf-8") as f:
                lines = [json.loads(line) for line in f]
        except FileNotFoundError:
            return []
        return [(e["event"], e["payload"]) for e in lines if e["event"] != "log"]

    def wait_for_events(self, *names):
        """Waits until exactly these events (in order) have been sent."""
        wait_until(f"the events {names}", lambda: [n for n, _ in self.events()] == list(names))

    def terminate(self):
        os.kill(self.proc.pid, signal.SIGTERM)

    def close(self):
        end_group(self.proc)


@contextlib.contextmanager
def running_client(env, tmp_path, extra_env=None, data_dir=None, program=CLIENT):
    """The client for one test; its output is printed at the end (pytest shows it
    when the test failed)."""
    output = tmp_path / "client.out"
    try:
        with open(output, "wb") as out:
            c = Client(env, data_dir or tmp_path / "data", out, extra_env, program)
            try:
                yield c
            finally:
                c.close()
    finally:
        print(output.read_text(errors="replace")[-4000:])


def send_delete_window(display, window):
    """Sends WM_DELETE_WINDOW through Xlib, as a window manager does."""
    x11 = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class XEvent(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    dpy = x11.XOpenDisplay(display.encode())
    assert dpy, "cannot open the display"
    try:
        ev = XEvent()
        ev.xclient.type = 33  # ClientMessage
        ev.xclient.window = window
        ev.xclient.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        ev.xclient.format = 32
        ev.xclient.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        x11.XSendEvent(dpy, window, 0, 0, ctypes.byref(ev))
        x11.XFlush(dpy)
    finally:
        x11.XCloseDisplay(dpy)

