"""The connection check, the failure report's re-test and the network watcher in
`velto-dev serve` against the service, the hypervisor and the core stand-ins on
loopback. The host probe's outside addresses point at a closed loopback port, so no
packet leaves the machine."""
import base64
import gzip
import json
import os
import re
import signal
import socket
import threading
import time
import urllib.request

import pytest

from net_fixtures import RESOLVER_ADDR, inside, netns
from route_rig import VM, RouteRig, free_port, wait_until

MACHINE = f"VELTO-{VM}"


def make_rig(tmp_path, scale, *serve_args, **vm_fields):
    r = RouteRig(tmp_path, scale=scale)
    r.env.update(VELTO_TEST_INTERCEPT_TARGET=f"127.0.0.1:{free_port()}", VELTO_TEST_PUBLIC_RESOLVER="127.0.0.1")
    r.write_state(**vm_fields)
    return r


def set_status(rig, **props):
    for key, value in props.items():
        rig.corvane.run("guestproperty", "set", MACHINE, f"/velto/status/{key}", value)


def uploaded_events(rig, kind):
    events = []
    for body in rig.svc.control("diag")["bodies"]:
        events += json.loads(gzip.decompress(base64.b64decode(body)))["events"]
    return [e for e in events if e["kind"] == kind]


@pytest.fixture
def rig(tmp_path):
    r = make_rig(tmp_path, "0.5")
    yield r
    r.close()


def test_check_of_a_stopped_and_a_running_vm(rig):
    rig.start_serve()
    rig.sign_in()
    assert rig.invoke("check_connection", {"id": "nope"})["err"] == "找不到这台虚拟机"

    report = rig.ok("check_connection", {"id": VM})
    assert report["items"] == [{"id": "vm", "level": "fail", "hint": "start_vm", "data": {}}]
    assert report["overall"] == "fail"
    assert list(report) == ["items", "overall", "net", "chain"]
    assert report["net"]["hops"][3] == {"id": "exit", "level": "skip", "code": "vm_off", "ms": None}
    chain = report["chain"]
    assert (chain["route"], chain["via_proxy"], chain["routes"], chain["route_ok"], chain["route_ms"]) == (
        "", False, [], None, None)
    assert (chain["vm_name"], chain["host_ip"], chain["host_country"]) == ("vm-one", "127.0.0.1", "ZZ")

    rig.corvane.run("_sim", "addvm", MACHINE, "--running")
    set_status(rig, vpn="connecting", last_error="gateway_unreachable: x", stage="Waiting_for-net2",
               exit_ip=" 203.0.113.9 ")
    report = rig.ok("check_connection", {"id": VM})
    items = {i["id"]: i for i in report["items"]}
    assert [i["id"] for i in report["items"]] == ["vm", "forwarder", "gateway", "vpn", "exit", "agent"]
    assert (items["vpn"]["level"], items["vpn"]["hint"]) == ("warn", "wait_vpn")
    assert items["agent"] == {"id": "agent", "level": "fail", "hint": "gateway_down",
                              "data": {"code": "gateway_unreachable", "stage": "aitingfor-net"}}
    assert (items["gateway"]["level"], items["gateway"]["hint"]) == ("fail", "gateway_down")
    assert items["exit"]["data"] == {"ip": "203.0.113.9", "country": ""}
    assert report["chain"]["exit_ip"] == "203.0.113.9"
    assert report["net"]["hops"][3]["code"] == "gateway_unreachable"
    assert report["net"]["stuck"] != ""
    assert rig.logs("检测连接「vm-one」：fail")
    summary = rig.logs("网络自检：")
    assert summary and summary[-1].startswith("网络自检：dns=ip tcp=") and "exit=gateway_unreachable；" in summary[-1]

    # The first check was stuck already (nothing answers at the gateway entry) and
    # made the one diagnostics event of the next ten minutes.
    rig.ok("check_connection", {"id": VM})
    checks = uploaded_events(rig, "net_check")
    assert len(checks) == 1
    assert checks[0]["code"] == "NET_CHECK" and checks[0]["hops"]["exit"] == "vm_off"


