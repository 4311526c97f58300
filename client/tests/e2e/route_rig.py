"""A signed-in `velto-dev serve` with what a VM's core reaches, all on loopback: the
service stand-in (with a private credential store), the gateway entry (gateway.py),
a SOCKS5 relay with credentials (microsocks) that serves as exit relay and airport
node, nginx answering the connectivity check, and the hypervisor stand-in. The
bundled core is the stand-in core; its switch folder keeps the configuration it
was given, from which a test reads the controller's port and secret.

    rig = RouteRig(tmp_path, scale="0.5")
    rig.sign_in()
    rig.ensure_core(rig.spec())
    rig.invoke("set_net_route", {"id": VM, "route": "auto"})
    rig.close()
"""
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import urllib.error
import urllib.request

from core_fixtures import cores_of
from net_fixtures import free_port, wait_for, write_nginx_conf
from page_harness import DevServe
from vm_fixtures import Corvane

sys.path.insert(0, os.path.join(os.environ["VELTO_SIM_DIR"], "service"))
from harness import ServiceSim  # noqa: E402
from velto_keyring import KeyringSession  # noqa: E402

SIM = os.environ["VELTO_SIM_DIR"]
VM, VM_NAME, DEVICE = "a1b2c3d4", "vm-one", "dev-0001"
EMAIL, PASSWORD = "route@velto.test", "route-pw-7731"
UUID = "6f1c2a90-3b7d-4e8f-9a1b-2c3d4e5f6a7b"
RELAY_USER, RELAY_PW = "relay-user", "relay-pw-8803"


def wait_until(check, timeout=60, what="the condition"):
    return wait_for(check, what, timeout)


