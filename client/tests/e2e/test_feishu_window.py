"""The Feishu authorization window under Xvfb: `velto-window-dev window` runs the real
window shell, the service stand-in hands out its authorization page, and a test "scans"
(or, as a user does, presses the page's buttons or closes the window). The window
shows, reports the redirect once and closes without loading it; a window closed
before a scan reports one cancel, a replaced window nothing; and the page there finds
no bridge to the client."""

import json
import os
import queue
import subprocess
import threading
import time
from unittest.mock import ANY

import pytest

from desktop import Window, search, send_delete_window, wait_until, x_session
from service_fixtures import env, keyring, svc  # noqa: F401 (fixtures)
from test_api_account import call

TITLE = "用飞书扫码绑定"
WINDOW_DEV = os.environ["VELTO_WINDOW_DEV"]


class DevWindow:
    """velto-window-dev window with its printed lines collected as they come."""

    def __init__(self, env):
        self.proc = subprocess.Popen([WINDOW_DEV, "window"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, start_new_session=True)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(json.loads(line))

    def call(self, name, args):
        self.proc.stdin.write(f"call {name} {json.dumps(args, ensure_ascii=False)}\n")
        self.proc.stdin.flush()
        return self.next(lambda m: "result" in m or "error" in m)

    def next(self, match, seconds=60):
        """The first printed line not yet taken that `match`es; fails after `seconds`."""
        for m in self.seen:
            if match(m):
                self.seen.remove(m)
                return m
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                pytest.fail(f"velto-window-dev window printed nothing that matched; it printed: {self.seen}")
            try:
                m = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if match(m):
                return m
            self.seen.append(m)

    def scans(self):
        """Every feishu-scan event printed so far (taking them)."""
        while not self.lines.empty():
            self.seen.append(self.lines.get())
        got = [m["payload"] for m in self.seen if m.get("event") == "feishu-scan"]
        self.seen = [m for m in self.seen if m.get("event") != "feishu-scan"]
        return got

    def finish(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)
        return self.proc.returncode


def is_scan(m):
    return m.get("event") == "feishu-scan"


@pytest.fixture
def window(env, svc):
    svc.add_account("a@b.c", "pw")
    assert call(env, "login", {"server": svc.url, "email": "a@b.c", "password": "pw"}) == {"result": None}
    with x_session() as x:
        dev = DevWindow(dict(env, DISPLAY=x["DISPLAY"], NO_AT_BRIDGE="1", VELTO_TEST_FEISHU_DOMAIN="localhost"))
        dev.display = dict(env, DISPLAY=x["DISPLAY"])
        try:
            yield dev
        finally:
            if dev.proc.poll() is None:
                dev.proc.kill()
                dev.proc.wait(timeout=30)


def start_bind(dev):
    got = dev.call("feishu_api", {"method": "POST", "path": "/api/feishu/bind/start", "body": None})
    return got["result"]


def open_page(dev, svc, start):
    assert dev.call("feishu_scan", {**start, "title": TITLE}) == {"result": None}
    wait_until("the authorization window", lambda: search(dev.display, "--name", f"^{TITLE}$"))
    sid = start["url"].rsplit("sid=", 1)[1]
    wait_until("the page to load", lambda: sid in svc.control("feishu/posts")["probes"])
    return sid


def press(dev, *keys):
    """Keys typed into the authorization window, whose page starts with its confirm
    button focused (Tab moves on to refuse, then to close)."""
    [wid] = search(dev.display, "--name", f"^{TITLE}$")
    win = Window(dev.display, wid)
    win.focus()
    win.x("xdotool", "key", "--delay", "100", *keys)


def close_by_title_bar(dev):
    [wid] = search(dev.display, "--name", f"^{TITLE}$")
    send_delete_window(dev.display["DISPLAY"], int(wid))


@pytest.mark.parametrize("scan, want", [
    ({"query": "code=a+b&state=%E4%BD%A0"}, {"code": "a b", "state": "你", "error": None}),
    ({"fragment": "code=1&state=2"}, {"code": None, "state": None, "error": None}),
    ({"error": "access_denied"}, {"code": None, "state": ANY, "error": "access_denied"}),
])
def test_redirect_is_reported_once_never_loaded_and_the_window_closes(window, svc, scan, want):
    start = start_bind(window)
    sid = open_page(window, svc, start)
    assert svc.control("feishu/posts")["probes"][sid] is False  # no bridge in the outside page
    svc.control("feishu/scan", scan)
    assert window.next(is_scan)["payload"] == want
    wait_until("the window to close", lambda: not search(window.display, "--name", f"^{TITLE}$"))
    assert window.scans() == []
    assert svc.requests("/_feishu/go/")  # the page went through the stand-in's redirect
    assert svc.requests("/_feishu/callback") == []
    assert window.finish() == 0


def test_a_real_scan_binds_through_the_service(window, svc):
    start = start_bind(window)
    open_page(window, svc, start)
    svc.control("feishu/scan", {"name": "张三"})
    got = window.next(is_scan)["payload"]
    assert got["code"] and got["state"] and got["error"] is None
    bound = window.call("feishu_api", {"method": "POST", "path": "/api/feishu/bind",
                                       "body": {"code": got["code"], "state": got["state"]}})
    assert bound["result"]["bound"] is True and bound["result"]["name"] == "张三"


@pytest.mark.parametrize("act, want", [
    (lambda dev: press(dev, "Return"), {"code": ANY, "state": ANY, "error": None}),
    (lambda dev: press(dev, "Tab", "Return"), {"code": None, "state": ANY, "error": "access_denied"}),
    (lambda dev: press(dev, "Tab", "Tab", "Return"), {"cancel": True}),
    (close_by_title_bar, {"cancel": True}),
], ids=["confirm", "refuse", "page-close", "title-bar-close"])
def test_what_the_user_does_in_the_window_is_reported_once_and_the_window_goes(window, svc, act, want):
    start = start_bind(window)
    open_page(window, svc, start)
    act(window)
    got = window.next(is_scan)["payload"]
    assert got == want
    wait_until("the window to close", lambda: not search(window.display, "--name", f"^{TITLE}$"))
    bound = None
    if got.get("code"):
        bound = window.call("feishu_api", {"method": "POST", "path": "/api/feishu/bind",
                                           "body": {"code": got["code"], "state": got["state"]}})["result"]
    status = window.call("feishu_api", {"method": "GET", "path": "/api/feishu", "body": None})["result"]
    assert status["bound"] is (bound is not None), status
    if bound:
        assert bound["name"] == "飞书用户"
    assert window.finish() == 0
    assert window.scans() == []


def test_close_before_a_scan_cancels_once_and_a_replaced_window_says_nothing(window, svc):
    open_page(window, svc, start_bind(window))
    assert window.call("feishu_scan_close", {}) == {"result": None}
    assert window.next(is_scan)["payload"] == {"cancel": True}
    wait_until("the window to close", lambda: not search(window.display, "--name", f"^{TITLE}$"))

    open_page(window, svc, start_bind(window))
    open_page(window, svc, start_bind(window))
    assert len(search(window.display, "--name", f"^{TITLE}$")) == 1
    assert window.call("feishu_scan_close", {}) == {"result": None}
    assert window.next(is_scan)["payload"] == {"cancel": True}
    assert window.finish() == 0
    assert window.scans() == []
