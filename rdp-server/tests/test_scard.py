"""Smart-card redirection through crde-host's SCARD driver, against the scripted
client's RDPDR peer: the announce and device list, the paired contexts, the calls and
their one answer each, the buffer retries, a replaced device, a client that goes, and
the releases at shutdown."""
import struct

from conftest import ScardDriver, free_port, notifies
from rdpclient import (RdpClient, RdpdrPeer, core_data, network_data, rdpdr_pdu, scard_connect, scard_establish,
                       scard_readers, scard_return, scard_status_change, scard_transmit, security_data)

ESTABLISH, RELEASE, LISTREADERS, GETSTATUSCHANGE, CANCEL, CONNECT, TRANSMIT = (
    0x00090014, 0x00090018, 0x0009002C, 0x000900A4, 0x000900A8, 0x000900B0, 0x000900D0)
STATUS_BUFFER_TOO_SMALL = 0xC0000023
SMART_CARD, PRINTER, DRIVE = 0x20, 0x04, 0x08
STATUS_CONTEXT, CALL_CONTEXT = b"\x05" * 4, b"\x07" * 4


def session(start_host):
    """A host with the SCARD driver and an active scripted client on "RDPDR" whose
    handshake is done; returns the host, the client, its peer, the driver and the
    server's announce."""
    port = free_port()
    host = start_host(ports=str(port), security="RDP", scard=True)
    assert host.wait_line(lambda l: l.get("event") == "scard-driver")["status"] == 0
    c = RdpClient(port, "rdp")
    c.logon(blocks=core_data() + security_data(0x3) + network_data(["RDPDR"]), channels=(1004,))
    c.activate()
    peer = RdpdrPeer(c)
    announce, caps, confirm = peer.handshake(client_id=7)
    assert caps[:4] == rdpdr_pdu(0x5350) and len(caps) == 60
    assert confirm == rdpdr_pdu(0x4343, struct.pack("<HHI", 1, 12, 7))
    return host, c, peer, ScardDriver(host), announce


def client_id(host):
    return host.wait_line(lambda l: l.get("event") == "connect")["client"]


def establish(peer, driver, client, device):
    """Establishes a context pair; returns the request number and its answer."""
    n, status = driver.call(f"establish {client} {device}")
    assert status == 0
    first = peer.request()
    assert first.ioctl == ESTABLISH
    peer.complete(first, scard_establish(STATUS_CONTEXT))
    second = peer.request()
    assert second.ioctl == ESTABLISH
    peer.complete(second, scard_establish(CALL_CONTEXT))
    return n, driver.answer(n)


def test_only_the_smart_card_of_a_device_list_reaches_the_host(start_host):
    host, c, peer, driver, announce = session(start_host)
    client = client_id(host)
    assert announce == bytes.fromhex("72446e4901000c00") + struct.pack("<I", client)
    results = peer.announce([(PRINTER, 1, b"p" * 24), (DRIVE, 2, b"share\0"), (SMART_CARD, 3, b"")])
    assert results == [(1, 0xC00000BB), (2, 0xC00000BB), (3, 0)]
    host.wait_line(lambda l: l.get("event") == "scard-notify")
    # Calls on the device prove the list was handled whole before they were made.
    establish(peer, driver, client, 3)
    assert notifies(host) == [(1, 3)]
    host.wait_log(r"CRDP: SCARD enabled for %d" % client)


def test_a_context_carries_the_calls_and_each_gets_one_answer(start_host):
    host, c, peer, driver, _ = session(start_host)
    client = client_id(host)
    peer.announce([(SMART_CARD, 3, b"")])
    n, answer = establish(peer, driver, client, 3)
    assert answer["status"] == 0 and answer["result"] == {"ReturnCode": 0, "context": CALL_CONTEXT.hex()}
    ctx = CALL_CONTEXT.hex()

    n, status = driver.call(f"listreaders {ctx}")
    request = peer.request()
    assert (status, request.ioctl) == (0, LISTREADERS) and CALL_CONTEXT in request.input
    peer.complete(request, scard_readers(["Reader A", "Reader B"]))
    assert driver.answer(n)["result"] == {"ReturnCode": 0, "namesPresent": 1, "readers": ["Reader A", "Reader B"]}

    n, status = driver.call(f'getstatuschange {ctx} 1000 "Reader A" 0 "Reader B" 0x10')
    request = peer.request()
    assert request.ioctl == GETSTATUSCHANGE and STATUS_CONTEXT in request.input
    atr = bytes.fromhex("3b8f8001804f0ca000000306030001000000006a")
    peer.complete(request, scard_status_change([(0, 0x22, atr), (0x10, 0x12, b"")]))
    assert driver.answer(n)["result"] == {"ReturnCode": 0, "readers": [
        {"currentState": 0, "eventState": 0x22, "atr": atr.hex()},
        {"currentState": 0x10, "eventState": 0x12, "atr": ""}]}

    n, status = driver.call(f'connect {ctx} "Reader A" 2 3')
    request = peer.request()
    assert request.ioctl == CONNECT and "Reader A".encode("utf-16-le") in request.input
    peer.complete(request, scard_connect(b"", bytes(range(1, 9)), 2))  # no context: the call context's
    result = driver.answer(n)["result"]
    handle = result["handle"]
    assert result == {"ReturnCode": 0, "handle": f"{ctx}:0102030405060708", "activeProtocol": 2}

    n, status = driver.call(f"transmit {handle} 00A4040000")
    request = peer.request()
    assert request.ioctl == TRANSMIT and bytes.fromhex("00a4040000") in request.input
    peer.complete(request, scard_transmit(bytes.fromhex("6a82")))
    assert driver.answer(n)["result"] == {"ReturnCode": 0, "pciProtocol": 0, "pciExtra": "", "received": "6a82"}

    # A card error is the client's ReturnCode, not a failure of the call.
    n, status = driver.call(f"transmit {handle} 00B0000000")
    peer.complete(peer.request(), scard_return(-2146435050))
    assert driver.answer(n)["status"] == 0 and driver.answer(n)["result"] == {"ReturnCode": -2146435050}
    # A completion that names another device still answers the call, as failed.
    n, status = driver.call(f"transmit {handle} 00B0000000")
    peer.complete(peer.request(), scard_transmit(bytes.fromhex("9000")), device=99)
    assert driver.answer(n)["status"] == -2

    n, status = driver.call(f"release {ctx}")
    first, second = peer.request(), peer.request()
    assert (first.ioctl, second.ioctl) == (RELEASE, RELEASE)
    assert CALL_CONTEXT in first.input and STATUS_CONTEXT in second.input
    peer.complete(first, scard_return(0))
    peer.complete(second, scard_return(0))
    assert driver.answer(n)["result"] == {"ReturnCode": 0}
    assert len(driver.answers(n)) == 1
    n, status = driver.call(f"listreaders {ctx}")
    assert status == -2, "the context is gone"


