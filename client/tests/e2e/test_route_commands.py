"""The route and latency commands against a VM's real core in `velto-dev serve`: the
core ensured as the start pipeline does it, the watchdog's fail-over when the
gateway is down, the route choice and its pin, the airport node list from the
service, the three latency answers, and a core that keeps dying. The project clock
runs at half speed so that a restarted stand-in core still gets ready within its
budget on a busy machine."""
import os
import signal

import pytest

from route_rig import DEVICE, VM, RouteRig, wait_until

LABELS = "直接 Reality / 机场（经订阅节点到网关） / 出口直连中转（不经过网关）"


@pytest.fixture
def rig(tmp_path):
    r = RouteRig(tmp_path, scale="0.5")
    r.write_state()
    r.start_serve()
    r.sign_in()
    yield r
    r.close()


def test_routes_fail_over_follow_the_choice_and_take_new_airport_nodes(rig):
    # The gateway is down from the start: the first check moves the route.
    first = rig.ensure_core(rig.spec())
    assert "ok" in first, first
    port = first["ok"]["port"]
    assert port == rig.core_port
    assert rig.ensure_core(rig.spec()) == first
    assert rig.logs("内核已启动") == [f"内核已启动：127.0.0.1:{port}（{LABELS}）"]
    rig.assert_controller_ready()

    st = rig.await_status(lambda s: s["route_ok"] is not None, "the first check")
    assert (st["route"], st["route_ok"], st["switches"]) == ("exit-relay", True, 1)
    assert st["kinds"] == ["reality", "airport", "exit-relay"]
    assert rig.logs("外层连接换成") == ["虚拟机「a1b2c3d4」的外层连接换成 出口直连中转（不经过网关）"]

    # The gateway is back. A manual choice is saved and pinned; the route is
    # already the relay.
    rig.start_gateway()
    assert rig.invoke("set_net_route", {"id": VM, "route": "Reality"})["err"] == "未知的线路"
    assert rig.invoke("set_net_route", {"id": VM, "route": ""})["err"] == "未知的线路"
    assert rig.ok("set_net_route", {"id": VM, "route": "exit-relay"}) is None
    assert rig.state_vm()["route_pref"] == "exit-relay"
    rig.await_log("「vm-one」线路改为手动：exit-relay")
    st = rig.await_status(lambda s: s["route_pin"] == "exit-relay" and s["route_ok"], "the pinned relay")
    assert st["route"] == "exit-relay"

    # Leaving the pin steps back to "reality" at once.
    assert rig.ok("set_net_route", {"id": VM, "route": "auto"}) is None
    assert rig.state_vm()["route_pref"] == ""
    rig.await_log("「vm-one」线路改为自动")
    rig.await_log("虚拟机「a1b2c3d4」改回自动，外层连接先换回 直接 Reality")
    st = rig.await_status(lambda s: s["route"] == "reality" and s["route_ok"], "automatic again")
    assert st["route_pin"] is None

    # Latency answers while the route goes through the gateway.
    rig.svc.config(latency={"supported": True, "samples": [
        {"t": 5, "gateway_exit_ms": 12000, "exit_target_ms": -3}, {"gateway_exit_ms": 1}]})
    assert rig.ok("vm_gateway_exit_latency", {"id": VM}) == {
        "samples": [{"exit_target_ms": None, "gateway_exit_ms": 9999, "t": 5}], "supported": True}
    full = rig.ok("vm_full_latency", {"id": VM})
    assert list(full) == ["ms", "supported"] and full["supported"] is True and 0 <= full["ms"] <= 9999
    entry = rig.ok("vm_latency", {"id": VM})
    assert isinstance(entry, int) and 0 <= entry <= 9999
    assert rig.ok("vm_latency", {"id": "no-such-vm"}) is None

    # A pin on another route than the current one: selected at once.
    assert rig.ok("set_net_route", {"id": VM, "route": "exit-relay"}) is None
    rig.await_log("虚拟机「a1b2c3d4」的线路手动切到 出口直连中转（不经过网关）")
    rig.await_status(lambda s: s["route"] == "exit-relay" and s["route_ok"], "the relay pinned again")
    assert rig.controller_get("/proxies/pick")[1]["now"] == "exit-relay"
    # The relay bypasses the gateway: the gateway's samples do not apply.
    assert rig.ok("vm_gateway_exit_latency", {"id": VM}) == {"supported": False}

    # New airport nodes: the core restarts on its port and keeps the pin.
    rig.svc.config(airport={"nodes": rig.spec(nodes=(8, 9))["airport"]["nodes"]})
    assert rig.ok("airport_switch", {"id": VM}) is None
    rig.await_log("「vm-one」已换到新的机场节点列表（2 个）")
    assert rig.logs("内核已启动") == [f"内核已启动：127.0.0.1:{port}（{LABELS}）"] * 2
    assert rig.logs("换机场节点后内核端口变成了") == []
    st = rig.status()
    assert st["port"] == port and st["route_pin"] == "exit-relay"
    rig.await_status(lambda s: s["route"] == "exit-relay" and s["route_ok"], "the pin on the new core")