def test_vpn_failure_report_finds_the_broken_segment(rig):
    rig.write_state(relay_upstream=f"127.0.0.1:{rig.socks}")
    rig.start_serve()
    rig.sign_in()
    rig.corvane.run("_sim", "addvm", MACHINE, "--running")
    set_status(rig, timing="dns=120 tcp=+35 tls=-1 Boot=9", last_error="exit_unreachable: no route",
               image_version="1.4.2 (beta)")
    assert "ok" in rig.ensure_core(rig.spec())
    assert rig.ok("set_net_route", {"id": VM, "route": "reality"}) is None
    # Nothing answers at the gateway entry: the break is between this Mac and the entry.
    rig.await_status(lambda s: s["route"] == "reality" and s["route_ok"] is False, "the pinned route failing")
    assert rig.request("POST", "/__velto/debug/vpn-failure", {"id": VM, "code": "GATEWAY_UNREACHABLE"}) == {"ok": None}
    rig.await_log("补测断在哪一段：本机到入口不通")
    first = wait_until(lambda: uploaded_events(rig, "vpn_fail"), what="the first vpn_fail event")[0]
    assert (first["code"], first["seg"]) == ("GATEWAY_UNREACHABLE", "host")

    rig.start_gateway()
    rig.await_status(lambda s: s["route"] == "reality" and s["route_ok"], "the pinned reality route")

    # The route answers: the failure was brief.
    assert rig.request("POST", "/__velto/debug/vpn-failure", {"id": VM, "code": "VPN_FAILED"}) == {"ok": None}
    rig.await_log("补测断在哪一段：补测时已恢复（短暂中断）")
    event = wait_until(lambda: uploaded_events(rig, "vpn_fail")[1:], what="the second vpn_fail event")[0]
    assert (event["code"], event["seg"], event["agent_err"]) == ("VPN_FAILED", "recovered", "exit_unreachable")
    assert event["timing"] == {"dns": 120, "tcp": 35}
    assert event["image"] == "1.4.2beta"

    # The check site no longer answers through the core, the entry still does, and
    # the service's newest sample (5 minutes old) has no gateway-to-exit time.
    rig.procs[0].terminate()  # nginx, with its workers
    rig.procs[0].wait()
    now_ms = int(time.time() * 1000)
    rig.svc.config(latency={"supported": True, "samples": [
        {"t": now_ms - 900_000, "gateway_exit_ms": 20}, {"t": now_ms - 300_000, "gateway_exit_ms": None}]})
    assert rig.request("POST", "/__velto/debug/vpn-failure", {"id": VM, "code": "VPN_FAILED"}) == {"ok": None}
    rig.await_log("补测断在哪一段：网关到出口不通")
    wait_until(lambda: len(uploaded_events(rig, "vpn_fail")) == 3, what="the third vpn_fail event")

    # Through the exit relay the service's samples do not apply: the relay answers,
    # so the break lies after the entry.
    assert rig.ok("set_net_route", {"id": VM, "route": "exit-relay"}) is None
    rig.await_status(lambda s: s["route"] == "exit-relay" and s["route_ok"] is False, "the pinned relay failing")
    assert rig.request("POST", "/__velto/debug/vpn-failure", {"id": VM, "code": "VPN_FAILED"}) == {"ok": None}
    rig.await_log("补测断在哪一段：入口之后不通")

    assert rig.request("POST", "/__velto/debug/vpn-failure", {"id": "nope", "code": "X"})["err"] == "找不到这台虚拟机"


