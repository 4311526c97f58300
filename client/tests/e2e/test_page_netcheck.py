"""The console's "检测连接" button and the network view in a real browser against
`velto-dev serve`: the report comes from the real connection check of a VM that
the hypervisor stand-in runs, with the agent's status set by the test. The VM list
is answered in the backend's stead, since its command belongs to the VM manager.
Reports the driver answers in the backend's stead show how the view words what it
found, and which advice the findings bear out."""
import os

import pytest

from page_harness import SIGNED_IN, Browser, DevServe, ok
from route_rig import VM, VM_NAME, RouteRig, free_port

MACHINE = f"VELTO-{VM}"


def vm_list():
    vm = {"id": VM, "name": VM_NAME, "state": "running", "routes": [], "route": "", "route_pin": "",
          "route_ok": None, "route_ms": None, "route_node": "", "unstable": None, "airport_gone": False}
    return ok({"vms": [vm], "selected": VM, "running": 1, "max_running": 3, "corvane_found": True,
               "template_ready": True, "image_version": ""})


@pytest.fixture
def rig(tmp_path):
    r = RouteRig(tmp_path, scale="0.5")
    r.env.update(VELTO_TEST_INTERCEPT_TARGET=f"127.0.0.1:{free_port()}")
    r.write_state()
    r.start_serve()
    r.sign_in()
    r.corvane.run("_sim", "addvm", MACHINE, "--running")
    for key, value in {"vpn": "connecting", "last_error": "gateway_unreachable: x", "exit_ip": ""}.items():
        r.corvane.run("guestproperty", "set", MACHINE, f"/velto/status/{key}", value)
    yield r
    r.close()


def test_check_button_opens_the_network_view(rig, tmp_path):
    with Browser() as b:
        b.open(rig.serve.url, answers={"list_vms": vm_list(), "client_announcements": ok([]),
                                       "account_info": ok({"user_id": 7, "email": "route@velto.test", "vm_count": 1,
                                                           "device_count": 1, "capabilities": {}})})
        b.wait(".vm-grid")
        assert b.wait_text("[data-act=conn-check]", has="检测连接").strip() == "检测连接"
        b.click("[data-act=conn-check]")
        b.wait_view("net")
        b.wait(".conn-items", timeout=60000)
        b.wait_text(".net-head h1", f"网络链路 · {VM_NAME}")
        assert b.wait_text(".conn-overall", has="连接不通").strip() == "连接不通"
        items = b.eval("[...document.querySelectorAll('.conn-items .check')].map((li) => li.dataset.item + '=' +"
                       " li.className.split(' ')[1])")
        assert items == ["vm=ok", "forwarder=fail", "gateway=fail", "vpn=warn", "exit=fail", "agent=fail"]
        b.wait_text("[data-item=vpn]", has="VPN 还在连接，请过几秒再检测。")
        b.wait_text("[data-item=agent]", has="这台电脑连不上网关服务器，请检查网络，以及其他代理或 VPN 软件。")
        chain = b.eval("[...document.querySelectorAll('.chain li')].map((li) => li.textContent.trim())")
        assert chain[0] == "这台电脑公网地址 127.0.0.1"  # the service knows no country for it
        assert b.eval("[...document.querySelectorAll('.conn-probe .check')].map((li) => li.dataset.hop)") == [
            "dns", "tcp", "tls", "exit"]
        b.wait_text("[data-hop=exit]", has="连不上网关")
        b.screenshot(str(tmp_path / "net-view.png"))

        # Checking again keeps the report on screen while it runs, then redraws it.
        b.click(".net-head [data-act=conn-check]")
        b.wait_for("!!document.querySelector('.conn-items')")
        b.wait_for("document.querySelector('.net-head [data-act=conn-check]').disabled === false", timeout=60000)
        b.wait_for("!!document.querySelector('.conn-items')")
        b.click("[data-act=conn-back]")
        b.wait_view("dash")
        assert b.problems() == []


