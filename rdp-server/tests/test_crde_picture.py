"""The picture end to end: crde-host serves its pattern through the real plug-in to
xfreerdp (software GDI) and rdesktop under Xvfb, and screenshots of the client windows
are compared with the pictures the host renders for the client's depth."""
import ctypes
import json
import os
import re
import signal
import subprocess
import time

import pytest

from conftest import CRDE_HOST, free_port

XFREERDP_DEPTHS = [24, 16, 15, 8]
RDESKTOP_DEPTHS = [24, 16, 8]


class Display:
    """An Xvfb server of one or more screens, joined with Xinerama when there are several."""

    def __init__(self, screens=((1024, 768),)):
        read, write = os.pipe()
        args = ["Xvfb", "-displayfd", str(write), "-nolisten", "tcp", "-noreset"]
        if len(screens) > 1:
            args.append("+xinerama")
        for i, (w, h) in enumerate(screens):
            args += ["-screen", str(i), f"{w}x{h}x24"]
        self.proc = subprocess.Popen(args, pass_fds=(write,), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        assert number, "Xvfb did not start"
        self.name = f":{number}"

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


def xfreerdp(port, bpp, extra=()):
    return ["xfreerdp", f"/v:127.0.0.1:{port}", "/u:alice", "/p:secret", "/d:lab", f"/bpp:{bpp}", "/gdi:sw",
            "/cert:ignore", "/sec:tls", "/log-level:WARN", *extra]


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


def wait_picture(display, expected, tmp_path, width, height, fuzz=0, timeout=40):
    """Waits until the client's window shows the expected picture; the last difference."""
    deadline = time.monotonic() + timeout
    shot, cut = tmp_path / "shot.png", tmp_path / "window.png"
    diff = None
    while time.monotonic() < deadline:
        win = client_window(display, width, height, timeout=max(deadline - time.monotonic(), 1))
        display.screenshot(shot)
        crop(shot, cut, width, height, win[4], win[5])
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
    path = tmp_path / f"expected-{screen}-{bpp}.png"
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
