"""A hostile client: every PDU of the connection sequence is sent cut at every length
(its framing made to match the cut), after the PDUs before it were sent whole. The
server drops the connection and says why in one log line; it never crashes or reads
past the packet (the sanitizer build turns such a read into a report, which fails the
host). The cuts that leave a valid PDU are answered as such."""
import re
import socket
import struct

from conftest import free_port
from rdpclient import (ATTACH_USER, SEC_EXCHANGE, SEC_INFO, channel_join, client_info, confirm_active,
                       connect_initial, core_data, data_pdu, security_data, send_data_request, tpkt, x224_request,
                       ERECT_DOMAIN)

FAILURE = re.compile(r"Failed to process incoming RDP packet|Network packet length is incorrect")


def plain_sequence():
    """The connection sequence without encryption: (name, packet, replies it gets)."""
    share = [("confirm active", confirm_active(), 0), ("synchronize", data_pdu(31, struct.pack("<HH", 1, 1002)), 1),
             ("control cooperate", data_pdu(20, struct.pack("<HHI", 4, 0, 0)), 1),
             ("control request", data_pdu(20, struct.pack("<HHI", 1, 0, 0)), 1),
             ("font list", data_pdu(39, struct.pack("<HHHH", 0, 0, 3, 50)), 1)]
    return [("connection request", x224_request(0), 1),
            ("connect initial", tpkt(connect_initial(core_data() + security_data(0))), 1),
            ("erect domain", tpkt(ERECT_DOMAIN), 0), ("attach user", tpkt(ATTACH_USER), 1),
            ("join 1002", tpkt(channel_join(1002)), 1), ("join 1003", tpkt(channel_join(1003)), 1),
            ("client info", tpkt(send_data_request(struct.pack("<I", SEC_INFO) + client_info())), 2)] + \
        [(name, tpkt(send_data_request(pdu)), replies) for name, pdu, replies in share]


def cut(packet, length):
    """The first `length` bytes, with the TPKT length saying so."""
    return packet[:2] + length.to_bytes(2, "big") + packet[4:length]


def recv_packet(sock):
    """One TPKT, or None when the server closed the connection."""
    data = b""
    while len(data) < 4 or len(data) < int.from_bytes(data[2:4], "big"):
        chunk = sock.recv((4 if len(data) < 4 else int.from_bytes(data[2:4], "big")) - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def failures(host):
    return sum(1 for line in host.log if FAILURE.search(line))


def send_cut(host, port, sequence, index, length):
    """Sends the PDUs before `index` whole and that one cut; the server's first answer to
    it, or None when it closed the connection after logging one failure."""
    with host.cond:
        before = failures(host)
    with socket.create_connection(("127.0.0.1", port), timeout=20) as sock:
        for name, packet, replies in sequence[:index]:
            sock.sendall(packet)
            for _ in range(replies):
                assert recv_packet(sock), f"closed after the whole {name}"
        sock.sendall(cut(sequence[index][1], length))
        while True:  # the answers of the share layer may bring display updates along
            answer = recv_packet(sock)
            if answer is None or sequence[index][2]:
                break
    if answer is None:
        with host.cond:
            assert host.cond.wait_for(lambda: failures(host) == before + 1, 20), \
                f"{sequence[index][0]} cut at {length}: no failure logged\n" + "\n".join(host.log[-20:])
    return answer


def test_every_connection_pdu_cut_at_every_length_is_dropped_with_a_log_line(start_host):
    port = free_port()
    host = start_host(ports=str(port), security="RDP", properties={"Security/AllowUnencrypted": "1"})
    sequence = plain_sequence()
    for index, (name, packet, _) in enumerate(sequence):
        for length in range(4, len(packet)):
            answer = send_cut(host, port, sequence, index, length)
            # A Connection Request whole up to its cookie, or with the cookie cut short,
            # is still one, answered by a Connection Confirm.
            valid = name == "connection request" and length >= 11
            assert (answer is not None) == valid, f"{name} cut at {length} of {len(packet)}: {answer!r}"
            if valid:
                assert answer[5] == 0xD0, answer.hex()


def test_a_cut_security_exchange_is_dropped_with_a_log_line(start_host):
    port = free_port()
    host = start_host(ports=str(port), security="RDP")
    exchange = struct.pack("<II", SEC_EXCHANGE, 72) + bytes(72)
    sequence = [("connection request", x224_request(0), 1),
                ("connect initial", tpkt(connect_initial(core_data() + security_data(0x2))), 1),
                ("erect domain", tpkt(ERECT_DOMAIN), 0), ("attach user", tpkt(ATTACH_USER), 1),
                ("join 1002", tpkt(channel_join(1002)), 1), ("join 1003", tpkt(channel_join(1003)), 1),
                ("security exchange", tpkt(send_data_request(exchange)), 0)]
    packet = sequence[-1][1]
    for length in range(4, len(packet)):
        assert send_cut(host, port, sequence, len(sequence) - 1, length) is None
