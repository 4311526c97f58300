"""Peers that never log on: a flood of silent connections cannot keep a real client
out, a connection that does not log on in time is dropped, and the dumps of bad
packets sent before logon stay few however many arrive."""
import resource
import socket
import time

import pytest

from conftest import free_port

LOGON_TIMEOUT = 30  # seconds; the server's bound from accept to a finished logon
DUMPS_PER_MINUTE = 5  # packet dumps before logon the server writes each minute
DUMP = "The RDP packet content (read):"


@pytest.fixture
def many_descriptors():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < 2200:
        pytest.skip("the descriptor limit is too low to test")
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def dropped(host):
    with host.cond:
        return [l for l in host.log if "dropped before logon" in l]


def test_a_flood_of_silent_connections_does_not_keep_xfreerdp_out(many_descriptors, start_host, certificate,
                                                                   real_client):
    cert, key = certificate
    port = free_port()
    host = start_host(ports=str(port), security="TLS", cert=cert, key=key)
    silent = []
    try:
        for _ in range(1023):  # each starts a connection request and says no more
            s = socket.create_connection(("127.0.0.1", port), timeout=20)
            s.sendall(b"\x03\x00\x00\x13\x0e\xe0")
            silent.append(s)
        client = real_client(["xfreerdp", f"/v:127.0.0.1:{port}", "/u:alice", "/d:lab", "/p:secret", "/sec:tls",
                              "/cert:ignore", "/size:800x600"])
        host.wait_log(r"CRDP: Logon: .* User: \[alice\]", timeout=LOGON_TIMEOUT + 10)
        host.wait_line(lambda l: l.get("event") == "connect")
        # The flood lost slots to newer connections; the rest go at their deadline.
        host.wait_log(r"dropped before logon: no logon in time", timeout=LOGON_TIMEOUT + 30)
        assert client.proc.poll() is None  # the logged-on client is never dropped
    finally:
        for s in silent:
            s.close()


def test_bad_packets_before_logon_are_dumped_a_few_times_a_minute(start_host):
    port = free_port()
    host = start_host(ports=str(port))
    start = time.monotonic()
    bad = b"\x03\x00\x40\x00" + b"\xa5" * (16 * 1024 - 4)  # a whole TPKT that is no X.224 request
    for _ in range(300):
        with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
            s.sendall(bad)
            assert s.recv(1) == b""  # the server gives up on the connection
    # Every connection's failure is logged; the last lines may still be on their way.
    with host.cond:
        host.cond.wait_for(lambda: sum(1 for l in host.log if "Failed to process incoming RDP packet" in l) >= 300,
                           30)
        failures = sum(1 for l in host.log if "Failed to process incoming RDP packet" in l)
        dumps = sum(1 for l in host.log if DUMP in l)
    minutes = int((time.monotonic() - start) // 60) + 1
    assert failures == 300
    assert 0 < dumps <= DUMPS_PER_MINUTE * minutes
