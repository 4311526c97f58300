"""Camera input against a scripted RVIDEOIN peer (no packaged client offers cameras):
negotiation, a device attached, a query answered, a command cancelled by the client's
departure, and a refused version, through crde-host's VIDEOIN driver."""
import struct

from conftest import free_port
from rdpclient import DvcClient, RdpClient, core_data, network_data, security_data


def message(device, request, kind, status=0, payload=b""):
    return struct.pack("<IIIHH", 16 + len(payload), device, request, kind, status) + payload


class CameraPeer:
    """An active scripted client whose RVIDEOIN channel is open."""

    def __init__(self, port):
        self.rdp = RdpClient(port, "rdp")
        self.rdp.logon(blocks=core_data() + security_data(0x3) + network_data(["DRDYNVC"]), channels=(1004,))
        self.rdp.activate()
        self.dvc = DvcClient(self.rdp, 1004)
        self.dvc.handshake()
        names = {}
        for status in (0, 0, 0xC0000001):  # UTCINFO, RVIDEOIN, and no touch input
            channel, name = self.dvc.accept(status)
            names[name] = channel
        self.channel = names["RVIDEOIN"]

    def recv(self):
        """The next message on RVIDEOIN (other channels' data is passed over)."""
        while True:
            channel, data = self.dvc.recv_data()
            if channel == self.channel:
                return data

    def send(self, data):
        self.dvc.send_message(self.channel, data, first=None)


def events(host, kind):
    return [l for l in host.lines if l.get("event") == kind]


def command(host, text):
    seen = len([l for l in host.lines if l.get("command") == "videoin"])
    host.command(text)
    host.wait_line(lambda l: len([m for m in host.lines if m.get("command") == "videoin"]) > seen)
    return [l for l in host.lines if l.get("command") == "videoin"][seen]


def test_a_scripted_camera_answers_the_hosts_requests(start_host):
    port = free_port()
    host = start_host(ports=str(port), security="RDP", videoin=True)
    assert host.wait_line(lambda l: l.get("event") == "videoin-driver")["status"] == 0
    peer = CameraPeer(port)
    host.wait_log(r"CRDP: VideoIn\[1\] enabled: \d+")
    host.wait_log(r"CRDP: VIDEOIN created for 1")
    assert peer.recv() == message(0, 0, 0, payload=struct.pack("<II", 1, 0))
    peer.send(message(0, 0, 0, payload=struct.pack("<II", 1, 0)))
    host.wait_log(r"VIDEOIN for 1: status 0, ver 1, caps 0x00000000")

    peer.send(message(7, 0, 1, payload=struct.pack("<I", 0)))
    assert host.wait_line(lambda l: l.get("event") == "videoin-notify")["data"] == [1, 7, 1, 0]
    assert command(host, "videoin attach 1 7")["status"] == 0
    assert command(host, "videoin query 1 7 4660")["status"] == 0
    query = peer.recv()
    length, device, request, kind, status = struct.unpack("<IIIHH", query)
    assert (length, device, kind, status) == (16, 7, 2, 0)
    peer.send(message(7, request, 2, payload=b"\x01\x02"))
    reply = host.wait_line(lambda l: l.get("event") == "videoin-query")
    assert (reply["status"], reply["device"], reply["context"], reply["data"]) == (0, 7, 4660, "0102")

    # A command left unanswered is cancelled when the client goes away.
    assert command(host, "videoin command 1 7 85 676f")["status"] == 0
    assert peer.recv()[12:] == struct.pack("<HH", 3, 0) + b"go"
    peer.rdp.close()
    cancelled = host.wait_line(lambda l: l.get("event") == "videoin-command")
    assert (cancelled["status"], cancelled["context"], cancelled["data"]) == (-39, 85, "")
    host.wait_line(lambda l: l.get("event") == "videoin-notify" and l["code"] == 1)

    # A client that answers with a version above 1 has its channel closed.
    second = CameraPeer(port)
    second.recv()
    second.send(message(0, 0, 0, payload=struct.pack("<II", 2, 0)))
    host.wait_log(r"CRDP: VIDEOIN closing for 2")
    while True:
        pdu = second.dvc.recv()
        if pdu == bytes([0x40, second.channel]):
            break
