"""The window shows what its page holds: the first picture that is not blank is the
whole sign-in page, with its pictures and web fonts, and after the sign-in, a tab's
tooltip and the first VM creation the window's picture is the one the page draws
when made to paint itself whole again (the window resized and set back).

The client runs as in the demo, on a virtual display with a session bus and a
keyring of its own, against the service stand-in (image and hypervisor releases)
and the hypervisor stand-in. The desktop has animations off, as a user may set it:
the page then shows its views without their fade, so that a picture can be
compared with the next one. Every picture taken is kept in <build>/paint-shots/."""
import json
import os
import shutil
import subprocess
import time

import pytest

from desktop import Frames, a11y_nodes, running_client, wait_until, x_session
from net_fixtures import need_root
from test_vm_start import echo, gateway_config  # noqa: F401 (fixture)
from vm_fixtures import SIM, corvane  # noqa: F401 (fixture)
from harness import ServiceSim  # noqa: E402 (sim/service is on the path through vm_fixtures)

BUILD = os.environ["VELTO_BUILD_DIR"]
SHOTS = os.path.join(BUILD, "paint-shots")
EMAIL, PASSWORD = "paint@velto.test", "velto-paint"
DONE = "INFO  task   全部完成"  # the creation's last progress line in the client's log
# A picture is blank while this share of its pixels or less differs from its most
# common colour.
BLANK = 0.01
# Pixels differ when one of their colours is more than this share apart (and
# ImageMagick's distance of the two colours for the pictures of the differences).
FUZZ = 0.2
# The same page drawn twice comes out the same to the pixel: the first picture that
# is not blank may differ from the settled page in this many pixels, edge smoothing
# placed otherwise, and a window from the page's own drawing in this many squares of
# BLOCK pixels. A title that lost strokes differs in hundreds of pixels and dozens of
# squares.
SAME_PIXELS = 40
SAME_BLOCKS = 2
BLOCK = 8


@pytest.fixture
def world(tmp_path, corvane, echo):  # noqa: F811 (fixtures)
    """The environment of a client run as the demo's: the stand-ins, a private home
    and an unlocked empty keyring on the display's session bus."""
    need_root()  # the stand-in VM runs in namespaces of its own
    home = tmp_path / "home"
    (home / ".config" / "gtk-3.0").mkdir(parents=True)
    (home / ".config" / "gtk-3.0" / "settings.ini").write_text("[Settings]\ngtk-enable-animations=0\n")
    (home / "run").mkdir(mode=0o700)
    (tmp_path / "mac").mkdir()
    # The free disk space the Mac's df stand-in answers: not the test machine's own.
    (tmp_path / "mac" / "df.json").write_text(json.dumps({"available_kib": 200 << 20}))
    shutil.rmtree(SHOTS, ignore_errors=True)
    os.makedirs(SHOTS)
    with ServiceSim(tmp_path) as svc, x_session() as env:
        svc.add_account(EMAIL, PASSWORD, vm_count=1)
        svc.release("corvane", "3.2.1r4711")
        svc.release("image", "1.0.0")
        svc.config(device_config=gateway_config(echo()))
        # The page's controls are found through the accessibility bus.
        env.pop("NO_AT_BRIDGE")
        env.update(HOME=str(home), XDG_RUNTIME_DIR=str(home / "run"))
        subprocess.run(["gnome-keyring-daemon", "-r", "-d", "--unlock", "--components=secrets"], input=b"velto-test",
                       env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=60)
        yield dict(env, **svc.env(), VELTO_TEST_SERVER=svc.url, VELTO_TEST_SIGNING_PUBKEY=svc.release_key(),
                   SIM_CORVANE_HOME=corvane.env["SIM_CORVANE_HOME"], VELTO_TEST_CORVMANAGE=corvane.env[
                       "VELTO_TEST_CORVMANAGE"], SIM_MACOS_HOME=str(tmp_path / "mac"), VELTO_HOST_CORE="off",
                   PATH=os.path.join(SIM, "macos") + os.pathsep + os.environ["PATH"])


def detail(picture):
    """The share of a picture's pixels (sampled) that differ from its most common colour."""
    pixels = [p for row in picture.rows(8) for p in row]
    counts = {}
    for p in pixels:
        counts[p] = counts.get(p, 0) + 1
    background = max(counts, key=counts.get)
    return sum(1 for p in pixels if max(abs(a - b) for a, b in zip(p, background)) > 8) / len(pixels)


