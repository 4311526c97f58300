"""The Mac's local proxies as the forwarders' second way: microsocks (SOCKS5) and
tinyproxy (HTTP CONNECT) run as `nobody`, and an iptables rule drops the direct
path to the gateway for every other user."""
import json
import os
import subprocess

import pytest

from net_fixtures import DEV, Forwarder, dev_env, echo_gateway, free_port, log_text, netns, tcp_round_trip, \
    wait_port

WARN_VIA_PROXY = "直连入口不通，已借道本机代理连上（10 分钟后回头试直连）"


@pytest.fixture
def env(dev_env):
    # A dropped direct path costs a whole attempt (3 s) within the direct phase
    # (5 s); half of that keeps the test short with room for a loaded machine.
    dev_env["VELTO_TEST_TIME_SCALE"] = "0.5"
    return dev_env


def set_system_proxy(env, **settings):
    with open(os.path.join(env["SIM_MACOS_HOME"], "system_proxy.json"), "w") as f:
        json.dump(settings, f)


def drop_direct_path(ns, port):
    ns.sh(f"iptables -A OUTPUT -p tcp -d 127.0.0.1 --dport {port} -m owner ! --uid-owner nobody -j DROP")


def gateway_behind_firewall(ns):
    port = free_port()
    echo_gateway(ns, port)
    drop_direct_path(ns, port)
    return port


def start_microsocks(ns):
    port = free_port()
    ns.popen(["microsocks", "-i", "127.0.0.1", "-p", str(port)], user="nobody",
             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(ns, port)
    return port


def start_tinyproxy(ns, tmp_path):
    port = free_port()
    conf = tmp_path / "tinyproxy.conf"
    conf.write_text(f"Port {port}\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nUser nobody\nGroup nogroup\n"
                    "LogLevel Critical\nMaxClients 20\n")
    ns.popen(["tinyproxy", "-d", "-c", str(conf)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(ns, port)
    return port


def test_socks_proxy_takes_over_and_is_tried_first_afterwards(netns, env):
    ns = netns()
    gw = gateway_behind_firewall(ns)
    socks = start_microsocks(ns)
    set_system_proxy(env, SOCKSEnable=1, SOCKSProxy="127.0.0.1", SOCKSPort=socks)

    r = ns.run([DEV, "local-proxy-ports"], env=env)
    assert json.loads(r.stdout) == {"system": socks, "ports": [socks]}

    fw = Forwarder(ns, env, "vm1", [f"127.0.0.1:{gw}"])
    assert tcp_round_trip(ns, fw.port, "first") == "first"
    st = fw.status()
    assert st["paths"] == {"bound": 0, "default": 0, "proxy": 1}
    # One direct attempt ran out of time (none when finding the local proxy took
    # the whole direct phase, as on a badly overloaded machine).
    assert set(st["errors"]) <= {"timeout"}
    first_errors = st["errors"]
    assert st["via_proxy"] is True
    assert log_text(env).count(WARN_VIA_PROXY) == 1

    # Within the window the proxy goes first: no direct attempt, no new warning.
    assert tcp_round_trip(ns, fw.port, "second") == "second"
    st = fw.status()
    assert st["paths"]["proxy"] == 2
    assert st["errors"] == first_errors
    assert log_text(env).count(WARN_VIA_PROXY) == 1
    fw.stop()


def test_http_connect_proxy(netns, env, tmp_path):
    ns = netns()
    gw = gateway_behind_firewall(ns)
    http = start_tinyproxy(ns, tmp_path)
    set_system_proxy(env, HTTPSEnable=1, HTTPSProxy="127.0.0.1", HTTPSPort=http)

    r = ns.run([DEV, "proxy-handshake", f"127.0.0.1:{gw}", "--send", "hello"], env=env)
    assert r.stdout == "ok\nhello"

    fw = Forwarder(ns, env, "vm1", [f"127.0.0.1:{gw}"])
    assert tcp_round_trip(ns, fw.port, "through http") == "through http"
    assert fw.status()["paths"] == {"bound": 0, "default": 0, "proxy": 1}
    fw.stop()


def test_relay_forwarder_never_uses_the_proxy(netns, env):
    ns = netns()
    gw = gateway_behind_firewall(ns)
    socks = start_microsocks(ns)
    set_system_proxy(env, SOCKSEnable=1, SOCKSProxy="127.0.0.1", SOCKSPort=socks)
    fw = Forwarder(ns, env, "vm1#relay", [f"127.0.0.1:{gw}"], ["--no-local-proxy"])
    assert tcp_round_trip(ns, fw.port, "x") == ""
    st = fw.status()
    assert (st["failed"], st["errors"], st["paths"]) == (1, {"timeout": 1}, {})
    fw.stop()


def test_no_proxy_anywhere(netns, env):
    ns = netns()
    r = ns.run([DEV, "local-proxy-ports"], env=env)
    assert json.loads(r.stdout) == {"system": None, "ports": []}
    r = ns.run([DEV, "proxy-handshake", "127.0.0.1:1"], env=env)
    assert (r.returncode, r.stdout) == (1, "error: no local proxy\n")
