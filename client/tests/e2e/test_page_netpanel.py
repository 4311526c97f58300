"""The console's network panel in a real browser against `velto-dev serve`: the
latency chart fed by the real backend (a VM core ensured through the debug path,
the gateway, the relay and the service stand-in), the route menu that pins the
route in the real state, and the airport-gone and outage bars. The VM list itself
is answered in the backend's stead, since its command belongs to the VM manager."""
import time

import pytest

from page_harness import Browser, err, ok
from route_rig import VM, VM_NAME, RouteRig

TOAST = "document.getElementById('toast').classList.contains('show') && document.getElementById('toast').textContent"


def vm_list(**fields):
    vm = {"id": VM, "name": VM_NAME, "state": "running", "routes": ["reality", "airport", "exit-relay"],
          "route": "reality", "route_pin": "", "route_ok": True, "route_ms": 12, "route_node": "", "unstable": None,
          "airport_gone": False}
    vm.update(fields)
    return ok({"vms": [vm], "selected": VM, "running": 1, "max_running": 3, "corvane_found": True,
               "template_ready": True, "image_version": ""})


@pytest.fixture
def rig(tmp_path):
    r = RouteRig(tmp_path, scale="0.5")
    r.write_state()
    r.start_gateway()
    r.start_serve()
    r.sign_in()
    assert "ok" in r.ensure_core(r.spec())
    yield r
    r.close()


@pytest.fixture
def page(rig):
    with Browser() as b:
        b.open(rig.serve.url, answers={"list_vms": vm_list(), "client_announcements": ok([]),
                                       "account_info": ok({"user_id": 7, "email": "route@velto.test", "vm_count": 1,
                                                           "device_count": 1, "capabilities": {}})})
        b.wait(".vm-grid")
        yield b


def legend(b):
    return b.eval("[...document.querySelectorAll('.lat-key')].map((k) => k.className.split(' ')[1] + '=' +"
                  " k.querySelector('b').textContent)")


def toast_text(b, contains):
    return b.wait_for(f"({TOAST} || '').includes({contains!r})")


def test_the_chart_draws_the_backend_measurements(page, rig):
    b = page
    # The entry line every 3 s and the whole path every 10 s, from the real core.
    b.wait_call("vm_full_latency", 1)
    b.wait_call("vm_latency", 2)
    b.wait_for("document.querySelectorAll('.lat-chart polyline.lat-entry').length === 1")
    # A whole-path test can miss on a loaded machine ("—"); the next one, 10 s later,
    # shows its time.
    b.wait_for("[...document.querySelectorAll('.lat-key b')].map((k) => k.textContent).join('|').split('|')"
               ".every((v) => v.endsWith(' ms'))")
    shown = legend(b)
    assert [k.split("=")[0] for k in shown] == ["lat-entry", "lat-full"]
    assert all(k.split("=")[1].endswith(" ms") for k in shown), shown
    assert b.calls("vm_gateway_exit_latency") == [] or \
        b.calls("vm_gateway_exit_latency")[0]["reply"] == {"ok": {"supported": False}}

    # Once the service measures the gateway's segments, they replace the whole path.
    now = int(time.time() * 1000)
    rig.svc.config(latency={"supported": True, "samples": [
        {"t": now - 20000, "gateway_exit_ms": 40, "exit_target_ms": 90},
        {"t": now - 10000, "gateway_exit_ms": None, "exit_target_ms": 80}]})
    b.wait_for("!!document.querySelector('.lat-chart .lat-key.lat-gwexit')")
    assert [k.split("=")[0] for k in legend(b)] == ["lat-entry", "lat-gwexit", "lat-exittarget"]
    assert "lat-gwexit=不通" in legend(b) and "lat-exittarget=80 ms" in legend(b)
    assert b.eval("document.querySelectorAll('.lat-chart line.lat-miss').length") >= 1
    full_calls = len(b.calls("vm_full_latency"))
    b.wait_call("vm_latency", len(b.calls("vm_latency")) + 4, timeout=60000)  # 12 s more
    assert len(b.calls("vm_full_latency")) == full_calls

    # A VM that does not run has no chart, and no poll asks for it.
    b.answer({"list_vms": vm_list(state="poweroff")})
    b.wait_for("!document.querySelector('.lat-chart')")
    asked = len(b.calls("vm_latency"))
    # Two more of the console's list reads (every 4 s) span a turn of the entry poller
    # (every 3 s), which must stay quiet.
    b.wait_call("list_vms", count=len(b.calls("list_vms")) + 2)
    assert len(b.calls("vm_latency")) == asked
    b.wait_for("!!document.querySelector('.route-chip')")
    assert b.problems() == []


