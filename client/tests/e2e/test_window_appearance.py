"""The window's appearance as the page sets it. The page hands its theme to the
window, which keeps it, so a client started with the dark theme saved opens dark
and shows no light frame before the page paints (frames read straight from the X
server every 50 ms from the moment the window shows). The page's zoom is the web
view's own."""
import re
import subprocess
import time

import pytest

from desktop import CLIENT, MAIN_TITLE, Frames, end_group, running_client, search, wait_until, x_session
from webview_storage import seed

FRAME_PERIOD = 0.05
SAMPLE = 8  # Frames.grab's spacing of the pixels it samples
# A frame counts as light when most of it is; the dark page's text and logo are a
# small part of it.
LIGHT = 0.6
# The page has painted once this share of a frame differs from its background.
PAINTED = 0.03


def luminance(pixel):
    r, g, b = pixel
    return (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255


def look(rows):
    """(share of light pixels, share of pixels that differ from the most common colour)."""
    pixels = [p for row in rows for p in row]
    counts = {}
    for p in pixels:
        counts[p] = counts.get(p, 0) + 1
    background = max(counts, key=counts.get)
    differ = sum(1 for p in pixels if max(abs(a - b) for a, b in zip(p, background)) > 8)
    return sum(1 for p in pixels if luminance(p) > 0.5) / len(pixels), differ / len(pixels)


def record_start(env, data_dir, output, seconds=60, after_paint=10):
    """Starts the client and looks at its window every 50 ms from the moment it shows
    until a while after the page has painted; returns [(seconds since shown, light
    share, painted)] and ends the client."""
    with open(output, "wb") as out:
        proc = subprocess.Popen([CLIENT], env=dict(env, VELTO_DATA_DIR=str(data_dir)), stdout=out,
                                stderr=subprocess.STDOUT, start_new_session=True)
    frames = Frames(env["DISPLAY"])
    looks = []
    try:
        def shown():
            if proc.poll() is not None:
                pytest.fail(f"the client ended with status {proc.returncode} before its window showed")
            found = search(env, "--name", MAIN_TITLE)
            return found and frames.grab(int(found[0])) and int(found[0])

        window = wait_until("the main window", shown)
        start = time.monotonic()
        painted_at = None
        while painted_at is None or len(looks) < painted_at + after_paint:
            assert time.monotonic() - start < seconds, f"the page did not paint; frames: {looks}"
            tick = time.monotonic()
            pixels = frames.grab(window)
            if pixels:
                light, detail = look(pixels)
                looks.append((round(tick - start, 2), round(light, 3), detail >= PAINTED))
                if painted_at is None and detail >= PAINTED:
                    painted_at = len(looks)
            time.sleep(max(0.0, FRAME_PERIOD - (time.monotonic() - tick)))
        return looks
    finally:
        frames.close()
        end_group(proc)


def assert_clean_output(path):
    """No critical warning of GTK or GLib from the client itself (the web content
    processes are WebKit's own, and the group's termination signal reaches them too)."""
    text = path.read_text(errors="replace")
    assert not re.search(r"^\(velto-client:\d+\): [\w-]+-CRITICAL", text, re.M), text[-4000:]


def test_a_start_with_the_dark_theme_saved_shows_no_light_frame(tmp_path):
    data = tmp_path / "data"
    with x_session() as env:
        assert seed(env, data / "webview", {"velto.theme": "dark"}) == {"velto.theme": "dark"}
        # The first start cannot know the page's theme before the page runs; the page
        # hands it to the window, which keeps it.
        with running_client(env, tmp_path, data_dir=data):
            wait_until("the window to keep the page's theme",
                       lambda: (data / "window-theme").exists() and (data / "window-theme").read_text() == "dark")
        looks = record_start(env, data, tmp_path / "second.out")
        assert_clean_output(tmp_path / "second.out")
    light = [f for f in looks if f[1] > LIGHT]
    assert not light, f"light frames (seconds after the window showed, light share, painted): {light}"


def test_the_system_theme_is_followed_until_the_page_sets_one(tmp_path):
    """No theme kept: the window takes the desktop's dark preference from its first
    frame, and so does the page that follows the system."""
    data = tmp_path / "data"
    with x_session() as env:
        looks = record_start(dict(env, GTK_THEME="Adwaita:dark"), data, tmp_path / "client.out")
        assert_clean_output(tmp_path / "client.out")
    assert not [f for f in looks if f[1] > LIGHT], looks
    assert not (data / "window-theme").exists(), "following the system keeps nothing"


def is_clay(pixel):
    r, g, b = pixel
    return r > 190 and 90 < g < 145 and 60 < b < 115


def button_width(rows):
    """Width in pixels of the widest accent-coloured run in the right half of the
    window: the sign-in button (the left half holds an accent-coloured picture)."""
    widest = 0
    for row in rows:
        half = len(row) // 2
        xs = [x for x, p in enumerate(row[half:]) if is_clay(p)]
        if xs:
            widest = max(widest, xs[-1] - xs[0] + 1)
    return widest * SAMPLE


def settled_button_width(env, window):
    """The sign-in button's width once it has stayed the same for half a second."""
    frames = Frames(env["DISPLAY"])
    seen = []
    try:
        def settled():
            rows = frames.grab(int(window))
            seen.append(button_width(rows) if rows else 0)
            time.sleep(FRAME_PERIOD)
            return seen[-1] and len(seen) >= 10 and len(set(seen[-10:])) == 1 and seen[-1]

        return wait_until("the sign-in button to settle", settled)
    finally:
        frames.close()


def test_the_stored_zoom_is_the_web_views_zoom_factor(tmp_path):
    widths = {}
    with x_session() as env:
        for zoom in ("1", "1.25"):
            data = tmp_path / zoom / "data"
            seed(env, data / "webview", {"velto.uiZoom": zoom})
            with running_client(env, tmp_path / zoom, data_dir=data) as c:
                widths[zoom] = settled_button_width(env, c.window)
            assert_clean_output(tmp_path / zoom / "client.out")
    assert 1.15 < widths["1.25"] / widths["1"] < 1.35, widths
