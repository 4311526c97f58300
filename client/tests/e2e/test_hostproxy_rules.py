"""The user rules command on the host proxy rig: the list normalised and stored, a
refused domain that changes nothing, the shell's argument check, and a running core
replaced by one that routes the new rules (a direct rule for the origin bypasses
the node)."""
import pytest

from route_rig import free_port, process_gone, wait_until
from test_hostproxy_service import ProxyRig, signed_in, via_http


@pytest.fixture
def rig(tmp_path):
    r = ProxyRig(tmp_path)
    yield r
    r.close()


SENT = [[" HTTPS://Example.COM:443/p?q ", "PROXY"], ["*.*.a.example", "proxy"], [".b.example.", "direct"],
        ["example.com", "proxy"]]
STORED = [{"domain": "example.com", "out": "direct"}, {"domain": "a.example", "out": "proxy"},
          {"domain": "b.example", "out": "direct"}]


def test_rules_stored_refused_and_checked_with_the_service_off(rig):
    signed_in(rig)
    s = rig.ok("hp_rules", {"rules": SENT, "noBuiltin": True})
    assert (s["on"], s["rules"], s["no_builtin"]) == (False, STORED, True)
    assert (rig.settings()["rules"], rig.settings()["no_builtin"]) == (STORED, True)
    assert rig.ok("hp_status", {"refresh": False})["rules"] == STORED

    for bad in ["a..b", "x.test:ab", " "]:
        reply = rig.invoke("hp_rules", {"rules": [["ok.example", "proxy"], [bad, "direct"]], "noBuiltin": False})
        assert reply["err"] == f"HP_BAD_DOMAIN|{bad}"
    for rules in [[["a.example"]], [{"domain": "a.example", "out": "proxy"}], "a.example"]:
        assert "invalid" in rig.invoke("hp_rules", {"rules": rules, "noBuiltin": False})["err"]
    assert "noBuiltin" in rig.invoke("hp_rules", {"rules": []})["err"]
    assert (rig.settings()["rules"], rig.settings()["no_builtin"]) == (STORED, True)

    s = rig.ok("hp_rules", {"rules": [], "noBuiltin": False})
    assert (s["rules"], s["no_builtin"]) == ([], False)


def test_new_rules_replace_the_running_core(rig):
    port = free_port()
    rig.save_port(port)
    signed_in(rig)
    web = f"http://localhost:{rig.web}/hello"
    assert rig.ok("hp_enable", {"on": True})["on"]
    [first] = rig.cores()
    assert rig.curl(web, *via_http(port)) == "hello\n" and rig.hits(0) == 1

    s = rig.ok("hp_rules", {"rules": [["localhost", "direct"]], "noBuiltin": False})
    assert (s["on"], s["port"], s["rules"]) == (True, port, [{"domain": "localhost", "out": "direct"}])
    [second] = rig.cores()
    assert second != first
    wait_until(lambda: process_gone(first), 10, "the old core's end")
    assert rig.curl(web, *via_http(port)) == "hello\n"
    assert rig.curl(web, "--socks5-hostname", f"127.0.0.1:{port}") == "hello\n"
    assert rig.hits(0) == 1 and rig.hits(1) == 0
    assert rig.networksetup("-getwebproxy", "Wi-Fi")[1:] == ["Server: 127.0.0.1", f"Port: {port}"]

    # The proxy outcome sends it through the node again.
    rig.ok("hp_rules", {"rules": [["localhost", "proxy"]], "noBuiltin": False})
    assert rig.curl(web, *via_http(port)) == "hello\n" and rig.hits(0) == 2

    # The switch-off still puts the user's own proxy back after two restarts.
    rig.ok("hp_enable", {"on": False})
    assert rig.networksetup("-getwebproxy", "Wi-Fi")[1:] == ["Server: 10.9.9.9", "Port: 3128"]