def process_gone(pid):
    """No such process, or one that has ended and waits to be collected."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except OSError:
        return True


def wait_port(port):
    def listening():
        try:
            socket.create_connection(("127.0.0.1", port), 0.5).close()
            return True
        except OSError:
            return False
    wait_until(listening, 20, f"a listener on {port}")


class RouteRig:
    def __init__(self, tmp_path, scale):
        self.tmp = tmp_path
        self.procs = []
        self.serve = None
        self.svc = ServiceSim(tmp_path)
        self.keyring = KeyringSession(tmp_path)
        self.corvane = Corvane(tmp_path)
        self.core_home = tmp_path / "corehome"
        self.core_home.mkdir()
        self.web = self.start_nginx()
        self.gateway_port = free_port()
        self.core_port = free_port()  # the VM's saved core port
        self.gateway = None
        self.socks = self.start_socks()
        self.env = self.keyring.env({
            **self.svc.env(), **{k: self.corvane.env[k] for k in ("SIM_CORVANE_HOME", "VELTO_TEST_CORVMANAGE")},
            "VELTO_DATA_DIR": str(tmp_path / "data"), "SIM_CORE_HOME": str(self.core_home),
            "VELTO_TEST_TIME_SCALE": scale,
            "VELTO_TEST_CORE_CHECK_URL": f"http://127.0.0.1:{self.web}/generate_204",
            "VELTO_TEST_FULL_LATENCY_URL": f"http://127.0.0.1:{self.web}/hello"})
        self.svc.add_account(EMAIL, PASSWORD, devices=[DEVICE])

    # ---- peers ----

    def popen(self, args):
        # Each peer leads its own process group, so its helpers (nginx's workers) end with it.
        p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                             start_new_session=True)
        self.procs.append(p)
        return p

    def start_nginx(self):
        port = free_port()
        self.popen(write_nginx_conf(self.tmp, port, "hello"))
        wait_port(port)
        return port

    def start_gateway(self):
        self.gateway = self.popen(["python3", "-u", f"{SIM}/service/gateway.py", "--uuid", UUID,
                                   "--listen", f"127.0.0.1:{self.gateway_port}"])
        assert int(self.gateway.stdout.readline()) == self.gateway_port

    def stop_gateway(self):
        self.gateway.kill()
        self.gateway.wait()

    def start_socks(self):
        port = free_port()
        self.popen(["microsocks", "-i", "127.0.0.1", "-p", str(port), "-u", RELAY_USER, "-P", RELAY_PW])
        wait_port(port)
        return port

    # ---- the client ----

    def start_serve(self, *extra):
        self.serve = DevServe(self.env, extra)
        return self.serve

    def serve_events(self):
        """Starts reading the page events; returns a function giving the names so far."""
        names = []
        req = urllib.request.Request(self.serve.base.rstrip("/") + "/__velto/events",
                                     headers={"X-Velto-Token": self.serve.token})
        stream = urllib.request.urlopen(req, timeout=120)
        first = stream.readline()
        assert first.startswith(b": connected"), first

        def read():
            for line in stream:
                if line.startswith(b"data: "):
                    names.append(json.loads(line[6:])["event"])
        threading.Thread(target=read, daemon=True).start()
        return lambda: list(names)

    def request(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.serve.base.rstrip("/") + path, data=data, method=method,
                                     headers={"X-Velto-Token": self.serve.token})
        with urllib.request.urlopen(req, timeout=120) as resp:
            return json.loads(resp.read())

    def invoke(self, name, args=None):
        """{"ok": value} or {"err": text}."""
        return self.request("POST", f"/__velto/invoke/{name}", args or {})

    def ok(self, name, args=None):
        reply = self.invoke(name, args)
        assert "ok" in reply, (name, reply)
        return reply["ok"]

    def sign_in(self):
        assert self.ok("login", {"server": self.svc.url, "email": EMAIL, "password": PASSWORD}) is None

    def ensure_core(self, spec, vm=VM):
        return self.request("POST", "/__velto/debug/ensure-core", {"id": vm, "spec": spec})

    def cores(self):
        return self.request("GET", "/__velto/debug/cores")

    def status(self, vm=VM):
        return self.cores().get(vm)

    def await_status(self, check, what, timeout=90):
        try:
            return wait_until(lambda: (s := self.status()) and check(s) and s, timeout, what)
        except AssertionError as e:
            # What the watchdog did meanwhile is what tells why.
            raise AssertionError(f"{e}; the status was {self.status()}; the log ends {self.logs()[-8:]}") from None

    def logs(self, needle=None):
        msgs = [e["msg"] for e in self.ok("get_logs", {"limit": 5000})]
        return [m for m in msgs if needle is None or needle in m]

    def await_log(self, needle, count=1, timeout=60):
        return wait_until(lambda: len(self.logs(needle)) >= count, timeout, f"the log line {needle!r}")

    # ---- the core ----

    def controller(self):
        """Port and secret of the core's controller, from the configuration it read."""
        config = json.loads((self.core_home / "stdin.json").read_text())
        api = config["experimental"]["clash_api"]
        return int(api["external_controller"].rsplit(":", 1)[1]), api["secret"]

    def controller_get(self, path, secret=None):
        port, right = self.controller()
        req = urllib.request.Request(f"http://127.0.0.1:{port}{path}",
                                     headers={"Authorization": f"Bearer {secret or right}"})
        try:
            with urllib.request.urlopen(req, timeout=10) as resp:
                return resp.status, json.loads(resp.read() or b"null")
        except urllib.error.HTTPError as e:
            return e.code, None

    def core_pid(self):
        """The stand-in core serving this rig (found by its switch folder), when one runs."""
        running = [pid for pid in cores_of(self.core_home) if not process_gone(pid)]
        return running[0] if running else None

    def assert_controller_ready(self):
        """The core's controller answers its secret, and a wrong one gets 401."""
        status, version = self.controller_get("/version")
        assert status == 200 and isinstance(version, dict)
        assert self.controller_get("/version", secret="not-the-secret")[0] == 401

    def spec(self, nodes=(7,)):
        node = lambda i: {"id": i, "name": f"n{i}", "dns": ["udp://127.0.0.1:53"],
                          "outbound": {"type": "socks", "server": "127.0.0.1", "server_port": self.socks,
                                       "username": RELAY_USER, "password": RELAY_PW}}
        return {"password": "vm-inbound-pw-8801", "uuid": UUID, "flow": "xtls-rprx-vision",
                "server_name": "www.velto.test", "public_key": "pk", "short_id": "0a", "fingerprint": "chrome",
                "port": self.core_port, "entry_port": self.gateway_port,
                "relay": {"username": RELAY_USER, "port": self.socks, "password": RELAY_PW},
                "airport": {"gateway_host": "127.0.0.1", "gateway_port": self.gateway_port, "bind_interface": "lo",
                            "nodes": [node(i) for i in nodes]}}

    # ---- state ----

    def vm_entry(self, **fields):
        vm = {"id": VM, "name": VM_NAME, "machine": f"VELTO-{VM}", "device_id": DEVICE,
              "fwd_upstreams": [f"127.0.0.1:{self.gateway_port}"], "core_port": self.core_port}
        vm.update(fields)
        return vm

    def write_state(self, *more_vms, **vm_fields):
        """The VM of the rig with `vm_fields`, then `more_vms` (vm_entry's)."""
        data = self.tmp / "data"
        data.mkdir(exist_ok=True)
        vms = [self.vm_entry(**vm_fields), *more_vms]
        (data / "state.json").write_text(json.dumps({"email": EMAIL, "server_url": self.svc.url, "vms": vms}))

    def state_vm(self, vm=VM):
        state = json.loads((self.tmp / "data" / "state.json").read_text())
        return next(v for v in state["vms"] if v["id"] == vm)

    def close(self):
        if self.serve:
            self.serve.close()
        for p in self.procs:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            p.wait()
            p.stdout.close()
        self.corvane.run("_sim", "shutdown-all", check=False)
        self.keyring.stop()
        self.svc.stop()
