#!/usr/bin/env python3
"""Entrance forwarder against socat, side by side in one run (not a test).

  sudo bench/net/forwarder_bench.py [--dev build-release/bin/velto-dev] [--seconds 5] [--idle 1000]

Everything runs inside a network namespace made for the run (removed at the end):
iperf3's server is the gateway; `velto-dev forwarder` and `socat TCP-LISTEN:…,fork
TCP:…` relay to it. It prints

  1. iperf3 throughput through each relay, 1 and 8 streams, both directions;
  2. a forwarder's resident memory per idle connection at --idle connections;
  3. what `strace -f -c` counts of process-creating calls in that forwarder while
     it served them (threads of the runtime, no child per connection).
Use a release build (cmake --preset release) for numbers worth comparing.
Needs root, iperf3, socat and strace (scripts/deps installs them).
"""
import argparse
import json
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GATEWAY_PORT = 5201
SOCAT_PORT = 6201
HOLD_PORT = 7201


class Namespace:
    def __init__(self):
        self.name = "vb" + uuid.uuid4().hex[:10]
        subprocess.run(["ip", "netns", "add", self.name], check=True)
        self.procs = []
        self.run(["ip", "link", "set", "lo", "up"], check=True)

    def cmd(self, args):
        return ["ip", "netns", "exec", self.name] + list(args)

    def run(self, args, **kw):
        return subprocess.run(self.cmd(args), **kw)

    def popen(self, args, **kw):
        p = subprocess.Popen(self.cmd(args), start_new_session=True, **kw)
        self.procs.append(p)
        return p

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    os.killpg(p.pid, signal.SIGKILL)
                    p.wait()
        subprocess.run(["ip", "netns", "del", self.name])


def wait_port(ns, port):
    probe = f"import socket; socket.create_connection(('127.0.0.1', {port}), 1).close()"
    for _ in range(200):
        if ns.run(["python3", "-c", probe], capture_output=True).returncode == 0:
            return
        time.sleep(0.05)
    sys.exit(f"nothing listens on {port}")


def iperf(ns, port, streams, reverse, seconds):
    args = ["iperf3", "-c", "127.0.0.1", "-p", str(port), "-P", str(streams), "-t", str(seconds), "-J"]
    if reverse:
        args.append("-R")
    out = ns.run(args, capture_output=True, text=True)
    if out.returncode != 0:
        return None
    return json.loads(out.stdout)["end"]["sum_received"]["bits_per_second"] / 1e9


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def forwarder_pid(strace_pid):
    """velto-dev's pid under `ip netns exec … strace …`."""
    for _ in range(100):
        out = subprocess.run(["pgrep", "-P", str(strace_pid)], capture_output=True, text=True).stdout.split()
        if out:
            return int(out[0])
        time.sleep(0.05)
    sys.exit("velto-dev did not start under strace")


def hold_server(ns):
    """A gateway inside the namespace that accepts connections and keeps them."""
    code = (
        "import socket,sys,resource\n"
        "resource.setrlimit(resource.RLIMIT_NOFILE,(8192,resource.getrlimit(resource.RLIMIT_NOFILE)[1]))\n"
        f"s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(('127.0.0.1',{HOLD_PORT}))\n"
        "s.listen(4096); held=[]\n"
        "while True: held.append(s.accept()[0])\n")
    return ns.popen(["python3", "-c", code])


def open_idle(ns, port, count):
    """Opens `count` idle connections from inside the namespace; the returned
    process keeps them until it is ended."""
    code = (
        "import socket,sys,resource,time\n"
        "resource.setrlimit(resource.RLIMIT_NOFILE,(8192,resource.getrlimit(resource.RLIMIT_NOFILE)[1]))\n"
        f"c=[socket.create_connection(('127.0.0.1',{port})) for _ in range({count})]\n"
        "print('open', flush=True); time.sleep(3600)\n")
    p = ns.popen(["python3", "-c", code], stdout=subprocess.PIPE, text=True)
    assert p.stdout.readline().strip() == "open"
    return p


def status(fwd):
    fwd.stdin.write("status\n")
    fwd.stdin.flush()
    return json.loads(fwd.stdout.readline())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dev", default=os.path.join(ROOT, "build-release", "bin", "velto-dev"))
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--idle", type=int, default=1000)
    a = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("run as root (network namespaces)")
    for tool in ("iperf3", "socat", "strace"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: run scripts/deps")

    data = tempfile.mkdtemp(prefix="velto-bench-")
    env = dict(os.environ, VELTO_DATA_DIR=data)
    env.pop("VELTO_TEST_TIME_SCALE", None)
    ns = Namespace()
    try:
        ns.popen(["iperf3", "-s", "-p", str(GATEWAY_PORT)], stdout=subprocess.DEVNULL)
        ns.popen(["socat", f"TCP-LISTEN:{SOCAT_PORT},bind=127.0.0.1,reuseaddr,fork",
                  f"TCP:127.0.0.1:{GATEWAY_PORT}"])
        hold_server(ns)
        wait_port(ns, GATEWAY_PORT)
        wait_port(ns, SOCAT_PORT)
        wait_port(ns, HOLD_PORT)
        fwd = ns.popen([a.dev, "forwarder", "start", "bench", "--upstreams", f"127.0.0.1:{GATEWAY_PORT}"],
                       env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                       text=True, bufsize=1)
        fwd_port = int(fwd.stdout.readline())
        print(f"iperf3, {a.seconds} s per run, Gbit/s received")
        print(f"{'streams':>8} {'direction':>10} {'forwarder':>10} {'socat':>10}")
        fmt = lambda v: f"{v:10.2f}" if v is not None else f"{'failed':>10}"
        for streams in (1, 8):
            for reverse in (False, True):
                fw = iperf(ns, fwd_port, streams, reverse, a.seconds)
                so = iperf(ns, SOCAT_PORT, streams, reverse, a.seconds)
                print(f"{streams:>8} {'download' if reverse else 'upload':>10} {fmt(fw)} {fmt(so)}")

        # Idle connections, to a gateway that holds them, through a forwarder
        # that runs under strace (which filters only the process-creating calls
        # and leaves memory alone).
        strace_out = os.path.join(data, "strace.txt")
        tracer = ns.popen(
            ["strace", "-f", "-c", "--seccomp-bpf", "-o", strace_out, "-e", "trace=clone,clone3,fork,vfork,execve",
             a.dev, "forwarder", "start", "idle", "--upstreams", f"127.0.0.1:{HOLD_PORT}"],
            env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1)
        idle_port = int(tracer.stdout.readline())
        idle_pid = forwarder_pid(tracer.pid)
        time.sleep(0.5)
        before = rss_kib(idle_pid)
        clients = open_idle(ns, idle_port, a.idle)
        for _ in range(600):
            if status(tracer)["active"] >= a.idle:
                break
            time.sleep(0.1)
        after = rss_kib(idle_pid)
        per = (after - before) / a.idle
        print(f"\nidle connections: {a.idle}, forwarder RSS {before} KiB -> {after} KiB, "
              f"{per:.1f} KiB per connection (limit 100 KB)")
        served = status(tracer)["accepted"]
        os.killpg(clients.pid, signal.SIGKILL)
        tracer.stdin.write("stop\n")
        tracer.stdin.flush()
        tracer.wait(60)
        print(f"\nprocess-creating calls in the forwarder (strace -f -c) while it served {served} connections")
        print("(threads of the runtime and one run of the system-proxy tool; no child per connection):")
        with open(strace_out) as f:
            print(f.read().rstrip())
    finally:
        ns.close()
        shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    main()
