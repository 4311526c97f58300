"""The connection sequence against the scripted client: standard RDP security with its
signatures and key updates, the refusals (clear-text logon, colour depths, broken
signatures, malformed PDUs), the logon, and the host's disconnect and redirect."""
import struct

import pytest

from conftest import free_port
from rdpclient import (SEC_REDIRECT, Closed, RdpClient, client_info, core_data, data_pdu, input_pdu, network_data,
                       security_data)

SYNC = data_pdu(31, struct.pack("<HH", 1, 1002))


def no_secret_anywhere(host, secret="secret"):
    assert not any(secret in line for line in host.log)
    assert not any(secret in str(line) for line in host.lines)


def client_id(host):
    return host.wait_line(lambda l: l.get("event") == "connect")["client"]


def active_client(start_host, **config):
    """A host under standard security and a scripted client logged on and active."""
    port = free_port()
    host = start_host(ports=str(port), security="RDP", **config)
    c = RdpClient(port, "rdp")
    c.logon()
    c.activate()
    return host, c


def host_entry(host, text, retry_busy=True):
    """Runs a host command whose entry takes the client's input context and answers -2
    while another host thread (update completion) holds it; the host asks again then."""
    verb = text.split()[0]
    replies = lambda: [l["status"] for l in host.lines if l.get("command") == verb]
    for _ in range(100):
        seen = len(replies())
        host.command(text)
        host.wait_line(lambda l: len(replies()) > seen)
        if replies()[seen] != -2 or not retry_busy:
            break
    return replies()[-1]


def inputs(host, kind):
    return [l["data"] for l in host.lines if l.get("event") == "input" and l["type"] == kind]


def test_standard_security_signs_encrypts_and_updates_keys(start_host):
    port = free_port()
    host = start_host(ports=str(port), security="RDP")
    c = RdpClient(port, "rdp")
    demand = c.logon()
    assert struct.unpack_from("<HH", demand, 22 + 8 + 24 + 12) == (1024, 768)  # the client's own desktop
    c.activate()
    host.wait_log(r"Logon: scripted \(127\.0\.0\.1\) build 18363\. User: \[alice\] Domain: \[lab\] Screen: 0")
    # The 640x480 screen sits centred in 1024x768: offsets 192 and 144.
    c.send_data(input_pdu([(0x8001, 0x0800, 292, 244), (0x0004, 0, 0x1E, 0)]))
    host.wait_line(lambda l: l.get("event") == "input" and l["type"] == 0)
    assert [100, 100, 0] in inputs(host, 1)
    # More than 4096 packets in each direction: both keys are updated on the way, and
    # every answer still decrypts to a valid signature.
    for _ in range(21):
        for _ in range(200):
            c.send_data(SYNC)
        for _ in range(200):
            assert c.share_pdu()[0] == 31
    assert c.send_dir.count < 4096 < c.sent_encrypted
    c.close()
    host.wait_line(lambda l: l.get("event") == "disconnect")
    no_secret_anywhere(host)


@pytest.mark.parametrize("salted", [False, True])
def test_a_flipped_signature_byte_drops_the_connection(start_host, salted):
    port = free_port()
    host = start_host(ports=str(port), security="RDP")
    c = RdpClient(port, "rdp")
    c.logon(salted=salted)
    c.activate(salted=salted)
    c.send_data(input_pdu([(0x0004, 0, 0x10, 0)]), salted=salted)
    host.wait_line(lambda l: l.get("event") == "input" and l["data"] == [0x10])
    c.send_data(input_pdu([(0x0004, 0, 0x1E, 0)]), salted=salted, tamper=lambda s: bytes([s[0] ^ 1]) + s[1:])
    with pytest.raises(Closed):
        while True:  # display updates may still come before the end
            c.recv_packet()
    host.wait_log(r"CRDP: The signature of a received packet does not match\. Disconnecting the client\.")
    host.wait_line(lambda l: l.get("event") == "disconnect")
    assert [0x1E] not in inputs(host, 0)
    assert not any("packet content (read)" in l for l in host.log)  # what it held is not dumped


def test_an_unencrypted_packet_on_an_encrypted_connection_is_refused(start_host):
    port = free_port()
    host = start_host(ports=str(port), security="RDP")
    c = RdpClient(port, "rdp")
    c.x224(0)
    c.connect_initial(core_data() + security_data(0x3))
    c.join()
    c.security_exchange()
    c.send_data(client_info(), flags=0x40, encrypt=False)  # the logon in clear
    with pytest.raises(Closed):
        c.recv_packet()
    host.wait_log(r"An unencrypted packet arrived on an encrypted connection")
    assert not any(l.get("event") == "logon" for l in host.lines)


