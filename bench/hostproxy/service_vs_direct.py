"""Side by side, one run: the host proxy service (velto-dev serve --background with the
stand-in core from the bundle build), all on loopback, with tinyproxy as its node and
nginx as the origin.
  hp_enable on until the first byte fetched through the service's port, and hp_enable
  off until the system proxy is back (ms, median of 3 of each);
  hyperfine of `curl` fetching the origin through 127.0.0.1:<port>, directly, and
  through microsocks (ms, mean), with the ratios service / direct and service /
  microsocks.
A record, not a test: it fails only when a step does not work.

Runs as a pytest module on the end-to-end fixtures:
  VELTO_DEV=build/bin/velto-dev VELTO_SOURCE_DIR=$PWD VELTO_SIM_DIR=$PWD/sim \\
  python3 -m pytest -s -p no:cacheprovider bench/hostproxy/service_vs_direct.py
Needs tinyproxy, microsocks, nginx, curl and hyperfine."""
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "client", "tests", "e2e"))

from route_rig import free_port, wait_port  # noqa: E402
from test_hostproxy_service import ProxyRig  # noqa: E402

ROUNDS = 3


def fetched(url, *how):
    return subprocess.run(["curl", "-s", "-m", "10", *how, url], capture_output=True, text=True).stdout == "hello\n"


def timed(action, done, limit=30):
    """ms from the start of `action` until `done()` holds (checked every ms)."""
    start = time.perf_counter()
    action()
    deadline = start + limit
    while not done():
        assert time.perf_counter() < deadline, "the step did not finish"
        time.sleep(0.001)
    return (time.perf_counter() - start) * 1000


def hyperfine(commands, folder):
    export = folder / "hyperfine.json"
    subprocess.run(["hyperfine", "-N", "--style", "none", "-w", "5", "-r", "100", "--export-json", str(export),
                    *commands], capture_output=True, text=True, check=True)
    return [r["mean"] * 1000 for r in json.loads(export.read_text())["results"]]


def test_service_against_direct_and_microsocks(tmp_path):
    rig = ProxyRig(tmp_path)
    try:
        port = free_port()
        rig.save_port(port)
        rig.start_serve("--background")
        rig.sign_in()
        url = f"http://localhost:{rig.web}/hello"
        rig.ok("hp_set", {"introDone": True})

        on, off = [], []
        for _ in range(ROUNDS):
            on.append(timed(lambda: rig.ok("hp_enable", {"on": True}), lambda: fetched(url, "-x", f"127.0.0.1:{port}")))
            off.append(timed(lambda: rig.ok("hp_enable", {"on": False}),
                             lambda: rig.networksetup("-getwebproxy", "Wi-Fi")[1] == "Server: 10.9.9.9"))
        print(f"\nhp_enable on -> first proxied byte: {statistics.median(on):.0f} ms (median of {ROUNDS})")
        print(f"hp_enable off -> system proxy restored: {statistics.median(off):.0f} ms (median of {ROUNDS})")

        rig.ok("hp_enable", {"on": True})
        socks = free_port()
        rig.popen(["microsocks", "-i", "127.0.0.1", "-p", str(socks)])
        wait_port(socks)
        assert fetched(url, "-x", f"127.0.0.1:{port}") and fetched(url) and fetched(url, "--socks5-hostname",
                                                                                     f"127.0.0.1:{socks}")
        service, direct, micro = hyperfine([
            f"curl -s -o /dev/null -x 127.0.0.1:{port} {url}",
            f"curl -s -o /dev/null {url}",
            f"curl -s -o /dev/null --socks5-hostname 127.0.0.1:{socks} {url}"], tmp_path)
        print(f"curl through the service: {service:.2f} ms, direct: {direct:.2f} ms, microsocks: {micro:.2f} ms")
        print(f"ratios: service / direct {service / direct:.2f}, service / microsocks {service / micro:.2f}")
    finally:
        rig.close()
