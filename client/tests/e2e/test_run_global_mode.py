"""Global mode in the demo, switched on and off through the window's proxy page: the
helper that the password dialog's stand-in starts runs for real, and its core makes
its device, policy rules and routes in the run's own network namespace, so that the
machine's own rules, routes and links stay exactly as they were, before, during and
after. The namespace goes with the run."""
import contextlib
import http.server
import os
import re
import signal
import subprocess
import threading

import pytest

from desktop import Window, wait_for_main_window, wait_until
from test_run_script import ADDRESS, DISPLAY_HINT, run, run_env, sign_in  # noqa: F401 (fixture)

# What `ip` shows of the machine's own network, both families.
HOST_VIEWS = ("-4 rule show", "-6 rule show", "-4 route show table all", "-6 route show table all", "-o link show")
ON_STATE = "已开启，监听 127.0.0.1:"
OFF_STATE = "未开启"
PAGE = "page on this machine"


def ip(*args):
    return subprocess.run(["ip", *args], capture_output=True, text=True, check=True, timeout=60).stdout


def host_network():
    return {view: ip(*view.split()) for view in HOST_VIEWS}


def utuns(netns):
    return re.findall(r"^\d+: (utun\d+)[:@]", ip("-n", netns, "-o", "link", "show"), re.M)


def tun_rules(netns):
    """The policy rules of global mode in the namespace, both families."""
    rules = ip("-n", netns, "-4", "rule", "show") + ip("-n", netns, "-6", "rule", "show")
    return [r for r in rules.splitlines() if re.match(r"900[0-2]:", r)]


@contextlib.contextmanager
def host_page():
    """A page served on this machine's first global IPv4 address (None without one):
    its address, for a fetch from the namespace, which has no other way out than the
    core."""
    found = re.search(r"\binet (\d+\.\d+\.\d+\.\d+)/", ip("-4", "-o", "addr", "show", "scope", "global"))
    if not found:
        yield None
        return

    class Page(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = PAGE.encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer((found.group(1), 0), Page)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        yield f"http://{found.group(1)}:{server.server_address[1]}/"
    finally:
        server.shutdown()
        server.server_close()


def fetch_in(netns, url):
    got = subprocess.run(["ip", "netns", "exec", netns, "curl", "-s", "-m", "20", url], capture_output=True,
                         text=True, timeout=60)
    return got.stdout if got.returncode == 0 else f"curl status {got.returncode}: {got.stderr.strip()}"


def switch(window):
    """The proxy page's on/off switch (its name is the page's title as well)."""
    window.click("代理服务", role="toggle button")


def answer_dialogs(window, *names):
    """Goes through the dialogs a first visit may bring up, each answered with its
    button, when it shows."""
    for name in names:
        if window.shows(name, seconds=15):
            window.click(name)


@pytest.fixture
def tun():
    if os.geteuid() != 0:
        pytest.skip("needs root for network namespaces and a TUN device")
    try:
        os.close(os.open("/dev/net/tun", os.O_RDWR))
    except OSError as e:
        pytest.skip(f"no usable /dev/net/tun ({e.strerror})")


def test_global_mode_stays_in_the_runs_namespace(tun, run, tmp_path):  # noqa: F811
    before = host_network()
    hint = run.read_until(DISPLAY_HINT)
    server, email, password = run.read_until(ADDRESS).groups()
    netns = run_env(tmp_path / "home")["SIM_CORE_NETNS"]
    try:
        assert os.path.exists(f"/run/netns/{netns}"), f"the run made no namespace {netns}"
        _, _, x_display, x_authority = hint.groups()
        env = dict(os.environ, DISPLAY=x_display, XAUTHORITY=x_authority,
                   DBUS_SESSION_BUS_ADDRESS=run_env(tmp_path / "home")["DBUS_SESSION_BUS_ADDRESS"])
        window = Window(env, wait_for_main_window(env, run.proc))
        sign_in(window, server, email, password)
        window.wait_for_text(f"{email}\n版本 ", 120)

        window.click("代理服务")
        answer_dialogs(window, "知道了")  # the page's first-visit tip
        window.click("全局模式")
        window.wait_for_text("用虚拟网卡接管")
        switch(window)
        # The first switch-on's introduction and, when the check finds something that
        # may be in the way, its question.
        answer_dialogs(window, "开启", "仍然开启")
        window.wait_for_text(ON_STATE, 120)
        [device] = utuns(netns)
        assert len(tun_rules(netns)) >= 3, ip("-n", netns, "rule", "show")
        assert f"dev {device} table 2022" in ip("-n", netns, "route", "show", "table", "all")
        # What runs in the namespace goes out through the core (its one node goes direct).
        with host_page() as url:
            if url:
                assert fetch_in(netns, url) == PAGE
        assert host_network() == before, "global mode changed the machine's own network"

        switch(window)
        window.wait_for_text(OFF_STATE, 120)
        wait_until("the device and its rules to go", lambda: not utuns(netns) and not tun_rules(netns), 60)
        assert host_network() == before

        # Ctrl+C in the script's terminal ends the run, and the namespace with it.
        os.killpg(run.proc.pid, signal.SIGINT)
        assert run.proc.wait(timeout=120) == 130
        assert not os.path.exists(f"/run/netns/{netns}"), "the run's namespace outlived it"
        assert host_network() == before
    finally:
        with contextlib.suppress(subprocess.SubprocessError):
            subprocess.run(["ip", "netns", "delete", netns], capture_output=True, timeout=60)
