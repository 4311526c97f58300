"""Throughput of global mode's path beside the direct one, one run, in the end-to-end
tests' namespaces (client/tests/e2e/tun_rig.py): iperf3 from "box" to an iperf3
server in "far" at 198.51.100.10, first with the service off (the veth, direct),
then with global mode on, where every TCP packet goes through the core's utun
device, its address rewriting, the kernel's stack again, the core's relay and a
tinyproxy node in "far". Each way (upload, then download with -R) for SECONDS
seconds; the ratio is TUN over direct. A record, not a test: it fails only when a
step does not work.

Runs as root, as a pytest module on the end-to-end fixtures:
  VELTO_DEV=build/bin/velto-dev VELTO_SOURCE_DIR=$PWD VELTO_SIM_DIR=$PWD/sim \\
  /usr/bin/python3 -m pytest -s -p no:cacheprovider bench/hostproxy/tun_vs_direct.py
Needs iperf3, nginx and tinyproxy."""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "client", "tests", "e2e"))

from net_fixtures import wait_port  # noqa: E402
from tun_rig import FAR, netns, tun_rig  # noqa: E402,F401 (fixtures)

SECONDS = 10
IPERF_PORT = 5201


def iperf(*extra):
    """Bits per second the receiving end counted."""
    run = subprocess.run(["iperf3", "-c", FAR, "-p", str(IPERF_PORT), "-t", str(SECONDS), "-J", *extra],
                         capture_output=True, text=True, timeout=SECONDS + 60)
    assert run.returncode == 0, run.stdout[-2000:] + run.stderr
    return json.loads(run.stdout)["end"]["sum_received"]["bits_per_second"]


def measure():
    return {"upload": iperf(), "download": iperf("-R")}


def test_tun_beside_direct(tun_rig):
    rig = tun_rig
    rig.far.popen(["iperf3", "-s", "-B", FAR, "-p", str(IPERF_PORT)], stdout=subprocess.DEVNULL,
                  stderr=subprocess.DEVNULL)
    wait_port(rig.far, IPERF_PORT, FAR)

    assert rig.route_device(FAR) == "vb0"
    direct = measure()
    assert rig.ok("hp_set", {"take": "tun"})["take"] == "tun"
    assert "ok" in rig.invoke("hp_enable", {"on": True})
    [device] = rig.utuns()
    assert rig.route_device(FAR) == device
    tun = measure()
    # Each run's control and data connections crossed a far node.
    assert sum(rig.node_log(i).count(f"CONNECT {FAR}:{IPERF_PORT}") for i in range(len(rig.nodes))) >= 4
    rig.ok("hp_enable", {"on": False})

    print(f"\n\n| way ({SECONDS} s, one run) | direct | through the TUN | TUN / direct |")
    print("|---|---:|---:|---:|")
    for way in ("upload", "download"):
        print(f"| {way} | {direct[way] / 1e6:.0f} Mbit/s | {tun[way] / 1e6:.0f} Mbit/s | "
              f"{tun[way] / direct[way]:.3f} |")
    print(f"\nload average: {os.getloadavg()[0]:.1f}, cores: {os.cpu_count()}")
