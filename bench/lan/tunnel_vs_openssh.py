"""Side by side, one run: a LAN service's tunnel (velto-dev serve --background) against
OpenSSH's `ssh -N -R` to the same sshd of the stand-in VM, and against loopback alone.
  iperf3 from the VM to a server on this machine's loopback, 1 and 8 streams (Gbit/s);
  the set-up time of 1,000 short echo connections from the VM (p50, p95, p99 in ms).
Prints each figure and the ratio tunnel / OpenSSH (above 1: the tunnel is faster for
throughput, slower for set-up times).

Runs as a pytest module on the end-to-end fixtures (stand-in VM, service, keyring):
  VELTO_DEV=build/bin/velto-dev VELTO_CLIENT=build/VELTO.app/Contents/MacOS/velto-client \\
  VELTO_SOURCE_DIR=$PWD VELTO_SIM_DIR=$PWD/sim \\
  python3 -m pytest -s -p no:cacheprovider bench/lan/tunnel_vs_openssh.py
Needs root (the stand-in VM), iperf3 and socat."""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "client", "tests", "e2e"))

from net_fixtures import free_port, wait_for  # noqa: E402
from page_harness import DevServe  # noqa: E402
from test_hostx_link import boot_linked_vm, in_vm  # noqa: E402
from test_lan import Bridge, add  # noqa: E402
from test_vm_config import env, keyring, svc  # noqa: E402,F401 (fixtures)
from vm_fixtures import corvane, edit_vm  # noqa: E402,F401 (fixture)

TUNNEL, OPENSSH = 15100, 15101
ECHO_TUNNEL, ECHO_OPENSSH = 15102, 15103

# Run in the VM: `n` connections one after the other, each sending a byte and reading
# it back; prints the median, 95th and 99th percentile of their times in ms.
SETUP = r"""
import socket, sys, time
port, n = int(sys.argv[1]), int(sys.argv[2])
times = []
for _ in range(n):
    t = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"x")
    assert s.recv(1) == b"x"
    s.close()
    times.append((time.perf_counter() - t) * 1000)
times.sort()
print(times[n // 2], times[int(n * 0.95)], times[int(n * 0.99)])
"""


def vm(env, port, command):
    r = in_vm(env, port, command, key=env["TEST_KEY"], known=False)
    assert r.returncode == 0, r.stderr
    return r.stdout


def gbits(env, ssh_port, port, streams, in_vm_side=True):
    command = f"iperf3 -c 127.0.0.1 -p {port} -t 5 -P {streams} -J"
    out = vm(env, ssh_port, command) if in_vm_side else subprocess.run(
        command.split(), capture_output=True, text=True, check=True).stdout
    return json.loads(out)["end"]["sum_received"]["bits_per_second"] / 1e9


def test_tunnel_vs_openssh(corvane, tmp_path, env, svc):
    ssh_port, _ = boot_linked_vm(corvane, tmp_path, env, svc)
    edit_vm(env, hostx={"enabled": False, "dir": "", "cmd": ""})
    iperf_port, echo_port = free_port(), free_port()
    helpers = [subprocess.Popen(["iperf3", "-s", "-p", str(iperf_port)], stdout=subprocess.DEVNULL),
               subprocess.Popen(["socat", f"TCP-LISTEN:{echo_port},bind=127.0.0.1,reuseaddr,fork", "EXEC:cat"])]
    try:
        assert add(env, f"127.0.0.1:{iperf_port}", TUNNEL) == {"result": None}
        assert add(env, f"127.0.0.1:{echo_port}", ECHO_TUNNEL) == {"result": None}
        helpers.append(subprocess.Popen(
            ["ssh", "-N", "-p", str(ssh_port), "-i", env["TEST_KEY"], "-o", "BatchMode=yes",
             "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
             "-R", f"127.0.0.1:{OPENSSH}:127.0.0.1:{iperf_port}",
             "-R", f"127.0.0.1:{ECHO_OPENSSH}:127.0.0.1:{echo_port}", "vmuser@127.0.0.1"]))
        with DevServe(env, ["--background"]) as served:
            bridge = Bridge(served)
            bridge.wait_status(TUNNEL, "ok", timeout=60)
            bridge.wait_status(ECHO_TUNNEL, "ok", timeout=60)
            wait_for(lambda: in_vm(env, ssh_port, f"exec 3<>/dev/tcp/127.0.0.1/{ECHO_OPENSSH}", key=env["TEST_KEY"],
                                   known=False).returncode == 0, "OpenSSH's forward", timeout=30)
            print()
            for streams in (1, 8):
                t = gbits(env, ssh_port, TUNNEL, streams)
                o = gbits(env, ssh_port, OPENSSH, streams)
                lo = gbits(env, ssh_port, iperf_port, streams, in_vm_side=False)
                print(f"iperf3 {streams} stream(s): tunnel {t:.2f} Gbit/s, OpenSSH {o:.2f}, loopback {lo:.2f}; "
                      f"tunnel/OpenSSH {t / o:.2f}, tunnel/loopback {t / lo:.3f}")
            vm(env, ssh_port, f"cat > /tmp/setup.py <<'EOF'\n{SETUP}\nEOF")
            t50, t95, t99 = map(float, vm(env, ssh_port, f"python3 /tmp/setup.py {ECHO_TUNNEL} 1000").split())
            o50, o95, o99 = map(float, vm(env, ssh_port, f"python3 /tmp/setup.py {ECHO_OPENSSH} 1000").split())
            print(f"1,000 echo connections: tunnel p50 {t50:.2f} ms p95 {t95:.2f} ms p99 {t99:.2f} ms; "
                  f"OpenSSH p50 {o50:.2f} ms p95 {o95:.2f} ms p99 {o99:.2f} ms; "
                  f"tunnel/OpenSSH p50 {t50 / o50:.2f} p95 {t95 / o95:.2f} p99 {t99 / o99:.2f}")
    finally:
        for p in helpers:
            p.terminate()
            p.wait(timeout=10)
