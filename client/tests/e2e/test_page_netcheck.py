"""The console's "检测连接" button and the network view in a real browser against
`velto-dev serve`: the report comes from the real connection check of a VM that
the hypervisor stand-in runs, with the agent's status set by the test. The VM list
is answered in the backend's stead, since its command belongs to the VM manager."""
import pytest

from page_harness import Browser, ok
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
        assert b.text("[data-act=conn-check]").strip() == "检测连接"
        b.click("[data-act=conn-check]")
        b.wait_view("net")
        b.wait(".conn-items", timeout=60000)
        assert b.text(".net-head h1") == f"网络链路 · {VM_NAME}"
        assert b.text(".conn-overall").strip() == "连接不通"
        items = b.eval("[...document.querySelectorAll('.conn-items .check')].map((li) => li.dataset.item + '=' +"
                       " li.className.split(' ')[1])")
        assert items == ["vm=ok", "forwarder=fail", "gateway=fail", "vpn=warn", "exit=fail", "agent=fail"]
        assert "VPN 还在连接，请过几秒再检测。" in b.text("[data-item=vpn]")
        assert "这台电脑连不上网关服务器，请检查网络，以及其他代理或 VPN 软件。" in b.text("[data-item=agent]")
        chain = b.eval("[...document.querySelectorAll('.chain li')].map((li) => li.textContent.trim())")
        assert chain[0] == "这台电脑127.0.0.1 · ZZ"
        assert b.eval("[...document.querySelectorAll('.conn-probe .check')].map((li) => li.dataset.hop)") == [
            "dns", "tcp", "tls", "exit"]
        assert "连不上网关" in b.text("[data-hop=exit]")
        b.screenshot(str(tmp_path / "net-view.png"))

        # Checking again keeps the report on screen while it runs, then redraws it.
        b.click(".net-head [data-act=conn-check]")
        assert b.eval("!!document.querySelector('.conn-items')")
        b.wait_for("document.querySelector('.net-head [data-act=conn-check]').disabled === false", timeout=60000)
        assert b.eval("!!document.querySelector('.conn-items')")
        b.click("[data-act=conn-back]")
        b.wait_view("dash")
        assert b.problems() == []
