#!/usr/bin/env python3
"""Entrance forwarder against socat, side by side in one run (not a test).

  sudo bench/net/forwarder_bench.py [--dev build-release/bin/velto-dev] [--seconds 5] [--rounds 3] [--idle 1000]

Everything runs inside a network namespace made for the run (removed at the end):
iperf3's server is the gateway; `velto-dev forwarder` and `socat -b 32768
TCP-LISTEN:…,fork TCP:…` (the forwarder's copy buffer size, so both move data in
equal pieces) relay to it. It prints

  1. iperf3 throughput through each relay, 1 and 8 streams, both directions, and
     the CPU time each relay spent per Gbit carried; the two relays run in turns,
     the first of each round alternating, for --rounds rounds; medians, and the
     median of the per-round ratios forwarder / socat;
  2. proportional memory (PSS, the forwarder's process or socat with all its
     children) per connection at --idle connections to an echoing gateway, read once
     the relay holds every connection (its upstream connected, socat's child forked
     for each): idle, right after each carried 32 KiB both ways, and after a few
     idle seconds, with the ratio forwarder / socat;
  3. what `strace -f -c` counts of process-creating calls in a forwarder while it
     served --idle connections (threads of the runtime, no child per connection).
Use a release build (cmake --preset release) for numbers worth comparing.
Needs root, iperf3, socat and strace (scripts/deps installs them).
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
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


def cpu_seconds(pid):
    """User and system time of a process and of its children it has reaped."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return sum(int(v) for v in fields[11:15]) / os.sysconf("SC_CLK_TCK")


def pss_kib(pid, with_children=False):
    """Proportional set size of a process (and of its children), in KiB."""
    pids = [pid]
    if with_children:
        out = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout
        pids += [int(p) for p in out.split()]
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                total += next(int(line.split()[1]) for line in f if line.startswith("Pss:"))
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


def median(values):
    return statistics.median(values) if values else None


def forwarder_pid(strace_pid):
    """velto-dev's pid under `ip netns exec … strace …`."""
    for _ in range(100):
        out = subprocess.run(["pgrep", "-P", str(strace_pid)], capture_output=True, text=True).stdout.split()
        if out:
            return int(out[0])
        time.sleep(0.05)
    sys.exit("velto-dev did not start under strace")


def echo_server(ns, port):
    """A gateway inside the namespace that keeps every connection and echoes what
    arrives on it."""
    code = (
        "import resource, selectors, socket\n"
        "resource.setrlimit(resource.RLIMIT_NOFILE,(8192,resource.getrlimit(resource.RLIMIT_NOFILE)[1]))\n"
        f"s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(('127.0.0.1',{port}))\n"
        "s.listen(4096); s.setblocking(False); sel=selectors.DefaultSelector(); sel.register(s, selectors.EVENT_READ)\n"
        "while True:\n"
        "  for key, _ in sel.select():\n"
        "    if key.fileobj is s:\n"
        "      c=s.accept()[0]; sel.register(c, selectors.EVENT_READ)\n"
        "      continue\n"
        "    try: data=key.fileobj.recv(65536)\n"
        "    except OSError: data=b''\n"
        "    if data: key.fileobj.setblocking(True); key.fileobj.sendall(data); key.fileobj.setblocking(False)\n"
        "    else: sel.unregister(key.fileobj); key.fileobj.close()\n")
    return ns.popen(["python3", "-c", code])


# Inside the namespace: "open" opens the connections, "data" sends 32 KiB on each
# and reads it back, "close" closes them; each answers one line when done.
CLIENTS = """
import resource, socket, sys
resource.setrlimit(resource.RLIMIT_NOFILE, (8192, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
port, count = int(sys.argv[1]), int(sys.argv[2])
conns = []
for line in sys.stdin:
    cmd = line.strip()
    if cmd == "open":
        conns = [socket.create_connection(("127.0.0.1", port)) for _ in range(count)]
    elif cmd == "data":
        piece = b"x" * 32768
        for c in conns:
            c.sendall(piece)
            got = 0
            while got < len(piece):
                got += len(c.recv(65536))
    elif cmd == "close":
        for c in conns:
            c.close()
        conns = []
    print(cmd, flush=True)
"""


