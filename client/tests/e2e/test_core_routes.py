"""A per-VM core started through velto-dev carries real traffic: a Shadowsocks
client (ss-local) on its inbound reaches nginx through the main entrance forwarder
and the gateway entry (route "reality"), and through the relay forwarder and a
SOCKS5 exit relay with credentials (route "exit-relay") once the selector is
switched. The controller wants its bearer secret and measures delays through the
route's own chain. Everything runs inside a network namespace of the test."""
import json
import os
import subprocess

from core_fixtures import CoreRun, core_env, write_spec
from net_fixtures import Forwarder, dev_env, free_port, netns, wait_port, write_nginx_conf  # noqa: F401 (fixtures)

SIM = os.environ.get("VELTO_SIM_DIR", "")
UUID = "6f1c2a90-3b7d-4e8f-9a1b-2c3d4e5f6a7b"
INBOUND_PW = "vm-inbound-pw-8801"
RELAY_USER, RELAY_PW = "relay-user", "relay-pw-8803"


def start_nginx(ns, tmp_path):
    port = free_port()
    ns.popen(write_nginx_conf(tmp_path, port, "hello from nginx", user_root=True),
             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(ns, port)
    return port


def start_gateway(ns, listen="127.0.0.1:0"):
    p = ns.popen(["python3", "-u", f"{SIM}/service/gateway.py", "--uuid", UUID, "--listen", listen],
                 stdout=subprocess.PIPE, text=True)
    return int(p.stdout.readline())


def start_socks(ns):
    port = free_port()
    ns.popen(["microsocks", "-i", "127.0.0.1", "-p", str(port), "-u", RELAY_USER, "-P", RELAY_PW],
             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(ns, port)
    return port


def start_ss_local(ns, core):
    local = free_port()
    ns.popen(["ss-local", "-s", "127.0.0.1", "-p", str(core.ports["port"]), "-l", str(local), "-k", INBOUND_PW,
              "-m", "aes-128-gcm"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(ns, local)
    return local


def curl(ns, args):
    r = ns.run(["curl", "-s", "--max-time", "10", *args])
    return r.stdout


def test_routes_carry_real_traffic_and_the_controller_measures_them(netns, dev_env, tmp_path):
    ns = netns()
    web = start_nginx(ns, tmp_path)
    gateway = start_gateway(ns)
    socks_port = start_socks(ns)
    entry = Forwarder(ns, dev_env, "vm1", [f"127.0.0.1:{gateway}"])
    relay = Forwarder(ns, dev_env, "vm1#relay", [f"127.0.0.1:{socks_port}"], ["--no-local-proxy"])

    env, home = core_env(tmp_path, {})
    env["PATH"] = dev_env["PATH"]
    spec = tmp_path / "spec.json"
    write_spec(spec, password=INBOUND_PW, uuid=UUID, entry_port=entry.port,
               relay={"username": RELAY_USER, "port": relay.port, "password": RELAY_PW})
    core = CoreRun(spec, env, ns=ns)
    assert core.ports is not None, core.proc.stderr.read()
    controller = core.ports["controller"]

    version = curl(ns, ["-H", f"Authorization: Bearer {core.secret}", f"http://127.0.0.1:{controller}/version"])
    assert isinstance(json.loads(version), dict)
    assert curl(ns, ["-o", "/dev/null", "-w", "%{http_code}", f"http://127.0.0.1:{controller}/version"]) == "401"

    local = start_ss_local(ns, core)
    page = f"http://localhost:{web}/hello"
    assert curl(ns, ["--socks5-hostname", f"127.0.0.1:{local}", page]) == "hello from nginx\n"
    assert entry.status()["accepted"] == 1
    traffic = json.loads(core.ask("get /_sim/traffic"))
    assert list(traffic) == ["reality"] and traffic["reality"]["down"] > 0

    assert core.ask("pick exit-relay") == "ok"
    assert curl(ns, ["--socks5-hostname", f"127.0.0.1:{local}", page]) == "hello from nginx\n"
    assert relay.status()["accepted"] == 1
    traffic = json.loads(core.ask("get /_sim/traffic"))
    assert traffic["exit-relay"]["connections"] == 1 and traffic["exit-relay"]["down"] > 0
    assert traffic["reality"]["connections"] == 1
    assert json.loads(core.ask("get /proxies/pick"))["now"] == "exit-relay"
    assert core.ask("pick airport").startswith("error: 400")

    assert int(core.ask(f"delay reality http://127.0.0.1:{web}/generate_204")) >= 0
    assert entry.status()["accepted"] == 2
    (home / "switches.json").write_text(json.dumps({"dead": ["reality"]}))
    assert core.ask(f"delay reality http://127.0.0.1:{web}/generate_204") == "null"
    assert core.ask(f"delay no-such-route http://127.0.0.1:{web}/generate_204") == "null"
    core.stop()
    entry.stop()
    relay.stop()


def test_alternative_and_airport_routes_reach_the_gateway(netns, dev_env, tmp_path):
    """reality-alt: VLESS to the gateway's own 127.0.0.1:443 inside Shadowsocks to
    the alternative entry (ss-server); airport: VLESS to the gateway through the
    group of airport nodes, here SOCKS5 nodes, the second taking over when the first
    is down."""
    ns = netns()
    web = start_nginx(ns, tmp_path)
    gateway = start_gateway(ns)
    start_gateway(ns, "127.0.0.1:443")
    alt_key = "YWx0LWtleS0xNi1ieXRlcw=="
    ss_port = free_port()
    ns.popen(["ss-server", "-s", "127.0.0.1", "-p", str(ss_port), "-k", alt_key, "-m", "aes-128-gcm"],
             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(ns, ss_port)
    socks_port = start_socks(ns)
    entry = Forwarder(ns, dev_env, "vm1", [f"127.0.0.1:{gateway}"])
    alt = Forwarder(ns, dev_env, "vm1#alt", [f"127.0.0.1:{ss_port}"])

    env, home = core_env(tmp_path, {})
    env["PATH"] = dev_env["PATH"]
    node = {"type": "socks", "server": "127.0.0.1", "server_port": socks_port, "username": RELAY_USER,
            "password": RELAY_PW}
    spec = tmp_path / "spec.json"
    write_spec(spec, password=INBOUND_PW, uuid=UUID, entry_port=entry.port, alt={"port": alt.port, "key": alt_key},
               airport={"gateway_host": "127.0.0.1", "gateway_port": gateway, "bind_interface": "lo",
                        "nodes": [{"id": 7, "name": "n7", "outbound": node, "dns": ["udp://127.0.0.1:53"]}]})
    core = CoreRun(spec, env, ns=ns)
    assert core.ports is not None, core.proc.stderr.read()
    local = start_ss_local(ns, core)
    page = f"http://127.0.0.1:{web}/hello"

    assert core.ask("pick reality-alt") == "ok"
    assert curl(ns, ["--socks5-hostname", f"127.0.0.1:{local}", page]) == "hello from nginx\n"
    assert alt.status()["accepted"] == 1

    assert core.ask("pick airport") == "ok"
    assert curl(ns, ["--socks5-hostname", f"127.0.0.1:{local}", page]) == "hello from nginx\n"
    assert json.loads(core.ask("get /proxies/air"))["now"] == "air-7"
    (home / "switches.json").write_text(json.dumps({"dead": ["air-7"]}))
    assert curl(ns, ["--socks5-hostname", f"127.0.0.1:{local}", page]) == "hello from nginx\n"
    assert json.loads(core.ask("get /proxies/air"))["now"] == "air-7-pub"
    traffic = json.loads(core.ask("get /_sim/traffic"))
    assert traffic["reality-alt"]["connections"] == 1 and traffic["airport"]["connections"] == 2
    assert int(core.ask(f"delay airport http://127.0.0.1:{web}/generate_204")) >= 0
    assert entry.status()["accepted"] == 0
    core.stop()


def test_a_user_id_the_gateway_does_not_know_gets_nothing_through(netns, dev_env, tmp_path):
    ns = netns()
    web = start_nginx(ns, tmp_path)
    entry = Forwarder(ns, dev_env, "vm1", [f"127.0.0.1:{start_gateway(ns)}"])
    env, _ = core_env(tmp_path, {})
    spec = tmp_path / "spec.json"
    write_spec(spec, password=INBOUND_PW, uuid="00000000-0000-4000-8000-000000000001", entry_port=entry.port)
    core = CoreRun(spec, env, ns=ns)
    assert core.ports is not None, core.proc.stderr.read()
    local = start_ss_local(ns, core)
    assert curl(ns, ["--socks5-hostname", f"127.0.0.1:{local}", f"http://127.0.0.1:{web}/hello"]) == ""
    assert core.ask(f"delay reality http://127.0.0.1:{web}/generate_204") == "null"
    assert entry.status()["accepted"] == 2
    core.stop()
