#!/usr/bin/env python3
"""A real client's logon while other peers stall in their negotiation (not a test).

  bench/rdp/logon_under_stall.py [--build build] [--stalled 300] [--rounds 5]

crde-host runs the plug-in under TLS, and xfreerdp logs on from a private Xvfb while
other peers stall: a third ask for TLS and never send their ClientHello, a third send
a cut TPKT header, a third say nothing. The client reaches the host through a relay
here that notes when its connection came, so the logon is timed from the client's
connection to the host's logon callback, without the client's own start-up (the time
from its launch is printed as well). Three kinds of round, each on a fresh host, in
turns:

  none       no stalled peers
  held       the stalled peers are in place (each negotiation answered) before the
             client starts
  arriving   the stalled peers connect the moment the client does, just ahead of it

Prints the median and the worst of each kind.

Needs xfreerdp, Xvfb and openssl; the build's crde-host and plug-in (the targets
crde-host and CorvCRDP).
"""
import argparse
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def x224_request(protocols):
    body = b"Cookie: mstshash=bench\r\n" + bytes([1, 0, 8, 0]) + protocols.to_bytes(4, "little")
    x224 = bytes([6 + len(body), 0xE0, 0, 0, 0, 0, 0]) + body
    return bytes([3, 0]) + (4 + len(x224)).to_bytes(2, "big") + x224


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Host:
    """crde-host with the plug-in; notes when each of its output lines came."""

    def __init__(self, build, config, folder):
        path = folder / "host.json"
        path.write_text(json.dumps(config))
        self.cond = threading.Condition()
        self.lines, self.log = [], []
        self.proc = subprocess.Popen(
            [str(build / "bin" / "crde-host"), "--plugin", str(build / "rdp-server" / "libCorvCRDP.so"),
             "--config", str(path)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            start_new_session=True)
        for stream, into, is_json in ((self.proc.stdout, self.lines, True), (self.proc.stderr, self.log, False)):
            threading.Thread(target=self._read, args=(stream, into, is_json), daemon=True).start()

    def _read(self, stream, into, is_json):
        for line in stream:
            with self.cond:
                into.append((time.monotonic(), json.loads(line) if is_json else line))
                self.cond.notify_all()

    def wait(self, found, timeout):
        with self.cond:
            if not self.cond.wait_for(found, timeout):
                raise RuntimeError("crde-host: nothing came in time:\n" + "".join(l for _, l in self.log[-20:]))

    def wait_listening(self, port):
        self.wait(lambda: any("TCP server listening" in l for _, l in self.log), 30)
        deadline = time.monotonic() + 30
        while True:  # it listens on its input thread a moment after it logs the port
            try:
                socket.create_connection(("127.0.0.1", port), timeout=5).close()
                return
            except ConnectionRefusedError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.01)

    def logon_time(self, timeout=120):
        found = lambda: [t for t, l in self.lines if l.get("event") == "logon" and l.get("accepted")]
        self.wait(found, timeout)
        with self.cond:
            return found()[0]

    def stop(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.close()
            self.proc.wait(timeout=60)
        except (BrokenPipeError, subprocess.TimeoutExpired):
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()


class Relay:
    """Carries one client connection to the host; notes when the client connected and
    runs `ahead` before it connects on."""

    def __init__(self, target_port, ahead):
        self.target, self.ahead = target_port, ahead
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.connected = None
        self.sockets = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        try:
            client, _ = self.listener.accept()
        except OSError:
            return
        self.connected = time.monotonic()
        self.ahead()
        upstream = socket.create_connection(("127.0.0.1", self.target))
        for s in (client, upstream):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sockets = [client, upstream]
        threading.Thread(target=self._pump, args=(client, upstream), daemon=True).start()
        self._pump(upstream, client)

    @staticmethod
    def _pump(src, dst):
        try:
            while data := src.recv(65536):
                dst.sendall(data)
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self):
        self.listener.close()
        for s in self.sockets:
            s.close()


def open_stalled(port, count, peers, answered):
    """Adds the stalled peers to `peers`; with `answered`, returns once each negotiation
    has its confirm."""
    for i in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        peers.append(s)
        if i % 3 == 0:
            s.sendall(x224_request(1))
        elif i % 3 == 1:
            s.sendall(b"\x03\x00\x00\x13\x0e\xe0")
    for s in peers[::3] if answered else []:
        confirm = b""
        while len(confirm) < 19 and (chunk := s.recv(19 - len(confirm))):
            confirm += chunk


def start_xvfb():
    read, write = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    os.close(write)
    with os.fdopen(read) as f:
        number = f.readline().strip()
    if not number:
        raise RuntimeError("Xvfb did not start")
    return proc, ":" + number


def one_round(build, folder, display, cert, key, kind, stalled):
    """Seconds from the client's connection and from its launch to its logon."""
    port = free_port()
    host = Host(build, {"ports": str(port), "security": "TLS", "cert": cert, "key": key, "pattern": "black",
                        "screens": [{"width": 640, "height": 480, "bpp": 32}],
                        "users": [{"user": "alice", "password": "secret", "domain": "lab"}]}, folder)
    relay, client, peers = None, None, []
    try:
        host.wait_listening(port)
        relay = Relay(port, lambda: open_stalled(port, stalled, peers, False) if kind == "arriving" else None)
        if kind == "held":
            open_stalled(port, stalled, peers, True)
        launched = time.monotonic()
        client = subprocess.Popen(
            ["xfreerdp", f"/v:127.0.0.1:{relay.port}", "/u:alice", "/d:lab", "/p:secret", "/sec:tls",
             "/cert:ignore", "/size:800x600"],
            env=dict(os.environ, DISPLAY=display, HOME=str(folder)), stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        logon = host.logon_time()
        return logon - relay.connected, logon - launched
    finally:
        if client:
            os.killpg(client.pid, signal.SIGTERM)
            client.wait()
        for s in peers:
            s.close()
        if relay:
            relay.close()
        host.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build", help="the build folder (default: build)")
    parser.add_argument("--stalled", type=int, default=300, help="stalled peers per round (default: 300)")
    parser.add_argument("--rounds", type=int, default=5, help="rounds of each kind (default: 5)")
    args = parser.parse_args()
    build = (ROOT / args.build).resolve()
    folder = Path(tempfile.mkdtemp(prefix="crdp-logon-"))
    cert, key = str(folder / "cert.pem"), str(folder / "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=crdp-bench"], check=True, capture_output=True)
    xvfb, display = start_xvfb()
    kinds = ["none", "held", "arriving"]
    times = {kind: [] for kind in kinds}
    try:
        for i in range(args.rounds):
            for kind in kinds[i % 3:] + kinds[:i % 3]:
                times[kind].append(one_round(build, folder, display, cert, key, kind, args.stalled))
                print(f"round {i + 1}, {kind}: {times[kind][-1][0]:.3f} s from the connection, "
                      f"{times[kind][-1][1]:.3f} s from the launch", file=sys.stderr)
    finally:
        os.killpg(xvfb.pid, signal.SIGTERM)
        xvfb.wait()
    print(f"xfreerdp logon under TLS beside {args.stalled} stalled peers, {args.rounds} rounds each;"
          " median (worst) in seconds")
    print(f"{'':10}{'from its connection':>22}{'from its launch':>22}")
    for kind, rows in times.items():
        cells = [f"{statistics.median(c):.3f} ({max(c):.3f})" for c in zip(*rows)]
        print(f"{kind:10}{cells[0]:>22}{cells[1]:>22}")


if __name__ == "__main__":
    main()