def test_buffer_too_small_is_retried_up_to_the_ceiling_then_answered(start_host):
    host, c, peer, driver, _ = session(start_host)
    peer.announce([(SMART_CARD, 3, b"")])
    establish(peer, driver, client_id(host), 3)
    n, _ = driver.call(f"listreaders {CALL_CONTEXT.hex()}")
    lengths = []
    while not driver.answers(n):
        request = peer.request()
        assert request.ioctl == LISTREADERS and len(lengths) < 9
        lengths.append(request.output_length)
        peer.complete(request, status=STATUS_BUFFER_TOO_SMALL)
        if request.output_length == 262144:
            driver.answer(n)
    assert lengths == [2048 << k for k in range(8)]
    assert driver.answer(n)["status"] == -2 and "result" not in driver.answer(n)
    # Nothing more of that call is on the wire: the next request is the next call's.
    driver.call(f"cancel {CALL_CONTEXT.hex()}")
    assert peer.request().ioctl == CANCEL


def test_a_second_smart_card_fails_the_first_ones_call_and_replaces_it(start_host):
    host, c, peer, driver, _ = session(start_host)
    peer.announce([(SMART_CARD, 3, b"")])
    establish(peer, driver, client_id(host), 3)
    n, status = driver.call(f'getstatuschange {CALL_CONTEXT.hex()} 4294967295 "Reader A" 0')
    request = peer.request()
    assert request.ioctl == GETSTATUSCHANGE and STATUS_CONTEXT in request.input and CALL_CONTEXT not in request.input
    assert peer.announce([(SMART_CARD, 4, b"")]) == [(4, 0)]
    host.wait_line(lambda l: l.get("event") == "scard-notify" and l["device"] == 4)
    events = [(l["event"], l.get("status"), l.get("code"), l.get("device")) for l in host.lines
              if l.get("event") in ("scard-notify", "scard-response") and l.get("request") != 1]
    assert events == [("scard-notify", None, 1, 3), ("scard-response", -2, None, None),
                      ("scard-notify", None, 2, 3), ("scard-notify", None, 1, 4)]
    assert driver.call(f"listreaders {CALL_CONTEXT.hex()}")[1] == -2, "the first device's context is gone"


def test_a_status_wait_ends_when_the_client_goes_and_too_many_readers_are_refused(start_host):
    host, c, peer, driver, _ = session(start_host)
    peer.announce([(SMART_CARD, 3, b"")])
    establish(peer, driver, client_id(host), 3)
    ctx = CALL_CONTEXT.hex()
    readers = " ".join(f'"Reader {k}" 0' for k in range(11))
    assert driver.call(f"getstatuschange {ctx} 4294967295 {readers}")[1] == -2
    n, status = driver.call(f'getstatuschange {ctx} 4294967295 "Reader A" 0')
    request = peer.request()
    assert (status, request.ioctl) == (0, GETSTATUSCHANGE), "the refused call never went out"
    assert "Reader A".encode("utf-16-le") in request.input
    c.close()
    assert driver.answer(n)["status"] == -2
    host.wait_line(lambda l: l.get("event") == "scard-notify" and l["code"] == 2)
    assert notifies(host) == [(1, 3), (2, 3)]


def test_shutdown_releases_the_contexts_and_waits_for_their_answers(start_host):
    host, c, peer, driver, _ = session(start_host)
    peer.announce([(SMART_CARD, 3, b"")])
    establish(peer, driver, client_id(host), 3)
    host.command("quit")
    first, second = peer.request(), peer.request()
    assert (first.ioctl, second.ioctl) == (RELEASE, RELEASE)
    assert CALL_CONTEXT in first.input and STATUS_CONTEXT in second.input
    peer.complete(first, scard_return(0))
    peer.complete(second, scard_return(0))
    assert host.proc.wait(timeout=60) == 0
    host.wait_line(lambda l: l.get("event") == "destroyed")
    assert notifies(host) == [(1, 3), (2, 3)]
    assert not [l for l in host.log if "unanswered" in l]


def test_shutdown_ends_when_the_client_never_answers_its_releases(start_host):
    host, c, peer, driver, _ = session(start_host)
    peer.announce([(SMART_CARD, 3, b"")])
    establish(peer, driver, client_id(host), 3)
    host.command("quit")
    assert [peer.request().ioctl, peer.request().ioctl] == [RELEASE, RELEASE]
    host.wait_log(r"CRDP: SCARD: 1 context release\(s\) unanswered at shutdown\.")
    assert host.proc.wait(timeout=60) == 0
    assert notifies(host) == [(1, 3), (2, 3)]
