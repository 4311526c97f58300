"""Video redirection end to end: crde-host plays a moving picture in an area of its
screen, the plug-in detects it as a video, scales and encodes its frames, and ends the
stream when the picture stops. A client without a video channel keeps getting the area
as bitmaps and ends up showing the host's last frame."""
import re
import socket
import struct
import subprocess
import threading
import time

from conftest import free_port
from rdpclient import RdpClient, TsmfPeer, core_data, network_data, security_data
from test_crde_picture import (ask, expected_picture, wait_picture, x_session,  # noqa: F401 (fixture)
                               xfreerdp)

STATS = "428=0x210"
SO_RCVBUFFORCE = getattr(socket, "SO_RCVBUFFORCE", 33)  # Linux's, past the system's limit (root)


def video_host(start_host, certificate, monkeypatch, **config):
    monkeypatch.setenv("CORVRT_LOG", STATS)
    if certificate:
        config.update(security="TLS", cert=certificate[0], key=certificate[1])
    config.setdefault("screens", [{"width": 1600, "height": 900, "bpp": 32}])
    host = start_host(ports=str(free_port()), video=1, pattern="bars", **config)
    host.port = int(host.config["ports"])
    return host


def rates(host, kind):
    return [int(m.group(1)) for l in host.log for m in [re.search(rf"VHSTAT: FPS\({kind}\): (\d+) ", l)] if m]


def test_xfreerdp_gets_a_detected_video_as_bitmaps(start_host, certificate, x_session, tmp_path, monkeypatch):
    display, client = x_session
    host = video_host(start_host, certificate, monkeypatch)
    host.wait_log(r"Video channel initialized successfully\.")
    d = display(((1920, 1080),))
    c = client(d, xfreerdp(host.port, 24, ["/size:1600x900"]))
    assert wait_picture(d, expected_picture(host, tmp_path, 24), tmp_path, 1600, 900) == 0, c.text()[-2000:]

    assert ask(host, "video-area 0 100 100 1280 720 25 10")["frames"] == 250
    host.wait_log(r"VHSTAT: VD: Found id\d+ @100,100 1280x720 after \d+ms, 10 Frames")
    host.wait_log(r"VHSTAT: stream id\d+ started 100,100 1280x720")
    host.wait_log(r"VHSTAT: downscale 2: 1280x720 -> 739x415")
    dropped = host.wait_log(r"VHSTAT: VD: videoDetectorUpdateComplete: Dropping id\d+ @100,100 1280x720 after")
    # Dropped once the area has been still for longer than the video decay of 300 ms.
    assert int(re.search(r"after (\d+)ms", dropped).group(1)) > 300
    host.wait_log(r"VHSTAT: stream id\d+ completed: \d+ frames")
    print("FPS(in)", rates(host, "in"), "FPS(out)", rates(host, "out"))
    assert rates(host, "in") and rates(host, "out")
    # The area goes on as bitmaps, so the client shows the host's last frame exactly.
    assert wait_picture(d, expected_picture(host, tmp_path, 24), tmp_path, 1600, 900) == 0, c.text()[-2000:]


def scripted_tsmf(host, screen=None):
    """A TSMF client; given a screen size, one of that size that takes bitmaps without
    compression and paints them, so that what it shows can be compared with the host's."""
    c = RdpClient(host.port, "tls")
    if screen:
        # Painting uncompressed bitmaps in Python is slow on a loaded machine, and the
        # server gives up on a client whose socket takes nothing for two seconds: a
        # large receive buffer takes a whole repaint while the picture is painted.
        try:
            c.sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 16 << 20)
        except PermissionError:
            c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 << 20)
    width, height = screen or (1024, 768)
    c.logon(blocks=core_data(width, height) + security_data(0x3) + network_data(["DRDYNVC"]), channels=(1004,))
    if screen:
        c.activate(sets=(struct.pack("<HHHHHHHHHHHBBHH", 2, 28, 24, 1, 1, 1, width, height, 0, 1, 0, 0, 0, 1, 0),))
    else:
        c.activate()
    return TsmfPeer(c, screen=screen)


def host_area(host, tmp_path, area):
    """The host's screen 0 in the area (x, y, w, h) as rows of red, green, blue."""
    x, y, w, h = area
    png = expected_picture(host, tmp_path, 24)
    return subprocess.run(["convert", str(png), "-crop", f"{w}x{h}+{x}+{y}", "+repage", "rgb:-"],
                          capture_output=True, check=True, timeout=60).stdout