def hop(id_, level, code, ms=None):
    return {"id": id_, "level": level, "code": code, "ms": ms}


def report(proxy=None, tcp="ok", advice="", rule="", vpn="up", exit_ip="203.0.113.9"):
    """A connection report of a running VM whose gateway and TLS answered."""
    items = [{"id": "vm", "level": "ok", "hint": "", "data": {}},
             {"id": "vpn", "level": "ok" if vpn == "up" else "warn", "hint": "", "data": {"state": vpn}},
             {"id": "exit", "level": "ok", "hint": "", "data": {"ip": exit_ip, "country": "us"}}]
    proxy = dict({"app": "", "tun": "", "sys_proxy": "none", "fake_ip": False, "ports": []}, **(proxy or {}))
    net = {"proxy": proxy, "hops": [hop("dns", "skip", "ip"), hop("tcp", "warn", tcp, 4), hop("tls", "fail", "other"),
                                    hop("exit", "ok", "up")],
           "stuck": "tls", "advice": advice, "rule_kind": "generic", "rule": rule, "gw": "198.51.100.1", "gw_kind": "ip"}
    chain = {"vm_name": "vm 1", "host_ip": "192.0.2.8", "host_country": "ZZ", "gw_region": "us-west",
             "exit_ip": exit_ip, "exit_country": "us", "route": "e2e", "via_proxy": False, "routes": [],
             "route_pin": "", "route_ok": None, "route_ms": None}
    return ok({"items": items, "overall": "warn", "net": net, "chain": chain})


RULE = "198.51.100.1/32\n"


@pytest.mark.parametrize("found,tcp,shown,advice", [
    # The gateway only answers on the default route, and nothing on this Mac is a
    # proxy: the advice to add a direct rule to a proxy program has nothing to stand on.
    ({}, "default_only", "没有发现本机代理软件。", None),
    # A connection was seen taken over, though by no program the check knows.
    ({}, "intercepted", "本机有程序接管了连接，但没认出是哪个代理软件。", "proxy_rule"),
    ({"app": "clash_verge", "ports": [7890]}, "default_only", "本机在运行代理软件 clash_verge。本机的代理端口开着：7890。",
     "proxy_rule"),
])
def test_the_probe_advises_only_what_its_findings_show(tmp_path, found, tcp, shown, advice):
    with DevServe(dict(os.environ, VELTO_DATA_DIR=str(tmp_path))) as served, Browser() as b:
        vm = {"id": "00000001", "name": "vm 1", "state": "running", "vpn": "up"}
        b.open(served.url, answers={**SIGNED_IN, "list_vms": ok({"vms": [vm], "selected": vm["id"], "running": 1,
                                                                 "max_running": 3, "corvane_found": True,
                                                                 "template_ready": True, "image_version": ""}),
                                    "check_connection": report(found, tcp, "proxy_rule", RULE)})
        b.wait("[data-act=conn-check]")
        b.click("[data-act=conn-check]")
        b.wait(".conn-probe")
        b.wait_text(".conn-probe .muted", shown)
        assert b.eval("document.querySelector('.conn-probe .advice')?.dataset.advice ?? null") == advice
        assert b.eval("!!document.querySelector('.conn-probe .rule')") is (advice is not None)
        # Every value reads as a sentence.
        b.wait_text("[data-item=vpn] span", "VPN 已连上。")
        b.wait_text("[data-item=exit] span", "出口 IP 是 203.0.113.9，在美国。")
        b.wait_text("[data-hop=tls] span", "加密握手没有成功，原因不明。")
        assert b.wait_text("[data-hop=tcp] span", has="，用时 4 毫秒。").endswith("，用时 4 毫秒。")
        chain = b.eval("[...document.querySelectorAll('.chain li span')].map((s) => s.textContent)")
        assert chain == ["公网地址 192.0.2.8", "端到端（虚拟机内 VPN）", "网关在 us-west", "出口 IP 203.0.113.9，在美国"]
        assert b.problems() == []