@pytest.mark.parametrize("allow", ["", "1"])
def test_a_clear_text_logon_needs_the_hosts_consent(start_host, allow):
    port = free_port()
    host = start_host(ports=str(port), security="RDP", properties={"Security/AllowUnencrypted": allow})
    c = RdpClient(port, "rdp", methods=0)
    if not allow:
        c.x224(0)
        with pytest.raises(Closed):
            c.connect_initial(core_data() + security_data(0))
        host.wait_log(r"the logon would travel in clear\. Disconnecting the client\.")
        return
    c.logon()
    c.activate()
    assert host.wait_line(lambda l: l.get("event") == "logon")["accepted"]


def test_only_known_colour_depths_are_taken(start_host):
    port = free_port()
    host = start_host(ports=str(port), security="RDP")
    cases = [(24, 216, True), (16, 142, True), (15, 216, True), (8, 216, True), (32, 216, False), (4, 216, False),
             (0, 216, False), (24, 132, False)]
    for depth, length, taken in cases:
        c = RdpClient(port, "rdp")
        c.x224(0)
        if taken:
            c.connect_initial(core_data(depth=depth, length=length) + security_data(0x3))
        else:
            with pytest.raises(Closed):
                c.connect_initial(core_data(depth=depth, length=length) + security_data(0x3))
        c.close()
    # The log names the old-style depth code the client sent, 0 for a block without one.
    for code in ("0xCA01", "0x0000"):
        host.wait_log(rf"Unsupported client color depth code: {code}")


def test_logon_outcomes_and_the_screen_suffix(start_host):
    port = free_port()
    host = start_host(ports=str(port), security="RDP",
                      screens=[{"width": 640, "height": 480}, {"width": 800, "height": 600}])
    c = RdpClient(port, "rdp")
    c.logon(info=client_info(domain="lab@2"))
    host.wait_log(r"User: \[alice\] Domain: \[lab\] Screen: 1")
    host.command("queryinfo 9 64")
    assert host.wait_line(lambda l: l.get("command") == "queryinfo")["value"] == "lab"
    c.close()
    for info, log in [(client_info(password="Wr0ngPa55"), r"The host refused the logon"),
                      (client_info(domain="lab@3"), r"Invalid screen\. Disconnecting the client!!!\.")]:
        c = RdpClient(port, "rdp")
        with pytest.raises(Closed):
            c.logon(info=info)
        host.wait_log(log)
    no_secret_anywhere(host)
    no_secret_anywhere(host, "Wr0ngPa55")


def test_a_cut_client_info_is_malformed_and_not_dumped(start_host):
    port = free_port()
    host = start_host(ports=str(port), security="RDP")
    c = RdpClient(port, "rdp")
    with pytest.raises(Closed):
        c.logon(info=client_info(cut=True))
    host.wait_log(r"Failed to process incoming RDP packet: -2002")
    host.wait_log(r"The RDP packet content is not shown")


@pytest.mark.parametrize("reconnect", [0, 1])
def test_the_host_disconnects_a_client(start_host, reconnect):
    host, c = active_client(start_host)
    assert host_entry(host, f"disconnect {client_id(host)} {reconnect}") == 0
    seen = []
    with pytest.raises(Closed):
        while True:
            kind, data = c.share_pdu()
            seen.append((kind, data))
    kinds = [k for k, _ in seen]
    assert kinds == (["redirect"] if reconnect else []) + [47, 6]
    if reconnect:
        assert seen[0][1] == struct.pack("<HHII", SEC_REDIRECT, 12, 0, 0)  # empty: reconnect to the same server
    assert struct.unpack_from("<I", seen[-2][1], 18)[0] == 1  # the reason given in the error info
    host.wait_log(r"Logoff: scripted \(127\.0\.0\.1\) build 18363\. User: \[alice\] Domain: \[lab\] Reason 0x0001\.")


def test_the_host_redirects_a_client_with_utf16_texts(start_host):
    host, c = active_client(start_host)
    assert host_entry(host, f"redirect {client_id(host)} 10.0.0.5 Jörg lab pw 7 tok") == 0
    kind, data = c.share_pdu()
    assert kind == "redirect"
    flags, length, session, present = struct.unpack_from("<HHII", data)
    assert (flags, length, session, present) == (SEC_REDIRECT, len(data), 7, 0x1F)
    fields, at = [], 12
    while at < len(data):
        n = struct.unpack_from("<I", data, at)[0]
        fields.append(data[at + 4:at + 4 + n])
        at += 4 + n
    assert fields == ["10.0.0.5\0".encode("utf-16-le"), b"tok", "Jörg\0".encode("utf-16-le"),
                      "lab\0".encode("utf-16-le"), "pw\0".encode("utf-16-le")]
    with pytest.raises(Closed):
        while True:
            c.share_pdu()
    host.wait_line(lambda l: l.get("event") == "disconnect")
    assert host_entry(host, "redirect 99", retry_busy=False) == -2  # no such client


