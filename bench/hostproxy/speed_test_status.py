"""The node speed test over 100 nodes, one run, all on loopback: `hp_test` with the
service off (through a temporary core) and on (through the running core), the
latency of `hp_status` asked back to back while `hp_test` runs, and beside them a
plain `curl` of the running core's delay path for the same names with the same
number in flight as the client (32). Two kinds of node:
  answered   the stand-in core's "delays" switch answers each node's delay at once
             (20-119 ms), so the times are the client's and the controller's own;
  slow       each node is a listener of slow_nodes.py that waits the same fixed
             delay before it answers the CONNECT, so every probe is a real fetch of
             the check URL through a node that far away;
  dead       the same listeners waiting 6 s, past the probe's 5000 ms, as a
             subscription of dead nodes: every probe runs out its time.
hp_test and curl in turns, 3 rounds, medians; hp_status latencies pooled over the
rounds (median, p90, max), with the latency of an idle hp_status for reference.
A record, not a test: it fails only when a step does not work.

Runs as a pytest module on the end-to-end fixtures:
  VELTO_DEV=build/bin/velto-dev VELTO_SOURCE_DIR=$PWD VELTO_SIM_DIR=$PWD/sim \\
  /usr/bin/python3 -m pytest -s -p no:cacheprovider bench/hostproxy/speed_test_status.py
Needs tinyproxy, microsocks, nginx and curl (7.66 or later, for --parallel)."""
import collections
import json
import os
import statistics
import subprocess
import sys
import threading
import time
import urllib.parse

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "client", "tests", "e2e"))

from route_rig import free_port, wait_until  # noqa: E402
from test_hostproxy_service import ProxyRig  # noqa: E402

NODES = 100
IN_FLIGHT = 32
ROUNDS = 3
IDLE_ASKS = 20
DELAYS = [20 + (i * 37) % 100 for i in range(NODES)]  # fixed, 20-119 ms, spread over the ids
DEAD_MS = 6000
NAMES = [name for i in range(1, NODES + 1) for name in (f"n-{i}", f"n-{i}-pub")]  # what the client asks


def ms_since(start):
    return (time.perf_counter() - start) * 1000


def spread(samples):
    """median, p90 and max of latencies in ms."""
    p90 = statistics.quantiles(samples, n=10, method="inclusive")[8] if len(samples) > 1 else samples[0]
    return statistics.median(samples), p90, max(samples)


def node(i, port):
    return {"id": i, "name": f"节点{i}", "region": "本地",
            "outbound": {"type": "http", "server": "127.0.0.1", "server_port": port}}


def set_up(rig, kind):
    if kind == "answered":
        ports = [rig.nodes[0][0]] * NODES  # never reached: the switch answers first
        (rig.core_home / "switches.json").write_text(
            json.dumps({"delays": {f"n-{i + 1}": d for i, d in enumerate(DELAYS)}}))
    else:
        waits = DELAYS if kind == "slow" else [DEAD_MS] * NODES
        nodes = rig.popen(["python3", os.path.join(HERE, "slow_nodes.py"), *map(str, waits)])
        ports = json.loads(nodes.stdout.readline())
    rig.svc.config(host_proxy={"allowed": True, "reason": "", "block_domains": [],
                               "nodes": [node(i + 1, p) for i, p in enumerate(ports)]})


def status_ms(rig):
    start = time.perf_counter()
    rig.ok("hp_status", {"refresh": False})
    return ms_since(start)


def timed_under_status_asks(rig, kind):
    """hp_test's time and the hp_status latencies seen while it ran; checks the delays."""
    done = threading.Event()
    out = {}

    def run():
        start = time.perf_counter()
        try:
            out["reply"] = rig.invoke("hp_test")
        finally:
            out["ms"] = ms_since(start)
            done.set()

    worker = threading.Thread(target=run)
    worker.start()
    asks = []
    while not done.is_set():
        asks.append(status_ms(rig))
    worker.join()
    assert "ok" in out["reply"], out["reply"]
    got = [n["ms"] for n in out["reply"]["ok"]["nodes"]]
    if kind == "answered":
        assert got == DELAYS
    elif kind == "slow":
        assert all(g >= d for g, d in zip(got, DELAYS)), got
    else:
        assert got == [0] * NODES, got
    return out["ms"], asks


