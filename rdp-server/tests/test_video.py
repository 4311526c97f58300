"""Video redirection end to end: crde-host plays a moving picture in an area of its
screen, the plug-in detects it as a video, scales and encodes its frames, and ends the
stream when the picture stops. A client without a video channel keeps getting the area
as bitmaps and ends up showing the host's last frame."""
import re
import struct
import subprocess

from conftest import free_port
from rdpclient import RdpClient, TsmfPeer, core_data, network_data, security_data
from test_crde_picture import (ask, expected_picture, wait_picture, x_session,  # noqa: F401 (fixture)
                               xfreerdp)

STATS = "428=0x210"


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


def scripted_tsmf(host):
    c = RdpClient(host.port, "tls")
    c.logon(blocks=core_data() + security_data(0x3) + network_data(["DRDYNVC"]), channels=(1004,))
    c.activate()
    return TsmfPeer(c)


def touches(rect, area):
    left, top, right, bottom = rect  # inclusive
    x, y, w, h = area
    return left < x + w and right >= x and top < y + h and bottom >= y


def jpeg_facts(path):
    return subprocess.run(["identify", "-format", "%wx%h %Q", str(path)], capture_output=True, text=True,
                          check=True, timeout=60).stdout


def test_the_scripted_tsmf_client_plays_a_detected_video(start_host, certificate, tmp_path, monkeypatch):
    host = video_host(start_host, certificate, monkeypatch)
    peer = scripted_tsmf(host)
    host.command("video-area 0 100 100 1280 720 25 6")
    # Negotiation in its order, up to playback and the window's geometry.
    peer.pump(lambda p: 0x114 in p.functions(), timeout=60)
    order = [0x100, 0x001, 0x101, 0x100, 0x105, 0x108, 0x100, 0x001, 0x101, 0x100, 0x102, 0x107, 0x104, 0x109,
             0x114]
    got = [f for f in peer.functions() if f in set(order) | {0x113}]
    assert [f for f in got if f != 0x113] == order, [hex(f) for f in got]
    playing_from, samples_then = len(peer.bitmaps), len(peer.samples)
    geometry = next(m for _, f, m in peer.messages if f == 0x114)
    width, height, left, top = struct.unpack_from("<IIII", geometry, 44)
    area = (left, top, width, height)  # the playing area in the client's coordinates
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
    # After the end the area comes back as bitmaps.
    peer.pump(lambda p: any(touches(r, area) for r in p.bitmaps[eos:]), timeout=60)