def test_watcher_turns_forwarder_give_ups_into_a_notice(tmp_path):
    fwd_port = free_port()
    dead = free_port()
    r = make_rig(tmp_path, "0.1", fwd_ready=True, fwd_port=fwd_port, core_port=0,
                 fwd_upstreams=[f"127.0.0.1:{dead}"])
    try:
        r.corvane.run("_sim", "addvm", MACHINE, "--running")
        r.start_serve("--background")
        events = r.serve_events()
        r.sign_in()
        r.await_log("入口转发器已启动")

        def knock():
            try:
                with socket.create_connection(("127.0.0.1", fwd_port), 2) as s:
                    s.settimeout(5)
                    s.recv(1)
            except OSError:
                pass
            return len(r.logs("已提示用户")) > 0
        wait_until(knock, timeout=120, what="the instability notice")
        once = r.logs("「vm-one」中断一次：网关拒绝连接（gw_refused）")
        assert len(once) >= 3
        assert r.logs("分钟内因为同一原因中断了 3 次：网关拒绝连接（gw_refused），已提示用户")
        wait_until(lambda: "net-unstable" in events(), what="the net-unstable event")
        # With diagnostics on, the follow-up check records the outage with its findings.
        event = wait_until(lambda: uploaded_events(r, "net_unstable"), what="the net_unstable event")[0]
        assert (event["agent_err"], event["timing"]) == ("gw_refused", {"drops": 3})
        assert event["fwd_errors"].get("refused", 0) > 0

        # The VPN leaving "up" is an outage too, unless a VM operation is under way.
        calls = r.corvane.home / "calls.log"
        reads = lambda: calls.read_text().count("/velto/status/vpn")

        def seen_by_the_watcher(vpn):
            set_status(r, vpn=vpn)
            n = reads()
            wait_until(lambda: reads() >= n + 2, what="two watcher ticks")

        seen_by_the_watcher("up")
        set_status(r, vpn="connecting")
        r.await_log("「vm-one」中断一次：VPN 断开（vpn_down）")
        seen_by_the_watcher("up")
        (r.corvane.home / "faults.json").write_text(json.dumps([{"args": ["list", "runningvms"], "hang": True}]))
        threading.Thread(target=start_quietly, args=(r,), daemon=True).start()
        # Its tool call hangs after it took the guard.
        wait_until(lambda: hung_tool_calls(r.corvane.home), what="the operation holding the guard")
        seen_by_the_watcher("connecting")
        assert len(r.logs("VPN 断开（vpn_down）")) == 1
    finally:
        end_hung_tool_calls(r.corvane.home)
        r.close()


def test_watcher_keeps_its_rate_when_a_tick_is_slow(tmp_path):
    # Every read of the VM's VPN state answers 5 s late. Ticks still come every 15 s
    # from their start, so ten minutes of a VPN that is up count as ten minutes.
    scale = 0.05
    r = make_rig(tmp_path, str(scale), fwd_ready=True, fwd_port=free_port(), core_port=0,
                 fwd_upstreams=[f"127.0.0.1:{free_port()}"])
    try:
        r.corvane.run("_sim", "addvm", MACHINE, "--running")
        set_status(r, vpn="up")
        (r.corvane.home / "faults.json").write_text(json.dumps(
            [{"args": ["guestproperty", "get", MACHINE, "/velto/status/vpn"], "delay": 5}]))
        r.start_serve("--background")
        r.sign_in()
        r.await_log("入口转发器已启动")
        daily = tmp_path / "data" / "diag" / "daily.json"
        up_sec = lambda: json.loads(daily.read_text())["up_sec"] if daily.exists() else 0
        wait_until(lambda: up_sec() > 0, what="the first tick that counts up time")
        before, began = up_sec(), time.monotonic()
        time.sleep(600 * scale)
        grown, elapsed = up_sec() - before, (time.monotonic() - began) / scale
        # A tick counts 15 s; the two reads may each fall just before or after one.
        # Waiting 15 s after each tick's work would count at most three quarters.
        assert elapsed - 30 <= grown <= elapsed + 30, (grown, elapsed)
    finally:
        r.close()


def start_quietly(rig):
    """start_vm, which hangs here until the test ends it."""
    try:
        rig.invoke("start_vm", {"id": VM})
    except OSError:
        pass


def hung_tool_calls(home):
    """The hypervisor tool calls of this test that the "hang" rule holds."""
    pids = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                mine = f"SIM_CORVANE_HOME={home}".encode() in f.read().split(b"\0")
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                hung = b"runningvms" in f.read()
        except OSError:
            continue
        if mine and hung:
            pids.append(int(pid))
    return pids


def end_hung_tool_calls(home):
    (home / "faults.json").unlink(missing_ok=True)
    for pid in hung_tool_calls(home):
        os.kill(pid, signal.SIGKILL)


