"""Peers that never log on: a flood of silent connections cannot keep a real client
out, negotiations that stall hold no logon back and end at their deadlines, a
connection that does not log on in time is dropped, and the dumps of bad packets sent
before logon stay few however many arrive."""
import resource
import selectors
import socket
import threading
import time

import pytest

from conftest import free_port, x224_request

LOGON_TIMEOUT = 30  # seconds; the server's bound from accept to a finished logon
HANDSHAKE_TIMEOUT = 10  # seconds; the server's bound from its X.224 confirm to a finished TLS handshake
X224_CONFIRM = b"\x03\x00\x00\x13\x0e\xd0"  # the start of a 19-byte connection confirm
NEGOTIATED_TLS = b"\x02\x01\x08\x00\x01\x00\x00\x00"  # its end: the negotiation response choosing TLS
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


class StalledPeers:
    """Connections that each send their first bytes, or nothing, and then stall; a
    thread notes when the server closes each one and what it had sent before."""

    def __init__(self, port, kinds):
        self.sel = selectors.DefaultSelector()
        self.peers = []
        for kind, count in kinds.items():
            for _ in range(count):
                s = socket.create_connection(("127.0.0.1", port), timeout=20)
                start = time.monotonic()
                if kind == "negotiation":  # asks for TLS and never sends its ClientHello
                    s.sendall(x224_request(protocols=1))
                elif kind == "first bytes":  # a TPKT header cut short
                    s.sendall(b"\x03\x00\x00\x13\x0e\xe0")
                s.setblocking(False)
                peer = {"kind": kind, "start": start, "closed": None, "received": b""}
                self.peers.append(peer)
                self.sel.register(s, selectors.EVENT_READ, peer)
        self.cond = threading.Condition()
        self.stop = False
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()

    def _watch(self):
        while not self.stop and self.sel.get_map():
            for key, _ in self.sel.select(timeout=1):
                peer = key.data
                try:
                    data = key.fileobj.recv(4096)
                except ConnectionError:
                    data = b""
                if data:
                    peer["received"] += data
                    continue
                self.sel.unregister(key.fileobj)
                key.fileobj.close()
                with self.cond:
                    peer["closed"] = time.monotonic()
                    self.cond.notify_all()

    def open_count(self):
        with self.cond:
            return sum(1 for p in self.peers if p["closed"] is None)

    def wait_all_closed(self, timeout):
        with self.cond:
            return self.cond.wait_for(lambda: all(p["closed"] is not None for p in self.peers), timeout)

    def close(self):
        self.stop = True
        self.thread.join()
        for key in list(self.sel.get_map().values()):
            self.sel.unregister(key.fileobj)
            key.fileobj.close()


def test_stalled_negotiations_hold_no_logon_back_and_end_at_their_deadlines(start_host, certificate, real_client):
    cert, key = certificate
    port = free_port()
    host = start_host(ports=str(port), security="TLS", cert=cert, key=key)
    # They arrive just before the real client, so that its negotiation comes behind theirs.
    stalled = StalledPeers(port, {"negotiation": 100, "first bytes": 100, "silent": 100})
    try:
        client = real_client(["xfreerdp", f"/v:127.0.0.1:{port}", "/u:alice", "/d:lab", "/p:secret", "/sec:tls",
                              "/cert:ignore", "/size:800x600"])
        logon = host.wait_line(lambda l: l.get("event") == "logon", timeout=LOGON_TIMEOUT)
        assert logon["accepted"] and logon["user"] == "alice"
        # The logon did not wait for any of them to end.
        assert stalled.open_count() == len(stalled.peers)
        assert stalled.wait_all_closed(LOGON_TIMEOUT + 20)
        assert client.proc.poll() is None  # the logged-on client stays
    finally:
        stalled.close()
    # Each stalled peer is closed at its deadline, not before: a negotiation at the end
    # of its TLS handshake's time, the others at their logon's.
    deadlines = {"negotiation": HANDSHAKE_TIMEOUT, "first bytes": LOGON_TIMEOUT, "silent": LOGON_TIMEOUT}
    for peer in stalled.peers:
        waited = peer["closed"] - peer["start"]
        assert deadlines[peer["kind"]] - 0.5 <= waited <= deadlines[peer["kind"]] + 15, peer
        if peer["kind"] == "negotiation":
            # TLS was chosen: it stalled before its ClientHello.
            assert peer["received"][:6] == X224_CONFIRM and peer["received"][11:] == NEGOTIATED_TLS, peer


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
