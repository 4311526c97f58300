"""Virtual channels against the scripted client and real clients: the dynamic channel
multiplexer's handshake, the UTCINFO channel's greeting and client notices, refused
and chunked messages."""
import re
import struct
import subprocess
import time

from conftest import free_port
from rdpclient import DvcClient, RdpClient, core_data, network_data, security_data

GREETING = bytes.fromhex("0017000000020200010004000100000002000300000100")


def utcinfo(kind, body):
    return struct.pack("<BI", kind, 5 + len(body)) + body


def text(t):
    units = t.encode("utf-16-le") + b"\0\0"
    return struct.pack("<H", len(units)) + units


def notices(host):
    return [l["text"] for l in host.lines if l.get("event") == "client-notice"]


def dvc_client(start_host, **config):
    """A host and an active scripted client that joined DRDYNVC."""
    port = free_port()
    host = start_host(ports=str(port), security="RDP", **config)
    c = RdpClient(port, "rdp")
    c.logon(blocks=core_data() + security_data(0x3) + network_data(["DRDYNVC"]), channels=(1004,))
    c.activate()
    dvc = DvcClient(c, 1004)
    return host, c, dvc


def test_the_scripted_client_gets_utcinfo_and_its_notices_reach_the_host(start_host):
    host, c, dvc = dvc_client(start_host)
    assert dvc.handshake() == b"\x50\x00\x01\x00"
    assert dvc.accept() == (1, "UTCINFO")
    assert dvc.accept(status=0xC0000001) == (2, "Microsoft::Windows::RDS::Input")  # no touch here
    assert dvc.recv_data() == (1, GREETING)
    host.wait_log(r"CRDP: DVC: the client refused channel 2 \[Microsoft::Windows::RDS::Input\]: 0xC0000001\.")
    host.wait_log(r"CRDP: UTCINFO enabled")
    dvc.send_message(1, utcinfo(6, text("probe-pc")), first=None)
    dvc.send_message(1, utcinfo(3, b"\x01"), first=None)
    host.wait_line(lambda l: l.get("text") == "DETACH")
    assert notices(host) == ["NAME=probe-pc", "DETACH"]

    # A message announced far beyond the cap is refused before anything is allocated;
    # the channel stays and the next messages arrive whole however they were cut.
    rss = lambda: int(re.search(r"VmRSS:\s+(\d+) kB", open(f"/proc/{host.proc.pid}/status").read()).group(1))
    before = rss()
    dvc.send(bytes([0x28, 1]) + struct.pack("<I", 0xFFFFFFF0) + b"x" * 100)
    host.wait_log(r"CRDP: Dynamic channel 1: message of 4294967280 bytes refused\.")
    assert rss() - before < 16 * 1024
    for size in (1598, 1599, 70000):
        name = f"pc{size}"
        message = utcinfo(6, text(name)).ljust(size, b"\0")  # the length field counts the padding
        message = message[:1] + struct.pack("<I", size) + message[5:]
        dvc.send_message(1, message, first=None if size == 1598 else 1594)
        host.wait_line(lambda l: l.get("text") == f"NAME={name}")
    assert not [l for l in host.lines if l.get("event") == "disconnect"]


def xfreerdp_with(start_host, certificate, real_client, option, **config):
    """A host under TLS and xfreerdp connected to it with one more option."""
    cert, key = certificate
    port = free_port()
    host = start_host(ports=str(port), security="TLS", cert=cert, key=key, **config)
    client = real_client(["xfreerdp", f"/v:127.0.0.1:{port}", "/u:alice", "/d:lab", "/p:secret", "/sec:tls",
                          "/cert:ignore", "/size:800x600", option])
    return host, client


def test_xfreerdp_answers_the_multiplexer_and_refuses_utcinfo(start_host, certificate, real_client):
    host, client = xfreerdp_with(start_host, certificate, real_client, "/dvc:echo")
    host.wait_log(r"CRDP: DVC: the client speaks version \d+\.")
    host.wait_log(r"CRDP: DVC: the client refused channel 1 \[UTCINFO\]")
    client.window("xfreerdp")
    assert client.proc.poll() is None
    assert not [l for l in host.lines if l.get("event") == "disconnect"]


def touch_pdu(event_id, body):
    return struct.pack("<HI", event_id, 6 + len(body)) + body