def touches(rect, area):
    left, top, right, bottom = rect  # inclusive
    x, y, w, h = area
    return left < x + w and right >= x and top < y + h and bottom >= y


def jpeg_facts(path):
    return subprocess.run(["identify", "-format", "%wx%h %Q", str(path)], capture_output=True, text=True,
                          check=True, timeout=60).stdout


def test_the_scripted_tsmf_client_plays_a_detected_video(start_host, certificate, tmp_path, monkeypatch):
    host = video_host(start_host, certificate, monkeypatch)
    peer = scripted_tsmf(host, screen=(1600, 900))
    # The picture plays until the client has played enough of it: a video that ends
    # before a loaded machine has negotiated is shut down unplayed.
    stop = tmp_path / "stop-video"
    host.command(f"video-area 0 100 100 1280 720 25 300 {stop}")
    # Negotiation in its order, up to playback and the window's geometry.
    peer.pump(lambda p: 0x114 in p.functions(), timeout=120)
    order = [0x100, 0x001, 0x101, 0x100, 0x105, 0x108, 0x100, 0x001, 0x101, 0x100, 0x102, 0x107, 0x104, 0x109,
             0x114]
    got = [f for f in peer.functions() if f in set(order) | {0x113}]
    assert [f for f in got if f != 0x113] == order, [hex(f) for f in got]
    playing_from, samples_then = len(peer.bitmaps), len(peer.samples)
    geometry = next(m for _, f, m in peer.messages if f == 0x114)
    width, height, left, top = struct.unpack_from("<IIII", geometry, 44)
    area = (left, top, width, height)  # the playing area in the client's coordinates
    peer.pump(lambda p: len(p.samples) > 60, timeout=120)
    stop.touch()
    peer.pump(lambda p: 0x106 in p.functions()[p.functions().index(0x114):], timeout=60)
    functions = peer.functions()
    assert functions.index(0x111) < len(functions) - 1 - functions[::-1].index(0x106)
    samples = peer.samples
    assert len(samples) > 50
    assert samples[0]["extensions"] == 0x103 and all(s["extensions"] == 0x101 for s in samples[1:])
    for k in (0, len(samples) // 2, len(samples) - 1):
        path = tmp_path / f"sample{k}.jpg"
        path.write_bytes(samples[k]["jpeg"])
        assert jpeg_facts(path) == "739x415 75"
    # While it played, the area was left to the video: bitmaps of it that were on their
    # way when playback started come in with the first samples, and none after them.
    eos = len(peer.bitmaps)
    late = [peer.bitmap_at[i] for i in range(playing_from, eos) if touches(peer.bitmaps[i], area)]
    assert not [n for n in late if n > samples_then + 10], (samples_then, late)
    # After the end the area comes back as bitmaps, until the client shows the host's
    # last frame there.
    assert area == (100, 100, 1280, 720)
    expected = host_area(host, tmp_path, area)
    painted = [-1]

    def shows_the_host(p):
        # Compared only while nothing waits to be read: a comparison after every piece
        # of the repaint would keep the socket unread for longer than the server waits.
        if len(p.bitmaps) == painted[0] or p.rdp.channel_pdus or p.readable():
            return False
        painted[0] = len(p.bitmaps)
        return p.area(*area) == expected

    peer.pump(shows_the_host, timeout=60)
    assert any(touches(r, area) for r in peer.bitmaps[eos:])


def zorflsh_client(host):
    """A client without dynamic channels that joined ZORFLSH and answered its version."""
    c = RdpClient(host.port, "tls")
    c.logon(blocks=core_data() + security_data(0x3) + network_data(["ZORFLSH"]), channels=(1004,))
    c.activate()
    assert c.recv_channel(1004) == bytes.fromhex("0E 04 00 00 00 01 00 00 00")
    c.send_channel(1004, struct.pack("<BIHHHI", 15, 10, 1, 0, 0, 3))
    host.wait_log(r"ZORFLSH: V1\.0, status 0, caps 0x00000003")
    return c


def zorflsh_frames(c, stop=None, enough=0):
    """The frames of stream 1 up to its end; with a stop file, the file is made once
    `enough` frames came, which ends the host's picture."""
    frames = []
    while True:
        if stop and len(frames) == enough:
            stop.touch()
        m = c.recv_channel(1004)
        if m[0] == 6:
            assert m == struct.pack("<BIH", 6, 2, 1)
            return frames
        kind, length, handle, _, parts, offset, size = struct.unpack_from("<BIHIHII", m)
        assert (kind, length, handle, parts, offset, size) == (1, size + 16, 1, 1, 0, len(m) - 21)
        frames.append(m[21:])


def test_a_client_without_dynamic_channels_gets_video_over_zorflsh(start_host, certificate, tmp_path, monkeypatch):
    host = video_host(start_host, certificate, monkeypatch, zorflsh=1)
    c = zorflsh_client(host)
    # The picture plays until the client got the frames the check needs.
    stop = tmp_path / "stop-video"
    host.command(f"video-area 0 100 100 800 600 25 300 {stop}")
    start = c.recv_channel(1004)
    assert start == struct.pack("<BIHHHHH", 5, 10, 1, 100, 100, 800, 600)
    frames = zorflsh_frames(c, stop, enough=30)
    assert len(frames) > 20
    path = tmp_path / "frame.jpg"
    path.write_bytes(frames[len(frames) // 2])
    assert jpeg_facts(path) == "800x600 75"


def test_a_video_image_reaches_a_zorflsh_client_as_jpeg_frames(start_host, certificate, tmp_path, monkeypatch):
    host = video_host(start_host, certificate, monkeypatch, zorflsh=1)
    c = zorflsh_client(host)
    created = ask(host, "image create 0 4 100 50 900 650")
    assert (created["status"], created["flags"]) == (0, 1)
    number = created["image"]
    stop = threading.Event()

    def feed():
        """A new 800 x 600 frame of the image every 0.1 s until the frames were seen."""
        frame = 0
        while not stop.wait(0.1):
            frame += 1
            host.command(f"image update {number} 0 0 800 600 {frame}")

    feeder = threading.Thread(target=feed)
    feeder.start()
    try:
        assert c.recv_channel(1004) == struct.pack("<BIHHHHH", 5, 10, 1, 100, 50, 800, 600)
        frames = []
        while len(frames) < 3:
            m = c.recv_channel(1004)
            kind, length, handle, _, parts, offset, size = struct.unpack_from("<BIHIHII", m)
            assert (kind, length, handle, parts, offset, size) == (1, size + 16, 1, 1, 0, len(m) - 21)
            frames.append(m[21:])
    finally:
        stop.set()
        feeder.join()
    for k, jpeg in enumerate(frames):
        path = tmp_path / f"image{k}.jpg"
        path.write_bytes(jpeg)
        assert jpeg_facts(path) == "800x600 75"
    assert ask(host, f"image close {number}")["status"] == 0
    zorflsh_frames(c)  # frames still on their way, then the end of the stream


def test_zorflsh_is_refused_unless_the_host_allows_it(start_host, certificate, monkeypatch):
    host = video_host(start_host, certificate, monkeypatch)
    c = RdpClient(host.port, "tls")
    c.logon(blocks=core_data() + security_data(0x3) + network_data(["ZORFLSH"]), channels=())
    c.activate()
    host.wait_log(r"Channel: \[ZORFLSH\] \[1004\]\. Not supported\.")
    host.wait_log(r"ZorFlsh disabled\.")


def test_a_bitmap_image_shows_pixel_exact_in_xfreerdp(start_host, certificate, x_session, tmp_path, monkeypatch):
    display, client = x_session
    host = video_host(start_host, certificate, monkeypatch, screens=[{"width": 1024, "height": 768, "bpp": 32}])
    d = display()
    c = client(d, xfreerdp(host.port, 24, ["/size:1024x768"]))
    assert wait_picture(d, expected_picture(host, tmp_path, 24), tmp_path, 1024, 768) == 0, c.text()[-2000:]
    created = ask(host, "image create 0 0 100 100 300 200")
    assert (created["status"], created["flags"]) == (0, 0)
    number = created["image"]
    # The update is larger than its picture: it is cut to the picture's 200 x 100.
    assert ask(host, f"image update {number} 100 100 400 300 3")["status"] == 0
    assert wait_picture(d, expected_picture(host, tmp_path, 24), tmp_path, 1024, 768) == 0, c.text()[-2000:]
    short = ask(host, f"image query {number} 10")
    assert (short["status"], short["length"]) == (-41, 37)
    whole = ask(host, f"image query {number} 64")
    assert whole["status"] == 0 and re.fullmatch(r"[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}", whole["value"])
    assert ask(host, f"image move {number} 0 0 10 10")["status"] == 0  # a bitmap has no geometry to keep
    assert ask(host, "image create 0 1 0 0 64 64") == {"command": "image", "status": -2}
    assert ask(host, f"image close {number}")["status"] == 0


def test_a_video_image_reaches_the_tsmf_client_as_untimed_samples(start_host, certificate, tmp_path, monkeypatch):
    host = video_host(start_host, certificate, monkeypatch)
    peer = scripted_tsmf(host)
    created = ask(host, "image create 0 4 200 150 840 630")
    assert (created["status"], created["flags"]) == (0, 1)
    number = created["image"]
    fed = {"frame": 0, "at": 0.0}

    def feeding(done):
        """A new frame of the image every 0.1 s while waiting for `done`."""
        def check(p):
            if time.monotonic() - fed["at"] > 0.1:
                fed["frame"] += 1
                fed["at"] = time.monotonic()
                host.command(f"image update {number} 0 0 640 480 {fed['frame']}")
            return done(p)
        return check

    peer.pump(feeding(lambda p: len(p.samples) >= 5), timeout=60)
    assert all((s["extensions"], s["start"], s["end"], s["throttle"]) == (0x183, 0, 0, 333333) for s in peer.samples)
    path = tmp_path / "image.jpg"
    path.write_bytes(peer.samples[-1]["jpeg"])
    assert jpeg_facts(path) == "640x480 75"
    notice = host.wait_line(lambda l: l.get("event") == "image-notify")
    assert (notice["image"], notice["code"]) == (number, 1)
    # A move to another size is refused and the stream stays; one of its size is taken.
    assert ask(host, f"image move {number} 0 0 100 100")["status"] == -37
    assert ask(host, f"image move {number} 10 20 650 500")["status"] == 0
    peer.pump(feeding(lambda p: p.functions().count(0x114) >= 2), timeout=60)
    assert ask(host, f"image close {number}")["status"] == 0
    peer.pump(lambda p: 0x106 in p.functions(), timeout=60)


def test_the_host_runs_raw_tsmf_channels_through_the_serving_client(start_host, certificate, monkeypatch):
    host = video_host(start_host, certificate, monkeypatch)
    assert ask(host, "tsmfraw create 7")["status"] == -22403  # nobody serves raw channels yet
    peer = scripted_tsmf(host)
    assert ask(host, "tsmfraw create 7")["status"] == 0
    events = lambda code: [l for l in host.lines if l.get("event") == "tsmfraw" and l["code"] == code]
    peer.pump(lambda p: events(1), timeout=30)
    opened = events(1)[0]
    assert opened["context"] == 7
    host.wait_log(r"TSMFRaw\[0\] enabled: \d+")
    handle = opened["handle"]
    dvc_id = next(i for i, n in peer.names.items() if n == "TSMF")
    assert ask(host, f"tsmfraw send {handle} 01020304")["status"] == 0
    peer.pump(lambda p: p.raw, timeout=30)
    assert peer.raw == [(dvc_id, bytes.fromhex("01020304"))]
    peer.send_message(dvc_id, b"\xca\xfe")
    peer.pump(lambda p: events(3), timeout=30)
    assert (events(3)[0]["context"], events(3)[0]["data"]) == (7, "cafe")
    assert ask(host, "tsmfraw send 999 00")["status"] == -78
    assert ask(host, f"tsmfraw close {handle}")["status"] == 0
    peer.pump(lambda p: events(4), timeout=30)
    assert peer.closed == [dvc_id] and events(4)[0]["context"] == 7
    assert ask(host, f"tsmfraw close {handle}")["status"] == -78  # the handle is gone
    # A channel the client will not create fails at once: the host waits for nothing.
    peer.accept = ()
    assert ask(host, "tsmfraw create 8")["status"] == 0
    peer.pump(lambda p: events(2), timeout=30)
    assert events(2)[0]["context"] == 8
