"""The host proxy service under `velto-dev serve --background`, all on loopback: two
tinyproxy nodes (with their logs), an nginx origin at `localhost`, the service and
networksetup stand-ins and the stand-in core from a bundle build. Switching on and
off, the system proxy taken and put back, node and mode changes on the running core,
the supervisor's restarts and stops on the scaled clock (0.5), and the refusals."""
import json
import os
import signal
import subprocess

import pytest

from route_rig import RouteRig, free_port, process_gone, wait_port, wait_until

SIM = os.environ["VELTO_SIM_DIR"]
WIFI = {"name": "Wi-Fi", "webproxy": {"enabled": True, "server": "10.9.9.9", "port": 3128}}


def tinyproxy(rig, name):
    port = free_port()
    log = rig.tmp / f"{name}.log"
    conf = rig.tmp / f"{name}.conf"
    conf.write_text(f'Port {port}\nListen 127.0.0.1\nMaxClients 20\nLogFile "{log}"\nLogLevel Connect\n')
    rig.popen(["tinyproxy", "-d", "-c", str(conf)])
    wait_port(port)
    return port, log


class ProxyRig(RouteRig):
    node_host = "127.0.0.1"

    def __init__(self, tmp_path):
        super().__init__(tmp_path, scale="0.5")
        self.mac = tmp_path / "mac"
        self.mac.mkdir()
        (self.mac / "networksetup.json").write_text(json.dumps({"services": [WIFI]}))
        self.env.update(SIM_MACOS_HOME=str(self.mac), PATH=os.path.join(SIM, "macos") + os.pathsep + os.environ["PATH"])
        self.nodes = self.start_nodes()
        self.answer(allowed=True)

    def start_nodes(self):
        """The two tinyproxy nodes: (port, log path) each, listening on node_host."""
        return [tinyproxy(self, "node1"), tinyproxy(self, "node2")]

    def answer(self, **fields):
        nodes = [{"id": i + 1, "name": f"节点{i + 1}", "region": "本地",
                  "outbound": {"type": "http", "server": self.node_host, "server_port": port}}
                 for i, (port, _) in enumerate(self.nodes)]
        self.svc.config(host_proxy={"reason": "", "block_domains": ["blocked.example"], "nodes": nodes, **fields})

    def node_log(self, i):
        path = self.nodes[i][1]
        return path.read_text() if path.exists() else ""

    def hits(self, i):
        """Requests node `i` carried to the origin (the core's delay tests go to 127.0.0.1)."""
        return self.node_log(i).count(f"CONNECT localhost:{self.web}")

    def settings(self):
        return json.loads((self.tmp / "data" / "hostproxy.json").read_text())

    def save_port(self, port):
        data = self.tmp / "data"
        data.mkdir(exist_ok=True)
        (data / "hostproxy.json").write_text(json.dumps({"port": port}))

    def networksetup(self, *args):
        return subprocess.run(["networksetup", *args], env=self.env, capture_output=True, text=True,
                              check=True).stdout.splitlines()[:3]

    def cores(self):
        """The serve process's core children."""
        out = subprocess.run(["ps", "-o", "pid=,args=", "--ppid", str(self.serve.proc.pid)], capture_output=True,
                             text=True).stdout
        return [int(line.split()[0]) for line in out.splitlines() if "velto-core" in line]

    def curl(self, url, *how):
        r = subprocess.run(["curl", "-s", "-m", "20", *how, url], capture_output=True, text=True)
        return r.stdout if r.returncode == 0 else None


def via_http(port):
    return ("-x", f"http://127.0.0.1:{port}")


@pytest.fixture
def rig(tmp_path):
    r = ProxyRig(tmp_path)
    yield r
    r.close()


def signed_in(rig, *extra):
    rig.start_serve("--background", *extra)
    rig.sign_in()