def test_scripted_touch_frames_reach_the_host_decoded(start_host):
    host, c, dvc = dvc_client(start_host, touch=True)
    dvc.handshake()
    assert dvc.accept() == (1, "UTCINFO")
    assert dvc.accept() == (2, "Microsoft::Windows::RDS::Input")
    assert dvc.recv_data() == (1, GREETING)
    assert dvc.recv_data() == (2, bytes.fromhex("01000a0000000000 0100"))
    host.wait_log(r"CRDP: Input\[1\] enabled: 2")
    dvc.send_message(2, touch_pdu(2, struct.pack("<IIH", 0, 0x10001, 2)), first=None)
    host.wait_log(r"CRDP: INPUT for 1: flags 0x0, ver 0x10001, contacts 2")
    # Two contacts: the first with pressure alone, the second with no optional field.
    frame = bytes([0x00, 0x01, 0x02, 0x00, 0x00, 0x04, 0x43, 0xE8, 0x25, 0x04, 0x42, 0x00,
                   0x01, 0x00, 0x0A, 0x14, 0x02])
    dvc.send_message(2, touch_pdu(3, frame), first=None)
    line = host.wait_line(lambda l: l.get("event") == "touch")
    assert line["frames"] == [[
        {"id": 0, "fields": 4, "x": 1000, "y": -5, "flags": 4, "rect": [0, 0, 0, 0], "orientation": 0, "pressure": 512},
        {"id": 1, "fields": 0, "x": 10, "y": 20, "flags": 2, "rect": [0, 0, 0, 0], "orientation": 0, "pressure": 0}]]
    # Two frames of 130 contacts do not fit the host's record: nothing reaches it.
    big = bytes([0x00, 0x02]) + (bytes([0x80, 130, 0x00]) + bytes(5) * 130) * 2
    dvc.send_message(2, touch_pdu(3, big), first=1594)
    dvc.send_message(2, touch_pdu(3, bytes([0x00, 0x01, 0x01, 0x00, 0x07, 0x00, 0x01, 0x01, 0x00])), first=None)
    host.wait_line(lambda l: l.get("event") == "touch" and l["frames"][0][0]["id"] == 7)
    assert len([l for l in host.lines if l.get("event") == "touch"]) == 2


def test_xfreerdp_multitouch_opens_the_input_channel_and_keeps_it(start_host, certificate, real_client):
    host, client = xfreerdp_with(start_host, certificate, real_client, "/multitouch", touch=True)
    host.wait_log(r"CRDP: Input\[1\] enabled: \d+")
    host.wait_log(r"CRDP: INPUT for 1: flags 0x[0-9A-F]+, ver 0x1000[01], contacts \d+")
    client.window("xfreerdp")
    assert client.proc.poll() is None
    assert not any("INPUT closing" in l for l in host.log)


def test_usb_requests_carry_their_block_and_replies_reach_the_host(start_host):
    port = free_port()
    host = start_host(ports=str(port), security="RDP", intercept_contexts={"2": "usb-of-vm"})
    c = RdpClient(port, "rdp")
    c.logon(blocks=core_data() + security_data(0x3) + network_data(["crdpusb"]), channels=(1004,))
    c.activate()
    client = host.wait_line(lambda l: l.get("event") == "connect")["client"]
    request = bytes([7]) + bytes(range(1, 16)) + bytes(12)  # length and address filled in by the host
    block = bytes((i * 3) & 0xFF for i in range(100))
    host.command(f"usb {client} {bytes([7] * 20).hex()}")  # too short to name a block: dropped
    host.command(f"usb {client} {request.hex()} {block.hex()}")
    message = c.recv_channel(1004)
    assert len(message) == 124 and struct.unpack_from("<I", message)[0] == 120
    assert message[4:20] == request[:16] and struct.unpack_from("<I", message, 20)[0] == 100
    assert message[24:] == block
    host.command(f"usb {client} 0102030405")
    assert c.recv_channel(1004) == struct.pack("<I", 5) + bytes([1, 2, 3, 4, 5])
    c.send_channel(1004, struct.pack("<I", 1) + b"\x09")
    c.send_channel(1004, struct.pack("<I", 3) + b"\x0a\xbb\xcc")
    c.send_channel(1004, struct.pack("<I", 9) + b"\x0b")  # shorter than it says: ignored
    c.send_channel(1004, struct.pack("<I", 1) + b"\x0c")
    host.wait_line(lambda l: l.get("event") == "usb" and l["code"] == 12)
    usb = [(l["context"], l["code"], l["size"], l["data"]) for l in host.lines if l.get("event") == "usb"]
    assert usb == [("usb-of-vm", 9, 0, ""), ("usb-of-vm", 10, 2, "bbcc"), ("usb-of-vm", 12, 0, "")]


