"""Outbound connects from a "Mac" namespace whose physical interface is a veth to
a "gateway" namespace: the bound path, another program's tunnel taking over the
routes, and the error kinds of refused, unreachable, dropped and unknown targets."""
import json

import pytest

from net_fixtures import DEV, GW_ADDR, dev_env, echo_gateway, mac_and_gateway, netns


@pytest.fixture
def mac(netns, dev_env):
    mac, gw = mac_and_gateway(netns, dev_env)
    echo_gateway(gw, 7000, host="0.0.0.0")
    # connect_budget (8 s) and the bound attempt (2.5 s) shrink to a quarter.
    dev_env["VELTO_TEST_TIME_SCALE"] = "0.25"
    return mac, dev_env


def connect(ns, env, target, *flags):
    r = ns.run([DEV, "connect", target, *flags], env=env)
    return r.stdout.strip(), r.stderr


def test_public_gateway_leaves_bound_to_the_physical_interface(mac):
    ns, env = mac
    out, trace = connect(ns, env, f"{GW_ADDR}:7000", "--trace")
    assert json.loads(out)["path"] == "bound"
    assert "physical interface: vc0" in trace
    assert "tunnel route: none" in trace


def test_tunnel_that_takes_over_the_routes_is_bypassed(mac):
    ns, env = mac
    # A VPN's usual split default: two /1 routes into its tunnel device, which
    # nobody reads here, so anything routed into it is lost.
    ns.sh("ip tuntap add utun0 mode tun && ip link set utun0 up"
          " && ip route add 0.0.0.0/1 dev utun0 && ip route add 128.0.0.0/1 dev utun0")
    out, trace = connect(ns, env, f"{GW_ADDR}:7000", "--trace")
    assert json.loads(out)["path"] == "bound"
    assert "tunnel route: utun0" in trace


def test_tunnel_as_primary_interface_means_no_physical_interface(mac):
    ns, env = mac
    ns.sh("ip tuntap add utun1 mode tun && ip link set utun1 up && ip route replace default dev utun1"
          f" && ip route add {GW_ADDR}/32 via 203.0.113.2")
    out, trace = connect(ns, env, f"{GW_ADDR}:7000", "--trace")
    assert json.loads(out)["path"] == "default"
    assert "physical interface: none" in trace


def test_error_kinds(mac):
    ns, env = mac
    ns.sh("ip route add unreachable 192.0.2.99/32")
    ns.sh(f"iptables -A OUTPUT -p tcp -d {GW_ADDR} --dport 7002 -j DROP")
    cases = {
        f"{GW_ADDR}:7001": "refused",
        "192.0.2.99:80": "unreachable",
        "nosuch.test:443": "dns",
        f"{GW_ADDR}:7002": "timeout",
        "gw.test:7001@198.51.100.7": "refused",  # the same address twice is tried once
        "nosuch.test:7001@198.51.100.7": "refused",  # the literal survives a failed lookup
    }
    for target, kind in cases.items():
        assert connect(ns, env, target, "--kind")[0] == kind, target


def test_route_query_refuses_option_like_host_texts(mac):
    ns, env = mac
    out, trace = connect(ns, env, "-4:7000", "--trace")
    assert json.loads(out)["kind"] == "dns"
    assert "tunnel route: none" in trace
