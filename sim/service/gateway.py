#!/usr/bin/python3
"""The service's gateway entry, as far as a proxy core's route needs it.

    gateway.py [--uuid UUID] [--listen HOST:PORT]

Reads the plain VLESS request header (version 0, the user id, add-ons, command 1 for
TCP, port, address), closes the connection at once when the user id is not UUID (any
user id when no --uuid is given) or the command is not TCP, and otherwise connects to
the named address and relays both ways, answering with the VLESS response header
(version 0, no add-ons). A connection whose first byte is not 0 is a VM's own tunnel
(the agent stand-in's line, see sim/vm/agentvpn.py): everything it sends is echoed,
except a plain HTTP GET, which is answered "204 No Content": the gateway is also the
demo's check address, the one the proxy cores' delay tests fetch.
Prints the port it listens on as the first line of standard output; port 0 (the
default) lets the system choose. Runs until killed; SIGINT and SIGTERM end it quietly.
"""

import argparse
import ipaddress
import signal
import socket
import struct
import sys
import threading
import uuid


def exact(sock, n):
    buf = b""
    while len(buf) < n:
        piece = sock.recv(n - len(buf))
        if not piece:
            raise ConnectionError("early end of stream")
        buf += piece
    return buf


def read_request(sock):
    """The request header after its version byte."""
    user = uuid.UUID(bytes=exact(sock, 16))
    exact(sock, exact(sock, 1)[0])
    command = exact(sock, 1)[0]
    port = struct.unpack(">H", exact(sock, 2))[0]
    kind = exact(sock, 1)[0]
    if kind == 1:
        host = str(ipaddress.IPv4Address(exact(sock, 4)))
    elif kind == 2:
        host = exact(sock, exact(sock, 1)[0]).decode("idna")
    elif kind == 3:
        host = str(ipaddress.IPv6Address(exact(sock, 16)))
    else:
        raise ConnectionError("unknown address type")
    return user, command, host, port


def copy(src, dst, prefix=b""):
    try:
        if prefix:
            dst.sendall(prefix)
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def answer_check(conn, first):
    """Answers a plain HTTP GET with 204; anything else read on the way is echoed."""
    head = first
    while b"\r\n\r\n" not in head and len(head) < 8192:
        piece = conn.recv(4096)
        if not piece:
            break
        head += piece
        if not head.startswith(b"GET "[: len(head)]):
            break
    if head.startswith(b"GET ") and b"\r\n\r\n" in head:
        conn.sendall(b"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        return
    copy(conn, conn, head)


def handle(conn, expected):
    up = None
    try:
        first = exact(conn, 1)
        if first == b"G":
            answer_check(conn, first)
            return
        if first != b"\x00":
            copy(conn, conn, first)
            return
        user, command, host, port = read_request(conn)
        if user != (expected or user) or command != 1:
            return
        up = socket.create_connection((host, port), 10)
        up.settimeout(None)
        back = threading.Thread(target=copy, args=(up, conn, b"\x00\x00"), daemon=True)
        back.start()
        copy(conn, up)
        back.join()
    except (OSError, ValueError, ConnectionError):
        pass
    finally:
        for s in (conn, up):
            if s is not None:
                s.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--uuid", type=uuid.UUID)
    ap.add_argument("--listen", default="127.0.0.1:0")
    args = ap.parse_args()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: sys.exit(0))
    host, _, port = args.listen.rpartition(":")
    listener = socket.create_server((host.strip("[]"), int(port)), backlog=128)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=handle, args=(conn, args.uuid), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