# The clipboard channel: the guest's formats reach a real client's X clipboard, the
# client's reach the guest, and every wait for the other side is bounded.

CLIP = "cliprdr"


def xclip(client, *args, **run):
    return subprocess.run(["xclip", "-display", client.display, "-selection", "clipboard", *args],
                          capture_output=True, timeout=30, **run)


def client_paste(client, host, bits, *args, want):
    """What the client's X clipboard holds once the client has taken the guest's
    formats. A client still setting up its clipboard may announce its own (empty)
    clipboard after the guest's offer and so take it back: the offer is repeated."""
    deadline = time.monotonic() + 30
    offered = 0
    while True:
        if time.monotonic() > offered + 3:
            assert host_clip(host, f"offer {bits}")["status"] == 0
            offered = time.monotonic()
        got = xclip(client, "-o", *args).stdout
        if got == want or time.monotonic() > deadline:
            return got
        time.sleep(0.1)


def clip_lines(host, function):
    return [l for l in host.lines if l.get("event") == "clipboard" and l["function"] == function]


def host_clip(host, text):
    """Runs a clip command and returns its reply line."""
    replies = lambda: [l for l in host.lines if l.get("command") == "clip"]
    seen = len(replies())
    host.command("clip " + text)
    host.wait_line(lambda l: len(replies()) > seen)
    return replies()[seen]