def test_status_before_the_first_switch_on(rig):
    signed_in(rig)
    s = rig.ok("hp_status", {"refresh": True})
    assert (s["known"], s["allowed"], s["on"], s["want"]) == (True, True, False, False)
    assert (s["port"], s["mode"], s["pick"], s["take"]) == (7899, "rule", "auto", "sys")
    assert [(n["id"], n["ms"]) for n in s["nodes"]] == [(1, None), (2, None)]
    assert len(s["builtin"]) == 64 and s["err"] == "" and s["block"] == ["blocked.example"]
    assert list(s)[:3] == ["supported", "cli_supported", "known"] and list(s)[-1] == "builtin"


def test_switch_on_route_change_and_switch_off(rig):
    port = free_port()
    rig.save_port(port)
    (rig.core_home / "switches.json").write_text(json.dumps({"stderr": ["x" * 1000]}))
    signed_in(rig)
    events = rig.serve_events()
    web = f"http://localhost:{rig.web}/hello"

    s = rig.ok("hp_enable", {"on": True})
    assert (s["on"], s["want"], s["port"], s["now_id"]) == (True, True, port, 1)
    assert "hp-changed" in wait_until(events, what="hp-changed")
    assert rig.curl(web, *via_http(port)) == "hello\n"
    assert rig.curl(web, "--socks5-hostname", f"127.0.0.1:{port}") == "hello\n"
    assert (rig.hits(0), rig.hits(1)) == (2, 0)
    assert rig.networksetup("-getwebproxy", "Wi-Fi") == ["Enabled: Yes", "Server: 127.0.0.1", f"Port: {port}"]
    assert rig.settings()["saved"]["mac"][0]["kinds"][0] == ["webproxy", True, "10.9.9.9", "3128"]
    assert rig.logs(f"代理服务已开启：127.0.0.1:{port}，2 个节点，模式 rule")
    assert "x" * 300 in rig.logs("x" * 300), "the core's 1,000-character line is logged cut to 300"

    # A node the core measured shows its delay.
    wait_until(lambda: all(n["ms"] for n in rig.ok("hp_status", {"refresh": False})["nodes"]), what="node delays")

    assert rig.ok("hp_set", {"pick": "2"})["now_id"] == 2
    assert rig.curl(web, *via_http(port)) == "hello\n" and (rig.hits(0), rig.hits(1)) == (2, 1)

    assert rig.ok("hp_set", {"mode": "direct"})["mode"] == "direct"
    assert rig.curl(web, *via_http(port)) == "hello\n"
    assert (rig.hits(0), rig.hits(1)) == (2, 1)
    rig.ok("hp_set", {"mode": "rule"})
    assert rig.curl("http://blocked.example/", *via_http(port)) is None
    assert "blocked" not in rig.node_log(0) + rig.node_log(1)

    # A take-over change stops the service and keeps the wish; the switch-off then records it.
    core = rig.cores()
    before = events().count("hp-changed")
    s = rig.ok("hp_set", {"take": "TUN"})
    assert (s["take"], s["on"], s["want"]) == ("sys", False, True)
    assert rig.settings()["take"] == "sys"
    wait_until(lambda: events().count("hp-changed") > before, what="hp-changed after the take-over change")

    s = rig.ok("hp_enable", {"on": False})
    assert (s["on"], s["want"]) == (False, False)
    assert rig.networksetup("-getwebproxy", "Wi-Fi") == ["Enabled: Yes", "Server: 10.9.9.9", "Port: 3128"]
    assert rig.logs("系统代理已改回开启前的设置")
    assert rig.settings()["saved"] is None and rig.settings()["on"] is False
    assert core and all(process_gone(pid) for pid in core) and rig.cores() == []


def held_core(rig, starts):
    """The one core of the service once it has started `starts` times and holds the
    last core it started: a core killed before that is one the supervisor never had."""
    rig.await_log("代理服务已开启：", count=starts, timeout=90)
    wait_until(lambda: rig.ok("hp_status", {"refresh": False})["on"], 90, "the service to hold its new core")
    cores = rig.cores()
    assert len(cores) == 1, cores
    return cores[0]