def differing_pixels(a, b, diff):
    """How many pixels of the pictures in the files a and b differ; their places in diff."""
    got = subprocess.run(["compare", "-fuzz", f"{FUZZ:.0%}", "-metric", "AE", str(a), str(b), str(diff)],
                         capture_output=True, text=True, timeout=120)
    return int(float(got.stderr.split()[0]))


def changed_blocks(a, b):
    """The squares of BLOCK pixels, as (row, column), in which pictures a and b differ."""
    line, step, limit = a.width * 3, BLOCK * 3, FUZZ * 255
    out = set()
    for y in range(a.height):
        ra, rb = a.rgb[y * line:(y + 1) * line], b.rgb[y * line:(y + 1) * line]
        if ra == rb:
            continue
        for x in range(0, line, step):
            sa, sb = ra[x:x + step], rb[x:x + step]
            if sa != sb and max(abs(p - q) for p, q in zip(sa, sb)) > limit:
                out.add((y // BLOCK, x // step))
    return out


def around(blocks):
    """The squares and their neighbours."""
    return {(r + dr, c + dc) for r, c in blocks for dr in (-1, 0, 1) for dc in (-1, 0, 1)}


def record_first_paint(env, window, settle=2.0, seconds=120):
    """The window's pictures from the moment it shows, each one that differs from the
    one before with its time, until the page has stayed the same for `settle` seconds."""
    frames = Frames(env["DISPLAY"])
    try:
        shots = []
        start = time.monotonic()
        while True:
            assert time.monotonic() - start < seconds, f"the page did not settle: {[(t, d) for t, d, _ in shots]}"
            picture = frames.picture(window)
            now = time.monotonic() - start
            if picture and (not shots or picture.rgb != shots[-1][2].rgb):
                shots.append((now, detail(picture), picture))
            elif shots and shots[-1][1] > BLANK and now - shots[-1][0] > settle:
                return shots
            time.sleep(0.02)
    finally:
        frames.close()


class Paint:
    """Pictures of the client's window as it shows and as the page draws itself whole."""

    def __init__(self, client):
        self.client = client
        self.window = int(client.window)
        self.frames = Frames(client.env["DISPLAY"])

    def close(self):
        self.frames.close()

    def picture(self):
        return self.frames.picture(self.window)

    def settled(self, settle=1.5, seconds=60):
        """The window's picture once it has stayed the same for `settle` seconds (a page
        that keeps changing: the last one)."""
        last, since = self.picture(), time.monotonic()
        deadline = since + seconds
        while time.monotonic() < deadline and time.monotonic() - since < settle:
            time.sleep(0.05)
            picture = self.picture()
            if picture.rgb != last.rgb:
                last, since = picture, time.monotonic()
        return last

    def live(self, seconds):
        """The squares that the page changes by itself (a chart, a log line) while it is
        watched for `seconds`."""
        first, blocks = self.picture(), set()
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            time.sleep(0.25)
            blocks |= changed_blocks(first, self.picture())
        return blocks

    def repaint(self):
        """Makes the page paint the whole window again, one pixel wider and then at its
        size again, each time waiting for the new picture."""
        _, _, width, height = self.client.geometry()
        for w in (width + 1, width):
            before = self.picture()
            self.client.x("xdotool", "windowsize", self.client.window, str(w), str(height))
            wait_until("the window's new picture", lambda: (self.client.geometry()[2:] == (w, height) and
                                                             self.picture().rgb != before.rgb))
        return self.settled(settle=0.5)

    def check(self, name, watch=3):
        """The window's picture against the one the page paints whole again right after;
        what the page changed by itself meanwhile does not count."""
        self.settled()
        live = self.live(watch)
        shown = self.picture()
        drawn = self.repaint()
        live |= self.live(watch)
        files = [os.path.join(SHOTS, f"{name}-{kind}.png") for kind in ("window", "repainted", "diff")]
        shown.save(files[0])
        drawn.save(files[1])
        differing_pixels(*files)
        stale = changed_blocks(shown, drawn) - around(live)
        assert len(stale) <= SAME_BLOCKS, (f"{name}: the window is not what the page paints in {len(stale)} squares "
                                           f"of {BLOCK} pixels (rows, columns {sorted(stale)[:20]}); see {files[2]}")


def hover_tab_tooltip(client, tab):
    """Rests the pointer on a tab until its tooltip shows, then moves it to the window's
    corner, off the page's controls, until the tooltip is gone."""
    found = []

    def one_tab():
        # The accessibility tree can come back empty while the page redraws.
        found[:] = client.controls(tab)
        return len(found) == 1

    try:
        wait_until(f"the tab {tab!r}", one_tab, 60)
    except AssertionError as e:
        # What the accessibility tree held instead tells a redraw from a dialog on top.
        nodes = a11y_nodes(client.env)
        seen = sorted({(n["role"], n["name"][:30], bool(n.get("dialog"))) for n in nodes})[:40]
        raise AssertionError(f"{e}; found {found}; the tree holds {len(nodes)} nodes: {seen}") from None
    [node] = found
    client.x("xdotool", "mousemove", "--sync", str(node["x"] + node["w"] // 2), str(node["y"] + node["h"] // 2))
    wait_until("the tab's tooltip", lambda: tooltips(client.env), 30)
    _, _, width, height = client.geometry()
    client.x("xdotool", "mousemove", "--sync", str(width - 4), str(height - 4))
    wait_until("the tooltip to go", lambda: not tooltips(client.env), 30)


def tooltips(env):
    """The tooltip windows on show (GTK's tooltips are windows of their own)."""
    shown = subprocess.run(["xdotool", "search", "--onlyvisible", "--maxdepth", "1", ""], env=env,
                           capture_output=True, text=True, timeout=60).stdout.split()
    return [w for w in shown if "_NET_WM_WINDOW_TYPE_TOOLTIP" in subprocess.run(
        ["xprop", "-id", w, "_NET_WM_WINDOW_TYPE"], env=env, capture_output=True, text=True, timeout=60).stdout]


def check_first_paint(client):
    """The first picture of the window that is not blank is the settled sign-in page."""
    shots = record_first_paint(client.env, int(client.window))
    for i, (at, _, picture) in enumerate(shots):
        picture.save(os.path.join(SHOTS, f"first-paint-{i:02d}-{at:05.2f}s.png"))
    at, _, first = next(shot for shot in shots if shot[1] > BLANK)
    files = [os.path.join(SHOTS, f"first-paint-{kind}.png") for kind in ("first", "settled", "diff")]
    first.save(files[0])
    shots[-1][2].save(files[1])
    moved = differing_pixels(*files)
    assert moved <= SAME_PIXELS, (f"the first picture that is not blank ({at:.2f} s after the window showed) is "
                                  f"not the settled page: {moved} pixels differ, see {files[2]}; pictures at "
                                  f"{[round(at, 2) for at, _, _ in shots]} s")
    # The accessibility tree of a window that has just shown can take long to come up on
    # a loaded machine.
    assert client.shows("登录", seconds=120), \
        f"the settled page is the sign-in page; the tree holds {len(a11y_nodes(client.env))} nodes"


def showing(client, name, what, seconds=180, enabled=False):
    """Waits, without scrolling, until the page shows the one control named `name`
    (enabled, if asked): a dump of the accessibility tree taken while the page redraws
    can come back empty, and the click's search would scroll the page away from a
    control that is in the window. Fails showing what the tree last held."""
    nodes = []

    def shown():
        nodes[:] = a11y_nodes(client.env)
        # As client.controls finds it: an open dialog's controls only.
        reachable = [n for n in nodes if n["dialog"]] if any(n["role"] == "dialog" for n in nodes) else nodes
        found = [n for n in reachable if n["role"] == "push button" and n.get("w", 0) > 0 and n["name"] == name]
        return len(found) == 1 and (found[0]["enabled"] or not enabled)

    try:
        wait_until(what, shown, seconds)
    except AssertionError as e:
        held = [(n["role"], n["name"], n.get("enabled")) for n in nodes]
        raise AssertionError(f"{e}; the tree held {len(nodes)} nodes: {held[:80]}") from None


def test_the_window_shows_what_the_page_holds(world, tmp_path):
    with running_client(world, tmp_path) as client:
        check_first_paint(client)
        paint = Paint(client)
        try:
            client.fill("邮箱", EMAIL)
            client.fill("密码", PASSWORD, role="password text")
            client.click("登录")
            showing(client, "创建虚拟机", "the set-up view with its checks done", enabled=True)
            paint.check("sign-in")

            hover_tab_tooltip(client, "控制台")
            paint.check("tooltip")

            showing(client, "创建虚拟机", "the set-up view again after the tooltip", enabled=True)
            client.click("创建虚拟机", seconds=180)
            wait_until("the new-VM dialog", lambda: client.controls("创建"))
            client.click("创建")
            wait_until("the creation to end", lambda: DONE in client.log(), 600)
            wait_until("the console with the running VM", lambda: client.controls("关机"), 120)
            # The console's latency chart takes a point every 3 s and the whole path
            # every 10 s.
            paint.check("create", watch=11)

            hover_tab_tooltip(client, "控制台")
            paint.check("create-tooltip", watch=11)
        finally:
            paint.close()
