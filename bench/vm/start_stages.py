#!/usr/bin/env python3
"""Time per stage of a VM start, as the page sees it from the "progress" events.

Starts the service stand-in, a private credential store, the CorvManage stand-in and
a socat echo gateway on loopback, signs in, and runs `velto-dev call start_vm` RUNS
times on a VM whose agent is ready at once and follows the VPN to the echo gateway
(the VM is powered off between runs). Each stage lasts from its first event to the
next stage's first event (so "net_check" also holds the hypervisor settings made
before the start); the table gives the median and the fastest run per stage beside
the floor its fixed polls put under it:

    net_config  >= 0.5 s   the pick-up of the configuration is polled every 0.5 s
    vpn         >= 2.0 s   the first VPN state read is "connecting" (the agent has
                           only just taken the configuration), the next comes 2 s later

A regression record to keep beside the code's history, not a test: nothing is
asserted. Needs root (the stand-in VM's namespaces).

    bench/vm/start_stages.py [BUILD_DIR] [RUNS]      (default: build 5)
"""

import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "sim", "service"))
sys.path.insert(0, os.path.join(ROOT, "client", "tests", "e2e"))
from harness import ServiceSim  # noqa: E402
from velto_keyring import KeyringSession  # noqa: E402

ID = "0000abcd"
VM = "VELTO-" + ID
STAGES = ["config", "net_check", "vm_start", "os_boot", "net_config", "vpn"]
FLOORS = {"net_config": 0.5, "vpn": 2.0}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def one_start(dev, env):
    """{stage: seconds} of one start."""
    proc = subprocess.Popen([dev, "call", "start_vm", json.dumps({"id": ID})], env=env, stdout=subprocess.PIPE,
                            text=True)
    firsts, order = {}, []
    for line in proc.stdout:
        now = time.monotonic()
        msg = json.loads(line)
        if msg.get("event") != "progress":
            if "error" in msg:
                raise SystemExit(f"the start failed: {msg['error']}")
            continue
        key = msg["payload"].get("sub") or msg["payload"]["step"]
        if key not in firsts:
            firsts[key] = now
            order.append(key)
    proc.wait()
    return {a: firsts[b] - firsts[a] for a, b in zip(order, order[1:]) if a in STAGES}


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    dev = os.path.join(build, "bin", "velto-dev")
    tool = os.path.join(ROOT, "sim", "corvane", "CorvManage")
    with tempfile.TemporaryDirectory() as tmp, ServiceSim(tmp) as svc, KeyringSession(tmp) as keys:
        port = free_port()
        echo = subprocess.Popen(["socat", f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork", "EXEC:cat"])
        env = keys.env({**svc.env(), "SIM_CORVANE_HOME": os.path.join(tmp, "corvane"),
                        "VELTO_DATA_DIR": os.path.join(tmp, "data"), "VELTO_TEST_CORVMANAGE": tool,
                        "VELTO_HOST_CORE": "off"})
        env.pop("VELTO_TEST_TIME_SCALE", None)
        try:
            svc.add_account("u@x", "pw")
            svc.config(device_config={
                "protocol": "vless-reality", "exit": {"country": "us", "city": "Los Angeles"},
                "servers": [{"host": "127.0.0.1", "port": port, "flow": "xtls-rprx-vision", "sni": "s.test",
                             "public_key": "PBK", "short_id": "ab12", "fingerprint": "chrome"}]})
            subprocess.run([dev, "call", "login", json.dumps({"server": svc.url, "email": "u@x", "password": "pw"})],
                           env=env, check=True, capture_output=True)
            state_path = os.path.join(env["VELTO_DATA_DIR"], "state.json")
            with open(state_path, encoding="utf-8") as f:
                state = json.load(f)
            state["vms"] = [{"id": ID, "name": "bench", "machine": VM}]
            with open(state_path, "w", encoding="utf-8") as f:
                json.dump(state, f)
            subprocess.run([tool, "_sim", "addvm", VM], env=env, check=True)
            samples = []
            for _ in range(runs):
                samples.append(one_start(dev, env))
                subprocess.run([tool, "controlvm", VM, "poweroff"], env=env, check=True, capture_output=True)
        finally:
            subprocess.run([tool, "_sim", "shutdown-all"], env=env)
            echo.kill()
            echo.wait()
    print(f"{'stage':<12}{'median s':>10}{'fastest s':>11}{'floor s':>9}")
    for stage in STAGES:
        times = [s[stage] for s in samples if stage in s]
        if times:
            print(f"{stage:<12}{statistics.median(times):>10.2f}{min(times):>11.2f}{FLOORS.get(stage, 0):>9.1f}")


if __name__ == "__main__":
    main()