def two_link_mac(netns):
    """A "Mac" namespace with two physical links to a gateway namespace; the default
    route leaves through the first."""
    mac, gw = netns(), netns()
    for mine, theirs in (("vc0", "vg0"), ("vc1", "vg1")):
        mac.sh(f"ip link add {mine} netns {mac.name} type veth peer name {theirs} netns {gw.name}")
        mac.sh(f"ip link set {mine} up")
        gw.sh(f"ip link set {theirs} up")
    mac.sh("ip addr add 203.0.113.1/24 dev vc0 && ip addr add 100.64.0.1/24 dev vc1"
           " && ip route add default via 203.0.113.2 dev vc0")
    gw.sh("ip addr add 203.0.113.2/24 dev vg0 && ip addr add 100.64.0.2/24 dev vg1"
          f" && ip addr add {RESOLVER_ADDR}/32 dev lo")
    return mac


def event_stream(rig):
    """Reads the page events from now on; returns a function giving (name, payload) pairs."""
    seen = []
    req = urllib.request.Request(rig.serve.base.rstrip("/") + "/__velto/events",
                                 headers={"X-Velto-Token": rig.serve.token})
    stream = urllib.request.urlopen(req, timeout=120)
    assert stream.readline().startswith(b": connected")

    def read():
        try:
            for line in stream:
                if line.startswith(b"data: "):
                    e = json.loads(line[6:])
                    seen.append((e["event"], e.get("payload")))
        except OSError:
            pass
    threading.Thread(target=read, daemon=True).start()
    return lambda: list(seen)


def test_watcher_sees_a_gateway_that_drops_everything(netns, tmp_path):
    mac = two_link_mac(netns)
    mac.sh("iptables -A OUTPUT -d 203.0.113.2 -p tcp --dport 7777 -j DROP")
    with inside(mac):
        r = make_rig(tmp_path, "0.1", fwd_ready=True, fwd_port=free_port(), core_port=0,
                     fwd_upstreams=["203.0.113.2:7777"])
        try:
            r.corvane.run("_sim", "addvm", MACHINE, "--running")
            r.start_serve("--background")
            events = event_stream(r)
            r.sign_in()
            r.await_log("入口转发器已启动")

            def knock():
                try:
                    with socket.create_connection(("127.0.0.1", r.state_vm()["fwd_port"]), 2) as s:
                        s.settimeout(5)
                        s.recv(1)
                except OSError:
                    pass
                return r.logs("已提示用户")
            notice = wait_until(knock, timeout=120, what="the instability notice")
            assert len(r.logs("「vm-one」中断一次：连网关超时（gw_timeout）")) >= 3
            assert re.fullmatch(r"「vm-one」\d+ 分钟内因为同一原因中断了 3 次：连网关超时（gw_timeout），已提示用户",
                                notice[0]), notice
            wait_until(lambda: ("net-unstable", VM) in events(), what="the net-unstable event")
        finally:
            r.close()


def test_watcher_sees_the_mac_move_to_another_interface(netns, tmp_path):
    mac = two_link_mac(netns)
    with inside(mac):
        r = make_rig(tmp_path, "0.1", fwd_ready=True, fwd_port=free_port(), core_port=0,
                     fwd_upstreams=[f"127.0.0.1:{free_port()}"])
        r.env["VELTO_TEST_PUBLIC_RESOLVER"] = RESOLVER_ADDR
        try:
            r.corvane.run("_sim", "addvm", MACHINE, "--running")
            r.start_serve("--background")
            r.sign_in()
            r.await_log("入口转发器已启动")
            calls = r.corvane.home / "calls.log"
            reads = lambda: calls.read_text().count("/velto/status/vpn") if calls.exists() else 0
            # A tick that reads the VM's VPN state has taken its network sample before.
            wait_until(lambda: reads() >= 1, what="a watcher tick with the forwarder")
            assert not r.logs("本机网络变了")
            mac.sh("ip route replace default via 100.64.0.2 dev vc1")
            r.await_log("本机网络变了")
            line = r.logs("本机网络变了")[0]
            assert re.fullmatch(r"本机网络变了（本机地址 203\.0\.x\.x → 100\.64\.x\.x，物理网卡 Some\(\d+\) → Some\(\d+\)）"
                                r"：马上重测线路，入口从头试直连", line), line
        finally:
            r.close()
