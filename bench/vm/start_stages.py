#!/usr/bin/env python3
"""A VM start as the page runs it, beside the bare start of the hypervisor's tool.

Starts the service stand-in, a private credential store, the CorvManage stand-in and
a socat echo gateway on loopback and signs in. Then, ROUNDS times cold (a machine
registered just before, so nothing of an earlier start is in place) and ROUNDS times
warm (the same machine again, powered off between runs), in turns with the order
alternating:

  ours  `start_vm` on a VM whose agent is ready at once and whose VPN reaches the
        echo gateway, invoked as the page invokes it, in one `velto-dev serve` backend
        that lives through the whole run (signed in once, as a running client is);
        timed from the call to the VM's forwarded SSH port answering with an SSH
        banner, and to the command's end;
  bare  `CorvManage startvm --type gui` on a machine with the same SSH forward rule,
        timed to the same banner: the floor any start pays.

It prints the machine's load, the median times and ratios, the manager-tool runs per
start (from the stand-in's call log), the time per stage of the page's steps (from its
first "progress" event to the next stage's first event; median and fastest run) and
the last start's tool runs by kind.

Targets: start to SSH at most twice the bare start, cold and warm. A record to keep
beside the code's history (bench/vm/README.md holds the tables), not a test; the
exit status is 1 when a target is missed. Needs root (the stand-in VM's namespaces).

    bench/vm/start_stages.py [BUILD_DIR] [ROUNDS]      (default: build 3)
"""

import json
import os
import queue
import secrets
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "sim", "service"))
sys.path.insert(0, os.path.join(ROOT, "client", "tests", "e2e"))
from harness import ServiceSim  # noqa: E402
from velto_keyring import KeyringSession  # noqa: E402

STAGES = ["config", "net_check", "vm_prepare", "vm_start", "os_boot", "net_config", "vpn"]
SSH_WAIT = 120


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ssh_answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
            s.settimeout(1)
            return s.recv(4).startswith(b"SSH-")
    except OSError:
        return False


def wait_ssh(port, since):
    """Seconds from `since` to an SSH banner on the port (polled every 50 ms); `port`
    is a number or a function giving it; None after SSH_WAIT seconds."""
    deadline = time.monotonic() + SSH_WAIT
    while time.monotonic() < deadline:
        if ssh_answers(port() if callable(port) else port):
            return time.monotonic() - since
        time.sleep(0.05)
    return None


