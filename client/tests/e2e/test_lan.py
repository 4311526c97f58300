"""LAN services: what `lan_add`, `lan_remove` and `lan_set_enabled` keep in state.json
and refuse; and the tunnel into the stand-in VM under `velto-dev serve --background`:
programs in the VM reach an echo server on this machine's loopback through their own
127.0.0.1 port, a port the VM holds is refused and taken once free, a closed target
is reported and its connection closed, a stopped VM waits, and a removed service's
port goes away."""
import json
import os
import re
import subprocess
import urllib.request

import pytest

from net_fixtures import free_port, log_text, wait_for, wait_log
from page_harness import DevServe
from test_hostx_link import boot_linked_vm, in_vm
from test_vm_config import ID, VM, env, keyring, svc  # noqa: F401 (fixtures)
from vm_fixtures import corvane, edit_vm  # noqa: F401 (fixture)

DEV = os.environ["VELTO_DEV"]
BAD_TARGET = "内网地址要写成「地址:端口」，如 192.168.1.10:3306"


def call(env, command, **args):
    r = subprocess.run([DEV, "call", command, json.dumps(args)], env=env, capture_output=True, text=True, timeout=60)
    return json.loads(r.stdout.strip().splitlines()[-1])


def services(env):
    with open(os.path.join(env["VELTO_DATA_DIR"], "state.json"), encoding="utf-8") as f:
        return json.load(f)["vms"][0]["lan"]


def add(env, target, vm_port, name=""):
    return call(env, "lan_add", id=ID, name=name, target=target, vmPort=vm_port)


def test_commands_check_and_keep_services(env):
    for target in ["256.1.1.1:80", "010.0.0.1:80", "fe80::1:22", "a_b:80", "h:0", "h:+80", "h:"]:
        assert add(env, target, 3000)["error"] == BAD_TARGET, target
    assert add(env, "db.local:80", 0)["error"] == "虚拟机里的端口要在 1024–65535 之间（80 需要管理员权限才能监听）"
    assert add(env, " [fe80::1]:22 ", 2222) == {"result": None}
    [first] = services(env)
    assert list(first) == ["id", "name", "host", "port", "vm_port", "enabled"]
    assert re.fullmatch("[0-9a-f]{12}", first["id"])
    assert first | {"id": ""} == {"id": "", "name": "fe80::1:22", "host": "fe80::1", "port": 22, "vm_port": 2222,
                                 "enabled": True}
    assert add(env, "h:1", 2222)["error"] == "虚拟机端口 2222 已经给了「fe80::1:22」"
    assert "添加内网服务「fe80::1:22」：虚拟机 127.0.0.1:2222 → fe80::1:22" in log_text(env)
    for i in range(19):
        assert add(env, "h:1", 3000 + i, name=f"s{i}") == {"result": None}
    assert add(env, "h:1", 4000)["error"] == "每台虚拟机最多 20 个内网服务"
    assert call(env, "lan_add", id="nope", name="", target="h:1", vmPort=4000)["error"] == "找不到这台虚拟机"

    # Switching and removing touch only the service named, and only its VM's list.
    edit_vm(env, name="renamed meanwhile")
    assert call(env, "lan_set_enabled", id=ID, svc=first["id"], enabled=False) == {"result": None}
    assert call(env, "lan_set_enabled", id=ID, svc="000000000000", enabled=True)["error"] == "找不到这个内网服务"
    kept = services(env)
    assert kept[0] == first | {"enabled": False} and len(kept) == 20
    assert call(env, "lan_remove", id=ID, svc=first["id"]) == {"result": None}
    assert call(env, "lan_remove", id=ID, svc=first["id"])["error"] == "找不到这个内网服务"
    assert services(env) == kept[1:]
    with open(os.path.join(env["VELTO_DATA_DIR"], "state.json"), encoding="utf-8") as f:
        assert json.load(f)["vms"][0]["name"] == "renamed meanwhile"
    # A missing or mistyped argument changes nothing.
    assert "error" in call(env, "lan_add", id=ID, name="", target="h:1")
    assert "error" in call(env, "lan_add", id=ID, name="", target="h:1", vmPort=70000)
    assert services(env) == kept[1:]


class Bridge:
    """The commands of a running `velto-dev serve`, as the page calls them."""

    def __init__(self, served):
        self.served = served

    def __call__(self, command, **args):
        req = urllib.request.Request(f"{self.served.base}__velto/invoke/{command}", data=json.dumps(args).encode(),
                                     headers={"X-Velto-Token": self.served.token,
                                              "Content-Type": "application/json"}, method="POST")
        with urllib.request.urlopen(req, timeout=60) as r:
            return json.loads(r.read())

    def lan(self):
        [vm] = self("list_vms")["ok"]["vms"]
        return {s["vm_port"]: s for s in vm["lan"]}

    def wait_status(self, vm_port, status, timeout=60):
        return wait_for(lambda: (s := self.lan().get(vm_port)) and s["status"] == status and s,
                        f"{status} on {vm_port}; now {self.lan().get(vm_port)}", timeout=timeout)


