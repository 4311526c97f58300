"""The restore after sign-in in `velto-dev serve`: a VM that kept running gets its
entrance forwarder and its core back from what state.json and the credential store
kept; sign-out stops them; a saved port someone else took is replaced and saved;
the leftover core of a run that was killed is ended at the next sign-in, and no
other process called velto-core (another program's, another user's) is ever hit."""
import json
import os
import shutil
import signal
import socket

import pytest

from route_rig import (EMAIL, RELAY_PW, RELAY_USER, UUID, VM, RouteRig, free_port, process_gone, wait_port,
                       wait_until)


@pytest.fixture
def rig(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("needs root to run a process as another user")
    r = RouteRig(tmp_path, scale="0.5")
    yield r
    r.close()


def alive(proc):
    return proc.poll() is None


def test_sign_in_restores_running_vms_and_only_own_cores_are_ended(rig, tmp_path):
    fwd_port = free_port()
    rig.write_state(fwd_ready=True, fwd_port=fwd_port, relay_upstream=f"127.0.0.1:{rig.socks}",
                    relay_user=RELAY_USER, gw_flow="xtls-rprx-vision", gw_sni="www.velto.test", gw_pbk="pk",
                    gw_sid="0a", gw_fp="chrome", route_pref="exit-relay")
    rig.corvane.run("_sim", "addvm", f"VELTO-{VM}", "--running")
    rig.keyring.store(f"credential:{EMAIL}:{VM}", UUID)
    rig.keyring.store(f"relay:{EMAIL}:{VM}", RELAY_PW)
    rig.start_gateway()

    # Two processes of that name that are none of this client's business.
    fake = tmp_path / "bin" / "velto-core"
    fake.parent.mkdir()
    shutil.copy("/bin/sleep", fake)
    others = [rig.popen([str(fake), "600"]),
              rig.popen(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", str(fake), "601"])]

    rig.start_serve()
    rig.sign_in()
    assert rig.logs("已为仍在运行的虚拟机恢复入口转发器") == ["已为仍在运行的虚拟机恢复入口转发器"]
    assert rig.logs("已为仍在运行的虚拟机恢复内核") == ["已为仍在运行的虚拟机恢复内核"]
    st = rig.status()
    assert st["port"] == rig.core_port and st["kinds"] == ["reality", "exit-relay"]
    assert st["route_pin"] == "exit-relay"
    rig.assert_controller_ready()
    rig.await_status(lambda s: s["route"] == "exit-relay" and s["route_ok"], "the pinned relay")
    wait_port(fwd_port)
    assert all(map(alive, others))

    # Sign-out cuts the path on the host and nothing else.
    assert rig.ok("logout") is None
    assert rig.cores() == {}
    wait_until(lambda: rig.core_pid() is None, 20, "the core to end")
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", fwd_port), 1)
    assert all(map(alive, others))
    assert rig.state_vm()["core_port"] == rig.core_port

    # The saved ports are taken now: others, saved, and the user is told.
    holders = [rig.popen(["socat", f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork", "EXEC:cat"])
               for port in (rig.core_port, fwd_port)]
    wait_port(rig.core_port)
    wait_port(fwd_port)
    rig.sign_in()
    moved = rig.status()["port"]
    assert moved != rig.core_port
    assert rig.logs("内核原来的端口") == [
        f"内核原来的端口 {rig.core_port} 被占用，换成了 {moved}：这台虚拟机需要点「重新连接」才能连上"]
    assert rig.state_vm()["core_port"] == moved
    fwd_moved = rig.state_vm()["fwd_port"]
    assert fwd_moved != fwd_port
    assert rig.logs("入口转发器原来的端口") == [
        f"入口转发器原来的端口 {fwd_port} 被占用，换成了 {fwd_moved}：这台虚拟机需要点「重新连接」才能连上"]
    for holder in holders:
        holder.kill()
        holder.wait()

    # A crash leaves the core running; the next run's sign-in ends exactly that one
    # and restores the core on its saved port.
    leftover = rig.core_pid()
    assert leftover
    rig.serve.proc.send_signal(signal.SIGKILL)
    rig.serve.close()
    assert rig.core_pid() == leftover
    rig.start_serve()
    rig.sign_in()
    assert process_gone(leftover)
    assert rig.logs("已为仍在运行的虚拟机恢复内核") == ["已为仍在运行的虚拟机恢复内核"]
    assert rig.status()["port"] == moved
    assert all(map(alive, others))

    # The exit ends this run's core, and again only that one.
    rig.serve.close()
    rig.serve = None
    wait_until(lambda: rig.core_pid() is None, 20, "the core to end at exit")
    assert all(map(alive, others))
    assert os.listdir(tmp_path / "data" / "cores") == []


def test_only_running_vms_with_a_ready_forwarder_are_restored(rig):
    ports = [free_port() for _ in range(4)]
    rig.write_state(
        rig.vm_entry(id="b0000002", machine="VELTO-b0000002", fwd_ready=True, fwd_port=ports[1], core_port=0),
        rig.vm_entry(id="c0000003", machine="VELTO-c0000003", fwd_ready=True, fwd_port=ports[2]),
        rig.vm_entry(id="d0000004", machine="VELTO-d0000004", fwd_ready=True, fwd_port=ports[3]),
        rig.vm_entry(id="e0000005", machine="VELTO-e0000005", fwd_ready=True, fwd_port=free_port(),
                     fwd_upstreams=["no port", "host:0"]),
        fwd_ready=False, fwd_port=ports[0])
    for machine in ("VELTO-a1b2c3d4", "VELTO-b0000002", "VELTO-d0000004", "VELTO-e0000005"):
        rig.corvane.run("_sim", "addvm", machine, "--running")
    rig.start_serve()
    rig.sign_in()
    # b: its forwarder only (no core); c is not running; d has no device credential;
    # a's forwarder was never ready; e has no usable gateway entry.
    assert rig.logs("已为仍在运行的虚拟机恢复入口转发器") == ["已为仍在运行的虚拟机恢复入口转发器"] * 2
    assert rig.logs("恢复内核失败") == ["恢复内核失败（这台虚拟机需要点「重新连接」）：找不到设备凭证"]
    assert rig.cores() == {}
    wait_port(ports[1])
    wait_port(ports[3])


@pytest.mark.parametrize("take", ["tun", "sys"])
def test_the_host_proxy_is_resumed_only_without_an_administrator_prompt(rig, take):
    rig.write_state()
    (rig.tmp / "data" / "hostproxy.json").write_text(json.dumps({"on": True, "take": take, "mode": "rule"}))
    rig.start_serve()
    events = rig.serve_events()
    rig.sign_in()
    wait_until(lambda: "hp-changed" in events(), 20, "the event hp-changed")
    saved = json.loads((rig.tmp / "data" / "hostproxy.json").read_text())
    if take == "tun":
        # The global mode is switched off rather than asking for the password unasked.
        assert saved["on"] is False and saved["mode"] == "rule"
        assert rig.logs("恢复代理服务失败") == []
    else:
        # The system-proxy way needs no password: the service is on again.
        assert saved["on"] is True
        rig.await_log("代理服务已开启：127.0.0.1:")
        assert rig.logs("恢复代理服务失败") == []