class Bench:
    def __init__(self, build, tmp, svc, keys):
        self.dev = os.path.join(build, "bin", "velto-dev")
        self.tool = os.path.join(ROOT, "sim", "corvane", "CorvManage")
        self.home = os.path.join(tmp, "corvane")
        self.env = keys.env({**svc.env(), "SIM_CORVANE_HOME": self.home,
                             "VELTO_DATA_DIR": os.path.join(tmp, "data"), "VELTO_TEST_CORVMANAGE": self.tool,
                             "VELTO_HOST_CORE": "off"})
        self.env.pop("VELTO_TEST_TIME_SCALE", None)
        self.serial = 0

    def run_tool(self, *args):
        subprocess.run([self.tool, *args], env=self.env, check=True, capture_output=True)

    def tool_calls(self):
        """The stand-in tool's runs so far, each as its argument list."""
        try:
            with open(os.path.join(self.home, "calls.log"), encoding="utf-8") as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def tool_runs(self):
        return len(self.tool_calls())

    def new_machine(self):
        """A machine registered afresh, and the state entry of a VM on it."""
        self.serial += 1
        vm_id = f"0000{self.serial:04x}"
        machine = "VELTO-" + vm_id
        self.run_tool("_sim", "addvm", machine)
        return vm_id, machine

    def use_vm(self, vm_id, machine, ssh_port):
        state_path = os.path.join(self.env["VELTO_DATA_DIR"], "state.json")
        with open(state_path, encoding="utf-8") as f:
            state = json.load(f)
        if [vm["id"] for vm in state.get("vms", [])] == [vm_id]:
            return  # the warm VM keeps what its earlier starts wrote
        state["vms"] = [{"id": vm_id, "name": "bench", "machine": machine, "ssh_port": ssh_port}]
        with open(state_path, "w", encoding="utf-8") as f:
            json.dump(state, f)

    def serve(self):
        """Starts the backend the page talks to; the starts run in it, as a click on
        "start" runs in the running client (signed in, its session read once)."""
        token = secrets.token_hex(16)
        self.served = subprocess.Popen([self.dev, "serve", "--port", "0", "--token", token, "--ui", os.path.join(ROOT, "client", "ui")], env=self.env,
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.base = json.loads(self.served.stdout.readline())["listening"].rstrip("/")
        self.headers = {"X-Velto-Token": token}
        self.events = queue.Queue()
        stream = urllib.request.urlopen(urllib.request.Request(self.base + "/__velto/events", headers=self.headers),
                                        timeout=SSH_WAIT)

        def read():
            for line in stream:
                if line.startswith(b"data: "):
                    self.events.put((time.monotonic(), json.loads(line[6:])))
        threading.Thread(target=read, daemon=True).start()

    def invoke(self, name, args):
        req = urllib.request.Request(f"{self.base}/__velto/invoke/{name}", data=json.dumps(args).encode(),
                                     method="POST", headers=self.headers)
        with urllib.request.urlopen(req, timeout=SSH_WAIT) as resp:
            return json.loads(resp.read())

    def close(self):
        if getattr(self, "served", None) and self.served.poll() is None:
            self.served.send_signal(signal.SIGTERM)
            self.served.wait(timeout=60)

    def ours(self, vm_id, machine, ssh_port):
        """(seconds to SSH, seconds to the command's end, tool runs, {stage: seconds})."""
        self.use_vm(vm_id, machine, ssh_port)
        runs_before = self.tool_runs()
        while not self.events.empty():
            self.events.get()
        began = time.monotonic()
        ssh = {}
        # The port the start forwards (its own unless taken meanwhile), as state.json has it.
        watcher = threading.Thread(
            target=lambda: ssh.setdefault("t", wait_ssh(lambda: self.vm_ssh_port(vm_id), began)))
        watcher.start()
        reply = self.invoke("start_vm", {"id": vm_id})
        done = time.monotonic() - began
        if "err" in reply:
            raise SystemExit(f"the start failed: {reply['err']}")
        firsts, order = {}, []
        while not self.events.empty():
            at, msg = self.events.get()
            if msg.get("event") != "progress":
                continue
            key = msg["payload"].get("sub") or msg["payload"]["step"]
            if key not in firsts:
                firsts[key] = at
                order.append(key)
        watcher.join()
        calls = self.tool_calls()[runs_before:]
        runs = len(calls)
        self.last_calls = calls
        self.run_tool("controlvm", machine, "poweroff")
        stages = {a: firsts[b] - firsts[a] for a, b in zip(order, order[1:]) if a in STAGES}
        if order:
            stages["(to the first step)"] = firsts[order[0]] - began
        if ssh["t"] is None:
            raise SystemExit(f"start_vm: no SSH within {SSH_WAIT} s")
        return ssh["t"], done, runs, stages

    def vm_ssh_port(self, vm_id):
        try:
            with open(os.path.join(self.env["VELTO_DATA_DIR"], "state.json"), encoding="utf-8") as f:
                return next(vm["ssh_port"] for vm in json.load(f)["vms"] if vm["id"] == vm_id)
        except (OSError, ValueError, StopIteration, KeyError):
            return 0

    def bare(self, machine):
        """Seconds from `startvm` to SSH on a machine with an SSH forward rule."""
        ssh_port = free_port()
        self.run_tool("modifyvm", machine, "--natpf1", f"ssh,tcp,127.0.0.1,{ssh_port},,22")
        began = time.monotonic()
        self.run_tool("startvm", machine, "--type", "gui")
        seconds = wait_ssh(ssh_port, began)
        if seconds is None:
            raise SystemExit(f"startvm: no SSH within {SSH_WAIT} s")
        self.run_tool("controlvm", machine, "poweroff")
        self.run_tool("modifyvm", machine, "--natpf1", "delete", "ssh")
        return seconds


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    rows = {"cold": [], "warm": []}
    samples = []
    load_before = os.getloadavg()[0]
    with tempfile.TemporaryDirectory() as tmp, ServiceSim(tmp) as svc, KeyringSession(tmp) as keys:
        port = free_port()
        echo = subprocess.Popen(["socat", f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork", "EXEC:cat"])
        b = Bench(build, tmp, svc, keys)
        try:
            svc.add_account("u@x", "pw")
            svc.config(device_config={
                "protocol": "vless-reality", "exit": {"country": "us", "city": "Los Angeles"},
                "servers": [{"host": "127.0.0.1", "port": port, "flow": "xtls-rprx-vision", "sni": "s.test",
                             "public_key": "PBK", "short_id": "ab12", "fingerprint": "chrome"}]})
            b.serve()
            assert b.invoke("login", {"server": svc.url, "email": "u@x", "password": "pw"}) == {"ok": None}
            ssh_port = free_port()
            warm_id, warm_machine = b.new_machine()
            b.ours(warm_id, warm_machine, ssh_port)  # the warm machine's first start
            bare_warm = b.new_machine()[1]
            b.bare(bare_warm)
            for r in range(rounds):
                for kind in ("cold", "warm"):
                    got = {}
                    for side in (("ours", "bare") if r % 2 == 0 else ("bare", "ours")):
                        if side == "ours":
                            vm_id, machine = b.new_machine() if kind == "cold" else (warm_id, warm_machine)
                            got["ours"] = b.ours(vm_id, machine, ssh_port)
                        else:
                            got["bare"] = b.bare(b.new_machine()[1] if kind == "cold" else bare_warm)
                    ssh, done, runs, stages = got["ours"]
                    rows[kind].append((ssh, done, runs, got["bare"]))
                    samples.append(stages)
        finally:
            b.close()
            subprocess.run([b.tool, "_sim", "shutdown-all"], env=b.env)
            echo.kill()
            echo.wait()

    met = True
    print(f"{rounds} rounds each, in turns; seconds (medians); load average {load_before:.1f} before, "
          f"{os.getloadavg()[0]:.1f} after")
    print(f"{'':<6}{'to SSH':>8}{'to end':>8}{'bare':>8}{'ratio':>8}{'tool runs':>11}")
    for kind, got in rows.items():
        ratio = statistics.median(ssh / bare for ssh, _, _, bare in got)
        met = met and ratio <= 2.0
        print(f"{kind:<6}{statistics.median(g[0] for g in got):>8.2f}{statistics.median(g[1] for g in got):>8.2f}"
              f"{statistics.median(g[3] for g in got):>8.2f}{ratio:>8.2f}{statistics.median(g[2] for g in got):>11.0f}")
    print()
    print(f"{'stage':<12}{'median s':>10}{'fastest s':>11}")
    for stage in ["(to the first step)", *STAGES]:
        times = [s[stage] for s in samples if stage in s]
        if times:
            print(f"{stage:<12}{statistics.median(times):>10.2f}{min(times):>11.2f}")
    print()
    print("tool runs of the last start, by kind:")
    kinds = {}
    for call in b.last_calls:
        key = " ".join(a for a in call[:4] if not a.startswith("VELTO-"))
        kinds[key] = kinds.get(key, 0) + 1
    for key, n in sorted(kinds.items(), key=lambda kv: -kv[1]):
        print(f"  {n:>3}  {key}")
    print("target: to SSH at most 2x the bare start, cold and warm: " + ("met" if met else "MISSED"))
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
