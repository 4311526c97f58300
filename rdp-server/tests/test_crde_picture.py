"""The picture end to end: crde-host serves its pattern through the real plug-in to
xfreerdp (software GDI) and rdesktop under Xvfb, and screenshots of the client windows
are compared with the pictures the host renders for the client's depth."""
import ctypes
import json
import os
import re
import signal
import struct
import subprocess
import time

import pytest

from conftest import CRDE_HOST, free_port
from rdpclient import RdpClient, core_data, data_pdu, security_data, u16

XFREERDP_DEPTHS = [24, 16, 15, 8]
RDESKTOP_DEPTHS = [24, 16, 8]


class Display:
    """An Xvfb server. Several screens are monitors side by side on one wide X screen, as
    RandR announces them to the clients: Xvfb would place screens of its own, joined with
    Xinerama, all at the same origin."""

    def __init__(self, screens=((1024, 768),)):
        read, write = os.pipe()
        width, height = sum(w for w, _ in screens), max(h for _, h in screens)
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-nolisten", "tcp", "-noreset", "-screen",
                                      "0", f"{width}x{height}x24"], pass_fds=(write,), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        assert number, "Xvfb did not start"
        self.name = f":{number}"
        x = 0
        for i, (w, h) in enumerate(screens if len(screens) > 1 else ()):
            # The first monitor takes over the screen's one output; 96 dpi sizes in mm.
            subprocess.run(["xrandr", "-d", self.name, "--setmonitor", f"m{i}", f"{w}/{w * 254 // 960}x{h}/{h * 254 // 960}+{x}+0",
                            "screen" if i == 0 else "none"], check=True, capture_output=True, timeout=30)
            x += w

    def env(self, home):
        return dict(os.environ, DISPLAY=self.name, HOME=str(home))

    def screenshot(self, path, window="root"):
        subprocess.run(["import", "-display", self.name, "-window", window, str(path)], check=True,
                       capture_output=True, timeout=60)

    def windows(self):
        """(id, name, width, height, x, y) of the top-level windows."""
        out = subprocess.run(["xwininfo", "-display", self.name, "-root", "-children"], capture_output=True,
                             text=True, timeout=30).stdout
        found = []
        for m in re.finditer(r'(0x[0-9a-f]+) (?:"([^"]*)"|\(has no name\)).*?(\d+)x(\d+)\+(-?\d+)\+(-?\d+)', out):
            found.append((m.group(1), m.group(2) or "", *map(int, m.group(3, 4, 5, 6))))
        return found

    def stop(self):
        os.killpg(self.proc.pid, signal.SIGTERM)
        self.proc.wait(timeout=30)


class Client:
    """A client program on a display; its output is kept for the checks."""

    def __init__(self, display, args, home):
        self.log = home / f"{args[0]}.log"
        with open(self.log, "wb") as out:
            self.proc = subprocess.Popen(args, env=display.env(home), stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=subprocess.STDOUT, start_new_session=True)

    def text(self):
        return self.log.read_text(errors="replace")

    def stop(self):
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait(timeout=20)
        except ProcessLookupError:
            pass
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()


@pytest.fixture
def x_session(tmp_path):
    """Starts displays and clients; everything is ended after the test."""
    started = []

    def display(screens=((1024, 768),)):
        d = Display(screens)
        started.append(d)
        return d

    def client(d, args):
        c = Client(d, args, tmp_path)
        started.append(c)
        return c

    yield display, client
    for thing in reversed(started):
        thing.stop()


def xfreerdp(port, bpp, extra=(), sec="tls", log="/log-level:WARN"):
    return ["xfreerdp", f"/v:127.0.0.1:{port}", "/u:alice", "/p:secret", "/d:lab", f"/bpp:{bpp}", "/gdi:sw",
            "/cert:ignore", f"/sec:{sec}", log, *extra]


def rdesktop(port, bpp, size="1024x768"):
    return ["rdesktop", "-u", "alice", "-p", "secret", "-d", "lab", "-a", str(bpp), "-g", size, "-N",
            f"127.0.0.1:{port}"]


def difference(expected, actual, fuzz=0):
    """The number of differing pixels (ImageMagick's absolute error count); with a fuzz,
    colours closer than that percentage count as equal."""
    out = subprocess.run(["compare", "-metric", "AE", "-fuzz", f"{fuzz}%", str(expected), str(actual), "null:"],
                         capture_output=True, text=True, timeout=60)
    try:
        return int(float(out.stderr.split()[0]))
    except (ValueError, IndexError):
        return -1  # sizes differ, or an image is missing


