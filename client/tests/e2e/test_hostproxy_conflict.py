"""What the host proxy competes with, and taking the system proxy back.

hp_check runs through `velto-dev call` in a network namespace of its own with a
process namespace inside, so that only the programs the test starts are running
(copies of `sleep` named after proxy programs) and the route to the public resolver
is the test's (a `utun7` device carrying it). hp_retake runs on the service rig:
tinyproxy nodes, the stand-ins, and another program's proxy set with the
networksetup stand-in while the service is on."""
import json
import os
import shlex
import shutil
import subprocess

import pytest

from net_fixtures import DEV, dev_env, netns  # noqa: F401 (fixtures)
from route_rig import free_port
from test_hostproxy_service import ProxyRig, signed_in

RESOLVER = "198.51.100.53"


# `named PID NAME` waits up to 60 s for process PID to run under NAME.
NAMED = """named() {
  n=0
  while [ "$(cat /proc/$1/comm 2>/dev/null)" != "$2" ]; do
    n=$((n + 1))
    if [ $n -gt 1200 ]; then echo "process $1 never ran as $2: $(cat /proc/$1/comm 2>&1)" >&2; exit 1; fi
    sleep 0.05
  done
}
"""


def check(ns, env, tmp_path, programs=()):
    """hp_check's reply with `programs` running beside it."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir(exist_ok=True)
    starts = []
    for name in programs:
        shutil.copy("/bin/sleep", bin_dir / name)
        # hp_check lists the names processes run under: each copy must have taken its
        # own (exec done) before the check starts, not still be the forked shell.
        starts.append(f"{shlex.quote(str(bin_dir / name))} 600 & named $! {shlex.quote(name)};")
    script = NAMED + " ".join(starts) + ' exec "$0" call hp_check'
    r = ns.run(["unshare", "-fpm", "--mount-proc", "sh", "-c", script, DEV], env=env, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    return json.loads(r.stdout.splitlines()[-1])["result"]


def set_proxy(env, *args):
    subprocess.run(["networksetup", *args], env=env, check=True, capture_output=True)


def test_check_names_the_programs_the_system_proxy_and_the_tun(netns, dev_env, tmp_path):  # noqa: F811
    ns = netns()
    env = dict(dev_env, VELTO_TEST_PUBLIC_RESOLVER=RESOLVER)
    assert check(ns, env, tmp_path) == []
    assert check(ns, env, tmp_path, ["ss-local", "mihomo", "clash"]) == [
        {"kind": "app", "app": "mihomo", "detail": ""}]

    # The service's own port set as the system proxy is no conflict; anything else is.
    set_proxy(env, "-setwebproxy", "Wi-Fi", "127.0.0.1", "7899")
    assert check(ns, env, tmp_path) == []
    set_proxy(env, "-setwebproxystate", "Wi-Fi", "off")
    set_proxy(env, "-setsecurewebproxy", "Wi-Fi", "127.0.0.1", "8118")
    sys_item = {"kind": "sys", "app": "mihomo", "detail": "127.0.0.1:8118"}
    assert check(ns, env, tmp_path, ["mihomo", "ss-local"]) == [
        {"kind": "app", "app": "mihomo", "detail": ""}, sys_item]

    ns.sh(f"ip tuntap add utun7 mode tun && ip link set utun7 up && ip route add {RESOLVER}/32 dev utun7")
    assert check(ns, env, tmp_path, ["mihomo"]) == [
        {"kind": "app", "app": "mihomo", "detail": ""}, sys_item, {"kind": "tun", "app": "mihomo", "detail": "utun7"}]
    assert check(ns, env, tmp_path)[1:] == [{"kind": "tun", "app": "", "detail": "utun7"}]

    # Another address leaves through no tunnel.
    assert check(ns, dict(env, VELTO_TEST_PUBLIC_RESOLVER="203.0.113.9"), tmp_path) == [
        {"kind": "sys", "app": "", "detail": "127.0.0.1:8118"}]


@pytest.fixture
def rig(tmp_path):
    r = ProxyRig(tmp_path)
    yield r
    r.close()


def test_retake_keeps_the_other_programs_settings_to_put_back(rig):
    port = free_port()
    rig.save_port(port)
    signed_in(rig)

    before = rig.settings()
    assert rig.invoke("hp_retake")["err"] == "HP_NOT_ON|代理服务没有开"
    assert rig.settings() == before

    assert rig.ok("hp_enable", {"on": True})["taken"] == ""
    other = rig.nodes[1][0]
    for kind in ("webproxy", "securewebproxy", "socksfirewallproxy"):
        rig.networksetup(f"-set{kind}", "Wi-Fi", "127.0.0.1", str(other))
    assert rig.ok("hp_status", {"refresh": False})["taken"] == f"127.0.0.1:{other}"

    # Twice: the second click finds the system proxy already the service's and keeps
    # the other program's settings as the ones to put back.
    for _ in range(2):
        s = rig.ok("hp_retake")
        assert (s["on"], s["taken"]) == (True, "")
        assert rig.networksetup("-getwebproxy", "Wi-Fi") == ["Enabled: Yes", "Server: 127.0.0.1", f"Port: {port}"]
        assert rig.settings()["saved"]["mac"][0]["kinds"][0] == ["webproxy", True, "127.0.0.1", str(other)]

    rig.ok("hp_enable", {"on": False})
    assert rig.networksetup("-getwebproxy", "Wi-Fi") == ["Enabled: Yes", "Server: 127.0.0.1", f"Port: {other}"]
