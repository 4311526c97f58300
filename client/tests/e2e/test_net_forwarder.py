"""Entrance forwarders through velto-dev: relaying to echo gateways, fail-over
between entries, the connection limit and stopping."""
import resource
import select
import selectors
import socket
import subprocess
import threading

import pytest

from net_fixtures import (Forwarder, dev_env, echo_gateway, free_port, kill, log_text, need_root, netns,
                          tcp_round_trip, wait_for, wait_port)


def test_round_trip_and_fail_over_to_the_second_entry(netns, dev_env):
    ns = netns()
    p1, p2 = free_port(), free_port()
    first = echo_gateway(ns, p1)
    echo_gateway(ns, p2)
    fw = Forwarder(ns, dev_env, "vm1", [f"127.0.0.1:{p1}", f"127.0.0.1:{p2}"])
    assert tcp_round_trip(ns, fw.port, "one") == "one"
    st = fw.status()
    assert (st["accepted"], st["current"], st["paths"]) == (1, 0, {"bound": 0, "default": 1})

    kill(first)
    assert tcp_round_trip(ns, fw.port, "two") == "two"
    st = fw.status()
    assert st["current"] == 1
    assert st["errors"] == {"refused": 1}
    assert st["paths"] == {"bound": 0, "default": 2}
    assert (st["accepted"], st["failed"], st["rejected"]) == (2, 0, 0)
    assert f"入口切换到 127.0.0.1:{p2}（第 2 个）" in log_text(dev_env)
    # The entry that worked stays first: no new failure.
    assert tcp_round_trip(ns, fw.port, "three") == "three"
    assert fw.status()["errors"] == {"refused": 1}
    fw.stop()
    log = log_text(dev_env)
    assert f"入口转发器已启动：127.0.0.1:{fw.port}，2 个入口" in log
    assert f"入口转发器已停止（端口 {fw.port}）" in log


def test_all_entries_down_closes_and_logs_once(netns, dev_env):
    ns = netns()
    fw = Forwarder(ns, dev_env, "vm1#relay", [f"127.0.0.1:{free_port()}"], ["--no-local-proxy"])
    assert tcp_round_trip(ns, fw.port, "x") == ""
    assert tcp_round_trip(ns, fw.port, "x") == ""
    st = fw.status()
    assert (st["failed"], st["down_reports"], st["last_error"]) == (2, 1, "refused")
    assert log_text(dev_env).count("所有入口都连不上（refused），已关闭虚拟机的连接（30 秒内不再重复记录）") == 1
    fw.stop()


