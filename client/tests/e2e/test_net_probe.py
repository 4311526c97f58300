"""The host network probe (`velto-dev probe`) from a "Mac" namespace toward a
gateway namespace: a TLS gateway with a certificate of the test CA or a
self-signed one, fake-IP answers, a capturing proxy on the interception address
with a proxy program on 7890, a resolver that never answers, and the system proxy
of the scutil stand-in.

velto-dev runs in a PID namespace of its own, so its process scan sees only what
the test started there and never the machine's other programs."""
import json
import subprocess

import pytest

from net_fixtures import (DEV, GW_ADDR, INTERCEPT_ADDR, dev_env, mac_and_gateway, netns, production_packets,
                          wait_port)

FAKE_ADDR = "198.18.0.5"


def make_certs(tmp):
    """A test CA with a certificate for gw.test, and a self-signed gw.test certificate."""
    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=tmp)
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *key, "-keyout", "ca.key", "-out", "ca.crt", "-days", "2", "-subj", "/CN=Velto Test CA")
    run("req", *key, "-keyout", "gw.key", "-out", "gw.csr", "-subj", "/CN=gw.test")
    (tmp / "san.ext").write_text("subjectAltName=DNS:gw.test\n")
    run("x509", "-req", "-in", "gw.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial", "-out", "gw.crt",
        "-days", "2", "-extfile", "san.ext")
    run("req", "-x509", *key, "-keyout", "self.key", "-out", "self.crt", "-days", "2", "-subj", "/CN=gw.test",
        "-addext", "subjectAltName=DNS:gw.test")
    return tmp


