"""Device redirection against real clients: a redirected folder is refused, the
connection stays up, the host hears of no device and nothing in the folder is touched."""
import os

import pytest

from conftest import free_port

# The plug-in's ordinary log and its protocol trace, where each RDPDR PDU the client sends is dumped.
TRACE = "428=0x110"


def snapshot(folder):
    return sorted((e.name, e.stat().st_mtime_ns, e.stat().st_size) for e in os.scandir(folder))


@pytest.mark.parametrize("kind", ["xfreerdp", "rdesktop"])
def test_a_redirected_folder_is_refused_and_left_alone(start_host, certificate, real_client, tmp_path, monkeypatch,
                                                        kind):
    monkeypatch.setenv("CORVRT_LOG", TRACE)
    shared = tmp_path / "share"
    shared.mkdir()
    (shared / "kept.txt").write_text("kept")
    before = snapshot(shared)
    port = free_port()
    if kind == "xfreerdp":
        cert, key = certificate
        host = start_host(ports=str(port), security="TLS", cert=cert, key=key, scard=True)
        client = real_client(["xfreerdp", f"/v:127.0.0.1:{port}", "/u:alice", "/d:lab", "/p:secret", "/sec:tls",
                              "/cert:ignore", "/size:800x600", f"/drive:share,{shared}"])
    else:
        host = start_host(ports=str(port), security="RDP", scard=True)
        client = real_client(["rdesktop", "-u", "alice", "-p", "secret", "-d", "lab", "-r", f"disk:share={shared}",
                              f"127.0.0.1:{port}"])
    # The client answered the announce with its name, so the server's capabilities and
    # id confirm follow; its device list is answered on the same path.
    host.wait_log(r"72 44 4e 43")
    host.wait_log(r"72 44 41 44")
    client.window(kind)
    assert client.proc.poll() is None
    assert not [l for l in host.lines if l.get("event") == "disconnect"]
    assert snapshot(shared) == before
    assert [l for l in host.lines if l.get("event") == "scard-driver"] == [{"event": "scard-driver", "status": 0}]
    assert not [l for l in host.lines if l.get("event") == "scard-notify"]