def test_the_supervisor_restarts_a_killed_core_and_stops_a_refused_service(rig):
    port = free_port()
    rig.save_port(port)
    signed_in(rig)
    events = rig.serve_events()
    assert rig.ok("hp_enable", {"on": True})["on"]
    first = held_core(rig, 1)
    os.kill(first, signal.SIGKILL)
    rig.await_log("代理服务的内核退出了（signal: 9 (SIGKILL)），重新启动", timeout=45)
    second = held_core(rig, 2)
    assert second != first
    wait_until(lambda: rig.curl(f"http://localhost:{rig.web}/hello", *via_http(port)) == "hello\n",
               what="the new core on the same port")

    # The service cannot be asked: the cached answer brings the core back.
    rig.svc.faults({"path": "/api/host-proxy", "status": 500, "body": {"code": "INTERNAL", "error": "坏了"}})
    os.kill(second, signal.SIGKILL)
    rig.await_log("取代理服务状态失败", timeout=45)
    third = held_core(rig, 3)
    assert third != second
    assert len(rig.logs("代理服务的内核退出了")) == 2
    rig.svc.faults()

    rig.answer(allowed=False, reason="no_sub")
    before = events().count("hp-changed")
    os.kill(third, signal.SIGKILL)
    rig.await_log("代理服务停用：no_sub", timeout=45)
    wait_until(lambda: events().count("hp-changed") > before, what="hp-changed after the stop")
    s = rig.ok("hp_status", {"refresh": False})
    assert (s["on"], s["want"], s["err"]) == (False, True, "HP_NO_SUB")
    assert rig.networksetup("-getwebproxy", "Wi-Fi")[1] == "Server: 10.9.9.9"


def test_a_taken_port_moves_the_service(rig):
    port = free_port()
    rig.save_port(port)
    holder = rig.popen(["socat", f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork", "EXEC:cat"])
    wait_port(port)
    signed_in(rig)
    s = rig.ok("hp_enable", {"on": True})
    assert s["on"] and s["port"] != port
    assert rig.settings()["port"] == s["port"]
    assert rig.networksetup("-getwebproxy", "Wi-Fi")[2] == f"Port: {s['port']}"
    assert holder.poll() is None


@pytest.mark.parametrize("answer, err", [
    ("404", "HP_OLD|后台还不支持代理服务"),
    ({"allowed": False, "reason": "off"}, "HP_OFF|代理服务现在不能用（off）"),
    ({"allowed": False, "reason": "a|b-c"}, "HP_A_B_C|代理服务现在不能用（a|b-c）"),
])
def test_refusals_of_the_switch_on(rig, answer, err):
    if answer == "404":
        rig.svc.faults({"path": "/api/host-proxy", "status": 404, "body": {"code": "NOT_FOUND", "error": "没有"}})
    else:
        rig.answer(**answer)
    signed_in(rig)
    assert rig.invoke("hp_enable", {"on": True})["err"] == err
    s = rig.ok("hp_status", {"refresh": False})
    assert not s["on"] and not s["want"] and rig.cores() == []
    if answer == "404":
        assert s["err"] == err


def test_sigterm_of_serve_puts_the_system_proxy_back(rig):
    rig.save_port(free_port())
    signed_in(rig)
    assert rig.ok("hp_enable", {"on": True})["on"]
    [core] = rig.cores()
    assert rig.networksetup("-getwebproxy", "Wi-Fi")[1] == "Server: 127.0.0.1"
    rig.serve.close()
    assert rig.networksetup("-getwebproxy", "Wi-Fi")[1:] == ["Server: 10.9.9.9", "Port: 3128"]
    wait_until(lambda: process_gone(core), 10, "the core's end")