class HoldingServer:
    """Accepts connections and keeps them open without a word."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(2048)
        self.port = self.sock.getsockname()[1]
        self.held = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        sel = selectors.DefaultSelector()
        sel.register(self.sock, selectors.EVENT_READ)
        while not self.stop.is_set():
            for _ in sel.select(0.1):
                conn, _ = self.sock.accept()
                self.held.append(conn)

    def close(self):
        self.stop.set()
        self.thread.join()
        for c in self.held:
            c.close()
        self.sock.close()


def clean_up(fw, clients, gateway):
    for c in clients:
        c.close()
    if fw.proc.poll() is None:
        fw.proc.kill()
        fw.proc.wait()
    gateway.close()


def test_connection_limit_and_stop_closes_everything(dev_env):
    # Root namespace, loopback only: the clients and the gateway live in this
    # process, which needs room for about 2,100 descriptors.
    need_root()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
    gateway = HoldingServer()
    fw = Forwarder(None, dev_env, "vm1", [f"127.0.0.1:{gateway.port}"])
    clients = []
    try:
        for _ in range(1024):
            clients.append(socket.create_connection(("127.0.0.1", fw.port)))
        wait_for(lambda: fw.status()["active"] == 1024, "1,024 relays", timeout=120)
        last = socket.create_connection(("127.0.0.1", fw.port))
        last.settimeout(10)
        assert last.recv(1) == b""  # closed at once
        last.close()
        st = fw.status()
        assert (st["accepted"], st["rejected"], st["active"]) == (1024, 1, 1024)

        fw.stop()
        for c in clients:
            c.settimeout(10)
            try:
                assert c.recv(1) == b""
            except ConnectionResetError:
                pass
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", fw.port))  # the port is free again
    finally:
        clean_up(fw, clients, gateway)


@pytest.mark.parametrize("hard", [64, 4096])
def test_out_of_descriptors_connections_are_served_or_refused(dev_env, hard):
    # Started under a soft limit of 64: the forwarder raises it to the hard limit. With
    # room, every connection is relayed; without, the ones that would leave too few
    # descriptors are taken off the listener's queue, closed and counted as refused,
    # never left waiting, and the relayed ones never fail for want of an upstream
    # descriptor (which would blame the entries in the log).
    gateway = HoldingServer()
    fw = Forwarder(None, dev_env, "vm1", [f"127.0.0.1:{gateway.port}"],
                   preexec=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (64, hard)))
    clients = []
    try:
        for _ in range(100):
            clients.append(socket.create_connection(("127.0.0.1", fw.port)))
        wait_for(lambda: (lambda st: st["accepted"] + st["rejected"] == 100 and
                          st["active"] + st["failed"] == st["accepted"])(fw.status()),
                 "every connection served or refused")
        st = fw.status()
        refusals = "文件描述符已用完，已拒绝虚拟机的新连接"
        if hard == 64:
            assert st["rejected"] > 0 and st["active"] > 0 and st["failed"] == 0
            assert log_text(dev_env).count(refusals) == 1  # once in 30 s
            assert "所有入口都连不上" not in log_text(dev_env)
        else:
            assert (st["accepted"], st["active"], st["rejected"]) == (100, 100, 0)
            assert refusals not in log_text(dev_env)
        # The refused and failed ones are closed (readable: the gateway never speaks),
        # the relayed ones stay open.
        wait_for(lambda: len(select.select(clients, [], [], 0)[0]) == 100 - st["active"], "the closes")
        fw.stop()
    finally:
        clean_up(fw, clients, gateway)


class EchoServer(HoldingServer):
    """Keeps its connections and echoes what arrives on them."""

    def serve(self):
        sel = selectors.DefaultSelector()
        sel.register(self.sock, selectors.EVENT_READ)
        while not self.stop.is_set():
            for key, _ in sel.select(0.1):
                if key.fileobj is self.sock:
                    conn, _ = self.sock.accept()
                    self.held.append(conn)
                    sel.register(conn, selectors.EVENT_READ)
                    continue
                data = key.fileobj.recv(65536)
                if data:
                    key.fileobj.sendall(data)
                else:
                    sel.unregister(key.fileobj)


def pss_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("Pss:"))


def test_idle_relays_give_their_copy_buffers_back(dev_env):
    # 200 relays carry 32 KiB each way and fall silent: their copy buffers go back to
    # the system after a few seconds, and the relays still carry data afterwards.
    count, piece = 200, b"v" * 32768
    gateway = EchoServer()
    fw = Forwarder(None, dev_env, "vm1", [f"127.0.0.1:{gateway.port}"])
    clients = []
    try:
        clients = [socket.create_connection(("127.0.0.1", fw.port)) for _ in range(count)]
        wait_for(lambda: fw.status()["active"] == count, "the relays")
        idle = pss_kib(fw.proc.pid)

        def carry(c):
            c.settimeout(10)
            c.sendall(piece)
            got = b""
            while len(got) < len(piece):
                got += c.recv(65536)
            return got

        assert all(carry(c) == piece for c in clients)
        assert pss_kib(fw.proc.pid) - idle > count * 16  # buffers were taken
        wait_for(lambda: pss_kib(fw.proc.pid) - idle < count * 8, "the buffers to be given back")
        assert all(carry(c) == piece for c in clients[:20])
        assert fw.status()["active"] == count
        fw.stop()
    finally:
        clean_up(fw, clients, gateway)


# Inside the namespace: two VM connections; the first sends a request and closes its
# side, then reads until the relay closes it; the second stays open and silent.
HALF_CLOSE_CLIENT = """
import socket, sys
closing = socket.create_connection(("127.0.0.1", int(sys.argv[1])), 10)
staying = socket.create_connection(("127.0.0.1", int(sys.argv[1])), 10)
print("connected", flush=True)
sys.stdin.readline()
closing.sendall(b"request")
closing.shutdown(socket.SHUT_WR)
closing.settimeout(60)
print("closed" if closing.recv(1) == b"" else "data", flush=True)
sys.stdin.readline()
"""


def test_a_relay_whose_vm_side_closed_ends_when_the_upstream_stays_silent(netns, dev_env):
    # The gateway accepts and never answers. The relay of the connection that closed
    # its side ends after a short silence; the other keeps its relay.
    ns = netns()
    gateway = free_port()
    ns.popen(["socat", f"TCP-LISTEN:{gateway},bind=127.0.0.1,reuseaddr,fork", "EXEC:sleep 3600"],
             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(ns, gateway)
    fw = Forwarder(ns, dev_env, "vm1", [f"127.0.0.1:{gateway}"])
    client = ns.popen(["python3", "-c", HALF_CLOSE_CLIENT, str(fw.port)], stdin=subprocess.PIPE,
                      stdout=subprocess.PIPE, text=True)
    assert client.stdout.readline().strip() == "connected"
    wait_for(lambda: fw.status()["active"] == 2, "two relays")
    client.stdin.write("go\n")
    client.stdin.flush()
    assert client.stdout.readline().strip() == "closed"
    wait_for(lambda: fw.status()["active"] == 1, "the half-closed relay to end")
    client.stdin.write("done\n")
    client.stdin.flush()
    client.wait(timeout=10)
    fw.stop()