def curl_delays(rig, kind, folder):
    """ms for a plain curl of the running core's delay path for NAMES, IN_FLIGHT at a time."""
    port, secret = rig.controller()
    probe = urllib.parse.quote(rig.env["VELTO_TEST_CORE_CHECK_URL"], safe="")
    config = folder / "curl.conf"
    lines = [f'header = "Authorization: Bearer {secret}"', 'write-out = "%{http_code}\\n"']
    for name in NAMES:
        lines += [f'url = "http://127.0.0.1:{port}/proxies/{name}/delay?timeout=5000&url={probe}"',
                  'output = "/dev/null"']
    config.write_text("\n".join(lines) + "\n")
    start = time.perf_counter()
    r = subprocess.run(["curl", "-s", "-Z", "--parallel-immediate", "--parallel-max", str(IN_FLIGHT), "-m", "10",
                        "-K", str(config)], capture_output=True, text=True, timeout=120)
    took = ms_since(start)
    # Every node answers its delay (or runs out of time) and every twin is unknown (no node
    # has a resolver of its own).
    node_code = "504" if kind == "dead" else "200"
    assert collections.Counter(r.stdout.split()) == {node_code: NODES, "404": NODES}, r.stdout
    return took


def report(kind, rows):
    print(f"\n[{kind}] {NODES} nodes, {len(NAMES)} delay asks, {IN_FLIGHT} in flight, load {os.getloadavg()[0]:.1f}")
    for label, value in rows:
        print(f"  {label}: {value}")


def triple(samples):
    med, p90, top = spread(samples)
    return f"median {med:.1f} ms, p90 {p90:.1f} ms, max {top:.1f} ms ({len(samples)} asks)"


@pytest.mark.parametrize("kind", ["answered", "slow", "dead"])
def test_speed_test_and_status_latency(tmp_path, kind):
    rig = ProxyRig(tmp_path)
    try:
        set_up(rig, kind)
        rig.save_port(free_port())
        rig.start_serve("--background")
        rig.sign_in()
        assert len(rig.ok("hp_status", {"refresh": True})["nodes"]) == NODES
        rows = [("load at the start", f"{os.getloadavg()[0]:.1f}")]

        idle_off = [status_ms(rig) for _ in range(IDLE_ASKS)]
        off_times, off_asks = [], []
        for _ in range(ROUNDS):
            took, asks = timed_under_status_asks(rig, kind)
            off_times.append(took)
            off_asks += asks
        assert rig.cores() == []

        assert rig.ok("hp_enable", {"on": True})["on"]
        if kind != "dead":
            wait_until(lambda: all(n["ms"] for n in rig.ok("hp_status", {"refresh": False})["nodes"]),
                       what="the running core's own first delays")
        idle_on = [status_ms(rig) for _ in range(IDLE_ASKS)]
        on_times, on_asks, curls, held = [], [], [], []
        for _ in range(ROUNDS):
            took, asks = timed_under_status_asks(rig, kind)
            on_times.append(took)
            on_asks += asks
            held.append(max(asks) / took)
            curls.append(curl_delays(rig, kind, tmp_path))
        rig.ok("hp_enable", {"on": False})

        on_med, curl_med = statistics.median(on_times), statistics.median(curls)
        rows += [
            ("hp_test, service off (temporary core)", f"median {statistics.median(off_times):.0f} ms "
                                                     f"({', '.join(f'{t:.0f}' for t in off_times)})"),
            ("hp_test, service on", f"median {on_med:.0f} ms ({', '.join(f'{t:.0f}' for t in on_times)})"),
            ("curl of the delay path", f"median {curl_med:.0f} ms ({', '.join(f'{t:.0f}' for t in curls)})"),
            ("hp_test on / curl", f"{on_med / curl_med:.2f}"),
            ("hp_status idle, service off", triple(idle_off)),
            ("hp_status during hp_test, service off", triple(off_asks)),
            ("hp_status idle, service on", triple(idle_on)),
            ("hp_status during hp_test, service on", triple(on_asks)),
            ("longest hp_status during hp_test on / that hp_test",
             ", ".join(f"{h:.2f}" for h in held)),
        ]
        report(kind, rows)
    finally:
        rig.close()