def test_xfreerdp_clipboard_both_ways(start_host, certificate, real_client, tmp_path):
    host, client = xfreerdp_with(start_host, certificate, real_client, "+clipboard")
    client.window("xfreerdp")
    host.wait_line(lambda l: l.get("event") == "intercept" and l["kind"] == 4)
    assert host_clip(host, "set text Grüße ✓")["status"] == 0
    assert client_paste(client, host, 1, want="Grüße ✓".encode()) == "Grüße ✓".encode()

    picture = tmp_path / "pic.bmp"
    subprocess.run(["/usr/bin/convert", "-size", "32x16", "gradient:red-blue", "-type", "TrueColor", f"BMP3:{picture}"],
                   check=True)
    assert host_clip(host, f"set bitmap {picture}")["status"] == 0
    pasted = tmp_path / "pasted.bmp"
    pasted.write_bytes(client_paste(client, host, 2, "-t", "image/bmp", want=picture.read_bytes()))
    diff = subprocess.run(["compare", "-metric", "AE", str(picture), str(pasted), "null:"], capture_output=True,
                          text=True)
    assert diff.stderr.strip() == "0", diff.stderr

    # Past the second in which a client's list is taken for an echo of ours, the
    # client's own copy reaches the guest.
    time.sleep(1.1)
    before = len(clip_lines(host, 0))
    owner = subprocess.Popen(["xclip", "-display", client.display, "-selection", "clipboard", "-quiet", "-i"],
                             stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        owner.stdin.write(b"from client")
        owner.stdin.close()
        host.wait_line(lambda l: len(clip_lines(host, 0)) > before and clip_lines(host, 0)[-1]["format"] & 1)
        # On a loaded machine the client can be slow to hand over its data: ask again.
        deadline = time.monotonic() + 30
        while (reply := host_clip(host, "read 1"))["text"] != "from client" and time.monotonic() < deadline:
            time.sleep(0.2)
        assert reply["text"] == "from client"
    finally:
        owner.kill()
        owner.wait()


def clip_logon(port):
    """A scripted client with the clipboard channel, logged on but not yet active."""
    c = RdpClient(port, "rdp")
    c.logon(blocks=core_data() + security_data(0x3) + network_data([CLIP]), channels=(1004,))
    return c


def clip_client(host, port):
    c = clip_logon(port)
    c.activate()
    assert c.recv_channel(1004) == MONITOR_READY
    return c


def cliprdr(kind, flags, body=b""):
    return struct.pack("<HHI", kind, flags, len(body)) + body


# What the server sends is followed by 4 zero bytes outside its length.
MONITOR_READY = cliprdr(1, 0) + bytes(4)
LIST_TAKEN = cliprdr(3, 1) + bytes(4)
REQUEST_FAILED = cliprdr(5, 2) + bytes(4)
TEXT_LIST = cliprdr(2, 0, struct.pack("<I", 13) + bytes(32))
TEXT_REQUEST = cliprdr(4, 0, struct.pack("<I", 13))


def test_guest_reads_are_bounded_and_unannounced_formats_end_at_once(start_host):
    port = free_port()
    host = start_host(ports=str(port), security="RDP")
    c = clip_client(host, port)
    c.send_channel(1004, TEXT_LIST)
    host.wait_line(lambda l: l.get("event") == "clipboard" and l["function"] == 0 and l["format"] == 1)
    assert c.recv_channel(1004) == LIST_TAKEN
    started = time.monotonic()
    reply = host_clip(host, "read 2")
    assert reply["size"] == 0 and time.monotonic() - started < 2
    host.wait_log(r"Guest requested clipboard format 0x00000002 that is not announced by CRDP clients\. "
                  r"Ignoring the request!!!")
    # The scripted client never answers: the read gives up after about five seconds.
    started = time.monotonic()
    reply = host_clip(host, "read 1")
    waited = time.monotonic() - started
    assert reply["size"] == 0 and 4.5 < waited < 15, waited
    assert c.recv_channel(1004) == cliprdr(4, 0, struct.pack("<I", 13)) + bytes(4)


def test_a_request_the_guest_never_answers_fails_after_five_seconds(start_host):
    port = free_port()
    host = start_host(ports=str(port), security="RDP", clipboard_answer="never")
    first, second = clip_client(host, port), clip_client(host, port)
    first.send_channel(1004, TEXT_REQUEST)
    host.wait_line(lambda l: len(clip_lines(host, 1)) == 1)
    started = time.monotonic()
    second.send_channel(1004, TEXT_REQUEST)  # the first one still waits: refused at once
    assert second.recv_channel(1004) == REQUEST_FAILED
    assert first.recv_channel(1004) == REQUEST_FAILED
    waited = time.monotonic() - started
    assert 4 < waited < 15, waited
    host.wait_log(r"Clipboard: the guest left the request of client \d+ unanswered\.")
    assert len(clip_lines(host, 1)) == 1
    second.send_channel(1004, TEXT_REQUEST)  # only now does another request reach the guest
    host.wait_line(lambda l: len(clip_lines(host, 1)) == 2)

    # Another client's new formats end the waiting request: it fails at once, and the
    # next one reaches the guest.
    started = time.monotonic()
    first.send_channel(1004, TEXT_LIST)
    assert first.recv_channel(1004) == LIST_TAKEN
    assert second.recv_channel(1004) == REQUEST_FAILED
    waited = time.monotonic() - started
    assert waited < 3, waited
    second.send_channel(1004, TEXT_REQUEST)
    host.wait_line(lambda l: len(clip_lines(host, 1)) == 3)


# A client's output waits while it is activated: what the clipboard posts for it in
# that time reaches it once it is active, ahead of what comes next, in order.

def test_answers_behind_output_held_during_the_activation_are_kept(start_host):
    port = free_port()
    host = start_host(ports=str(port), security="RDP")
    assert host_clip(host, "set text hi")["status"] == 0
    c = clip_logon(port)
    c.send_channel(1004, TEXT_LIST)
    host.wait_line(lambda l: len(clip_lines(host, 0)) == 1)
    c.activate()
    c.send_channel(1004, TEXT_REQUEST)
    assert c.recv_channel(1004) == LIST_TAKEN
    assert c.recv_channel(1004) == MONITOR_READY
    assert c.recv_channel(1004) == cliprdr(5, 1, "hi\0".encode("utf-16-le")) + bytes(4)


def test_a_request_that_runs_out_during_the_activation_fails_after_it(start_host):
    port = free_port()
    host = start_host(ports=str(port), security="RDP", clipboard_answer="never")
    c = clip_logon(port)
    c.send_channel(1004, TEXT_REQUEST)
    host.wait_log(r"Clipboard: the guest left the request of client \d+ unanswered\.")
    c.activate()
    assert c.recv_channel(1004) == REQUEST_FAILED
    assert c.recv_channel(1004) == MONITOR_READY


def test_rdesktop_pastes_the_guests_text(start_host, real_client):
    port = free_port()
    host = start_host(ports=str(port), security="RDP")
    client = real_client(["rdesktop", "-u", "alice", "-p", "secret", "-d", "lab", "-r", "clipboard:CLIPBOARD",
                          f"127.0.0.1:{port}"])
    host.wait_line(lambda l: l.get("event") == "intercept" and l["kind"] == 4)
    client.window("rdesktop")
    assert host_clip(host, "set text Grüße ✓")["status"] == 0
    assert client_paste(client, host, 1, want="Grüße ✓".encode()) == "Grüße ✓".encode()