def crop(source, target, w, h, x, y):
    subprocess.run(["convert", str(source), "-crop", f"{w}x{h}+{x}+{y}", "+repage", str(target)], check=True,
                   timeout=60)


def client_window(display, width, height, timeout=30):
    """The client's top-level window once it has that size."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for win in display.windows():
            if win[2:4] == (width, height):
                return win
        time.sleep(0.2)
    pytest.fail(f"no {width}x{height} window: {display.windows()}")


def depth_fuzz(bpp):
    """Below 24 bits a client widens each colour component again in its own way (FreeRDP
    fills the low bits of 6-bit green from the top 3 bits, not the top 2), which stays
    within two percent: a wrong colour is far more."""
    return 0 if bpp >= 24 else 2


def wait_picture(display, expected, tmp_path, width, height, fuzz=0, timeout=40, area=None):
    """Waits until the client's window shows the expected picture, in the area (w, h, x, y)
    of the window when one is given; the last difference."""
    deadline = time.monotonic() + timeout
    shot, cut = tmp_path / "shot.png", tmp_path / "window.png"
    w, h, x, y = area or (width, height, 0, 0)
    diff = None
    while time.monotonic() < deadline:
        win = client_window(display, width, height, timeout=max(deadline - time.monotonic(), 1))
        display.screenshot(shot)
        crop(shot, cut, w, h, win[4] + x, win[5] + y)
        diff = difference(expected, cut, fuzz)
        if diff == 0:
            return 0
        time.sleep(0.3)
    return diff


def ask(host, text, timeout=120):
    """Sends a host command and waits for its answer line."""
    verb = text.split()[0]
    count = lambda: sum(1 for l in host.lines if l.get("command") == verb)
    before = count()
    host.command(text)
    with host.cond:
        assert host.cond.wait_for(lambda: count() > before, timeout), f"no answer to {text}"
    return [l for l in host.lines if l.get("command") == verb][before]


def expected_picture(host, tmp_path, bpp, screen=0):
    path = tmp_path / f"expected-{screen}-{bpp}-{len(host.lines)}.png"
    assert ask(host, f"snapshot {screen} {path} {bpp}")["status"] == 0
    return path


def start_picture_host(start_host, certificate, screens=({"width": 1024, "height": 768, "bpp": 32},), security="TLS"):
    cert, key = certificate
    port = free_port()
    host = start_host(ports=str(port), security=security, cert=cert, key=key, screens=list(screens))
    host.port = port
    return host


def bytes_sent(host):
    return ask(host, "queryinfo 5 8")["value"]


@pytest.mark.parametrize("bpp", XFREERDP_DEPTHS)
def test_xfreerdp_shows_the_pattern(start_host, certificate, x_session, tmp_path, bpp):
    display, client = x_session
    host = start_picture_host(start_host, certificate)
    d = display()
    c = client(d, xfreerdp(host.port, bpp, ["/size:1024x768"]))
    expected = expected_picture(host, tmp_path, bpp)
    assert wait_picture(d, expected, tmp_path, 1024, 768, depth_fuzz(bpp)) == 0, c.text()[-2000:]


@pytest.mark.parametrize("bpp", RDESKTOP_DEPTHS)
def test_rdesktop_shows_the_pattern(start_host, certificate, x_session, tmp_path, bpp):
    display, client = x_session
    host = start_picture_host(start_host, certificate, security="RDP")
    d = display()
    c = client(d, rdesktop(host.port, bpp))
    expected = expected_picture(host, tmp_path, bpp)
    assert wait_picture(d, expected, tmp_path, 1024, 768, depth_fuzz(bpp)) == 0, c.text()[-2000:]


def test_a_moving_square_is_followed_cheaply_and_decoded_cleanly(start_host, certificate, x_session, tmp_path):
    display, client = x_session
    host = start_picture_host(start_host, certificate)
    d = display()
    c = client(d, xfreerdp(host.port, 24, ["/size:1024x768"],
                           log="/log-level:TRACE"))
    assert wait_picture(d, expected_picture(host, tmp_path, 24), tmp_path, 1024, 768) == 0
    before = bytes_sent(host)
    frames = ask(host, "square 0 64 30 10")["frames"]
    assert frames >= 250  # 30 a second for 10 seconds, give or take a slow machine
    assert wait_picture(d, expected_picture(host, tmp_path, 24), tmp_path, 1024, 768) == 0
    sent = bytes_sent(host) - before
    raw = frames * 2 * 64 * 64 * 3  # the two squares of every frame in the client's depth
    print("square: %d frames, %d bytes sent, %d raw" % (frames, sent, raw))
    assert sent < raw / 4
    errors = [l for l in c.text().splitlines() if "[ERROR]" in l or "[FATAL]" in l]
    assert not errors, errors[:20]


def test_a_host_resize_centres_for_xfreerdp_and_reactivates_rdesktop(start_host, certificate, x_session,
                                                                   tmp_path):
    display, client = x_session
    host = start_picture_host(start_host, certificate, security="RDP")
    standard, like_rdesktop = display(), display()
    client(standard, xfreerdp(host.port, 24, ["/size:1024x768"], sec="rdp"))
    client(like_rdesktop, rdesktop(host.port, 24))
    expected = expected_picture(host, tmp_path, 24)
    assert wait_picture(standard, expected, tmp_path, 1024, 768) == 0
    assert wait_picture(like_rdesktop, expected, tmp_path, 1024, 768) == 0
    assert ask(host, "resize 0 800 600")["status"] == 0
    expected = expected_picture(host, tmp_path, 24)
    assert wait_picture(standard, expected, tmp_path, 1024, 768, area=(800, 600, 112, 84)) == 0
    black = tmp_path / "black.png"
    subprocess.run(["convert", "-size", "1024x84", "xc:black", str(black)], check=True, timeout=60)
    assert wait_picture(standard, black, tmp_path, 1024, 768, area=(1024, 84, 0, 0)) == 0  # old picture gone
    assert wait_picture(like_rdesktop, expected, tmp_path, 800, 600) == 0


def test_xfreerdp_multimon_shows_both_screens(start_host, certificate, x_session, tmp_path):
    display, client = x_session
    screen = {"width": 1024, "height": 768, "bpp": 32}
    host = start_picture_host(start_host, certificate, screens=(screen, screen))
    d = display(((1024, 768), (1024, 768)))
    c = client(d, xfreerdp(host.port, 24, ["/multimon"]))
    for i in range(2):
        expected = expected_picture(host, tmp_path, 24, screen=i)
        assert wait_picture(d, expected, tmp_path, 2048, 768, area=(1024, 768, 1024 * i, 0)) == 0, c.text()[-2000:]


class XFixesCursorImage(ctypes.Structure):
    _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short), ("width", ctypes.c_ushort),
                ("height", ctypes.c_ushort), ("xhot", ctypes.c_ushort), ("yhot", ctypes.c_ushort),
                ("cursor_serial", ctypes.c_ulong), ("pixels", ctypes.POINTER(ctypes.c_ulong))]


class Cursor:
    """The cursor an X display shows, read through XFixes."""

    def __init__(self, display):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xfixes = ctypes.CDLL("libXfixes.so.3")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x11.XFree.argtypes = [ctypes.c_void_p]
        self.xfixes.XFixesGetCursorImage.restype = ctypes.POINTER(XFixesCursorImage)
        self.xfixes.XFixesGetCursorImage.argtypes = [ctypes.c_void_p]
        self.xfixes.XFixesQueryVersion.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int),
                                                   ctypes.POINTER(ctypes.c_int)]
        self.dpy = self.x11.XOpenDisplay(display.name.encode())
        assert self.dpy, "cannot open the display"
        major, minor = ctypes.c_int(5), ctypes.c_int(0)
        assert self.xfixes.XFixesQueryVersion(self.dpy, ctypes.byref(major), ctypes.byref(minor))

    def image(self):
        """((width, height), (hot x, hot y), ARGB pixels)."""
        img = self.xfixes.XFixesGetCursorImage(self.dpy)
        try:
            c = img.contents
            pixels = [c.pixels[i] & 0xFFFFFFFF for i in range(c.width * c.height)]
            return (c.width, c.height), (c.xhot, c.yhot), pixels
        finally:
            self.x11.XFree(img)

    def close(self):
        self.x11.XCloseDisplay(self.dpy)


def around_hot_spot(size, hot, argb):
    """The visible pixels of a cursor keyed by their offset from the hot spot: the server
    may send a shape cut to its visible part, which shows the same cursor."""
    w, h = size
    return {(i % w - hot[0], i // w - hot[1]): v for i, v in enumerate(argb) if v}


def wait_cursor(cursor, loaded, timeout=30, keep=lambda dx, dy: True):
    """Waits until the cursor shows the loaded shape, or the part of it that `keep` takes
    by offsets from the hot spot; the last pixels seen and the ones wanted."""
    want = {k: v for k, v in around_hot_spot(loaded["size"], loaded["hot"], loaded["argb"]).items() if keep(*k)}
    deadline = time.monotonic() + timeout
    while True:
        seen = around_hot_spot(*cursor.image())
        if seen == want or time.monotonic() > deadline:
            return seen, want
        time.sleep(0.1)


@pytest.mark.parametrize("program", ["xfreerdp", "rdesktop"])
def test_pointer_shapes_reach_the_cursor_and_come_from_the_cache(start_host, certificate, x_session, tmp_path,
                                                                 program):
    display, client = x_session
    host = start_picture_host(start_host, certificate, security="RDP")
    d = display()
    client(d, xfreerdp(host.port, 24, ["/size:1024x768"], sec="rdp") if program == "xfreerdp" else
           rdesktop(host.port, 24))
    assert wait_picture(d, expected_picture(host, tmp_path, 24), tmp_path, 1024, 768) == 0
    cursor = Cursor(d)
    try:
        sent = bytes_sent(host)
        alpha = ask(host, "pointer alpha")
        seen, want = wait_cursor(cursor, alpha)
        assert seen == want
        first = bytes_sent(host) - sent
        mono = ask(host, "pointer mono")
        seen, want = wait_cursor(cursor, mono)
        assert seen == want
        sent = bytes_sent(host)
        again = ask(host, "pointer alpha")
        seen, want = wait_cursor(cursor, again)
        assert seen == want
        cached = bytes_sent(host) - sent
        assert cached < 200 < 4096 < first, (cached, first)  # a cache index instead of 32 x 32 pixels
        # A shape too large for any pointer update is cut round its hot spot, which stays
        # in the picture: the cursor shows the part up to the hot spot.
        large = ask(host, "pointer large")
        seen, want = wait_cursor(cursor, large, keep=lambda dx, dy: -64 < dx <= 0 and -64 < dy <= 0)
        assert seen == want
    finally:
        cursor.close()


def updates_until_covered(c, area):
    """Reads display updates until bitmaps have covered `area` pixels; the kinds of
    update seen ("orders", "bitmap", ...) in order. One packet may carry several."""
    kinds, covered = [], 0
    while covered < area:
        pdu, data = c.share_pdu(updates=True)
        at = 0
        while pdu == 2 and at + 22 <= len(data):
            kind = u16(data, at + 18)
            kinds.append({0: "orders", 1: "bitmap"}.get(kind, kind))
            if kind == 1:
                tile = at + 22
                for _ in range(u16(data, at + 20)):
                    left, top, right, bottom = struct.unpack_from("<HHHH", data, tile)
                    covered += (right - left + 1) * (bottom - top + 1)
                    tile += 18 + u16(data, tile + 16)
            at += u16(data, at)
    return kinds


def test_a_redraw_fill_reaches_only_the_client_that_asked(start_host):
    port = free_port()
    host = start_host(ports=str(port), security="RDP", pattern="bars")  # a 640x480 screen
    watcher = RdpClient(port, "rdp")
    watcher.logon()
    watcher.activate()
    assert updates_until_covered(watcher, 640 * 480)[0] == "orders"  # its own fill, then its screen
    asking = RdpClient(port, "rdp")
    asking.logon(blocks=core_data(800, 600) + security_data(0x3))
    asking.activate()
    # The new client's redraw-all sends the screen again to both, with the black fill of its
    # 800x600 desktop in front only for itself...
    assert updates_until_covered(asking, 640 * 480)[0] == "orders"
    assert "orders" not in updates_until_covered(watcher, 640 * 480)
    # ...and so does a Refresh Rect that reaches beyond the screen (placed at (80, 60)).
    asking.send_data(data_pdu(33, struct.pack("<B3xHHHH", 1, 0, 0, 111, 91)))
    assert updates_until_covered(asking, 32 * 32)[0] == "orders"
    assert "orders" not in updates_until_covered(watcher, 32 * 32)