def test_airport_switch_and_latency_refusals(rig):
    assert rig.invoke("airport_switch", {"id": "no-such-vm"})["err"] == "找不到这台虚拟机"
    rig.svc.config(airport={"nodes": []})
    # Without a core the nodes are fetched first, then the switch is refused.
    assert rig.invoke("airport_switch", {"id": VM})["err"] == "内核没有在运行"
    assert len(rig.svc.requests(f"/api/devices/{DEVICE}/airport")) == 1
    assert rig.ok("vm_full_latency", {"id": VM}) == {"supported": False}
    assert rig.ok("vm_gateway_exit_latency", {"id": VM}) == {"supported": False}
    assert rig.ok("set_net_route", {"id": VM, "route": "airport"}) is None
    assert rig.invoke("set_net_route", {"id": "no-such-vm", "route": "auto"})["err"] == "找不到这台虚拟机"

    spec = rig.spec()
    spec.pop("airport")
    assert "ok" in rig.ensure_core(spec)
    # The saved choice is applied to the new core only where the core offers it.
    assert rig.status()["route_pin"] is None
    assert rig.invoke("airport_switch", {"id": VM})["err"] == "这台虚拟机没有机场线路"
    assert "ok" in rig.ensure_core(rig.spec())
    assert rig.status()["route_pin"] == "airport"
    assert rig.invoke("airport_switch", {"id": VM})["err"] == "后台没有可用的机场节点"

    # On the airport route the entry delay is the core's airport group's, not the
    # main forwarder's (whose only entry here does not parse).
    rig.write_state(route_pref="airport", fwd_upstreams=["no port"])
    rig.start_gateway()
    st = rig.await_status(lambda s: s["route"] == "airport" and s["route_ok"], "the pinned airport route")
    assert (st["route_node"], st["node_id"]) == ("n7", 7)
    assert isinstance(rig.ok("vm_latency", {"id": VM}), int)
    assert rig.ok("set_net_route", {"id": VM, "route": "auto"}) is None
    rig.await_status(lambda s: s["route"] == "reality" and s["route_ok"], "automatic again")
    assert rig.ok("vm_latency", {"id": VM}) is None


def test_device_ids_stay_one_path_segment(rig):
    rig.write_state(device_id="../../api/me?x=1#")
    assert rig.ok("vm_gateway_exit_latency", {"id": VM}) == {"supported": False}
    assert rig.invoke("airport_switch", {"id": VM})["err"] == "NOT_FOUND|设备不存在"
    paths = [r["path"] for r in rig.svc.requests("/api/")]
    segment = "%2E%2E%2F%2E%2E%2Fapi%2Fme%3Fx%3D1%23"
    assert f"/api/devices/{segment}/latency" in paths and f"/api/devices/{segment}/airport" in paths
    assert not any(p.startswith("/api/me") for p in paths)


def test_a_core_that_keeps_dying_is_given_up(rig):
    assert "ok" in rig.ensure_core(rig.spec())
    killed = []
    for i in range(6):
        # Each core is killed once it is ready: one that dies while starting is a
        # failed restart, not an exit.
        rig.await_status(lambda s: s["restarts"] == i, f"restart {i}")
        pid = wait_until(lambda: (p := rig.core_pid()) and p not in killed and p, 30, f"a core after {killed}")
        os.kill(pid, signal.SIGKILL)
        killed.append(pid)
    st = rig.await_status(lambda s: s["failure"] is not None, "the watchdog to give up")
    assert st["failure"] == "restart_loop" and st["restarts"] == 5
    assert rig.logs("一分钟内重启太多次") == [
        "内核意外退出（signal: 9 (SIGKILL)），一分钟内重启太多次，停止（虚拟机「a1b2c3d4」下次连接时退回端到端模式）"]
    assert rig.ok("vm_full_latency", {"id": VM}) == {"supported": False}
    assert rig.ok("vm_latency", {"id": VM}) is None  # the gateway is down
    # The next ensure starts a new core on the old port.
    again = rig.ensure_core(rig.spec())
    assert again["ok"]["port"] == st["port"]
    assert rig.status()["failure"] is None

