"""Video redirection end to end: crde-host plays a moving picture in an area of its
screen, the plug-in detects it as a video, scales and encodes its frames, and ends the
stream when the picture stops. A client without a video channel keeps getting the area
as bitmaps and ends up showing the host's last frame."""
import re

from conftest import free_port
from test_crde_picture import (ask, expected_picture, wait_picture, x_session,  # noqa: F401 (fixture)
                               xfreerdp)

STATS = "428=0x210"


def video_host(start_host, certificate, monkeypatch, **config):
    monkeypatch.setenv("CORVRT_LOG", STATS)
    cert, key = certificate
    config.setdefault("screens", [{"width": 1600, "height": 900, "bpp": 32}])
    host = start_host(ports=str(free_port()), security="TLS", cert=cert, key=key, video=1, pattern="bars", **config)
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