@pytest.fixture
def echo_server():
    """socat echoing every connection on this machine's loopback; yields its port."""
    port = free_port()
    proc = subprocess.Popen(["socat", f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork", "EXEC:cat"])
    wait_for(lambda: subprocess.run(["socat", "-u", "/dev/null", f"TCP:127.0.0.1:{port}"],
                                    capture_output=True).returncode == 0, "the echo server")
    yield port
    proc.terminate()
    proc.wait(timeout=10)


def through(env, ssh_port, vm_port, line="hello"):
    """A program in the VM sends a line to its 127.0.0.1:`vm_port` and reads one back."""
    return in_vm(env, ssh_port, f"exec 3<>/dev/tcp/127.0.0.1/{vm_port} && echo {line} >&3 && timeout 10 head -1 <&3",
                 key=env["TEST_KEY"], known=False)


def test_tunnel_into_the_stand_in_vm(corvane, tmp_path, env, svc, echo_server):
    ssh_port, _ = boot_linked_vm(corvane, tmp_path, env, svc)
    edit_vm(env, hostx={"enabled": False, "dir": "", "cmd": ""})
    assert add(env, f"127.0.0.1:{echo_server}", 15000, name="echo") == {"result": None}
    # Something in the VM holds the next service's port.
    holder = in_vm(env, ssh_port, "setsid nohup socat TCP-LISTEN:15001,bind=127.0.0.1,reuseaddr,fork EXEC:cat "
                                  "</dev/null >/dev/null 2>&1 & echo $!", key=env["TEST_KEY"], known=False)
    assert holder.returncode == 0, holder.stderr
    closed = free_port()
    with DevServe(env, ["--background"]) as served:
        bridge = Bridge(served)
        ok = bridge.wait_status(15000, "ok")
        assert ok["why"] == f"虚拟机 127.0.0.1:15000 → 127.0.0.1:{echo_server}"
        r = wait_for(lambda: (r := through(env, ssh_port, 15000)).returncode == 0 and r, "an echo through the tunnel")
        assert r.stdout == "hello\n", r.stderr
        # Bulk data both ways arrives whole, in order, beyond the channel windows.
        r = in_vm(env, ssh_port, "head -c 8000000 /dev/urandom > /tmp/blob; sha256sum < /tmp/blob; "
                                 "socat -t 10 - TCP:127.0.0.1:15000 < /tmp/blob | sha256sum",
                  key=env["TEST_KEY"], known=False)
        sent, echoed = r.stdout.splitlines()
        assert sent == echoed, r.stderr

        assert bridge("lan_add", id=ID, name="held", target=f"127.0.0.1:{echo_server}", vmPort=15001) == {"ok": None}
        denied = bridge.wait_status(15001, "denied")
        assert denied["why"].startswith("虚拟机拒绝在 127.0.0.1:15001 监听：")
        wait_log(env, "虚拟机端口 15001 转发失败")
        in_vm(env, ssh_port, f"kill {holder.stdout.strip()}", key=env["TEST_KEY"], known=False)
        bridge.wait_status(15001, "ok", timeout=90)
        assert through(env, ssh_port, 15001, "again").stdout == "again\n"
        assert log_text(env).count("虚拟机端口 15001 转发失败") == 1

        # A target nobody listens on: reported, and the VM's connection is closed.
        assert bridge("lan_add", id=ID, name="", target=f"127.0.0.1:{closed}", vmPort=15002) == {"ok": None}
        gone = bridge.wait_status(15002, "unreachable")
        assert gone["why"].startswith(f"这台电脑连不上 127.0.0.1:{closed}（"), gone
        # Closed, not left open: the read ends before `timeout` would end it (124), measured
        # in the VM, apart from the ssh login's time.
        r = in_vm(env, ssh_port, "exec 3<>/dev/tcp/127.0.0.1/15002 && timeout 20 cat <&3; echo ended $?",
                  key=env["TEST_KEY"], known=False)
        ended = re.search(r"ended (\d+)\n$", r.stdout)
        assert ended and ended.group(1) != "124", (r.stdout, r.stderr)
        wait_log(env, f"内网服务「127.0.0.1:{closed}」：这台电脑连不上 127.0.0.1:{closed}（")

        # Disabled: the page shows it off; removed, its port goes away in the VM.
        assert bridge("lan_set_enabled", id=ID, svc=gone["id"], enabled=False) == {"ok": None}
        assert bridge.lan()[15002]["status"] == "off"
        for s in list(bridge.lan().values()):
            if s["vm_port"] != 15002:
                assert bridge("lan_remove", id=ID, svc=s["id"]) == {"ok": None}
        wait_for(lambda: through(env, ssh_port, 15000).returncode != 0, "port 15000 to close in the VM", timeout=60)

        # The VM powered off while a service waits for it.
        assert bridge("lan_set_enabled", id=ID, svc=gone["id"], enabled=True) == {"ok": None}
        bridge.wait_status(15002, "unreachable")
        corvane.run("controlvm", VM, "poweroff")
        bridge.wait_status(15002, "waiting", timeout=90)
        wait_for(lambda: bridge.lan()[15002]["why"] == "虚拟机没在运行", "the stopped VM", timeout=60)
    assert "内网服务：已连上虚拟机的 ssh" in log_text(env)