def test_the_route_menu_pins_the_route(page, rig):
    b = page
    b.click(".route-chip")
    items = b.eval("[...document.querySelectorAll('.route-menu .it')].map((i) => i.dataset.route + ':' + i.textContent)")
    assert items == ["auto:自动选择", "reality:直接 Reality", "airport:机场（经订阅节点到网关）",
                     "exit-relay:出口直连中转（不经过网关）"]
    # The new pin shows at once, its verdict still open. The page's next poll of the
    # (canned) list puts the old values back, and on a loaded machine it can come before
    # the test reads the chip, so every text the chip shows is recorded as it changes.
    b.eval("""(() => {
      window.chipTexts = [];
      new MutationObserver(() => {
        const chip = document.querySelector('.route-chip');
        if (chip) chipTexts.push(chip.textContent);
      }).observe(document.body, {subtree: true, childList: true, characterData: true});
      return true;
    })()""")
    b.click(".route-menu [data-route=exit-relay]")
    b.wait_for("chipTexts.some((t) => t.includes('手动 · 测试中…'))")
    b.wait_call("set_net_route")
    assert b.calls("set_net_route")[0]["args"] == {"id": VM, "route": "exit-relay"}
    assert rig.state_vm()["route_pref"] == "exit-relay"
    rig.await_log("「vm-one」线路改为手动：exit-relay")
    rig.await_status(lambda s: s["route"] == "exit-relay" and s["route_ok"], "the pinned relay")
    b.answer({"list_vms": vm_list(route="exit-relay", route_pin="exit-relay", route_ms=7)})
    b.wait_for("document.querySelector('.route-chip').textContent.includes('线路：出口直连中转（不经过网关） · 手动 · 7 ms')")

    # A refused choice puts the old values back and says why.
    b.answer({"set_net_route": err("未知的线路")})
    b.click(".route-chip")
    b.click(".route-menu [data-route=auto]")
    toast_text(b, "未知的线路")
    b.wait_text(".route-chip", has="手动 · 7 ms")
    assert b.problems() == []


def test_the_airport_and_outage_bars(page, rig):
    b = page
    b.answer({"list_vms": vm_list(airport_gone=True, unstable={
        "reason": "gw_timeout", "count": 3, "mins": 2, "seg": "host", "proxy": "flclash"})})
    b.wait(".warn-bar.airport-gone")
    b.wait_text(".warn-bar.unstable",
                start="网络不稳定：2 分钟内 3 次「连网关超时」。 断在：本机到入口不通。 可能与本机的 flclash 有关。")

    rig.svc.config(airport={"nodes": []})
    b.click("[data-act=airport-switch]")
    toast_text(b, "切换失败：后台没有可用的机场节点")
    rig.svc.config(airport={"nodes": rig.spec(nodes=(8, 9))["airport"]["nodes"]})
    b.click("[data-act=airport-switch]")
    toast_text(b, "已换到新的机场节点")
    rig.await_log("「vm-one」已换到新的机场节点列表（2 个）")

    # The list stops reporting the outage only once it was dismissed: an earlier
    # change would let the next refresh take the bar away before the click.
    b.click("[data-act=unstable-dismiss]")
    b.wait_call("dismiss_unstable")
    b.answer({"list_vms": vm_list()})
    b.wait(".warn-bar", state="detached")
    assert b.calls("dismiss_unstable")[0]["args"] == {"id": VM}
    assert b.problems() == []