class Clients:
    def __init__(self, ns, port, count):
        self.proc = ns.popen(["python3", "-c", CLIENTS, str(port), str(count)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True, bufsize=1)

    def do(self, cmd):
        self.proc.stdin.write(cmd + "\n")
        self.proc.stdin.flush()
        assert self.proc.stdout.readline().strip() == cmd


def status(fwd):
    fwd.stdin.write("status\n")
    fwd.stdin.flush()
    return json.loads(fwd.stdout.readline())


def throughput(ns, relays, seconds, rounds):
    """relays: name -> (port, pid). Prints the table."""
    names = list(relays)
    print(f"iperf3, {seconds} s per run, {rounds} rounds in turns: median Gbit/s received, "
          "median CPU seconds per Gbit carried")
    print(f"{'streams':>8} {'direction':>10} " + " ".join(f"{n + ' Gb/s':>14} {n + ' s/Gb':>14}" for n in names)
          + f" {'ratio Gb/s':>11} {'ratio CPU':>10}")
    for streams in (1, 8):
        for reverse in (False, True):
            rate = {n: [] for n in names}
            cpu = {n: [] for n in names}
            for r in range(rounds):
                for n in (names if r % 2 == 0 else names[::-1]):
                    port, pid = relays[n]
                    before = cpu_seconds(pid)
                    gbps = iperf(ns, port, streams, reverse, seconds)
                    time.sleep(0.3)  # socat's parent reaps the run's children
                    if gbps:
                        rate[n].append(gbps)
                        cpu[n].append((cpu_seconds(pid) - before) / (gbps * seconds))
            a, b = names
            ratio_rate = median([x / y for x, y in zip(rate[a], rate[b])])
            ratio_cpu = median([x / y for x, y in zip(cpu[a], cpu[b]) if y > 0])
            fmt = lambda v, w=14: f"{v:{w}.3f}" if v is not None else f"{'failed':>{w}}"
            print(f"{streams:>8} {'download' if reverse else 'upload':>10} "
                  + " ".join(f"{fmt(median(rate[n]))} {fmt(median(cpu[n]))}" for n in names)
                  + f" {fmt(ratio_rate, 11)} {fmt(ratio_cpu, 10)}")


def upstream_connections(ns, upstream_port):
    """Established connections to the gateway, counted at the connecting side."""
    out = ns.run(["ss", "-Htn", "state", "established", "dst", f"127.0.0.1:{upstream_port}"],
                 capture_output=True, text=True).stdout
    return len(out.splitlines())


def wait_held(ns, name, pid, children, upstream_port, count):
    """Waits until the relay holds all `count` connections: each has its upstream
    connection, and socat has forked its child for each."""
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        forked = len(subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split())
        if upstream_connections(ns, upstream_port) >= count and (not children or forked >= count):
            return
        time.sleep(0.1)
    sys.exit(f"{name} did not hold {count} connections within 120 s")


def memory(ns, relays, count, idle_wait, upstream_port):
    """relays: name -> (port, pid, with_children). PSS per connection in three states,
    each read once the relay holds every connection."""
    rows = {}
    for name, (port, pid, children) in relays.items():
        base = pss_kib(pid, children)
        clients = Clients(ns, port, count)
        clients.do("open")
        wait_held(ns, name, pid, children, upstream_port, count)
        idle = pss_kib(pid, children)
        clients.do("data")
        carried = pss_kib(pid, children)
        time.sleep(idle_wait)
        rested = pss_kib(pid, children)
        clients.do("close")
        clients.proc.stdin.close()
        clients.proc.wait(30)
        rows[name] = [(v - base) / count for v in (idle, carried, rested)]
    print(f"\nPSS per connection at {count} connections, KiB (after 32 KiB each way; then {idle_wait} s idle)")
    print(f"{'':>12} {'idle':>8} {'carried':>8} {'rested':>8}")
    for name, vals in rows.items():
        print(f"{name:>12} " + " ".join(f"{v:8.1f}" for v in vals))
    a, b = list(rows)
    print(f"{'ratio':>12} " + " ".join(f"{x / y:8.2f}" if y > 0 else f"{'-':>8}" for x, y in zip(rows[a], rows[b])))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dev", default=os.path.join(ROOT, "build-release", "bin", "velto-dev"))
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=3)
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

    def forwarder(key, upstream_port):
        p = ns.popen([a.dev, "forwarder", "start", key, "--upstreams", f"127.0.0.1:{upstream_port}"],
                     env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                     text=True, bufsize=1)
        return p, int(p.stdout.readline())

    def socat(port, upstream_port):
        p = ns.popen(["socat", "-b", "32768", f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork,backlog=4096",
                      f"TCP:127.0.0.1:{upstream_port}"], stderr=subprocess.DEVNULL)
        wait_port(ns, port)
        return p

    try:
        ns.popen(["iperf3", "-s", "-p", str(GATEWAY_PORT)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        echo_server(ns, HOLD_PORT)
        wait_port(ns, GATEWAY_PORT)
        wait_port(ns, HOLD_PORT)
        fwd, fwd_port = forwarder("bench", GATEWAY_PORT)
        so = socat(SOCAT_PORT, GATEWAY_PORT)
        throughput(ns, {"forwarder": (fwd_port, fwd.pid), "socat": (SOCAT_PORT, so.pid)}, a.seconds, a.rounds)

        mem_fwd, mem_port = forwarder("memory", HOLD_PORT)
        mem_so = socat(SOCAT_PORT + 1, HOLD_PORT)
        memory(ns, {"forwarder": (mem_port, mem_fwd.pid, False), "socat": (SOCAT_PORT + 1, mem_so.pid, True)},
               a.idle, 8, HOLD_PORT)

        # Idle connections through a forwarder that runs under strace (which
        # filters only the process-creating calls).
        strace_out = os.path.join(data, "strace.txt")
        tracer = ns.popen(
            ["strace", "-f", "-c", "--seccomp-bpf", "-o", strace_out, "-e", "trace=clone,clone3,fork,vfork,execve",
             a.dev, "forwarder", "start", "idle", "--upstreams", f"127.0.0.1:{HOLD_PORT}"],
            env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1)
        idle_port = int(tracer.stdout.readline())
        forwarder_pid(tracer.pid)
        clients = Clients(ns, idle_port, a.idle)
        clients.do("open")
        for _ in range(600):
            if status(tracer)["active"] >= a.idle:
                break
            time.sleep(0.1)
        served = status(tracer)["accepted"]
        clients.do("close")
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