def test_oversized_channel_messages_are_refused_before_allocation(start_host):
    port = free_port()
    host = start_host(ports=str(port), security="RDP")
    c = RdpClient(port, "rdp")
    c.logon(blocks=core_data() + security_data(0x3) + network_data(["cliprdr"]))
    c.activate()
    c.send_data(struct.pack("<II", 0x7FFFFFF0, 1) + bytes(100), channel=1004)
    host.wait_log(r"Static channel message of 2147483632 bytes refused\.")
    c.send_data(SYNC)  # the connection goes on
    assert c.share_pdu()[0] == 31


@pytest.mark.parametrize("pdu", ["compressed", "ultimatum", "two-areas"])
def test_odd_pdus(start_host, pdu):
    host, c = active_client(start_host)
    if pdu == "compressed":
        c.send_data(data_pdu(31, struct.pack("<HH", 1, 1002), compressed=0x21))
    elif pdu == "ultimatum":
        c.send_tpkt(b"\x20\x80")
    else:  # a refresh of two areas is ignored; the connection goes on
        c.send_data(data_pdu(33, struct.pack("<B3x8H", 2, 0, 0, 9, 9, 10, 10, 20, 20)))
        c.send_data(SYNC)
        assert c.share_pdu()[0] == 31
        return
    with pytest.raises(Closed):
        c.recv_packet()
    host.wait_log(r"Failed to process incoming RDP packet: " + ("-2003" if pdu == "compressed" else "-2002"))


@pytest.mark.parametrize("value", ["1", "yes"])
def test_client_input_can_be_switched_off(start_host, value):
    host, c = active_client(start_host, properties={"Client/DisableInput": value})
    c.send_data(input_pdu([(0x0004, 0, 0x1E, 0)]))
    c.send_data(SYNC)
    assert c.share_pdu()[0] == 31  # the input PDU has been processed by now
    assert (inputs(host, 0) == []) == (value == "1")
    assert any("feature: Client/DisableInput" in l for l in host.log) == (value == "1")


def hints(host):
    return [(l["width"], l["height"], l["screen"]) for l in host.lines if l.get("event") == "mode-hint"]


def test_a_screen_resize_reactivates_each_kind_of_client(start_host):
    port = free_port()
    host = start_host(ports=str(port), security="RDP")
    standard = RdpClient(port, "rdp")
    standard.logon()
    standard.activate()
    like_rdesktop = RdpClient(port, "rdp")
    like_rdesktop.logon(info=client_info(code_page=0, flags=0x33, client_dir="C:\\WINNT\\System32\\mstscax.dll"),
                        blocks=core_data(build=2600) + security_data(0x3))
    like_rdesktop.activate()
    host.command("resize 0 800 600")
    # The rdesktop-like client is activated again at the screen's new size (after one
    # more activation at the old size when the start-up resize reached CRDP-OUT late)...
    size = None
    while size != (800, 600):
        kind, demand = like_rdesktop.share_pdu()
        assert kind == 1
        size = struct.unpack_from("<HH", demand, 22 + 8 + 24 + 12)
        like_rdesktop.activate()
    like_rdesktop.send_data(input_pdu([(0x8001, 0x0800, 300, 200)]))
    host.wait_line(lambda l: l.get("event") == "input" and l["data"] == [300, 200, 0])
    # ...the standard one keeps its desktop and sees the screen centred anew: 800x600 in
    # 1024x768 starts at (112, 84) once CRDP-IN has placed it again.
    placed = False
    for _ in range(50):
        standard.send_data(input_pdu([(0x8001, 0x0800, 212, 184)]))
        with host.cond:
            placed = host.cond.wait_for(lambda: [100, 100, 0] in inputs(host, 1), 0.2)
        if placed:
            break
    assert placed
    assert hints(host)[-1] == (1024, 768, 0)


def test_the_size_hinted_suits_every_client_of_the_screen(start_host):
    port = free_port()
    host = start_host(ports=str(port), security="RDP")
    small = RdpClient(port, "rdp")
    small.logon(blocks=core_data(800, 600) + security_data(0x3))
    small.activate()
    large = RdpClient(port, "rdp")
    large.logon(blocks=core_data(1280, 1024) + security_data(0x3))
    large.activate()
    host.wait_line(lambda l: len(hints(host)) >= 2)
    assert set(hints(host)) == {(800, 600, 0)}  # never the larger client's own size