def tls_gateway(gw, certs, name, addr=GW_ADDR, port=443):
    gw.popen(["openssl", "s_server", "-quiet", "-4", "-accept", f"{addr}:{port}", "-cert", str(certs / f"{name}.crt"),
              "-key", str(certs / f"{name}.key")],
             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(gw, port, addr)


@pytest.fixture
def rig(netns, dev_env, tmp_path):
    certs = make_certs(tmp_path)
    mac, gw = mac_and_gateway(netns, dev_env)
    dev_env["VELTO_TEST_CA_FILE"] = str(certs / "ca.crt")
    yield mac, gw, dev_env, certs
    assert production_packets(mac) == 0


def probe(mac, env, *args, before=""):
    """`velto-dev probe` in a fresh PID namespace; `before` is shell run there first."""
    script = before + 'exec "$@"'
    r = mac.run(["unshare", "-fpm", "--mount-proc", "sh", "-c", script, "sh", DEV, "probe", *args], env=env)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def hops(p):
    return {h["id"]: f'{h["level"]}/{h["code"]}' for h in p["hops"]}


def test_gateway_with_a_trusted_certificate(rig):
    mac, gw, env, certs = rig
    tls_gateway(gw, certs, "gw")
    p = probe(mac, env, "--target", "gw.test:443", "--sni", "gw.test", "--vpn", "up")
    assert hops(p) == {"dns": "ok/ok", "tcp": "ok/direct", "tls": "ok/ok", "exit": "ok/up"}
    assert all(isinstance(h["ms"], int) for h in p["hops"][:3])
    assert p["stuck"] == "" and p["advice"] == "" and p["rule"] == ""
    assert p["proxy"] == {"app": "", "tun": "", "sys_proxy": "none", "fake_ip": False, "ports": []}
    assert (p["gw"], p["gw_kind"]) == (GW_ADDR, "domain")
    assert list(p) == ["proxy", "hops", "stuck", "advice", "rule_kind", "rule", "gw", "gw_kind"]


def test_self_signed_certificate_is_blocked(rig):
    mac, gw, env, certs = rig
    tls_gateway(gw, certs, "self")
    p = probe(mac, env, "--target", "gw.test:443", "--sni", "gw.test")
    assert hops(p)["tls"] == "fail/cert"
    assert (p["stuck"], p["advice"]) == ("tls", "blocked")
    # A name the certificate does not carry fails the same way.
    tls_gateway(gw, certs, "gw", port=8443)
    p = probe(mac, env, "--target", f"{GW_ADDR}:8443", "--sni", "other.test", "--vpn", "vm_off")
    assert hops(p) == {"dns": "skip/ip", "tcp": "ok/direct", "tls": "fail/cert", "exit": "skip/vm_off"}


def test_fake_ip_answers(netns, dev_env, tmp_path):
    certs = make_certs(tmp_path)
    mac, gw = mac_and_gateway(netns, dev_env, hosts=f"{FAKE_ADDR} gw.test\n{FAKE_ADDR} api.velto.test\n")
    gw.sh(f"ip addr add {FAKE_ADDR}/32 dev vg0")
    dev_env["VELTO_TEST_CA_FILE"] = str(certs / "ca.crt")
    tls_gateway(gw, certs, "gw", FAKE_ADDR)
    p = probe(mac, dev_env, "--target", "gw.test:443", "--sni", "gw.test")
    assert hops(p)["dns"] == "warn/fake_ip"
    assert p["proxy"]["fake_ip"] is True
    assert (p["gw"], p["advice"], p["rule"]) == ("gw.test", "", "gw.test\n")
    # The API host alone answering with a fake IP marks the environment too.
    p = probe(mac, dev_env, "--api-host", "api.velto.test")
    assert p["proxy"]["fake_ip"] is True
    assert hops(p) == {"dns": "skip/no_gateway", "tcp": "skip/no_target", "tls": "skip/no_tcp",
                       "exit": "skip/no_report"}
    assert production_packets(mac) == 0


def test_capturing_proxy_and_a_proxy_program(rig):
    mac, gw, env, certs = rig
    tls_gateway(gw, certs, "gw")
    # Anything that accepts on the interception address is a capturing proxy.
    gw.popen(["socat", f"TCP-LISTEN:443,bind={INTERCEPT_ADDR},reuseaddr,fork", "EXEC:cat"],
             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(gw, 443, INTERCEPT_ADDR)
    ss_local = ("ss-local -s 198.51.100.7 -p 8388 -b 127.0.0.1 -l 7890 -k probe-test -m aes-256-gcm "
                ">/dev/null 2>&1 &\n"
                "until nc -z 127.0.0.1 7890; do sleep 0.05; done\n")
    p = probe(mac, env, "--target", "gw.test:443", "--sni", "gw.test", before=ss_local)
    assert hops(p)["tcp"] == "warn/intercepted"
    assert p["advice"] == "proxy_rule"
    assert (p["proxy"]["app"], p["proxy"]["ports"]) == ("other", [7890])
    assert (p["rule_kind"], p["rule"]) == ("generic", f"{GW_ADDR}/32\ngw.test\n")


def test_dns_that_never_answers(rig):
    mac, gw, env, certs = rig
    mac.sh("iptables -A OUTPUT -p udp --dport 53 -j DROP && iptables -A OUTPUT -p tcp --dport 53 -j DROP")
    p = probe(mac, env, "--target", "nowhere.test:443", "--sni", "nowhere.test", "--vpn", "connecting")
    assert hops(p) == {"dns": "fail/fail", "tcp": "skip/no_target", "tls": "skip/no_tcp", "exit": "warn/connecting"}
    assert (p["stuck"], p["advice"], p["gw"]) == ("dns", "check_network", "nowhere.test")


def test_system_proxy_and_tunnel(rig, tmp_path):
    mac, gw, env, certs = rig
    mac.sh("ip tuntap add utun0 mode tun && ip link set utun0 up")
    with open(f"{env['SIM_MACOS_HOME']}/system_proxy.json", "w") as f:
        json.dump({"HTTPSEnable": 1, "HTTPSProxy": "https://[::1]", "HTTPSPort": 7890}, f)
    p = probe(mac, env, "--tun", "utun0", "--vpn", "gateway_unreachable")
    assert (p["proxy"]["sys_proxy"], p["proxy"]["tun"]) == ("local", "utun0")
    assert hops(p)["exit"] == "fail/gateway_unreachable"
    assert (p["stuck"], p["advice"], p["rule_kind"], p["rule"]) == ("exit", "proxy_rule", "generic", "")
    with open(f"{env['SIM_MACOS_HOME']}/system_proxy.json", "w") as f:
        json.dump({"SOCKSEnable": 1, "SOCKSProxy": "10.0.0.2", "SOCKSPort": 1080}, f)
    assert probe(mac, env)["proxy"]["sys_proxy"] == "remote"
